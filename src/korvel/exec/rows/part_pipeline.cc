#include "korvel/exec/rows/part_pipeline.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "korvel/base/parallel_for.h"
#include "korvel/core/profile.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/aggregate_run.h"
#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/rows/expand.h"
#include "korvel/read/read_deadline.h"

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

namespace {

// The hops of one run over parts, each started when its first part comes.
class Lane {
 public:
  // `first`: the lane whose hops count the targets they ask for with this one's (none for itself).
  Lane(const std::vector<const plan::LogicalPlan*>& steps, const ExecutionContext& cx, Lane* first = nullptr)
      : steps_(steps), cx_(cx), first_(first), runs_(steps.size()) {}

  ExecResult<ExpandRun*> run_of(std::size_t i) {
    if (runs_[i]) return &*runs_[i];
    // The first lane's hop starts first, so every lane's shares its count of targets.
    Lane& first = first_ != nullptr ? *first_ : *this;
    ExpandRun* together = nullptr;
    {
      const std::lock_guard lock(first.start_mu_);
      KORVEL_ASSIGN_OR_RETURN(together, first.start(i));
    }
    if (&first == this) return together;
    KORVEL_ASSIGN_OR_RETURN(ExpandRun * run, start(i));
    run->count_targets_with(*together);
    return run;
  }

  // A part's rows through every step. The rows between two steps are charged while they live, the
  // last step's until the caller releases `held`; `peak` is the most held at once.
  ExecResult<RowList> steps(RowList rows, std::uint64_t& held, std::uint64_t& peak) {
    held = 0;
    for (std::size_t i = 0; i < steps_.size() && !rows.empty(); ++i) {
      const plan::LogicalPlan& step = *steps_[i];
      ExecResult<RowList> next;
      if (std::holds_alternative<plan::Expand>(step.node_)) {
        KORVEL_ASSIGN_OR_RETURN(ExpandRun * run, run_of(i));
        next = run->rows(std::move(rows));
      } else if (const auto* filter = std::get_if<plan::Filter>(&step.node_)) {
        next = filter_rows(std::move(rows), filter->predicate_, cx_.params);
      } else {
        next = project_rows(std::move(rows), std::get<plan::Project>(step.node_), cx_.params);
      }
      release_query_memory(held);
      held = 0;
      if (!next) return std::unexpected(std::move(next).error());
      rows = std::move(*next);
      held = estimate_rows_bytes(rows);
      peak = std::max(peak, held);
      if (auto charged = charge_query_memory(held); !charged) {
        held = 0;
        return std::unexpected(std::move(charged).error());
      }
    }
    return rows;
  }

 private:
  ExecResult<ExpandRun*> start(std::size_t i) {
    if (!runs_[i]) {
      const cypher::Expr* target_test = i + 1 < steps_.size() ? filter_on_targets(*steps_[i + 1], *steps_[i], cx_.params)
                                                              : nullptr;
      KORVEL_ASSIGN_OR_RETURN(ExpandRun run, ExpandRun::start(std::get<plan::Expand>(steps_[i]->node_), cx_.snapshot,
                                                              cx_.params, cx_.referenced, target_test));
      runs_[i].emplace(std::move(run));
    }
    return &*runs_[i];
  }

