// A Parquet writer's output handed to a streamed put of the store as it is made, so that a table
// of any size is never held in memory whole. Only the file's last bytes are kept, where the footer
// lies: the writer seals its checksum there and reads the table's statistics from it.
#pragma once

#include <arrow/io/interfaces.h>
#include <arrow/result.h>
#include <arrow/status.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/store/object_store.h"

namespace korvel::table {

class StreamedFileSink final : public arrow::io::OutputStream {
 public:
  // Bytes kept from the end of the file; a table whose footer is longer fails to seal.
  static constexpr std::size_t kTailBytes = std::size_t{16} << 20;

  explicit StreamedFileSink(store::StreamedPut& put) : put_(put) {}

  arrow::Status Close() override;
  bool closed() const override { return closed_; }
  arrow::Result<std::int64_t> Tell() const override;
  arrow::Status Write(const void* data, std::int64_t nbytes) override;

  std::uint64_t size() const { return size_; }
  // The last bytes written (at most kTailBytes), which start at size() - tail().size().
  std::span<std::uint8_t> tail() { return std::span<std::uint8_t>(tail_).subspan(tail_start_); }
  // Writes the last `n` bytes of the tail, changed in place, over the bytes they were made from.
  store::Result<void> rewrite_last(std::size_t n);
  // The first failure of the put, which the writer meets as an IOError.
  const std::optional<store::StoreError>& failure() const { return failure_; }

 private:
  store::StreamedPut& put_;
  std::vector<std::uint8_t> tail_;  // bytes from tail_start_ on are the file's last ones
  std::size_t tail_start_ = 0;
  std::uint64_t size_ = 0;
  bool closed_ = false;
  std::optional<store::StoreError> failure_;
};

}  // namespace korvel::table
