#include "korvel/exec/rows/part_pipeline.h"

#include <algorithm>
#include <utility>

#include "korvel/core/profile.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/aggregate_run.h"
#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/rows/expand.h"

namespace korvel::exec {
namespace {

// Source rows per part: a part's rows over two or three hops stay in the tens of MiB.
constexpr std::size_t kPartRows = 1024;

bool is_label_scan(const plan::LogicalPlan& p) { return p.is<plan::NodeScan>(); }

bool items_cannot_fail(const plan::Project& project, const Params& params) {
  return std::ranges::all_of(project.items_,
                             [&](const plan::ProjectItem& item) { return cannot_fail(item.expr_, params); });
}

// The sink's input, when the sink is one.
const plan::LogicalPlan* sink_input(const plan::LogicalPlan& sink) {
  if (const auto* op = std::get_if<plan::Aggregate>(&sink.node_)) return op->input_.get();
  if (const auto* op = std::get_if<plan::Project>(&sink.node_); op && op->distinct_) return op->input_.get();
  if (const auto* op = std::get_if<plan::Distinct>(&sink.node_)) return op->input_.get();
  return nullptr;
}

}  // namespace

std::optional<PartPipeline> part_pipeline(const plan::LogicalPlan& sink, const Params& params) {
  const plan::LogicalPlan* at = sink_input(sink);
  if (at == nullptr || current_row_cap() || general_operators_only()) return std::nullopt;
  // From the sink down; reversed at the end.
  std::vector<const plan::LogicalPlan*> steps;
  for (;;) {
    if (const auto* hop = std::get_if<plan::Expand>(&at->node_)) {
      steps.push_back(at);
      at = hop->input_.get();
    } else if (const auto* filter = std::get_if<plan::Filter>(&at->node_); filter && !is_label_scan(*filter->input_)) {
      steps.push_back(at);
      at = filter->input_.get();
    } else if (const auto* project = std::get_if<plan::Project>(&at->node_); project && !project->distinct_) {
      steps.push_back(at);
      at = project->input_.get();
    } else {
      break;
    }
  }
  std::ranges::reverse(steps);
  // A hop above the first resolves its range at its first part: only a range without parameters,
  // which cannot fail, may come later than the whole run would resolve it.
  bool hops = false;
  for (const plan::LogicalPlan* step : steps) {
    if (const auto* hop = std::get_if<plan::Expand>(&step->node_)) {
      if (hops && hop->var_length_ && (hop->var_length_->min_parameter_ || hop->var_length_->max_parameter_))
        return std::nullopt;
      hops = true;
    } else if (const auto* filter = std::get_if<plan::Filter>(&step->node_)) {
      if (!cannot_fail(filter->predicate_, params)) return std::nullopt;
    } else if (!items_cannot_fail(std::get<plan::Project>(step->node_), params)) {
      return std::nullopt;
    }
  }
  if (!hops) return std::nullopt;
  // A DISTINCT projection's items are evaluated part by part, before the parts after them.
  if (const auto* project = std::get_if<plan::Project>(&sink.node_); project && !items_cannot_fail(*project, params))
    return std::nullopt;
  return PartPipeline{at, std::move(steps)};
}

ExecResult<RowList> run_part_pipeline(const plan::LogicalPlan& sink, const PartPipeline& pipeline, RowList source_rows,
                                      const ExecutionContext& cx) {
  const core::ScopedProfileSpan span("walker::execute_part_pipeline");
  const std::vector<const plan::LogicalPlan*>& steps = pipeline.steps;
  std::vector<std::optional<ExpandRun>> runs(steps.size());
  auto run_of = [&](std::size_t i) -> ExecResult<ExpandRun*> {
    if (!runs[i]) {
      const cypher::Expr* target_test = i + 1 < steps.size() ? filter_on_targets(*steps[i + 1], *steps[i], cx.params)
                                                             : nullptr;
      KORVEL_ASSIGN_OR_RETURN(ExpandRun run, ExpandRun::start(std::get<plan::Expand>(steps[i]->node_), cx.snapshot,
                                                              cx.params, cx.referenced, target_test));
      runs[i].emplace(std::move(run));
    }
    return &*runs[i];
  };
  // The sink: an aggregate, or the distinct rows (of a projection's rows).
  const auto* aggregate_op = std::get_if<plan::Aggregate>(&sink.node_);
  const auto* project = std::get_if<plan::Project>(&sink.node_);
  std::optional<AggregateRun> aggregate;
  if (aggregate_op != nullptr) aggregate.emplace(aggregate_op->group_keys_, aggregate_op->aggregates_, cx.params);
  DistinctRun distinct;
  auto take = [&](RowList rows) -> ExecResult<void> {
    if (aggregate) return aggregate->add(rows);
    if (project != nullptr) {
      KORVEL_ASSIGN_OR_RETURN(rows, project_each_row(std::move(rows), *project, cx.params));
    }
    return distinct.add(std::move(rows));
  };
  for (std::size_t begin = 0; begin < source_rows.size(); begin += kPartRows) {
    KORVEL_TRY(check_deadline());
    const std::size_t end = std::min(source_rows.size(), begin + kPartRows);
    RowList rows(std::make_move_iterator(source_rows.begin() + static_cast<std::ptrdiff_t>(begin)),
                 std::make_move_iterator(source_rows.begin() + static_cast<std::ptrdiff_t>(end)));
    // The part's rows between two steps are charged while they live.
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < steps.size() && !rows.empty(); ++i) {
      const plan::LogicalPlan& step = *steps[i];
      ExecResult<RowList> next;
      if (std::holds_alternative<plan::Expand>(step.node_)) {
        KORVEL_ASSIGN_OR_RETURN(ExpandRun * run, run_of(i));
        next = run->rows(std::move(rows));
      } else if (const auto* filter = std::get_if<plan::Filter>(&step.node_)) {
        next = filter_rows(std::move(rows), filter->predicate_, cx.params);
      } else {
        next = project_rows(std::move(rows), std::get<plan::Project>(step.node_), cx.params);
      }
      release_query_memory(held);
      held = 0;
      if (!next) return std::unexpected(std::move(next).error());
      rows = std::move(*next);
      held = estimate_rows_bytes(rows);
      if (auto charged = charge_query_memory(held); !charged) {
        held = 0;
        return std::unexpected(std::move(charged).error());
      }
    }
    auto added = take(std::move(rows));
    release_query_memory(held);
    if (!added) return std::unexpected(std::move(added).error());
  }
  // A hop no part reached resolves its range now, as a run over no rows does.
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (std::holds_alternative<plan::Expand>(steps[i]->node_)) KORVEL_TRY(run_of(i));
  source_rows.clear();
  if (aggregate) return aggregate->finish();
  return std::move(distinct).finish();
}

}  // namespace korvel::exec
