// The shared caches of table objects and what is decoded from them: whole objects (table files
// and side-cars), decoded row groups of node tables, parsed node-table metadata and opened edge
// tables, with the counters reported to users. One set exists per process and one per client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/read/cache_keys.h"
#include "korvel/read/derived_cache.h"
#include "korvel/read/lru_cache.h"

namespace arrow {
class RecordBatch;
}
namespace korvel::table {
class NodeKeyIndex;
struct NodeSstMetadata;
class EdgeSstReader;
class BloomSidecarFilter;
}  // namespace korvel::table

namespace korvel::read {

struct EdgeStreams;

// The record batches of one row group of one node table, never changed once built.
struct DecodedRowGroup {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // In-memory size of every column array of every batch, and room for the id index below.
  std::uint64_t bytes = 0;

  // A row's id and place, for finding the rows of a few ids without a pass over every row.
  struct IdRow {
    core::NodeId id;
    std::uint32_t batch = 0;
    std::uint32_t row = 0;
  };
  // Every row by id (then by place), built at the first call; empty where an id cannot be read,
  // and `find_ids` (the caller's reader of the batches' ids) builds nothing then.
  const std::vector<IdRow>& id_index(
      const std::function<bool(const arrow::RecordBatch&, std::vector<core::NodeId>&)>& find_ids) const;

