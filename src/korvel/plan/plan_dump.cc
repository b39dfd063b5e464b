/*
 * Turns a logical plan into text. A walk over the tree writes one line per operator, its name
 * followed by its own fields, and the fields come from one visitor with a branch for each operator
 * type that has something to show. Small helpers render nested pieces such as predicates,
 * aggregates and created patterns. The visitor's text carries its own leading space, so the walk
 * appends it straight after the name, while the single-operator entry point strips that space.
 * Nothing is kept between calls.
 */
#include "korvel/plan/plan_dump.h"

#include <fmt/format.h>

#include "korvel/plan/expr_text.h"

namespace korvel::plan {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string row_count(const RowCount& r) {
  if (const auto* n = std::get_if<std::uint64_t>(&r.value_)) return fmt::format("{}", *n);
  return "$" + std::get<std::string>(r.value_);
}

// Takes the name from the alternative's type, then adds DISTINCT and the argument. Whatever is not
// tested for by name falls through to "collect", so a new kind of aggregate needs its own test
// here or it prints under that name.
std::string aggregate_call(const AggregateCall& call) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        std::string name = std::is_same_v<T, AggregateCall::Count> ? "count"
                           : std::is_same_v<T, AggregateCall::Sum> ? "sum"
                           : std::is_same_v<T, AggregateCall::Avg> ? "avg"
                           : std::is_same_v<T, AggregateCall::Min> ? "min"
                           : std::is_same_v<T, AggregateCall::Max> ? "max"
                                                                   : "collect";
        std::string distinct;
        if constexpr (requires { c.distinct_; }) distinct = c.distinct_ ? "DISTINCT " : "";
        std::string arg;
        // The argument of a count is optional: without one the text is count(*), and dereferencing
        // it unchecked would be undefined.
        if constexpr (std::is_same_v<T, AggregateCall::Count>) {
          arg = c.argument_ ? expr_to_cypher(*c.argument_) : "*";
        } else {
          arg = expr_to_cypher(c.argument_);
        }
        return fmt::format("{}({}{})", name, distinct, arg);
      },
      call.call_);
}

// A parameter wins over the number stored beside it, at either end. An unbounded maximum leaves
// the upper end blank instead of printing the sentinel: a minimum of 1 gives *1..3 with a maximum
// of 3 and *1.. without one.
std::string var_length(const VarLength& v) {
  std::string lo = v.min_parameter_ ? "$" + *v.min_parameter_ : fmt::format("{}", v.min_);
  std::string hi = v.max_parameter_                 ? "$" + *v.max_parameter_
                   : v.max_ == cypher::kUnboundedLength ? std::string()
                                                        : fmt::format("{}", v.max_);
  return fmt::format("*{}..{}", lo, hi);
}

// A single operand comes from value_, the operands of IN from values_. An IN over age with the
// values 1 and 2 gives "age IN [1, 2]"; a null test with no value stops after the operator.
std::string predicate(const PropertyPredicate& p) {
  // Indexed by the numeric value of PredicateKind, so the entries must stay in the enum's order
  // and a new kind needs its entry here; otherwise the text names the wrong operator or the read
  // runs past the array.
  static constexpr std::string_view kOps[] = {"=", "<", "<=", ">", ">=", "IS NULL", "IS NOT NULL", "IN"};
  auto scalar = [](const core::StatScalar& s) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_arithmetic_v<T>) return fmt::format("{}", v);
          else if constexpr (requires { v.value_; }) return fmt::format("'{}'", v.value_);
          else return "<value>";
        },
        s.value());
  };
  std::string out = fmt::format("{} {}", p.property_, kOps[static_cast<int>(p.kind_)]);
  if (p.value_) out += " " + scalar(*p.value_);
  if (p.kind_ == PredicateKind::kIn) {
    std::vector<std::string> vs;
    for (const auto& v : p.values_) vs.push_back(scalar(v));
    out += " [" + join(vs, ", ") + "]";
  }
  return out;
}

