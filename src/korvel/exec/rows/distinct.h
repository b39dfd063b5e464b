// De-duplication of rows for DISTINCT, the distinct step of a projection, and UNION.
#pragma once

#include <cstddef>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/exec/exec_error.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/values/key_table.h"

namespace korvel::exec {

// Keeps the first occurrence of every row, in input order, so an ordering made before it
// survives. Rows are hashed on their row keys and a duplicate is confirmed structurally: an
// integer never equals a float, 0.0 equals -0.0, a NaN equals a NaN of the same key (as grouping
// puts them in one group), and two nodes with one id collapse only when their labels and
// properties agree too.
ExecResult<std::vector<core::Row>> distinct_rows(std::vector<core::Row> rows);

// The same over rows that come in parts, in input order: the rows kept are those distinct_rows
// keeps of the parts joined.
class DistinctRun {
 public:
  DistinctRun();
  ~DistinctRun();
  DistinctRun(const DistinctRun&) = delete;
  DistinctRun& operator=(const DistinctRun&) = delete;
  void reserve(std::size_t rows) {
    kept_.reserve(rows);
    earlier_.reserve(rows);
  }
  ExecResult<void> add(std::vector<core::Row> rows);
  std::vector<core::Row> finish() &&;

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<core::Row> kept_;
  // Row key -> the kept rows with that key, as a chain: the latest such row in `latest_`, each
  // kept row's predecessor under its key in `earlier_`. Equal keys but unequal rows are possible
  // (nodes with one id and other properties), hence a chain.
  KeyTable keys_;
  std::vector<std::size_t> latest_;
  std::vector<std::size_t> earlier_;
  HeldMemory held_;
  std::size_t step_ = 0;
};

}  // namespace korvel::exec
