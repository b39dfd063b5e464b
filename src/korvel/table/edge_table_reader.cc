/*
 * Answers lookups, scans and property reads from the sections of an opened edge table. A section
 * request goes from its kind or table index through a bounds check and then a hash check before
 * its bytes are decoded. A key's position in the key section selects its offsets, which locate its
 * partner block, while the running degree sums turn the same position into an edge number. That
 * edge number indexes the LSNs, the tombstone bits and the property rows, so these columns must
 * stay aligned with partner order. Lookups and walks therefore depend on the degree sums being
 * filled before they run.
 */
#include "korvel/table/edge_table_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "korvel/base/hash.h"
#include "korvel/table/partner_block.h"

namespace korvel::table {
namespace {

// The span operations do not check bounds, so the caller must make sure that i is below the key
// count.
core::NodeId key_at(std::span<const std::uint8_t> keys, std::uint64_t i) {
  return core::NodeId::from_bytes(keys.subspan(i * kIdSize).first<16>());
}

// Decodes a little-endian value by starting at the highest byte: bytes 02 01 followed by six zeros
// give 0x0102, which is 258.
std::uint64_t lsn_at(std::span<const std::uint8_t> lsns, std::uint64_t e) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | lsns[e * kLsnSize + static_cast<std::size_t>(i)];
  return v;
}

// Bit 10 is bit 2 of byte 1. The size test also lets an empty bitmap stand for a table without
// tombstones, since each bit then reads as false.
bool bit_at(std::span<const std::uint8_t> bitmap, std::uint64_t i) {
  return i / 8 < bitmap.size() && ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
}

}  // namespace

std::vector<bool> extract_bit_range(std::span<const std::uint8_t> bitmap, std::uint64_t start, std::uint64_t end) {
  std::vector<bool> out;
  // Must come before the reserve, because the unsigned difference would wrap to a huge size if end
  // were below start.
  if (end <= start) return out;
  out.reserve(end - start);
  for (std::uint64_t i = start; i < end; ++i) out.push_back(bit_at(bitmap, i));
  return out;
}

// Returns the first match in table order. Property streams share one kind, so they are searched by
// name as well instead of through this.
std::optional<std::size_t> EdgeSstReader::find_section(std::uint16_t kind) const {
  for (std::size_t i = 0; i < footer_.sections.size(); ++i) {
    if (footer_.sections[i].kind == kind) return i;
  }
  return std::nullopt;
}

EdgeResult<base::Bytes> EdgeSstReader::section_window(std::size_t index) const {
  return named(section_window_of(index));
}

EdgeResult<base::Bytes> EdgeSstReader::section_window_of(std::size_t index) const {
  if (index >= footer_.sections.size()) {
    return edge_invariant(fmt::format("section index {} beyond the {} entries", index, footer_.sections.size()));
  }
  const SectionEntry& e = footer_.sections[index];
  const std::uint64_t window_end = file_.size() - kEdgeTrailerSize;
  // Open refused any entry whose offset + length overflows.
  const std::uint64_t end = e.offset + e.length;
  // A section may end exactly at window_end, where the trailer begins, but may not reach into the
  // trailer or start inside the header.
  if (e.offset < kEdgeHeaderSize || end > window_end) {
    return edge_corrupted(fmt::format("section '{}' [{}, {}) outside body window [{}, {})", e.name, e.offset, end,
                                      kEdgeHeaderSize, window_end));
  }
  return file_.slice(e.offset, e.length);
}

EdgeResult<base::Bytes> EdgeSstReader::verified_section(std::size_t index) const {
  return named(checked_section(index));
}

EdgeResult<base::Bytes> EdgeSstReader::checked_section(std::size_t index) const {
  // Runs first because it rejects an index outside the section table, before that index is used on
  // checks_ and the footer entries below.
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, section_window(index));
  std::atomic<std::uint8_t>& check = checks_[index];
  auto state = static_cast<Check>(check.load(std::memory_order_acquire));
  // Threads that arrive together may each hash the section, but they work on the same bytes and
  // store the same result, so no lock is needed. A bad result is kept too, and later calls fail
  // without hashing again.
  if (state == Check::Unknown) {
    state = base::xxh3_64(bytes.span()) == footer_.sections[index].hash ? Check::Good : Check::Bad;
    check.store(static_cast<std::uint8_t>(state), std::memory_order_release);
  }
  if (state == Check::Bad) {
    const SectionEntry& e = footer_.sections[index];
    return edge_corrupted(fmt::format("section '{}' (kind 0x{:04x}) xxhash mismatch", e.name, e.kind));
  }
  return bytes;
}

