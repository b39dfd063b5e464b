// CALL: resolving a procedure by namespace and name, checking its arguments, running it and
// binding its output columns through YIELD. Argument errors are evaluation errors with an empty
// span: they name no place in the query text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/algo/algo_error.h"
#include "korvel/algo/result_rows.h"
#include "korvel/core/runtime_value.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/procedure_runner.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/snapshot.h"

namespace korvel::procedures {

using Rows = std::vector<core::Row>;

exec::ExecError make_arg_error(std::string message);

// Arguments are reported as argument errors, storage failures stay storage errors and the
// deadline is the query timeout.
exec::ExecError exec_error_from_algo(algo::AlgoError error);

// The call's arguments evaluated against an empty row. More than one argument is never
// evaluated: every parser refuses that count first, so only the count is kept (as nulls).
exec::ExecResult<std::vector<core::RuntimeValue>> evaluate_single_argument(const std::vector<cypher::Expr>& arguments,
                                                                            const exec::Params& params);

// The check of the procedures that take nothing but projection options; `procedure` is the
// short name used in the messages.
exec::ExecResult<void> parse_projection_args(std::string_view procedure, const std::vector<cypher::Expr>& arguments,
                                             const exec::Params& params);

// Binds each yielded column under its output name (every column under its own name without
// YIELD). A yielded name that is no column fails before any row is converted.
exec::ExecResult<Rows> project_yield_columns(std::string_view display_name, const std::vector<std::string>& columns,
                                             std::vector<core::RuntimeList> rows,
                                             const std::vector<plan::YieldColumn>& yield_items);

// The same over an algorithm's table: only the cells of yielded columns are made, straight into
// the rows.
exec::ExecResult<Rows> project_yield_table(std::string_view display_name, algo::AlgoTable table,
                                           const std::vector<plan::YieldColumn>& yield_items);
// The same rows handed to `sink` in batches of at most `kYieldBatchRows`, the rows of one batch
// reused for the next.
inline constexpr std::size_t kYieldBatchRows = 1024;
exec::ExecResult<void> stream_yield_table(std::string_view display_name, algo::AlgoTable table,
                                          const std::vector<plan::YieldColumn>& yield_items,
                                          const exec::RowBatchSink& sink);

// Every procedure CALL can run, by its full dotted name; fastRP under each of its spellings.
std::vector<std::string> procedure_names();

// The whole call: namespace, then (for `algo`) options, projection, name, arguments, algorithm,
// rows and YIELD, the first failure ending it.
exec::ExecResult<Rows> run_procedure(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                     const exec::Params& params);
// The same in batches: an `algo` call hands its rows over as they are made; the other procedures
// hand over their whole list.
exec::ExecResult<void> stream_procedure(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                        const exec::Params& params, const exec::RowBatchSink& sink);

// The runner the query pipeline hands to the executor.
class BuiltinProcedures final : public exec::ProcedureRunner {
 public:
  exec::ExecResult<Rows> run_procedure(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                       const exec::Params& params) const override {
    return procedures::run_procedure(call, snapshot, params);
  }
  exec::ExecResult<void> stream_procedure(const plan::CallProcedure& call, const read::Snapshot& snapshot,
                                          const exec::Params& params, const exec::RowBatchSink& sink) const override {
    return procedures::stream_procedure(call, snapshot, params, sink);
  }
};

}  // namespace korvel::procedures
