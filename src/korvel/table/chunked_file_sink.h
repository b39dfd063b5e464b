// A Parquet writer's output kept in memory as a list of chunks of bounded size, rather than in one
// buffer that doubles as it grows: a table of gigabytes then never asks for a reallocation of
// gigabytes, nor holds an old and a new copy of itself at once.
#pragma once

#include <arrow/io/interfaces.h>
#include <arrow/result.h>
#include <arrow/status.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvel/base/bytes.h"

namespace korvel::table {

// The finished file, writable until it is frozen (the footer checksum is filled in place).
class FinishedFile {
 public:
  FinishedFile(std::shared_ptr<const void> owner, std::span<std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  std::span<std::uint8_t> bytes() const { return bytes_; }
  base::Bytes freeze() && { return base::Bytes::borrow(std::move(owner_), bytes_.data(), bytes_.size()); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<std::uint8_t> bytes_;
};

class ChunkedFileSink final : public arrow::io::OutputStream {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{64} << 20;

  arrow::Status Close() override;
  bool closed() const override { return closed_; }
  arrow::Result<std::int64_t> Tell() const override;
  arrow::Status Write(const void* data, std::int64_t nbytes) override;

  // Everything written, as one buffer. A file of one chunk is handed over as it is; a longer one
  // is copied chunk by chunk, each freed once copied, so that at most one chunk is held twice.
  // The sink is empty afterwards.
  FinishedFile finish();

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace korvel::table
