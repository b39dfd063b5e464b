#include "korvel/storage/memtable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <compare>
#include <future>
#include <string_view>
#include <utility>

#include "korvel/base/parallel_for.h"
#include "korvel/base/populate_pages.h"
#include "korvel/base/thread_pool.h"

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

// A batch with this many edges puts them in the incoming index on another thread while the
// caller puts the entries in; below it, handing the work over costs more than it saves.
constexpr std::size_t kIncomingBesideEntries = 1 << 12;

// That other thread, always the same one: the index nodes it makes then come from and go back to
// one malloc arena. On the compute pool's workers they would be spread over every worker's arena,
// each keeping the memory freed in it to itself (ten 1M-edge batches held half as much again).
base::ThreadPool& incoming_index_pool() {
  // Never destroyed: its worker must not be joined while static destructors run at exit.
  static base::ThreadPool* const pool = new base::ThreadPool(1);
  return *pool;
}

// Lists every node key of a batch under its labels in the map's label index, whether the batch
// goes into the tree or beside it as a run.
// A node's labels are read from its record, so a large batch reads them side by side, each
// range into a list of its own; the lists are joined in batch order.
void add_labels_of(MemMap& map, const std::vector<StagedMemOp>& ops) {
  constexpr std::size_t kGrain = 1 << 14;
  std::vector<std::vector<LabelledKey>> ranges((ops.size() + kGrain - 1) / kGrain);
  base::parallel_for(ops.size(), kGrain, [&](std::size_t begin, std::size_t end) {
    std::vector<LabelledKey>& out = ranges[begin / kGrain];
    for (std::size_t i = begin; i < end; ++i) labelled_keys(ops[i].key, ops[i].op, out);
  });
  std::size_t total = 0;
  for (const auto& range : ranges) total += range.size();
  std::vector<LabelledKey> labelled;
  labelled.reserve(total);
  for (const auto& range : ranges) labelled.insert(labelled.end(), range.begin(), range.end());
  map.add_labelled(std::move(labelled));
}

}  // namespace

std::optional<MemEntry> Memtable::insert(MemKey key, std::uint64_t lsn, WalOp op,
                                         std::vector<IncomingKey>* deferred_incoming) {
  // Over runs the newest entry wins by LSN; a write that is not newer than all of them (order
  // decides here, not the LSN) first folds them into the tree.
  if (!map_.runs().empty() && lsn <= max_lsn_) map_.fold_runs_into_tree();
  max_lsn_ = std::max(max_lsn_, lsn);
  const std::uint64_t key_part = key_measure(key);
  approx_bytes_ += key_part + op_measure(op);
  std::optional<MemEntry> replaced = map_.insert(std::move(key), MemEntry{std::move(op), lsn}, deferred_incoming);
  if (replaced) approx_bytes_ -= key_part + op_measure(replaced->op);
  return replaced;
}

void Memtable::apply(std::vector<StagedMemOp> ops, KeyOrderScratch* scratch) {
  if (ops.empty()) return;
  std::uint64_t lowest = ops.front().lsn, highest = ops.front().lsn;
  for (const StagedMemOp& op : ops) {
    lowest = std::min(lowest, op.lsn);
    highest = std::max(highest, op.lsn);
  }
  const bool newer = map_.empty() || lowest > max_lsn_;
  if (newer && ops.size() >= run_min_ops_ && ops.size() <= std::numeric_limits<std::uint32_t>::max()) {
    apply_as_run(std::move(ops), scratch);
    max_lsn_ = std::max(max_lsn_, highest);
    return;
  }
  if (!map_.runs().empty()) {
    if (!newer || ops.size() >= run_min_ops_) {
      map_.fold_runs_into_tree();
    } else {
      // A few writes after a bulk load: one by one, each over the runs.
      for (StagedMemOp& op : ops) insert(std::move(op.key), op.lsn, std::move(op.op));
      return;
    }
  }
  max_lsn_ = std::max(max_lsn_, highest);
  const std::vector<std::size_t> order = staged_key_order(ops, scratch);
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
  add_labels_of(map_, ops);
  std::future<void> indexed;
  if (incoming.size() >= kIncomingBesideEntries)
    indexed = incoming_index_pool().submit(
        [this, incoming = std::move(incoming)]() mutable { map_.add_incoming(std::move(incoming)); });
  else
    map_.add_incoming(std::move(incoming));
  // Every op adds its measure and every entry it replaces (an earlier one of the batch included)
  // takes its own away, as inserting them one by one would.
  std::uint64_t added = 0, removed = 0;
  map_.insert_entries_sorted(
      order.size(), [&](std::size_t k) -> const MemKey& { return ops[order[k]].key; },
      [&](std::size_t k) {
        StagedMemOp& op = ops[order[k]];
        added += key_measure(op.key) + op_measure(op.op);
        return std::pair<MemKey, MemEntry>(std::move(op.key), MemEntry{std::move(op.op), op.lsn});
      },
      [&](const MemKey& key, const MemEntry& old) { removed += key_measure(key) + op_measure(old.op); });
  approx_bytes_ = approx_bytes_ + added - removed;
  if (indexed.valid()) incoming_index_pool().wait(indexed);
}

}  // namespace korvel::storage

