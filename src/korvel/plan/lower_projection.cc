// RETURN and WITH: star expansion, pattern comprehensions, aggregation, ORDER BY, SKIP and LIMIT.
#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "korvel/base/ascii_text.h"
#include "korvel/plan/aggregate_names.h"
#include "korvel/plan/expr_text.h"
#include "korvel/plan/expr_walk_internal.h"
#include "korvel/plan/lower_internal.h"

namespace korvel::plan {

using cypher::Ident;

namespace {

using Box = cypher::Box<Expr>;
using OptBox = std::optional<cypher::Box<Expr>>;

// The kinds accepted here must be the ones that chain_left, chain_right and relink handle. Those
// three test for Binary and In, then treat whatever is left as a StringPredicate.
bool is_chain_link(const Expr& e) {
  return e.is<Expr::Binary>() || e.is<Expr::In>() || e.is<Expr::StringPredicate>();
}

// Call this only on an expression that is_chain_link accepts; the last return assumes a
// StringPredicate without testing for it.
const Expr& chain_left(const Expr& e) {
  if (const auto* b = std::get_if<Expr::Binary>(&e.node)) return *b->left;
  if (const auto* i = std::get_if<Expr::In>(&e.node)) return *i->element;
  return *e.as<Expr::StringPredicate>().left;
}

// Rebuilds a chain link around a new left operand and a new right operand.
Expr relink(const Expr& link, Expr left, Expr right) {
  // Kind, operator and span come from the old link, and only the operands are new, so messages
  // still point at the text the query wrote.
  if (const auto* b = std::get_if<Expr::Binary>(&link.node)) {
    return Expr(Expr::Binary{b->op, std::move(left), std::move(right)}, link.span);
  }
  if (link.is<Expr::In>()) return Expr(Expr::In{std::move(left), std::move(right)}, link.span);
  return Expr(Expr::StringPredicate{link.as<Expr::StringPredicate>().op, std::move(left), std::move(right)},
              link.span);
}

// The right side of an IN is its list, so `x IN [1, 2]` yields `[1, 2]`. The precondition is the
// same as for chain_left.
const Expr& chain_right(const Expr& e) {
  if (const auto* b = std::get_if<Expr::Binary>(&e.node)) return *b->right;
  if (const auto* i = std::get_if<Expr::In>(&e.node)) return *i->list;
  return *e.as<Expr::StringPredicate>().right;
}

// Rewrites an expression bottom-up with `node_rewrite` for every node that is not a chain link;
// chain links (`a OR b OR ...`) are rebuilt in a loop along their left operands.
template <class Self>
LowerResult<Expr> rewrite_chain(Self& self, const Expr& e) {
  // Links are stored from the outermost inwards. For `a OR b OR c` the spine holds `(a OR b) OR c`
  // and then `a OR b`, and leftmost ends on `a`. When e is no link the spine stays empty and e
  // goes straight to self.node.
  std::vector<const Expr*> spine;
  const Expr* leftmost = &e;
  while (self.descends_into_chain(*leftmost)) {
    spine.push_back(leftmost);
    leftmost = &chain_left(*leftmost);
  }
  KORVEL_ASSIGN_OR_RETURN(Expr acc, self.node(*leftmost));
  // Walking the spine backwards rebuilds from the inside out: `a`, then `a OR b`, then the whole
  // chain. Operands are visited left to right, and a long chain adds no recursion depth; only
  // nesting in right operands does.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    KORVEL_ASSIGN_OR_RETURN(Expr right, self.rewrite(chain_right(**it)));
    acc = relink(**it, std::move(acc), std::move(right));
  }
  return acc;
}

// Names are kept in lower case because is_aggregate_call lowers the written name before looking it
// up. A name added here also needs its own branch in AggregateExtractor::extract.
const std::set<std::string_view> kAggregateNames = {"count", "sum", "avg", "min", "max", "collect"};

// Letter case does not matter, so `COUNT(n)` and `count(n)` both match. A call that matches is not
// checked for its argument count until extract.
bool is_aggregate_call(const Expr& e) {
  const auto* f = std::get_if<Expr::FunctionCall>(&e.node);
  return f != nullptr && kAggregateNames.contains(base::ascii_lower(join_names(f->name)));
}

// The kinds both rewriters below look inside: a property access, a unary operator, IS NULL and
// a function call, rebuilt around their rewritten operands. None for every other kind.
template <class Rewriter>
std::optional<LowerResult<Expr>> rebuild_operands(Rewriter& r, const Expr& e) {
  // An operand that fails to rewrite makes the macro return from here, so a filled optional can
  // hold an error. An empty one means only that the kind is not handled, and callers must then go
  // on to their own cases.
  if (const auto* p = std::get_if<Expr::Property>(&e.node)) {
    KORVEL_ASSIGN_OR_RETURN(Expr t, r.rewrite(*p->target));
    return Expr(Expr::Property{std::move(t), p->key}, e.span);
  }
  if (const auto* u = std::get_if<Expr::Unary>(&e.node)) {
    KORVEL_ASSIGN_OR_RETURN(Expr o, r.rewrite(*u->operand));
    return Expr(Expr::Unary{u->op, std::move(o)}, e.span);
  }
  if (const auto* n = std::get_if<Expr::IsNull>(&e.node)) {
    KORVEL_ASSIGN_OR_RETURN(Expr o, r.rewrite(*n->operand));
    return Expr(Expr::IsNull{std::move(o), n->negated}, e.span);
  }
  if (const auto* f = std::get_if<Expr::FunctionCall>(&e.node)) {
    std::vector<Expr> args;
    for (const Expr& a : f->args) {
      KORVEL_ASSIGN_OR_RETURN(Expr x, r.rewrite(a));
      args.push_back(std::move(x));
    }
    return Expr(Expr::FunctionCall{f->name, f->name_span, std::move(args), f->distinct}, e.span);
  }
  return std::nullopt;
}

// Aggregate calls of a projection item become "__agg" variables.
class AggregateExtractor {
 public:
  // One extractor serves all items and then the ORDER BY keys of a clause, so its names and
  // collected calls run on across them. It keeps references, so the name generator and the scope
  // must outlive it.
  AggregateExtractor(NameGenerator& names, const BindingScope& scope) : names_(names), scope_(scope) {}

