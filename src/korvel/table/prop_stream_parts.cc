#include "korvel/table/prop_stream_parts.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/edge_index_sidecar.h"

namespace korvel::table {
namespace {

// Batches per part: one zstd frame each (edge_index_sidecar.h), and enough that a part's fixed
// cost (its own writer and schema message) is small beside its values.
constexpr std::size_t kPartBatches = kStreamFrameBatches;
constexpr std::size_t kPartRows = kPartBatches * kPropertyBatchRows;
// An IPC stream ends with a continuation marker and a zero length.
constexpr std::size_t kEndOfStreamBytes = 8;
constexpr std::size_t kMinBuffer = 4096;

arrow::ipc::IpcWriteOptions write_options() {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  return options;
}

// Where a part's batches go: appended to the part's own bytes. A part's writer begins with the
// schema message, which the whole stream carries once, so the first `skip` bytes are dropped.
class PartSink : public arrow::io::OutputStream {
 public:
  PartSink(std::vector<std::uint8_t>& out, std::size_t skip) : out_(out), skip_(skip) {}

  arrow::Status Write(const void* data, std::int64_t nbytes) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    auto n = static_cast<std::size_t>(nbytes);
    position_ += n;
    const std::size_t dropped = std::min(skip_, n);
    skip_ -= dropped;
    out_.insert(out_.end(), bytes + dropped, bytes + n);
    return arrow::Status::OK();
  }
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<std::int64_t> Tell() const override { return static_cast<std::int64_t>(position_); }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t skip_;
  std::size_t position_ = 0;
  bool closed_ = false;
};

struct Part {
  // Its stream bytes (the schema message first in the first part, the end marker last in the
  // last), then their zstd frame when the stream is compressed part by part.
  std::vector<std::uint8_t> bytes;
  bool has_value = false;
  std::optional<core::StorageError> error;
};

// Encodes the batches of rows [begin, end) into `sink`. The builder is reserved for a batch before
// each one, as the one-at-a-time builder does, so a part makes the batches it would make there.
EdgeResult<void> encode_part(const std::string& name, const std::shared_ptr<arrow::Schema>& schema,
                             const PropertyValueAt& value_at, std::size_t begin, std::size_t end,
                             const std::shared_ptr<PartSink>& sink, bool& has_value) {
  arrow::StringBuilder pending;
  const auto batch_error = [&](const arrow::Status& st) {
    return edge_invariant(fmt::format("property batch ({}): {}", name, st.ToString()));
  };
  if (auto st = pending.Reserve(static_cast<std::int64_t>(kPropertyBatchRows)); !st.ok()) return batch_error(st);
  auto made = arrow::ipc::MakeStreamWriter(sink, schema, write_options());
  if (!made.ok()) return edge_invariant(fmt::format("ipc writer ({}): {}", name, made.status().ToString()));
  const std::shared_ptr<arrow::ipc::RecordBatchWriter> writer = *made;

  for (std::size_t batch = begin; batch < end; batch += kPropertyBatchRows) {
    const std::size_t batch_end = std::min(end, batch + kPropertyBatchRows);
    for (std::size_t row = batch; row < batch_end; ++row) {
      const std::optional<std::string_view> value = value_at(row);
      has_value = has_value || value.has_value();
      if (auto st = value ? pending.Append(*value) : pending.AppendNull(); !st.ok()) return batch_error(st);
    }
    std::shared_ptr<arrow::Array> column;
    arrow::Status st = pending.Finish(&column);
    if (st.ok()) st = pending.Reserve(static_cast<std::int64_t>(kPropertyBatchRows));
    if (!st.ok()) return batch_error(st);
    const auto record_batch = arrow::RecordBatch::Make(schema, column->length(), {column});
    if (auto w = writer->WriteRecordBatch(*record_batch); !w.ok())
      return edge_invariant(fmt::format("ipc write ({}): {}", name, w.ToString()));
  }
  // The writer is left open: its end marker belongs to the whole stream, not to a part.
  return {};
}

// The schema message as every stream of this schema begins with it, followed by the end marker.
EdgeResult<std::shared_ptr<arrow::Buffer>> empty_stream(const std::string& name,
                                                        const std::shared_ptr<arrow::Schema>& schema) {
  const auto writer_error = [&](const arrow::Status& st) {
    return edge_invariant(fmt::format("ipc writer ({}): {}", name, st.ToString()));
  };
  auto opened = arrow::io::BufferOutputStream::Create(kMinBuffer);
  if (!opened.ok()) return writer_error(opened.status());
  auto made = arrow::ipc::MakeStreamWriter(*opened, schema, write_options());
  if (!made.ok()) return writer_error(made.status());
  if (auto st = (*made)->Close(); !st.ok()) return edge_invariant(fmt::format("ipc finish ({}): {}", name, st.ToString()));
  auto finished = (*opened)->Finish();
  if (!finished.ok())
    return edge_invariant(fmt::format("ipc into_inner ({}): {}", name, finished.status().ToString()));
  return *finished;
}

std::shared_ptr<arrow::Schema> stream_schema(const std::string& name) {
  return arrow::schema({arrow::field(name, arrow::utf8(), /*nullable=*/true)});
}

}  // namespace

