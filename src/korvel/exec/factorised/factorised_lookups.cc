// NodeById, NodeByPropertyValue and Filter over a batch: the read executor's steps per row, the
// result kept as nodes appended under (or a selection of) the input's own.
#include <utility>

#include "korvel/exec/factorised/factorised_operators.h"
#include "korvel/exec/query_limits.h"

namespace korvel::exec {
namespace {

using core::Row;

// Runs `find` (a read executor step over a list of rows that binds `alias`) on each entry's row
// and appends one node per found row under that entry.
template <class Find>
ExecResult<FactorizedBatch> extend_each(FactorizedBatch input, const std::string& alias, const Find& find) {
  const SharedName name = shared_name(alias);
  std::vector<std::uint32_t> selection = std::move(input.selection_);
  input.selection_.clear();
  StopCheck stop;
  for (std::uint32_t s : selection) {
    KORVEL_TRY(stop.tick());
    KORVEL_ASSIGN_OR_RETURN(RowList found, find(RowList{factor_row_to_map(input.nodes_, s)}));
    for (Row& row : found) {
      auto it = row.find(alias);
      if (it == row.end()) continue;
      std::vector<FactorColumn> columns;
      columns.push_back(FactorColumn{name, std::move(it->second)});
      KORVEL_ASSIGN_OR_RETURN(std::uint32_t node, append_factor_node(input, s, std::move(columns)));
      KORVEL_TRY(select_factor_node(input, node));
    }
  }
  return input;
}

}  // namespace

ExecResult<FactorizedBatch> nodes_by_id_factorised(FactorizedBatch input, const plan::NodeById& op,
                                                   const read::Snapshot& snapshot, const Params& params) {
  return extend_each(std::move(input), op.alias_,
                     [&](RowList rows) { return nodes_by_id(std::move(rows), op, snapshot, params); });
}

ExecResult<FactorizedBatch> nodes_by_property_value_factorised(FactorizedBatch input,
                                                               const plan::NodeByPropertyValue& op,
                                                               const read::Snapshot& snapshot, const Params& params) {
  return extend_each(std::move(input), op.alias_,
                     [&](RowList rows) { return nodes_by_property_value(std::move(rows), op, snapshot, params); });
}

ExecResult<FactorizedBatch> filter_factorised(FactorizedBatch input, const cypher::Expr& predicate,
                                              const std::set<std::string>& reads, const Params& params) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < input.selection_.size(); ++i) {
    KORVEL_TRY(check_deadline_every(i));
    const std::uint32_t s = input.selection_[i];
    Row row;
    for (const std::string& name : reads) {
      if (const core::RuntimeValue* v = factor_lookup(input.nodes_, s, name)) row.emplace(name, *v);
    }
    auto keep = evaluate(predicate, row, params);
    if (!keep) return std::unexpected(ExecError(std::move(keep).error()));
    // Only the boolean true keeps a row: false, null and any other kind drop it.
    const bool* b = keep->get_if<bool>();
    if (b && *b) input.selection_[kept++] = s;
  }
  input.selection_.resize(kept);
  return input;
}

}  // namespace korvel::exec
