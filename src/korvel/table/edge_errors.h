// Errors of the edge table code. Damage in a stored table is Corrupted at "<edges>"; broken
// structural expectations of the codecs (varints, blocks, offsets) are Invariant.
#pragma once

#include <expected>
#include <string>

#include "korvel/base/result.h"
#include "korvel/core/storage_error.h"

namespace korvel::table {

template <class T>
using EdgeResult = core::StorageResult<T>;

inline std::unexpected<core::StorageError> edge_corrupted(std::string detail) {
  return std::unexpected(core::StorageError::corrupted("<edges>", std::move(detail)));
}

inline std::unexpected<core::StorageError> edge_invariant(std::string message) {
  return std::unexpected(core::StorageError::invariant(std::move(message)));
}

}  // namespace korvel::table
