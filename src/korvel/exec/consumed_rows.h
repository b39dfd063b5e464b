// Row lists an operator has consumed, freed once the caller has the query's answer. Freeing the
// thousand rows an expansion hands to its projection is a good share of a short query; a caller
// that can wait (a synchronous call's worker) installs a keeper around the query, hands the result
// back, and only then drops the keeper, so that the freeing overlaps with the caller's use of the
// result. Without a keeper, or for a long list whose memory is better given back at once, the rows
// are freed on the spot.
#pragma once

#include <cstddef>
#include <vector>

#include "korvel/core/row.h"

namespace korvel::exec {

// What a keeper holds until it is destroyed.
struct ConsumedRows {
  std::vector<std::vector<core::Row>> lists;
  std::size_t rows = 0;  // in all the lists
};

// Installs `keeper` for this thread, and restores the enclosing one afterwards.
class ScopedConsumedRows {
 public:
  explicit ScopedConsumedRows(ConsumedRows& keeper);
  ~ScopedConsumedRows();
  ScopedConsumedRows(const ScopedConsumedRows&) = delete;
  ScopedConsumedRows& operator=(const ScopedConsumedRows&) = delete;

 private:
  ConsumedRows* previous_;
};

// Hands `rows` to the installed keeper, or frees them.
void release_consumed(std::vector<core::Row> rows);

}  // namespace korvel::exec
