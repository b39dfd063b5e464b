#include "korvel/exec/rows/distinct.h"

#include <cstring>
#include <string>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/compact_key.h"
#include "korvel/exec/values/key_table.h"

namespace korvel::exec {
namespace {

// Every binding's name behind its length, then its value's compact key: equal rows give equal keys.
void append_row_key(const core::Row& row, std::string& out) {
  for (const auto& [name, value] : row) {
    const std::uint64_t size = name.size();
    char bytes[sizeof(size)];
    std::memcpy(bytes, &size, sizeof(size));
    out.append(bytes, sizeof(size));
    out += name;
    append_compact_key(value, out);
  }
}

}  // namespace

ExecResult<std::vector<core::Row>> distinct_rows(std::vector<core::Row> rows) {
  if (rows.size() < 2) return rows;
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<core::Row> kept;
  kept.reserve(rows.size());
  // Row key -> the kept rows with that key, as a chain: the latest such row in `latest`, each kept
  // row's predecessor under its key in `earlier`. Equal keys but unequal rows are possible (NaN,
  // nodes with one id and other properties), hence a chain.
  KeyTable keys;
  std::vector<std::size_t> latest;
  std::vector<std::size_t> earlier;
  earlier.reserve(rows.size());
  // The keys seen are charged to the query's budget while they are held.
  HeldMemory held;
  KORVEL_TRY(held.add(rows.size() * (sizeof(core::Row) + 2 * sizeof(std::size_t))));
  std::string key;
  std::size_t step = 0;
  for (auto& row : rows) {
    KORVEL_TRY(check_deadline_every(step++));
    key.clear();
    append_row_key(row, key);
    const auto [number, fresh] = keys.insert(key);
    if (fresh) {
      KORVEL_TRY(held.add(key.size() + 48));
      latest.push_back(kNone);
    }
    bool duplicate = false;
    for (std::size_t at = latest[number]; at != kNone; at = earlier[at]) {
      if (core::maps_equal(kept[at], row)) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // A row holding a NaN equals no row, itself included: it is kept but never compared against,
    // so many such rows under one key cost no quadratic scan.
    if (core::maps_equal(row, row)) {
      earlier.push_back(latest[number]);
      latest[number] = kept.size();
    } else {
      earlier.push_back(kNone);
    }
    kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace korvel::exec
