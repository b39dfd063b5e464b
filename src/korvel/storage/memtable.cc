#include "korvel/storage/memtable.h"

#include <algorithm>
#include <array>
#include <compare>
#include <string_view>
#include <utility>

namespace korvel::storage {
namespace {

// An entry's share of approx_bytes: key part, payload and a fixed 24.
std::uint64_t key_measure(const MemKey& key) {
  const auto* edge = key.as_edge();
  return edge ? edge->edge_type.size() + 32 : 16;
}
std::uint64_t op_measure(const WalOp& op) {
  const auto* payload = op.payload();
  return (payload ? payload->size() : 0) + 24;
}

// A key reduced to plain numbers that order like the key itself within one batch: the edge type
// by its rank among the batch's edge types, the ids as big-endian halves. The position in the
// batch comes last, so writes to the same key keep their staging order.
struct SortKey {
  std::uint64_t type_rank = 0;  // 0 for a node, 1 + the rank of its type for an edge
  std::array<std::uint64_t, 4> ids{};
  std::size_t position = 0;
  friend auto operator<=>(const SortKey&, const SortKey&) = default;
};

// The positions of `ops` in key order, stable for equal keys. Applied in this order, the inserts
// walk the tree from one leaf to the next instead of jumping to a random leaf each time, and
// sorting these small keys costs far less than sorting the ops.
std::vector<std::size_t> key_order(const std::vector<StagedMemOp>& ops) {
  std::vector<std::string_view> types;
  for (const StagedMemOp& op : ops)
    if (const auto* edge = op.key.as_edge(); edge && (types.empty() || types.back() != edge->edge_type))
      types.push_back(edge->edge_type);
  std::ranges::sort(types);
  const auto [last, end] = std::ranges::unique(types);
  types.erase(last, end);

  std::vector<SortKey> keys(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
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
  std::ranges::sort(keys);
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].position;
  return order;
}

}  // namespace

std::optional<MemEntry> Memtable::insert(MemKey key, std::uint64_t lsn, WalOp op) {
  const std::uint64_t key_part = key_measure(key);
  approx_bytes_ += key_part + op_measure(op);
  std::optional<MemEntry> replaced = map_.insert(std::move(key), MemEntry{std::move(op), lsn});
  if (replaced) approx_bytes_ -= key_part + op_measure(replaced->op);
  return replaced;
}

void Memtable::apply(std::vector<StagedMemOp> ops) {
  for (const std::size_t i : key_order(ops)) insert(std::move(ops[i].key), ops[i].lsn, std::move(ops[i].op));
}

}  // namespace korvel::storage