namespace korvel::storage {

void Memtable::apply_as_run(std::vector<StagedMemOp> ops, KeyOrderScratch* scratch) {
  add_labels_of(map_, ops);  // before the run's entries are moved out of `ops`
  const std::vector<std::size_t> order = staged_key_order(ops, scratch);
  const std::size_t n = order.size();
  constexpr std::size_t kGrain = 1 << 14;
  // Of the writes to one key the last staged wins; the others leave no entry.
  std::vector<std::uint32_t> kept_before(n / kGrain + 2, 0);
  base::parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) {
    std::uint32_t kept = 0;
    for (std::size_t k = begin; k < end; ++k) kept += k + 1 == n || ops[order[k + 1]].key != ops[order[k]].key;
    kept_before[begin / kGrain + 1] = kept;
  });
  for (std::size_t c = 1; c < kept_before.size(); ++c) kept_before[c] += kept_before[c - 1];
  auto run = std::make_shared<MemRun>();
  base::grow_populated(run->keys, kept_before.back());
  base::grow_populated(run->entries, kept_before.back());
  run->keys.resize(kept_before.back());
  run->entries.resize(kept_before.back());
  // Every op adds its measure and every entry it replaces takes its own away, as inserting them
  // one by one would: earlier writes of the batch to the same key here, entries the map holds below.
  std::atomic<std::uint64_t> added{0}, removed{0};
  base::parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) {
    std::uint64_t add = 0, gone = 0;
    std::size_t out = kept_before[begin / kGrain];
    for (std::size_t k = begin; k < end; ++k) {
      StagedMemOp& op = ops[order[k]];
      const std::uint64_t measure = key_measure(op.key) + op_measure(op.op);
      add += measure;
      if (k + 1 < n && ops[order[k + 1]].key == op.key) {
        gone += measure;
        continue;
      }
      run->keys[out] = std::move(op.key);
      run->entries[out] = MemEntry{std::move(op.op), op.lsn};
      ++out;
    }
    added += add;
    removed += gone;
  });
  // Its memory goes now, not when the run is done; or, emptied, to the next batch's staging.
  if (scratch) {
    ops.clear();
    scratch->spent_ops = std::move(ops);
  } else {
    ops = std::vector<StagedMemOp>();
  }
  // The run's incoming order is sorted beside the look-up of what it replaces.
  auto incoming = base::compute_pool().submit([&run] { return run_incoming_order(run->keys); });
  std::uint64_t replaced = 0, new_keys = 0;
  const std::vector<const MemEntry*> old = map_.find_sorted(run->keys);
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old[i])
      replaced += key_measure(run->keys[i]) + op_measure(old[i]->op);
    else
      ++new_keys;
  }
  base::compute_pool().wait(incoming);
  run->incoming = incoming.get();
  map_.add_run(std::move(run), new_keys);
  approx_bytes_ = approx_bytes_ + added.load() - removed.load() - replaced;
}

}  // namespace korvel::storage
