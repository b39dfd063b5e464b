/*
 * Turns parsed statements and errors into short text that tests compare as strings. Expressions
 * become parenthesised prefix forms, such as `(+ 1 2)`, so nesting and precedence can be read off
 * directly, while clauses stay close to query syntax. The `summarize` overloads and the local
 * helpers call one another down the tree, and each variant is opened with `std::visit` over a set
 * of lambdas. Spans of tree nodes are left out; only errors print theirs. Several name tables are
 * indexed by enum value and must stay in the order of their enums.
 */
#include "syntax_summary.h"

#include <fmt/format.h>

namespace korvel::cypher::testing {
namespace {

// Merges several lambdas into one visitor by inheriting the call operator of each; overload
// resolution then picks the one for the variant's current alternative. The visitors here have no
// catch-all, so a new node type without a fitting lambda stops the build instead of printing
// nothing.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets `Overloaded{...}` deduce its base types from the lambdas; C++17 does not do this for an
// aggregate without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Restoring the backticks lets a test tell a quoted name from a bare one with the same letters.
// The name is printed as stored, with no escaping.
std::string name(const Ident& id) { return id.quoted ? fmt::format("`{}`", id.name) : id.name; }

// A separator is added once `out` holds text, which relies on the first items rendering to
// something non-empty. Labels A and B with ":" give `A:B`; an empty vector gives an empty string,
// so callers test for emptiness when a prefix depends on it.
template <class T, class F>
std::string join(const std::vector<T>& items, std::string_view separator, F&& render) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += separator;
    out += render(item);
  }
  return out;
}

// The `f` after a double keeps it apart from an integer of equal value, and the quotes keep the
// string 'true' apart from the boolean. Quotes inside a string are not escaped.
std::string literal(const LiteralValue& value) {
  return std::visit(Overloaded{
                        [](std::int64_t v) { return fmt::format("{}", v); },
                        [](double v) { return fmt::format("{}f", v); },
                        [](const std::string& v) { return fmt::format("'{}'", v); },
                        [](bool v) { return std::string(v ? "true" : "false"); },
                        [](NullValue) { return std::string("null"); },
                    },
                    value);
}

// The enum value is the index, with no range check, so a new operator needs its name at the same
// position as in `BinaryOp`.
std::string_view binary_op(BinaryOp op) {
  static constexpr std::string_view kNames[] = {"+", "-",   "*",  "/",  "%", "^", "and", "or",
                                                "xor", "=", "<>", "<", ">", "<=", ">=", "=~"};
  return kNames[static_cast<int>(op)];
}

std::string sub(const Box<Expr>& e) { return summarize(*e); }

// Both kinds of properties bring their own leading space, so callers append the result without
// testing it. An empty map prints ` {}` while absent properties print nothing, which keeps the two
// apart. In the format string `{{` and `}}` are literal braces around the joined entries.
std::string properties(const PatternProperties& props) {
  return std::visit(Overloaded{
                        [](const PropertiesMap& m) {
                          return fmt::format(" {{{}}}", join(m.entries, ", ", [](const auto& e) {
                                               return name(e.key) + ": " + summarize(*e.value);
                                             }));
                        },
                        [](const PropertiesParam& p) { return fmt::format(" ${}", p.name); },
                        [](const NoProperties&) { return std::string(); },
                    },
                    props);
}

// Prints the stored bound, so a range left open in the query shows whatever limit the parser
// filled in.
std::string bound(const LengthBound& b) {
  return std::visit(Overloaded{[](const LengthCount& c) { return fmt::format("{}", c.value); },
                               [](const LengthParam& p) { return fmt::format("${}", p.name); }},
                    b);
}

std::string node(const NodePattern& n) {
  std::string out = "(";
  if (n.variable) out += name(*n.variable);
  // `any_label` picks the separator: `n:A|B` needs one of the labels, `n:A:B` needs both. With a
  // single label the flag leaves no trace in the text.
  if (!n.labels.empty()) out += ":" + join(n.labels, n.any_label ? "|" : ":", name);
  out += properties(n.properties);
  return out + ")";
}

