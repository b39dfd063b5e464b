/*
 * Checks and decodes the framing of an edge table from spans of its bytes, with positions counted
 * from the start of the file. A caller runs check_edge_header, then edge_footer_len on the
 * trailer, then parse_edge_footer on the bytes which that length selects; the last relies on the
 * first two and does not repeat their checks. The parsed EdgeFooter then goes to
 * check_mandatory_sections and check_section_sizes. The first check that fails ends each step with
 * an error.
 */
#include "korvel/table/edge_footer.h"

#include <algorithm>

#include <fmt/format.h>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/base/utf8.h"

namespace korvel::table {
namespace {

// Does no bounds check of its own, so the caller must know that at + width is inside. The bytes
// 0x40 0x00 give 64.
std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

// Where `s` stops being UTF-8, or nothing when it is.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!base::decode_utf8(s, pos)) return pos;
  }
  return std::nullopt;
}

std::string hex4(std::uint16_t kind) { return fmt::format("0x{:04x}", kind); }

// The section table and the checks on each entry's place in the file. Positions are absolute;
// `footer` starts at footer_start.
EdgeResult<std::vector<SectionEntry>> read_section_table(std::span<const std::uint8_t> footer, std::uint64_t n,
                                                         std::uint32_t section_count) {
  // For n = 1000 and a footer of 200 bytes, the footer starts at 800 and the tail at 1000 - 20 -
  // 85 = 895, which leaves 95 bytes for entries. parse_edge_footer has already refused footers
  // under 105 bytes, so tail_at is never before footer_start.
  const std::uint64_t footer_start = n - footer.size();
  const std::uint64_t tail_at = n - kEdgeTrailerSize - kEdgeTailSize;
  std::vector<SectionEntry> entries;
  // An entry takes at least 29 bytes: never reserve more than the table can describe.
  entries.reserve(std::min<std::uint64_t>(section_count, (tail_at - footer_start) / kSectionEntryFixedSize));
  std::uint64_t cursor = footer_start;
  for (std::uint32_t i = 0; i < section_count; ++i) {
    if (cursor >= tail_at) return edge_corrupted("section table ended before declared count");
    // The bounds in this loop are the end of the file, not tail_at, because that is where the
    // reader's bytes end. An entry that runs into the tail can still be decoded; the cursor tests
    // then refuse it.
    if (cursor + kSectionEntryHeaderSize > n) return edge_corrupted("section entry header truncated");
    base::LeReader r(footer.subspan(cursor - footer_start));
    SectionEntry e;
    // The fields up to the hash take 2 + 8 + 8 + 1 + 1 + 8 = 28 bytes, which the check above has
    // shown to be there, so each result is dereferenced untested.
    e.kind = *r.u16();
    e.offset = *r.u64();
    e.length = *r.u64();
    e.codec = *r.u8();
    (void)r.u8();  // reserved
    e.hash = *r.u64();
    if (cursor + kSectionEntryFixedSize > n) return edge_corrupted("section entry name truncated");
    const std::uint8_t name_len = *r.u8();
    if (cursor + kSectionEntryFixedSize + name_len > n) return edge_corrupted("section entry name truncated");
    const auto name = *r.bytes(name_len);
    e.name.assign(name.begin(), name.end());
    if (auto bad = first_invalid_utf8(e.name)) {
      return edge_corrupted(fmt::format("section entry name not utf-8: invalid utf-8 sequence at byte {}", *bad));
    }
    entries.push_back(std::move(e));
    cursor += kSectionEntryFixedSize + name_len;
  }
  // Catches both a last entry that runs into the tail and bytes left over between the table and
  // the tail.
  if (cursor != tail_at) return edge_corrupted(fmt::format("section table ended at {}, expected {}", cursor, tail_at));

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SectionEntry& e = entries[i];
    if (i > 0 && e.offset < entries[i - 1].offset) {
      return edge_corrupted(fmt::format("section table not sorted by offset: entry {} at {} precedes entry {} at {}", i,
                                        e.offset, i - 1, entries[i - 1].offset));
    }
    // Tested by subtraction so that the test cannot wrap; only after it may the end be computed.
    if (e.length > UINT64_MAX - e.offset) return edge_corrupted(fmt::format("section '{}' offset+length overflow", e.name));
    const std::uint64_t end = e.offset + e.length;
    if (e.offset < kEdgeHeaderSize || end > footer_start) {
      return edge_corrupted(fmt::format("section '{}' [{}, {}) outside of file body [{}, {})", e.name, e.offset, end,
                                        kEdgeHeaderSize, footer_start));
    }
    if (i > 0) {
      const std::uint64_t prev_end = entries[i - 1].offset + entries[i - 1].length;
      // Comparing with the entry just before is enough, as the offsets ascend and each earlier
      // pair has passed. A section that ends at 164 may be followed by one at 164, but not at 163;
      // a gap is accepted.
      if (e.offset < prev_end) {
        return edge_corrupted(fmt::format("section '{}' overlaps a prior section: starts at {} but body before it ends at {}",
                                          e.name, e.offset, prev_end));
      }
    }
  }
  return entries;
}

}  // namespace

