// Record batches and Parquet files built by the bulk-load tests themselves.
#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel::storage::testing {

// A column given as Arrow JSON text, e.g. {"n", arrow::int32(), "[1, null, 3]"}.
struct ColumnSpec {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;
};

inline std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return array.ok() ? *array : nullptr;
}

inline std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<ColumnSpec>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& c : columns) {
    fields.push_back(arrow::field(c.name, c.type));
    arrays.push_back(array_of(c.type, c.json));
  }
  const std::int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// The 16 ASCII bytes of `text` (exactly 16 characters) as a node id: ids written as JSON strings.
inline core::NodeId ascii_id(std::string_view text) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16 && i < text.size(); ++i) b[i] = static_cast<std::uint8_t>(text[i]);
  return core::NodeId::from_bytes(b);
}

// "id-000000000042": a 16-character id text for row i.
inline std::string row_id(int i) {
  std::string digits = std::to_string(i);
  return "id-" + std::string(13 - digits.size(), '0') + digits;
}

// A JSON array of `n` row ids, with null at the positions in `nulls`.
inline std::string id_json(int n, const std::vector<int>& nulls = {}) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += std::find(nulls.begin(), nulls.end(), i) != nulls.end() ? "null" : "\"" + row_id(i) + "\"";
  }
  return out + "]";
}

inline std::string int_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + std::to_string(i);
  return out + "]";
}

// A directory of its own per test, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const char* root = std::getenv("KORVEL_TEST_TMP");
    path_ = std::filesystem::path(root ? root : std::filesystem::temp_directory_path().string()) /
            ("parquet-load-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes the batch as a Parquet file with at most `row_group_rows` rows per row group, keeping the
// Arrow schema so that types without a Parquet equivalent (FixedSizeList, LargeUtf8) come back.
inline void write_parquet(const std::string& path, const std::shared_ptr<arrow::RecordBatch>& batch,
                          std::int64_t row_group_rows = 1 << 20) {
  auto table = arrow::Table::FromRecordBatches({batch});
  ASSERT_TRUE(table.ok()) << table.status().ToString();
  auto sink = arrow::io::FileOutputStream::Open(path);
  ASSERT_TRUE(sink.ok()) << sink.status().ToString();
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto status = parquet::arrow::WriteTable(**table, arrow::default_memory_pool(), *sink, row_group_rows,
                                           parquet::default_writer_properties(), arrow_props);
  ASSERT_TRUE(status.ok()) << status.ToString();
  ASSERT_TRUE((*sink)->Close().ok());
}

}  // namespace korvel::storage::testing
