// Assembles the property map of one edge from its overflow object and the declared streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/property_value.h"
#include "korvel/table/edge_errors.h"
#include "korvel/table/prop_stream_reader.h"

namespace korvel::table {

// A declared property's stream as read from a table: its name and one value per edge.
struct DeclaredStream {
  std::string_view name;
  const PropertyColumn* values = nullptr;
};

// The properties of edge `edge`: the members of `overflow` (the edge's "__overflow_json" value),
// then each declared stream's value in the given order, a declared value replacing an overflow
// member of the same name. Rows beyond a stream's end or null leave the map unchanged.
EdgeResult<core::PropertyMap> decode_edge_properties(std::optional<std::string_view> overflow,
                                                     std::span<const DeclaredStream> declared, std::uint64_t edge);

}  // namespace korvel::table
