// HashJoin, HashSemiJoin and AntiHashSemiJoin over batches: the built side is materialised and
// hashed as in the read executor; the probe (outer) side keeps its nodes and is extended (or
// narrowed) in place.
#include <utility>

#include "korvel/exec/factorised/factorised_operators.h"
#include "korvel/exec/rows/hash_join.h"
#include "korvel/exec/query_limits.h"

namespace korvel::exec {

using core::Row;

ExecResult<FactorizedBatch> hash_join_factorised(FactorizedBatch build, FactorizedBatch probe,
                                                 const plan::HashJoin& op, const Params& params) {
  KORVEL_TRY(check_row_cap(build.selection_.size()));
  // No pair of rows exists, so the filter this join stands for would compute no key at all.
  if (build.selection_.empty() || probe.selection_.empty()) {
    probe.selection_.clear();
    return probe;
  }
  KORVEL_ASSIGN_OR_RETURN(RowList build_rows, factor_to_rows(build));
  build = FactorizedBatch{};
  KORVEL_ASSIGN_OR_RETURN(JoinTable table, JoinTable::build(std::move(build_rows), op.keys_, true, params));
  std::map<std::string, SharedName, std::less<>> names;
  std::vector<std::uint32_t> selection = std::move(probe.selection_);
  probe.selection_.clear();
  std::size_t step = 0;
  for (std::uint32_t p : selection) {
    KORVEL_TRY(check_deadline_every(step++));
    const Row row = factor_row_to_map(probe.nodes_, p);
    KORVEL_ASSIGN_OR_RETURN(std::vector<const Row*> matches, table.matches(row, op.residual_, false, params));
    for (const Row* match : matches) {
      KORVEL_TRY(check_deadline_every(step++));
      std::vector<FactorColumn> columns;
      for (const auto& [name, value] : *match) {
        if (row.contains(name)) continue;  // the probe side's value wins
        auto it = names.find(name);
        if (it == names.end()) it = names.emplace(name, shared_name(name)).first;
        columns.push_back(FactorColumn{it->second, value});
      }
      KORVEL_ASSIGN_OR_RETURN(std::uint32_t node, append_factor_node(probe, p, std::move(columns)));
      KORVEL_TRY(select_factor_node(probe, node));
    }
  }
  return probe;
}

ExecResult<FactorizedBatch> hash_semi_join_factorised(FactorizedBatch outer, FactorizedBatch inner,
                                                      const plan::HashSemiJoin& op, const Params& params) {
  // The inner side was checked against the row cap before the outer side ran.
  if (outer.selection_.empty()) return outer;
  KORVEL_ASSIGN_OR_RETURN(RowList inner_rows, factor_to_rows(inner));
  inner = FactorizedBatch{};
  // The first expression of a key pair reads the outer (first) input, the second the inner one.
  KORVEL_ASSIGN_OR_RETURN(JoinTable table, JoinTable::build(std::move(inner_rows), op.keys_, false, params));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < outer.selection_.size(); ++i) {
    KORVEL_TRY(check_deadline_every(i));
    const std::uint32_t s = outer.selection_[i];
    KORVEL_ASSIGN_OR_RETURN(std::vector<const Row*> matches,
                            table.matches(factor_row_to_map(outer.nodes_, s), op.residual_, true, params));
    if (matches.empty() == op.anti_) outer.selection_[kept++] = s;
  }
  outer.selection_.resize(kept);
  return outer;
}

}  // namespace korvel::exec
