#include "korvel/table/prop_stream_reader.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>

namespace korvel::table {
namespace {

// One thread, the capped pool, and buffers aligned for their data types.
arrow::ipc::IpcReadOptions stream_read_options(arrow::MemoryPool* pool) {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.memory_pool = pool;
  options.use_threads = false;
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  return options;
}

std::unexpected<core::StorageError> too_large(std::string_view name, std::size_t limit) {
  return edge_corrupted(fmt::format("property stream {} decompresses beyond {} bytes", name, limit));
}

// Decompresses the zstd frame(s) of a stream, refusing to grow beyond `limit` bytes.
EdgeResult<std::vector<std::uint8_t>> zstd_decode_bounded(std::span<const std::uint8_t> in,
                                                          std::string_view name, std::size_t limit) {
  auto fail = [&](std::string_view why) {
    return edge_invariant(fmt::format("zstd decode (property stream {}): {}", name, why));
  };
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return fail("cannot create a decompression context");
  const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > limit) {
    return too_large(name, limit);
  }

  std::vector<std::uint8_t> out;
  const std::size_t chunk = ZSTD_DStreamOutSize();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t hint = 0;
  while (true) {
    if (out.size() >= limit) return too_large(name, limit);
    const std::size_t used = out.size();
    out.resize(used + std::min(chunk, limit - used));
    ZSTD_outBuffer output{out.data() + used, out.size() - used, 0};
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

// A pool that refuses to hold more than `cap` bytes at once, so that a damaged stream cannot make
// the IPC reader allocate without bound (for instance through compressed IPC bodies).
class CappedPool final : public arrow::MemoryPool {
 public:
  explicit CappedPool(std::int64_t cap) : cap_(cap) {}

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    ARROW_RETURN_NOT_OK(admit(size));
    ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
    held_ += size;
    return arrow::Status::OK();
  }
  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    ARROW_RETURN_NOT_OK(admit(new_size - old_size));
    ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
    held_ += new_size - old_size;
    return arrow::Status::OK();
  }
  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override {
    base_->Free(buffer, size, alignment);
    held_ -= size;
  }
  std::int64_t bytes_allocated() const override { return held_; }
  std::int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  std::int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return base_->backend_name(); }

 private:
  arrow::Status admit(std::int64_t growth) const {
    if (growth > 0 && (growth > cap_ || held_ > cap_ - growth)) {
      return arrow::Status::OutOfMemory("property stream exceeds ", cap_, " bytes");
    }
    return arrow::Status::OK();
  }
  arrow::MemoryPool* base_ = arrow::default_memory_pool();
  std::int64_t cap_;
  std::atomic<std::int64_t> held_{0};
};

// Receives the batches of a stream one by one and keeps the values of the rows in one window.
class RowWindow final : public arrow::ipc::Listener {
 public:
  RowWindow(std::string_view name, std::uint64_t edge_count, std::uint64_t first, std::uint64_t count)
      : name_(name), edge_count_(edge_count), first_(first), end_(first + count) {
    values_.reserve(static_cast<std::size_t>(count));
  }

  arrow::Status OnRecordBatchDecoded(std::shared_ptr<arrow::RecordBatch> batch) override {
    if (done()) return arrow::Status::OK();
    const std::uint64_t begin = rows_;
    rows_ += static_cast<std::uint64_t>(batch->num_rows());
    if (rows_ > edge_count_) return stop(row_count_error());
    if (rows_ <= first_) return arrow::Status::OK();  // before the window: only counted
    if (arrow::Status st = batch->ValidateFull(); !st.ok())
      return stop(edge_invariant(fmt::format("property IPC batch ({}): {}", name_, st.ToString())).error());
    if (batch->num_columns() < 1 || batch->column(0)->type_id() != arrow::Type::STRING)
      return stop(edge_invariant(fmt::format("property IPC column ({}) is not Utf8", name_)).error());
    const auto& column = static_cast<const arrow::StringArray&>(*batch->column(0));
    const std::uint64_t from = std::max(first_, begin);
    const std::uint64_t to = std::min(end_, rows_);
    for (std::uint64_t row = from; row < to; ++row) {
      const auto i = static_cast<std::int64_t>(row - begin);
      if (column.IsNull(i)) values_.emplace_back(std::nullopt);
      else values_.emplace_back(std::string(column.GetView(i)));
    }
    return arrow::Status::OK();
  }

  bool done() const { return failure_.has_value() || rows_ >= end_; }
  std::uint64_t rows() const { return rows_; }
  const std::optional<core::StorageError>& failure() const { return failure_; }
  core::StorageError row_count_error() const {
    return edge_corrupted(fmt::format("property stream {} row count {} != edge_count {}", name_, rows_, edge_count_))
        .error();
  }
  PropertyColumn take() { return std::move(values_); }

 private:
  arrow::Status stop(core::StorageError error) {
    failure_ = std::move(error);
    return arrow::Status::Cancelled("property stream read stopped");
  }

  std::string name_;
  std::uint64_t edge_count_;
  std::uint64_t first_;
  std::uint64_t end_;
  std::uint64_t rows_ = 0;
  PropertyColumn values_;
  std::optional<core::StorageError> failure_;
};

}  // namespace

