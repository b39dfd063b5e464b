/*
 * Collects parts by index under one mutex, then checks, joins and writes them as a single object.
 * The finished flag closes the upload: once completion or an abort sets it, further parts and
 * completions are refused. Parts may arrive in any order, because the ordered map sorts them.
 */
#include "korvel/store/buffered_multipart.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

namespace korvel::store {

// Reads the flag without locking, so callers must already hold the mutex.
Result<void> BufferedMultipartUpload::check_open() const {
  if (finished_) {
    return std::unexpected(
        StoreError::generic(store_name_, fmt::format("multipart upload of {} is already finished", path_.text())));
  }
  return {};
}

Result<void> BufferedMultipartUpload::put_part(std::size_t index, base::Bytes data) {
  std::lock_guard lock(mu_);
  KORVEL_TRY(check_open());
  // A repeated index replaces the earlier part.
  parts_[index] = std::move(data);
  return {};
}

namespace {

// The parts as one view when they are consecutive slices of one buffer, as the parts of an object
// held whole in memory are: the object is then written without a copy.
std::optional<base::Bytes> join_in_place(const std::map<std::size_t, base::Bytes>& parts) {
  std::optional<base::Bytes> joined;
  for (const auto& [index, part] : parts) {
    joined = joined ? joined->joined_with(part) : part;
    if (!joined) return std::nullopt;
  }
  return joined;
}

}  // namespace

Result<PutResult> BufferedMultipartUpload::complete() {
  base::Bytes object;
  {
    std::lock_guard lock(mu_);
    KORVEL_TRY(check_open());
    finished_ = true;
    std::size_t expected = 0, total = 0;
    for (const auto& [index, part] : parts_) {
      // Indexes must run from 0 without gaps: with parts 0, 1 and 3, expected is 2 when index 3
      // comes up, so part 2 is reported missing.
      if (index != expected) {
        return std::unexpected(StoreError::generic(
            store_name_, fmt::format("multipart upload of {} is missing part {}", path_.text(), expected)));
      }
      ++expected;
      total += part.size();
    }
    // With no parts this yields nothing, and the copying branch produces an empty object.
    if (std::optional<base::Bytes> whole = join_in_place(parts_)) {
      object = std::move(*whole);
    } else {
      std::vector<std::uint8_t> joined;
      joined.reserve(total);
      for (const auto& [index, part] : parts_) joined.insert(joined.end(), part.data(), part.data() + part.size());
      object = base::Bytes::from_vector(std::move(joined));
    }
    parts_.clear();
  }
  // Runs after the lock is released, so a slow write does not block other calls.
  return write_(std::move(object));
}

Result<void> BufferedMultipartUpload::abort() {
  std::lock_guard lock(mu_);
  finished_ = true;
  parts_.clear();
  return {};
}

}  // namespace korvel::store