EdgeResult<base::Bytes> EdgeSstReader::section(std::uint16_t kind) const {
  const auto index = find_section(kind);
  // A missing section is an error here, so callers test for the optional tombstone section with
  // find_section before asking for it.
  if (!index) return named<base::Bytes>(edge_corrupted(fmt::format("edge SST missing section kind=0x{:04x} name='{}'", kind, "")));
  return verified_section(*index);
}

EdgeResult<std::uint64_t> EdgeSstReader::offset_value(std::span<const std::uint8_t> offsets, std::uint64_t i) const {
  return read_offsets_value(offsets, offsets_bytes(footer_.width), i);
}

// The lookup scans only the window, so a fence entry with the wrong key or position could make a
// stored key look absent. An open side of the window has no entry and passes; an entry numbered at
// or past the key count fails before any key is read.
EdgeResult<void> EdgeSstReader::check_fence_bounds(const KeyWindow& w, std::span<const std::uint8_t> keys) const {
  auto matches = [&](const std::optional<FenceEntry>& entry, std::uint64_t key_number) {
    return !entry || (key_number < footer_.key_count && key_at(keys, key_number) == entry->key);
  };
  if (!matches(w.lower, w.begin) || !matches(w.upper, w.end)) {
    return edge_corrupted("fence index entry does not match the key at its position");
  }
  return {};
}

EdgeResult<std::optional<EdgeLookup>> EdgeSstReader::lookup(const core::NodeId& key) const {
  return named(lookup_key(key));
}

EdgeResult<std::optional<EdgeLookup>> EdgeSstReader::lookup_key(const core::NodeId& key) const {
  // Keys outside the table's range are answered before any section is fetched or hashed.
  if (key < footer_.min_key || footer_.max_key < key) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes keys, section(kSectionKeys));

  KeyWindow window{0, footer_.key_count, std::nullopt, std::nullopt};
  if (fence_) {
    window = fence_window(*fence_, key, footer_.key_count);
    KORVEL_TRY(check_fence_bounds(window, keys.span()));
  }
  if (window.begin >= window.end) return std::nullopt;
  std::optional<std::uint64_t> found;
  // Compares for equality only, so finding the key within the window does not depend on the order
  // of the keys there.
  for (std::uint64_t i = window.begin; i < window.end; ++i) {
    if (std::memcmp(keys.data() + i * kIdSize, key.bytes().data(), kIdSize) == 0) {
      found = i;
      break;
    }
  }
  if (!found) return std::nullopt;
  const std::uint64_t o = *found;

  KORVEL_ASSIGN_OR_RETURN(const base::Bytes offsets, section(kSectionOffsets));
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t begin, offset_value(offsets.span(), o));
  // For the last key, o + 1 equals the key count, so the offsets hold one value more than there
  // are keys.
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t end, offset_value(offsets.span(), o + 1));
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes partners, section(kSectionPartners));
  KORVEL_ASSIGN_OR_RETURN(DecodedPartnerBlock block, decode_partner_block(partners.span(), begin));
  // The block must end where the next one starts: with begin 40 and 25 bytes consumed, only an end
  // of 65 is accepted.
  if (begin + block.consumed != end) {
    return edge_corrupted(fmt::format("partner block at offset {}: consumed {} bytes, expected {} per offsets sentinel",
                                      begin, block.consumed, end - begin));
  }

  EdgeLookup answer;
  // With degrees 3, 2 and 4 the sums are 0, 3, 5 and 9. Key 1 then starts at edge 3, and its two
  // partners use LSNs and tombstone bits 3 and 4.
  answer.first_edge = cumulative_degrees_[o];
  const std::uint64_t n = block.partners.size();
  // Open checked that the LSN section holds edge_count values; the block's count is the one
  // open summed, so the range lies inside it.
  if (cumulative_degrees_[o + 1] - answer.first_edge != n) {
    return edge_corrupted(fmt::format("partner block at offset {} holds {} partners, expected {}", begin, n,
                                      cumulative_degrees_[o + 1] - answer.first_edge));
  }
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes lsns, section(kSectionLsns));
  answer.lsns.reserve(n);
  for (std::uint64_t j = 0; j < n; ++j) answer.lsns.push_back(lsn_at(lsns.span(), answer.first_edge + j));
  if (find_section(kSectionTombstones)) {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes tombstones, section(kSectionTombstones));
    answer.tombstones = extract_bit_range(tombstones.span(), answer.first_edge, answer.first_edge + n);
  } else {
    // Keeps one flag per partner, so callers can index the three columns alike whether or not the
    // table stores tombstones.
    answer.tombstones.assign(n, false);
  }
  answer.partners = std::move(block.partners);
  return answer;
}

EdgeResult<std::vector<EdgeSstEntry>> EdgeSstReader::read_all() const {
  std::vector<EdgeSstEntry> entries;
  entries.reserve(footer_.edge_count);  // bounded: open matched the LSN section to edge_count
  // If a later block fails, the error is returned and the entries gathered so far are dropped.
  KORVEL_TRY(for_each_entry([&](const EdgeSstEntry& entry) { entries.push_back(entry); }));
  return entries;
}

