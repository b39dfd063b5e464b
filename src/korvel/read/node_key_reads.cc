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
// The bytes one range of blocks holds at most, so that its buffer is reused; the bytes of blocks
// one request reads at most (a request opens the object once); the requests one task of the
// compute pool takes on.
constexpr std::uint64_t kKeyRangeBytes = 65536;
constexpr std::uint64_t kKeyRequestBytes = 131072;
constexpr std::size_t kKeyRequestsPerTask = 1;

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

StorageResult<std::optional<KeyRows>> read_key_rows(const Snapshot& snap, const core::SstDescriptor& table,
                                                   std::span<const core::NodeId> pending, bool with_lsn) {
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const table::NodeKeyIndex> index, key_index_of(snap, table));
  if (!index) return std::nullopt;

  // The ids of each block touched (as positions in `pending`), blocks ascending as the ids are.
  struct BlockIds {
    std::size_t block = 0;
    std::vector<std::size_t> ids;
  };
  using Found = std::pair<std::size_t, table::NodeKeyRow>;
  std::vector<BlockIds> wanted;
  std::vector<Found> told;  // by the directory alone
  // Whether the directory tells the rows of the last block met, which is asked once per block.
  std::optional<std::size_t> last_block;
  std::optional<table::NodeKeyRow> last_told;
  for (std::size_t at = 0; at < pending.size(); ++at) {
    const std::optional<std::size_t> block = index->block_of(pending[at].bytes());
    if (!block) continue;
    if (!with_lsn) {
      if (last_block != block) {
        last_block = block;
        last_told = index->row_without_block(*block);
      }
      if (last_told) {
        told.emplace_back(at, *last_told);
        continue;
      }
    }
    if (wanted.empty() || wanted.back().block != *block) wanted.push_back({*block, {}});
    wanted.back().ids.push_back(at);
  }
  KeyRows out{std::move(index), std::move(told)};
  if (wanted.empty()) return out;
  KORVEL_TRY(check_read_deadline());
  const table::NodeKeyIndex& keys = *out.index;

  // The blocks are read in requests of several each (the local store opens the object once per
  // request, a cloud store gathers near ranges itself), only the blocks wanted, in ranges of no
  // more than a small buffer's worth so that the buffers are reused; blocks next to each other are
  // one range, as a read costs more than its bytes. Each request's blocks are checked and searched
  // and their bytes dropped before the next; the first failure in block order is the one told.
  struct Range {
    std::size_t first = 0, last = 0;  // wanted[first, last), blocks next to each other
  };
  struct Request {
    std::size_t first = 0, last = 0;  // ranges[first, last)
  };
  std::vector<Range> ranges;
  std::vector<Request> requests;
  std::uint64_t request_bytes = 0, range_bytes = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::uint64_t size = keys.block_end(wanted[i].block) - keys.block_begin(wanted[i].block);
    if (!requests.empty() && request_bytes + size <= kKeyRequestBytes) {
      request_bytes += size;
      if (wanted[i - 1].block + 1 == wanted[i].block && range_bytes + size <= kKeyRangeBytes) {
        ranges.back().last = i + 1;
        range_bytes += size;
        continue;
      }
    } else {
      requests.push_back({ranges.size(), ranges.size()});
      request_bytes = size;
    }
    ranges.push_back({i, i + 1});
    range_bytes = size;
    requests.back().last = ranges.size();
  }

  const store::ObjectPath path = store::ObjectPath::from_text(keys.path());
  std::vector<std::vector<Found>> found(requests.size());
  std::vector<std::optional<StorageError>> failures(requests.size());
  base::parallel_for(requests.size(), kKeyRequestsPerTask, [&](std::size_t begin, std::size_t end) {
    std::vector<store::ByteRange> asked;
    for (std::size_t r = begin; r < end; ++r) {
      const Request& request = requests[r];
      asked.clear();
      for (std::size_t g = request.first; g < request.last; ++g)
        asked.push_back({keys.block_begin(wanted[ranges[g].first].block),
                         keys.block_end(wanted[ranges[g].last - 1].block)});
      auto bytes = snap.store().store->get_ranges(path, asked);
      if (!bytes) {
        failures[r] = store_failure(bytes.error()).error();
        continue;
      }
      for (std::size_t g = request.first; g < request.last && !failures[r]; ++g) {
        // A store that returns fewer bytes leaves a block short, which its check reports.
        const std::size_t at = g - request.first;
        const base::Bytes got = at < bytes->size() ? std::move((*bytes)[at]) : base::Bytes();
        const std::uint64_t from = asked[at].start;
        for (std::size_t i = ranges[g].first; i < ranges[g].last; ++i) {
          const std::size_t b = wanted[i].block;
          const std::uint64_t begin_at = keys.block_begin(b);
          auto block = keys.block(b, got.slice(begin_at - from, keys.block_end(b) - begin_at));
          if (!block) {
            failures[r] = std::move(block).error();
            break;
          }
          for (const std::size_t id : wanted[i].ids)
            if (std::optional<table::NodeKeyRow> row = block->find(pending[id].bytes())) found[r].emplace_back(id, *row);
        }
      }
    }
  });

  for (std::size_t r = 0; r < requests.size(); ++r)
    if (failures[r]) return std::unexpected(std::move(*failures[r]));
  for (std::vector<Found>& request : found) out.rows.insert(out.rows.end(), request.begin(), request.end());
  return out;
}

const LabelSet& KeyRowLabels::of(std::span<const std::uint32_t> ids) {
  for (const auto& [known, names] : resolved_)
    if (known.data() == ids.data() && known.size() == ids.size()) return names;
  resolved_.emplace_back(ids, table::resolve_label_ids(ids, label_dict_, scope_));
  return resolved_.back().second;
}

StorageResult<bool> collect_key_candidates(const Snapshot& snap, const core::SstDescriptor& table,
                                           std::span<const core::NodeId> pending, NodeCandidates& candidates,
                                           bool with_lsn) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<KeyRows> found, read_key_rows(snap, table, pending, with_lsn));
  if (!found) return false;
  KeyRowLabels labels(snap.label_dict(), table.scope_);
  for (const auto& [at, row] : found->rows) {
    const core::NodeId& id = pending[at];
    auto current = candidates.find(id);
    if (current != candidates.end() && current->second.lsn >= row.lsn) continue;
    NodeVersion version{row.lsn, std::nullopt};
    if (!row.tombstone) version.view = NodeView{id, labels.of(row.labels), {}, row.lsn, row.schema_version};
    candidates.insert_or_assign(id, std::move(version));
  }
  return true;
}

}  // namespace korvel::read