  // Filled in the order the calls are met, and moved into the Aggregate operator once items and
  // sort keys have both been rewritten.
  std::vector<AggregateItem> aggregates_;
  // Used after rewriting to tell items that read an aggregate from those that become grouping
  // keys.
  std::set<std::string> aggregate_names_;

  bool descends_into_chain(const Expr& e) const { return is_chain_link(e); }

  LowerResult<Expr> rewrite(const Expr& e) { return rewrite_chain(*this, e); }

  LowerResult<Expr> node(const Expr& e) {
    // This test has to come before rebuild_operands, which would otherwise rebuild the aggregate
    // as an ordinary function call. The arguments of an aggregate are not rewritten; extract
    // clones them as they stand.
    if (is_aggregate_call(e)) return extract(e);
    // An absent part stays absent: the slice `xs[..3]` has no lower bound and is rebuilt without
    // one.
    auto opt = [&](const OptBox& b) -> LowerResult<OptBox> {
      if (!b) return OptBox{};
      KORVEL_ASSIGN_OR_RETURN(Expr r, rewrite(**b));
      return OptBox{Box(std::move(r))};
    };
    if (auto rebuilt = rebuild_operands(*this, e)) return std::move(*rebuilt);
    if (const auto* i = std::get_if<Expr::Index>(&e.node)) {
      KORVEL_ASSIGN_OR_RETURN(Expr l, rewrite(*i->list));
      KORVEL_ASSIGN_OR_RETURN(Expr x, rewrite(*i->index));
      return Expr(Expr::Index{std::move(l), std::move(x)}, e.span);
    }
    if (const auto* s = std::get_if<Expr::Slice>(&e.node)) {
      KORVEL_ASSIGN_OR_RETURN(Expr l, rewrite(*s->list));
      KORVEL_ASSIGN_OR_RETURN(OptBox from, opt(s->from));
      KORVEL_ASSIGN_OR_RETURN(OptBox to, opt(s->to));
      return Expr(Expr::Slice{std::move(l), std::move(from), std::move(to)}, e.span);
    }
    if (const auto* c = std::get_if<Expr::Case>(&e.node)) {
      KORVEL_ASSIGN_OR_RETURN(OptBox operand, opt(c->operand));
      std::vector<Expr::CaseArm> arms;
      for (const Expr::CaseArm& arm : c->arms) {
        KORVEL_ASSIGN_OR_RETURN(Expr w, rewrite(*arm.when));
        KORVEL_ASSIGN_OR_RETURN(Expr t, rewrite(*arm.then));
        arms.push_back(Expr::CaseArm{std::move(w), std::move(t), arm.span});
      }
      KORVEL_ASSIGN_OR_RETURN(OptBox otherwise, opt(c->otherwise));
      return Expr(Expr::Case{std::move(operand), std::move(arms), std::move(otherwise)}, e.span);
    }
    if (const auto* l = std::get_if<Expr::ListLiteral>(&e.node)) {
      std::vector<Expr> items;
      for (const Expr& item : l->items) {
        KORVEL_ASSIGN_OR_RETURN(Expr r, rewrite(item));
        items.push_back(std::move(r));
      }
      return Expr(Expr::ListLiteral{std::move(items)}, e.span);
    }
    if (const auto* m = std::get_if<Expr::MapLiteral>(&e.node)) {
      std::vector<Expr::MapEntry> entries;
      for (const Expr::MapEntry& entry : m->entries) {
        KORVEL_ASSIGN_OR_RETURN(Expr v, rewrite(*entry.value));
        entries.push_back(Expr::MapEntry{entry.key, Box(std::move(v))});
      }
      return Expr(Expr::MapLiteral{std::move(entries)}, e.span);
    }
    // The list of a comprehension or quantifier is computed once per row, so an aggregate may
    // stand there; its body runs per element and keeps its calls.
    if (const auto* c = std::get_if<Expr::ListComprehension>(&e.node)) {
      // Only the list is rewritten. The whole comprehension is then cloned and its list replaced,
      // which leaves variable, filter and body untouched.
      KORVEL_ASSIGN_OR_RETURN(Expr l, rewrite(*c->list));
      Expr out = clone_expr(e);
      std::get<Expr::ListComprehension>(out.node).list = Box(std::move(l));
      return out;
    }
    if (const auto* q = std::get_if<Expr::ListQuantifier>(&e.node)) {
      KORVEL_ASSIGN_OR_RETURN(Expr l, rewrite(*q->list));
      Expr out = clone_expr(e);
      std::get<Expr::ListQuantifier>(out.node).list = Box(std::move(l));
      return out;
    }
    // Everything else, with any aggregate call inside it, is kept as written.
    return clone_expr(e);
  }

