// The framing of an edge table apart from its sections: the header checks, the trailer, and the
// footer body (section table and fixed tail) with every check on it, in the order a reader makes
// them. Shared by the reader of a whole table and the ranged reads of one key, so both refuse a
// damaged table with the same words.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/table/edge_errors.h"
#include "korvel/table/edge_format.h"

namespace korvel::table {

struct EdgeFooter {
  std::uint8_t format_minor = 0;
  std::uint32_t flags = 0;
  std::vector<SectionEntry> sections;
  std::uint64_t key_count = 0;
  std::uint64_t edge_count = 0;
  OffsetsWidth width = OffsetsWidth::W24;
  core::NodeId min_key;
  core::NodeId max_key;
  std::uint64_t min_lsn = 0;
  std::uint64_t max_lsn = 0;
  std::uint64_t schema_version_min = 0;
  std::uint64_t schema_version_max = 0;
};

// Checks the first bytes of a table of `file_size` bytes (`header` holds at least 64 of them when
// the file has them) and returns its flags.
EdgeResult<std::uint32_t> check_edge_header(std::span<const std::uint8_t> header, std::uint64_t file_size);

// The footer_len of the trailer (the last 20 bytes of the table) once its magic and length check.
EdgeResult<std::uint64_t> edge_footer_len(std::span<const std::uint8_t> trailer, std::uint64_t file_size);

// Parses and checks the footer: `footer` is the bytes [file_size - footer_len, file_size).
// `header` supplies format_minor and flags (already checked).
EdgeResult<EdgeFooter> parse_edge_footer(std::span<const std::uint8_t> header, std::span<const std::uint8_t> footer,
                                         std::uint64_t file_size);

// The first entry of `kind`, or none.
std::optional<std::size_t> find_edge_section(const std::vector<SectionEntry>& sections, std::uint16_t kind);

// Refuses a table missing one of the keys, offsets, partners and LSN sections.
// Offsets value `i` of a whole offsets section whose values are `width` bytes wide.
EdgeResult<std::uint64_t> read_offsets_value(std::span<const std::uint8_t> offsets, std::size_t width,
                                             std::uint64_t i);

EdgeResult<void> check_mandatory_sections(const EdgeFooter& footer);

// The fixed-size sections must hold exactly what the counts say, so that every later read of a
// key, an LSN or a tombstone bit stays inside its section.
EdgeResult<void> check_section_sizes(const EdgeFooter& footer);

}  // namespace korvel::table
