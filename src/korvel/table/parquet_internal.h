// Private to the table layer: the glue between our byte buffers and Arrow/Parquet C++.
// Parquet C++ reports some failures by throwing; every call that may throw goes through
// `catching_parquet` so that nothing escapes into the engine.
#pragma once

#include <arrow/buffer.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <parquet/exception.h>

#include <memory>
#include <string>
#include <type_traits>

#include "korvel/base/bytes.h"

namespace korvel::table::parquet_glue {

// An Arrow buffer that keeps a `Bytes` alive and reads straight from it.
class BytesBuffer final : public arrow::Buffer {
 public:
  explicit BytesBuffer(base::Bytes bytes)
      : arrow::Buffer(bytes.data(), static_cast<std::int64_t>(bytes.size())), bytes_(std::move(bytes)) {}

 private:
  base::Bytes bytes_;
};

inline std::shared_ptr<arrow::Buffer> to_buffer(base::Bytes bytes) {
  return std::make_shared<BytesBuffer>(std::move(bytes));
}

inline base::Bytes to_bytes(std::shared_ptr<arrow::Buffer> buffer) {
  const auto* data = buffer->data();
  const auto size = static_cast<std::size_t>(buffer->size());
  return base::Bytes::borrow(std::move(buffer), data, size);
}

inline std::string status_text(const arrow::Status& status) { return status.ToString(); }

// Runs `fn` (returning a Status or a Result) and turns a thrown Parquet exception into a Status.
template <class Fn>
auto catching_parquet(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const parquet::ParquetStatusException& e) {
    return e.status();
  } catch (const parquet::ParquetException& e) {
    return arrow::Status::IOError(e.what());
  } catch (const std::exception& e) {
    return arrow::Status::UnknownError(e.what());
  }
}

}  // namespace korvel::table::parquet_glue

#include <parquet/arrow/schema.h>

#include <vector>

namespace korvel::table::parquet_glue {

// The Parquet leaf columns that make up one top-level field, in schema order.
inline void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.children.empty()) {
    if (field.column_index >= 0) out.push_back(field.column_index);
    return;
  }
  for (const auto& child : field.children) collect_leaves(child, out);
}

inline std::vector<int> leaves_of_fields(const parquet::arrow::SchemaManifest& manifest,
                                         const std::vector<int>& fields) {
  std::vector<int> leaves;
  for (int f : fields)
    if (f >= 0 && static_cast<std::size_t>(f) < manifest.schema_fields.size())
      collect_leaves(manifest.schema_fields[f], leaves);
  return leaves;
}

}  // namespace korvel::table::parquet_glue

#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/properties.h>

#include "korvel/table/node_reader_properties.h"

namespace korvel::table::parquet_glue {

// A Parquet-to-Arrow reader over a table held in memory (the footer is parsed, no page read).
inline arrow::Result<std::unique_ptr<parquet::arrow::FileReader>> open_arrow_reader(const base::Bytes& bytes) {
  return catching_parquet([&]() -> arrow::Result<std::unique_ptr<parquet::arrow::FileReader>> {
    parquet::arrow::FileReaderBuilder builder;
    ARROW_RETURN_NOT_OK(builder.Open(std::make_shared<arrow::io::BufferReader>(to_buffer(bytes)), node_sst_reader_properties()));
    return builder.memory_pool(scan_memory_pool())->Build();
  });
}

// Every batch of a batch reader, in order.
inline arrow::Status read_all_batches(arrow::RecordBatchReader& reader,
                                      std::vector<std::shared_ptr<arrow::RecordBatch>>& out) {
  return catching_parquet([&]() -> arrow::Status {
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      ARROW_RETURN_NOT_OK(reader.ReadNext(&batch));
      if (!batch) return arrow::Status::OK();
      out.push_back(std::move(batch));
    }
  });
}

}  // namespace korvel::table::parquet_glue
