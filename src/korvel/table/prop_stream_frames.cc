/*
 * Serves rows of a property stream by decoding only the zstd frames that hold them. rows() turns
 * the request into frame numbers, decodes those not yet kept, runs the full checks on the batches
 * it needs and then copies the values out. A frame that fails a test is not reported as an error:
 * the reader switches for good to a cursor over the whole stream, and that cursor's answer or
 * error is what the caller gets. A section that cannot be read is returned as an error instead.
 */
#include "korvel/table/prop_stream_frames.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "korvel/base/hash.h"
#include "korvel/table/prop_stream_decode.h"

namespace korvel::table {
namespace {

struct Frame {
  std::shared_ptr<arrow::Buffer> buffer;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::vector<std::uint64_t> begins;  // row of the stream each batch starts at
  std::vector<bool> checked;          // whether each batch has passed its full check
};

}  // namespace

struct FramedStreamRows::State {
  State(std::shared_ptr<const StreamFrames> listed, std::uint64_t edge_count, SectionRead read, WholeStream whole)
      : frames_of_table(std::move(listed)),
        frames(*frames_of_table),
        edge_count(edge_count),
        read(std::move(read)),
        whole(std::move(whole)),
        pool(static_cast<std::int64_t>(kMaxPropertyStreamBytes)) {}

  std::uint64_t frame_end(std::size_t f) const {
    return f + 1 < frames.starts.size() ? frames.starts[f + 1] : frames.section_length;
  }

  // Frame `f` decoded on its own; nothing when it is not what the side-car says it is.
  core::StorageResult<std::optional<Frame>> decode(std::size_t f) {
    // A failed read leaves here as an error, while each nullopt below sends rows() to the whole
    // stream.
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes stored, read(frames.starts[f], frame_end(f)));
    const std::span<const std::uint8_t> in = stored.span();
    if (base::xxh3_64(in) != frames.hashes[f]) return std::nullopt;
    const unsigned long long content = ZSTD_getFrameContentSize(in.data(), in.size());
    // The size comes from the frame's own header, so it is bounded before it sizes the allocation
    // below.
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > kMaxPropertyStreamBytes)
      return std::nullopt;
    // The section must be exactly one frame: bytes after it, or an error code in place of a size,
    // make the two lengths differ.
    if (ZSTD_findFrameCompressedSize(in.data(), in.size()) != in.size()) return std::nullopt;
    const std::vector<std::uint8_t>& head = frames.head;
    // The IPC reader has to start at the beginning of a stream, so later frames get the listed
    // head put before their content; frame 0 is read as it is.
    const std::size_t head_size = f > 0 ? head.size() : 0;
    auto allocated = arrow::AllocateBuffer(static_cast<std::int64_t>(head_size + content), &pool);
    if (!allocated.ok()) return std::nullopt;
    std::shared_ptr<arrow::Buffer> buffer = std::move(*allocated);
    if (head_size > 0) std::memcpy(buffer->mutable_data(), head.data(), head_size);
    if (!ctx) ctx.reset(ZSTD_createDCtx());
    if (!ctx) return std::nullopt;
    const std::size_t n =
        ZSTD_decompressDCtx(ctx.get(), buffer->mutable_data() + head_size, content, in.data(), in.size());
    if (ZSTD_isError(n) || n != content) return std::nullopt;

    auto opened = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer),
                                                            stream_read_options(&pool));
    if (!opened.ok()) return std::nullopt;
    Frame frame;
    frame.buffer = buffer;
    std::uint64_t row = f * frames.frame_rows;
    // The rows the frame must hold: with frame_rows 1000 and edge_count 2500, frame 2 must fill
    // rows 2000 to 2499, and a row more or less rejects it.
    const std::uint64_t end = std::min(edge_count, row + frames.frame_rows);
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      if (!(*opened)->ReadNext(&batch).ok()) return std::nullopt;
      if (!batch) break;
      // Tested for every batch here because rows() casts column 0 to StringArray without looking
      // again.
      if (batch->num_columns() < 1 || batch->column(0)->type_id() != arrow::Type::STRING) return std::nullopt;
      frame.begins.push_back(row);
      row += static_cast<std::uint64_t>(batch->num_rows());
      if (row > end) return std::nullopt;
      frame.batches.push_back(std::move(batch));
    }
    if (row != end) return std::nullopt;
    frame.checked.assign(frame.batches.size(), false);
    return frame;
  }

  // Whether every batch of `frame` that holds rows of [first, end) passes its full check, each
  // checked the first time rows of it are asked for, as the whole stream's cursor checks its
  // batches: a frame's other batches cost no check until they are asked for.
  bool checked(Frame& frame, std::uint64_t first, std::uint64_t end) const {
    for (std::size_t b = 0; b < frame.batches.size(); ++b) {
      const std::uint64_t begin = frame.begins[b];
      // Both ranges are half-open: a batch of rows 100 to 199 is skipped when first is 200, and so
      // is one that begins at end.
      if (begin >= end || begin + static_cast<std::uint64_t>(frame.batches[b]->num_rows()) <= first) continue;
      if (!frame.checked[b] && !frame.batches[b]->ValidateFull().ok()) return false;
      frame.checked[b] = true;
    }
    return true;
  }

  // Turns the reader to the whole stream, which answers from then on.
  EdgeResult<PropertyColumn> read_whole(std::uint64_t first_row, std::uint64_t row_count) {
    KORVEL_ASSIGN_OR_RETURN(StoredStream stored, whole());
    // Reached only once the whole stream has been obtained. If whole() fails, the frames stay and
    // no fallback is set, so a later ask starts from the same state.
    decoded.clear();
    fallback = std::make_unique<PropStreamCursor>(std::move(stored));
    return fallback->rows(first_row, row_count);
  }

  // Declared first: the frames hold buffers of the pool.
  std::shared_ptr<const StreamFrames> frames_of_table;
  // Refers into frames_of_table, which must therefore be declared, and so initialised, before it.
  const StreamFrames& frames;
  std::uint64_t edge_count;
  SectionRead read;
  WholeStream whole;
  CappedPool pool;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx{nullptr, &ZSTD_freeDCtx};
  // Keyed by frame number. Entries stay until the fallback takes over, so a frame decoded once is
  // not read again.
  std::map<std::size_t, Frame> decoded;
  std::uint64_t decoded_rows = 0;
  std::uint64_t decoded_bytes = 0;
  std::unique_ptr<PropStreamCursor> fallback;
};