// Collects the bracket's content first and adds the arrow afterwards, since the direction decides
// only what surrounds the body.
std::string relationship(const RelPattern& r) {
  std::string inner;
  if (r.variable) inner += name(*r.variable);
  if (!r.types.empty()) inner += ":" + join(r.types, "|", name);
  if (r.length) inner += fmt::format("*{}..{}", bound(r.length->min), bound(r.length->max));
  inner += properties(r.properties);
  // With nothing inside, the brackets go too, and an outgoing relationship prints as `-->`.
  const std::string body = inner.empty() ? "" : "[" + inner + "]";
  switch (r.direction) {
    case Direction::kOutgoing: return "-" + body + "->";
    case Direction::kIncoming: return "<-" + body + "-";
    case Direction::kBoth: return "-" + body + "-";
  }
  // Reached only if the direction is none of the three listed values.
  return {};
}

// Leaves out the MATCH keyword because EXISTS subqueries print their body through here as well;
// each caller adds its own prefix.
std::string match_body(const MatchClause& m) {
  std::string out = join(m.patterns, ", ", [](const PathPattern& p) { return summarize(p); });
  if (m.where) out += " WHERE " + summarize(*m.where);
  return out;
}

// Shared by RETURN and WITH. Parts appear in the fixed order DISTINCT, items, ORDER BY, SKIP,
// LIMIT, and ascending order is not marked because only DESC is printed.
std::string projection(const Projection& p) {
  std::string out = p.distinct ? "DISTINCT " : "";
  out += join(p.items, ", ", [](const ProjectionItem& item) {
    return summarize(item.expr) + (item.alias ? " AS " + name(*item.alias) : "");
  });
  if (!p.order_by.empty()) {
    out += " ORDER BY " + join(p.order_by, ", ", [](const SortItem& item) {
             return summarize(item.expr) + (item.descending ? " DESC" : "");
           });
  }
  if (p.skip) out += " SKIP " + summarize(*p.skip);
  if (p.limit) out += " LIMIT " + summarize(*p.limit);
  return out;
}

// A target of SET or REMOVE prints in dotted form, `n.a`, unlike a property read inside an
// expression, which prints as `(. n a)`.
std::string property_ref(const PropertyRef& ref) {
  return summarize(ref.base) + "." + name(ref.key);
}

std::string set_item(const SetItem& item) {
  return std::visit(
      Overloaded{
          [](const SetItem::Property& p) { return property_ref(p.target) + " = " + summarize(p.value); },
          [](const SetItem::ReplaceProperties& p) { return name(p.variable) + " = " + summarize(p.value); },
          [](const SetItem::MergeProperties& p) { return name(p.variable) + " += " + summarize(p.value); },
          [](const SetItem::AddLabels& p) { return name(p.variable) + ":" + join(p.labels, ":", name); },
      },
      item.item);
}

std::string single_query(const SingleQuery& q) {
  return join(q.clauses, " ", [](const Clause& c) { return summarize(c); });
}

// The leading space belongs to the name, so a format string can place this directly after a
// keyword and no double space appears when there is no name.
std::string opt_name(const std::optional<Ident>& id) { return id ? " " + name(*id) : ""; }

// A left spine of binary nodes prints in one pass, however long the chain.
std::string summarize_chain(const Expr& top) {
  // Walks down the left operands, collecting links from the outermost to the innermost. The
  // pointers borrow from the tree and are used only within this call. Recursing on the left
  // instead would use stack for each link of a long chain.
  std::vector<const Expr::Binary*> spine;
  const Expr* bottom = &top;
  while (bottom->is<Expr::Binary>()) {
    spine.push_back(&bottom->as<Expr::Binary>());
    bottom = &*spine.back()->left;
  }
  std::string out;
  // Opens all the parentheses, outermost first. For `a + b - c` the spine is `-`, `+` and the
  // bottom is `a`, so the text so far is `(- (+ ` and then `a`.
  for (const Expr::Binary* link : spine) out += fmt::format("({} ", binary_op(link->op));
  out += summarize(*bottom);
  // Closes from the innermost link outwards, hence the reverse order: ` b)` and then ` c)`
  // complete `(- (+ a b) c)`. Right operands still recurse.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) out += " " + sub((*it)->right) + ")";
  return out;
}

}  // namespace

