#include "korvel/exec/rows/walker.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "korvel/exec/rows/aggregate_stream.h"
#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/execution_context.h"
#include "korvel/exec/rows/expand.h"
#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/rows/leapfrog_join.h"
#include "korvel/exec/path_aggregates/path_aggregate.h"
#include "korvel/exec/path_aggregates/label_filter.h"
#include "korvel/exec/path_aggregates/label_top.h"
#include "korvel/exec/rows/neighbour_semi_join.h"
#include "korvel/exec/rows/part_pipeline.h"
#include "korvel/exec/run_order.h"
#include "korvel/exec/pattern_probe.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/search/vector_search_operator.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/exec/values/regex_match.h"

namespace korvel::exec::walker {
namespace {

using plan::LogicalPlan;

constexpr std::string_view kWriteRefusal =
    "write operators require execute_write(plan, &mut WriterSession, params)";
constexpr std::string_view kCorrelatedMultiwayRefusal =
    "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees referenced from "
    "Argument";

// One pending operator of the walk.
struct Frame {
  const LogicalPlan* plan = nullptr;
  // Set when a TopN without sort keys asked for at most this many rows: a non-distinct Project
  // passes the budget on, a NodeScan builds only that many rows, an Expand stops expanding input
  // rows once it has that many. Such a step is part of its
  // parent's limited run, so it makes neither the deadline nor the row cap check itself.
  std::optional<std::uint64_t> budget;
  std::vector<const LogicalPlan*> children;
  std::vector<Rows> inputs;
  // TopN's SKIP and LIMIT, resolved before its input runs.
  std::uint64_t skip = 0;
  std::uint64_t limit = plan::kNoLimit;
  // What the children's row lists are charged to the query's memory budget, given back when the
  // operator has consumed them.
  std::uint64_t input_bytes = 0;
  // Set on an Aggregate right under a TopN that orders its rows: what the TopN keeps of them.
  std::optional<AggregateTop> top = std::nullopt;
  // An Aggregate answered before its input ran (counted over factors, or folded as the CALL below
  // it streams its rows); its input never runs.
  std::optional<Rows> ready = std::nullopt;
  // Set on an Expand right under a Filter whose test it applies per target (filter_on_targets).
  const cypher::Expr* target_test = nullptr;
  // Set on an Expand, the probe side of a HashJoin, whose build rows' keys it tests per target
  // (join_keys_on_targets).
  std::shared_ptr<const JoinKeySet> join_keys = nullptr;
  // Set on an Aggregate or a DISTINCT whose input chain runs a part at a time (part_pipeline.h);
  // its child is then the chain's source.
  std::optional<PartPipeline> pipeline = std::nullopt;
};

Frame frame_for(const LogicalPlan& plan) {
  Frame f;
  f.plan = &plan;
  return f;
}

// The children the operator runs, in order, or an error for operators this executor refuses.
ExecResult<std::vector<const LogicalPlan*>> children_of(const LogicalPlan& p, const Params& params) {
  if (plan::is_write_operator(p)) return std::unexpected(ExecError::runtime(std::string(kWriteRefusal)));
  return children_in_run_order(p, params);
}

// The step every operator takes before its children run.
ExecResult<void> start(Frame& f, const ExecutionContext& cx) {
  const Params& params = cx.params;
  if (!f.budget) {
    if (auto ok = check_deadline(); !ok) return ok;
  }
  auto children = children_of(*f.plan, params);
  if (!children) return std::unexpected(std::move(children).error());
  f.children = std::move(*children);
  if (const auto* top = std::get_if<plan::TopN>(&f.plan->node_)) {
    auto skip = eval_int_param(top->skip_, params, "SKIP");
    if (!skip) return std::unexpected(std::move(skip).error());
    auto limit = eval_int_param(top->limit_, params, "LIMIT");
    if (!limit) return std::unexpected(std::move(limit).error());
    f.skip = *skip;
    f.limit = *limit;
    auto ranked = top_over_label(*top, f.skip, f.limit, cx);
    if (!ranked) return std::unexpected(std::move(ranked).error());
    if (*ranked) {
      f.ready = std::move(**ranked);
      f.children.clear();
    }
  }
  {
    auto kept = label_rows_from_columns(*f.plan, f.budget.has_value(), cx);
    if (!kept) return std::unexpected(std::move(kept).error());
    if (*kept) {
      f.ready = std::move(**kept);
      f.children.clear();
    }
  }
  if (const auto* agg = std::get_if<plan::Aggregate>(&f.plan->node_)) {
    auto counted = aggregate_over_factors(*agg, cx, f.top ? &*f.top : nullptr);
    if (!counted) return std::unexpected(std::move(counted).error());
    if (!*counted) {
      auto streamed = aggregate_streamed(*agg, cx, true);
      if (!streamed) return std::unexpected(std::move(streamed).error());
      counted = std::move(streamed);
    }
    if (*counted) {
      f.ready = std::move(*counted);
      f.children.clear();
    }
  }
  // An aggregate no road took, or a DISTINCT, over hops runs them a part at a time.
  // A TopN keeps its first rows part by part only under a LIMIT: else it holds every row anyway.
  const bool unlimited_top = f.plan->is<plan::TopN>() && f.limit == plan::kNoLimit;
  if (!f.ready && !f.budget && !unlimited_top && (f.pipeline = part_pipeline(*f.plan, params))) {
    // A label scan as the source is run by the pipeline, a part at a time.
    f.pipeline->scans_source = cx.outer == nullptr && scans_in_parts(*f.pipeline->source);
    f.children.clear();
    if (f.pipeline->build) f.children.push_back(f.pipeline->build);
    if (!f.pipeline->scans_source) f.children.push_back(f.pipeline->source);
  }
  return {};
}

// The operator's output from its children's complete outputs.
ExecResult<Rows> finish(Frame& f, const ExecutionContext& cx) {
  const read::Snapshot& snapshot = cx.snapshot;
  const Params& params = cx.params;
  auto input = [&](std::size_t i) -> Rows& { return f.inputs.at(i); };
  // A pipeline's source rows come last, after its join's build rows.
  auto pipelined = [&]() -> ExecResult<Rows> {
    const bool joins = f.pipeline->build != nullptr;
    Rows source = f.pipeline->scans_source ? Rows{} : std::move(input(joins ? 1 : 0));
    return run_part_pipeline(*f.plan, *f.pipeline, std::move(source), joins ? std::move(input(0)) : Rows{},
                             skip_plus_limit(f.skip, f.limit), cx);
  };
  auto runner = [&](const plan::PlanChild& subplan) -> SubplanRunner {
    return [&cx, &subplan](const core::Row& outer) {
      return execute(*subplan, cx.snapshot, cx.params, &outer, cx.referenced, cx.procedures);
    };
  };
  return std::visit(
      [&](const auto& op) -> ExecResult<Rows> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, plan::NodeScan>) {
          if (f.ready) return std::move(*f.ready);
          return scan_nodes(op, snapshot, f.budget);
        } else if constexpr (std::is_same_v<Op, plan::NodeById>) {
          return nodes_by_id(std::move(input(0)), op, snapshot, params);
        } else if constexpr (std::is_same_v<Op, plan::NodeByPropertyValue>) {
          return nodes_by_property_value(std::move(input(0)), op, snapshot, params);
        } else if constexpr (std::is_same_v<Op, plan::Filter>) {
          if (f.ready) return std::move(*f.ready);
          return filter_rows(std::move(input(0)), op.predicate_, params);
        } else if constexpr (std::is_same_v<Op, plan::Project>) {
          if (f.pipeline) return pipelined();
          return project_rows(std::move(input(0)), op, params);
        } else if constexpr (std::is_same_v<Op, plan::Aggregate>) {
          if (f.ready) return std::move(*f.ready);
          if (f.pipeline) return pipelined();
          return exec_aggregate(std::move(input(0)), op.group_keys_, op.aggregates_, params);
        } else if constexpr (std::is_same_v<Op, plan::TopN>) {
          if (f.ready) return std::move(*f.ready);
          if (f.pipeline) {
            KORVEL_ASSIGN_OR_RETURN(Rows first, pipelined());
            return top_n_rows(std::move(first), {}, params, f.skip, f.limit);  // ordered: paged only
          }
          return top_n_rows(std::move(input(0)), op.sort_keys_, params, f.skip, f.limit);
        } else if constexpr (std::is_same_v<Op, plan::Distinct>) {
          if (f.pipeline) return pipelined();
          return distinct_rows(std::move(input(0)));
        } else if constexpr (std::is_same_v<Op, plan::Union>) {
          return union_rows(std::move(input(0)), std::move(input(1)), op.all_);
        } else if constexpr (std::is_same_v<Op, plan::Unwind>) {
          return unwind_rows(input(0), op.alias_, op.list_, params);
        } else if constexpr (std::is_same_v<Op, plan::Empty>) {
          return empty_rows();
        } else if constexpr (std::is_same_v<Op, plan::CrossProduct>) {
          return cross_join_rows(input(0), input(1));
        } else if constexpr (std::is_same_v<Op, plan::Argument>) {
          return argument_rows(op, cx.outer);
        } else if constexpr (std::is_same_v<Op, plan::SemiApply>) {
          return semi_apply_rows(std::move(input(0)), op.anti_, runner(op.subplan_));
        } else if constexpr (std::is_same_v<Op, plan::Apply>) {
          VariableSet subplan_names;
          if (op.optional_) plan::bound_variables(*op.subplan_, subplan_names);
          return apply_rows(std::move(input(0)), op.optional_, subplan_names, runner(op.subplan_));
        } else if constexpr (std::is_same_v<Op, plan::PatternList>) {
          return pattern_list_rows(std::move(input(0)), op.alias_, op.projection_, params, runner(op.subplan_));
        } else if constexpr (std::is_same_v<Op, plan::Expand>) {
          return expand_rows(std::move(input(0)), op, snapshot, params, cx.referenced, f.budget, f.target_test,
                             f.join_keys);
        } else if constexpr (std::is_same_v<Op, plan::HashJoin>) {
          return hash_join_rows(std::move(input(0)), std::move(input(1)), op, params);
        } else if constexpr (std::is_same_v<Op, plan::HashSemiJoin>) {
          if (const plan::Expand* hop = neighbour_hop(op, params)) {
            KORVEL_ASSIGN_OR_RETURN(std::optional<Rows> kept, neighbour_semi_join_rows(input(0), op, *hop, cx));
            if (kept) return std::move(*kept);
            KORVEL_ASSIGN_OR_RETURN(Rows inner, execute(*op.right_, snapshot, params, cx.outer, cx.referenced,
                                                        cx.procedures));
            return hash_semi_join_rows(std::move(input(0)), std::move(inner), op, params);
          }
          return hash_semi_join_rows(std::move(input(1)), std::move(input(0)), op, params);
        } else if constexpr (std::is_same_v<Op, plan::MultiwayJoin>) {
          // Its variables never come from an outer row, so a subplan holding one is refused.
          if (cx.outer) return std::unexpected(ExecError::runtime(std::string(kCorrelatedMultiwayRefusal)));
          return multiway_join_rows(op, snapshot);
        } else if constexpr (std::is_same_v<Op, plan::EdgeTypeCount>) {
          return count_edge_types(op, snapshot);
        } else if constexpr (std::is_same_v<Op, plan::VectorSearch>) {
          return execute_vector_search(op, snapshot, params);
        } else if constexpr (std::is_same_v<Op, plan::CallProcedure>) {
          if (!cx.procedures)
            return std::unexpected(ExecError::runtime("CallProcedure is not supported by the read executor yet"));
          return cx.procedures->run_procedure(op, snapshot, params);
        } else {
          // `start` refused every other operator before its children ran.
          return std::unexpected(ExecError::runtime(
              fmt::format("{} is not supported by the read executor yet", plan::operator_name(*f.plan))));
        }
      },
      f.plan->node_);
}

}  // namespace

