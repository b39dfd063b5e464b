#include "korvel/storage/staged_batch.h"

#include <algorithm>
#include <array>
#include <compare>
#include <mutex>
#include <string_view>
#include <utility>

#include "korvel/base/parallel_sort.h"
#include "korvel/base/result.h"

namespace korvel::storage {
namespace {

// A key reduced to plain numbers that order like the key itself within one batch: the edge type
// by its rank among the batch's edge types, the ids as big-endian halves. The position in the
// batch comes last, so writes to the same key keep their staging order.
struct SortKey {
  std::uint64_t type_rank = 0;  // 0 for a node, 1 + the rank of its type for an edge
  std::array<std::uint64_t, 4> ids{};
  std::size_t position = 0;
  friend auto operator<=>(const SortKey&, const SortKey&) = default;
};

struct KeyOrderBuffers {
  std::vector<SortKey> keys;
  std::vector<SortKey> scratch;
};

// The buffers kept between sorts, shared by every session of the process; see KeyOrderMemoryHold.
class KeyOrderMemory {
 public:
  KeyOrderBuffers take() {
    std::lock_guard lock(mu_);
    return std::exchange(spare_, {});
  }
  // Kept while a hold lives and nothing else is kept; otherwise they go (outside the lock).
  void give_back(KeyOrderBuffers buffers) {
    std::lock_guard lock(mu_);
    if (holds_ == 0 || spare_.keys.capacity() != 0) return;
    buffers.keys.clear();
    buffers.scratch.clear();
    spare_ = std::move(buffers);
  }
  void hold() {
    std::lock_guard lock(mu_);
    ++holds_;
  }
  void release() {
    KeyOrderBuffers dropped;
    std::lock_guard lock(mu_);
    if (--holds_ == 0) dropped = std::exchange(spare_, {});
  }

 private:
  std::mutex mu_;
  std::size_t holds_ = 0;
  KeyOrderBuffers spare_;
};

KeyOrderMemory& key_order_memory() {
  static KeyOrderMemory memory;
  return memory;
}

}  // namespace

KeyOrderMemoryHold::KeyOrderMemoryHold() { key_order_memory().hold(); }
KeyOrderMemoryHold::~KeyOrderMemoryHold() { key_order_memory().release(); }

// Sorting these small keys costs far less than sorting the ops.
std::vector<std::size_t> staged_key_order(std::span<const StagedMemOp> ops) {
  std::vector<std::string_view> types;
  for (const StagedMemOp& op : ops)
    if (const auto* edge = op.key.as_edge(); edge && (types.empty() || types.back() != edge->edge_type))
      types.push_back(edge->edge_type);
  std::ranges::sort(types);
  const auto [last, end] = std::ranges::unique(types);
  types.erase(last, end);

  KeyOrderBuffers buffers = key_order_memory().take();
  std::vector<SortKey>& keys = buffers.keys;
  keys.resize(ops.size());
  base::parallel_for(ops.size(), 1 << 14, [&](std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    SortKey& k = keys[i];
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
  base::parallel_sort(keys, buffers.scratch);
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].position;
  key_order_memory().give_back(std::move(buffers));
  return order;
}

core::StorageResult<void> StagedBatch::stage_entry(WalEntry entry) {
  KORVEL_ASSIGN_OR_RETURN(base::Bytes encoded, arena_.encode(entry));
  wal_.push_back(WalRecord{std::move(encoded), entry.lsn});
  mem_.push_back(StagedMemOp{std::move(entry.key), entry.lsn, std::move(entry.op)});
  return {};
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
