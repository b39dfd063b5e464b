/*
 * Gathers a stream of writes into chunks and turns them into one contiguous FinishedFile at the
 * end. Write adds to chunks_ and size_, which Tell reports as the position, and finish takes both
 * and leaves them empty. Close sets only closed_, so what was written can still be finished after
 * it.
 */
#include "korvel/table/chunked_file_sink.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvel::table {

arrow::Status ChunkedFileSink::Close() {
  closed_ = true;
  return arrow::Status::OK();
}

arrow::Result<std::int64_t> ChunkedFileSink::Tell() const { return static_cast<std::int64_t>(size_); }

arrow::Status ChunkedFileSink::Write(const void* data, std::int64_t nbytes) {
  if (closed_) return arrow::Status::IOError("write to a closed table sink");
  if (nbytes < 0) return arrow::Status::Invalid("negative write size");
  const auto* from = static_cast<const std::uint8_t*>(data);
  auto left = static_cast<std::size_t>(nbytes);
  while (left > 0) {
    // A new chunk starts only when the last one is full, so every chunk but the last holds exactly
    // kChunkBytes: 100 MiB written leave chunks of 64 and 36 MiB.
    if (chunks_.empty() || chunks_.back().size() == kChunkBytes) chunks_.emplace_back();
    std::vector<std::uint8_t>& chunk = chunks_.back();
    const std::size_t n = std::min(left, kChunkBytes - chunk.size());
    // A chunk grows as a buffer would, but never past its bound.
    if (chunk.capacity() < chunk.size() + n)
      chunk.reserve(std::min(kChunkBytes, std::max(chunk.size() + n, 2 * chunk.capacity())));
    chunk.insert(chunk.end(), from, from + n);
    from += n;
    left -= n;
    size_ += n;
  }
  return arrow::Status::OK();
}

FinishedFile ChunkedFileSink::finish() {
  std::vector<std::vector<std::uint8_t>> chunks = std::move(chunks_);
  chunks_.clear();
  const std::size_t size = std::exchange(size_, 0);
  if (chunks.size() <= 1) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(chunks.empty() ? std::vector<std::uint8_t>()
                                                                            : std::move(chunks.front()));
    // Taken before owner is moved from, since owner is null afterwards.
    const std::span<std::uint8_t> bytes(owner->data(), owner->size());
    return FinishedFile(std::move(owner), bytes);
  }
  std::shared_ptr<std::uint8_t[]> whole(new std::uint8_t[size]);
  std::size_t at = 0;
  for (std::vector<std::uint8_t>& chunk : chunks) {
    std::memcpy(whole.get() + at, chunk.data(), chunk.size());
    at += chunk.size();
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity.
    std::vector<std::uint8_t>().swap(chunk);
  }
  const std::span<std::uint8_t> bytes(whole.get(), size);
  return FinishedFile(std::shared_ptr<const void>(whole, whole.get()), bytes);
}

}  // namespace korvel::table