std::string summarize(const Expr& expr) {
  // Must come before the visit, so that a left chain takes the loop instead of one nested call per
  // link.
  if (expr.is<Expr::Binary>()) return summarize_chain(expr);
  return std::visit(
      Overloaded{
          [](const Expr::Literal& e) { return literal(e.value); },
          [](const Expr::Variable& e) { return name(e.identifier); },
          [](const Expr::Parameter& e) { return "$" + e.name; },
          [](const Expr::Property& e) { return fmt::format("(. {} {})", sub(e.target), name(e.key)); },
          [](const Expr::Index& e) { return fmt::format("(index {} {})", sub(e.list), sub(e.index)); },
          [](const Expr::Slice& e) {
            // A missing bound prints as `_` to keep the positions fixed: `x[..3]` gives `(slice x
            // _ 3)` and `x[3..]` gives `(slice x 3 _)`.
            return fmt::format("(slice {} {} {})", sub(e.list), e.from ? sub(*e.from) : "_",
                               e.to ? sub(*e.to) : "_");
          },
          [](const Expr::Unary& e) {
            return fmt::format("({} {})", e.op == UnaryOp::kNeg ? "neg" : "not", sub(e.operand));
          },
          [](const Expr::Binary& e) {
            return fmt::format("({} {} {})", binary_op(e.op), sub(e.left), sub(e.right));
          },
          [](const Expr::In& e) { return fmt::format("(in {} {})", sub(e.element), sub(e.list)); },
          [](const Expr::StringPredicate& e) {
            // Indexed by the operator's enum value, so the order must match that enum.
            static constexpr std::string_view kOps[] = {"starts-with", "ends-with", "contains"};
            return fmt::format("({} {} {})", kOps[static_cast<int>(e.op)], sub(e.left), sub(e.right));
          },
          [](const Expr::IsNull& e) {
            return fmt::format("({} {})", e.negated ? "is-not-null" : "is-null", sub(e.operand));
          },
          [](const Expr::FunctionCall& e) {
            // A function name is a list of parts joined with dots. ` distinct` comes before the
            // arguments, and a call without arguments prints just `(call f)`.
            std::string out = "(call " + join(e.name, ".", name);
            if (e.distinct) out += " distinct";
            for (const Expr& arg : e.args) out += " " + summarize(arg);
            return out + ")";
          },
          [](const Expr::Case& e) {
            // The optional operand prints bare, while arms and the default carry `when` and `else`
            // tags, so a CASE with an operand can't be confused with one without.
            std::string out = "(case";
            if (e.operand) out += " " + sub(*e.operand);
            for (const auto& arm : e.arms) out += fmt::format(" (when {} {})", sub(arm.when), sub(arm.then));
            if (e.otherwise) out += " (else " + sub(*e.otherwise) + ")";
            return out + ")";
          },
          [](const Expr::ExistsPattern& e) { return "(exists " + summarize(*e.pattern) + ")"; },
          [](const Expr::ExistsSubquery& e) { return "(exists-subquery " + match_body(*e.body) + ")"; },
          [](const Expr::ListLiteral& e) {
            return "[" + join(e.items, ", ", [](const Expr& x) { return summarize(x); }) + "]";
          },
          [](const Expr::MapLiteral& e) {
            return "{" + join(e.entries, ", ", [](const auto& entry) {
                     return name(entry.key) + ": " + summarize(*entry.value);
                   }) + "}";
          },
          [](const Expr::ListComprehension& e) {
            // The filter and the projection are both optional, and their tags `where` and `|` show
            // which of them is present.
            std::string out = fmt::format("(list-comp {} {}", name(e.variable), sub(e.list));
            if (e.where) out += " (where " + sub(*e.where) + ")";
            if (e.projection) out += " (| " + sub(*e.projection) + ")";
            return out + ")";
          },
          [](const Expr::PatternComprehension& e) {
            // Here the projection is printed unconditionally, unlike in a list comprehension; only
            // the path variable and the filter may be missing.
            std::string out = "(pattern-comp " + (e.path_variable ? name(*e.path_variable) + " = " : "") +
                              summarize(*e.pattern);
            if (e.where) out += " (where " + sub(*e.where) + ")";
            return out + " (| " + sub(e.projection) + "))";
          },
          [](const Expr::ListQuantifier& e) {
            // The quantifier's enum value picks the name, so both lists have to keep the same
            // order.
            static constexpr std::string_view kNames[] = {"all", "any", "none", "single"};
            return fmt::format("({} {} {} {})", kNames[static_cast<int>(e.quantifier)],
                               name(e.variable), sub(e.list), sub(e.predicate));
          },
          [](const Expr::Star&) { return std::string("*"); },
      },
      expr.node);
}

