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

// Where a part's batches go: counted only, to size the stream, then written into their place in
// it. A part's writer begins with the schema message, which the whole stream carries once, so the
// first `skip` bytes are dropped; a part that would outgrow its measured place fails instead.
class PartSink : public arrow::io::OutputStream {
 public:
  PartSink(std::uint8_t* place, std::size_t capacity, std::size_t skip)
      : place_(place), capacity_(capacity), skip_(skip) {}

  arrow::Status Write(const void* data, std::int64_t nbytes) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    auto n = static_cast<std::size_t>(nbytes);
    position_ += n;
    const std::size_t dropped = std::min(skip_, n);
    skip_ -= dropped;
    bytes += dropped;
    n -= dropped;
    if (n == 0) return arrow::Status::OK();
    if (place_ != nullptr) {
      if (n > capacity_ - written_) return arrow::Status::Invalid("part outgrew its measured size");
      std::memcpy(place_ + written_, bytes, n);
    }
    written_ += n;
    return arrow::Status::OK();
  }
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<std::int64_t> Tell() const override { return static_cast<std::int64_t>(position_); }

  std::size_t written() const { return written_; }

 private:
  std::uint8_t* place_;  // null while only counting
  std::size_t capacity_;
  std::size_t skip_;
  std::size_t written_ = 0;
  std::size_t position_ = 0;
  bool closed_ = false;
};

struct Part {
  std::size_t bytes = 0;  // of its batches
  bool has_value = false;
  std::optional<core::StorageError> error;
};

// Encodes the batches of rows [begin, end) into `sink`. The builder is reserved for a batch before
// each one, as the one-at-a-time builder does, so both passes over a part make the same batches.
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

  // Two passes over each part, side by side: the first only measures its batches, the second
  // writes them straight into their place in the stream. Building a batch twice costs less than
  // holding every part apart and copying it in: fresh memory is what is dear here.
  const std::size_t part_count = (rows + kPartRows - 1) / kPartRows;
  std::vector<Part> parts(part_count);
  const auto each_part = [&](const auto& run) {
    base::parallel_for(part_count, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p)
        if (auto done = run(p, p * kPartRows, std::min(rows, (p + 1) * kPartRows)); !done)
          parts[p].error = std::move(done.error());
    });
  };
  each_part([&](std::size_t p, std::size_t begin, std::size_t end) -> EdgeResult<void> {
    const auto counter = std::make_shared<PartSink>(nullptr, 0, head);
    KORVEL_TRY(encode_part(name, schema, value_at, begin, end, counter, parts[p].has_value));
    parts[p].bytes = counter->written();
    return {};
  });
  // The first part that failed is the failure a walk in row order would meet.
  bool has_value = false;
  std::vector<std::size_t> at(part_count + 1, head);
  for (std::size_t p = 0; p < part_count; ++p) {
    if (parts[p].error) return std::unexpected(std::move(*parts[p].error));
    has_value = has_value || parts[p].has_value;
    at[p + 1] = at[p] + parts[p].bytes;
  }
  if (!has_value) return std::nullopt;

  const std::size_t total = at[part_count] + kEndOfStreamBytes;
  const auto whole = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  std::memcpy(whole.get(), empty->data(), head);
  each_part([&](std::size_t p, std::size_t begin, std::size_t end) -> EdgeResult<void> {
    const auto place = std::make_shared<PartSink>(whole.get() + at[p], parts[p].bytes, head);
    bool unused = false;
    KORVEL_TRY(encode_part(name, schema, value_at, begin, end, place, unused));
    if (place->written() != parts[p].bytes)
      return edge_invariant(fmt::format("ipc write ({}): part of {} bytes wrote {}", name, parts[p].bytes, place->written()));
    return {};
  });
  for (Part& part : parts)
    if (part.error) return std::unexpected(std::move(*part.error));
  std::memcpy(whole.get() + at[part_count], empty->data() + head, kEndOfStreamBytes);
  const std::span<const std::uint8_t> stream(whole.get(), total);
  if (!compress || part_count == 1) {
    KORVEL_ASSIGN_OR_RETURN(EncodedPropertyStream sealed, seal_property_stream(name, stream, compress));
    return std::optional<EncodedPropertyStream>(std::move(sealed));
  }
  // One frame per part, the schema message in the first and the end marker in the last, so that
  // one part's rows decode without the frames before it.
  std::vector<EdgeResult<EncodedPropertyStream>> frames(part_count);
  base::parallel_for(part_count, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const std::size_t begin = p == 0 ? 0 : at[p];
      const std::size_t end = p + 1 == part_count ? total : at[p + 1];
      frames[p] = seal_property_stream(name, stream.subspan(begin, end - begin), true);
    }
  });
  EncodedPropertyStream sealed;
  sealed.codec = kCodecZstd;
  std::size_t size = 0;
  for (auto& frame : frames) {
    if (!frame) return std::unexpected(std::move(frame.error()));
    size += frame->bytes.size();
  }
  sealed.bytes.reserve(size);
  for (auto& frame : frames) {
    sealed.frame_starts.push_back(sealed.bytes.size());
    sealed.bytes.insert(sealed.bytes.end(), frame->bytes.begin(), frame->bytes.end());
    frame->bytes = {};
  }
  return std::optional<EncodedPropertyStream>(std::move(sealed));
}

}  // namespace korvel::table
