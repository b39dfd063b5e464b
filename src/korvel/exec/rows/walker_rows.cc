// The row operators of the read executor that touch no storage: Empty, Filter, Unwind, Union and
// CrossProduct.
#include <fmt/format.h>

#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/walker_operators.h"

namespace korvel::exec {

using core::Row;
using core::RuntimeValue;

RowList empty_rows() { return RowList(1); }

ExecResult<RowList> filter_rows(RowList rows, const cypher::Expr& predicate, const Params& params) {
  RowList out;
  StopCheck stop;
  for (Row& row : rows) {
    KORVEL_TRY(stop.tick());
    auto keep = evaluate(predicate, row, params);
    if (!keep) return std::unexpected(ExecError(std::move(keep).error()));
    // Only the boolean true keeps a row: false, null and any other kind drop it.
    const bool* b = keep->get_if<bool>();
    if (b && *b) out.push_back(std::move(row));
  }
  return out;
}

ExecResult<RowList> unwind_rows(const RowList& rows, const std::string& alias, const cypher::Expr& list,
                                const Params& params) {
  RowList out;
  StopCheck stop;
  // The rows are charged while they grow (the list unwound as well, while it lives), so a long
  // list fails at the budget instead of after its last row.
  GrowthCharge growth;
  for (const Row& row : rows) {
    auto value = evaluate(list, row, params);
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    if (value->is_null()) continue;
    auto* elements = value->get_if<core::RuntimeList>();
    if (!elements) {
      return std::unexpected(ExecError::runtime(fmt::format("UNWIND requires a list; got {}", value->type_name())));
    }
    HeldMemory unwound;
    KORVEL_TRY(unwound.add(estimate_value_bytes(*value)));
    for (RuntimeValue& element : *elements) {
      // A long list is the whole query's work: a cancel or deadline must not wait for its end.
      KORVEL_TRY(stop.tick());
      Row copy = row;
      copy.insert_or_assign(alias, std::move(element));
      out.push_back(std::move(copy));
      KORVEL_TRY(growth.update(out));
    }
  }
  release_query_memory(growth.charged());
  return out;
}

ExecResult<RowList> union_rows(RowList left, RowList right, bool all) {
  left.reserve(left.size() + right.size());
  for (Row& row : right) left.push_back(std::move(row));
  if (all) return left;
  return distinct_rows(std::move(left));
}

ExecResult<RowList> cross_join_rows(const RowList& left, const RowList& right) {
  if (auto ok = check_cross_product_cap(left.size(), right.size()); !ok) return std::unexpected(ok.error());
  RowList out;
  if (left.empty() || right.empty()) return out;
  GrowthCharge growth;
  StopCheck stop;
  for (const Row& l : left) {
    for (const Row& r : right) {
      KORVEL_TRY(stop.tick());
      Row merged = l;
      for (const auto& [name, value] : r) merged.insert_or_assign(name, value);
      out.push_back(std::move(merged));
    }
    KORVEL_TRY(growth.update(out));
  }
  release_query_memory(growth.charged());
  return out;
}

}  // namespace korvel::exec
