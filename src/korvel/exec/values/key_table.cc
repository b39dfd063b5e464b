#include "korvel/exec/values/key_table.h"

#include <stdexcept>

#include "korvel/base/hash.h"

namespace korvel::exec {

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
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    // Numbers are 32 bits wide and 0 marks an empty slot.
    if (entries_.size() >= 0xFFFFFFFEULL) throw std::length_error("KeyTable holds at most 2^32 - 2 keys");
    grow();
  }
  const std::uint64_t hash = base::xxh3_64(key);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at] != 0) {
    const std::uint32_t number = slots_[at] - 1;
    const Entry& e = entries_[number];
    if (e.hash == hash && e.size == key.size() && std::string_view(bytes_).substr(e.offset, e.size) == key)
      return {number, false};
    at = (at + 1) & mask;
  }
  const auto number = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(Entry{hash, bytes_.size(), key.size()});
  bytes_.append(key);
  slots_[at] = number + 1;
  return {number, true};
}

}  // namespace korvel::exec