EdgeResult<PropertyColumn> decode_property_stream(std::span<const std::uint8_t> stored, std::uint8_t codec,
                                                  std::string_view name, std::uint64_t edge_count,
                                                  std::size_t max_stream_bytes) {
  std::vector<std::uint8_t> stream;
  if (codec == kCodecZstd) {
    KORVEL_ASSIGN_OR_RETURN(stream, zstd_decode_bounded(stored, name, max_stream_bytes));
  } else if (codec == kCodecRaw) {
    if (stored.size() > max_stream_bytes) return too_large(name, max_stream_bytes);
    // A copy: the section sits at an arbitrary file offset, the IPC reader wants aligned memory.
    stream.assign(stored.begin(), stored.end());
  } else {
    return edge_corrupted(fmt::format("unknown codec {} for property stream {}", codec, name));
  }

  // Declared before everything that may hold its buffers.
  CappedPool pool(static_cast<std::int64_t>(max_stream_bytes));
  const arrow::ipc::IpcReadOptions options = stream_read_options(&pool);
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
    if (st.ok() && batch) st = batch->ValidateFull();
    if (!st.ok()) return edge_invariant(fmt::format("property IPC batch ({}): {}", name, st.ToString()));
    if (!batch) break;
    if (batch->num_columns() < 1 || batch->column(0)->type_id() != arrow::Type::STRING) {
      return edge_invariant(fmt::format("property IPC column ({}) is not Utf8", name));
    }
    const auto& column = static_cast<const arrow::StringArray&>(*batch->column(0));
    rows += static_cast<std::uint64_t>(column.length());
    if (rows > edge_count) break;  // damage: stop before holding more rows than the table has
    for (std::int64_t i = 0; i < column.length(); ++i) {
      if (column.IsNull(i)) values.emplace_back(std::nullopt);
      else values.emplace_back(std::string(column.GetView(i)));
    }
  }
  if (rows != edge_count) {
    return edge_corrupted(fmt::format("property stream {} row count {} != edge_count {}", name, rows, edge_count));
  }
  return values;
}

}  // namespace korvel::table

namespace korvel::table {

EdgeResult<PropertyColumn> decode_property_rows(std::span<const std::uint8_t> stored, std::uint8_t codec,
                                                std::string_view name, std::uint64_t edge_count,
                                                std::uint64_t first_row, std::uint64_t row_count,
                                                std::size_t max_stream_bytes) {
  if (row_count == 0) return PropertyColumn{};
  if (first_row > edge_count || row_count > edge_count - first_row)
    return edge_corrupted(fmt::format("property stream {} row count {} != edge_count {}", name, first_row + row_count,
                                      edge_count));
  if (codec != kCodecZstd && codec != kCodecRaw)
    return edge_corrupted(fmt::format("unknown codec {} for property stream {}", codec, name));

  // Declared before everything that may hold its buffers.
  CappedPool pool(static_cast<std::int64_t>(max_stream_bytes));
  const arrow::ipc::IpcReadOptions options = stream_read_options(&pool);
  auto window = std::make_shared<RowWindow>(name, edge_count, first_row, row_count);
  arrow::ipc::StreamDecoder decoder(window, options);
  auto feed = [&](std::shared_ptr<arrow::Buffer> bytes) -> EdgeResult<void> {
    arrow::Status st = decoder.Consume(std::move(bytes));
    if (window->failure()) return std::unexpected(*window->failure());
    if (!st.ok()) return edge_invariant(fmt::format("property IPC reader ({}): {}", name, st.ToString()));
    return {};
  };

  if (codec == kCodecRaw) {
    if (stored.size() > max_stream_bytes) return too_large(name, max_stream_bytes);
    // A copy into pool memory: the section sits at an arbitrary file offset, the decoder wants aligned memory.
    auto copy = arrow::AllocateBuffer(static_cast<std::int64_t>(stored.size()), &pool);
    if (!copy.ok()) return edge_invariant(fmt::format("property IPC reader ({}): {}", name, copy.status().ToString()));
    std::shared_ptr<arrow::Buffer> buffer = std::move(*copy);
    if (!stored.empty()) std::memcpy(buffer->mutable_data(), stored.data(), stored.size());
    KORVEL_TRY(feed(std::move(buffer)));
  } else {
    auto fail = [&](std::string_view why) {
      return edge_invariant(fmt::format("zstd decode (property stream {}): {}", name, why));
    };
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!ctx) return fail("cannot create a decompression context");
    ZSTD_inBuffer input{stored.data(), stored.size(), 0};
    const std::size_t chunk = ZSTD_DStreamOutSize();
    std::size_t produced = 0;
    std::size_t hint = 1;
    // Chunk by chunk into the decoder, stopping once the window is full.
    while (!window->done()) {
      if (produced >= max_stream_bytes) return too_large(name, max_stream_bytes);
      const std::size_t room = std::min(chunk, max_stream_bytes - produced);
      auto allocated = arrow::AllocateResizableBuffer(static_cast<std::int64_t>(room));
      if (!allocated.ok()) return fail(allocated.status().ToString());
      std::shared_ptr<arrow::ResizableBuffer> out = std::move(*allocated);
      ZSTD_outBuffer output{out->mutable_data(), room, 0};
      hint = ZSTD_decompressStream(ctx.get(), &output, &input);
      if (ZSTD_isError(hint)) return fail(ZSTD_getErrorName(hint));
      produced += output.pos;
      if (output.pos > 0) {
        if (arrow::Status st = out->Resize(static_cast<std::int64_t>(output.pos)); !st.ok()) return fail(st.ToString());
        KORVEL_TRY(feed(std::move(out)));
      }
      const bool input_done = input.pos == input.size;
      if (hint == 0 && input_done) break;                 // last frame complete
      if (input_done && output.pos < output.size) break;  // decoder starved: the frame ended early
    }
    if (!window->done() && hint != 0) return fail("incomplete frame");
  }
  if (window->failure()) return std::unexpected(*window->failure());
  if (!window->done()) return std::unexpected(window->row_count_error());
  return window->take();
}

}  // namespace korvel::table
