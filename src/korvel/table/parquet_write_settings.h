// How node tables are laid out as Parquet: one place for every writer setting, so that the writer,
// its tests and the benchmark agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::table {

inline constexpr std::uint64_t kDefaultRowGroupRows = 131072;
// A row group closes at this many rows or at this many bytes, whichever comes first. The writer
// holds a row group's encoded columns until it closes, so the bytes bound what it holds, however
// wide the rows; below the default only tables of rows over a kilobyte are cut by bytes.
inline constexpr std::uint64_t kDefaultRowGroupBytes = std::uint64_t{128} << 20;
inline constexpr int kZstdLevel = 6;
inline constexpr std::int64_t kWriteBatchSize = 8192;
inline constexpr std::int64_t kDataPageBytes = 1048576;
inline constexpr std::int64_t kDictionaryPageBytes = 1048576;
inline constexpr std::int64_t kDataPageRows = 20000;
inline constexpr std::string_view kParquetRootName = "arrow_schema";
inline constexpr std::string_view kRowGroupRowsEnv = "KORVEL_NODE_SST_ROW_GROUP_ROWS";
inline constexpr std::string_view kRowGroupBytesEnv = "KORVEL_NODE_SST_ROW_GROUP_BYTES";

// Parses a row-group size: an optional '+', then one or more ASCII digits and nothing else, within
// 64 bits. Absent, malformed or 0 gives the default.
std::uint64_t parse_row_group_rows(std::optional<std::string_view> text);
std::uint64_t parse_row_group_bytes(std::optional<std::string_view> text);

// Read KORVEL_NODE_SST_ROW_GROUP_ROWS and KORVEL_NODE_SST_ROW_GROUP_BYTES afresh.
std::uint64_t row_group_rows_from_env();
std::uint64_t row_group_bytes_from_env();

}  // namespace korvel::table