// Each step adds a relationship and the node it leads to, so a path with two steps prints three
// nodes, and one with no steps prints only its start.
std::string summarize(const PatternElement& element) {
  std::string out = node(element.start);
  for (const PatternStep& step : element.steps) out += relationship(step.relationship) + node(step.node);
  return out;
}

std::string summarize(const PathPattern& path) {
  std::string out = path.variable ? name(*path.variable) + " = " : "";
  // The selector prints as a fixed word rather than the function name from the query, so
  // `shortestPath` and `ShortestPath` give the same text.
  switch (path.selector) {
    case ShortestPathKind::kShortestPath: return out + "shortest(" + summarize(path.element) + ")";
    case ShortestPathKind::kAllShortestPaths: return out + "all-shortest(" + summarize(path.element) + ")";
    case ShortestPathKind::kPlain: return out + summarize(path.element);
  }
  return out;
}

std::string summarize(const Clause& clause) {
  return std::visit(
      Overloaded{
          [](const MatchClause& c) { return (c.optional ? "OPTIONAL MATCH " : "MATCH ") + match_body(c); },
          [](const ReturnClause& c) { return "RETURN " + projection(c.projection); },
          [](const WithClause& c) {
            // The filter belongs to the clause and not to its projection, so it prints after any
            // ORDER BY, SKIP and LIMIT.
            return "WITH " + projection(c.projection) + (c.where ? " WHERE " + summarize(*c.where) : "");
          },
          [](const UnwindClause& c) { return "UNWIND " + summarize(c.expr) + " AS " + name(c.variable); },
          [](const CreateClause& c) {
            return "CREATE " + join(c.patterns, ", ", [](const PathPattern& p) { return summarize(p); });
          },
          [](const MergeClause& c) {
            std::string out = "MERGE " + summarize(c.pattern);
            // Each action gets its own ON CREATE SET or ON MATCH SET, in stored order; several
            // actions of one kind are not merged.
            for (const MergeAction& a : c.actions) {
              out += (a.on_create ? " ON CREATE SET " : " ON MATCH SET ") + join(a.items, ", ", set_item);
            }
            return out;
          },
          [](const SetClause& c) { return "SET " + join(c.items, ", ", set_item); },
          [](const RemoveClause& c) {
            // An item is itself a variant, hence the visit inside the visit: a property prints as
            // `n.a`, labels as `n:A:B`.
            return "REMOVE " + join(c.items, ", ", [](const RemoveItem& item) {
                     return std::visit(
                         Overloaded{[](const RemoveItem::Property& p) { return property_ref(p.target); },
                                    [](const RemoveItem::Labels& l) {
                                      return name(l.variable) + ":" + join(l.labels, ":", name);
                                    }},
                         item.item);
                   });
          },
          [](const DeleteClause& c) {
            return std::string(c.detach ? "DETACH DELETE " : "DELETE ") +
                   join(c.exprs, ", ", [](const Expr& e) { return summarize(e); });
          },
          [](const ForeachClause& c) {
            // The body is printed clause by clause through this same overload, so a FOREACH inside
            // a FOREACH nests naturally.
            return fmt::format("FOREACH ({} IN {} | {})", name(c.variable), summarize(c.list),
                               join(c.body, " ", [](const Clause& b) { return summarize(b); }));
          },
          [](const CallSubqueryClause& c) { return "CALL { " + summarize(*c.body) + " }"; },
          [](const CallProcedureClause& c) {
            // The namespace goes before the name with `::`. Parentheses are printed even without
            // arguments, whereas YIELD appears only when something is yielded.
            std::string out = "CALL " + (c.namespace_ ? *c.namespace_ + "::" : "") + c.name + "(" +
                              join(c.args, ", ", [](const Expr& e) { return summarize(e); }) + ")";
            if (!c.yields.empty()) {
              out += " YIELD " + join(c.yields, ", ", [](const YieldItem& y) {
                       return name(y.name) + (y.alias ? " AS " + name(*y.alias) : "");
                     });
            }
            return out;
          },
          [](const ShowClause& c) {
            // All the lambdas of one visit must return the same type, so the literals are
            // converted to `std::string` here.
            return std::string(c.target == ShowTarget::kIndexes ? "SHOW INDEXES" : "SHOW CONSTRAINTS");
          },
          [](const CreateIndexClause& c) {
            // Both optional parts start with a space, so `CREATE INDEX :Person(name)` and `CREATE
            // INDEX i IF NOT EXISTS :Person(name)` come from one format string. Whether the query
            // used the FOR or the ON form is not shown.
            return fmt::format("CREATE INDEX{}{} :{}({})", opt_name(c.name),
                               c.if_not_exists ? " IF NOT EXISTS" : "", name(c.label), name(c.property));
          },
          [](const CreateVectorIndexClause& c) {
            // The metric's enum value is used as the index, so the names follow the order of that
            // enum.
            static constexpr std::string_view kMetrics[] = {"cosine", "dot", "euclidean"};
            std::string out = fmt::format("CREATE VECTOR INDEX {}{} :{}({}) {} {}", name(c.name),
                                          c.if_not_exists ? " IF NOT EXISTS" : "", name(c.label),
                                          name(c.property), kMetrics[static_cast<int>(c.metric)],
                                          c.dimension);
            const VectorIndexOptions& o = c.options;
            // Options print in this fixed order, whatever their order in the query, and only if
            // set. An explicit quantization of none prints nothing, just like one that was not
            // given.
            if (o.r) out += fmt::format(" r={}", *o.r);
            if (o.l_build) out += fmt::format(" l_build={}", *o.l_build);
            if (o.alpha) out += fmt::format(" alpha={}", *o.alpha);
            if (o.quantization == Quantization::kInt8) out += " int8";
            return out;
          },
          [](const CreateFulltextIndexClause& c) {
            return fmt::format("CREATE FULLTEXT INDEX {}{} :{}({})", name(c.name),
                               c.if_not_exists ? " IF NOT EXISTS" : "", name(c.label),
                               join(c.properties, ", ", name));
          },
          [](const CreateConstraintClause& c) {
            // UNIQUE is part of the format string and is not read from the record.
            return fmt::format("CREATE CONSTRAINT{}{} :{}({}) UNIQUE", opt_name(c.name),
                               c.if_not_exists ? " IF NOT EXISTS" : "", name(c.label),
                               join(c.properties, ", ", name));
          },
          [](const DropIndexClause& c) {
            return fmt::format("DROP INDEX {}{}", name(c.name), c.if_exists ? " IF EXISTS" : "");
          },
          [](const DropVectorIndexClause& c) {
            return fmt::format("DROP VECTOR INDEX {}{}", name(c.name), c.if_exists ? " IF EXISTS" : "");
          },
      },
      clause.node);
}

// Prefix flags are tested one by one and print in a fixed order. The first query stands apart from
// the union parts because each part carries the keyword before it, so `a`, then `b` with `all`
// set, prints as `a UNION ALL b`.
std::string summarize(const Statement& statement) {
  std::string out;
  if (statement.explain) out += "EXPLAIN ";
  if (statement.explain_raw) out += "RAW ";
  if (statement.explain_verbose) out += "VERBOSE ";
  out += single_query(statement.first);
  for (const UnionPart& part : statement.unions) {
    out += part.all ? " UNION ALL " : " UNION ";
    out += single_query(part.query);
  }
  return out;
}

// Puts the whole diagnostic on one line as kind, message and span, for example ``UnexpectedEof:
// expected `)`, found `<eof>` [8..8)``, followed by the hint if there is one. Tests compare this
// text exactly, so a change to the format here affects every expected error string.
std::string summarize(const ParseError& error) {
  std::string out = fmt::format("{}: {} {}", kind_name(error.kind), error.message, format_span(error.span));
  if (error.hint) out += " hint: " + *error.hint;
  return out;
}

}  // namespace korvel::cypher::testing
