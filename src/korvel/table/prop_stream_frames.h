// Rows of a property stream written as several zstd frames (edge_index_sidecar.h), read through
// ranged reads of just the frames that hold them. Each frame is checked against its hash in the
// side-car and decoded on its own, after the stream's schema message; its batches are kept for
// later asks, each given its full check the first time rows of it are asked for, as the whole
// stream's cursor checks its batches.
//
// Whatever the frames do not answer cleanly (a hash that does not match, a frame that does not
// decode, a row count that does not add up, a batch that fails its check) is not judged here: the
// reader turns to the whole stream, read and decoded from its start as a table without a side-car
// is, and answers and fails as that decode does from then on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "korvel/base/bytes.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/prop_stream_cursor.h"

namespace korvel::table {

// Bytes [begin, end) of the stream's section, positions relative to the section.
using SectionRead = std::function<core::StorageResult<base::Bytes>(std::uint64_t begin, std::uint64_t end)>;
// The whole stream, read and checked against the section's hash.
using WholeStream = std::function<core::StorageResult<StoredStream>()>;

class FramedStreamRows final : public StreamRowReader {
 public:
  FramedStreamRows(std::shared_ptr<const StreamFrames> frames, std::uint64_t edge_count, SectionRead read,
                   WholeStream whole);
  ~FramedStreamRows() override;

  EdgeResult<PropertyColumn> rows(std::uint64_t first_row, std::uint64_t row_count) override;
  std::uint64_t decoded_rows() const override;
  std::uint64_t held_bytes() const override;

  // Whether the reader has turned to the whole stream.
  bool reads_whole() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace korvel::table
