// The canonical keys the unique index files values under. Two values share a key part only when
// they are of the same kind and hold the same value: text and bytes with the same content differ,
// the integer 1 and the float 1.0 differ, +0.0 and -0.0 agree. Null, non-finite floats (stored as
// Null), vectors, lists and maps have no key part: the checks compare those by scanning instead.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/property_value.h"

namespace korvel::storage {

// A list of key parts. Each part is written as a tag byte followed by a fixed-width payload or a
// length-prefixed one, so the concatenation is unambiguous and equal keys are equal byte strings.
class UniqueKey {
 public:
  UniqueKey() = default;

  // Appends the part of `value`; false (and nothing appended) when the value has none.
  bool append(const core::PropertyValue& value);

  const std::string& bytes() const { return bytes_; }
  friend bool operator==(const UniqueKey&, const UniqueKey&) = default;

 private:
  std::string bytes_;
};

struct UniqueKeyHash {
  std::size_t operator()(const UniqueKey& key) const;
};

// The key part of one value, as a key of one part.
std::optional<UniqueKey> unique_key_of_value(const core::PropertyValue& value);

// The parts of `values` in order; none when one of them has no part. No values give the empty key.
std::optional<UniqueKey> composite_unique_key(std::span<const core::PropertyValue* const> values);

// The key of a node's values for `names`, in that order; none when the node lacks one of the
// properties or one of its values has no part.
std::optional<UniqueKey> unique_key_of_node(std::span<const std::string> names, const core::PropertyMap& properties);

}  // namespace korvel::storage
