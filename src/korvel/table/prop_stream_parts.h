// Builds a whole property stream at once, its record batches encoded side by side in parts of
// consecutive batches, each part compressed as soon as it is encoded. Record batches
// of a Utf8 column carry no state from one to the next, so the stream holds exactly the bytes
// PropertyStreamBuilder gives for the same values. Compressed, each part is its own zstd frame,
// made side by side: a decode of the whole section reads them one after the other to those same
// bytes, and a stream of one part is the builder's one frame byte for byte.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/table/edge_errors.h"
#include "korvel/table/prop_stream_writer.h"

namespace korvel::table {

// The value of row `row` (none for a null); called from several threads at once.
using PropertyValueAt = std::function<std::optional<std::string_view>(std::size_t row)>;

// The stream of `rows` values named `name`: nothing when every value is null, otherwise the
// stream bytes, as zstd frames at level 3 (one per kStreamFrameRows rows) with `compress`, else
// raw. Each value is read once.
EdgeResult<std::optional<EncodedPropertyStream>> encode_property_stream(const std::string& name, std::size_t rows,
                                                                        const PropertyValueAt& value_at,
                                                                        bool compress = true);

// The schema message every stream named `name` begins with: what a frame after the first needs
// before it to decode on its own.
EdgeResult<std::vector<std::uint8_t>> property_stream_head(const std::string& name);

}  // namespace korvel::table
