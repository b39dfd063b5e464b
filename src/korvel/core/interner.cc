/*
 * Maps texts to dense ids through a list, where the position is the id, and an ordered map for the
 * way back; intern extends both together.
 */
#include "korvel/core/interner.h"

namespace korvel::core {

Interner Interner::from_strings(std::vector<std::string> strings) {
  Interner in;
  in.strings_ = std::move(strings);
  for (std::size_t i = 0; i < in.strings_.size(); ++i) {
    // An existing entry is left alone: for a, b, a the text a stays at 0.
    in.ids_.try_emplace(in.strings_[i], static_cast<std::uint32_t>(i));
  }
  return in;
}

std::uint32_t Interner::intern(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  // Taken before the append, so it is the position the text will occupy.
  const auto id = static_cast<std::uint32_t>(strings_.size());
  strings_.emplace_back(text);
  ids_.emplace(std::string(text), id);
  return id;
}

std::optional<std::uint32_t> Interner::lookup(std::string_view text) const {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string_view> Interner::name(std::uint32_t id) const {
  if (id >= strings_.size()) return std::nullopt;
  return strings_[id];
}

}  // namespace korvel::core
