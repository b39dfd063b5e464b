// Builds one property stream of an edge table: one nullable Utf8 column, one row per edge, as an
// Arrow IPC stream in batches of 1024 rows, compressed as one zstd frame when finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/table/edge_errors.h"

namespace korvel::table {

struct EncodedPropertyStream {
  std::vector<std::uint8_t> bytes;
  std::uint8_t codec = 0;
  // Where each zstd frame starts in `bytes` when the stream is several frames; empty for one.
  std::vector<std::uint64_t> frame_starts;
};

class PropertyStreamBuilder {
 public:
  // `expected_bytes`, when known, is about what the uncompressed stream will take: its buffer is
  // sized once instead of grown and copied as the batches arrive.
  explicit PropertyStreamBuilder(std::string name, std::size_t expected_bytes = 0);
  ~PropertyStreamBuilder();
  PropertyStreamBuilder(PropertyStreamBuilder&&) noexcept;
  PropertyStreamBuilder& operator=(PropertyStreamBuilder&&) noexcept;

  const std::string& name() const;
  bool has_value() const;

  // Adds the next edge's value (nothing for null); every 1024 values become one record batch.
  EdgeResult<void> append(std::optional<std::string_view> value);

  // Finishes the stream. Nothing when no edge had a value (the table then gets no section);
  // otherwise the stream bytes, as one zstd frame at level 3 with `compress`, else raw.
  EdgeResult<std::optional<EncodedPropertyStream>> finish(bool compress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The finished bytes of an uncompressed stream: one zstd frame at level 3 with `compress`, else
// the bytes as they are.
EdgeResult<EncodedPropertyStream> seal_property_stream(std::string_view name, std::span<const std::uint8_t> stream,
                                                       bool compress);

}  // namespace korvel::table
