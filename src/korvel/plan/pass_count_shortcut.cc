// The count shortcut: a whole-graph count of typed, directed relationships becomes EdgeTypeCount,
// which counts the stored edges without expanding a node.
#include <utility>

#include "korvel/plan/optimize.h"

namespace korvel::plan {
namespace {

bool counts_edges(const Aggregate& agg) {
  if (!agg.group_keys_.empty() || agg.aggregates_.size() != 1) return false;
  const auto* count = std::get_if<AggregateCall::Count>(&agg.aggregates_[0].call_.call_);
  if (count == nullptr || !agg.input_->is<Expand>()) return false;
  const Expand& e = agg.input_->as<Expand>();
  // A count without an argument counts rows, and the Expand accepted below gives one row per edge.
  // Counting the edge variable gives the same number, since it is never null when the Expand is
  // not optional.
  if (count->argument_) {
    const Expr& arg = *count->argument_;
    if (!arg.is<Expr::Variable>() || !e.edge_variable_ ||
        arg.as<Expr::Variable>().identifier.name != *e.edge_variable_) {
      return false;
    }
  }
  // Each of these would make the number of rows differ from the number of stored edges, or leave
  // no types to count. With kBoth, for example, an edge between two nodes is met from either end
  // and gives two rows.
  if (e.optional_ || e.target_bound_ || e.shortest_ != 0 || e.path_variable_ || e.var_length_ ||
      !e.target_labels_.empty() || e.direction_ == Direction::kBoth || !e.edge_types_ ||
      e.edge_types_->empty()) {
    return false;
  }
  if (!e.input_->is<NodeScan>()) return false;
  const NodeScan& s = e.input_->as<NodeScan>();
  // A label or predicate would leave out some start nodes and with them their edges.
  return !s.label_ && s.predicates_.empty() && s.alias_ == e.source_;
}

}  // namespace

LogicalPlan rewrite_count_shortcut(LogicalPlan plan) {
  LogicalPlan* p = &plan;
  for (;;) {
    if (p->is<Project>()) {
      p = p->as<Project>().input_.get();
    } else if (p->is<TopN>()) {
      p = p->as<TopN>().input_.get();
    } else if (p->is<Distinct>()) {
      p = p->as<Distinct>().input_.get();
    } else {
      break;
    }
  }
  if (p->is<Aggregate>() && counts_edges(p->as<Aggregate>())) {
    Aggregate& agg = p->as<Aggregate>();
    // The types and the output name are moved out first, because the assignment to *p destroys the
    // Aggregate that holds them.
    EdgeTypeCount count{std::move(*agg.input_->as<Expand>().edge_types_),
                        std::move(agg.aggregates_[0].name_)};
    *p = LogicalPlan(std::move(count));
  }
  return plan;
}

}  // namespace korvel::plan
