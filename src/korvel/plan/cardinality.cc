/*
 * Estimates how many rows the operators of a plan put out, inputs before the operators that read
 * them. estimate_cardinality keeps its own stack and hands finished inputs to estimate_operator,
 * which picks a rule by operator type. Rows and bindings travel up together: the bindings tell
 * later rules which label or edge types a variable has, so they can find the matching statistics.
 * Bindings are moved up, so a rule must read an input's bindings before taking them. SubplanRows
 * answers repeated questions about parts of one plan, from stored figures when that plan is large.
 */
#include "korvel/plan/cardinality.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "korvel/base/utf8.h"
#include "korvel/cypher/clause.h"

namespace korvel::plan {
namespace {

using cypher::Span;

constexpr double kDefaultDegree = 2.0;
constexpr double kMaxPathFactor = 10000.0;
constexpr double kDistinctExponent = 0.7;
constexpr double kUnwindDefault = 5.0;
constexpr double kVectorSearchDefault = 10.0;
constexpr double kDefaultSize = 1000.0;  // rows of a procedure; size of an unknown edge or label

// std::fmin and std::fmax return the other operand when one is NaN, as the model wants.
double clamp01(double s) { return std::fmin(std::fmax(s, 0.0), 1.0); }
// NaN stands for an unknown selectivity and halves the rows. It must be tested before the clamp,
// because clamp01 would turn NaN into 0 and wipe out the estimate.
double filter_factor(double s) { return std::isnan(s) ? 0.5 : clamp01(s); }

cypher::Ident plain_ident(const std::string& name) { return cypher::Ident{name, Span{}, false}; }

BindingInfo node_info(std::optional<std::string> label) { return BindingInfo{std::move(label), std::nullopt}; }

// Finds what is known of an expression that is a bare variable; a property access or a computed
// value gives null. The pointer leads into the map, so it must be used before the map is changed
// or moved.
const BindingInfo* find_binding(const Bindings& bindings, const Expr& e) {
  if (!e.is<Expr::Variable>()) return nullptr;
  auto it = bindings.find(e.as<Expr::Variable>().identifier.name);
  return it == bindings.end() ? nullptr : &it->second;
}

std::optional<std::string> first_of(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  return names.front();
}

// The count is raised to at least 1, so an empty label cannot zero the products it enters. The
// fallback covers both a missing label and a label without statistics, and is returned as it is.
double label_count_or(const StatisticsCatalogue& c, const std::optional<std::string>& label, double fallback) {
  if (!label) return fallback;
  const LabelStatistics* s = lookup_label_statistics(c, *label);
  return s ? std::fmax(static_cast<double>(s->node_count_), 1.0) : fallback;
}

// ---- per-operator rules ----

}  // namespace

Expr predicate_expr(const std::string& alias, const PropertyPredicate& p) {
  using cypher::BinaryOp;
  // Built once and moved into the result, which works because a single case runs per call. The
  // comparison kinds dereference the value, so a caller must make sure that it is set;
  // node_scan_rows skips those without one.
  Expr access = property_access_expr(alias, p.property_);
  auto binary = [&](BinaryOp op) {
    return Expr(Expr::Binary{op, std::move(access), scalar_to_literal(*p.value_)}, Span{});
  };
  switch (p.kind_) {
    case PredicateKind::kEq: return binary(BinaryOp::kEq);
    case PredicateKind::kLt: return binary(BinaryOp::kLt);
    case PredicateKind::kLe: return binary(BinaryOp::kLe);
    case PredicateKind::kGt: return binary(BinaryOp::kGt);
    case PredicateKind::kGe: return binary(BinaryOp::kGe);
    case PredicateKind::kIsNull: return Expr(Expr::IsNull{std::move(access), false}, Span{});
    case PredicateKind::kIsNotNull: return Expr(Expr::IsNull{std::move(access), true}, Span{});
    case PredicateKind::kIn: break;
  }
  // Reached by the kIn case alone, since the other cases return. An empty value list gives an IN
  // over an empty list.
  Expr::ListLiteral list;
  for (const core::StatScalar& v : p.values_) list.items.push_back(scalar_to_literal(v));
  return Expr(Expr::In{std::move(access), Expr(std::move(list), Span{})}, Span{});
}

namespace {

// Multiplies the node count by the factor of one predicate after another, treating them as
// independent. With 1,000 nodes, a predicate of selectivity 0.1 and one of unknown selectivity,
// the result is 1,000 * 0.1 * 0.5 = 50.
double node_scan_rows(const NodeScan& scan, const StatisticsCatalogue& c) {
  double rows = static_cast<double>(c.total_nodes_);
  SelectivityContext context;  // the scan's own variable only, and no catalogue
  if (scan.label_) {
    const LabelStatistics* label = lookup_label_statistics(c, *scan.label_);
    // A label the catalogue does not know counts as having no nodes, unlike a scan without a
    // label, which starts from all nodes. The result is not rounded or raised to 1, so it can be
    // 0.
    rows = label ? static_cast<double>(label->node_count_) : 0.0;
    if (label) context.variables_.emplace(scan.alias_, label);
  }
  for (const PropertyPredicate& p : scan.predicates_) {
    // A comparison predicate always carries its value; one without is no test to estimate.
    if (p.kind_ <= PredicateKind::kGe && !p.value_) continue;
    rows *= filter_factor(predicate_selectivity(predicate_expr(scan.alias_, p), context));
  }
  return rows;
}

double directed_degree(const EdgeTypeStatistics& t, Direction d) {
  switch (d) {
    case Direction::kOutgoing: return t.avg_out_degree_;
    case Direction::kIncoming: return t.avg_in_degree_;
    case Direction::kBoth: break;
  }
  return t.avg_out_degree_ + t.avg_in_degree_;
}

// The degree of a node of `source_nodes` nodes (its label's count, where known): the stored averages
// count only nodes that have an edge of the type, which a hop from every node of a label overstates
// where few of them have one (three airports of 1,458 have departures). The edges spread over the
// label's nodes bound it: each direction holds every edge once.
double degree_from(const EdgeTypeStatistics& t, Direction d, std::optional<double> source_nodes) {
  // With 30 edges leaving 3 of 1,500 nodes, the stored average is 10 but the spread is 30 / 1,500
  // = 0.02, and the smaller figure wins. For kBoth the edges count twice, because an edge can be
  // met from either end.
  const double stored = directed_degree(t, d);
  if (!source_nodes || *source_nodes <= 0.0 || t.edge_count_ == 0) return stored;
  const double sides = d == Direction::kBoth ? 2.0 : 1.0;
  return std::fmin(stored, sides * static_cast<double>(t.edge_count_) / *source_nodes);
}

// Gives the output rows per input row of a hop. The source's label is looked up in the input
// bindings; where it is unknown or has no nodes, degree_from falls back to the stored averages.
double expand_degree(const Expand& e, const StatisticsCatalogue& c, const Bindings& input) {
  std::optional<double> source_nodes;
  if (auto b = input.find(e.source_); b != input.end() && b->second.label_) {
    if (const LabelStatistics* label = lookup_label_statistics(c, *b->second.label_); label && label->node_count_ > 0) {
      source_nodes = static_cast<double>(label->node_count_);
    }
  }
  double d = kDefaultDegree;
  if (e.edge_types_ && !e.edge_types_->empty()) {
    const auto listed = static_cast<double>(e.edge_types_->size());
    d = kDefaultDegree * listed;
    if (!c.edge_types_.empty()) {
      double sum = 0.0;
      bool found = false;
      for (const std::string& type : *e.edge_types_) {
        if (const EdgeTypeStatistics* t = lookup_edge_type_statistics(c, type)) {
          sum += std::fmax(degree_from(*t, e.direction_, source_nodes), 0.0);
          found = true;
        }
      }
      // One known type is enough to replace the default, and unknown types then add nothing: three
      // listed types with a single known degree of 1.5 give 1.5, not 3 * 2.0 = 6. A known sum of 0
      // stands.
      if (found) d = std::fmax(sum, 0.0);
    }
  } else {
    double sum = 0.0;
    for (const auto& [name, t] : c.edge_types_) sum += degree_from(t, e.direction_, source_nodes);
    // Without listed types the hop can follow any type, so the degrees of all types add up. Here a
    // sum of 0 keeps the default, unlike the listed case above.
    if (sum > 0.0) d = sum;
  }
  // Takes the longest path length as the exponent and ignores the shorter ones. A degree of 3 over
  // at most 5 hops gives 243; a degree of 10 over 6 hops would give 1,000,000 and is capped at
  // 10,000.
  if (e.var_length_) d = std::fmin(std::pow(d, static_cast<double>(e.var_length_->max_)), kMaxPathFactor);
  return d;
}

// Takes r / l as the share of left rows that find a match, at most 1. With 100 left and 30 right
// rows the semi join keeps 30 and the anti join 70. An empty left side skips the division and
// gives 0 either way.
double semi_rows(double l, double r, bool anti) {
  double s = l > 0.0 ? clamp01(r / l) : 0.0;
  if (anti) s = 1.0 - s;
  return std::fmax(l * s, 0.0);
}

// The rows of a hash join before its residual test.
double hash_join_key_rows(const HashJoin& j, const PlanEstimate& left, const PlanEstimate& right,
                          const StatisticsCatalogue& c) {
  // Each key divides the cross product by the larger of its two distinct counts: 1,000 and 200
  // rows with counts of 50 and 200 give 200,000 / 200 = 1,000. An unknown count is taken as 1, so
  // a join whose keys are all unknown, or that has none, is sized as a cross product.
  double divisor = 1.0;
  for (const JoinKey& key : j.keys_) {
    const double a = estimate_key_ndv(key.first, c, left.bindings_).value_or(1.0);
    const double b = estimate_key_ndv(key.second, c, right.bindings_).value_or(1.0);
    divisor *= std::fmax(std::fmax(a, b), 1.0);
  }
  return std::fmax(left.rows_ * right.rows_ / divisor, 0.0);
}

double aggregate_rows(const Aggregate& a, double input, const Bindings& bindings, const StatisticsCatalogue& c) {
  // Without keys the whole input forms one group, which yields a row even when the input is empty.
  if (a.group_keys_.empty()) return 1.0;
  double product = 1.0;
  for (const GroupKey& key : a.group_keys_) product *= estimate_key_ndv(key.expr_, c, bindings).value_or(1.0);
  // There cannot be more groups than input rows: keys with 12 and 50 distinct values over 400 rows
  // give 400, not 600. The floor of 1 also holds for an input of 0 rows.
  return std::fmax(std::fmin(product, input), 1.0);
}

double top_n_rows(const TopN& t, double input) {
  // A skip or limit that is not a plain number has no known value here and is left out of the
  // estimate. Skip comes off before the limit applies: 100 rows with skip 95 and limit 10 leave 5.
  const auto* skip = std::get_if<std::uint64_t>(&t.skip_.value_);
  double rows = std::fmax(input - (skip ? static_cast<double>(*skip) : 0.0), 0.0);
  if (const auto* limit = std::get_if<std::uint64_t>(&t.limit_.value_); limit && *limit != kNoLimit) {
    rows = std::fmin(rows, static_cast<double>(*limit));
  }
  return rows;
}

// A literal list multiplies the rows by its length, so an empty one gives 0, as does a literal
// null. For anything else the length is unknown and the default is used.
double unwind_factor(const Expr& list) {
  if (list.is<Expr::ListLiteral>()) return static_cast<double>(list.as<Expr::ListLiteral>().items.size());
  if (list.is<Expr::Literal>()) {
    return std::holds_alternative<cypher::NullValue>(list.as<Expr::Literal>().value) ? 0.0 : kUnwindDefault;
  }
  return kUnwindDefault;
}

double multiway_rows(const MultiwayJoin& m, const StatisticsCatalogue& c) {
  if (m.vars_.empty()) return 1.0;
  if (m.edges_.empty()) {
    double product = 1.0;
    for (const MultiwayVar& v : m.vars_) product *= label_count_or(c, v.label_, kDefaultSize);
    return std::fmax(product, 1.0);
  }
  // Counts how many edge ends touch each variable. Indexes beyond the variables are ignored here
  // and read back as 0 by k, so neither step reaches outside the vector.
  std::vector<double> ends(m.vars_.size(), 0.0);
  for (const MultiwayEdge& e : m.edges_) {
    if (e.from_idx_ < ends.size()) ends[e.from_idx_] += 1.0;
    if (e.to_idx_ < ends.size()) ends[e.to_idx_] += 1.0;
  }
  auto k = [&](std::uint64_t i) { return i < ends.size() ? ends[i] : 0.0; };
  double log_sum = 0.0;
  for (const MultiwayEdge& e : m.edges_) {
    double size = std::fmax(static_cast<double>(e.edge_types_.size()), 1.0) * kDefaultSize;
    // Known types replace the default size by the sum of their edge counts. If that sum is 0 the
    // default stays, which also keeps the logarithm below finite.
    if (!e.edge_types_.empty() && !c.edge_types_.empty()) {
      double sum = 0.0;
      bool found = false;
      for (const std::string& type : e.edge_types_) {
        if (const EdgeTypeStatistics* t = lookup_edge_type_statistics(c, type)) {
          sum += static_cast<double>(t->edge_count_);
          found = true;
        }
      }
      if (found && sum > 0.0) size = sum;
    }
    // Each edge set contributes its size to the power 1 / min(ends of its two variables), added up
    // as logarithms so that large sizes do not overflow on the way. In a triangle each variable
    // has 2 ends, so three sets of 10,000 edges give 10,000^(3/2) = 1,000,000. The floor of 1
    // prevents a division by 0.
    log_sum += std::log(size) / std::fmax(std::fmin(k(e.from_idx_), k(e.to_idx_)), 1.0);
  }
  const double g = std::fmax(std::exp(log_sum), 1.0);
  double product = 1.0;
  for (const MultiwayVar& v : m.vars_) {
    // The result cannot exceed the product of the label counts. A variable without a known count
    // makes that product infinite, which lifts the bound; since label_count_or returns at least 1
    // here, 0 times infinity cannot arise and turn it into NaN.
    product *= label_count_or(c, v.label_, std::numeric_limits<double>::infinity());
  }
  return std::fmax(std::fmin(g, product), 1.0);
}

// ---- bindings ----

// What both inputs bind, the first input's knowledge winning. The larger map is taken over and the
// smaller one added to it, so a long chain of joins costs no copy of its bindings at every level.
Bindings merge_bindings(Bindings first, Bindings second) {
  // The two branches differ in how they insert, to keep the same precedence: emplace leaves the
  // first input's entry alone, while insert_or_assign overwrites the second's entry with the
  // first's.
  if (first.size() >= second.size()) {
    for (auto& [name, info] : second) first.emplace(name, std::move(info));
    return first;
  }
  for (auto& [name, info] : first) second.insert_or_assign(name, std::move(info));
  return second;
}

// Keeps the names bound on both sides, with what the first input knows of them.
Bindings common_bindings(const Bindings& first, const Bindings& second) {
  Bindings out;
  for (const auto& [name, info] : first)
    if (second.contains(name)) out.emplace(name, info);
  return out;
}

Bindings project_bindings(const Project& p, Bindings input) {
  // Every item reads the input as it was, before any item replaced a name.
  std::vector<BindingInfo> items;
  items.reserve(p.items_.size());
  for (const ProjectItem& item : p.items_) {
    const BindingInfo* from = find_binding(input, item.expr_);
    // Copies the info rather than keeping the pointer, because the input is moved just below. For
    // a projection that swaps a and b, both items thus still see the old bindings. A computed item
    // gets an empty info, which also hides whatever its name stood for before.
    items.push_back(from ? *from : BindingInfo{});
  }
  Bindings out = p.projected_only_ ? Bindings{} : std::move(input);
  for (std::size_t i = 0; i < items.size(); ++i) out.insert_or_assign(p.items_[i].name_, std::move(items[i]));
  return out;
}

Bindings aggregate_bindings(const Aggregate& a, const Bindings& input) {
  // Starts empty because an aggregation ends the scope of its input's variables: group keys and
  // results are what remains. A key that is a bare variable keeps its label or edge types, while
  // an aggregate's result is unknown.
  Bindings out;
  for (const GroupKey& key : a.group_keys_) {
    const BindingInfo* from = find_binding(input, key.expr_);
    out.insert_or_assign(key.name_, from ? *from : BindingInfo{});
  }
  for (const AggregateItem& item : a.aggregates_) out.insert_or_assign(item.name_, BindingInfo{});
  return out;
}

void add_created(const std::vector<CreateElement>& elements, Bindings& out) {
  for (const CreateElement& element : elements) {
    if (const auto* n = std::get_if<CreateNode>(&element)) {
      // A binding holds a single label, so the first one stands for a node created with several.
      out.insert_or_assign(n->variable_, node_info(first_of(n->labels_)));
    } else if (const auto& r = std::get<CreateRelationship>(element); r.variable_) {
      out.insert_or_assign(*r.variable_, BindingInfo{std::nullopt, std::vector<std::string>{r.edge_type_}});
    }
  }
}

// The inputs a plan's estimate is made of, in order: a Foreach body is left out.
std::vector<const LogicalPlan*> estimated_inputs(const LogicalPlan& plan) {
  // estimate_cardinality and the SubplanRows constructor both rely on this list, so that the
  // inputs of a plan and the children of its estimate stay in step. A change here affects both.
  if (plan.is<Foreach>()) return {plan.as<Foreach>().input_.get()};
  return plan_children(plan);
}

// The estimate of one operator from its inputs' estimates.
PlanEstimate estimate_operator(const LogicalPlan& plan, std::vector<PlanEstimate> inputs, const StatisticsCatalogue& c) {
  PlanEstimate out;
  out.operator_ = operator_name(plan);
  const double in = inputs.empty() ? 0.0 : inputs[0].rows_;
  const double second = inputs.size() > 1 ? inputs[1].rows_ : 0.0;
  // The first input's bindings, taken over: most operators start from them. Each branch reads the
  // inputs' bindings before it takes them.
  auto inherit = [&]() { return inputs.empty() ? Bindings{} : std::move(inputs[0].bindings_); };
  // Needs two inputs, unlike inherit, which copes with none. The left input's knowledge wins, so
  // under Apply the blank entries that an Argument binds do not hide the labels known outside.
  auto take_both = [&]() { return merge_bindings(std::move(inputs[0].bindings_), std::move(inputs[1].bindings_)); };
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, NodeScan>) {
          out.rows_ = node_scan_rows(op, c);
          out.bindings_.insert_or_assign(op.alias_, node_info(op.label_));
        } else if constexpr (std::is_same_v<Op, NodeById>) {
          out.rows_ = in;
          out.bindings_ = inherit();
          out.bindings_.insert_or_assign(op.alias_, node_info(op.label_));
        } else if constexpr (std::is_same_v<Op, NodeByPropertyValue>) {
          out.rows_ = in;
          out.bindings_ = inherit();
          out.bindings_.insert_or_assign(op.alias_, node_info(op.label_));
        } else if constexpr (std::is_same_v<Op, Expand>) {
          // Must come before inherit, which empties the input's bindings; afterwards the source's
          // label could no longer be found.
          const double d = expand_degree(op, c, inputs[0].bindings_);
          // An optional hop that finds nothing still returns its input row, hence a degree of 0
          // leaves the row count as it was.
          out.rows_ = op.optional_ && d == 0.0 ? in : in * d;
          out.bindings_ = inherit();
          out.bindings_.insert_or_assign(op.target_, node_info(first_of(op.target_labels_)));
          if (op.edge_variable_) out.bindings_.insert_or_assign(*op.edge_variable_, BindingInfo{std::nullopt, op.edge_types_});
        } else if constexpr (std::is_same_v<Op, Filter>) {
          const double s = predicate_selectivity(op.predicate_, build_selectivity_context(c, inputs[0].bindings_));
          out.rows_ = std::fmax(in * filter_factor(s), 0.0);
          out.bindings_ = inherit();
        } else if constexpr (std::is_same_v<Op, Project>) {
          out.rows_ = op.distinct_ ? estimate_distinct_rows(in, op.items_, c, inputs[0].bindings_) : in;
          out.bindings_ = project_bindings(op, inherit());
        } else if constexpr (std::is_same_v<Op, Aggregate>) {
          out.rows_ = aggregate_rows(op, in, inputs[0].bindings_, c);
          out.bindings_ = aggregate_bindings(op, inputs[0].bindings_);
        } else if constexpr (std::is_same_v<Op, TopN>) {
          out.rows_ = top_n_rows(op, in);
          out.bindings_ = inherit();
        } else if constexpr (std::is_same_v<Op, Distinct>) {
          // 1,000 rows become about 126. The cap matters below one row, where the power is larger
          // than its base: 0.5 would grow to about 0.62.
          out.rows_ = std::fmin(std::pow(in, kDistinctExponent), in);
          out.bindings_ = inherit();
        } else if constexpr (std::is_same_v<Op, Union>) {
          // A union without duplicates is taken to lose half of the smaller side: 100 and 40 rows
          // give 100 + 20 = 120.
          out.rows_ = op.all_ ? in + second : std::fmax(in, second) + 0.5 * std::fmin(in, second);
          out.bindings_ = common_bindings(inputs[0].bindings_, inputs[1].bindings_);
        } else if constexpr (std::is_same_v<Op, Unwind>) {
          out.rows_ = in * unwind_factor(op.list_);
          out.bindings_ = inherit();
          out.bindings_.insert_or_assign(op.alias_, BindingInfo{});
        } else if constexpr (std::is_same_v<Op, Empty>) {
          out.rows_ = 1.0;
        } else if constexpr (std::is_same_v<Op, CrossProduct>) {
          out.rows_ = in * second;
          out.bindings_ = take_both();
        } else if constexpr (std::is_same_v<Op, HashJoin>) {
          out.rows_ = hash_join_key_rows(op, inputs[0], inputs[1], c);
          out.bindings_ = take_both();
          if (op.residual_) {
            // Uses the merged bindings, because the residual test can name variables of either
            // side. That is why take_both runs first here, after the key estimate has read the
            // separate inputs.
            out.rows_ *= filter_factor(predicate_selectivity(*op.residual_, build_selectivity_context(c, out.bindings_)));
          }
        } else if constexpr (std::is_same_v<Op, HashSemiJoin> || std::is_same_v<Op, SemiApply>) {
          // The second input merely decides which rows stay, so its bindings do not reach the
          // output.
          out.rows_ = semi_rows(in, second, op.anti_);
          out.bindings_ = inherit();
        } else if constexpr (std::is_same_v<Op, Argument>) {
          // Stands for one outer row, so the subplan above it is estimated per outer row and Apply
          // can multiply by the outer count.
          out.rows_ = 1.0;
          for (const std::string& name : op.variables_) out.bindings_.insert_or_assign(name, BindingInfo{});
        } else if constexpr (std::is_same_v<Op, Apply>) {
          // A subplan estimated at less than one row does not shrink the outer side.
          out.rows_ = in * std::fmax(second, 1.0);
          out.bindings_ = take_both();
        } else if constexpr (std::is_same_v<Op, PatternList>) {
          out.rows_ = in;
          out.bindings_ = inherit();
          out.bindings_.insert_or_assign(op.alias_, BindingInfo{});
        } else if constexpr (std::is_same_v<Op, Create> || std::is_same_v<Op, Merge>) {
          out.rows_ = 0.0;  // write operators report no rows to the model
          out.bindings_ = inherit();
          add_created(op.elements_, out.bindings_);
        } else if constexpr (std::is_same_v<Op, Set> || std::is_same_v<Op, Remove> || std::is_same_v<Op, Delete>) {
          out.rows_ = 0.0;
          out.bindings_ = inherit();
        } else if constexpr (std::is_same_v<Op, Foreach>) {
          out.rows_ = in;
          out.bindings_ = inherit();
        } else if constexpr (std::is_same_v<Op, MultiwayJoin>) {
          out.rows_ = multiway_rows(op, c);
          for (const MultiwayVar& v : op.vars_) out.bindings_.insert_or_assign(v.name_, node_info(v.label_));
        } else if constexpr (std::is_same_v<Op, EdgeTypeCount>) {
          out.rows_ = 1.0;
          out.bindings_.insert_or_assign(op.name_, BindingInfo{});
        } else if constexpr (std::is_same_v<Op, VectorSearch>) {
          const auto* k = std::get_if<std::uint64_t>(&op.k_.value_);
          out.rows_ = k ? static_cast<double>(*k) : kVectorSearchDefault;
          out.bindings_.insert_or_assign(op.node_variable_, BindingInfo{});
          out.bindings_.insert_or_assign(op.score_variable_, BindingInfo{});
        } else if constexpr (std::is_same_v<Op, CallProcedure>) {
          out.rows_ = kDefaultSize;
          for (const YieldColumn& y : op.yields_) out.bindings_.insert_or_assign(y.alias_, BindingInfo{});
        }
      },
      plan.node_);
  // Comes last, since the branches above still read the inputs. Rows stay valid in the children
  // even where their bindings were taken.
  out.children_ = std::move(inputs);
  return out;
}

}  // namespace

