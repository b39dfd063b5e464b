/*
 * Finds an id by probing forward from the slot its hash picks, wrapping at the end, until the id
 * or an empty slot turns up. Growth keeps at least half the slots empty, so each probe ends.
 */
#include "korvel/algo/node_index.h"

#include <bit>
#include <cstring>

namespace korvel::algo {
namespace {

// Two loads a side instead of a byte comparison: lookups compare an id with every slot probed.
bool same_id(const core::NodeId& a, const core::NodeId& b) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, a.bytes().data(), 16);
  std::memcpy(y, b.bytes().data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

}  // namespace

void NodeIndex::reserve(std::uint64_t count) {
  const std::uint64_t wanted = std::bit_ceil(std::max<std::uint64_t>(16, count * 2));
  if (wanted > slots_.size()) rehash(wanted);
}

void NodeIndex::rehash(std::uint64_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  // home() masks by the size of slots_, so the new array must be in place before the ids are
  // placed again.
  slots_.assign(capacity, Slot{});
  for (const Slot& s : old) {
    if (s.position == kEmpty) continue;
    std::uint64_t at = home(s.id);
    while (slots_[at].position != kEmpty) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = s;
  }
}

std::pair<std::uint64_t, bool> NodeIndex::try_insert(const core::NodeId& id, std::uint64_t position) {
  // Tested before the search, so a repeated id can grow the table too; a ninth id takes 16 slots
  // to 32.
  if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<std::uint64_t>(16, slots_.size() * 2));
  std::uint64_t at = home(id);
  while (slots_[at].position != kEmpty) {
    if (slots_[at].id == id) return {slots_[at].position, false};
    at = (at + 1) & (slots_.size() - 1);
  }
  slots_[at] = Slot{id, position};
  ++size_;
  return {position, true};
}

std::optional<std::uint64_t> NodeIndex::find(const core::NodeId& id) const {
  // With no slots the mask in home() would wrap to all ones and index outside the array.
  if (slots_.empty()) return std::nullopt;
  std::uint64_t at = home(id);
  while (slots_[at].position != kEmpty) {
    if (same_id(slots_[at].id, id)) return slots_[at].position;
    at = (at + 1) & (slots_.size() - 1);
  }
  return std::nullopt;
}

}  // namespace korvel::algo
