#include "korvel/exec/rows/distinct.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/value_key.h"

namespace korvel::exec {

ExecResult<std::vector<core::Row>> distinct_rows(std::vector<core::Row> rows) {
  if (rows.size() < 2) return rows;
  std::vector<core::Row> kept;
  kept.reserve(rows.size());
  // Row key -> positions in `kept` of the rows with that key. Equal keys but unequal rows are
  // possible (NaN, nodes with one id and other properties), hence a list.
  std::unordered_map<std::string, std::vector<std::size_t>> seen;
  seen.reserve(rows.size());
  // The keys seen are charged to the query's budget while they are held.
  HeldMemory held;
  KORVEL_TRY(held.add(rows.size() * (sizeof(core::Row) + 2 * sizeof(void*))));
  std::size_t step = 0;
  for (auto& row : rows) {
    KORVEL_TRY(check_deadline_every(step++));
    std::string key = row_key(row);
    KORVEL_TRY(held.add(key.capacity() + 64));
    auto& positions = seen[std::move(key)];
    bool duplicate = false;
    for (std::size_t at : positions) {
      if (core::maps_equal(kept[at], row)) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // A row holding a NaN equals no row, itself included: it is kept but never compared against,
    // so many such rows under one key cost no quadratic scan.
    if (core::maps_equal(row, row)) positions.push_back(kept.size());
    kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace korvel::exec
