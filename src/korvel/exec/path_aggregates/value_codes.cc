/*
 * Gives each distinct integer or text a code that is its index in one shared value list. Both
 * kinds draw codes from that list but probe separate hash tables, so a comparison meets only
 * values of its own kind.
 */
#include "korvel/exec/path_aggregates/value_codes.h"

#include <functional>
#include <string>
#include <variant>

namespace korvel::exec {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void ValueCodes::Table::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  mask_ = slots_.size() - 1;
  // Stored hashes are reused, so no key is read again. The mask needs a power-of-two size, which
  // 1024 and doubling keep.
  for (const Slot& slot : old) {
    if (slot.code == kEmpty) continue;
    std::size_t i = slot.hash & mask_;
    while (slots_[i].code != kEmpty) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

std::uint32_t ValueCodes::of_integer(std::int64_t i, const core::PropertyValue& value) {
  const auto fresh = static_cast<std::uint32_t>(values_.size());
  const auto [code, added] = integers_.find_or_add(mix(static_cast<std::uint64_t>(i)), fresh, [&](std::uint32_t c) {
    return std::get<std::int64_t>(values_[c].value()) == i;
  });
  // `fresh` was the list's size before the lookup, so appending now puts the value at exactly that
  // index.
  if (added) values_.push_back(value);
  return code;
}

std::uint32_t ValueCodes::of_text(std::string_view text, const core::PropertyValue& value) {
  const auto fresh = static_cast<std::uint32_t>(values_.size());
  const auto [code, added] =
      texts_.find_or_add(mix(std::hash<std::string_view>{}(text)), fresh,
                         [&](std::uint32_t c) { return std::get<std::string>(values_[c].value()) == text; });
  if (added) values_.push_back(value);
  return code;
}

}  // namespace korvel::exec
