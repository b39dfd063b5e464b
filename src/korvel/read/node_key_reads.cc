#include "korvel/read/node_key_reads.h"

#include <algorithm>
#include <optional>

#include "korvel/base/parallel_for.h"
#include "korvel/base/result.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/node_decode.h"
#include "korvel/table/node_key_sidecar.h"

namespace korvel::read {

using core::StorageError;
using core::StorageResult;

namespace {

// The first read takes the directory of any table of up to a few million rows in one request.
constexpr std::uint64_t kDirectoryPrefetch = 65536;

std::unexpected<StorageError> store_failure(const store::StoreError& e) {
  return std::unexpected(StorageError::object_store(e.display()));
}

// The side-car of `table` opened now: nothing when the store has no such object.
StorageResult<std::shared_ptr<const table::NodeKeyIndex>> open_key_index(const Snapshot& snap,
                                                                        const core::SstDescriptor& table,
                                                                        const std::string& table_path) {
  const std::optional<std::string> name = table::node_key_file_name(table_path);
  if (!name) return nullptr;
  const store::ObjectPath path = store::ObjectPath::from_text(*name);
  store::ObjectStore& store = *snap.store().store;
  auto head = store.get(path, store::GetOptions{store::ByteRange{0, kDirectoryPrefetch}});
  if (!head) {
    if (head.error().is_not_found()) return nullptr;
    return store_failure(head.error());
  }
  const std::uint64_t size = head->meta.size;
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t end, table::NodeKeyIndex::directory_end(head->bytes.span(), *name, size));
  base::Bytes directory = head->bytes.slice(0, end);
  if (end > head->bytes.size()) {
    auto rest = store.get_range(path, store::ByteRange{head->bytes.size(), end});
    if (!rest) return store_failure(rest.error());
    std::vector<std::uint8_t> whole(head->bytes.span().begin(), head->bytes.span().end());
    whole.insert(whole.end(), rest->span().begin(), rest->span().end());
    directory = base::Bytes::from_vector(std::move(whole));
  }
  const table::NodeKeysTie tie{table.id_.bytes, table.size_bytes_, table.row_count_, table.min_key_, table.max_key_};
  KORVEL_ASSIGN_OR_RETURN(table::NodeKeyIndex index, table::NodeKeyIndex::open(directory.span(), *name, tie, size));
  return std::make_shared<const table::NodeKeyIndex>(std::move(index));
}

// The table's key side-car, through the cache set when the snapshot has one (absence included).
StorageResult<std::shared_ptr<const table::NodeKeyIndex>> key_index_of(const Snapshot& snap,
                                                                      const core::SstDescriptor& table) {
  const ObjectKey key = snap.object_key(table.path_);
  const auto& caches = snap.caches();
  if (caches) {
    if (auto hit = caches->node_keys_get(key)) return hit->index;
  }
  KORVEL_ASSIGN_OR_RETURN(auto index, open_key_index(snap, table, key.path));
  if (caches) caches->node_keys_insert(key, std::make_shared<const NodeKeysEntry>(NodeKeysEntry{index}));
  return index;
}

}  // namespace

StorageResult<bool> collect_key_candidates(const Snapshot& snap, const core::SstDescriptor& table,
                                           std::span<const core::NodeId> pending,
                                           const std::unordered_set<core::NodeId>& remaining,
                                           NodeCandidates& candidates) {
  KORVEL_ASSIGN_OR_RETURN(const std::shared_ptr<const table::NodeKeyIndex> index, key_index_of(snap, table));
  if (!index) return false;

  // The ids of each block touched, blocks ascending as the ids are.
  struct BlockRead {
    std::size_t block = 0;
    std::vector<core::NodeId> ids;
  };
  std::vector<BlockRead> reads;
  for (const core::NodeId& id : pending) {
    if (!remaining.contains(id)) continue;
    const std::optional<std::size_t> block = index->block_of(id.bytes());
    if (!block) continue;
    if (reads.empty() || reads.back().block != *block) reads.push_back({*block, {}});
    reads.back().ids.push_back(id);
  }
  if (reads.empty()) return true;
  KORVEL_TRY(check_read_deadline());

  // Blocks are read and checked side by side; the first failure in block order is the one told.
  const store::ObjectPath path = store::ObjectPath::from_text(index->path());
  std::vector<std::optional<StorageResult<table::NodeKeyIndex::Block>>> blocks(reads.size());
  base::parallel_for(reads.size(), 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t b = reads[i].block;
      auto bytes = snap.store().store->get_range(path, store::ByteRange{index->block_begin(b), index->block_end(b)});
      if (!bytes)
        blocks[i] = store_failure(bytes.error());
      else
        blocks[i] = index->block(b, std::move(*bytes));
    }
  });

  const std::span<const std::string> label_dict = snap.label_dict();
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!*blocks[i]) return std::unexpected(std::move(*blocks[i]).error());
    const table::NodeKeyIndex::Block& block = **blocks[i];
    for (const core::NodeId& id : reads[i].ids) {
      const std::optional<table::NodeKeyRow> row = block.find(id.bytes());
      if (!row) continue;
      auto current = candidates.find(id);
      if (current != candidates.end() && current->second.lsn >= row->lsn) continue;
      NodeVersion version{row->lsn, std::nullopt};
      if (!row->tombstone)
        version.view = NodeView{id, table::resolve_label_ids(row->labels, label_dict, table.scope_), {}, row->lsn,
                                row->schema_version};
      candidates.insert_or_assign(id, std::move(version));
    }
  }
  return true;
}

}  // namespace korvel::read
