#include "korvel/storage/staged_batch.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string_view>
#include <utility>

#include "korvel/base/parallel_sort.h"
#include "korvel/base/populate_pages.h"
#include "korvel/base/result.h"

namespace korvel::storage {

namespace {

// Whether no op's key is below the one before it: then staging order is already key order, and
// stable. A bulk load of a file written in key order meets this batch after batch; one pass over
// the keys, side by side, costs far less than the sort. Unordered batches fail it within their
// first few keys.
bool in_key_order(std::span<const StagedMemOp> ops) {
  if (ops.size() < 2) return true;
  std::atomic<bool> ordered{true};
  constexpr std::size_t kGrain = 1 << 14;
  constexpr std::size_t kCheckEvery = 256;  // how often a range looks whether another failed
  base::parallel_for(ops.size() - 1, kGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kCheckEvery == 0 && !ordered.load(std::memory_order_relaxed)) return;
      if (ops[i + 1].key < ops[i].key) {
        ordered.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return ordered.load();
}

}  // namespace

// Sorting these small keys costs far less than sorting the ops.
std::vector<std::size_t> staged_key_order(std::span<const StagedMemOp> ops, KeyOrderScratch* scratch) {
  if (in_key_order(ops)) {
    std::vector<std::size_t> order(ops.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
  }
  std::vector<std::string_view> types;
  for (const StagedMemOp& op : ops)
    if (const auto* edge = op.key.as_edge(); edge && (types.empty() || types.back() != edge->edge_type))
      types.push_back(edge->edge_type);
  std::ranges::sort(types);
  const auto [last, end] = std::ranges::unique(types);
  types.erase(last, end);

  KeyOrderScratch local;
  KeyOrderScratch& buffers = scratch ? *scratch : local;
  std::vector<KeyOrderScratch::Key>& keys = buffers.keys;
  keys.clear();  // a node's key leaves its type rank at 0
  keys.resize(ops.size());
  base::parallel_for(ops.size(), 1 << 14, [&](std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    KeyOrderScratch::Key& k = keys[i];
    k.position = i;
    if (const auto* node = ops[i].key.as_node()) {
      k.ids = {MemKey::big_endian_half(node->id, 0), MemKey::big_endian_half(node->id, 8), 0, 0};
      continue;
    }
    const auto& edge = *ops[i].key.as_edge();
    k.type_rank = 1 + static_cast<std::uint64_t>(std::ranges::lower_bound(types, edge.edge_type) - types.begin());
    k.ids = {MemKey::big_endian_half(edge.src, 0), MemKey::big_endian_half(edge.src, 8),
             MemKey::big_endian_half(edge.dst, 0), MemKey::big_endian_half(edge.dst, 8)};
  }
  });
  base::parallel_sort(keys, buffers.merge);
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].position;
  return order;
}

core::StorageResult<void> StagedBatch::stage_entry(WalEntry entry) {
  KORVEL_ASSIGN_OR_RETURN(base::Bytes encoded, arena_.encode(entry));
  wal_.push_back(WalRecord{std::move(encoded), entry.lsn});
  mem_.push_back(StagedMemOp{std::move(entry.key), entry.lsn, std::move(entry.op)});
  return {};
}

core::StorageResult<void> StagedBatch::stage_entries(std::span<WalEntry> entries) {
  // Both lists are filled in place as the records are written, each entry by the thread that
  // encodes it; a failure comes before any record is written and leaves them as they were.
  const std::size_t base = wal_.size();
  base::grow_populated(wal_, base + entries.size());
  base::grow_populated(mem_, base + entries.size());
  wal_.resize(base + entries.size());
  mem_.resize(base + entries.size());
  auto encoded = arena_.encode_each(entries, [&](std::size_t i, base::Bytes record) {
    WalEntry& entry = entries[i];
    wal_[base + i] = WalRecord{std::move(record), entry.lsn};
    mem_[base + i] = StagedMemOp{std::move(entry.key), entry.lsn, std::move(entry.op)};
  });
  if (!encoded) {
    wal_.resize(base);
    mem_.resize(base);
  }
  return encoded;
}

std::vector<StagedMemOp> StagedBatch::release() {
  ++generation_;
  wal_.clear();
  arena_.recycle();
  return std::exchange(mem_, {});
}

void StagedBatch::reserve(std::size_t size) {
  wal_.reserve(size);
  mem_.reserve(size);
}

void StagedBatch::take_op_room(std::vector<StagedMemOp>&& room) {
  if (!mem_.empty() || room.capacity() <= mem_.capacity()) return;
  room.clear();
  mem_ = std::move(room);
}

void StagedBatch::discard() {
  ++generation_;
  wal_.clear();
  mem_.clear();
  arena_.recycle();
}

void StagedBatch::truncate(std::size_t size) {
  if (size >= wal_.size()) return;
  ++generation_;
  wal_.resize(size);
  mem_.resize(size);
}

}  // namespace korvel::storage