  const std::vector<const plan::LogicalPlan*>& steps_;
  const ExecutionContext& cx_;
  Lane* first_;
  std::mutex start_mu_;  // guards runs_ while other lanes may start this lane's hops
  std::vector<std::optional<ExpandRun>> runs_;
};

using Lanes = std::vector<std::unique_ptr<Lane>>;

RowList part_of(RowList& source, std::size_t part) {
  const std::size_t begin = part * kPartRows;
  const std::size_t end = std::min(source.size(), begin + kPartRows);
  return RowList(std::make_move_iterator(source.begin() + static_cast<std::ptrdiff_t>(begin)),
                 std::make_move_iterator(source.begin() + static_cast<std::ptrdiff_t>(end)));
}

// The sink's rows, its parts run side by side on the compute pool, a wave of parts at a time. Under
// a DISTINCT each part keeps its own first occurrences; under an aggregate each part folds its own
// groups. The parts then reach the sink in part order (DistinctRun::add, AggregateRun::merge), so
// the rows kept, the groups, their order and values are those of one run over all parts. The first
// error in part order wins, as it would have stopped that run. A part's rows are built and freed on
// the thread that ran it: only its distinct rows or its groups cross to the query's thread.
ExecResult<void> parts_side_by_side(const plan::Project* project, const plan::Aggregate* aggregate_op,
                                    RowList& source, Lanes& lanes, DistinctRun& distinct, AggregateRun* aggregate,
                                    const ExecutionContext& cx) {
  const std::size_t parts = (source.size() + kPartRows - 1) / kPartRows;
  const QueryLimits limits = current_query_limits();
  const std::atomic<bool>* cancel = read::current_query_cancel();
  struct Done {
    std::optional<ExecResult<RowList>> rows;
    std::unique_ptr<AggregateRun> folded;
    std::uint64_t peak = 0;
    std::exception_ptr thrown;
  };
  for (std::size_t first = 0; first < parts; first += lanes.size()) {
    KORVEL_TRY(check_deadline());
    const std::size_t wave = std::min(lanes.size(), parts - first);
    std::vector<Done> done(wave);
    base::parallel_for(wave, 1, [&](std::size_t begin, std::size_t end) {
      const ScopedQueryLimits scoped(limits);
      const read::ScopedQueryCancel cancelled(cancel);
      for (std::size_t j = begin; j < end; ++j) {
        Done& d = done[j];
        try {
          std::uint64_t held = 0;
          auto rows = lanes[j]->steps(part_of(source, first + j), held, d.peak);
          if (rows && aggregate != nullptr) {
            d.folded = std::make_unique<AggregateRun>(aggregate_op->group_keys_, aggregate_op->aggregates_, cx.params);
            if (auto added = d.folded->add(*rows); !added) rows = std::unexpected(std::move(added).error());
            if (rows) rows->clear();
          } else {
            if (rows && project != nullptr) rows = project_each_row(std::move(*rows), *project, cx.params);
            if (rows) rows = distinct_rows(std::move(*rows));
          }
          release_query_memory(held);
          d.rows.emplace(std::move(rows));
        } catch (...) {
          d.thrown = std::current_exception();
        }
      }
    });
    std::uint64_t held = 0;
    for (const Done& d : done) held += d.peak;
    // The parts of a wave were held at once: charged together, as the budget sees them.
    auto charged = charge_query_memory(held);
    release_query_memory(held);
    if (!charged) return std::unexpected(std::move(charged).error());
    for (Done& d : done) {
      if (d.thrown) std::rethrow_exception(d.thrown);
      if (!*d.rows) return std::unexpected(std::move(*d.rows).error());
      if (aggregate != nullptr) {
        KORVEL_TRY(aggregate->merge(std::move(*d.folded)));
      } else {
        KORVEL_TRY(distinct.add(std::move(**d.rows)));
      }
    }
  }
  return {};
}

}  // namespace

ExecResult<RowList> run_part_pipeline(const plan::LogicalPlan& sink, const PartPipeline& pipeline, RowList source_rows,
                                      const ExecutionContext& cx) {
  const core::ScopedProfileSpan span("walker::execute_part_pipeline");
  const std::vector<const plan::LogicalPlan*>& steps = pipeline.steps;
  // The sink: an aggregate, or the distinct rows (of a projection's rows).
  const auto* aggregate_op = std::get_if<plan::Aggregate>(&sink.node_);
  const auto* project = std::get_if<plan::Project>(&sink.node_);
  std::optional<AggregateRun> aggregate;
  if (aggregate_op != nullptr) aggregate.emplace(aggregate_op->group_keys_, aggregate_op->aggregates_, cx.params);
  DistinctRun distinct;
  Lanes lanes;
  lanes.push_back(std::make_unique<Lane>(steps, cx));
  const std::size_t parts = (source_rows.size() + kPartRows - 1) / kPartRows;
  const bool side_by_side = !aggregate || AggregateRun::mergeable(aggregate_op->aggregates_);
  if (side_by_side && parts > 1 && base::compute_pool().size() > 0) {
    while (lanes.size() < std::min(parts, base::compute_pool().size() + 1))
      lanes.push_back(std::make_unique<Lane>(steps, cx, lanes.front().get()));
    KORVEL_TRY(parts_side_by_side(project, aggregate_op, source_rows, lanes, distinct,
                                  aggregate ? &*aggregate : nullptr, cx));
  } else {
    for (std::size_t part = 0; part < parts; ++part) {
      KORVEL_TRY(check_deadline());
      std::uint64_t held = 0;
      std::uint64_t peak = 0;
      KORVEL_ASSIGN_OR_RETURN(RowList rows, lanes.front()->steps(part_of(source_rows, part), held, peak));
      auto take = [&]() -> ExecResult<void> {
        if (aggregate) return aggregate->add(rows);
        if (project != nullptr) {
          KORVEL_ASSIGN_OR_RETURN(rows, project_each_row(std::move(rows), *project, cx.params));
        }
        return distinct.add(std::move(rows));
      };
      auto added = take();
      release_query_memory(held);
      if (!added) return std::unexpected(std::move(added).error());
    }
  }
  // A hop no part reached resolves its range now, as a run over no rows does.
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (std::holds_alternative<plan::Expand>(steps[i]->node_)) KORVEL_TRY(lanes.front()->run_of(i));
  source_rows.clear();
  if (aggregate) return aggregate->finish();
  return std::move(distinct).finish();
}

}  // namespace korvel::exec
