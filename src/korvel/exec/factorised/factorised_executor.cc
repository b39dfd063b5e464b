/*
 * Runs a logical plan bottom-up, passing factorised batches from each operator to the one above.
 * `execute_factorized` drives a stack of frames: `start` prepares an operator and lists its
 * children, the loop runs them one by one and collects their batches, and `finish` turns those
 * into the operator's own batch. `start` may already find the answer, in which case the children
 * are dropped and `finish` only wraps the rows. Several operators work on plain rows, so their
 * inputs are expanded first and their output is packed into a batch again.
 */
#include "korvel/exec/factorised/factorised_executor.h"

#include <fmt/format.h>

#include <new>
#include <optional>
#include <utility>

#include "korvel/exec/rows/aggregate_stream.h"
#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/execution_context.h"
#include "korvel/exec/factorised/factorised_expand.h"
#include "korvel/exec/factorised/factorised_operators.h"
#include "korvel/exec/rows/leapfrog_join.h"
#include "korvel/exec/path_aggregates/path_aggregate.h"
#include "korvel/exec/path_aggregates/label_filter.h"
#include "korvel/exec/path_aggregates/label_top.h"
#include "korvel/exec/rows/neighbour_semi_join.h"
#include "korvel/exec/run_order.h"
#include "korvel/exec/pattern_probe.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/search/vector_search_operator.h"
#include "korvel/exec/values/regex_match.h"
#include "korvel/exec/rows/walker.h"

