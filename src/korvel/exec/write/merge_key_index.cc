/*
 * Folds a node's values for a fixed list of property names into one 64-bit key and maps that key
 * to node ids. Entries live in two stores: a vector filled in bulk and sorted once, and a hash
 * multimap for later additions. The bulk entries must be sealed before candidates runs, because it
 * searches the vector by bisection and then merges in the multimap's matches. Different values can
 * share a key, so a match is only a possible one.
 */
#include "korvel/exec/write/merge_key_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string_view>

namespace korvel::exec {
namespace {

// The seed and the value enter differently, so the order of mixing matters: folding in a and then
// b generally gives another key than b and then a.
std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
  std::uint64_t x = seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  return x;
}

// The hash of one value as MERGE compares it; none for what the index leaves to a scan. A number
// hashes as its double, so an integer and a float that compare equal meet (two large integers
// that round alike only share a bucket).
std::optional<std::uint64_t> value_hash(const core::PropertyValue& value) {
  using core::PropertyKind;
  switch (value.kind()) {
    case PropertyKind::Bool:
      // The first argument is a tag per kind, so true and the integer 1 start from different
      // seeds.
      return mix(1, *value.get_if<bool>() ? 1 : 0);
    case PropertyKind::I64:
    case PropertyKind::F64: {
      const double number = value.kind() == PropertyKind::I64 ? static_cast<double>(*value.get_if<std::int64_t>())
                                                               : *value.get_if<double>();
      if (std::isnan(number)) return std::nullopt;
      // 0.0 and -0.0 compare equal but differ in the sign bit, so both are hashed as 0.0.
      return mix(2, std::bit_cast<std::uint64_t>(number == 0.0 ? 0.0 : number));
    }
    case PropertyKind::Str:
      return mix(3, std::hash<std::string_view>{}(*value.get_if<std::string>()));
    case PropertyKind::Date:
      return mix(4, static_cast<std::uint64_t>(value.get_if<core::DateValue>()->days_));
    case PropertyKind::DateTime:
      return mix(5, static_cast<std::uint64_t>(value.get_if<core::DateTimeValue>()->micros_));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> MergeKeyIndex::key_of(const core::PropertyMap& values) const {
  // With no names every node would get the same key, so there is none.
  if (names_.empty()) return std::nullopt;
  std::uint64_t key = names_.size();
  for (const std::string& name : names_) {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    const std::optional<std::uint64_t> hash = value_hash(it->second);
    if (!hash) return std::nullopt;
    key = mix(key, *hash);
  }
  return key;
}

std::size_t MergeKeyIndex::add_committed(const core::NodeId& id, const core::PropertyMap& properties) {
  const std::optional<std::uint64_t> key = key_of(properties);
  if (!key) return 0;
  committed_.emplace_back(*key, id);
  return sizeof(committed_.front());
}

// Orders by key and then id. Entries appended after this call need another seal before the next
// lookup.
void MergeKeyIndex::seal() { std::sort(committed_.begin(), committed_.end()); }

std::size_t MergeKeyIndex::add(const core::NodeId& id, const core::PropertyMap& properties) {
  const std::optional<std::uint64_t> key = key_of(properties);
  if (!key) return 0;
  // Earlier entries of the same id stay, so a node can be listed under several keys or twice under
  // one.
  staged_.emplace(*key, id);
  return sizeof(std::pair<std::uint64_t, core::NodeId>) + 32;
}

std::vector<core::NodeId> MergeKeyIndex::candidates(std::uint64_t key) const {
  std::vector<core::NodeId> ids;
  auto first = std::lower_bound(committed_.begin(), committed_.end(), key,
                                [](const auto& entry, std::uint64_t k) { return entry.first < k; });
  for (; first != committed_.end() && first->first == key; ++first) ids.push_back(first->second);
  auto [begin, end] = staged_.equal_range(key);
  for (; begin != end; ++begin) ids.push_back(begin->second);
  // An id may come from both stores, and std::unique drops only adjacent repeats, so the sort has
  // to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The names stay, so the index can be filled again for the same properties.
void MergeKeyIndex::clear() {
  committed_.clear();
  staged_.clear();
  built = false;
  generation = 0;
  covered = 0;
}

}  // namespace korvel::exec
