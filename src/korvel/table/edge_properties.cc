#include "korvel/table/edge_properties.h"

#include <fmt/format.h>

#include "korvel/core/property_json.h"
#include "korvel/core/property_map_decoder.h"

namespace korvel::table {

EdgeResult<core::PropertyMap> decode_edge_properties(std::optional<std::string_view> overflow,
                                                     std::span<const DeclaredStream> declared, std::uint64_t edge) {
  core::PropertyMap map;
  if (overflow) {
    // In one pass over the text, as node tables read theirs: the general reader's tokens cost
    // more than the map for the small objects edges carry.
    auto members = core::decode_property_map_text(*overflow);
    if (!members) return std::unexpected(core::StorageError(std::move(members).error()));
    map = std::move(*members);
  }
  for (const DeclaredStream& stream : declared) {
    if (stream.values == nullptr || edge >= stream.values->size()) continue;
    const std::optional<std::string>& text = (*stream.values)[edge];
    if (!text) continue;
    auto value = core::property_value_from_json_text(*text);
    if (!value) {
      return edge_invariant(fmt::format("edge declared property '{}' decode at idx {}: {}", stream.name, edge,
                                        value.error().display()));
    }
    map.insert_or_assign(std::string(stream.name), std::move(*value));
  }
  return map;
}

}  // namespace korvel::table