  static std::shared_ptr<const DecodedRowGroup> make(std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

 private:
  mutable std::once_flag index_once_;
  mutable std::vector<IdRow> index_;
};

struct CacheStats {
  std::atomic<std::uint64_t> sst_hits{0}, sst_misses{0}, sst_inserts{0};
  std::atomic<std::uint64_t> node_meta_hits{0}, node_meta_misses{0}, node_meta_inserts{0};
  std::atomic<std::uint64_t> edge_stream_hits{0}, edge_stream_misses{0}, edge_stream_inserts{0};
  std::atomic<std::uint64_t> edge_reader_hits{0}, edge_reader_misses{0}, edge_reader_inserts{0};
  std::atomic<std::uint64_t> rg_hits{0}, rg_misses{0}, rg_inserts{0};
  std::atomic<std::uint64_t> bloom_hits{0}, bloom_misses{0}, bloom_inserts{0};
  std::atomic<std::uint64_t> node_keys_hits{0}, node_keys_misses{0}, node_keys_inserts{0};
};

// What a node table's key side-car gave when it was first looked for: its opened directory, or
// nothing when the table has none.
struct NodeKeysEntry {
  std::shared_ptr<const table::NodeKeyIndex> index;
};

inline void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// An unbounded map from object to a shared immutable value, emptied only by pruning.
template <class V>
class PathKeyedMap {
 public:
  std::shared_ptr<const V> get(const ObjectKey& key, std::atomic<std::uint64_t>& hits,
                               std::atomic<std::uint64_t>& misses) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      bump(misses);
      return nullptr;
    }
    bump(hits);
    return it->second;
  }
  void insert(ObjectKey key, std::shared_ptr<const V> value, std::atomic<std::uint64_t>& inserts) {
    bump(inserts);
    std::lock_guard lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  void prune(std::uint64_t store, std::string_view prefix, const std::unordered_set<std::string>& live) {
    std::lock_guard lock(mu_);
    std::erase_if(map_, [&](const auto& entry) {
      const ObjectKey& k = entry.first;
      return k.store == store && path_in_namespace(k.path, prefix) && !live.contains(k.path);
    });
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<ObjectKey, std::shared_ptr<const V>, ObjectKeyHash> map_;
};

class CacheSet {
 public:
  struct ObjectWeight {
    std::uint64_t operator()(const ObjectKey& k, const base::Bytes& b) const { return k.path.size() + b.size(); }
  };
  struct RowGroupWeight {
    std::uint64_t operator()(const RowGroupKey& k, const std::shared_ptr<const DecodedRowGroup>& g) const {
      return k.path.size() + 8 + g->bytes;
    }
  };
  // Whole objects and decoded row groups are few and large: one shard each, so that one of them
  // may take the whole budget (with eight, anything past an eighth was never kept, and every read
  // of a large table went back to the store and decoded again).
  using SstCache = ShardedLruCache<ObjectKey, base::Bytes, ObjectWeight, ObjectKeyHash, 1>;
  using DecodedRowGroupCache =
      ShardedLruCache<RowGroupKey, std::shared_ptr<const DecodedRowGroup>, RowGroupWeight, RowGroupKeyHash, 1>;
  using NodeMetaCache = PathKeyedMap<table::NodeSstMetadata>;
  using EdgeReaderCache = PathKeyedMap<table::EdgeSstReader>;
  using EdgeStreamCache = PathKeyedMap<EdgeStreams>;
  using BloomCache = PathKeyedMap<table::BloomSidecarFilter>;
  using NodeKeysCache = PathKeyedMap<NodeKeysEntry>;

  // Capacities of 0 are taken as 1. Without a derived capacity the derived cache gets the
  // table-object cache's.
  static std::shared_ptr<CacheSet> build(std::uint64_t sst_capacity, std::uint64_t row_group_capacity);
  static std::shared_ptr<CacheSet> build(std::uint64_t sst_capacity, std::uint64_t row_group_capacity,
                                         std::uint64_t derived_capacity);
  CacheSet(std::uint64_t sst_capacity, std::uint64_t row_group_capacity, std::uint64_t derived_capacity)
      : sst_(sst_capacity), row_groups_(row_group_capacity), derived_(derived_capacity) {}

  std::optional<base::Bytes> sst_get(const ObjectKey& key);
  void sst_insert(ObjectKey key, base::Bytes bytes);
  std::shared_ptr<const DecodedRowGroup> row_group_get(const RowGroupKey& key);
  // The same without counting a hit or a miss: a second look after waiting for another reader.
  std::shared_ptr<const DecodedRowGroup> row_group_peek(const RowGroupKey& key);
  void row_group_insert(RowGroupKey key, std::shared_ptr<const DecodedRowGroup> group);
  std::shared_ptr<const table::NodeSstMetadata> node_meta_get(const ObjectKey& key);
  void node_meta_insert(ObjectKey key, std::shared_ptr<const table::NodeSstMetadata> meta);
  std::shared_ptr<const table::EdgeSstReader> edge_reader_get(const ObjectKey& key);
  void edge_reader_insert(ObjectKey key, std::shared_ptr<const table::EdgeSstReader> reader);
  std::shared_ptr<const EdgeStreams> edge_stream_get(const ObjectKey& key);
  void edge_stream_insert(ObjectKey key, std::shared_ptr<const EdgeStreams> streams);
  // Parsed bloom side-cars, keyed by the path of the table they belong to (so pruning by live
  // table paths drops them with their table).
  std::shared_ptr<const table::BloomSidecarFilter> bloom_get(const ObjectKey& table_key);
  void bloom_insert(ObjectKey table_key, std::shared_ptr<const table::BloomSidecarFilter> bloom);
  // Key side-cars of node tables, keyed by the table's path like the blooms.
  std::shared_ptr<const NodeKeysEntry> node_keys_get(const ObjectKey& table_key);
  void node_keys_insert(ObjectKey table_key, std::shared_ptr<const NodeKeysEntry> entry);

  // Counts one read of row group `key` from its data pages alone and answers how many there were,
  // this one included: a group read that way often enough is then decoded whole and kept.
  std::uint32_t count_page_read(const RowGroupKey& key);

  // After a flush: drops from the path-keyed maps, and the derived pieces built from one table,
  // every entry of this store's namespace `prefix` whose table path is not among `live`. The
  // weighted caches age out by themselves.
  void prune(std::uint64_t store, std::string_view prefix, const std::unordered_set<std::string>& live);

  // The weight held by the table-object cache, shard by shard.
  std::uint64_t sst_usage() const { return sst_.usage(); }

  CacheStats& stats() { return stats_; }
  const CacheStats& stats() const { return stats_; }
  SstCache& sst_cache() { return sst_; }
  DecodedRowGroupCache& row_group_cache() { return row_groups_; }
  NodeMetaCache& node_meta() { return node_meta_; }
  // What the searches, label columns and graph projections derive from tables, within a budget
  // of its own (derived_cache_budget in cache_config.h).
  DerivedCache& derived() { return derived_; }

 private:
  SstCache sst_;
  DecodedRowGroupCache row_groups_;
  NodeMetaCache node_meta_;
  EdgeReaderCache edge_readers_;
  EdgeStreamCache edge_streams_;
  BloomCache blooms_;
  NodeKeysCache node_keys_;
  DerivedCache derived_;
  CacheStats stats_;
  std::mutex page_reads_mutex_;
  std::unordered_map<RowGroupKey, std::uint32_t, RowGroupKeyHash> page_reads_;
};

}  // namespace korvel::read