PlanEstimate::~PlanEstimate() {
  // Takes the subtree apart level by level, so no destructor call nests inside another.
  std::vector<PlanEstimate> pending = std::move(children_);
  while (!pending.empty()) {
    // Moving the element out leaves an empty shell for pop_back to destroy. Its children are moved
    // out in turn, so the destructor of `last` finds nothing to take apart and returns at once.
    PlanEstimate last = std::move(pending.back());
    pending.pop_back();
    for (PlanEstimate& child : last.children_) pending.push_back(std::move(child));
    last.children_.clear();
  }
}

// Visits a plan node twice: first to queue its inputs, then, with their estimates finished, to
// compute its own. The plan's depth thus costs heap memory, not call stack.
PlanEstimate estimate_cardinality(const LogicalPlan& plan, const StatisticsCatalogue& catalogue) {
  struct Frame {
    const LogicalPlan* plan;
    bool inputs_done;
  };
  std::vector<Frame> frames{{&plan, false}};
  std::vector<PlanEstimate> done;  // estimates of finished subtrees, inputs in order
  while (!frames.empty()) {
    const Frame f = frames.back();
    frames.pop_back();
    const std::vector<const LogicalPlan*> inputs = estimated_inputs(*f.plan);
    if (!f.inputs_done) {
      frames.push_back({f.plan, true});
      // Pushed in reverse so that the first input is popped and finished first. Its estimate then
      // lies before the second's in `done`, which is the order estimate_operator expects.
      for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) frames.push_back({*it, false});
      continue;
    }
    std::vector<PlanEstimate> mine;
    // The last entries of `done` are exactly this operator's inputs. For a join over A and B,
    // `done` goes from [A, B] to [join]; a leaf takes none and adds one. At the end a single entry
    // is left, the root's.
    for (auto it = done.end() - static_cast<std::ptrdiff_t>(inputs.size()); it != done.end(); ++it) {
      mine.push_back(std::move(*it));
    }
    done.resize(done.size() - inputs.size());
    done.push_back(estimate_operator(*f.plan, std::move(mine), catalogue));
  }
  return std::move(done.back());
}

