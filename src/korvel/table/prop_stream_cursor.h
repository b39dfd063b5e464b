// A property stream decoded as far as the rows asked for so far, and no further: the decoder's
// state (zstd context, IPC decoder) is kept between asks together with every record batch decoded,
// so rows before the point reached are served from those batches and rows after it continue the
// decode from there. Over any number of asks a stream is decompressed and decoded at most once.
//
// Each ask answers and fails exactly as a fresh decode of the same rows would: batches are checked
// when rows of theirs are first asked for, and a decode failure is kept and reported to every ask
// that needs rows past the point where it happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/bytes.h"
#include "korvel/table/edge_errors.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/prop_stream_reader.h"

namespace korvel::table {

// The stored bytes of one stream section (already checked against their hash) and what decoding
// them needs.
struct StoredStream {
  base::Bytes bytes;
  std::uint8_t codec = 0;
  std::string name;
  std::uint64_t edge_count = 0;  // of the table
};

// Rows of one property stream, served by whatever way of reading it a table allows.
class StreamRowReader {
 public:
  virtual ~StreamRowReader() = default;
  // Rows [first_row, first_row + row_count), one value per row, with the answer and the errors of
  // decode_property_rows over the whole stream's bytes. Not safe to call from two threads at once.
  virtual EdgeResult<PropertyColumn> rows(std::uint64_t first_row, std::uint64_t row_count) = 0;
  virtual std::uint64_t decoded_rows() const = 0;
  virtual std::uint64_t held_bytes() const = 0;
};

// `rows`, with every error it reports named after the table object at `path`.
std::unique_ptr<StreamRowReader> named_stream_rows(std::unique_ptr<StreamRowReader> rows, std::string path);

class PropStreamCursor final : public StreamRowReader {
 public:
  // Keeps `stream.bytes` (a slice keeps its whole buffer) for as long as the cursor lives.
  explicit PropStreamCursor(StoredStream stream, std::size_t max_stream_bytes = kMaxPropertyStreamBytes);
  // Over bytes the caller keeps alive for the cursor's life.
  PropStreamCursor(std::span<const std::uint8_t> stored, std::uint8_t codec, std::string_view name,
                   std::uint64_t edge_count, std::size_t max_stream_bytes = kMaxPropertyStreamBytes);
  ~PropStreamCursor() override;
  PropStreamCursor(const PropStreamCursor&) = delete;
  PropStreamCursor& operator=(const PropStreamCursor&) = delete;

  // Rows [first_row, first_row + row_count), one value per row: the answer and the errors of
  // decode_property_rows over the same bytes. Not safe to call from two threads at once.
  EdgeResult<PropertyColumn> rows(std::uint64_t first_row, std::uint64_t row_count) override;

  // Rows decoded so far, and whether the stream is decoded to its end (or as far as it goes).
  std::uint64_t decoded_rows() const override;
  bool at_end() const;
  // Memory held: the stored bytes kept and every decompressed byte (the decoded batches point
  // into them).
  std::uint64_t held_bytes() const override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace korvel::table