EdgeResult<std::uint32_t> check_edge_header(std::span<const std::uint8_t> header, std::uint64_t n) {
  // Both sizes are tested: n is the file's length, header the bytes at hand. All fixed positions
  // read below lie within these 64 bytes.
  if (n < kEdgeHeaderSize || header.size() < kEdgeHeaderSize) {
    return edge_corrupted(fmt::format("edge SST header truncated ({} bytes)", n));
  }
  if (!std::equal(kEdgeHeaderMagic.begin(), kEdgeHeaderMagic.end(), header.begin())) {
    return edge_corrupted("edge SST header magic mismatch");
  }
  // Only the major version is compared. The minor passes whatever it is, and parse_edge_footer
  // hands it on in format_minor.
  if (header[kHeaderFormatMajorAt] != kEdgeFormatMajor) {
    return edge_corrupted(fmt::format("unsupported edge SST format_major={}", header[kHeaderFormatMajorAt]));
  }
  const auto header_size = read_le(header, kHeaderSizeAt, 2);
  if (header_size != kEdgeHeaderSize) {
    return edge_corrupted(fmt::format("edge SST header_size={} != {}", header_size, kEdgeHeaderSize));
  }
  const auto flags = static_cast<std::uint32_t>(read_le(header, kHeaderFlagsAt, 4));
  // Flags of 0x12 leave 0x10 after the mask and are refused, while 0x02 alone passes.
  if (flags & ~kKnownFlags) {
    return edge_corrupted(fmt::format("edge SST sets unknown reserved flag bits in 0x{:08x}", flags));
  }
  return flags;
}

// Reads the trailer from its end: the last 8 bytes are the magic and the 4 before them footer_len.
// The 8 bytes in front of those are the footer's hash, which parse_edge_footer checks.
EdgeResult<std::uint64_t> edge_footer_len(std::span<const std::uint8_t> trailer, std::uint64_t n) {
  // A file of only a header is at least 64 bytes, so the trailer is inside it.
  if (!std::equal(kEdgeTrailerMagic.begin(), kEdgeTrailerMagic.end(), trailer.end() - 8)) {
    return edge_corrupted("edge SST footer magic mismatch");
  }
  const std::uint64_t footer_len = read_le(trailer, trailer.size() - 12, 4);
  // footer_len counts the trailer too. These two bounds keep n - footer_len from wrapping and let
  // parse_edge_footer find the hash in the span.
  if (footer_len > n) return edge_corrupted(fmt::format("footer_len {} exceeds file size {}", footer_len, n));
  if (footer_len < kEdgeTrailerSize) return edge_corrupted("footer body too small to contain the fixed tail");
  return footer_len;
}

