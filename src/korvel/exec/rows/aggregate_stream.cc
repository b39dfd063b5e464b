/*
 * Feeds each batch a procedure hands over straight into one AggregateRun. That run keeps grouping
 * errors until `finish`, so a failure of the procedure itself or of the row cap is reported ahead
 * of them.
 */
#include "korvel/exec/rows/aggregate_stream.h"

#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/aggregate_run.h"

namespace korvel::exec {

ExecResult<std::optional<RowList>> aggregate_streamed(const plan::Aggregate& op, const ExecutionContext& cx,
                                                      bool cap_input) {
  const auto* call = std::get_if<plan::CallProcedure>(&op.input_->node_);
  if (call == nullptr || cx.procedures == nullptr || general_operators_only()) return std::nullopt;
  // The procedure operator's own first step, which the walk does not take for it.
  KORVEL_TRY(check_deadline());
  AggregateRun run(op.group_keys_, op.aggregates_, cx.params);
  std::uint64_t rows = 0;
  KORVEL_TRY(cx.procedures->stream_procedure(*call, cx.snapshot, cx.params, [&](const RowList& batch) -> ExecResult<void> {
    rows += batch.size();
    // Tested on the running total before the batch is folded, so a batch that breaks the cap costs
    // no grouping.
    if (cap_input) KORVEL_TRY(check_row_cap(rows));
    return run.add(batch);
  }));
  KORVEL_ASSIGN_OR_RETURN(RowList out, run.finish());
  return out;
}

}  // namespace korvel::exec