SubplanRows::SubplanRows(const LogicalPlan& plan, const StatisticsCatalogue& catalogue) : catalogue_(catalogue) {
  std::size_t operators = 0;
  std::vector<const LogicalPlan*> count{&plan};
  // Stops as soon as the limit is passed, so counting costs at most 257 steps however large the
  // plan is. Bodies of Foreach count too, although they are not estimated.
  while (!count.empty() && operators <= kFreshEstimateOperators) {
    const LogicalPlan* at = count.back();
    count.pop_back();
    ++operators;
    for (const LogicalPlan* child : plan_children(*at)) count.push_back(child);
  }
  if (operators <= kFreshEstimateOperators) return;
  // The estimate's inputs are the operators' estimated inputs in order, so the two trees are
  // walked side by side.
  const PlanEstimate estimate = estimate_cardinality(plan, catalogue);
  std::vector<std::pair<const LogicalPlan*, const PlanEstimate*>> stack{{&plan, &estimate}};
  while (!stack.empty()) {
    auto [at, figure] = stack.back();
    stack.pop_back();
    // Stores the rows under the operator's address. The estimate tree itself is dropped when the
    // constructor ends, so nothing may keep a pointer into it.
    figures_.emplace(at, figure->rows_);
    const std::vector<const LogicalPlan*> inputs = estimated_inputs(*at);
    for (std::size_t i = 0; i < inputs.size() && i < figure->children_.size(); ++i) {
      stack.emplace_back(inputs[i], &figure->children_[i]);
    }
  }
}

