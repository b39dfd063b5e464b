// The memtable's map of entries with a second index of its edge keys ordered by type, destination,
// source. Entry keys order edges by type, source, destination, so a node's outgoing edges are one
// run of the map but its incoming ones are spread over every source of the type; the index makes
// them one run as well. Keys are only ever inserted or replaced, so the index only ever grows with
// the map, and copying both stays O(1).
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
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

class MemMap {
 public:
  using Entries = PersistentMap<MemKey, MemEntry>;
  using Iterator = Entries::Iterator;
  struct Present {};
  using Incoming = PersistentMap<IncomingKey, Present>;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const MemEntry* find(const MemKey& key) const { return entries_.find(key); }
  Iterator begin() const { return entries_.begin(); }
  Iterator end() const { return entries_.end(); }
  Iterator lower_bound(const MemKey& key) const { return entries_.lower_bound(key); }

  // Puts `value` under `key`, replacing any value there; returns the replaced value.
  // With `deferred`, a new edge key's incoming entry is appended there instead, for
  // add_incoming to put in later; the map is incomplete until then.
  std::optional<MemEntry> insert(MemKey key, MemEntry value, std::vector<IncomingKey>* deferred = nullptr) {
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
    return replaced;
  }

  // Puts a key-sorted run in the entries alone, as PersistentMap::insert_sorted does; the caller
  // puts the edge keys' incoming entries in with add_incoming (the map is incomplete until then).
  template <class KeyAt, class Take, class Replaced>
  void insert_entries_sorted(std::size_t count, KeyAt&& key_at, Take&& take, Replaced&& replaced) {
    entries_.insert_sorted(count, key_at, take, replaced);
  }

  // Puts deferred incoming entries in, sorted first: a batch of new edges, in any order, then
  // costs one walk over the index rather than a descent per edge. A key already indexed
  // (or given twice) is simply put again.
  void add_incoming(std::vector<IncomingKey> keys);

  // The edge keys by type, destination, source.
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
};

}  // namespace korvel::storage
