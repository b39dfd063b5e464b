// The map from node id to its position in a projection: open addressing with linear probing in
// one flat array, so a lookup touches one or two neighbouring slots rather than a chain of nodes.
// The projection looks an id up for both ends of every edge, which makes this its hottest table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel::algo {

class NodeIndex {
 public:
  std::uint64_t size() const { return size_; }
  // Room for `count` ids without rehashing.
  void reserve(std::uint64_t count);
  // The position of `id`, inserting it with `position` when absent; the bool tells which.
  std::pair<std::uint64_t, bool> try_insert(const core::NodeId& id, std::uint64_t position);
  std::optional<std::uint64_t> find(const core::NodeId& id) const;
  // Starts loading the slot where a search for `id` begins, for a find soon after.
  void prefetch(const core::NodeId& id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(id)]);
  }
  bool contains(const core::NodeId& id) const { return find(id).has_value(); }
  std::uint64_t bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    core::NodeId id;
    std::uint64_t position = kEmpty;
  };
  void rehash(std::uint64_t capacity);
  std::uint64_t home(const core::NodeId& id) const { return std::hash<core::NodeId>{}(id) & (slots_.size() - 1); }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::uint64_t size_ = 0;
};

}  // namespace korvel::algo
