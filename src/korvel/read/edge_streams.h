// The decoded property streams of one edge table: one cell per edge of the table for each declared
// property of the edge type that the table has a stream for, and the overflow stream. Lookups
// fetch them through the cache set's stream cache and pick cells by row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/manifest.h"
#include "korvel/core/property_value.h"
#include "korvel/core/storage_error.h"
#include "korvel/table/edge_properties.h"
#include "korvel/table/prop_stream_reader.h"

namespace korvel::table {
class EdgeSstReader;
}

namespace korvel::read {

class Snapshot;

inline constexpr char kOverflowStream[] = "__overflow_json";

using NamedColumn = std::pair<std::string, table::PropertyColumn>;

struct EdgeStreams {
  std::vector<NamedColumn> declared;               // schema declaration order
  std::optional<table::PropertyColumn> overflow;  // none when the table has no overflow stream

  // The properties of the edge at `row` of the table.
  core::StorageResult<core::PropertyMap> properties_of(std::uint64_t row) const;
};

// The properties of `row` from an overflow column (when present) and declared columns.
core::StorageResult<core::PropertyMap> edge_properties_at(const std::optional<table::PropertyColumn>& overflow,
                                                          std::span<const NamedColumn> declared, std::uint64_t row);

// The names of the properties the schema declares for `edge_type`, in declaration order; empty
// for an undeclared type.
std::vector<std::string> declared_edge_property_names(const core::Manifest& manifest, std::string_view edge_type);

// The streams of `names` that the table has, in the order of `names`.
core::StorageResult<std::vector<NamedColumn>> decode_declared_streams(const table::EdgeSstReader& reader,
                                                                      std::span<const std::string> names);

// Rows [first_row, first_row + row_count) of the table's stream called `name`, or nothing when the
// table has none.
using StreamRows = std::function<core::StorageResult<std::optional<table::PropertyColumn>>(
    std::string_view name, std::uint64_t first_row, std::uint64_t row_count)>;

// The streams of the rows [first_row, first_row + row_count) of a table only (row 0 of the result
// is `first_row`), each decoded no further than those rows and not cached: for a one-off read of
// a table whose whole streams are not wanted yet.
core::StorageResult<EdgeStreams> decode_edge_stream_rows(const core::Manifest& manifest, std::string_view edge_type,
                                                         const StreamRows& rows, std::uint64_t first_row,
                                                         std::uint64_t row_count);
core::StorageResult<EdgeStreams> decode_edge_stream_rows(const core::Manifest& manifest, std::string_view edge_type,
                                                         const table::EdgeSstReader& reader, std::uint64_t first_row,
                                                         std::uint64_t row_count);

// The streams of the table at `path` (its object path text), through the snapshot's stream cache
// when it has a cache set; decoded from `reader` on a miss.
core::StorageResult<std::shared_ptr<const EdgeStreams>> fetch_edge_streams(const Snapshot& snapshot,
                                                                           const std::string& path,
                                                                           std::string_view edge_type,
                                                                           const table::EdgeSstReader& reader);

}  // namespace korvel::read
