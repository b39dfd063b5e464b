// The logical plan: the operator tree that lowering builds, the optimizer rewrites and the
// executors run. Expressions inside operators are the parser's `cypher::Expr` values.
//
// A plan is a tree of separately allocated operators, each child owned by its parent. Plans can be
// very deep (thousands of clauses, long patterns), so destruction, cloning, comparison and every
// walk here are iterative: none of them recurses once per operator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/core/table_stats.h"
#include "korvel/cypher/expr.h"
#include "korvel/cypher/pattern.h"

namespace korvel::plan {

using cypher::Direction;
using cypher::Expr;

struct LogicalPlan;

// An owned child plan. Copying or comparing an operator record leaves its children out: a copy
// holds empty children and every child compares equal here. `clone_plan` and `plans_equal` walk
// the children themselves, without recursion; use them for whole plans.
class PlanChild {
 public:
  PlanChild() = default;
  PlanChild(LogicalPlan plan);  // NOLINT: implicit, so operators are built from plans directly
  PlanChild(const PlanChild&) {}
  PlanChild(PlanChild&&) noexcept = default;
  PlanChild& operator=(const PlanChild&);
  PlanChild& operator=(PlanChild&&) noexcept = default;
  ~PlanChild();

  bool empty() const { return ptr_ == nullptr; }
  LogicalPlan& operator*() { return *ptr_; }
  const LogicalPlan& operator*() const { return *ptr_; }
  LogicalPlan* operator->() { return ptr_.get(); }
  const LogicalPlan* operator->() const { return ptr_.get(); }
  LogicalPlan* get() const { return ptr_.get(); }
  std::unique_ptr<LogicalPlan> release() { return std::move(ptr_); }
  void reset(std::unique_ptr<LogicalPlan> p);

  friend bool operator==(const PlanChild&, const PlanChild&) { return true; }

