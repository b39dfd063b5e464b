// Opening an edge table: every check of the framing, footer and section table, in a fixed order,
// before anything is kept.
#include <fmt/format.h>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/base/utf8.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/varint.h"

namespace korvel::table {
namespace {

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

// The section table and the checks on each entry's place in the file.
EdgeResult<std::vector<SectionEntry>> read_section_table(std::span<const std::uint8_t> file, std::uint64_t footer_start,
                                                         std::uint32_t section_count) {
  const std::uint64_t n = file.size();
  const std::uint64_t tail_at = n - kEdgeTrailerSize - kEdgeTailSize;
  std::vector<SectionEntry> entries;
  // An entry takes at least 29 bytes: never reserve more than the table can describe.
  entries.reserve(std::min<std::uint64_t>(section_count, (tail_at - footer_start) / kSectionEntryFixedSize));
  std::uint64_t cursor = footer_start;
  for (std::uint32_t i = 0; i < section_count; ++i) {
    if (cursor >= tail_at) return edge_corrupted("section table ended before declared count");
    if (cursor + kSectionEntryHeaderSize > n) return edge_corrupted("section entry header truncated");
    base::LeReader r(file.subspan(cursor));
    SectionEntry e;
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
  if (cursor != tail_at) return edge_corrupted(fmt::format("section table ended at {}, expected {}", cursor, tail_at));

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SectionEntry& e = entries[i];
    if (i > 0 && e.offset < entries[i - 1].offset) {
      return edge_corrupted(fmt::format("section table not sorted by offset: entry {} at {} precedes entry {} at {}", i,
                                        e.offset, i - 1, entries[i - 1].offset));
    }
    if (e.length > UINT64_MAX - e.offset) return edge_corrupted(fmt::format("section '{}' offset+length overflow", e.name));
    const std::uint64_t end = e.offset + e.length;
    if (e.offset < kEdgeHeaderSize || end > footer_start) {
      return edge_corrupted(fmt::format("section '{}' [{}, {}) outside of file body [{}, {})", e.name, e.offset, end,
                                        kEdgeHeaderSize, footer_start));
    }
    if (i > 0) {
      const std::uint64_t prev_end = entries[i - 1].offset + entries[i - 1].length;
      if (e.offset < prev_end) {
        return edge_corrupted(fmt::format("section '{}' overlaps a prior section: starts at {} but body before it ends at {}",
                                          e.name, e.offset, prev_end));
      }
    }
  }
  return entries;
}

// The fixed-size sections must hold exactly what the counts say, so that every later read of a
// key, an LSN or a tombstone bit stays inside its section.
EdgeResult<void> check_section_sizes(const EdgeSstReader& r) {
  auto check = [&](std::uint16_t kind, unsigned __int128 expected) -> EdgeResult<void> {
    for (const SectionEntry& e : r.sections()) {
      if (e.kind != kind) continue;
      if (e.length != expected) {
        return edge_corrupted(fmt::format("section '' (kind {}) holds {} bytes, expected {}", hex4(kind), e.length,
                                          expected));
      }
      return {};
    }
    return {};
  };
  using U128 = unsigned __int128;
  KORVEL_TRY(check(kSectionKeys, U128{r.key_count()} * kIdSize));
  KORVEL_TRY(check(kSectionLsns, U128{r.edge_count()} * kLsnSize));
  KORVEL_TRY(check(kSectionTombstones, (U128{r.edge_count()} + 7) / 8));
  return {};
}

}  // namespace

EdgeResult<EdgeSstReader> EdgeSstReader::open(base::Bytes file) {
  const std::span<const std::uint8_t> bytes = file.span();
  const std::uint64_t n = bytes.size();
  if (n < kEdgeHeaderSize) return edge_corrupted(fmt::format("edge SST header truncated ({} bytes)", n));
  if (!std::equal(kEdgeHeaderMagic.begin(), kEdgeHeaderMagic.end(), bytes.begin())) {
    return edge_corrupted("edge SST header magic mismatch");
  }
  if (bytes[kHeaderFormatMajorAt] != kEdgeFormatMajor) {
    return edge_corrupted(fmt::format("unsupported edge SST format_major={}", bytes[kHeaderFormatMajorAt]));
  }
  const auto header_size = read_le(bytes, kHeaderSizeAt, 2);
  if (header_size != kEdgeHeaderSize) {
    return edge_corrupted(fmt::format("edge SST header_size={} != {}", header_size, kEdgeHeaderSize));
  }
  const auto flags = static_cast<std::uint32_t>(read_le(bytes, kHeaderFlagsAt, 4));
  if (flags & ~kKnownFlags) {
    return edge_corrupted(fmt::format("edge SST sets unknown reserved flag bits in 0x{:08x}", flags));
  }
  // The trailer: a file of only a header is at least 64 bytes, so n - 8 and n - 12 are inside.
  if (!std::equal(kEdgeTrailerMagic.begin(), kEdgeTrailerMagic.end(), bytes.end() - 8)) {
    return edge_corrupted("edge SST footer magic mismatch");
  }
  const std::uint64_t footer_len = read_le(bytes, n - 12, 4);
  if (footer_len > n) return edge_corrupted(fmt::format("footer_len {} exceeds file size {}", footer_len, n));
  if (footer_len < kEdgeTrailerSize) return edge_corrupted("footer body too small to contain the fixed tail");
  const std::uint64_t footer_start = n - footer_len;
  const std::uint64_t footer_hash = read_le(bytes, n - kEdgeTrailerSize, 8);
  if (base::xxh3_64(bytes.subspan(footer_start, footer_len - kEdgeTrailerSize)) != footer_hash) {
    return edge_corrupted("edge SST footer xxhash mismatch");
  }
  if (footer_start + kEdgeTailSize > n - kEdgeTrailerSize) {
    return edge_corrupted("footer body too small to contain the fixed tail");
  }

  EdgeSstReader r;
  r.format_minor_ = bytes[kHeaderFormatMinorAt];
  r.flags_ = flags;
  base::LeReader tail(bytes.subspan(n - kEdgeTrailerSize - kEdgeTailSize, kEdgeTailSize));
  const std::uint32_t section_count = *tail.u32();
  r.key_count_ = *tail.u64();
  r.edge_count_ = *tail.u64();
  const std::uint8_t bits = *tail.u8();
  r.min_key_ = core::NodeId::from_bytes(tail.bytes(kIdSize)->first<16>());
  r.max_key_ = core::NodeId::from_bytes(tail.bytes(kIdSize)->first<16>());
  r.min_lsn_ = *tail.u64();
  r.max_lsn_ = *tail.u64();
  r.schema_version_min_ = *tail.u64();
  r.schema_version_max_ = *tail.u64();

  KORVEL_ASSIGN_OR_RETURN(r.sections_, read_section_table(bytes, footer_start, section_count));
  r.file_ = std::move(file);
  r.checks_ = std::make_unique<std::atomic<std::uint8_t>[]>(r.sections_.size());

  if (bits != 24 && bits != 32 && bits != 40 && bits != 48) {
    return edge_invariant(fmt::format("unsupported offsets_bits={}; expected one of 24/32/40/48", bits));
  }
  r.width_ = static_cast<OffsetsWidth>(bits / 8);

  if (auto fence_at = r.find_section(kSectionFenceIndex)) {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes fence_bytes, r.verified_section(*fence_at));
    KORVEL_ASSIGN_OR_RETURN(r.fence_, parse_fence_index(fence_bytes.span(), r.key_count_));
  }