double SubplanRows::of(const LogicalPlan& subplan) const {
  auto it = figures_.find(&subplan);
  // A stored figure is returned even if the inputs below that operator have been rewritten since.
  // Operators in a Foreach body have no stored figure and are estimated on request. The catalogue
  // is held by reference and must outlive this object.
  return it != figures_.end() ? it->second : estimate_cardinality(subplan, catalogue_).rows_;
}

// Wraps a row count the caller already has. No children are filled in, even if the plan has
// inputs.
PlanEstimate make_leaf_estimate(const LogicalPlan& plan, double rows, Bindings bindings) {
  PlanEstimate out;
  out.operator_ = operator_name(plan);
  out.rows_ = rows;
  out.bindings_ = std::move(bindings);
  return out;
}

double estimate_distinct_rows(double rows, const std::vector<ProjectItem>& items, const StatisticsCatalogue& catalogue,
                              const Bindings& bindings) {
  // Must precede the floors of 1 below, which would otherwise report a row for an empty input.
  if (rows == 0.0) return 0.0;
  std::optional<double> product;
  for (const ProjectItem& item : items) {
    // Items of unknown distinct count are passed over, not counted as 1 row or as a default. With
    // 1,000 input rows, counts of 10 and unknown give 10; if no item has a count, the power rule
    // gives about 126.
    if (auto ndv = estimate_key_ndv(item.expr_, catalogue, bindings)) product = product.value_or(1.0) * *ndv;
  }
  if (product) return std::fmax(std::fmin(*product, rows), 1.0);
  return std::fmax(std::pow(rows, kDistinctExponent), 1.0);
}

