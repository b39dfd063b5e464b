/*
 * Reads the small value shapes that catalog records share: a choice from a fixed list of names,
 * and flat lists of strings or bytes. On success each reader consumes exactly one value, so the
 * caller goes on at the token after it; the first failure ends the read.
 */
#include "korvel/core/json_record.h"

namespace korvel::core {

JsonResult<std::size_t> read_unit_variant(JsonReader& r, std::span<const std::string_view> names,
                                          std::string_view expected) {
  auto index_of = [&](std::string_view name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(r.unknown_variant(name, names));
  };
  if (r.peek() == JsonTokenKind::String) {
    auto name = r.read_string_view(expected);
    if (!name) return std::unexpected(name.error());
    return index_of(*name);
  }
  if (r.peek() != JsonTokenKind::BeginObject) return std::unexpected(r.invalid_type(expected));
  (void)r.begin_object(expected);
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  // An empty object {} ends here with length 0.
  if (!*key) return std::unexpected(r.invalid_length(0, fmt::format("{} as a map with one key", expected)));
  auto index = index_of(**key);
  if (!index) return index;
  if (auto ok = r.read_null(fmt::format("unit variant {}", **key)); !ok) return std::unexpected(ok.error());
  // With one key, this call consumes the closing brace. {"A":null,"B":null} gives a second key
  // instead and fails with length 2, its value left unread.
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.invalid_length(2, fmt::format("{} as a map with one key", expected)));
  return index;
}

JsonResult<std::vector<std::string>> read_string_list(JsonReader& r) {
  return read_list<std::string>(r, "a sequence of strings", [](JsonReader& in) { return in.read_string(); });
}

JsonResult<std::vector<std::uint8_t>> read_byte_list(JsonReader& r) {
  return read_list<std::uint8_t>(r, "a sequence of bytes", [](JsonReader& in) { return in.read_u8(); });
}

}  // namespace korvel::core
