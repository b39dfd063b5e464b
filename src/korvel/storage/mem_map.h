// The memtable's map of entries with a second index of its edge keys ordered by type, destination,
// source. Entry keys order edges by type, source, destination, so a node's outgoing edges are one
// run of the map but its incoming ones are spread over every source of the type; the index makes
// them one run as well. Keys are only ever inserted or replaced, so the index only ever grows with
// the map, and copying both stays O(1).
//
// A large committed batch skips the tree: sorted once, it lies beside it as an immutable run, which
// costs a sort instead of a merge into millions of tree entries and holds each entry in two flat
// arrays instead of tree leaves and an index node. Reads take the newest entry of a key over the
// tree and the runs.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/storage/mem_key.h"
#include "korvel/storage/persistent_map.h"
#include "korvel/storage/wal_entry.h"

namespace korvel::storage {

struct MemEntry {
  WalOp op;
  std::uint64_t lsn = 0;
  friend bool operator==(const MemEntry&, const MemEntry&) = default;
};

// An edge key with its ends swapped in the order: type, then destination, then source.
struct IncomingKey {
  std::string edge_type;
  core::NodeId dst;
  core::NodeId src;
  friend bool operator==(const IncomingKey&, const IncomingKey&) = default;
  friend std::strong_ordering operator<=>(const IncomingKey& a, const IncomingKey& b) {
    if (const int c = a.edge_type.compare(b.edge_type); c != 0) return c <=> 0;
    if (const auto c = MemKey::compare_ids(a.dst, b.dst); c != 0) return c;
    return MemKey::compare_ids(a.src, b.src);
  }
};

// A node key under one of its labels: label id first, then the id's bytes.
struct LabelledKey {
  std::uint32_t label = 0;
  core::NodeId id;
  friend bool operator==(const LabelledKey&, const LabelledKey&) = default;
  friend std::strong_ordering operator<=>(const LabelledKey& a, const LabelledKey& b) {
    if (a.label != b.label) return a.label <=> b.label;
    return MemKey::compare_ids(a.id, b.id);
  }
};

// The label under which node entries whose labels cannot be read are indexed: every label's walk
// visits them too, so that the read reports them as a walk of every node would.
inline constexpr std::uint32_t kUnreadableLabels = UINT32_MAX;

// The label keys of a node entry (none for an edge, a tombstone or a node without labels).
void labelled_keys(const MemKey& key, const WalOp& op, std::vector<LabelledKey>& out);

// A batch applied whole (a bulk load's commit) as one sorted, immutable run beside the tree: its
// keys ascend with no repeats, and `incoming` lists the positions of its edge keys by type,
// destination, source. Shared by every copy of the map that holds it.
struct MemRun {
  std::vector<MemKey> keys;
  std::vector<MemEntry> entries;
  std::vector<std::uint32_t> incoming;
};

// The positions of the edge keys of `keys` ordered by type, destination, source.
std::vector<std::uint32_t> run_incoming_order(const std::vector<MemKey>& keys);

class MemMap {
 public:
  using Entries = PersistentMap<MemKey, MemEntry>;
  struct Present {};
  using Incoming = PersistentMap<IncomingKey, Present>;
  // Runs a map holds at most; one more folds them all into one.
  static constexpr std::size_t kMaxRuns = 16;

  // The entries of the tree and of the runs in key order, each key once with its newest entry
  // (the one of highest LSN: the memtable only lets a run in, or a write in after a run, when its
  // LSNs are above all it holds).
  class Iterator {
   public:
    Iterator() = default;
    const MemKey& key() const { return *key_; }
    const MemEntry& value() const { return *value_; }
    std::pair<const MemKey&, const MemEntry&> operator*() const { return {*key_, *value_}; }
    Iterator& operator++();
    // Keys live in the tree or in a run for as long as the map does, so their addresses tell
    // positions apart.
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.key_ == b.key_; }

   private:
    friend class MemMap;
    struct Cursor {
      const MemRun* run = nullptr;
      std::size_t pos = 0;
    };
    void settle();

    Entries::Iterator tree_;
    std::array<Cursor, kMaxRuns> runs_{};
    std::size_t run_count_ = 0;
    std::uint32_t at_ = 0;  // the sources at the current key: bit 0 the tree, bit 1 + r run r
    const MemKey* key_ = nullptr;
    const MemEntry* value_ = nullptr;
  };

  std::size_t size() const { return entries_.size() + run_only_; }
  bool empty() const { return size() == 0; }
  const MemEntry* find(const MemKey& key) const;
  // find() of every key of an ascending list without repeats, in one pass over each run.
  std::vector<const MemEntry*> find_sorted(std::span<const MemKey> keys) const;
  Iterator begin() const;
  Iterator end() const { return Iterator(); }
  Iterator lower_bound(const MemKey& key) const;