namespace korvel::exec {
namespace {

using plan::LogicalPlan;
using VariableSet = std::set<std::string>;

constexpr std::string_view kWriteRefusal =
    "write operators require execute_write(plan, &mut WriterSession, params)";

// One pending operator of the run; the run keeps its own stack, so plans of any depth take
// constant native stack.
struct Frame {
  const LogicalPlan* plan = nullptr;
  // `inputs[i]` is the batch of `children[i]`, so `inputs.size()` is the index of the next child
  // to run, and the operator can finish once both have the same length.
  std::vector<const LogicalPlan*> children;
  std::vector<FactorizedBatch> inputs;
  // TopN's SKIP and LIMIT, resolved before its input runs.
  std::uint64_t skip = 0;
  // Keeps this default on every operator but a TopN.
  std::uint64_t limit = plan::kNoLimit;
  // Set when a TopN without sort keys needs at most this many rows: a NodeScan builds only that
  // many, an Expand stops expanding input rows once it has them, a non-distinct Project hands the
  // budget to its input.
  std::optional<std::uint64_t> budget = std::nullopt;
  // What the input batches are charged to the query's memory budget, given back once consumed.
  std::uint64_t input_bytes = 0;
  // Set on an Aggregate right under a TopN that orders its rows: what the TopN keeps of them.
  std::optional<AggregateTop> top = std::nullopt;
  // An Aggregate answered before its input ran (counted over factors, or folded as the CALL below
  // it streams its rows); its input never runs.
  std::optional<RowList> ready = std::nullopt;
};

std::unexpected<ExecError> not_supported(const LogicalPlan& p) {
  return std::unexpected(
      ExecError::runtime(fmt::format("{} is not supported by the factorised executor yet", plan::operator_name(p))));
}

// The children the operator runs, in order, or an error for operators refused before any input runs.
ExecResult<std::vector<const LogicalPlan*>> children_of(const LogicalPlan& p, const ExecutionContext& cx) {
  if (plan::is_write_operator(p)) return std::unexpected(ExecError::runtime(std::string(kWriteRefusal)));
  if (const auto* join = std::get_if<plan::MultiwayJoin>(&p.node_)) {
    if (!join->factorize_required_) {
      return std::unexpected(ExecError::runtime("MultiwayJoin v0 requires factorize_required=true"));
    }
    if (cx.outer) {
      return std::unexpected(ExecError::runtime(
          "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees referenced "
          "from Argument"));
    }
    // A leaf: the leapfrog join reads its partner lists itself.
    return std::vector<const LogicalPlan*>{};
  }
  // `finish` addresses its inputs by position, so it depends on this order; see HashSemiJoin
  // there, whose right side runs first unless a neighbour hop replaces it.
  return children_in_run_order(p, cx.params);
}

// Whatever fills `ready` also clears `children`, so the main loop goes straight on to `finish`.
// The caller must have set `budget` and `top` before, as both are read here.
ExecResult<void> start(Frame& f, const ExecutionContext& cx) {
  KORVEL_TRY(check_deadline());
  KORVEL_ASSIGN_OR_RETURN(f.children, children_of(*f.plan, cx));
  if (const auto* top = std::get_if<plan::TopN>(&f.plan->node_)) {
    // Both are needed before the child starts, because the loop derives the child's row budget and
    // aggregate top from them.
    KORVEL_ASSIGN_OR_RETURN(f.skip, eval_int_param(top->skip_, cx.params, "SKIP"));
    KORVEL_ASSIGN_OR_RETURN(f.limit, eval_int_param(top->limit_, cx.params, "LIMIT"));
    KORVEL_ASSIGN_OR_RETURN(f.ready, top_over_label(*top, f.skip, f.limit, cx));
    if (f.ready) f.children.clear();
  }
  {
    // The answer goes through `kept` so that an empty one does not wipe out a `ready` set by the
    // TopN step above.
    KORVEL_ASSIGN_OR_RETURN(std::optional<RowList> kept, label_rows_from_columns(*f.plan, f.budget.has_value(), cx));
    if (kept) {
      f.ready = std::move(kept);
      f.children.clear();
    }
  }
  if (const auto* agg = std::get_if<plan::Aggregate>(&f.plan->node_)) {
    // The two shortcuts are tried in turn, and the streamed form only when counting over factors
    // gave no answer. If neither applies, the children stay and `finish` aggregates their rows.
    KORVEL_ASSIGN_OR_RETURN(f.ready, aggregate_over_factors(*agg, cx, f.top ? &*f.top : nullptr));
    if (!f.ready) {
      KORVEL_ASSIGN_OR_RETURN(f.ready, aggregate_streamed(*agg, cx, false));
    }
    if (f.ready) f.children.clear();
  }
  return {};
}

// Every variable the operator's own expressions may read, comprehensions and subqueries included.
VariableSet reads_of(const LogicalPlan& p) {
  VariableSet names;
  plan::collect_operator_referenced_variables(p, names);
  return names;
}

// Passes an error through unchanged, which lets `finish` wrap a row operator's result without
// testing it first.
ExecResult<FactorizedBatch> from_rows(ExecResult<RowList> rows) {
  if (!rows) return std::unexpected(std::move(rows).error());
  return factor_from_rows(std::move(*rows));
}

// The operator's batch from its inputs' complete batches.
ExecResult<FactorizedBatch> finish(Frame& f, const ExecutionContext& cx) {
  const read::Snapshot& snapshot = cx.snapshot;
  const Params& params = cx.params;
  // Returns a reference, so `std::move(input(i))` hands the batch itself to the operator. `at`
  // throws for an input that did not run.
  auto input = [&](std::size_t i) -> FactorizedBatch& { return f.inputs.at(i); };
  // Copies the bindings into full rows; the batch keeps its own until the frame is done.
  auto rows = [&](std::size_t i) { return factor_to_rows(input(i)); };
  auto runner = [&](const plan::PlanChild& subplan) -> SubplanRunner {
    // Runs the subplan once for the outer row it is given, through the row-based walker. The
    // closure refers to `cx` and the subplan instead of copying them, so it must not outlive the
    // run.
    return [&cx, &subplan](const core::Row& outer) {
      return walker::execute(*subplan, cx.snapshot, cx.params, &outer, cx.referenced, cx.procedures);
    };
  };
  return std::visit(
      [&](const auto& op) -> ExecResult<FactorizedBatch> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, plan::NodeScan>) {
          if (f.ready) return factor_from_rows(std::move(*f.ready));
          return from_rows(scan_nodes(op, snapshot, f.budget));
        } else if constexpr (std::is_same_v<Op, plan::NodeById>) {
          return nodes_by_id_factorised(std::move(input(0)), op, snapshot, params);
        } else if constexpr (std::is_same_v<Op, plan::NodeByPropertyValue>) {
          return nodes_by_property_value_factorised(std::move(input(0)), op, snapshot, params);
        } else if constexpr (std::is_same_v<Op, plan::Filter>) {
          // This test has to come first: with `ready` set no child ran, and `input(0)` would
          // throw.
          if (f.ready) return factor_from_rows(std::move(*f.ready));
          return filter_factorised(std::move(input(0)), op.predicate_, reads_of(*f.plan), params);
        } else if constexpr (std::is_same_v<Op, plan::Expand>) {
          return expand_factorised(std::move(input(0)), op, snapshot, params, cx.referenced, f.budget);
        } else if constexpr (std::is_same_v<Op, plan::Project>) {
          // Rows that keep only the items need only what the items read.
          KORVEL_ASSIGN_OR_RETURN(RowList in,
                                  op.projected_only_ ? factor_partial_rows(input(0), reads_of(*f.plan)) : rows(0));
          return from_rows(project_rows(in, op, params));
        } else if constexpr (std::is_same_v<Op, plan::Aggregate>) {
          if (f.ready) return factor_from_rows(std::move(*f.ready));
          // Output rows hold only group keys and aggregates, so rows need only what those read.
          KORVEL_ASSIGN_OR_RETURN(RowList in, factor_partial_rows(input(0), reads_of(*f.plan)));
          return from_rows(exec_aggregate(std::move(in), op.group_keys_, op.aggregates_, params));
        } else if constexpr (std::is_same_v<Op, plan::TopN>) {
          if (f.ready) return factor_from_rows(std::move(*f.ready));
          return from_rows(top_n_factorised(input(0), op.sort_keys_, reads_of(*f.plan), params, f.skip, f.limit));
        } else if constexpr (std::is_same_v<Op, plan::Distinct>) {
          KORVEL_ASSIGN_OR_RETURN(RowList in, rows(0));
          KORVEL_ASSIGN_OR_RETURN(RowList kept, distinct_rows(std::move(in)));
          return factor_from_rows(std::move(kept));
        } else if constexpr (std::is_same_v<Op, plan::Union>) {
          KORVEL_ASSIGN_OR_RETURN(RowList left, rows(0));
          KORVEL_ASSIGN_OR_RETURN(RowList right, rows(1));
          KORVEL_ASSIGN_OR_RETURN(RowList both, union_rows(std::move(left), std::move(right), op.all_));
          return factor_from_rows(std::move(both));
        } else if constexpr (std::is_same_v<Op, plan::Unwind>) {
          KORVEL_ASSIGN_OR_RETURN(RowList in, rows(0));
          KORVEL_ASSIGN_OR_RETURN(RowList out, unwind_rows(in, op.alias_, op.list_, params));
          // Unwinding can turn one row into many, so the result is held to the row cap before it
          // is packed into a batch.
          KORVEL_TRY(check_row_cap(out.size()));
          return factor_from_rows(std::move(out));
        } else if constexpr (std::is_same_v<Op, plan::Empty>) {
          // This is one row without bindings and not an empty result, so an operator above still
          // has a row to work on.
          return factor_unit();
        } else if constexpr (std::is_same_v<Op, plan::CrossProduct>) {
          return flatten_factors(std::move(input(0)), std::move(input(1)));
        } else if constexpr (std::is_same_v<Op, plan::HashJoin>) {
          return hash_join_factorised(std::move(input(0)), std::move(input(1)), op, params);
        } else if constexpr (std::is_same_v<Op, plan::HashSemiJoin>) {
          // With a neighbour hop the left side is the only input, and the right side has not run.
          // The probe is tried on the left batch first; if it declines, the right plan runs
          // through the walker and the ordinary semi join follows.
          if (const plan::Expand* hop = neighbour_hop(op, params)) {
            KORVEL_ASSIGN_OR_RETURN(bool probed, neighbour_semi_join_factorised(input(0), op, *hop, cx));
            // The left batch itself is the result here, so no new one is built.
            if (probed) return std::move(input(0));
            KORVEL_ASSIGN_OR_RETURN(RowList inner, walker::execute(*op.right_, snapshot, params, cx.outer,
                                                                   cx.referenced, cx.procedures));
            KORVEL_ASSIGN_OR_RETURN(FactorizedBatch batch, factor_from_rows(std::move(inner)));
            return hash_semi_join_factorised(std::move(input(0)), std::move(batch), op, params);
          }
          // Without a hop both sides ran, the right one first, so `input(1)` is the left side and
          // `input(0)` the right.
          return hash_semi_join_factorised(std::move(input(1)), std::move(input(0)), op, params);
        } else if constexpr (std::is_same_v<Op, plan::Argument>) {
          // The bindings come from the outer row this run was started with, not from an input
          // batch.
          return from_rows(argument_rows(op, cx.outer));
        } else if constexpr (std::is_same_v<Op, plan::SemiApply>) {
          KORVEL_ASSIGN_OR_RETURN(RowList in, rows(0));
          return from_rows(semi_apply_rows(std::move(in), op.anti_, runner(op.subplan_)));
        } else if constexpr (std::is_same_v<Op, plan::Apply>) {
          VariableSet subplan_names;
          if (op.optional_) plan::bound_variables(*op.subplan_, subplan_names);
          KORVEL_ASSIGN_OR_RETURN(RowList in, rows(0));
          return from_rows(apply_rows(std::move(in), op.optional_, subplan_names, runner(op.subplan_)));
        } else if constexpr (std::is_same_v<Op, plan::PatternList>) {
          KORVEL_ASSIGN_OR_RETURN(RowList in, rows(0));
          return from_rows(pattern_list_rows(std::move(in), op.alias_, op.projection_, params, runner(op.subplan_)));
        } else if constexpr (std::is_same_v<Op, plan::VectorSearch>) {
          return from_rows(execute_vector_search(op, snapshot, params));
        } else if constexpr (std::is_same_v<Op, plan::MultiwayJoin>) {
          return from_rows(multiway_join_rows(op, snapshot));
        } else if constexpr (std::is_same_v<Op, plan::EdgeTypeCount>) {
          return from_rows(count_edge_types(op, snapshot));
        } else if constexpr (std::is_same_v<Op, plan::CallProcedure>) {
          // Without a procedure runner the call fails as unsupported instead of going through a
          // null pointer.
          if (!cx.procedures) return not_supported(*f.plan);
          return from_rows(cx.procedures->run_procedure(op, snapshot, params));
        } else {
          // `start` refused every other operator before its inputs ran.
          return not_supported(*f.plan);
        }
      },
      f.plan->node_);
}

}  // namespace

