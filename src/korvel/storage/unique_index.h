// The writer session's in-memory unique index: for each (label, property names) pair that a
// uniqueness check has asked about, the nodes that hold each key. It is built lazily from a label
// scan (unique_index_probe.h), kept current as node writes are staged, never stored, and empty
// after open.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/storage/unique_index_key.h"

namespace korvel::storage {

// The pair one index covers. Names are in ascending byte order, so constraints that list the same
// properties in another order share an index.
struct UniqueIndexName {
  std::string label;
  std::vector<std::string> properties;
  friend bool operator==(const UniqueIndexName&, const UniqueIndexName&) = default;
};

struct UniqueIndexNameHash {
  std::size_t operator()(const UniqueIndexName& name) const;
};

// The index of one pair. An owner list holds more than one node only when the data already holds
// duplicates, which writes that bypass the checks (bulk loads) can stage; it is never empty.
class UniqueKeyIndex {
 public:
  // Lists `node` under `key` (once), moving its reverse entry there.
  void insert(const core::NodeId& node, UniqueKey key);
  // Takes `node` out of the list it is in, if any; a key goes with its last owner.
  void remove(const core::NodeId& node);

  // The first owner of `key` that is not `exclude`.
  std::optional<core::NodeId> first_owner(const UniqueKey& key, const std::optional<core::NodeId>& exclude) const;
  // The owners of `key` in the order they were listed (empty when the key is absent).
  std::span<const core::NodeId> owners(const UniqueKey& key) const;
  std::size_t key_count() const { return owners_.size(); }
  std::size_t node_count() const { return key_of_.size(); }

 private:
  std::unordered_map<UniqueKey, std::vector<core::NodeId>, UniqueKeyHash> owners_;
  std::unordered_map<core::NodeId, UniqueKey> key_of_;
};

// What the index says about a key of a pair.
struct OwnerLookup {
  enum class State { NoIndex, Free, Held };
  State state = State::NoIndex;
  core::NodeId holder{};  // set when Held

  static OwnerLookup no_index() { return {State::NoIndex, {}}; }
  static OwnerLookup free() { return {State::Free, {}}; }
  static OwnerLookup held(const core::NodeId& n) { return {State::Held, n}; }
  friend bool operator==(const OwnerLookup&, const OwnerLookup&) = default;
};

// Every operation takes the index's own lock (the "unique index lock") for its whole duration;
// callers already hold the session lock, so the lock only orders this index against itself.
class UniqueIndex {
 public:
  UniqueIndex() = default;
  UniqueIndex(const UniqueIndex&) = delete;
  UniqueIndex& operator=(const UniqueIndex&) = delete;

  OwnerLookup find_owner(const UniqueIndexName& name, const UniqueKey& key,
                         const std::optional<core::NodeId>& exclude) const;
  // Brings every index up to date for a node just staged with these labels and properties: its
  // old key goes, and it is listed under its new key where it carries the index's label and has a
  // key. Pairs that were never probed get no index here.
  void apply_node(const core::NodeId& node, std::span<const std::string> labels, const core::PropertyMap& properties);
  // A node tombstone: the node leaves every index.
  void remove_node(const core::NodeId& node);
  // Drops every index; each is rebuilt on its next probe.
  void clear();
  // Puts a freshly built index under `name`, replacing one stored there meanwhile.
  void install(UniqueIndexName name, UniqueKeyIndex index);

  bool has_index(const UniqueIndexName& name) const;
  std::size_t index_count() const;
  // The owners of `key` in the index of `name`, in listing order; empty without such an index.
  std::vector<core::NodeId> owners(const UniqueIndexName& name, const UniqueKey& key) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<UniqueIndexName, UniqueKeyIndex, UniqueIndexNameHash> indexes_;
};

}  // namespace korvel::storage
