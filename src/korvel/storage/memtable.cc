#include "korvel/storage/memtable.h"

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

std::optional<MemEntry> Memtable::insert(MemKey key, std::uint64_t lsn, WalOp op) {
  const std::uint64_t key_part = key_measure(key);
  approx_bytes_ += key_part + op_measure(op);
  std::optional<MemEntry> replaced = map_.insert(std::move(key), MemEntry{std::move(op), lsn});
  if (replaced) approx_bytes_ -= key_part + op_measure(replaced->op);
  return replaced;
}

void Memtable::apply(std::vector<StagedMemOp> ops) {
  for (StagedMemOp& op : ops) insert(std::move(op.key), op.lsn, std::move(op.op));
}

}  // namespace korvel::storage