// The last branch serves label items and compiles only for a type with variable_ and labels_, so a
// new kind of item without them is caught by the compiler. Labels A and B on n give n:A:B.
std::string set_item(const SetItem& item) {
  return std::visit(
      [](const auto& i) -> std::string {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, SetProperty>) return fmt::format("{}.{} = {}", i.variable_, i.key_, expr_to_cypher(i.value_));
        else if constexpr (std::is_same_v<T, ReplaceProperties>) return fmt::format("{} = {}", i.variable_, expr_to_cypher(i.value_));
        else if constexpr (std::is_same_v<T, MergeProperties>) return fmt::format("{} += {}", i.variable_, expr_to_cypher(i.value_));
        else return fmt::format("{}:{}", i.variable_, join(i.labels_, ":"));
      },
      item);
}

std::string create_element(const CreateElement& element) {
  auto props = [](const CreateProperties& p) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : p.entries_) parts.push_back(fmt::format("{}: {}", k, expr_to_cypher(v)));
    std::string out = parts.empty() ? "" : " {" + join(parts, ", ") + "}";
    if (p.parameter_) out += " " + expr_to_cypher(*p.parameter_);
    return out;
  };
  if (const auto* n = std::get_if<CreateNode>(&element)) {
    std::string labels;
    for (const auto& l : n->labels_) labels += ":" + l;
    return fmt::format("({}{}{})", n->variable_, labels, props(n->properties_));
  }
  // Both ends are named by variable alone. Any direction but incoming is drawn as outgoing, so
  // there is always an arrowhead: incoming gives (a)<-[r:KNOWS]-(b), and without a variable the
  // bracket starts at the colon.
  const auto& r = std::get<CreateRelationship>(element);
  const bool in = r.direction_ == Direction::kIncoming;
  return fmt::format("({}){}[{}:{}{}]{}({})", r.left_, in ? "<-" : "-", r.variable_.value_or(""),
                     r.edge_type_, props(r.properties_), in ? "-" : "->", r.right_);
}

std::string exprs(const std::vector<Expr>& list) {
  std::vector<std::string> parts;
  for (const Expr& e : list) parts.push_back(expr_to_cypher(e));
  return join(parts, ", ");
}

// Shared by the hash join and the hash semi join. The key list prints even when empty, as keys=[],
// while the residual condition appears only when there is one.
std::string join_keys(const std::vector<JoinKey>& keys, const std::optional<Expr>& residual) {
  std::vector<std::string> parts;
  for (const JoinKey& k : keys) parts.push_back(expr_to_cypher(k.first) + " = " + expr_to_cypher(k.second));
  std::string out = " keys=[" + join(parts, ", ") + "]";
  if (residual) out += " residual=" + expr_to_cypher(*residual);
  return out;
}

