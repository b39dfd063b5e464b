// The correlated subquery operators: a subplan run afresh for every input row, with that row as
// its outer row, and Argument, which brings the outer row's bindings into the subplan.
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

using core::Row;
using core::RuntimeValue;

ExecResult<RowList> argument_rows(const plan::Argument& op, const Row* outer) {
  if (!outer) {
    return std::unexpected(
        ExecError::runtime("Argument operator requires an outer row from a containing SemiApply / PatternList"));
  }
  Row row;
  for (const std::string& name : op.variables_) {
    if (auto it = outer->find(name); it != outer->end()) row.insert_or_assign(name, it->second);
  }
  return RowList{std::move(row)};
}

ExecResult<RowList> semi_apply_rows(RowList rows, bool anti, const SubplanRunner& run) {
  RowList out;
  for (Row& row : rows) {
    auto inner = run(row);
    if (!inner) return inner;
    if (inner->empty() == anti) out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> apply_rows(RowList rows, bool optional, const std::set<std::string>& subplan_names,
                               const SubplanRunner& run) {
  RowList out;
  StopCheck stop;
  // The output can be far larger than the input: charged while it grows.
  GrowthCharge growth;
  for (Row& row : rows) {
    auto inner = run(row);
    if (!inner) return inner;
    KORVEL_TRY(growth.update(out));
    if (inner->empty()) {
      if (!optional) continue;
      // OPTIONAL MATCH: the row is kept once, with what only the subplan would bind set to null.
      for (const std::string& name : subplan_names) {
        if (!row.contains(name)) row.emplace(name, RuntimeValue::null());
      }
      out.push_back(std::move(row));
      continue;
    }
    for (Row& sub : *inner) {
      KORVEL_TRY(stop.tick());
      Row merged = row;
      for (auto& [name, value] : sub) merged.insert_or_assign(name, std::move(value));
      out.push_back(std::move(merged));
    }
  }
  release_query_memory(growth.charged());
  return out;
}

ExecResult<RowList> pattern_list_rows(RowList rows, const std::string& alias, const cypher::Expr& projection,
                                      const Params& params, const SubplanRunner& run) {
  // The lists added to the rows are charged until the rows are handed on (and charged whole).
  HeldMemory lists;
  for (Row& row : rows) {
    auto inner = run(row);
    if (!inner) return inner;
    core::RuntimeList values;
    values.reserve(inner->size());
    for (const Row& sub : *inner) {
      auto value = evaluate(projection, sub, params);
      if (!value) return std::unexpected(ExecError(std::move(value).error()));
      values.push_back(std::move(*value));
      KORVEL_TRY(lists.add(sizeof(RuntimeValue) + estimate_value_bytes(values.back())));
    }
    row.insert_or_assign(alias, RuntimeValue::list(std::move(values)));
  }
  return rows;
}

}  // namespace korvel::exec
