// Damage detection for node tables. Every data and dictionary page carries Parquet's own CRC-32
// page checksum; the footer, which page checksums do not cover, carries a CRC-32 of itself in a
// key-value entry (computed with the entry's value as eight zeros). Tables written before either
// existed still read: a missing entry or page checksum is not checked.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/bytes.h"
#include "korvel/core/storage_error.h"

namespace arrow {
class RecordBatch;
}
namespace parquet {
class FileMetaData;
}

namespace korvel::table {

inline constexpr std::string_view kFooterChecksumKey = "korvel.footer_crc32";
inline constexpr std::string_view kFooterChecksumPlaceholder = "00000000";
inline constexpr std::string_view kPageChecksumMismatch = "node SST page checksum mismatch";
inline constexpr std::string_view kFooterChecksumMismatch = "node SST footer checksum mismatch";

// Fills in the footer checksum of a finished table in place; false when the file has no entry.
bool seal_node_table_footer(std::span<std::uint8_t> file);

// Checks the footer checksum over the footer's metadata bytes (without length and magic).
core::StorageResult<void> verify_node_table_footer(std::span<const std::uint8_t> metadata, std::string_view path);

// The same over a whole table file; a file too short to hold a footer is left to the Parquet reader.
core::StorageResult<void> verify_node_table_file(const base::Bytes& file, std::string_view path);

// The error for a failed Parquet read of a stored node table: damage (Corrupted at `path`, a
// checksum failure named as such, any other refusal as `context: text`), except a store failure
// met on a ranged read, which stays the Invariant `context: text`.
core::StorageError node_table_read_error(std::string_view context, std::string_view text, std::string_view path);

// True when a Parquet or reader error text reports a failed page or footer checksum.
bool is_checksum_failure(std::string_view text);

// Page headers are covered by neither checksum, and a reader passes over a page whose type a
// damaged header no longer says is data: the batches decoded from row groups `groups` must each be
// well formed (every column as long as the batch) and together hold as many rows as the footer,
// which its checksum covers, gives those groups. Corrupted at `path` otherwise.
core::StorageResult<void> check_decoded_rows(const parquet::FileMetaData& metadata, std::span<const int> groups,
                                             std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                             std::string_view path);
// Its parts: one batch well formed, and `decoded` rows of the `declared` ones the footer gives.
core::StorageResult<void> check_decoded_batch(const arrow::RecordBatch& batch, std::string_view path);
core::StorageResult<void> check_decoded_row_count(std::int64_t decoded, std::int64_t declared, std::string_view path);

}  // namespace korvel::table