// For a CrossProduct the loop pushes the first child, finishes it, pops it and stores its batch in
// the parent. It then does the same for the second child, and with 2 inputs for 2 children the
// CrossProduct itself finishes. The first error from any step ends the whole run.
ExecResult<FactorizedBatch> execute_factorized(const LogicalPlan& root, const read::Snapshot& snapshot,
                                               const Params& params, const core::Row* outer,
                                               const VariableSet& referenced, const ProcedureRunner* procedures) {
  const ExecutionContext cx{snapshot, params, outer, referenced, procedures};
  std::optional<GraphPatternProbe> probe;
  // Declared after `probe` so that it is destroyed first: the thread's previous probe is back in
  // place before this one is gone.
  std::optional<ScopedPatternProbe> installed;
  const ScopedRegexCache regexes;
  // A run nested in another one keeps the probe already installed. Only a run that finds none sets
  // up its own, which answers pattern forms by running their subplan through the walker with the
  // current row as the outer row.
  if (current_pattern_probe() == nullptr) {
    probe.emplace([&snapshot, &params, procedures](const LogicalPlan& subplan, const core::Row& row,
                                                   const VariableSet& names) {
      return walker::execute(subplan, snapshot, params, &row, names, procedures);
    });
    installed.emplace(*probe);
  }
  std::vector<Frame> stack;
  stack.push_back(Frame{&root, {}, {}, 0, plan::kNoLimit});
  // Frames are started before the loop looks at them, the root here and each child before it is
  // pushed; otherwise an unstarted frame would seem to have no children and finish at once.
  KORVEL_TRY(start(stack.back(), cx));
  for (;;) {
    // This reference points into the vector and may dangle once a frame is pushed. The child is
    // therefore completed first and pushed last, and the next round fetches the reference again.
    Frame& top = stack.back();
    if (top.inputs.size() < top.children.size()) {
      Frame child{top.children[top.inputs.size()], {}, {}, 0, plan::kNoLimit};
      // Set before `start`, which already consults the budget and the aggregate top when it looks
      // for a shortcut.
      child.budget = child_row_budget(*top.plan, top.budget, top.skip, top.limit, *child.plan);
      child.top = aggregate_top(*top.plan, top.skip, top.limit, *child.plan);
      KORVEL_TRY(start(child, cx));
      stack.push_back(std::move(child));
      continue;
    }
    auto out = finish(top, cx);
    if (!out) return out;
    // The inputs stay charged while `finish` works and are given back only once its output exists.
    // That output is charged to the parent frame below, or not at all when this was the root.
    release_query_memory(top.input_bytes);
    top.inputs.clear();
    stack.pop_back();
    if (stack.empty()) return out;
    Frame& parent = stack.back();
    // No inputs yet means this batch is the semi join's first one, and only that one is held to
    // the row cap here.
    if (parent.inputs.empty() && parent.plan->is<plan::HashSemiJoin>()) KORVEL_TRY(check_row_cap(out->selection_.size()));
    // Measured before the batch is moved away. The same number is charged and added to
    // `input_bytes`, so the later release matches the charge.
    const std::uint64_t bytes = estimate_batch_bytes(*out);
    KORVEL_TRY(charge_query_memory(bytes));
    parent.input_bytes += bytes;
    parent.inputs.push_back(std::move(*out));
  }
}

// The variables are collected once for the whole plan and lent to the run by reference. There is
// no outer row at this level, hence the null argument.
ExecResult<RowList> execute_factorized_rows(const LogicalPlan& plan, const read::Snapshot& snapshot,
                                            const Params& params, const ProcedureRunner* procedures) {
  VariableSet referenced;
  plan::collect_referenced_variables(plan, referenced);
  // A batch may grow far beyond the rows it stands for; failing the query beats ending the process.
  return guard_query_allocation([&]() -> ExecResult<RowList> {
    KORVEL_ASSIGN_OR_RETURN(FactorizedBatch batch, execute_factorized(plan, snapshot, params, nullptr, referenced,
                                                                      procedures));
    // Tested on the selection size, before `factor_to_rows` builds a separate map for every row.
    KORVEL_TRY(check_row_cap(batch.selection_.size()));
    return factor_to_rows(batch);
  });
}

}  // namespace korvel::exec