  // An aggregate call written again elsewhere in the clause (an ORDER BY key) reads the column of
  // the item it repeats instead of being computed twice.
  std::map<std::string, Expr> reuse_;

 private:
  LowerResult<Expr> extract(const Expr& e) {
    // The map is still empty while the items are rewritten, so two items that both say `count(n)`
    // each get an aggregate. It is filled before the ORDER BY keys, where `count(n) + 1` then
    // finds the item's variable.
    if (auto it = reuse_.find(expr_to_cypher(e)); it != reuse_.end()) {
      Expr copy = clone_expr(it->second);
      copy.span = e.span;
      return copy;
    }
    const auto& f = e.as<Expr::FunctionCall>();
    const std::string kind = base::ascii_lower(join_names(f.name));
    std::optional<AggregateCall> call;
    if (kind == "count") {
      if (f.args.size() > 1) {
        return lower_error(LowerErrorKind::kInvalidPattern, "count takes 0 or 1 argument", e.span);
      }
      std::optional<Expr> argument;
      // `count()` and `count(*)` both leave the argument empty, while `count(n)` keeps `n`.
      if (f.args.size() == 1 && !f.args[0].is<Expr::Star>()) argument = clone_expr(f.args[0]);
      call = AggregateCall{AggregateCall::Count{f.distinct, std::move(argument)}};
    } else {
      if (f.args.size() != 1) {
        return lower_error(LowerErrorKind::kInvalidPattern,
                           fmt::format("{} takes exactly 1 argument", join_names(f.name)), e.span);
      }
      Expr arg = clone_expr(f.args[0]);
      // Min and Max take no distinct flag, since dropping duplicates cannot change a smallest or
      // largest value. The final else stands for collect, the one name not tested by then.
      if (kind == "sum") call = AggregateCall{AggregateCall::Sum{f.distinct, std::move(arg)}};
      else if (kind == "avg") call = AggregateCall{AggregateCall::Avg{f.distinct, std::move(arg)}};
      else if (kind == "min") call = AggregateCall{AggregateCall::Min{std::move(arg)}};
      else if (kind == "max") call = AggregateCall{AggregateCall::Max{std::move(arg)}};
      else call = AggregateCall{AggregateCall::Collect{f.distinct, std::move(arg)}};
    }
    const std::string name = names_.fresh_in_scope("__agg", counter_, scope_);
    // The name goes into both collections: aggregates_ makes Aggregate produce the column, and
    // aggregate_names_ keeps the item that reads it from becoming a grouping key.
    aggregate_names_.insert(name);
    aggregates_.push_back(AggregateItem{name, std::move(*call)});
    return make_variable(name, e.span);
  }