  for (std::uint16_t kind : {kSectionKeys, kSectionOffsets, kSectionPartners, kSectionLsns}) {
    if (!r.find_section(kind)) {
      return edge_corrupted(fmt::format("edge SST missing mandatory section kind {}", hex4(kind)));
    }
  }

  r.cumulative_degrees_.push_back(0);
  if (r.key_count_ == 0) {
    if (r.edge_count_ != 0) {
      return edge_corrupted(fmt::format("edge SST claims key_count=0 but edge_count={}", r.edge_count_));
    }
  } else {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes offsets, r.verified_section(*r.find_section(kSectionOffsets)));
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes partners, r.verified_section(*r.find_section(kSectionPartners)));
    // Each key needs one offsets value and a block of at least two bytes: bound the reservation.
    r.cumulative_degrees_.reserve(
        std::min<std::uint64_t>(r.key_count_, std::min(offsets.size() / offsets_bytes(r.width_), partners.size() / 2)) + 1);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < r.key_count_; ++i) {
      KORVEL_ASSIGN_OR_RETURN(const std::uint64_t at, r.offset_value(offsets.span(), i));
      KORVEL_ASSIGN_OR_RETURN(const VarintRead count, read_varint_u64(partners.span(), at));
      if (count.value > UINT64_MAX - sum) return edge_invariant("cumulative edge count overflows u64 while opening SST");
      sum += count.value;
      r.cumulative_degrees_.push_back(sum);
    }
    if (sum != r.edge_count_) {
      return edge_corrupted(fmt::format("edge SST cumulative degrees ({}) disagree with footer.edge_count ({})", sum,
                                        r.edge_count_));
    }
  }
  KORVEL_TRY(check_section_sizes(r));
  return r;
}

}  // namespace korvel::table
