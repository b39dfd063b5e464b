// Builds a whole property stream at once, its record batches encoded side by side in parts of
// consecutive batches, each part written into its place in the one stream buffer. Record batches
// of a Utf8 column carry no state from one to the next, so the stream holds exactly the bytes
// PropertyStreamBuilder gives for the same values; only the one zstd frame over it is made on a
// single thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/table/edge_errors.h"
#include "korvel/table/prop_stream_writer.h"

namespace korvel::table {

// The value of row `row` (none for a null); called from several threads at once.
using PropertyValueAt = std::function<std::optional<std::string_view>(std::size_t row)>;

// The stream of `rows` values named `name`: nothing when every value is null, otherwise the
// stream bytes, as one zstd frame at level 3 with `compress`, else raw. Each value is read twice:
// once to measure the stream, once to write it in place.
EdgeResult<std::optional<EncodedPropertyStream>> encode_property_stream(const std::string& name, std::size_t rows,
                                                                        const PropertyValueAt& value_at,
                                                                        bool compress = true);

}  // namespace korvel::table