  NameGenerator& names_;
  const BindingScope& scope_;
  std::uint64_t counter_ = 0;
};

// The callback returns false on the first match, which ends the walk with false, hence the
// negation. Comprehension lists are included because the extractor can leave an aggregate variable
// there, as in `[x IN collect(n) | x]`.
bool references_any(const Expr& e, const std::set<std::string>& names) {
  return !walk_expr(e, ExprChildren::kComprehensionLists, [&](const Expr& n) {
    const auto* v = std::get_if<Expr::Variable>(&n.node);
    return v == nullptr || !names.contains(v->identifier.name);
  });
}

// ORDER BY keys: variables naming projected columns read what those columns hold.
class SortResolver {
 public:
  // `aliases` maps each column to the expression behind it, and `keep` names the columns that
  // already exist in the plan the sort will stand on. Both are held by reference and must outlive
  // the resolver.
  SortResolver(const std::map<std::string, const Expr*>& aliases, const std::set<std::string>& keep)
      : aliases_(aliases), keep_(keep) {}

  bool descends_into_chain(const Expr& e) const { return e.is<Expr::Binary>() || e.is<Expr::In>(); }

  LowerResult<Expr> rewrite(const Expr& e) { return rewrite_chain(*this, e); }

  LowerResult<Expr> node(const Expr& e) {
    if (const auto* v = std::get_if<Expr::Variable>(&e.node)) {
      const std::string& name = v->identifier.name;
      auto it = aliases_.find(name);
      // A kept name is read as a column, and a name that is no column is left as the variable it
      // was. Otherwise the alias gives way to its expression: in `RETURN a.x AS y ORDER BY y` the
      // key becomes `a.x`.
      if (keep_.contains(name) || it == aliases_.end()) return clone_expr(e);
      // The substitute is not resolved again. In `WITH b AS a, a AS b ORDER BY a` the key becomes
      // the incoming `b` and does not turn back into `a`.
      Expr copy = clone_expr(*it->second);
      copy.span = e.span;
      return copy;
    }
    if (auto rebuilt = rebuild_operands(*this, e)) return std::move(*rebuilt);
    return clone_expr(e);
  }

