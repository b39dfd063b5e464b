// Label names to dense 32-bit label ids and back. Ids are handed out 0, 1, 2, ... in first-seen
// order and never change; the list is the manifest's label dictionary.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {

class Interner {
 public:
  Interner() = default;
  // A stored dictionary (position = id) unchanged; a name listed twice maps to its first position.
  static Interner from_strings(std::vector<std::string> strings);

  std::uint32_t intern(std::string_view text);
  std::optional<std::uint32_t> lookup(std::string_view text) const;
  // The name of `id`, or none for an id at or beyond the dictionary's length.
  std::optional<std::string_view> name(std::uint32_t id) const;

  const std::vector<std::string>& strings() const { return strings_; }
  std::size_t size() const { return strings_.size(); }

  // The name lists, element by element; the lookups then agree as well.
  friend bool operator==(const Interner& a, const Interner& b) { return a.strings_ == b.strings_; }

 private:
  std::vector<std::string> strings_;
  std::map<std::string, std::uint32_t, std::less<>> ids_;
};

}  // namespace korvel::core
