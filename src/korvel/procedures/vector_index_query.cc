/*
 * Answers one procedure call with an exact vector search. The arguments are evaluated and checked
 * from left to right, then the index name is resolved to a label, a property and a metric, so a
 * bad argument is reported before an unknown index. These go into a single request for the vector
 * leg, whose rows are cut down to the columns the call yields. Every failure ends the call at once
 * and is returned as an error value.
 */
#include "korvel/procedures/vector_index_query.h"

#include <fmt/format.h>

#include "korvel/exec/search/vector_leg.h"
#include "korvel/procedures/filter_map.h"
#include "korvel/procedures/procedure_call.h"
#include "korvel/procedures/search_args.h"
#include "korvel/procedures/search_procedures.h"

namespace korvel::procedures {
namespace {

using core::RuntimeValue;
using exec::ExecResult;

// Evaluates against an empty row, so an argument can draw on literals and parameters but not on
// variables bound earlier in the query. The index is not checked here: the caller must have
// compared it with the argument count.
ExecResult<RuntimeValue> argument(const plan::CallProcedure& call, std::size_t i, const exec::Params& params) {
  auto value = exec::evaluate(call.args_[i], core::Row{}, params);
  if (!value) return std::unexpected(exec::ExecError(std::move(value).error()));
  return std::move(*value);
}

constexpr std::string_view kQueryNodes = "queryNodes";

}  // namespace

std::vector<std::string_view> vector_index_procedure_names() { return {kQueryNodes}; }

ExecResult<std::vector<core::Row>> run_vector_index_query(const plan::CallProcedure& call,
                                                          const read::Snapshot& snapshot, const exec::Params& params) {
  if (call.name_ != kQueryNodes)
    return std::unexpected(
        make_arg_error(fmt::format("unknown procedure `db.index.vector.{}` (supported: queryNodes)", call.name_)));
  // Only the lower bound is checked here; the fourth argument is optional.
  if (call.args_.size() < 3)
    return std::unexpected(
        make_arg_error("db.index.vector.queryNodes(indexName, k, queryVector [, {ef: …, filter: {…}}])"));

  KORVEL_ASSIGN_OR_RETURN(auto name_value, argument(call, 0, params));
  const auto* name = name_value.get_if<std::string>();
  if (!name) return std::unexpected(make_arg_error("queryNodes `indexName` must be a string"));
  KORVEL_ASSIGN_OR_RETURN(auto k_value, argument(call, 1, params));
  const auto* k = k_value.get_if<std::int64_t>();
  // Zero passes this check. Ruling out negative values here is what makes the later cast to an
  // unsigned `k` keep its value.
  if (!k || *k < 0) return std::unexpected(make_arg_error("queryNodes `k` must be a non-negative integer"));
  KORVEL_ASSIGN_OR_RETURN(auto query_value, argument(call, 2, params));
  auto query = vector_arg(query_value);
  if (!query) return std::unexpected(make_arg_error("queryNodes `queryVector` must be a list or vector()"));

  std::optional<std::uint64_t> ef;
  std::optional<cypher::Expr> filter;
  // Arguments after the options map are never evaluated.
  if (call.args_.size() > 3) {
    KORVEL_ASSIGN_OR_RETURN(auto options_value, argument(call, 3, params));
    // Options that are not a map, null included, leave `ef` and `filter` unset.
    if (const auto* options = options_value.get_if<core::RuntimeMap>()) {
      // An unusable `ef` is ignored: exact search has no use for it.
      if (const RuntimeValue* e = option(*options, "ef")) {
        if (const auto* n = e->get_if<std::int64_t>(); n && *n >= 0) ef = static_cast<std::uint64_t>(*n);
      }
      KORVEL_ASSIGN_OR_RETURN(filter, parse_filter_map(option(*options, "filter")));
    }
  }
  KORVEL_ASSIGN_OR_RETURN(auto index, exec::find_vector_index(snapshot, *name));

  exec::VectorLegRequest request;
  request.snapshot = &snapshot;
  request.label = index.label_;
  request.property = index.property_;
  request.query = RuntimeValue::vector(std::move(*query));
  request.k = static_cast<std::uint64_t>(*k);
  request.ef = ef;
  request.metric = index.metric_;
  // The request borrows the filter, the snapshot and the parameters by pointer, so all three must
  // stay alive until the search returns.
  request.filter = filter ? &*filter : nullptr;
  request.params = &params;
  KORVEL_ASSIGN_OR_RETURN(auto rows, exec::vector_leg_search(request));
  // The column names must stand in the order in which `node_score_cells` lays out its cells.
  return project_yield_columns("db.index.vector.queryNodes", {"node", "score"}, node_score_cells(std::move(rows)),
                               call.yields_);
}

}  // namespace korvel::procedures
