#include "korvel/table/prop_stream_cursor.h"

#include <arrow/api.h>
#include <arrow/ipc/reader.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "korvel/table/prop_stream_decode.h"

namespace korvel::table {
namespace {

struct Batch {
  std::uint64_t begin = 0;  // row of the stream
  std::shared_ptr<arrow::RecordBatch> batch;
  bool checked = false;
  std::optional<core::StorageError> invalid;  // set by the check
};

}  // namespace

struct PropStreamCursor::State : arrow::ipc::Listener {
  State(base::Bytes owner, std::span<const std::uint8_t> stored, std::uint8_t codec, std::string name,
        std::uint64_t edge_count, std::size_t max)
      : owner(std::move(owner)), stored(stored), codec(codec), name(std::move(name)), edge_count(edge_count),
        max(max), pool(static_cast<std::int64_t>(max)) {
    // The decoder wants its listener shared; this state owns the decoder, so it lends itself
    // through a pointer that owns nothing.
    self = std::shared_ptr<State>(std::shared_ptr<void>(), this);
  }

  arrow::Status OnRecordBatchDecoded(std::shared_ptr<arrow::RecordBatch> batch) override {
    if (failure) return arrow::Status::OK();
    const std::uint64_t begin = rows;
    rows += static_cast<std::uint64_t>(batch->num_rows());
    if (rows > edge_count) return stop(row_count_error());
    served = rows;
    batches.push_back(Batch{begin, std::move(batch), false, std::nullopt});
    return arrow::Status::OK();
  }

  arrow::Status stop(core::StorageError error) {
    failure = std::move(error);
    return arrow::Status::Cancelled("property stream read stopped");
  }
  core::StorageError row_count_error() const {
    return edge_corrupted(fmt::format("property stream {} row count {} != edge_count {}", name, rows, edge_count))
        .error();
  }
  core::StorageError zstd_error(std::string_view why) const {
    return edge_invariant(fmt::format("zstd decode (property stream {}): {}", name, why)).error();
  }

  // Hands decompressed bytes to the IPC decoder; a failure stays with the cursor.
  void feed(std::shared_ptr<arrow::Buffer> bytes) {
    const arrow::Status st = decoder->Consume(std::move(bytes));
    if (!failure && !st.ok())
      failure = edge_invariant(fmt::format("property IPC reader ({}): {}", name, st.ToString())).error();
  }

  // One step of decoding; the stored bytes and the zstd context go once nothing more will be read.
  void step() {
    decode_step();
    if (ended || failure) {
      owner = base::Bytes();
      stored = {};
      ctx.reset();
      slab.reset();
    }
  }

