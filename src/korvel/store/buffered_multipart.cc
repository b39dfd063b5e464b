#include "korvel/store/buffered_multipart.h"

#include <fmt/format.h>

#include <cstring>

namespace korvel::store {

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
  parts_[index] = std::move(data);
  return {};
}

Result<PutResult> BufferedMultipartUpload::complete() {
  std::vector<std::uint8_t> joined;
  {
    std::lock_guard lock(mu_);
    KORVEL_TRY(check_open());
    finished_ = true;
    std::size_t expected = 0, total = 0;
    for (const auto& [index, part] : parts_) {
      if (index != expected) {
        return std::unexpected(StoreError::generic(
            store_name_, fmt::format("multipart upload of {} is missing part {}", path_.text(), expected)));
      }
      ++expected;
      total += part.size();
    }
    joined.reserve(total);
    for (const auto& [index, part] : parts_) joined.insert(joined.end(), part.data(), part.data() + part.size());
    parts_.clear();
  }
  return write_(base::Bytes::from_vector(std::move(joined)));
}

Result<void> BufferedMultipartUpload::abort() {
  std::lock_guard lock(mu_);
  finished_ = true;
  parts_.clear();
  return {};
}

}  // namespace korvel::store