EdgeResult<EdgeSstReader::EntrySections> EdgeSstReader::entry_sections() const {
  // Each section is named by verified_section.
  EntrySections s;
  KORVEL_ASSIGN_OR_RETURN(s.keys, section(kSectionKeys));
  KORVEL_ASSIGN_OR_RETURN(s.offsets, section(kSectionOffsets));
  KORVEL_ASSIGN_OR_RETURN(s.partners, section(kSectionPartners));
  KORVEL_ASSIGN_OR_RETURN(s.lsns, section(kSectionLsns));
  // Without the section the bitmap stays empty, which entry_at reads as not deleted.
  if (find_section(kSectionTombstones)) {
    KORVEL_ASSIGN_OR_RETURN(s.tombstones, section(kSectionTombstones));
  }
  return s;
}

EdgeResult<DecodedPartnerBlock> EdgeSstReader::key_block(const EntrySections& s, std::uint64_t k) const {
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t at, offset_value(s.offsets.span(), k));
  KORVEL_ASSIGN_OR_RETURN(DecodedPartnerBlock block, decode_partner_block(s.partners.span(), at));
  const std::uint64_t e = cumulative_degrees_[k];
  // Keeps the walk's edge numbers inside the LSN section, which lsn_at does not check itself. With
  // 9 edges and a key starting at edge 5, a block of more than 4 partners is refused.
  if (block.partners.size() > footer_.edge_count - e) {
    return edge_corrupted(fmt::format("partner block at offset {} runs past edge_count {}", at, footer_.edge_count));
  }
  return block;
}

core::NodeId EdgeSstReader::key(const EntrySections& s, std::uint64_t k) const { return key_at(s.keys.span(), k); }

// k and e advance separately: the walk raises e for each partner and k only once per block. e must
// be below the edge count, which key_block ensures for the partners it returns.
EdgeSstEntry EdgeSstReader::entry_at(const EntrySections& s, std::uint64_t k, const core::NodeId& partner,
                                     std::uint64_t e) const {
  return EdgeSstEntry{key_at(s.keys.span(), k), partner, lsn_at(s.lsns.span(), e), bit_at(s.tombstones.span(), e)};
}

// Blocks are decoded as the walk reaches them, so fn may already have received edges when an error
// comes back.
EdgeResult<void> EdgeSstReader::for_each_entry(const std::function<void(const EdgeSstEntry&)>& fn) const {
  KORVEL_ASSIGN_OR_RETURN(const EntrySections s, entry_sections());
  return for_each_entry_in(s, 0, footer_.key_count, fn);
}

EdgeResult<std::optional<PropertyColumn>> EdgeSstReader::read_property_streams(std::string_view name) const {
  for (std::size_t i = 0; i < footer_.sections.size(); ++i) {
    const SectionEntry& e = footer_.sections[i];
    // Both tests are needed: several sections can have the property stream kind, and a section of
    // another kind could carry the same name.
    if (e.kind != kSectionPropertyStream || e.name != name) continue;
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes stored, verified_section(i));
    KORVEL_ASSIGN_OR_RETURN(PropertyColumn values,
                            named(decode_property_stream(stored.span(), e.codec, e.name, footer_.edge_count)));
    return values;
  }
  return std::nullopt;
}

EdgeResult<std::optional<PropertyColumn>> EdgeSstReader::read_property_rows(std::string_view name,
                                                                         std::uint64_t first_row,
                                                                         std::uint64_t row_count) const {
  // The whole stored stream is verified even for a single row; only the decoding is limited to the
  // range. For a lookup with first_edge 3 and two partners, the matching request is first_row 3
  // and row_count 2.
  KORVEL_ASSIGN_OR_RETURN(std::optional<StoredStream> stream, property_stream(name));
  if (!stream) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(PropertyColumn values, named(PropStreamCursor(std::move(*stream)).rows(first_row, row_count)));
  return values;
}

EdgeResult<std::optional<StoredStream>> EdgeSstReader::property_stream(std::string_view name) const {
  for (std::size_t i = 0; i < footer_.sections.size(); ++i) {
    const SectionEntry& e = footer_.sections[i];
    if (e.kind != kSectionPropertyStream || e.name != name) continue;
    KORVEL_ASSIGN_OR_RETURN(base::Bytes stored, verified_section(i));
    // The codec, name and row count travel with the bytes, so the receiver can decode without the
    // section table. Nothing is decoded here, so a stream that passes its hash but does not decode
    // fails only at the receiver.
    return StoredStream{std::move(stored), e.codec, e.name, footer_.edge_count};
  }
  return std::nullopt;
}

}  // namespace korvel::table