// The operator's own line, without its name.
std::string details(const LogicalPlan& plan) {
  // Each branch is chosen at compile time by the operator's type, and an operator with no branch
  // ends in the final else with empty text. Text that is not empty starts with a space, which both
  // callers rely on.
  return std::visit(
      [](const auto& op) -> std::string {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, NodeScan>) {
          std::string out = " " + op.alias_;
          if (op.label_) out += ":" + *op.label_;
          std::vector<std::string> ps;
          for (const auto& p : op.predicates_) ps.push_back(predicate(p));
          if (!ps.empty()) out += " predicates=[" + join(ps, ", ") + "]";
          // An absent list means that the scan keeps every property and prints nothing; an empty
          // list means that no property is needed and prints properties=[]. The two must stay
          // distinguishable in the text.
          if (op.properties_) out += " properties=[" + join(*op.properties_, ", ") + "]";
          return out;
        } else if constexpr (std::is_same_v<T, NodeById>) {
          // A lookup that compares the id as text reads "n id text=...", the plain one "n id=...".
          // The property list that pruning gives a lookup is not part of the text.
          return fmt::format(" {}{} id{}{}", op.alias_, op.label_ ? ":" + *op.label_ : "",
                             op.compares_id_text_ ? " text=" : "=", expr_to_cypher(op.id_));
        } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
          return fmt::format(" {}:{} {} = {} via={}", op.alias_, op.label_, op.property_,
                             expr_to_cypher(op.value_), op.equality_index_ ? "equality" : "unique");
        } else if constexpr (std::is_same_v<T, Expand>) {
          std::string rel = op.edge_variable_.value_or("");
          if (op.edge_types_) rel += ":" + join(*op.edge_types_, "|");
          if (op.var_length_) rel += var_length(*op.var_length_);
          std::string target = op.target_;
          for (const auto& l : op.target_labels_) target += ":" + l;
          // Two flags, because a direction that is neither incoming nor outgoing is drawn without
          // an arrowhead, as (a)-[r]-(b).
          const bool in = op.direction_ == Direction::kIncoming;
          const bool out = op.direction_ == Direction::kOutgoing;
          std::string text = fmt::format(" ({}){}[{}]{}({})", op.source_, in ? "<-" : "-", rel,
                                         out ? "->" : "-", target);
          if (op.target_bound_) text += " target_bound";
          if (op.path_variable_) text += " path=" + *op.path_variable_;
          // 0 prints nothing, 1 prints "shortest", and every other value prints "all_shortest".
          if (op.shortest_ != 0) text += op.shortest_ == 1 ? " shortest" : " all_shortest";
          return text;
        } else if constexpr (std::is_same_v<T, Filter>) {
          return " " + expr_to_cypher(op.predicate_);
        } else if constexpr (std::is_same_v<T, Project>) {
          std::vector<std::string> parts;
          for (const auto& i : op.items_) parts.push_back(expr_to_cypher(i.expr_) + " AS " + i.name_);
          return " " + join(parts, ", ") + (op.projected_only_ ? "" : " (keeps input)");
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          std::vector<std::string> keys;
          for (const auto& k : op.group_keys_) keys.push_back(expr_to_cypher(k.expr_) + " AS " + k.name_);
          std::vector<std::string> aggs;
          for (const auto& a : op.aggregates_) aggs.push_back(aggregate_call(a.call_) + " AS " + a.name_);
          return " keys=[" + join(keys, ", ") + "] aggregates=[" + join(aggs, ", ") + "]";
        } else if constexpr (std::is_same_v<T, TopN>) {
          std::vector<std::string> keys;
          // Only descending keys are marked; a key without a suffix sorts ascending.
          for (const auto& k : op.sort_keys_) keys.push_back(expr_to_cypher(k.expr_) + (k.descending_ ? " DESC" : ""));
          return " order=[" + join(keys, ", ") + "] skip=" + row_count(op.skip_) +
                 " limit=" + (op.limit_ == RowCount::literal(kNoLimit) ? "none" : row_count(op.limit_));
        } else if constexpr (std::is_same_v<T, Unwind>) {
          return " " + expr_to_cypher(op.list_) + " AS " + op.alias_;
        } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
          return join_keys(op.keys_, op.residual_);
        } else if constexpr (std::is_same_v<T, Argument>) {
          return op.variables_.empty() ? "" : " " + join(op.variables_, ", ");
        } else if constexpr (std::is_same_v<T, PatternList>) {
          return " " + expr_to_cypher(op.projection_) + " AS " + op.alias_;
        } else if constexpr (std::is_same_v<T, Create>) {
          std::vector<std::string> parts;
          for (const auto& e : op.elements_) parts.push_back(create_element(e));
          return " " + join(parts, ", ");
        } else if constexpr (std::is_same_v<T, Merge>) {
          std::vector<std::string> parts, on_match, on_create;
          for (const auto& e : op.elements_) parts.push_back(create_element(e));
          for (const auto& s : op.on_match_) on_match.push_back(set_item(s));
          for (const auto& s : op.on_create_) on_create.push_back(set_item(s));
          return " " + join(parts, ", ") + " on_match=[" + join(on_match, ", ") + "] on_create=[" +
                 join(on_create, ", ") + "]";
        } else if constexpr (std::is_same_v<T, Set>) {
          std::vector<std::string> parts;
          for (const auto& s : op.items_) parts.push_back(set_item(s));
          return " " + join(parts, ", ");
        } else if constexpr (std::is_same_v<T, Remove>) {
          std::vector<std::string> parts;
          for (const auto& r : op.items_) {
            if (const auto* p = std::get_if<RemoveProperty>(&r)) parts.push_back(p->variable_ + "." + p->key_);
            else parts.push_back(std::get<RemoveLabels>(r).variable_ + ":" + join(std::get<RemoveLabels>(r).labels_, ":"));
          }
          return " " + join(parts, ", ");
        } else if constexpr (std::is_same_v<T, Delete>) {
          return " " + exprs(op.expressions_);
        } else if constexpr (std::is_same_v<T, Foreach>) {
          // Covers only the loop variable and its list; the body's operators get their own lines
          // below, as children of this one.
          return " " + op.variable_ + " IN " + expr_to_cypher(op.list_);
        } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
          std::vector<std::string> vars, edges, order;
          for (const auto& v : op.vars_) vars.push_back(v.name_ + (v.label_ ? ":" + *v.label_ : ""));
          for (const auto& e : op.edges_) {
            // Edge ends print as index numbers, not as variable names: an outgoing KNOWS edge from
            // 0 to 1 reads 0-[:KNOWS]->1. As with an expansion, an edge that is neither incoming
            // nor outgoing has no arrowhead.
            edges.push_back(fmt::format("{}{}[:{}]{}{}", e.from_idx_,
                                        e.direction_ == Direction::kIncoming ? "<-" : "-",
                                        join(e.edge_types_, "|"),
                                        e.direction_ == Direction::kOutgoing ? "->" : "-", e.to_idx_));
          }
          for (auto o : op.ordering_) order.push_back(fmt::format("{}", o));
          std::vector<std::string> distinct;
          for (auto [i, j] : op.distinct_edges_) distinct.push_back(fmt::format("{}-{}", i, j));
          return " vars=[" + join(vars, ", ") + "] edges=[" + join(edges, ", ") + "] ordering=[" +
                 join(order, ", ") + "]" + (distinct.empty() ? "" : " distinct=[" + join(distinct, ", ") + "]") +
                 (op.factorize_required_ ? " factorize" : "");
        } else if constexpr (std::is_same_v<T, EdgeTypeCount>) {
          return " [" + join(op.edge_types_, "|") + "] AS " + op.name_;
        } else if constexpr (std::is_same_v<T, VectorSearch>) {
          std::string out = fmt::format(" {} {} k={} query={} score={}", op.search_name_, op.node_variable_,
                                        row_count(op.k_), expr_to_cypher(op.query_), op.score_variable_);
          if (op.search_option_) out += " option=" + *op.search_option_;
          if (op.filter_) out += " filter=" + expr_to_cypher(*op.filter_);
          if (op.search_flag_) out += " flag";
          return out;
        } else if constexpr (std::is_same_v<T, CallProcedure>) {
          std::vector<std::string> yields;
          for (const auto& y : op.yields_) yields.push_back(y.column_ == y.alias_ ? y.column_ : y.column_ + " AS " + y.alias_);
          std::string out = " " + (op.namespace_ ? *op.namespace_ + "." : std::string()) + op.name_ +
                            "(" + exprs(op.args_) + ")";
          if (!yields.empty()) out += " YIELD " + join(yields, ", ");
          return out;
        } else {
          return "";
        }
      },
      plan.node_);
}

