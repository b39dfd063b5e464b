// The run of edges of one key in an edge table object, read through ranged gets instead of
// fetching the object: the header, the footer (one read of the object's tail), the fence index,
// one window of keys, the key's two offsets values and its partner block, then only its edges'
// LSNs and tombstone bits. An edge's LSN, tombstone bit and property rows are addressed by its
// edge index, the sum of the partner counts of every key before it; it is worked out only when
// something needs it (LSNs that differ, a tombstone section, property rows) by counting the blocks
// on the shorter side of the key's block.
//
// Every byte read is checked before it is used: the footer against its hash, a section read whole
// (the fence index, a property stream) against the section's hash, and a part of a section against
// the chunk hashes that hold it (tables of format minor 1). In a table without chunk hashes the
// section that holds a part is read whole once and checked against its hash. A chunk or section
// found good is remembered for the life of the opened table, so later reads of it read no more than
// they need. Whatever checked bytes still leave inconsistent is not judged here: the lookup answers
// `NeedsWholeTable` and the caller reads the table whole, whose reader names the damage. Every
// error names the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string_view>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/store/object_store.h"
#include "korvel/table/edge_chunk_hashes.h"
#include "korvel/table/edge_footer.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/fence_index.h"
#include "korvel/table/prop_stream_cursor.h"
#include "korvel/table/prop_stream_reader.h"

namespace korvel::table {

// How far into the object the first read of the footer reaches; a longer footer takes a second.
inline constexpr std::uint64_t kEdgeFooterPrefetchBytes = 16384;
// Keys between two edge indexes an opened table keeps.
inline constexpr std::uint64_t kEdgeIndexStride = 256;

struct EdgeProbeLookup {
  enum class Outcome { Absent, Found, NeedsWholeTable };
  Outcome outcome = Outcome::Absent;
  // For Found: partners, LSNs and tombstone flags; `first_edge` is meaningful only when the
  // lookup was asked for the edge index (or needed it for LSNs or tombstones).
  EdgeLookup edges;
  bool has_edge_index = false;
};

class EdgeTableProbe {
 public:
  // Reads and checks the header, the footer and the fence index of the object at `path`, and its
  // edge-index side-car when there is one. Damage is refused with the words of the whole-table
  // reader, a damaged side-car as a corrupted artefact at its own path; a store failure is an
  // object-store error.
  static core::StorageResult<EdgeTableProbe> open(std::shared_ptr<store::ObjectStore> store, store::ObjectPath path);

  // The run of `key`. With `want_edge_index` the answer carries the edge index of its first
  // partner, for reading property rows.
  core::StorageResult<EdgeProbeLookup> lookup(const core::NodeId& key, bool want_edge_index) const;

  // Rows [first_row, first_row + row_count) of the stream called `name`, read as stream_rows
  // reads them; nothing when the table has no such stream.
  core::StorageResult<std::optional<PropertyColumn>> read_property_rows(std::string_view name, std::uint64_t first_row,
                                                                        std::uint64_t row_count) const;
  // The stored bytes of that stream (the whole section, checked), for decoding it a part at a
  // time; nothing when the table has no such stream.
  core::StorageResult<std::optional<StoredStream>> property_stream(std::string_view name) const;
  // A reader of that stream's rows: through the frames its edge-index side-car lists when it has
  // one for the stream (reading nothing yet), else over the whole section as property_stream
  // reads it. Null when the table has no such stream.
  core::StorageResult<std::unique_ptr<StreamRowReader>> stream_rows(std::string_view name) const;

  // The table's edge-index side-car, or null when it has none.
  const std::shared_ptr<const EdgeIndexSidecar>& edge_index() const { return index_; }

  const EdgeFooter& footer() const { return footer_; }
  // Memory the opened table holds for its checks: the chunk hashes and what was found good.
  std::uint64_t check_bytes() const;
  std::uint64_t file_size() const { return size_; }
  bool has_property_streams() const;

 private:
  EdgeTableProbe() = default;
  // Everything open checks, with the table's own words (named after the object by open).
  core::StorageResult<void> open_checks();
  core::StorageResult<EdgeProbeLookup> lookup_run(const core::NodeId& key, bool want_edge_index) const;
  core::StorageResult<std::unique_ptr<StreamRowReader>> stream_rows_of(std::string_view name) const;
  // Reads the side-car, when the table has one, and takes its marks as known edge indexes.
  core::StorageResult<void> load_edge_index(std::uint64_t footer_hash);
  // Bytes [start, end) of the object; a store that returns fewer is reported as a truncated object.
  core::StorageResult<base::Bytes> read(std::uint64_t start, std::uint64_t end) const;
  // The same bytes, inside the body, checked (see the file comment) before they are returned.
  core::StorageResult<base::Bytes> read_checked(std::uint64_t start, std::uint64_t end) const;
  core::StorageResult<base::Bytes> read_checked_chunks(const EdgeChunkHashes::Chunks& chunks, std::uint64_t start,
                                                       std::uint64_t end) const;
  core::StorageResult<base::Bytes> read_checked_section(std::uint64_t start, std::uint64_t end) const;
  // Section `index` read whole and checked against its hash.
  core::StorageResult<base::Bytes> read_verified_section(std::size_t index) const;
  // Reads the chunk hashes section, when the table has one.
  core::StorageResult<void> load_chunk_hashes();
  // `result` with its error named after this object.
  template <class T>
  core::StorageResult<T> named(core::StorageResult<T> result) const;
  // The edge index of key `o`, whose block starts at `begin` in the partners section; nothing
  // when the counts read do not add up.
  core::StorageResult<std::optional<std::uint64_t>> edge_index_of(std::uint64_t o, std::uint64_t begin) const;

  // Edge indexes learnt by earlier lookups: the edge index and partner block offset of every
  // kEdgeIndexStride-th key, from key 0 as far as some lookup has counted. A lookup counts from
  // the last known one before its key instead of from key 0, and extends them on its way.
  struct KnownIndexes {
    std::mutex mu;
    std::vector<std::uint64_t> edges{0};   // of key j * kEdgeIndexStride
    std::vector<std::uint64_t> blocks{0};  // its block's position in the partners section
  };
  std::shared_ptr<KnownIndexes> known_ = std::make_shared<KnownIndexes>();

  // Which chunks (or, without chunk hashes, sections) were found good; shared with the copies of
  // the opened table and the stream readers made from it.
  struct Checked {
    explicit Checked(std::size_t units)
        : words((units + 63) / 64), good(std::make_unique<std::atomic<std::uint64_t>[]>(words)) {}
    bool is_good(std::uint64_t unit) const {
      return (good[unit / 64].load(std::memory_order_acquire) >> (unit % 64)) & 1;
    }
    void set_good(std::uint64_t unit) { good[unit / 64].fetch_or(std::uint64_t{1} << (unit % 64), std::memory_order_acq_rel); }
    std::size_t words;
    std::unique_ptr<std::atomic<std::uint64_t>[]> good;
  };
  std::optional<EdgeChunkHashes> chunks_;
  std::shared_ptr<Checked> checked_;

  std::shared_ptr<store::ObjectStore> store_;
  store::ObjectPath path_;
  std::uint64_t size_ = 0;
  EdgeFooter footer_;
  std::optional<FenceIndex> fence_;
  // Shared with the stream readers made from its frame lists, which may outlive the table.
  std::shared_ptr<const EdgeIndexSidecar> index_;
};

}  // namespace korvel::table
