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

namespace korvel::table {
namespace {

// Batches per part: enough that a part's fixed cost (its own writer and schema message) is
// small beside its values, few enough that a million-edge stream splits across every core.
constexpr std::size_t kPartBatches = 64;
constexpr std::size_t kPartRows = kPartBatches * kPropertyBatchRows;
// An IPC stream ends with a continuation marker and a zero length.
constexpr std::size_t kEndOfStreamBytes = 8;
constexpr std::size_t kMinPartBuffer = 4096;

arrow::ipc::IpcWriteOptions write_options() {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  return options;
}

// One part's stream: its schema message, its batches, the end marker. Every part starts like the
// whole stream, so the batches are what lies between the schema message and the marker.
struct Part {
  std::shared_ptr<arrow::Buffer> stream;
  bool has_value = false;
  std::optional<core::StorageError> error;
};

EdgeResult<void> encode_part(const std::string& name, const std::shared_ptr<arrow::Schema>& schema,
                             const PropertyValueAt& value_at, std::size_t begin, std::size_t end,
                             std::size_t expected_bytes, Part& part) {
  // The builder is reserved for a batch before each one, as the one-at-a-time builder does: a
  // batch's bytes depend on nothing else.
  arrow::StringBuilder pending;
  const auto batch_error = [&](const arrow::Status& st) {
    return edge_invariant(fmt::format("property batch ({}): {}", name, st.ToString()));
  };
  if (auto st = pending.Reserve(static_cast<std::int64_t>(kPropertyBatchRows)); !st.ok()) return batch_error(st);
  const auto writer_error = [&](const arrow::Status& st) {
    return edge_invariant(fmt::format("ipc writer ({}): {}", name, st.ToString()));
  };
  auto opened = arrow::io::BufferOutputStream::Create(
      static_cast<std::int64_t>(std::max<std::size_t>(expected_bytes, kMinPartBuffer)));
  if (!opened.ok()) return writer_error(opened.status());
  std::shared_ptr<arrow::io::BufferOutputStream> sink = *opened;
  auto made = arrow::ipc::MakeStreamWriter(sink, schema, write_options());
  if (!made.ok()) return writer_error(made.status());
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer = *made;

  for (std::size_t batch = begin; batch < end; batch += kPropertyBatchRows) {
    const std::size_t batch_end = std::min(end, batch + kPropertyBatchRows);
    for (std::size_t row = batch; row < batch_end; ++row) {
      const std::optional<std::string_view> value = value_at(row);
      part.has_value = part.has_value || value.has_value();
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
  if (auto st = writer->Close(); !st.ok()) return edge_invariant(fmt::format("ipc finish ({}): {}", name, st.ToString()));
  auto finished = sink->Finish();
  if (!finished.ok())
    return edge_invariant(fmt::format("ipc into_inner ({}): {}", name, finished.status().ToString()));
  part.stream = *finished;
  return {};
}

// The schema message as every stream of this schema begins with it.
EdgeResult<std::shared_ptr<arrow::Buffer>> empty_stream(const std::string& name,
                                                        const std::shared_ptr<arrow::Schema>& schema) {
  const auto writer_error = [&](const arrow::Status& st) {
    return edge_invariant(fmt::format("ipc writer ({}): {}", name, st.ToString()));
  };
  auto opened = arrow::io::BufferOutputStream::Create(kMinPartBuffer);
  if (!opened.ok()) return writer_error(opened.status());
  auto made = arrow::ipc::MakeStreamWriter(*opened, schema, write_options());
  if (!made.ok()) return writer_error(made.status());
  if (auto st = (*made)->Close(); !st.ok()) return edge_invariant(fmt::format("ipc finish ({}): {}", name, st.ToString()));
  auto finished = (*opened)->Finish();
  if (!finished.ok())
    return edge_invariant(fmt::format("ipc into_inner ({}): {}", name, finished.status().ToString()));
  return *finished;
}

}  // namespace

EdgeResult<std::optional<EncodedPropertyStream>> encode_property_stream(const std::string& name, std::size_t rows,
                                                                        const PropertyValueAt& value_at, bool compress,
                                                                        std::size_t expected_bytes) {
  if (rows == 0) return std::nullopt;
  const auto schema = arrow::schema({arrow::field(name, arrow::utf8(), /*nullable=*/true)});
  KORVEL_ASSIGN_OR_RETURN(const std::shared_ptr<arrow::Buffer> empty, empty_stream(name, schema));
  const std::size_t head = static_cast<std::size_t>(empty->size()) - kEndOfStreamBytes;

  const std::size_t part_count = (rows + kPartRows - 1) / kPartRows;
  const std::size_t part_expected = expected_bytes == 0 ? 0 : expected_bytes / part_count + head + 4096;
  std::vector<Part> parts(part_count);
  base::parallel_for(part_count, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const std::size_t begin = p * kPartRows;
      if (auto done = encode_part(name, schema, value_at, begin, std::min(rows, begin + kPartRows), part_expected,
                                  parts[p]);
          !done)
        parts[p].error = std::move(done.error());
    }
  });
  // The first part that failed is the failure a walk in row order would meet.
  bool has_value = false;
  std::size_t total = static_cast<std::size_t>(empty->size());
  for (Part& part : parts) {
    if (part.error) return std::unexpected(std::move(*part.error));
    has_value = has_value || part.has_value;
    total += static_cast<std::size_t>(part.stream->size()) - head - kEndOfStreamBytes;
  }
  if (!has_value) return std::nullopt;

  // The parts' batches laid end to end between one schema message and one end marker; each part
  // copies its own batches into place.
  const auto whole = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  std::memcpy(whole.get(), empty->data(), head);
  std::vector<std::size_t> at(part_count + 1, head);
  for (std::size_t p = 0; p < part_count; ++p)
    at[p + 1] = at[p] + static_cast<std::size_t>(parts[p].stream->size()) - head - kEndOfStreamBytes;
  base::parallel_for(part_count, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      std::memcpy(whole.get() + at[p], parts[p].stream->data() + head, at[p + 1] - at[p]);
      parts[p].stream.reset();
    }
  });
  std::memcpy(whole.get() + at[part_count], empty->data() + head, kEndOfStreamBytes);
  KORVEL_ASSIGN_OR_RETURN(EncodedPropertyStream sealed,
                          seal_property_stream(name, std::span<const std::uint8_t>(whole.get(), total), compress));
  return std::optional<EncodedPropertyStream>(std::move(sealed));
}

}  // namespace korvel::table
