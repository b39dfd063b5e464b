/*
 * Turns property values into byte strings that can be hashed and compared as a whole.
 * UniqueKey::append() does the encoding for one value, and the three builders below call it once
 * per value in the order given. They give up at the first value without a part, so a partly filled
 * key never leaves them.
 */
#include "korvel/storage/unique_index_key.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "korvel/base/hash.h"

namespace korvel::storage {
namespace {

// Counts up from 1, so Integer is 2 and DateTime is 7. The tag keeps values of different kinds
// apart even when their payload bytes agree.
enum class PartTag : std::uint8_t { Text = 1, Integer, Boolean, Float, Bytes, Date, DateTime };

// Writes the low byte first: 258 becomes 2, 1 and six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_tag(std::string& out, PartTag tag) { out.push_back(static_cast<char>(tag)); }

}  // namespace

bool UniqueKey::append(const core::PropertyValue& value) {
  using core::PropertyKind;
  const auto& v = value.value();
  switch (value.kind()) {
    case PropertyKind::Str: {
      const auto& s = std::get<std::string>(v);
      put_tag(bytes_, PartTag::Text);
      // The length keeps neighbouring parts apart: without it, "ab" then "c" could run together
      // like "a" then "bc". The text "ab" takes 1 + 8 + 2 = 11 bytes.
      put_u64(bytes_, s.size());
      bytes_ += s;
      return true;
    }
    case PropertyKind::I64:
      put_tag(bytes_, PartTag::Integer);
      // The cast keeps the bit pattern, so distinct integers stay distinct; -1 becomes eight 0xFF
      // bytes.
      put_u64(bytes_, static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
      return true;
    case PropertyKind::Bool:
      put_tag(bytes_, PartTag::Boolean);
      bytes_.push_back(std::get<bool>(v) ? 1 : 0);
      return true;
    case PropertyKind::F64: {
      double d = std::get<double>(v);
      // A non-finite float has no JSON number: it is stored, and read back, as Null. It is keyed
      // as Null is (not at all), so the index agrees with what a reopen rebuilds it from.
      if (!std::isfinite(d)) return false;
      if (d == 0.0) d = 0.0;  // -0.0 and +0.0 are one value
      put_tag(bytes_, PartTag::Float);
      // The raw bits are what gets compared, and the two zeros differ in their sign bit, hence the
      // assignment above.
      put_u64(bytes_, std::bit_cast<std::uint64_t>(d));
      return true;
    }
    case PropertyKind::Bytes: {
      const auto& b = std::get<core::ByteString>(v);
      put_tag(bytes_, PartTag::Bytes);
      put_u64(bytes_, b.size());
      bytes_.append(reinterpret_cast<const char*>(b.data()), b.size());
      return true;
    }
    case PropertyKind::Date:
      put_tag(bytes_, PartTag::Date);
      put_u32(bytes_, static_cast<std::uint32_t>(std::get<core::DateValue>(v).days_));
      return true;
    case PropertyKind::DateTime:
      put_tag(bytes_, PartTag::DateTime);
      put_u64(bytes_, static_cast<std::uint64_t>(std::get<core::DateTimeValue>(v).micros_));
      return true;
    case PropertyKind::Null:
    case PropertyKind::Vec:
    case PropertyKind::VecI8:
    case PropertyKind::List:
    case PropertyKind::Map:
      return false;
  }
  return false;
}

std::size_t UniqueKeyHash::operator()(const UniqueKey& key) const {
  return static_cast<std::size_t>(base::xxh3_64(std::string_view(key.bytes())));
}

std::optional<UniqueKey> unique_key_of_value(const core::PropertyValue& value) {
  UniqueKey key;
  if (!key.append(value)) return std::nullopt;
  return key;
}

// The pointers are dereferenced unchecked, so none may be null.
std::optional<UniqueKey> composite_unique_key(std::span<const core::PropertyValue* const> values) {
  UniqueKey key;
  for (const core::PropertyValue* value : values)
    if (!key.append(*value)) return std::nullopt;
  return key;
}

// The order of `names` fixes the order of the parts. It must match the order used for the key
// being looked up, or equal values would give different keys.
std::optional<UniqueKey> unique_key_of_node(std::span<const std::string> names, const core::PropertyMap& properties) {
  UniqueKey key;
  for (const auto& name : names) {
    auto it = properties.find(name);
    if (it == properties.end() || !key.append(it->second)) return std::nullopt;
  }
  return key;
}

}  // namespace korvel::storage