// Counted in levels of two spaces each, so the widest indentation is 200 spaces. Level 100 is
// still plain; level 101 has the same 200 spaces followed by "[101] ".
constexpr std::size_t kMaxIndent = 100;

}  // namespace

std::string operator_details(const LogicalPlan& plan) {
  std::string text = details(plan);
  // The empty check must come first, since front() on an empty string is undefined.
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

// Walks parent first with an explicit stack, so a deep plan costs heap memory and not call stack.
// The stack holds pointers into the caller's plan, which must stay unchanged during the walk.
std::string dump_plan(const LogicalPlan& plan) {
  std::string out;
  std::vector<std::pair<const LogicalPlan*, std::size_t>> stack{{&plan, 0}};
  while (!stack.empty()) {
    auto [p, depth] = stack.back();
    stack.pop_back();
    // Past a hundred levels the indentation stops growing and the depth is written instead, so
    // the text of a very deep plan stays linear in its size.
    out.append(std::min<std::size_t>(depth, kMaxIndent) * 2, ' ');
    if (depth > kMaxIndent) out += fmt::format("[{}] ", depth);
    out += operator_name(*p);
    out += details(*p);
    out += '\n';
    const auto children = plan_children(*p);
    // Pushed last to first, so that the first child is popped next and its whole subtree is
    // written before its sibling: children A and B are pushed as B, A and come out as A, B.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return out;
}

}  // namespace korvel::plan