FramedStreamRows::FramedStreamRows(std::shared_ptr<const StreamFrames> frames, std::uint64_t edge_count,
                                   SectionRead read, WholeStream whole)
    : s_(std::make_unique<State>(std::move(frames), edge_count, std::move(read), std::move(whole))) {}

FramedStreamRows::~FramedStreamRows() {
  if (s_) s_->decoded.clear();
}

EdgeResult<PropertyColumn> FramedStreamRows::rows(std::uint64_t first_row, std::uint64_t row_count) {
  State& s = *s_;
  if (s.fallback) return s.fallback->rows(first_row, row_count);
  if (row_count == 0) return PropertyColumn{};
  // Compared by subtraction because the sum could wrap; testing first_row first keeps the
  // difference from going below zero.
  if (first_row > s.edge_count || row_count > s.edge_count - first_row)
    return edge_corrupted(fmt::format("property stream {} row count {} != edge_count {}", s.frames.name,
                                      first_row + row_count, s.edge_count));
  const std::uint64_t end = first_row + row_count;
  const std::size_t first_frame = first_row / s.frames.frame_rows;
  // Uses the last row wanted, not end: with 1000 rows a frame, rows [1500, 3000) need frames 1 and
  // 2, while end / 1000 would also ask for frame 3. The early return for zero rows keeps end - 1
  // from wrapping.
  const std::size_t last_frame = (end - 1) / s.frames.frame_rows;
  for (std::size_t f = first_frame; f <= last_frame; ++f) {
    if (s.decoded.contains(f)) continue;
    KORVEL_ASSIGN_OR_RETURN(std::optional<Frame> frame, s.decode(f));
    if (!frame) return s.read_whole(first_row, row_count);
    // The last frame may be short: of 2500 edges, frame 2 adds 500 rows, not 1000.
    s.decoded_rows += std::min(s.edge_count, (f + 1) * s.frames.frame_rows) - f * s.frames.frame_rows;
    s.decoded_bytes += static_cast<std::uint64_t>(frame->buffer->size()) + 64 * frame->batches.size();
    s.decoded.emplace(f, std::move(*frame));
  }

  // Every frame is checked before a value is copied, so an answer comes wholly from frames or
  // wholly from the fallback.
  for (std::size_t f = first_frame; f <= last_frame; ++f)
    if (!s.checked(s.decoded.at(f), first_row, end)) return s.read_whole(first_row, row_count);

  PropertyColumn values;
  values.reserve(static_cast<std::size_t>(row_count));
  for (std::size_t f = first_frame; f <= last_frame; ++f) {
    const Frame& frame = s.decoded.at(f);
    for (std::size_t b = 0; b < frame.batches.size(); ++b) {
      const auto& column = static_cast<const arrow::StringArray&>(*frame.batches[b]->column(0));
      const std::uint64_t begin = frame.begins[b];
      const std::uint64_t from = std::max(first_row, begin);
      // For a batch outside the request, to is not above from and the loop does nothing. For one
      // that begins at row 1000 with 500 rows, a request for [1200, 1300) reads its own rows 200
      // to 299.
      const std::uint64_t to = std::min(end, begin + static_cast<std::uint64_t>(column.length()));
      for (std::uint64_t row = from; row < to; ++row) {
        const auto i = static_cast<std::int64_t>(row - begin);
        if (column.IsNull(i)) values.emplace_back(std::nullopt);
        else values.emplace_back(std::string(column.GetView(i)));
      }
    }
  }
  return values;
}

std::uint64_t FramedStreamRows::decoded_rows() const {
  // The fallback counts only its own decoding, so this figure can drop when it takes over.
  return s_->fallback ? s_->fallback->decoded_rows() : s_->decoded_rows;
}

std::uint64_t FramedStreamRows::held_bytes() const {
  return 256 + 16 * s_->frames.starts.size() + (s_->fallback ? s_->fallback->held_bytes() : s_->decoded_bytes);
}

bool FramedStreamRows::reads_whole() const { return s_->fallback != nullptr; }

}  // namespace korvel::table
