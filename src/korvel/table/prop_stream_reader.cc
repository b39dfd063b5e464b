/*
 * Turns the stored bytes of one property stream back into a vector of optional strings. A full
 * decode first undoes the codec into one contiguous buffer under a byte limit, then opens that
 * buffer as an Arrow IPC stream and copies its batches out while counting rows against the edge
 * count. A read of a window of rows goes to a PropStreamCursor made for that call.
 */
#include "korvel/table/prop_stream_reader.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <fmt/format.h>
#include <zstd.h>

#include "korvel/table/prop_stream_cursor.h"
#include "korvel/table/prop_stream_decode.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>

namespace korvel::table {
namespace {

// Decompresses the zstd frame(s) of a stream, refusing to grow beyond `limit` bytes.
EdgeResult<std::vector<std::uint8_t>> zstd_decode_bounded(std::span<const std::uint8_t> in,
                                                          std::string_view name, std::size_t limit) {
  auto fail = [&](std::string_view why) {
    return edge_invariant(fmt::format("zstd decode (property stream {}): {}", name, why));
  };
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return fail("cannot create a decompression context");
  // This covers the first frame only, so it is an early refusal; the loop below holds the limit
  // for several frames together. The two special values are huge unsigned numbers and must be
  // ruled out before the comparison.
  const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > limit) {
    return stream_too_large(name, limit);
  }

  std::vector<std::uint8_t> out;
  const std::size_t chunk = ZSTD_DStreamOutSize();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t hint = 0;
  while (true) {
    if (out.size() >= limit) return stream_too_large(name, limit);
    const std::size_t used = out.size();
    // Room is added a chunk at a time but not past the limit: with chunks of 131072 and a limit of
    // 300000, a third round after two full ones gets 37856 bytes.
    out.resize(used + std::min(chunk, limit - used));
    ZSTD_outBuffer output{out.data() + used, out.size() - used, 0};
    // A hint of 0 means a frame is complete and flushed. If input remains, the next call starts
    // the following frame, so frames laid end to end decode into one run of bytes.
    hint = ZSTD_decompressStream(ctx.get(), &output, &input);
    out.resize(used + output.pos);
    if (ZSTD_isError(hint)) return fail(ZSTD_getErrorName(hint));
    const bool input_done = input.pos == input.size;
    if (hint == 0 && input_done) break;                    // last frame complete
    if (input_done && output.pos < output.size) break;     // decoder starved: the frame ended early
  }
  if (hint != 0) return fail("incomplete frame");
  return out;
}

}  // namespace

EdgeResult<PropertyColumn> decode_property_stream(std::span<const std::uint8_t> stored, std::uint8_t codec,
                                                  std::string_view name, std::uint64_t edge_count,
                                                  std::size_t max_stream_bytes) {
  std::vector<std::uint8_t> stream;
  if (codec == kCodecZstd) {
    KORVEL_ASSIGN_OR_RETURN(stream, zstd_decode_bounded(stored, name, max_stream_bytes));
  } else if (codec == kCodecRaw) {
    if (stored.size() > max_stream_bytes) return stream_too_large(name, max_stream_bytes);
    // A copy: the section sits at an arbitrary file offset, the IPC reader wants aligned memory.
    stream.assign(stored.begin(), stored.end());
  } else {
    return edge_corrupted(fmt::format("unknown codec {} for property stream {}", codec, name));
  }

  // Declared before everything that may hold its buffers.
  CappedPool pool(static_cast<std::int64_t>(max_stream_bytes));
  const arrow::ipc::IpcReadOptions options = stream_read_options(&pool);
  // Wrap neither copies nor owns, so `stream` must stay alive and unchanged while batches are read
  // from it.
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::Wrap(stream));
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(input, options);
  if (!opened.ok()) {
    return edge_invariant(fmt::format("property IPC reader ({}): {}", name, opened.status().ToString()));
  }
  const std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader = *opened;

  PropertyColumn values;
  // Room for every row at once (growing batch by batch copies the column again and again); each
  // row takes at least a 4-byte offset in the stream, which bounds what damage can ask for.
  values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(edge_count, stream.size() / 4 + 1)));
  std::uint64_t rows = 0;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = reader->ReadNext(&batch);
    // Full validation comes before GetView below, which trusts the offsets it finds in the column.
    if (st.ok() && batch) st = batch->ValidateFull();
    if (!st.ok()) return edge_invariant(fmt::format("property IPC batch ({}): {}", name, st.ToString()));
    if (!batch) break;
    if (batch->num_columns() < 1 || batch->column(0)->type_id() != arrow::Type::STRING) {
      return edge_invariant(fmt::format("property IPC column ({}) is not Utf8", name));
    }
    const auto& column = static_cast<const arrow::StringArray&>(*batch->column(0));
    // Counted before the batch is copied. With an edge_count of 1500 and batches of 1024 rows, the
    // second batch brings the count to 2048 and the loop ends with only the first one copied; the
    // check after the loop reports the mismatch.
    rows += static_cast<std::uint64_t>(column.length());
    if (rows > edge_count) break;  // damage: stop before holding more rows than the table has
    for (std::int64_t i = 0; i < column.length(); ++i) {
      // A null row and an empty string stay distinct: nullopt against a present, empty value.
      if (column.IsNull(i)) values.emplace_back(std::nullopt);
      else values.emplace_back(std::string(column.GetView(i)));
    }
  }
  if (rows != edge_count) {
    return edge_corrupted(fmt::format("property stream {} row count {} != edge_count {}", name, rows, edge_count));
  }
  return values;
}

EdgeResult<PropertyColumn> decode_property_rows(std::span<const std::uint8_t> stored, std::uint8_t codec,
                                                std::string_view name, std::uint64_t edge_count,
                                                std::uint64_t first_row, std::uint64_t row_count,
                                                std::size_t max_stream_bytes) {
  // The cursor ends with this call, so a later window starts again from the beginning of the
  // stream.
  return PropStreamCursor(stored, codec, name, edge_count, max_stream_bytes).rows(first_row, row_count);
}

}  // namespace korvel::table
