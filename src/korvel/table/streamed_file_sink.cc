/*
 * Passes each write on to the streamed put and, once the put accepts it, copies its end into a
 * sliding tail that rewrite_last can later send back over the same file offsets.
 */
#include "korvel/table/streamed_file_sink.h"

#include <algorithm>
#include <cstring>

namespace korvel::table {

arrow::Status StreamedFileSink::Close() {
  // Only bars further writes; the put is not finished here, and rewrite_last still works
  // afterwards.
  closed_ = true;
  return arrow::Status::OK();
}

arrow::Result<std::int64_t> StreamedFileSink::Tell() const { return static_cast<std::int64_t>(size_); }

arrow::Status StreamedFileSink::Write(const void* data, std::int64_t nbytes) {
  if (closed_) return arrow::Status::IOError("write to a closed table sink");
  if (nbytes < 0) return arrow::Status::Invalid("negative write size");
  // The first append failure sticks, so no later bytes land after a gap.
  if (failure_) return arrow::Status::IOError(failure_->display());
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(nbytes));
  if (auto appended = put_.append(bytes); !appended) {
    failure_ = appended.error();
    return arrow::Status::IOError(failure_->display());
  }
  size_ += bytes.size();
  // Only the last kTailBytes are wanted; the kept bytes are moved down once twice that many are
  // held, so each byte is copied a bounded number of times.
  const std::span<const std::uint8_t> kept = bytes.size() > kTailBytes ? bytes.last(kTailBytes) : bytes;
  tail_.insert(tail_.end(), kept.begin(), kept.end());
  // With 10 MiB writes, tail_start_ goes 0, 4, 14, 24 MiB; the fourth reaches 16, so 24 MiB are
  // erased and 16 remain.
  if (tail_.size() - tail_start_ > kTailBytes) tail_start_ = tail_.size() - kTailBytes;
  if (tail_start_ >= kTailBytes) {
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_start_));
    tail_start_ = 0;
  }
  return arrow::Status::OK();
}

store::Result<void> StreamedFileSink::rewrite_last(std::size_t n) {
  // A larger `n` is cut to the tail held.
  const std::span<std::uint8_t> bytes = tail().last(std::min(n, tail().size()));
  return put_.overwrite(size_ - bytes.size(), bytes);
}

}  // namespace korvel::table
