// Reads one property stream of an edge table back into one optional text per edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/table/edge_errors.h"
#include "korvel/table/edge_format.h"

namespace korvel::table {

using PropertyColumn = std::vector<std::optional<std::string>>;

// Decodes the stored bytes of a stream section (already verified against their hash). The
// decompressed stream may not exceed `max_stream_bytes`, and reading stops as soon as the
// batches hold more rows than the table's `edge_count`: damage never makes the reader
// allocate beyond what the table declares.
EdgeResult<PropertyColumn> decode_property_stream(std::span<const std::uint8_t> stored, std::uint8_t codec,
                                                  std::string_view name, std::uint64_t edge_count,
                                                  std::size_t max_stream_bytes = kMaxPropertyStreamBytes);

}  // namespace korvel::table
