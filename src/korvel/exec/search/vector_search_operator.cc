/*
 * Turns a vector search plan node into one request for vector_leg_search and returns that call's
 * rows or error. The query expression and the LIMIT are evaluated first, then the named index
 * supplies label, property and metric. The first of these steps to fail ends the call before the
 * search starts.
 */
#include "korvel/exec/search/vector_search_operator.h"

#include "korvel/exec/search/vector_leg.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

ExecResult<std::vector<core::Row>> execute_vector_search(const plan::VectorSearch& op, const read::Snapshot& snapshot,
                                                         const Params& params) {
  // The row is empty, so the expression gets its values from literals and parameters, not from row
  // variables.
  auto query = evaluate(op.query_, core::Row{}, params);
  if (!query) return std::unexpected(ExecError(std::move(query).error()));
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t k, eval_int_param(op.k_, params, "LIMIT"));
  std::optional<std::uint64_t> ef;
  if (const auto it = params.find("__vector_ef"); it != params.end()) {
    // A value that is not an integer, or is negative, leaves ef unset instead of failing the
    // query; 0 is passed on.
    if (const auto* n = it->second.get_if<std::int64_t>(); n && *n >= 0) ef = static_cast<std::uint64_t>(*n);
  }
  KORVEL_ASSIGN_OR_RETURN(auto index, find_vector_index(snapshot, op.search_name_));
  VectorLegRequest request;
  request.snapshot = &snapshot;
  request.label = index.label_;
  request.property = index.property_;
  request.query = std::move(*query);
  request.k = k;
  request.ef = ef;
  request.metric = index.metric_;
  // Points into the plan node, so `op` must stay alive until the search returns.
  request.filter = op.filter_ ? &*op.filter_ : nullptr;
  request.node_binding = op.node_variable_;
  request.score_binding = op.score_variable_;
  request.span = op.query_.span;
  request.params = &params;
  return vector_leg_search(request);
}

}  // namespace korvel::exec
