// The key side-car of a node table: an optional object beside the table, written by the flush and
// found by a name derived from the table's ("<id>-nodes.keys" beside "<id>-nodes.parquet"), that
// answers what a read needing no property asks of a row (is the id there, its tombstone, labels,
// schema version and lsn) without touching the table's pages.
//
// Why it exists. The table's id column is dictionary-encoded, so the first read of any id in a row
// group decompresses that group's 1 MiB dictionary page of ids (and of lsns): an expansion to ten
// targets after an open spent nearly all its time there. The side-car keeps the same keys in
// blocks of a few hundred rows, each read and checked on its own, behind a small directory.
//
// Layout, little-endian, no padding:
//   magic "QXNKEY\0\0" (8) | version u32 = 1 | block_rows u32 | table_id (16) | table_size u64
//   | row_count u64 | min_key (16) | max_key (16) | directory_end u64 | class_count u32 | class_width u8
//   | class_count x (flags u8 (bit 0: tombstone), schema_version u64, label_count u32, label ids u32...)
//   | block_count u64 | block_count x (first id (16), offset u64, xxh3 u64 of the block's bytes)
//   | xxh3 u64 of every byte before it (directory_end is the offset right after this hash)
//   | blocks, back to back from directory_end to the end of the object.
// A block of n rows (block_rows each, the last what is left): lsn_base u64 | lsn_width u8
//   | n ids (16 each, strictly ascending) | n lsn offsets from lsn_base (lsn_width bytes each, 0, 1,
//   2, 4 or 8) | n class numbers (class_width bytes each, 0 when there is one class).
// A row's class is the (tombstone, schema version, label ids) it shares with others; label ids are
// kept as the table stores them. table_id, table_size, row_count, min_key and max_key tie the
// side-car to its table through the table's descriptor, so opening it reads nothing of the table.
//
// A reader never needs the side-car; one that fails any check is reported as a damaged artefact
// at its own path, never used.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/storage_error.h"
#include "korvel/core/write_records.h"
#include "korvel/table/node_columns.h"
#include "korvel/table/node_reader.h"

namespace korvel::table {

inline constexpr std::array<std::uint8_t, 8> kNodeKeysMagic = {'Q', 'X', 'N', 'K', 'E', 'Y', 0x00, 0x00};
inline constexpr std::uint32_t kNodeKeysVersion = 1;
// Small blocks keep a read of many scattered ids (the targets of a hub) from reading every block.
inline constexpr std::uint32_t kNodeKeysBlockRows = 512;
// The fixed part of the header, up to and including class_width.
inline constexpr std::size_t kNodeKeysFixedBytes = 8 + 4 + 4 + 16 + 8 + 8 + 16 + 16 + 8 + 4 + 1;

// The side-car's file name for the table file name `table_file` ("....parquet"); nothing for a
// name without that suffix.
std::optional<std::string> node_key_file_name(std::string_view table_file);

// Gathers the rows of a node table as its writer meets them and encodes its key side-car.
class NodeKeysBuilder {
 public:
  // Each live row's record, in row order (the node table writer's observer order).
  void add_live(const core::NodeWriteRecord& record);
  // The side-car of the table `table_id` holding `rows` (ascending ids; the live ones those given
  // to add_live, in the same order), whose object is `table_size` bytes long; empty for no rows.
  base::Bytes encode(std::span<const MemtableNodeRow> rows, const NodeIdBytes& table_id,
                     std::uint64_t table_size) const;

 private:
  struct Class {
    bool tombstone = false;
    std::uint64_t schema_version = 0;
    std::vector<std::uint32_t> labels;
    friend auto operator<=>(const Class&, const Class&) = default;
  };
  std::uint32_t class_of(Class c);
  std::vector<Class> classes_;
  std::map<Class, std::uint32_t> numbers_;  // of each class in classes_
  std::vector<std::uint32_t> live_classes_;  // one per live row, in row order
};

// What the side-car says of one row.
struct NodeKeyRow {
  std::uint64_t lsn = 0;
  bool tombstone = false;
  std::uint64_t schema_version = 0;
  std::span<const std::uint32_t> labels;  // into the index, which must outlive the row
};

// What ties a side-car to its table: the table's descriptor fields.
struct NodeKeysTie {
  NodeIdBytes table_id{};
  std::uint64_t table_size = 0;
  std::uint64_t row_count = 0;
  NodeIdBytes min_key{};
  NodeIdBytes max_key{};
};

// The opened directory of a key side-car; blocks are read on demand.
class NodeKeyIndex {
 public:
  // The length of the directory whose fixed header is `fixed` (at least kNodeKeysFixedBytes).
  // Corrupted at `path` for a header that is not a side-car's.
  static core::StorageResult<std::uint64_t> directory_end(std::span<const std::uint8_t> fixed, std::string_view path,
                                                          std::uint64_t object_size);
  // Decodes and checks the directory (the object's first `directory_end` bytes) against the
  // table's tie and the object's size.
  static core::StorageResult<NodeKeyIndex> open(std::span<const std::uint8_t> directory, std::string_view path,
                                                const NodeKeysTie& tie, std::uint64_t object_size);

  std::size_t block_count() const { return first_ids_.size(); }
  // The block that would hold `id`, or nothing when the id lies outside the table's range.
  std::optional<std::size_t> block_of(const NodeIdBytes& id) const;
  // The byte range [begin, end) of block `b` in the object.
  std::uint64_t block_begin(std::size_t b) const { return offsets_[b]; }
  std::uint64_t block_end(std::size_t b) const;

  // The row that any id of block `b` (as block_of tells) has, from the directory alone, when the
  // directory proves it without the block: every row of the table shares one class, and the
  // block's row count equals the number of ids from its first id up to the next block's first id
  // (or to the table's largest id, for the last block), so that its ascending ids are every one of
  // them. Ids handed out in runs (the UUIDs of consecutive integers) give such blocks. The
  // directory keeps no lsn: the row's reads 0, for a reader that meets one version of each id only.
  std::optional<NodeKeyRow> row_without_block(std::size_t b) const;

  // A block's bytes, checked against its hash and the directory.
  class Block {
   public:
    std::optional<NodeKeyRow> find(const NodeIdBytes& id) const;

   private:
    friend class NodeKeyIndex;
    const NodeKeyIndex* index_ = nullptr;
    base::Bytes bytes_;
    std::size_t rows_ = 0;
    std::uint64_t lsn_base_ = 0;
    std::uint8_t lsn_width_ = 0;
    std::size_t ids_at_ = 0, lsns_at_ = 0, classes_at_ = 0;
  };
  core::StorageResult<Block> block(std::size_t b, base::Bytes bytes) const;

  const std::string& path() const { return path_; }

 private:
  struct Class {
    bool tombstone = false;
    std::uint64_t schema_version = 0;
    std::vector<std::uint32_t> labels;
  };
  std::string path_;
  std::uint32_t block_rows_ = 0;
  std::uint64_t row_count_ = 0;
  std::uint64_t object_size_ = 0;
  NodeIdBytes max_key_{};
  std::uint8_t class_width_ = 0;
  std::vector<Class> classes_;
  std::vector<NodeIdBytes> first_ids_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> hashes_;
};

}  // namespace korvel::table