  // The whole section for raw bytes, one output chunk of zstd otherwise.
  void decode_step() {
    if (!decoder) decoder = std::make_unique<arrow::ipc::StreamDecoder>(self, stream_read_options(&pool));
    if (codec == kCodecRaw) {
      ended = true;
      hint = 0;
      if (stored.size() > max) {
        failure = stream_too_large(name, max).error();
        return;
      }
      // A copy into pool memory: the section sits at an arbitrary file offset, the decoder wants
      // aligned memory.
      auto copy = arrow::AllocateBuffer(static_cast<std::int64_t>(stored.size()), &pool);
      if (!copy.ok()) {
        failure = edge_invariant(fmt::format("property IPC reader ({}): {}", name, copy.status().ToString())).error();
        return;
      }
      std::shared_ptr<arrow::Buffer> buffer = std::move(*copy);
      if (!stored.empty()) std::memcpy(buffer->mutable_data(), stored.data(), stored.size());
      produced = stored.size();
      feed(std::move(buffer));
      return;
    }
    if (!ctx) {
      ctx.reset(ZSTD_createDCtx());
      if (!ctx) {
        failure = zstd_error("cannot create a decompression context");
        return;
      }
      input = ZSTD_inBuffer{stored.data(), stored.size(), 0};
    }
    if (produced >= max) {
      failure = stream_too_large(name, max).error();
      return;
    }
    // Decompressed bytes go into slabs that grow from one output chunk to kMaxSlab, each handed
    // to the decoder a chunk-sized slice at a time (so decoding stops, and damage is met, where a
    // decode from the start chunk by chunk would): the decoded batches keep the bytes they point
    // into, and one allocation per chunk would take fresh pages for every chunk kept.
    const std::size_t chunk = ZSTD_DStreamOutSize();
    if (!slab || slab_used + chunk > static_cast<std::size_t>(slab->size())) {
      const std::size_t size = std::min(std::max(chunk, std::min(2 * slab_bytes, kMaxSlab)), max - produced);
      auto allocated = arrow::AllocateBuffer(static_cast<std::int64_t>(size), arrow::system_memory_pool());
      if (!allocated.ok()) {
        failure = zstd_error(allocated.status().ToString());
        return;
      }
      slab = std::move(*allocated);
      slab_used = 0;
      slab_bytes = size;
      held_slabs += size;
    }
    const std::size_t room = std::min({chunk, static_cast<std::size_t>(slab->size()) - slab_used, max - produced});
    ZSTD_outBuffer output{slab->mutable_data() + slab_used, room, 0};
    hint = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(hint)) {
      failure = zstd_error(ZSTD_getErrorName(hint));
      return;
    }
    produced += output.pos;
    if (output.pos > 0) {
      feed(arrow::SliceBuffer(slab, static_cast<std::int64_t>(slab_used), static_cast<std::int64_t>(output.pos)));
      slab_used += output.pos;
    }
    const bool input_done = input.pos == input.size;
    if (hint == 0 && input_done) ended = true;                 // last frame complete
    if (input_done && output.pos < output.size) ended = true;  // decoder starved: the frame ended early
  }

  // The check a batch gets the first time rows of it are asked for.
  const std::optional<core::StorageError>& check(Batch& b) const {
    if (b.checked) return b.invalid;
    b.checked = true;
    if (arrow::Status st = b.batch->ValidateFull(); !st.ok())
      b.invalid = edge_invariant(fmt::format("property IPC batch ({}): {}", name, st.ToString())).error();
    else if (b.batch->num_columns() < 1 || b.batch->column(0)->type_id() != arrow::Type::STRING)
      b.invalid = edge_invariant(fmt::format("property IPC column ({}) is not Utf8", name)).error();
    return b.invalid;
  }

  // The first failed check among batches [from, batches.size()) that hold rows of [first, end).
  std::optional<core::StorageError> check_window(std::size_t from, std::uint64_t first, std::uint64_t end) {
    for (std::size_t i = from; i < batches.size(); ++i) {
      Batch& b = batches[i];
      if (b.begin >= end) break;
      if (b.begin + static_cast<std::uint64_t>(b.batch->num_rows()) <= first) continue;
      if (const auto& bad = check(b)) return bad;
    }
    return std::nullopt;
  }

  // Declared first: the decoder and the batches hold buffers of the pool.
  base::Bytes owner;
  std::span<const std::uint8_t> stored;
  std::uint8_t codec;
  std::string name;
  std::uint64_t edge_count;
  std::size_t max;
  CappedPool pool;

  std::shared_ptr<State> self;
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx{nullptr, &ZSTD_freeDCtx};
  ZSTD_inBuffer input{nullptr, 0, 0};
  std::size_t produced = 0;
  static constexpr std::size_t kMaxSlab = std::size_t{8} << 20;
  std::shared_ptr<arrow::Buffer> slab;  // the one being filled
  std::size_t slab_used = 0;
  std::size_t slab_bytes = 0;  // size of the last slab
  std::uint64_t held_slabs = 0;
  std::size_t hint = 1;
  bool ended = false;
  std::uint64_t rows = 0;    // rows of every batch decoded, a refused one included
  std::uint64_t served = 0;  // rows of the batches kept
  std::optional<core::StorageError> failure;
  std::vector<Batch> batches;
  std::unique_ptr<arrow::ipc::StreamDecoder> decoder;
};

PropStreamCursor::PropStreamCursor(StoredStream stream, std::size_t max_stream_bytes) {
  const std::span<const std::uint8_t> bytes = stream.bytes.span();
  s_ = std::make_unique<State>(std::move(stream.bytes), bytes, stream.codec, std::move(stream.name),
                               stream.edge_count, max_stream_bytes);
}

