/*
 * Keeps in memory what reads have fetched, decoded or parsed from tables, for later reads to
 * reuse. The getters look a piece up by its key and, row_group_peek aside, count a hit or a miss;
 * on a miss the caller builds the piece and hands it to the matching insert. A decoded row group
 * also carries an id index, built on first use. prune drops pieces whose tables are no longer live
 * in a namespace.
 */
#include "korvel/read/cache_set.h"

#include <algorithm>
#include <tuple>

#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>

#include "korvel/table/bloom.h"

namespace korvel::read {

std::shared_ptr<const DecodedRowGroup> DecodedRowGroup::make(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  // The size is settled here because the id index is built later, inside a const call that cannot
  // add to it. TotalBufferSize counts whole buffers, even where a column is only a slice of one.
  auto group = std::make_shared<DecodedRowGroup>();
  for (const auto& batch : batches) {
    for (const auto& column : batch->columns()) group->bytes += arrow::util::TotalBufferSize(*column);
    group->bytes += static_cast<std::uint64_t>(batch->num_rows()) * sizeof(IdRow);  // the id index, once built
  }
  group->batches = std::move(batches);
  return group;
}

const std::vector<DecodedRowGroup::IdRow>& DecodedRowGroup::id_index(
    const std::function<bool(const arrow::RecordBatch&, std::vector<core::NodeId>&)>& find_ids) const {
  // Concurrent first callers wait here for one build, and later calls return its result without
  // running their own find_ids, so callers need to pass finders that agree.
  std::call_once(index_once_, [&] {
    std::vector<IdRow> index;
    std::vector<core::NodeId> ids;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      ids.clear();
      // A refusal for one batch gives up the whole index: nothing is stored, and as the once flag
      // is then spent, later calls do not try again.
      if (!find_ids(*batches[b], ids)) return;
      // The place in ids is taken as the row number, so find_ids must append one id per row, in
      // row order.
      for (std::size_t r = 0; r < ids.size(); ++r)
        index.push_back(IdRow{ids[r], static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(r)});
    }
    // Equal ids end up side by side in batch and row order: an id at batch 1 row 0 and at batch 0
    // row 5 lists the latter first.
    std::ranges::sort(index, [](const IdRow& a, const IdRow& b) {
      return std::tie(a.id, a.batch, a.row) < std::tie(b.id, b.batch, b.row);
    });
    index_ = std::move(index);
  });
  return index_;
}

std::shared_ptr<CacheSet> CacheSet::build(std::uint64_t sst_capacity, std::uint64_t row_group_capacity) {
  return build(sst_capacity, row_group_capacity, sst_capacity);
}

std::shared_ptr<CacheSet> CacheSet::build(std::uint64_t sst_capacity, std::uint64_t row_group_capacity,
                                          std::uint64_t derived_capacity) {
  return std::make_shared<CacheSet>(sst_capacity, row_group_capacity, derived_capacity);
}

std::optional<base::Bytes> CacheSet::sst_get(const ObjectKey& key) {
  auto found = sst_.get(key);
  bump(found ? stats_.sst_hits : stats_.sst_misses);
  return found;
}

void CacheSet::sst_insert(ObjectKey key, base::Bytes bytes) {
  bump(stats_.sst_inserts);
  sst_.insert(std::move(key), std::move(bytes));
}

std::shared_ptr<const DecodedRowGroup> CacheSet::row_group_get(const RowGroupKey& key) {
  auto found = row_groups_.get(key);
  bump(found ? stats_.rg_hits : stats_.rg_misses);
  return found ? std::move(*found) : nullptr;
}

// Looks up as row_group_get does but leaves the hit and miss counts alone.
std::shared_ptr<const DecodedRowGroup> CacheSet::row_group_peek(const RowGroupKey& key) {
  auto found = row_groups_.get(key);
  return found ? std::move(*found) : nullptr;
}

void CacheSet::row_group_insert(RowGroupKey key, std::shared_ptr<const DecodedRowGroup> group) {
  bump(stats_.rg_inserts);
  row_groups_.insert(std::move(key), std::move(group));
}