  // Puts `value` under `key`, replacing any value there; returns the replaced value.
  // With `deferred`, a new edge key's incoming entry is appended there instead, for
  // add_incoming to put in later; the map is incomplete until then. With runs present, `value`
  // must be newer than all they hold.
  std::optional<MemEntry> insert(MemKey key, MemEntry value, std::vector<IncomingKey>* deferred = nullptr) {
    std::optional<MemEntry> shadowed;
    if (!runs_.empty())
      if (const MemEntry* old = find(key)) shadowed = *old;
    const MemKey::Edge* edge = key.as_edge();
    std::optional<IncomingKey> swapped;
    if (edge) swapped = IncomingKey{edge->edge_type, edge->dst, edge->src};
    if (key.as_node() && value.op.payload()) {
      std::vector<LabelledKey> labels;
      labelled_keys(key, value.op, labels);
      for (LabelledKey& k : labels) labelled_.insert(std::move(k), Present{});
    }
    std::optional<MemEntry> replaced = entries_.insert(std::move(key), std::move(value));
    if (swapped && !replaced) {
      if (deferred)
        deferred->push_back(std::move(*swapped));
      else
        incoming_.insert(std::move(*swapped), Present{});
    }
    if (runs_.empty()) return replaced;
    // A key new to the tree that a run held was counted once already.
    if (!replaced && shadowed) --run_only_;
    return shadowed;
  }

  // Puts a key-sorted run in the entries alone, as PersistentMap::insert_sorted does; the caller
  // puts the edge keys' incoming entries in with add_incoming (the map is incomplete until then).
  // Only for a map without runs.
  template <class KeyAt, class Take, class Replaced>
  void insert_entries_sorted(std::size_t count, KeyAt&& key_at, Take&& take, Replaced&& replaced) {
    entries_.insert_sorted(count, key_at, take, replaced);
  }

  // Puts deferred incoming entries in, sorted first: a batch of new edges, in any order, then
  // costs one walk over the index rather than a descent per edge. A key already indexed
  // (or given twice) is simply put again.
  void add_incoming(std::vector<IncomingKey> keys);

  // Lays `run` over the map: its entries are newer than all the map holds. `new_keys` is how many
  // of its keys the map did not hold. At kMaxRuns runs they are first folded into one.
  void add_run(std::shared_ptr<const MemRun> run, std::size_t new_keys);
  const std::vector<std::shared_ptr<const MemRun>>& runs() const { return runs_; }
  // Up to `parts - 1` ascending keys that cut the map into parts of about equal size, for walks
  // side by side; none without runs (the tree alone walks fast enough).
  std::vector<MemKey> split_keys(std::size_t parts) const;
  // Entries held by the tree and the runs together, a key held twice counted twice: size() when
  // no key is held twice.
  std::size_t held_entries() const;
  // Whether every entry lies in a run and no key is held by two: a bulk load's memtable, which
  // walk_disjoint_runs (mem_run_merge.h) walks faster than the iterator.
  bool runs_disjoint() const { return entries_.empty() && held_entries() == size(); }
  // Held entries with keys in [from, to) (open where null), counted as held_entries counts them;
  // the tree's share is walked.
  std::size_t held_in(const MemKey* from, const MemKey* to) const;
  // Puts the newest entry of every key into the tree, leaving no run.
  void fold_runs_into_tree();
  // Empties the map. The runs no other copy shares are freed side by side: a load's memtable holds
  // millions of entries, and freeing them one run after another costs a flush a good part of a second.
  void clear();

  // The tree's edge keys by type, destination, source (runs keep their own order).
  const Incoming& incoming() const { return incoming_; }

  // Puts label keys in (any order; a key already there is put again).
  void add_labelled(std::vector<LabelledKey> keys);
  // The ids of the node entries that carried `label` in any version the map was given, ascending,
  // followed by those of entries whose labels could not be read. An entry listed here may since
  // have lost the label (or be a tombstone): the index only grows, like the map, and readers
  // check the entry itself.
  template <class Fn>
  void for_each_labelled(std::uint32_t label, Fn&& fn) const {
    auto walk = [&](std::uint32_t l) {
      for (auto it = labelled_.lower_bound(LabelledKey{l, core::NodeId()}); it != labelled_.end(); ++it) {
        if (it.key().label != l) return;
        fn(it.key().id);
      }
    };
    walk(label);
    if (label != kUnreadableLabels) walk(kUnreadableLabels);
  }

 private:
  using Labelled = PersistentMap<LabelledKey, Present>;

  Entries entries_;
  Incoming incoming_;
  Labelled labelled_;
  std::vector<std::shared_ptr<const MemRun>> runs_;
  std::size_t run_only_ = 0;  // keys some run holds and the tree does not
};

}  // namespace korvel::storage
