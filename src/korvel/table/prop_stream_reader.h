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

// Rows [first_row, first_row + row_count) of the same stream, one value per row. Decompression and
// decoding stop at the batch that holds the last of them, so a read near the start of a large
// stream costs little; batches before the window are counted, not validated or copied. A stream
// that ends before the window (or holds more rows than `edge_count`) is refused as damaged.
EdgeResult<PropertyColumn> decode_property_rows(std::span<const std::uint8_t> stored, std::uint8_t codec,
                                                std::string_view name, std::uint64_t edge_count,
                                                std::uint64_t first_row, std::uint64_t row_count,
                                                std::size_t max_stream_bytes = kMaxPropertyStreamBytes);

}  // namespace korvel::table
