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
  std::vector<IncomingKey> incoming;
  incoming.reserve(ops.size());  // at most one per op: growing it would copy every key again
  for (const std::size_t i : staged_key_order(ops))
    insert(std::move(ops[i].key), ops[i].lsn, std::move(ops[i].op), &incoming);
  ops = {};  // the moved-from ops go before the index grows
  map_.add_incoming(std::move(incoming));
}

}  // namespace korvel::storage