 private:
  std::unique_ptr<LogicalPlan> ptr_;
};

// ---- Records held by operators ----

enum class PredicateKind : std::uint8_t { kEq, kLt, kLe, kGt, kGe, kIsNull, kIsNotNull, kIn };

// A property test evaluated by a scan.
struct PropertyPredicate {
  PredicateKind kind_ = PredicateKind::kEq;
  std::string property_;
  std::optional<core::StatScalar> value_;  // kinds kEq..kGe
  std::vector<core::StatScalar> values_;   // kind kIn
  bool operator==(const PropertyPredicate&) const = default;
};

// Bounds of a variable-length relationship; a parameter, when present, gives its side at run time.
struct VarLength {
  std::optional<std::string> min_parameter_;
  std::optional<std::string> max_parameter_;
  std::uint32_t min_ = 1;
  std::uint32_t max_ = cypher::kUnboundedLength;  // no upper bound
  bool operator==(const VarLength&) const = default;
};

struct ProjectItem {
  std::string name_;
  Expr expr_;
  bool operator==(const ProjectItem&) const = default;
};

struct GroupKey {
  Expr expr_;
  std::string name_;
  bool operator==(const GroupKey&) const = default;
};

struct AggregateCall {
  struct Count {
    bool distinct_ = false;
    std::optional<Expr> argument_;  // absent for count(*)
    bool operator==(const Count&) const = default;
  };
  struct Sum {
    bool distinct_ = false;
    Expr argument_;
    bool operator==(const Sum&) const = default;
  };
  struct Avg {
    bool distinct_ = false;
    Expr argument_;
    bool operator==(const Avg&) const = default;
  };
  struct Min {
    Expr argument_;
    bool operator==(const Min&) const = default;
  };
  struct Max {
    Expr argument_;
    bool operator==(const Max&) const = default;
  };
  struct Collect {
    bool distinct_ = false;
    Expr argument_;
    bool operator==(const Collect&) const = default;
  };
  std::variant<Count, Sum, Avg, Min, Max, Collect> call_;
  bool operator==(const AggregateCall&) const = default;
};

struct AggregateItem {
  std::string name_;
  AggregateCall call_;
  bool operator==(const AggregateItem&) const = default;
};

struct SortKey {
  Expr expr_;
  bool descending_ = false;
  bool operator==(const SortKey&) const = default;
};

// A SKIP or LIMIT: a literal count or a parameter name.
struct RowCount {
  std::variant<std::uint64_t, std::string> value_;
  static RowCount literal(std::uint64_t n) { return RowCount{n}; }
  static RowCount parameter(std::string name) { return RowCount{std::move(name)}; }
  bool operator==(const RowCount&) const = default;
};
inline constexpr std::uint64_t kNoLimit = 18446744073709551615ULL;

struct CreateProperties {
  std::vector<std::pair<std::string, Expr>> entries_;
  std::optional<Expr> parameter_;
  bool operator==(const CreateProperties&) const = default;
};

struct CreateNode {
  std::string variable_;
  std::vector<std::string> labels_;
  CreateProperties properties_;
  bool operator==(const CreateNode&) const = default;
};
struct CreateRelationship {
  std::string edge_type_;
  std::string left_;
  std::string right_;
  CreateProperties properties_;
  std::optional<std::string> variable_;
  Direction direction_ = Direction::kOutgoing;  // never kBoth
  bool operator==(const CreateRelationship&) const = default;
};
using CreateElement = std::variant<CreateNode, CreateRelationship>;

struct SetProperty {
  std::string variable_;
  std::string key_;
  Expr value_;
  bool operator==(const SetProperty&) const = default;
};
struct ReplaceProperties {
  std::string variable_;
  Expr value_;
  bool operator==(const ReplaceProperties&) const = default;
};
struct MergeProperties {
  std::string variable_;
  Expr value_;
  bool operator==(const MergeProperties&) const = default;
};
struct AddLabels {
  std::string variable_;
  std::vector<std::string> labels_;
  bool operator==(const AddLabels&) const = default;
};
using SetItem = std::variant<SetProperty, ReplaceProperties, MergeProperties, AddLabels>;

struct RemoveProperty {
  std::string variable_;
  std::string key_;
  bool operator==(const RemoveProperty&) const = default;
};
struct RemoveLabels {
  std::string variable_;
  std::vector<std::string> labels_;
  bool operator==(const RemoveLabels&) const = default;
};
using RemoveItem = std::variant<RemoveProperty, RemoveLabels>;

struct YieldColumn {
  std::string column_;  // the procedure's output column
  std::string alias_;   // the name bound in the row
  bool operator==(const YieldColumn&) const = default;
};

struct MultiwayVar {
  std::string name_;
  std::vector<PropertyPredicate> predicates_;
  std::optional<std::string> label_;
  std::optional<std::vector<std::string>> properties_;  // the properties its nodes are read with; none: all
  bool operator==(const MultiwayVar&) const = default;
};
struct MultiwayEdge {
  std::vector<std::string> edge_types_;
  std::uint64_t from_idx_ = 0;
  std::uint64_t to_idx_ = 0;
  Direction direction_ = Direction::kOutgoing;  // never kBoth
  bool operator==(const MultiwayEdge&) const = default;
};

// ---- Operators, in their fixed order ----

struct NodeScan {
  std::string alias_;
  std::vector<PropertyPredicate> predicates_;
  std::optional<std::string> label_;
  std::optional<std::vector<std::string>> properties_;  // columns to load; absent = all
  bool operator==(const NodeScan&) const = default;
};
struct NodeById {
  std::string alias_;
  std::optional<std::string> label_;
  Expr id_;
  PlanChild input_;
  // The properties of the node the rest of the plan reads; absent = every property.
  std::optional<std::vector<std::string>> properties_{};
  // Set where the lookup stands for the test `alias._id = id` over a scan: only a text printed
  // exactly as the node's id finds it, and any other value (another spelling, a text that is no
  // id, a number, null, a node) finds nothing instead of failing. Unset, the value must name an id
  // in any of its forms.
  bool compares_id_text_ = false;
  bool operator==(const NodeById&) const = default;
};
struct NodeByPropertyValue {
  std::string label_;
  std::string alias_;
  std::string property_;
  Expr value_;
  PlanChild input_;
  bool equality_index_ = false;  // false: through the unique index
  bool operator==(const NodeByPropertyValue&) const = default;
};
struct Expand {
  std::string source_;
  std::string target_;
  std::vector<std::string> target_labels_;
  std::optional<std::vector<std::string>> edge_types_;  // absent = any type
  std::optional<std::string> edge_variable_;
  std::optional<std::string> path_variable_;
  std::optional<VarLength> var_length_;
  PlanChild input_;
  bool optional_ = false;
  bool target_bound_ = false;
  Direction direction_ = Direction::kOutgoing;
  std::uint8_t shortest_ = 0;  // 0 plain, 1 shortestPath, 2 allShortestPaths
  // The target properties the rest of the plan reads; absent = every property.
  std::optional<std::vector<std::string>> target_properties_{};
  bool operator==(const Expand&) const = default;
};
struct Filter {
  Expr predicate_;
  PlanChild input_;
  bool operator==(const Filter&) const = default;
};
struct Project {
  std::vector<ProjectItem> items_;
  PlanChild input_;
  bool distinct_ = false;
  bool projected_only_ = false;  // rows hold only the items; else the input row plus the items
  bool operator==(const Project&) const = default;
};
struct Aggregate {
  std::vector<GroupKey> group_keys_;
  std::vector<AggregateItem> aggregates_;
  PlanChild input_;
  bool operator==(const Aggregate&) const = default;
};
struct TopN {
  std::vector<SortKey> sort_keys_;
  RowCount skip_ = RowCount::literal(0);
  RowCount limit_ = RowCount::literal(kNoLimit);
  PlanChild input_;
  bool operator==(const TopN&) const = default;
};
struct Distinct {
  PlanChild input_;
  bool operator==(const Distinct&) const = default;
};
struct Union {
  PlanChild left_;
  PlanChild right_;
  bool all_ = false;
  bool operator==(const Union&) const = default;
};
struct Unwind {
  std::string alias_;
  Expr list_;
  PlanChild input_;
  bool operator==(const Unwind&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct CrossProduct {
  PlanChild left_;
  PlanChild right_;
  bool operator==(const CrossProduct&) const = default;
};
using JoinKey = std::pair<Expr, Expr>;  // first reads `left`, second reads `right`
struct HashJoin {
  std::vector<JoinKey> keys_;
  std::optional<Expr> residual_;
  PlanChild left_;
  PlanChild right_;
  bool operator==(const HashJoin&) const = default;
};
struct HashSemiJoin {
  std::vector<JoinKey> keys_;
  std::optional<Expr> residual_;
  PlanChild left_;
  PlanChild right_;
  bool anti_ = false;
  bool operator==(const HashSemiJoin&) const = default;
};
struct Argument {
  std::vector<std::string> variables_;  // the names a correlated subplan receives
  bool operator==(const Argument&) const = default;
};
struct SemiApply {
  PlanChild input_;
  PlanChild subplan_;
  bool anti_ = false;
  bool operator==(const SemiApply&) const = default;
};
// Runs `subplan` once per input row, over an `Argument` holding that row's names. When `optional_`
// is set an input row for which the subplan yields nothing is kept once, with the names only the
// subplan binds set to null (OPTIONAL MATCH).
struct Apply {
  PlanChild input_;
  PlanChild subplan_;
  bool optional_ = false;
  // A CALL subquery that ends without RETURN: it runs for its writes, and each input row comes
  // out once whatever number of rows the subquery produced.
  bool unit_ = false;
  bool operator==(const Apply&) const = default;
};
struct PatternList {
  std::string alias_;
  Expr projection_;
  PlanChild input_;
  PlanChild subplan_;
  bool operator==(const PatternList&) const = default;
};
struct Create {
  std::vector<CreateElement> elements_;
  PlanChild input_;
  bool operator==(const Create&) const = default;
};
struct Merge {
  std::vector<CreateElement> elements_;
  std::vector<SetItem> on_match_;
  std::vector<SetItem> on_create_;
  PlanChild input_;
  bool operator==(const Merge&) const = default;
};
struct Set {
  std::vector<SetItem> items_;
  PlanChild input_;
  bool operator==(const Set&) const = default;
};
struct Remove {
  std::vector<RemoveItem> items_;
  PlanChild input_;
  bool operator==(const Remove&) const = default;
};
struct Delete {
  std::vector<Expr> expressions_;
  PlanChild input_;
  bool detach_ = false;
  bool operator==(const Delete&) const = default;
};
struct Foreach {
  std::string variable_;
  Expr list_;
  PlanChild input_;
  PlanChild body_;
  bool operator==(const Foreach&) const = default;
};
struct MultiwayJoin {
  std::vector<MultiwayVar> vars_;
  std::vector<MultiwayEdge> edges_;
  std::vector<std::uint64_t> ordering_;  // positions in vars_, in binding order
  bool factorize_required_ = false;
  // Pairs of positions in edges_, lower first, that may not bind the same stored edge: the
  // relationship uniqueness of one MATCH clause, carried over from the tests it replaces.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> distinct_edges_{};
  bool operator==(const MultiwayJoin&) const = default;
};
struct EdgeTypeCount {
  std::vector<std::string> edge_types_;
  std::string name_;
  bool operator==(const EdgeTypeCount&) const = default;
};
struct VectorSearch {
  std::string node_variable_;
  std::string search_name_;
  std::string score_variable_;
  std::optional<std::string> search_option_;
  RowCount k_ = RowCount::literal(0);
  Expr query_;
  std::optional<Expr> filter_;
  bool search_flag_ = false;
  bool operator==(const VectorSearch&) const = default;
};
struct CallProcedure {
  std::string name_;
  std::optional<std::string> namespace_;
  std::vector<Expr> args_;
  std::vector<YieldColumn> yields_;
  bool operator==(const CallProcedure&) const = default;
};

struct LogicalPlan {
  using Node = std::variant<NodeScan, NodeById, NodeByPropertyValue, Expand, Filter, Project,
                            Aggregate, TopN, Distinct, Union, Unwind, Empty, CrossProduct,
                            HashJoin, HashSemiJoin, Argument, SemiApply, Apply, PatternList,
                            Create, Merge, Set, Remove, Delete, Foreach, MultiwayJoin,
                            EdgeTypeCount, VectorSearch, CallProcedure>;
  Node node_;

  template <class Op>
    requires std::is_constructible_v<Node, Op&&>
  LogicalPlan(Op&& op) : node_(std::forward<Op>(op)) {}  // NOLINT: implicit by design
  LogicalPlan(LogicalPlan&&) noexcept = default;
  LogicalPlan& operator=(LogicalPlan&&) noexcept;
  LogicalPlan(const LogicalPlan&) = delete;  // clone_plan copies
  LogicalPlan& operator=(const LogicalPlan&) = delete;
  ~LogicalPlan();  // iterative: safe at any depth

  template <class T>
  bool is() const { return std::holds_alternative<T>(node_); }
  template <class T>
  const T& as() const { return std::get<T>(node_); }
  template <class T>
  T& as() { return std::get<T>(node_); }
};

// The display name; the flagged forms are OptionalExpand, ProjectDistinct, UnionAll,
// AntiHashSemiJoin, AntiSemiApply, OptionalApply and DetachDelete.
std::string_view operator_name(const LogicalPlan& plan);

// Children in their fixed order: left before right, input before subplan or body.
std::vector<const LogicalPlan*> plan_children(const LogicalPlan& plan);
std::vector<LogicalPlan*> plan_children(LogicalPlan& plan);

// True when this operator itself is Create, Merge, Set, Remove, Delete or Foreach.
bool is_write_operator(const LogicalPlan& plan);

// True when the plan holds Create, Merge, Set, Remove, Delete or Foreach anywhere.
bool contains_write_operator(const LogicalPlan& plan);

// Inserts the variable names the plan's expressions and write items read, operator first, then
// children in order. Variables used inside comprehensions, quantifiers, EXISTS forms and pattern
// comprehensions count, as do the variables of the patterns those hold.
void collect_referenced_variables(const LogicalPlan& plan, std::set<std::string>& names);
// The same but for variables read only as an operand of = or <> against another variable (the
// uniqueness tests of a pattern's relationships): those comparisons read identities alone, so such
// a relationship need not carry its properties.
void collect_variables_read_beyond_identity(const LogicalPlan& plan, std::set<std::string>& names);
// The same for the operator's own expressions alone, without its children.
void collect_operator_referenced_variables(const LogicalPlan& plan, std::set<std::string>& names);

// Inserts the names every row produced by the plan binds.
void bound_variables(const LogicalPlan& plan, std::set<std::string>& names);

// Structural equality: operators, fields and expressions (spans included; floats by IEEE).
bool plans_equal(const LogicalPlan& a, const LogicalPlan& b);

// A deep copy.
LogicalPlan clone_plan(const LogicalPlan& plan);

}  // namespace korvel::plan