std::uint32_t CacheSet::count_page_read(const RowGroupKey& key) {
  std::lock_guard lock(page_reads_mutex_);
  // A new key starts at 0, so its first read returns 1; the lock keeps two readers from getting
  // the same number.
  return ++page_reads_[key];
}

std::shared_ptr<const table::NodeSstMetadata> CacheSet::node_meta_get(const ObjectKey& key) {
  return node_meta_.get(key, stats_.node_meta_hits, stats_.node_meta_misses);
}

void CacheSet::node_meta_insert(ObjectKey key, std::shared_ptr<const table::NodeSstMetadata> meta) {
  node_meta_.insert(std::move(key), std::move(meta), stats_.node_meta_inserts);
}

std::shared_ptr<const table::EdgeSstReader> CacheSet::edge_reader_get(const ObjectKey& key) {
  return edge_readers_.get(key, stats_.edge_reader_hits, stats_.edge_reader_misses);
}

void CacheSet::edge_reader_insert(ObjectKey key, std::shared_ptr<const table::EdgeSstReader> reader) {
  edge_readers_.insert(std::move(key), std::move(reader), stats_.edge_reader_inserts);
}

std::shared_ptr<const EdgeStreams> CacheSet::edge_stream_get(const ObjectKey& key) {
  return edge_streams_.get(key, stats_.edge_stream_hits, stats_.edge_stream_misses);
}

void CacheSet::edge_stream_insert(ObjectKey key, std::shared_ptr<const EdgeStreams> streams) {
  edge_streams_.insert(std::move(key), std::move(streams), stats_.edge_stream_inserts);
}

std::shared_ptr<const table::BloomSidecarFilter> CacheSet::bloom_get(const ObjectKey& table_key) {
  return blooms_.get(table_key, stats_.bloom_hits, stats_.bloom_misses);
}

void CacheSet::bloom_insert(ObjectKey table_key, std::shared_ptr<const table::BloomSidecarFilter> bloom) {
  blooms_.insert(std::move(table_key), std::move(bloom), stats_.bloom_inserts);
}

std::shared_ptr<const NodeKeysEntry> CacheSet::node_keys_get(const ObjectKey& table_key) {
  return node_keys_.get(table_key, stats_.node_keys_hits, stats_.node_keys_misses);
}

void CacheSet::node_keys_insert(ObjectKey table_key, std::shared_ptr<const NodeKeysEntry> entry) {
  node_keys_.insert(std::move(table_key), std::move(entry), stats_.node_keys_inserts);
}

namespace {

// The store and table path a derived piece was built from, when its key names one table: the
// kind of piece, then the two fields of derived_table_key, then whatever else.
std::optional<std::pair<std::string_view, std::string_view>> derived_key_table(std::string_view key) {
  // A key made of a kind, 7, ns/t1 and a rest gives 7 and ns/t1; without the rest, the path runs
  // to the end. The views point into the key and must not outlive it.
  const std::size_t store_at = key.find('\x1f');
  if (store_at == std::string_view::npos) return std::nullopt;
  const std::size_t path_at = key.find('\x1f', store_at + 1);
  if (path_at == std::string_view::npos) return std::nullopt;
  const std::size_t path_end = key.find('\x1f', path_at + 1);
  return std::pair(key.substr(store_at + 1, path_at - store_at - 1),
                   key.substr(path_at + 1, path_end == std::string_view::npos ? path_end : path_end - path_at - 1));
}

}  // namespace

void CacheSet::prune(std::uint64_t store, std::string_view prefix, const std::unordered_set<std::string>& live) {
  // Pieces derived from tables that are gone would only wait for the LRU to push them out.
  const std::string store_text = std::to_string(store);
  derived_.erase_if([&](std::string_view key) {
    const auto table = derived_key_table(key);
    // A piece whose key names no table stays, as does one from another store or namespace. The
    // whole path is looked up, so live must hold paths with their prefix.
    return table && table->first == store_text && path_in_namespace(table->second, prefix) &&
           !live.contains(std::string(table->second));
  });
  node_meta_.prune(store, prefix, live);
  edge_streams_.prune(store, prefix, live);
  edge_readers_.prune(store, prefix, live);
  blooms_.prune(store, prefix, live);
  node_keys_.prune(store, prefix, live);
}

}  // namespace korvel::read
