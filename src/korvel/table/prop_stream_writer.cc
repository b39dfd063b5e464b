/*
 * Gathers nullable strings into an Arrow column, cuts it into record batches and writes these to
 * an in-memory IPC stream, which is then closed and sealed as one zstd frame or as raw bytes.
 * Values wait in the column builder until a batch is full; the IPC writer and its buffer are made
 * only when the first batch is written. Finishing flushes the last short batch and releases both,
 * so a second finish with nothing appended in between returns an error.
 */
#include "korvel/table/prop_stream_writer.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>

#include "korvel/table/edge_format.h"

namespace korvel::table {

namespace {
constexpr int kZstdLevel = 3;
// Floor for the first size of the sink: an expected_bytes of 0 gives 4096, one of 1000000 is taken
// as it is.
constexpr std::size_t kMinStreamBuffer = 4096;
}

struct PropertyStreamBuilder::Impl {
  std::string name;
  std::shared_ptr<arrow::Schema> schema;
  // The values of the batch being gathered go straight into the column builder: no copy per value.
  arrow::StringBuilder pending;
  std::shared_ptr<arrow::io::BufferOutputStream> sink;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer;
  // Set by the outer append at the first non-null value and not cleared by finish.
  bool has_value = false;
  std::size_t expected_bytes = 0;

  EdgeResult<void> append(std::optional<std::string_view> value) {
    const arrow::Status st = value ? pending.Append(*value) : pending.AppendNull();
    if (!st.ok()) return edge_invariant(fmt::format("property batch ({}): {}", name, st.ToString()));
    // Values arrive one at a time, so equality is enough to catch a full batch. With 1025 values,
    // the 1024th writes a batch and the last stays pending until finish.
    if (static_cast<std::size_t>(pending.length()) == kPropertyBatchRows) return write_pending();
    return {};
  }

  // Writes the pending values as one record batch (nothing when none are pending).
  EdgeResult<void> write_pending() {
    if (pending.length() == 0) return {};
    std::shared_ptr<arrow::Array> column;
    // Finish empties the builder and gives its buffers to the column, so room is reserved again
    // for the next batch. encode_part reserves in the same order to make the same batches; change
    // both together.
    arrow::Status st = pending.Finish(&column);
    if (st.ok()) st = pending.Reserve(static_cast<std::int64_t>(kPropertyBatchRows));
    if (!st.ok()) return edge_invariant(fmt::format("property batch ({}): {}", name, st.ToString()));
    auto batch = arrow::RecordBatch::Make(schema, column->length(), {column});

    if (!writer) {
      auto ipc_writer_error = [&](const arrow::Status& st) {
        return edge_invariant(fmt::format("ipc writer ({}): {}", name, st.ToString()));
      };
      auto opened = arrow::io::BufferOutputStream::Create(
          static_cast<std::int64_t>(std::max<std::size_t>(expected_bytes, kMinStreamBuffer)));
      if (!opened.ok()) return ipc_writer_error(opened.status());
      sink = *opened;
      // These must match write_options() in prop_stream_parts.cc, since both ways of building a
      // stream have to give the same bytes.
      auto options = arrow::ipc::IpcWriteOptions::Defaults();
      options.metadata_version = arrow::ipc::MetadataVersion::V5;
      auto made = arrow::ipc::MakeStreamWriter(sink, schema, options);
      if (!made.ok()) return ipc_writer_error(made.status());
      writer = *made;
    }
    if (auto w = writer->WriteRecordBatch(*batch); !w.ok()) {
      return edge_invariant(fmt::format("ipc write ({}): {}", name, w.ToString()));
    }
    return {};
  }
};

PropertyStreamBuilder::PropertyStreamBuilder(std::string name, std::size_t expected_bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->expected_bytes = expected_bytes;
  // Uses impl_->name because the parameter has already been moved from.
  impl_->schema = arrow::schema({arrow::field(impl_->name, arrow::utf8(), /*nullable=*/true)});
  (void)impl_->pending.Reserve(static_cast<std::int64_t>(kPropertyBatchRows));  // a failure shows at the first append
}
// Defaulted here, where Impl is complete, as unique_ptr needs. A moved-from builder has a null
// impl_ and may only be destroyed or assigned to.
PropertyStreamBuilder::~PropertyStreamBuilder() = default;
PropertyStreamBuilder::PropertyStreamBuilder(PropertyStreamBuilder&&) noexcept = default;
PropertyStreamBuilder& PropertyStreamBuilder::operator=(PropertyStreamBuilder&&) noexcept = default;

const std::string& PropertyStreamBuilder::name() const { return impl_->name; }
bool PropertyStreamBuilder::has_value() const { return impl_->has_value; }

EdgeResult<void> PropertyStreamBuilder::append(std::optional<std::string_view> value) {
  if (value) impl_->has_value = true;
  return impl_->append(value);
}

EdgeResult<std::optional<EncodedPropertyStream>> PropertyStreamBuilder::finish(bool compress) {
  Impl& s = *impl_;
  // A column of nulls alone ends here even if full batches of nulls were written; the open writer
  // is simply left behind.
  if (!s.has_value) return std::nullopt;
  KORVEL_TRY(s.write_pending());
  if (!s.writer) return edge_invariant(fmt::format("property stream {} had records but no writer", s.name));
  // Close writes the end marker, so it has to come before the sink gives up its buffer.
  if (auto st = s.writer->Close(); !st.ok()) {
    return edge_invariant(fmt::format("ipc finish ({}): {}", s.name, st.ToString()));
  }
  auto finished = s.sink->Finish();
  if (!finished.ok()) {
    return edge_invariant(fmt::format("ipc into_inner ({}): {}", s.name, finished.status().ToString()));
  }
  // Holds the bytes on its own, so the span passed on below stays valid after the writer and sink
  // are gone.
  const std::shared_ptr<arrow::Buffer> stream = *finished;
  s.writer.reset();
  s.sink.reset();

  return seal_property_stream(s.name, std::span(stream->data(), static_cast<std::size_t>(stream->size())), compress);
}

EdgeResult<EncodedPropertyStream> seal_property_stream(std::string_view name, std::span<const std::uint8_t> stream,
                                                       bool compress) {
  EncodedPropertyStream out;
  if (!compress) {
    out.bytes.assign(stream.begin(), stream.end());
    out.codec = kCodecRaw;
    return out;
  }
  // The bound is near the input size and the frame usually far smaller: compress into scratch
  // left uninitialised, so only the pages the frame fills are touched, and keep just the frame
  // (the stream waits for the rest of its table).
  const std::size_t bound = ZSTD_compressBound(stream.size());
  const auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  // A one-shot compress records the content size in the frame header, which lets
  // zstd_decode_bounded refuse an oversized stream before decompressing it.
  const std::size_t n = ZSTD_compress(frame.get(), bound, stream.data(), stream.size(), kZstdLevel);
  if (ZSTD_isError(n)) return edge_invariant(fmt::format("zstd encode ({}): {}", name, ZSTD_getErrorName(n)));
  out.bytes.assign(frame.get(), frame.get() + n);
  out.codec = kCodecZstd;
  return out;
}

}  // namespace korvel::table