ExecResult<Rows> execute(const plan::LogicalPlan& root, const read::Snapshot& snapshot, const Params& params,
                         const core::Row* outer, const VariableSet& referenced, const ProcedureRunner* procedures) {
  const ExecutionContext cx{snapshot, params, outer, referenced, procedures};
  // The run's pattern forms read the snapshot of the run; a subplan keeps the probe of the run
  // that started it.
  std::optional<GraphPatternProbe> probe;
  std::optional<ScopedPatternProbe> installed;
  const ScopedRegexCache regexes;
  if (current_pattern_probe() == nullptr) {
    probe.emplace([&snapshot, &params, procedures](const LogicalPlan& subplan, const core::Row& row,
                                                   const VariableSet& names) {
      return execute(subplan, snapshot, params, &row, names, procedures);
    });
    installed.emplace(*probe);
  }
  std::vector<Frame> stack;
  stack.push_back(frame_for(root));
  if (auto ok = start(stack.back(), cx); !ok) return std::unexpected(std::move(ok).error());
  for (;;) {
    Frame& top = stack.back();
    if (top.inputs.size() < top.children.size()) {
      Frame child = frame_for(*top.children[top.inputs.size()]);
      child.budget = child_row_budget(*top.plan, top.budget, top.skip, top.limit, *child.plan);
      child.top = aggregate_top(*top.plan, top.skip, top.limit, *child.plan);
      child.target_test = filter_on_targets(*top.plan, *child.plan, cx.params);
      if (top.inputs.size() == 1) child.join_keys = join_keys_on_targets(*top.plan, *child.plan, top.inputs[0], cx.params);
      if (auto ok = start(child, cx); !ok) return std::unexpected(std::move(ok).error());
      stack.push_back(std::move(child));
      continue;
    }
    auto out = finish(top, cx);
    if (!out) return out;
    if (!top.budget) {
      if (auto ok = check_row_cap(out->size()); !ok) return std::unexpected(std::move(ok).error());
    }
    release_query_memory(top.input_bytes);
    top.inputs.clear();
    stack.pop_back();
    // The root's rows belong to the caller, which charges them when it keeps them.
    if (stack.empty()) return out;
    const std::uint64_t bytes = estimate_rows_bytes(*out);
    if (auto ok = charge_query_memory(bytes); !ok) return std::unexpected(std::move(ok).error());
    stack.back().input_bytes += bytes;
    stack.back().inputs.push_back(std::move(*out));
  }
}

ExecResult<Rows> box_execute(const plan::LogicalPlan& plan, const read::Snapshot& snapshot, const Params& params,
                             const core::Row* outer, const ProcedureRunner* procedures) {
  // What the run's hops read of their relationships: identity comparisons need no properties.
  VariableSet referenced;
  plan::collect_variables_read_beyond_identity(plan, referenced);
  return execute(plan, snapshot, params, outer, referenced, procedures);
}

}  // namespace korvel::exec::walker