PropStreamCursor::PropStreamCursor(std::span<const std::uint8_t> stored, std::uint8_t codec, std::string_view name,
                                   std::uint64_t edge_count, std::size_t max_stream_bytes)
    : s_(std::make_unique<State>(base::Bytes(), stored, codec, std::string(name), edge_count, max_stream_bytes)) {
}

PropStreamCursor::~PropStreamCursor() {
  if (!s_) return;
  // Batches and the decoder go before the pool they were allocated from.
  s_->batches.clear();
  s_->decoder.reset();
}

EdgeResult<PropertyColumn> PropStreamCursor::rows(std::uint64_t first_row, std::uint64_t row_count) {
  State& s = *s_;
  if (row_count == 0) return PropertyColumn{};
  if (first_row > s.edge_count || row_count > s.edge_count - first_row)
    return edge_corrupted(fmt::format("property stream {} row count {} != edge_count {}", s.name,
                                      first_row + row_count, s.edge_count));
  if (s.codec != kCodecZstd && s.codec != kCodecRaw)
    return edge_corrupted(fmt::format("unknown codec {} for property stream {}", s.codec, s.name));
  const std::uint64_t end = first_row + row_count;

  // The batches decoded before come first, as a fresh decode would meet them first.
  std::size_t checked_up_to = s.batches.size();
  if (auto bad = s.check_window(0, first_row, end)) return std::unexpected(std::move(*bad));
  while (s.served < end && !s.failure && !s.ended) {
    s.step();
    if (auto bad = s.check_window(checked_up_to, first_row, end)) return std::unexpected(std::move(*bad));
    checked_up_to = s.batches.size();
  }
  if (s.served < end) {
    if (s.failure) return std::unexpected(*s.failure);
    if (s.codec == kCodecZstd && s.hint != 0) return std::unexpected(s.zstd_error("incomplete frame"));
    return std::unexpected(s.row_count_error());
  }

  PropertyColumn values;
  values.reserve(static_cast<std::size_t>(row_count));
  auto it = std::upper_bound(s.batches.begin(), s.batches.end(), first_row,
                             [](std::uint64_t row, const Batch& b) { return row < b.begin; });
  for (--it; values.size() < row_count; ++it) {
    const auto& column = static_cast<const arrow::StringArray&>(*it->batch->column(0));
    const std::uint64_t from = std::max(first_row, it->begin) - it->begin;
    const std::uint64_t to = std::min(end - it->begin, static_cast<std::uint64_t>(column.length()));
    for (std::uint64_t row = from; row < to; ++row) {
      const auto i = static_cast<std::int64_t>(row);
      if (column.IsNull(i)) values.emplace_back(std::nullopt);
      else values.emplace_back(std::string(column.GetView(i)));
    }
  }
  return values;
}

std::uint64_t PropStreamCursor::decoded_rows() const { return s_->served; }

bool PropStreamCursor::at_end() const { return s_->ended || s_->failure.has_value(); }

std::uint64_t PropStreamCursor::held_bytes() const {
  return s_->owner.size() + std::max<std::uint64_t>(s_->produced, s_->held_slabs) + 64 * s_->batches.capacity();
}

namespace {

class NamedStreamRows final : public StreamRowReader {
 public:
  NamedStreamRows(std::unique_ptr<StreamRowReader> rows, std::string path)
      : rows_(std::move(rows)), path_(std::move(path)) {}
  EdgeResult<PropertyColumn> rows(std::uint64_t first_row, std::uint64_t row_count) override {
    auto got = rows_->rows(first_row, row_count);
    if (!got) return std::unexpected(core::at_object(std::move(got).error(), path_));
    return got;
  }
  std::uint64_t decoded_rows() const override { return rows_->decoded_rows(); }
  std::uint64_t held_bytes() const override { return rows_->held_bytes(); }

 private:
  std::unique_ptr<StreamRowReader> rows_;
  std::string path_;
};

}  // namespace

std::unique_ptr<StreamRowReader> named_stream_rows(std::unique_ptr<StreamRowReader> rows, std::string path) {
  return std::make_unique<NamedStreamRows>(std::move(rows), std::move(path));
}

}  // namespace korvel::table
