/*
 * Seals and checks the CRC-32 that a Parquet footer carries of itself, and turns read failures and
 * malformed results into storage errors. Sealing and verifying share one path: footer_of frames
 * the metadata at the end of a file, value_offset finds the checksum's text in it, and
 * crc_with_placeholder computes the sum as if that text were still the placeholder. Sealing must
 * therefore come after the last change to the footer. The check_decoded functions cover what
 * checksums leave open, by comparing the decoded batches with the row counts in the footer.
 */
#include "korvel/table/node_checksum.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <arrow/record_batch.h>
#include <parquet/metadata.h>

#include "korvel/base/hash.h"
#include "korvel/base/result.h"

namespace korvel::table {
namespace {

// The entry as Thrift's compact protocol writes a KeyValue: field 1 (binary) with the key, then
// field 2 (binary) with an eight-byte value.
std::vector<std::uint8_t> entry_prefix() {
  // Sized once and written in place (appending sends GCC's bounds check down a growth path it
  // misjudges).
  const std::size_t key_size = kFooterChecksumKey.size();
  // For the 19-byte key this is 23 bytes: field header, length 19, the key, field header, length
  // 8. The checksum text follows directly.
  std::vector<std::uint8_t> prefix(key_size + 4);
  prefix[0] = 0x18;
  // One byte is a complete varint only below 128, which both the key's and the value's length must
  // stay.
  prefix[1] = static_cast<std::uint8_t>(key_size);
  std::copy(kFooterChecksumKey.begin(), kFooterChecksumKey.end(), prefix.begin() + 2);
  prefix[key_size + 2] = 0x18;
  prefix[key_size + 3] = static_cast<std::uint8_t>(kFooterChecksumPlaceholder.size());
  return prefix;
}

// Offset of the entry's value within `metadata`, when the entry occurs exactly once.
std::optional<std::size_t> value_offset(std::span<const std::uint8_t> metadata) {
  static const std::vector<std::uint8_t> prefix = entry_prefix();
  const std::size_t value_size = kFooterChecksumPlaceholder.size();
  auto it = std::search(metadata.begin(), metadata.end(), prefix.begin(), prefix.end());
  if (it == metadata.end()) return std::nullopt;
  const auto offset = static_cast<std::size_t>(it - metadata.begin()) + prefix.size();
  if (offset + value_size > metadata.size()) return std::nullopt;
  // Searching on from the next byte finds a second match, even an overlapping one. Two matches
  // leave the value's place ambiguous and give the same result as none.
  if (std::search(it + 1, metadata.end(), prefix.begin(), prefix.end()) != metadata.end()) return std::nullopt;
  return offset;
}

std::uint32_t crc_with_placeholder(std::span<const std::uint8_t> metadata, std::size_t offset) {
  const std::size_t value_size = kFooterChecksumPlaceholder.size();
  // The sum runs over the bytes before the value, the placeholder in its stead and the bytes after
  // it, each call continuing from the last. The result is thus the same before and after sealing.
  std::uint32_t crc = base::crc32(metadata.subspan(0, offset));
  crc = base::crc32(kFooterChecksumPlaceholder, crc);
  return base::crc32(metadata.subspan(offset + value_size), crc);
}

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The footer metadata of a whole file, or nothing when the tail does not frame one.
std::optional<std::span<const std::uint8_t>> footer_of(std::span<const std::uint8_t> file) {
  // The smallest frame is the leading magic, the footer length and the trailing magic, four bytes
  // each.
  if (file.size() < 12) return std::nullopt;
  const std::uint8_t* tail = file.data() + file.size() - 8;
  if (std::memcmp(tail + 4, "PAR1", 4) != 0) return std::nullopt;
  const std::uint64_t length = read_u32_le(tail);
  // Bounding the length first keeps the next subtraction from wrapping. In a 100-byte file with
  // length 60, the metadata starts at byte 32 and ends at byte 92.
  if (length > file.size() - 8) return std::nullopt;
  return file.subspan(file.size() - 8 - length, length);
}

}  // namespace

bool seal_node_table_footer(std::span<std::uint8_t> file) {
  auto footer = footer_of(file);
  if (!footer) return false;
  auto offset = value_offset(*footer);
  if (!offset) return false;
  const std::string hex = fmt::format("{:08x}", crc_with_placeholder(*footer, *offset));
  // The footer is a view into the caller's writable span, so casting const away is legitimate. The
  // eight hex digits exactly replace the eight placeholder characters, and no offset or length in
  // the file changes.
  auto* value = const_cast<std::uint8_t*>(footer->data()) + *offset;
  std::memcpy(value, hex.data(), hex.size());
  return true;
}

core::StorageResult<void> verify_node_table_footer(std::span<const std::uint8_t> metadata, std::string_view path) {
  auto offset = value_offset(metadata);
  // Without a locatable entry there is nothing to compare, and the footer passes.
  if (!offset) return {};
  // The comparison is between texts, so the format must stay the one sealing uses: lower case,
  // padded with zeros to eight digits.
  const std::string want = fmt::format("{:08x}", crc_with_placeholder(metadata, *offset));
  if (std::memcmp(metadata.data() + *offset, want.data(), want.size()) != 0)
    return std::unexpected(core::StorageError::corrupted(std::string(path), std::string(kFooterChecksumMismatch)));
  return {};
}

core::StorageResult<void> verify_node_table_file(const base::Bytes& file, std::string_view path) {
  auto footer = footer_of(std::span<const std::uint8_t>(file.data(), file.size()));
  if (!footer) return {};
  return verify_node_table_footer(*footer, path);
}

bool is_checksum_failure(std::string_view text) {
  return text.find("CRC checksum verification failed") != std::string_view::npos ||
         text.find(kFooterChecksumMismatch) != std::string_view::npos;
}

core::StorageError node_table_read_error(std::string_view context, std::string_view text, std::string_view path) {
  // The footer's text must be tested before is_checksum_failure, which matches it too and would
  // have it reported as a page mismatch.
  if (text.find(kFooterChecksumMismatch) != std::string_view::npos)
    return core::StorageError::corrupted(std::string(path), std::string(kFooterChecksumMismatch));
  if (is_checksum_failure(text))
    return core::StorageError::corrupted(std::string(path), std::string(kPageChecksumMismatch));
  // A store failure met on a ranged read is no damage; anything else the Parquet reader refuses
  // in bytes our writer produced is.
  if (text.find("parquet external error") != std::string_view::npos)
    return core::StorageError::invariant(fmt::format("{}: {}", context, text));
  return core::StorageError::corrupted(std::string(path), fmt::format("{}: {}", context, text));
}

core::StorageResult<void> check_decoded_batch(const arrow::RecordBatch& batch, std::string_view path) {
  // Arrow's Validate checks the structure, such as column lengths and types, not every value.
  if (auto valid = batch.Validate(); !valid.ok())
    return std::unexpected(
        core::StorageError::corrupted(std::string(path), fmt::format("node SST decoded a malformed batch: {}", valid.ToString())));
  return {};
}

core::StorageResult<void> check_decoded_row_count(std::int64_t decoded, std::int64_t declared, std::string_view path) {
  if (decoded == declared) return {};
  return std::unexpected(core::StorageError::corrupted(
      std::string(path), fmt::format("node SST decoded {} rows where its footer declares {}", decoded, declared)));
}

core::StorageResult<void> check_decoded_rows(const parquet::FileMetaData& metadata, std::span<const int> groups,
                                             std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                             std::string_view path) {
  std::int64_t declared = 0, decoded = 0;
  for (int g : groups) declared += metadata.RowGroup(g)->num_rows();
  for (const auto& batch : batches) {
    // A batch is validated before its row count is added. For groups of 1000 and 500 rows the
    // batches must total 1500, however the rows are divided among them.
    KORVEL_TRY(check_decoded_batch(*batch, path));
    decoded += batch->num_rows();
  }
  return check_decoded_row_count(decoded, declared, path);
}

}  // namespace korvel::table
