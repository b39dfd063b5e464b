// Reads a node table straight from the object store without fetching the whole object: the footer
// and metadata come from one read of the object's last 256 KiB (a second read only when the
// metadata is longer), and the column chunks of one read step arrive through one multi-range get.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/storage_error.h"
#include "korvel/store/object_store.h"
#include "korvel/table/node_reader.h"

namespace arrow {
class RecordBatch;
namespace io {
class RandomAccessFile;
}
}  // namespace arrow
namespace parquet {
class FileMetaData;
}

namespace korvel::table {

inline constexpr std::uint64_t kMetadataPrefetchBytes = 262144;

// A failure of the Parquet layer while reading through the store. Callers wrap it in their own
// message; the kinds follow the Parquet reader's own distinction.
struct ParquetReadError {
  enum class Kind { EndOfFile, General, External };
  Kind kind_ = Kind::General;
  std::string message_;
  std::optional<store::StoreError> store_error_;  // set for External

  std::string display() const;
  friend bool operator==(const ParquetReadError&, const ParquetReadError&) = default;
};

template <class T>
using ParquetReadResult = std::expected<T, ParquetReadError>;

// The decoded footer of a table and, when the file has page indexes, the bytes that hold them.
struct NodeSstMetadata {
  std::shared_ptr<parquet::FileMetaData> file_;
  std::uint64_t page_index_offset_ = 0;
  base::Bytes page_index_bytes_;

  // row_group_id_ranges(*file_), worked out on first use and kept: point reads select row groups
  // on every lookup, and decoding the statistics again each time costs more than the row search.
  // `file_` must be set before the first call.
  const core::StorageResult<std::vector<RowGroupIdRange>>& row_group_id_ranges() const;

 private:
  mutable std::once_flag ranges_once_;
  mutable std::optional<core::StorageResult<std::vector<RowGroupIdRange>>> ranges_;
};

// select_row_groups_for_ids over the metadata's kept row-group ranges.
core::StorageResult<std::vector<int>> select_row_groups_for_ids(const NodeSstMetadata& metadata,
                                                                std::span<const NodeIdBytes> ids);

// One reader per read of one table object. It never stores the metadata it loads: the caller
// keeps it and may hand it to a later reader.
class NodeSstObjectReader {
 public:
  NodeSstObjectReader(std::shared_ptr<store::ObjectStore> store, store::ObjectPath path,
                      std::uint64_t file_size,
                      std::shared_ptr<const NodeSstMetadata> metadata = nullptr);

  // One ranged get of [start, end).
  ParquetReadResult<base::Bytes> get_bytes(store::ByteRange range) const;
  // One multi-range get; one buffer per range, in order.
  ParquetReadResult<std::vector<base::Bytes>> get_byte_ranges(
      const std::vector<store::ByteRange>& ranges) const;
  // The metadata handed in, without I/O; otherwise loaded by read_node_sst_metadata.
  ParquetReadResult<std::shared_ptr<const NodeSstMetadata>> get_metadata() const;

  // Reads the given row groups (all of them when empty is not wanted: pass every index) and the
  // given top-level columns (all when absent): the metadata, then every column chunk needed in
  // one multi-range get, then decoding from memory.
  ParquetReadResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_row_groups(
      const std::vector<int>& row_groups, const std::optional<std::vector<int>>& columns) const;

  // The object as an Arrow random-access file over ranged gets, for callers that drive a Parquet
  // reader themselves.
  std::shared_ptr<arrow::io::RandomAccessFile> random_access_file() const;

  const store::ObjectPath& path() const { return path_; }
  std::uint64_t file_size() const { return file_size_; }

 private:
  std::shared_ptr<store::ObjectStore> store_;
  store::ObjectPath path_;
  std::uint64_t file_size_;
  std::shared_ptr<const NodeSstMetadata> metadata_;
};

// The footer load: one suffix read, a second read for metadata longer than the suffix, and one
// more for page indexes the suffix does not cover.
ParquetReadResult<std::shared_ptr<const NodeSstMetadata>> read_node_sst_metadata(
    const NodeSstObjectReader& reader, std::uint64_t file_size);

}  // namespace korvel::table