EdgeResult<EdgeFooter> parse_edge_footer(std::span<const std::uint8_t> header, std::span<const std::uint8_t> footer,
                                         std::uint64_t n) {
  const std::uint64_t footer_len = footer.size();
  const std::uint64_t footer_hash = read_le(footer, footer_len - kEdgeTrailerSize, 8);
  // The hash covers the section table and the tail but not the trailer, and is checked before any
  // of their fields is used.
  if (base::xxh3_64(footer.first(footer_len - kEdgeTrailerSize)) != footer_hash) {
    return edge_corrupted("edge SST footer xxhash mismatch");
  }
  if (footer_len < kEdgeTrailerSize + kEdgeTailSize) {
    return edge_corrupted("footer body too small to contain the fixed tail");
  }

  EdgeFooter f;
  f.format_minor = header[kHeaderFormatMinorAt];
  f.flags = static_cast<std::uint32_t>(read_le(header, kHeaderFlagsAt, 4));
  base::LeReader tail(footer.subspan(footer_len - kEdgeTrailerSize - kEdgeTailSize, kEdgeTailSize));
  // The tail is read in stored order: 4 + 8 + 8 + 1 + 2 * 16 + 4 * 8 = 85 bytes, the whole of the
  // subspan, so no read can run short.
  const std::uint32_t section_count = *tail.u32();
  f.key_count = *tail.u64();
  f.edge_count = *tail.u64();
  const std::uint8_t bits = *tail.u8();
  f.min_key = core::NodeId::from_bytes(tail.bytes(kIdSize)->first<16>());
  f.max_key = core::NodeId::from_bytes(tail.bytes(kIdSize)->first<16>());
  f.min_lsn = *tail.u64();
  f.max_lsn = *tail.u64();
  f.schema_version_min = *tail.u64();
  f.schema_version_max = *tail.u64();

  KORVEL_ASSIGN_OR_RETURN(f.sections, read_section_table(footer, n, section_count));
  if (bits != 24 && bits != 32 && bits != 40 && bits != 48) {
    return edge_invariant(fmt::format("unsupported offsets_bits={}; expected one of 24/32/40/48", bits));
  }
  // The enum's values are byte widths, so 40 bits become 5, which is W40; the check above leaves
  // only values the enum has.
  f.width = static_cast<OffsetsWidth>(bits / 8);
  return f;
}

// Several property streams share one kind, so a caller that wants a certain one must compare names
// as well.
std::optional<std::size_t> find_edge_section(const std::vector<SectionEntry>& sections, std::uint16_t kind) {
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].kind == kind) return i;
  }
  return std::nullopt;
}

EdgeResult<void> check_mandatory_sections(const EdgeFooter& footer) {
  // Tombstones, the fence index, chunk hashes and property streams may be absent.
  for (std::uint16_t kind : {kSectionKeys, kSectionOffsets, kSectionPartners, kSectionLsns}) {
    if (!find_edge_section(footer.sections, kind)) {
      return edge_corrupted(fmt::format("edge SST missing mandatory section kind {}", hex4(kind)));
    }
  }
  return {};
}

EdgeResult<void> check_section_sizes(const EdgeFooter& footer) {
  // An absent section passes. The products are 128 bits wide because a count of 2^60 keys times 16
  // would wrap to 0 in 64 bits and match an empty section.
  auto check = [&](std::uint16_t kind, unsigned __int128 expected) -> EdgeResult<void> {
    const auto at = find_edge_section(footer.sections, kind);
    if (at && footer.sections[*at].length != expected) {
      return edge_corrupted(fmt::format("section '' (kind {}) holds {} bytes, expected {}", hex4(kind),
                                        footer.sections[*at].length, expected));
    }
    return {};
  };
  using U128 = unsigned __int128;
  KORVEL_TRY(check(kSectionKeys, U128{footer.key_count} * kIdSize));
  KORVEL_TRY(check(kSectionLsns, U128{footer.edge_count} * kLsnSize));
  // One bit per edge, rounded up to whole bytes: 9 edges need (9 + 7) / 8 = 2.
  KORVEL_TRY(check(kSectionTombstones, (U128{footer.edge_count} + 7) / 8));
  return {};
}

EdgeResult<std::uint64_t> read_offsets_value(std::span<const std::uint8_t> offsets, std::size_t width,
                                             std::uint64_t i) {
  // Dividing the size avoids a product that could wrap for a huge i. Ten bytes of width 3 hold 3
  // values, so i = 3 is refused.
  if (i >= offsets.size() / width) {
    const unsigned __int128 cursor = static_cast<unsigned __int128>(i) * width;
    return edge_invariant(
        fmt::format("offset read out of bounds: cursor={} need={} len={}", cursor, width, offsets.size()));
  }
  std::uint64_t v = 0;
  for (std::size_t b = 0; b < width; ++b) v |= std::uint64_t{offsets[i * width + b]} << (8 * b);
  return v;
}

}  // namespace korvel::table