 private:
  const std::map<std::string, const Expr*>& aliases_;
  const std::set<std::string>& keep_;
};

// `absent` is the count used when the clause was not written. A negative or non-integer literal,
// or a computed value such as `1 + 2`, falls through to the error; `LIMIT 0` is accepted.
LowerResult<RowCount> row_count_from_expr(const std::optional<Expr>& e, std::uint64_t absent) {
  if (!e) return RowCount::literal(absent);
  if (const auto* lit = std::get_if<Expr::Literal>(&e->node)) {
    if (const auto* n = std::get_if<std::int64_t>(&lit->value); n != nullptr && *n >= 0) {
      return RowCount::literal(static_cast<std::uint64_t>(*n));
    }
  }
  if (const auto* p = std::get_if<Expr::Parameter>(&e->node)) return RowCount::parameter(p->name);
  return lower_error(LowerErrorKind::kInvalidPattern,
                     "SKIP / LIMIT must be a non-negative integer literal or a $parameter", e->span);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run, and they come out in
// alphabetical order because the source is an ordered set.
std::vector<std::string_view> aggregate_function_names() {
  return std::vector<std::string_view>(kAggregateNames.begin(), kAggregateNames.end());
}

// Each step wraps `plan` in further operators, while items, rewritten and columns stay parallel by
// index. `scope` enters with the incoming names and leaves with the columns alone; an error can
// return after generated names have been added to it.
LowerResult<LogicalPlan> Lowerer::lower_projection(const cypher::Projection& projection,
                                                   const std::optional<Expr>& where,
                                                   LogicalPlan input, BindingScope& scope,
                                                   std::vector<std::string>& columns) {
  LogicalPlan plan = std::move(input);

  // 1. `*` stands for every name in scope that the query wrote.
  std::vector<cypher::ProjectionItem> items;
  for (const cypher::ProjectionItem& item : projection.items) {
    if (!item.expr.is<Expr::Star>()) {
      items.push_back(item);
      continue;
    }
    const Span star = item.expr.span;
    if (item.alias) {
      return lower_error(LowerErrorKind::kInvalidPattern, "`*` projection cannot carry an alias", star);
    }
    // Counted for each star separately, so `RETURN *, 1` with no named binding in scope still
    // fails.
    std::size_t added = 0;
    for (const std::string& name : scope.names_) {
      // Names made during lowering share the scope with the query's own and must not surface as
      // result columns.
      if (names_.is_generated(name)) continue;
      items.push_back(cypher::ProjectionItem{make_variable(name, star), Ident{name, star, false}, star});
      ++added;
    }
    if (added == 0) {
      return lower_error(LowerErrorKind::kInvalidPattern,
                         "`*` projection requires at least one named binding in scope", star);
    }
  }

  // 2. Pattern comprehensions standing as items become PatternList operators; one standing deeper
  // in an item is answered by the executor's probe as the item is evaluated.
  std::uint64_t pc_counter = static_cast<std::uint64_t>(std::count_if(
      scope.names_.begin(), scope.names_.end(),
      [](const std::string& n) { return n.size() >= 4 && n.compare(0, 4, "__pc") == 0; }));
  // An unaliased item keeps the name of what was written.
  std::vector<std::optional<std::string>> written_names(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    cypher::ProjectionItem& item = items[i];
    if (const auto* c = std::get_if<Expr::PatternComprehension>(&item.expr.node)) {
      // The name has to be taken before item.expr becomes a generated variable. `c` also points
      // into item.expr, so its projection must be cloned before that assignment.
      written_names[i] = expr_to_column_name(item.expr);
      const std::string name = names_.fresh_in_scope("__pc", pc_counter, scope);
      KORVEL_ASSIGN_OR_RETURN(LogicalPlan subplan, lower_form(item.expr, scope));
      plan = LogicalPlan(PatternList{name, clone_expr(*c->projection), std::move(plan), std::move(subplan)});
      // Inserted only after the subplan is lowered, so the subplan does not see its own result
      // column. The scope check further down needs the name to be there.
      scope.insert(name);
      item.expr = make_variable(name, item.expr.span);
    }
  }
  // Pattern predicates in items are answered by PatternList columns below the projection.
  for (std::size_t i = 0; i < items.size(); ++i) {
    cypher::ProjectionItem& item = items[i];
    // This is the same kind of walk that hoist_exists makes, so it reports the forms that hoisting
    // will replace. A false result from walk_expr means that one was found.
    const bool has_exists = !walk_expr(item.expr, ExprChildren::kScalar, [](const Expr& e) {
      return !e.is<Expr::ExistsPattern>() && !e.is<Expr::ExistsSubquery>();
    });
    if (!has_exists) continue;
    // The check comes before hoisting because afterwards the pattern is gone from the item and
    // only the generated column is left to check. The written name is saved for the same reason.
    KORVEL_TRY(check_bindings_in_scope(item.expr, scope));
    written_names[i] = expr_to_column_name(item.expr);
    KORVEL_ASSIGN_OR_RETURN(item.expr, hoist_exists(item.expr, plan, scope));
  }

  // 3. and 4. Scope check and column names.
  columns.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const cypher::ProjectionItem& item = items[i];
    KORVEL_TRY(check_bindings_in_scope(item.expr, scope));
    // The alias wins, then the name saved before a pattern was replaced, then the text of the
    // expression.
    columns.push_back(item.alias ? item.alias->name : written_names[i] ? *written_names[i] : expr_to_column_name(item.expr));
  }

  // 5. and 6. Aggregates.
  AggregateExtractor extractor(names_, scope);
  // `aliases` later stores pointers into this vector, so nothing may be added to it after that map
  // is built.
  std::vector<Expr> rewritten;
  for (const cypher::ProjectionItem& item : items) {
    KORVEL_ASSIGN_OR_RETURN(Expr r, extractor.rewrite(item.expr));
    rewritten.push_back(std::move(r));
  }
  // Decided from the items alone, before ORDER BY can add aggregates, and kept as a flag because
  // aggregates_ is moved away below.
  const bool aggregates = !extractor.aggregates_.empty();
  // ORDER BY keys of an aggregating clause may hold aggregates of their own: they are computed
  // beside the items' ones. A key written as an item's expression reads that item instead.
  std::map<std::string, std::size_t> item_by_text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The text is that of the item before its aggregates were extracted, so it can equal a key as
    // the query wrote it. When two items share a text, the later index is kept.
    item_by_text[expr_to_cypher(items[i].expr)] = i;
    if (is_aggregate_call(items[i].expr)) extractor.reuse_.emplace(expr_to_cypher(items[i].expr), clone_expr(rewritten[i]));
  }
  std::vector<Expr> sort_exprs;
  for (const cypher::SortItem& s : projection.order_by) {
    // A key is copied unchanged when nothing aggregates or when it repeats an item. Either way one
    // entry is pushed, which keeps sort_exprs parallel to order_by.
    if (!aggregates || item_by_text.contains(expr_to_cypher(s.expr))) {
      sort_exprs.push_back(clone_expr(s.expr));
      continue;
    }
    // With `RETURN count(n) ORDER BY sum(n.x)` this adds a second aggregate, so it has to run
    // before the Aggregate operator is built.
    KORVEL_ASSIGN_OR_RETURN(Expr r, extractor.rewrite(s.expr));
    sort_exprs.push_back(std::move(r));
  }
  std::set<std::string> group_names;
  std::vector<bool> reads_aggregate(items.size(), false);
  if (aggregates) {
    std::vector<GroupKey> keys;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // In `RETURN n.city AS c, count(*) AS k` the item `k` reads an aggregate and is skipped,
      // while `n.city` becomes a grouping key with the column name `c`.
      reads_aggregate[i] = references_any(rewritten[i], extractor.aggregate_names_);
      if (reads_aggregate[i]) continue;
      keys.push_back(GroupKey{clone_expr(rewritten[i]), columns[i]});
      group_names.insert(columns[i]);
    }
    plan = LogicalPlan(Aggregate{std::move(keys), std::move(extractor.aggregates_), std::move(plan)});
  }

  // 7. and 8. ORDER BY. A key that repeats an item's expression sorts by that item's value.
  std::map<std::string, const Expr*> aliases;
  for (std::size_t i = 0; i < items.size(); ++i) aliases[columns[i]] = &rewritten[i];
  const std::set<std::string> all_columns = sorted_names(columns);
  // `keep` must name the columns present in the plan directly below the sort, which depends on
  // where TopN is placed. That is why the keys are built only when a branch below asks for them.
  auto sort_keys = [&](const std::set<std::string>& keep) -> LowerResult<std::vector<SortKey>> {
    std::vector<SortKey> keys;
    for (std::size_t k = 0; k < projection.order_by.size(); ++k) {
      const cypher::SortItem& s = projection.order_by[k];
      // A bare variable skips the text match so that a column name wins over an incoming one. In
      // `WITH a.x AS b, b AS c ORDER BY b` the text `b` matches the second item, but the key has
      // to sort by `a.x`.
      if (!s.expr.is<Expr::Variable>()) {
        auto it = item_by_text.find(expr_to_cypher(s.expr));
        if (it != item_by_text.end()) {
          const std::string& column = columns[it->second];
          // In `RETURN n.city, count(*) ORDER BY n.city` the grouping column is read by name. For
          // the key `count(*)` no column is kept, so it reads the aggregate variable from the
          // rewritten item.
          Expr e = keep.contains(column) ? make_variable(column, s.expr.span)
                                         : clone_expr(rewritten[it->second]);
          e.span = s.expr.span;
          keys.push_back(SortKey{std::move(e), s.descending});
          continue;
        }
      }
      SortResolver resolver(aliases, keep);
      KORVEL_ASSIGN_OR_RETURN(Expr e, resolver.rewrite(sort_exprs[k]));
      keys.push_back(SortKey{std::move(e), s.descending});
    }
    return keys;
  };

  // 9. SKIP and LIMIT.
  KORVEL_ASSIGN_OR_RETURN(RowCount skip, row_count_from_expr(projection.skip, 0));
  KORVEL_ASSIGN_OR_RETURN(RowCount limit, row_count_from_expr(projection.limit, kNoLimit));
  // A written `SKIP 0` counts as no bound, while a parameter counts as one because its value is
  // not known here.
  const bool bounds = !(skip == RowCount::literal(0)) || !(limit == RowCount::literal(kNoLimit));

  // 10. Project items; grouping keys read the column Aggregate produced.
  std::vector<ProjectItem> project_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!aggregates || reads_aggregate[i]) {
      project_items.push_back(ProjectItem{columns[i], clone_expr(rewritten[i])});
    } else {
      project_items.push_back(ProjectItem{columns[i], make_variable(columns[i], items[i].expr.span)});
    }
  }
  // 11. The operator stack.
  if (projection.distinct && bounds && !aggregates) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<SortKey> keys, sort_keys(all_columns));
    plan = LogicalPlan(Project{std::move(project_items), std::move(plan), true, true});
    plan = LogicalPlan(TopN{std::move(keys), std::move(skip), std::move(limit), std::move(plan)});
  } else if (!projection.order_by.empty() || bounds) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<SortKey> keys, sort_keys(group_names));
    plan = LogicalPlan(TopN{std::move(keys), std::move(skip), std::move(limit), std::move(plan)});
    plan = LogicalPlan(Project{std::move(project_items), std::move(plan), projection.distinct, true});
  } else {
    plan = LogicalPlan(Project{std::move(project_items), std::move(plan), projection.distinct, true});
  }

  // 12. Only the columns stay bound; a column that passes on a relationship variable holds that
  // relationship.
  std::set<std::string> relationships;
  std::set<std::string> other_columns;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* v = std::get_if<Expr::Variable>(&items[i].expr.node);
    // Only a plain variable passes a relationship on: after `WITH r AS q` the column `q` holds it,
    // but `WITH r.x AS q` gives an ordinary value.
    const bool relationship = v != nullptr && scope.holds_relationship(v->identifier.name);
    (relationship ? relationships : other_columns).insert(columns[i]);
  }
  // A column name that also comes from an item that is no relationship is not treated as one.
  for (const std::string& column : other_columns) relationships.erase(column);
  BindingScope before;
  // The old names are kept in `before`, since the WHERE below may still need them after `scope`
  // has been narrowed.
  before.names_ = std::exchange(scope.names_, all_columns);
  before.relationships_ = std::exchange(scope.relationships_, std::move(relationships));

  // 13. The WHERE of a WITH sees the columns and, when the clause neither aggregates nor drops
  // duplicates, the names bound before it too: those ride along as extra columns of the
  // projection until the WHERE has run.
  if (!where) return plan;
  std::vector<std::string> carried;
  // An extra column would change which rows count as duplicates: for `WITH DISTINCT n.city AS c`,
  // carrying `n` would keep one row per node. After grouping, a row no longer stands for one input
  // row.
  if (!aggregates && !projection.distinct) {
    std::set<std::string> used;
    collect_all_expr_names(*where, used);
    for (const std::string& name : used) {
      // A column hides an older binding of the same name, so in `WITH a.x AS a WHERE a > 1` the
      // new `a` is meant. A name found in neither place is left for the scope check to reject.
      if (before.contains(name) && !all_columns.contains(name)) carried.push_back(name);
    }
  }
  if (carried.empty()) {
    KORVEL_TRY(check_bindings_in_scope(*where, scope));
    return lower_where(std::move(plan), *where, scope);
  }
  LogicalPlan* top = &plan;
  // Step 11 leaves Project on top or directly under a TopN. Another stack shape would need
  // handling here, because the extra columns must be added to that Project.
  if (!top->is<Project>()) top = top->as<TopN>().input_.get();
  Project& project = top->as<Project>();
  for (const std::string& name : carried) {
    // Project's input still has these names bound, so each is passed through under its own name.
    // `project` refers into `plan` and must not be used once the plan is moved into lower_where.
    project.items_.push_back(ProjectItem{name, make_variable(name, where->span)});
  }
  // The carried names go into a copy, so clauses after this one still see only the columns.
  BindingScope wide = scope;
  for (const std::string& name : carried) wide.insert_as(name, before, name);
  KORVEL_TRY(check_bindings_in_scope(*where, wide));
  KORVEL_ASSIGN_OR_RETURN(plan, lower_where(std::move(plan), *where, wide));
  std::vector<ProjectItem> kept;
  // For `WITH a.x AS x WHERE a.y > 1` the rows carry `x` and `a` through the WHERE, and this last
  // Project keeps `x` alone, with the columns in their first order.
  for (const std::string& column : columns) kept.push_back(ProjectItem{column, make_variable(column, where->span)});
  return LogicalPlan(Project{std::move(kept), std::move(plan), false, true});
}

}  // namespace korvel::plan
