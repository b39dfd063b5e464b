/*
 * Numbers distinct byte strings with a hash index over one shared buffer. An insert tries the last
 * key, makes room if needed, then probes; a new key adds its bytes, its entry and its slot
 * together. Keys are not removed, so numbers stay stable. Views from key() point into the buffer,
 * and adding a new key may invalidate them.
 */
#include "korvel/exec/values/key_table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "korvel/base/hash.h"

namespace korvel::exec {
namespace {

// Keys of up to 16 bytes (a tagged integer, float or date) mix their bytes directly.
std::uint64_t hash_key(std::string_view key) {
  if (key.size() > 16) return base::xxh3_64(key);
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, key.data(), std::min<std::size_t>(key.size(), 8));
  if (key.size() > 8) std::memcpy(&hi, key.data() + 8, key.size() - 8);
  // The size is mixed in because zero padding would otherwise make keys that differ only in
  // trailing zero bytes hash alike.
  std::uint64_t h = lo * 0x9E3779B97F4A7C15ULL ^ (hi + key.size()) * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace

// Slot positions depend on the mask, so the index is rebuilt whole, from the stored hashes and
// without reading the keys.
void KeyTable::grow() {
  const std::size_t size = slots_.empty() ? 16 : slots_.size() * 2;
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t at = entries_[i].hash & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

std::pair<std::uint32_t, bool> KeyTable::insert(std::string_view key) {
  if (last_ != 0xFFFFFFFFU && this->key(last_) == key) return {last_, false};
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    // Numbers are 32 bits wide and 0 marks an empty slot.
    if (entries_.size() >= 0xFFFFFFFEULL) throw std::length_error("KeyTable holds at most 2^32 - 2 keys");
    grow();
  }
  const std::uint64_t hash = hash_key(key);
  // Taken after any growth, since a mask from the old size would probe the wrong slots.
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at] != 0) {
    const std::uint32_t number = slots_[at] - 1;
    const Entry& e = entries_[number];
    // Hash and size are cheap filters; the bytes must still be compared, as different keys can
    // share a hash.
    if (e.hash == hash && e.size == key.size() && std::string_view(bytes_).substr(e.offset, e.size) == key) {
      last_ = number;
      return {number, false};
    }
    at = (at + 1) & mask;
  }
  const auto number = static_cast<std::uint32_t>(entries_.size());
  // The buffer's size before the append is the new key's offset, so this line must come first.
  entries_.push_back(Entry{hash, bytes_.size(), key.size()});
  bytes_.append(key);
  slots_[at] = number + 1;
  last_ = number;
  return {number, true};
}

}  // namespace korvel::exec