EdgeResult<std::vector<std::uint8_t>> property_stream_head(const std::string& name) {
  KORVEL_ASSIGN_OR_RETURN(const std::shared_ptr<arrow::Buffer> empty, empty_stream(name, stream_schema(name)));
  return std::vector<std::uint8_t>(empty->data(), empty->data() + empty->size() - kEndOfStreamBytes);
}

EdgeResult<std::optional<EncodedPropertyStream>> encode_property_stream(const std::string& name, std::size_t rows,
                                                                        const PropertyValueAt& value_at, bool compress) {
  if (rows == 0) return std::nullopt;
  const auto schema = stream_schema(name);
  KORVEL_ASSIGN_OR_RETURN(const std::shared_ptr<arrow::Buffer> empty, empty_stream(name, schema));
  const std::size_t head = static_cast<std::size_t>(empty->size()) - kEndOfStreamBytes;

  // Each part is encoded on its own, side by side, and compressed into its frame at once: only the
  // parts being worked on are ever held uncompressed.
  const std::size_t part_count = (rows + kPartRows - 1) / kPartRows;
  const bool framed = compress && part_count > 1;
  std::vector<Part> parts(part_count);
  base::parallel_for(part_count, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      Part& part = parts[p];
      const auto encoded = [&]() -> EdgeResult<void> {
        if (p == 0) part.bytes.assign(empty->data(), empty->data() + head);
        const auto sink = std::make_shared<PartSink>(part.bytes, head);
        KORVEL_TRY(encode_part(name, schema, value_at, p * kPartRows, std::min(rows, (p + 1) * kPartRows), sink,
                               part.has_value));
        if (p + 1 == part_count) part.bytes.insert(part.bytes.end(), empty->data() + head, empty->data() + empty->size());
        if (!framed) return {};
        KORVEL_ASSIGN_OR_RETURN(EncodedPropertyStream frame, seal_property_stream(name, part.bytes, true));
        part.bytes = std::move(frame.bytes);
        return {};
      }();
      if (!encoded) part.error = std::move(encoded.error());
    }
  });
  // The first part that failed is the failure a walk in row order would meet.
  bool has_value = false;
  for (Part& part : parts) {
    if (part.error) return std::unexpected(std::move(*part.error));
    has_value = has_value || part.has_value;
  }
  if (!has_value) return std::nullopt;
  if (!framed) {
    std::vector<std::uint8_t> stream = std::move(parts[0].bytes);
    for (std::size_t p = 1; p < part_count; ++p) stream.insert(stream.end(), parts[p].bytes.begin(), parts[p].bytes.end());
    parts = {};
    KORVEL_ASSIGN_OR_RETURN(EncodedPropertyStream sealed, seal_property_stream(name, stream, compress));
    return std::optional<EncodedPropertyStream>(std::move(sealed));
  }
  // One frame per part, the schema message in the first and the end marker in the last, so that
  // one part's rows decode without the frames before it.
  EncodedPropertyStream sealed;
  sealed.codec = kCodecZstd;
  std::size_t size = 0;
  for (const Part& part : parts) size += part.bytes.size();
  sealed.bytes.reserve(size);
  for (Part& part : parts) {
    sealed.frame_starts.push_back(sealed.bytes.size());
    sealed.bytes.insert(sealed.bytes.end(), part.bytes.begin(), part.bytes.end());
    part.bytes = std::vector<std::uint8_t>();
  }
  return std::optional<EncodedPropertyStream>(std::move(sealed));
}

}  // namespace korvel::table
