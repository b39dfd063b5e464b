#include "korvel/storage/memtable.h"

#include <algorithm>
#include <array>
#include <compare>
#include <string_view>
#include <utility>

#include "korvel/base/parallel_for.h"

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

}  // namespace

std::optional<MemEntry> Memtable::insert(MemKey key, std::uint64_t lsn, WalOp op,
                                         std::vector<IncomingKey>* deferred_incoming) {
  const std::uint64_t key_part = key_measure(key);
  approx_bytes_ += key_part + op_measure(op);
  std::optional<MemEntry> replaced = map_.insert(std::move(key), MemEntry{std::move(op), lsn}, deferred_incoming);
  if (replaced) approx_bytes_ -= key_part + op_measure(replaced->op);
  return replaced;
}

void Memtable::apply(std::vector<StagedMemOp> ops) {
  const std::vector<std::size_t> order = staged_key_order(ops);
  // The incoming index holds exactly the edge keys of the entries, so every edge key of the batch
  // can go into it whether or not its entry is new (a key already there is put again). That frees
  // the index's update from the entries', and the two run side by side.
  std::vector<std::size_t> edges;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].key.as_edge()) edges.push_back(i);
  std::vector<IncomingKey> incoming(edges.size());
  base::parallel_for(edges.size(), 1 << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const MemKey::Edge& edge = *ops[edges[k]].key.as_edge();
      incoming[k] = IncomingKey{edge.edge_type, edge.dst, edge.src};
    }
  });
  edges = {};
  base::parallel_for(2, 1, [&](std::size_t part, std::size_t) {
    if (part == 1) {
      map_.add_incoming(std::move(incoming));
      return;
    }
    for (const std::size_t i : order) {
      const std::uint64_t key_part = key_measure(ops[i].key);
      approx_bytes_ += key_part + op_measure(ops[i].op);
      std::optional<MemEntry> replaced =
          map_.insert_entry(std::move(ops[i].key), MemEntry{std::move(ops[i].op), ops[i].lsn});
      if (replaced) approx_bytes_ -= key_part + op_measure(replaced->op);
    }
  });
}

}  // namespace korvel::storage