Expr property_access_expr(const std::string& variable, const std::string& key) {
  Expr target(Expr::Variable{plain_ident(variable)}, Span{});
  return Expr(Expr::Property{std::move(target), plain_ident(key)}, Span{});
}

Expr scalar_to_literal(const core::StatScalar& scalar) {
  // The casts settle which alternative of the literal is built, so 32-bit integers and floats are
  // widened. Dates turn into their day count and timestamps into their microseconds, ready to be
  // compared as plain integers.
  cypher::LiteralValue value = std::visit(
      [](const auto& v) -> cypher::LiteralValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, core::StatScalar::Utf8> || std::is_same_v<T, core::StatScalar::LargeUtf8>) {
          return v.value_;
        } else if constexpr (std::is_same_v<T, core::StatScalar::Date32>) {
          return static_cast<std::int64_t>(v.days_);
        } else if constexpr (std::is_same_v<T, core::StatScalar::TimestampMicrosUtc>) {
          return v.micros_;
        } else {
          const std::string_view bytes(reinterpret_cast<const char*>(v.data()), v.size());
          std::string text;
          for (std::size_t pos = 0; pos < bytes.size();) {
            const std::size_t start = pos;
            // Valid characters are copied whole, while an invalid byte is replaced and stepped
            // over by one, so the loop also ends on input that is not text. The bytes 41 FF 42
            // become A, U+FFFD, B.
            if (base::decode_utf8(bytes, pos)) {
              text.append(bytes.substr(start, pos - start));
            } else {
              text += "\xEF\xBF\xBD";
              ++pos;
            }
          }
          return text;
        }
      },
      scalar.value());
  return Expr(Expr::Literal{std::move(value)}, Span{});
}

}  // namespace korvel::plan
