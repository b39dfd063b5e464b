/*
 * Looks up one key of an edge table with ranged reads from the object store instead of loading the
 * whole object. Opening reads the header, the tail with the footer, the optional fence index and
 * chunk hashes, and the side-car if there is one; the later calls rely on what open kept. A lookup
 * goes from the keys window to a pair of offsets, then to the partner block, and counts edges up
 * to the key only when LSNs, tombstones or the caller need its edge number. Property rows come
 * through a separate row reader per stream. Lookups on one probe share the flags of bytes already
 * checked and the edge numbers learnt so far.
 */
#include "korvel/table/edge_table_probe.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "korvel/base/hash.h"
#include "korvel/table/partner_block.h"
#include "korvel/table/prop_stream_frames.h"
#include "korvel/table/varint.h"

namespace korvel::table {
namespace {

using core::StorageError;
using core::StorageResult;

// Reads a little-endian integer, so bytes 34 12 with width 2 give 0x1234. There is no bounds
// check: the caller must ensure that at + width fits in the span and that width is at most 8.
std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

std::unexpected<StorageError> store_failure(const store::StoreError& e) {
  return std::unexpected(StorageError::object_store(e.display()));
}

// The out-of-bounds text of the whole-table reader for offsets value `i`.
std::unexpected<StorageError> offset_out_of_bounds(std::uint64_t i, std::size_t width, std::uint64_t length) {
  // The product is taken in 128 bits so that a huge key number cannot wrap and print a misleading
  // cursor.
  const unsigned __int128 cursor = static_cast<unsigned __int128>(i) * width;
  return edge_invariant(fmt::format("offset read out of bounds: cursor={} need={} len={}", cursor, width, length));
}

// The sum of the partner counts of the blocks that start at `starts` (positions relative to
// `partners`); nothing when a count cannot be read or the sum overflows.
std::optional<std::uint64_t> sum_of_counts(std::span<const std::uint8_t> offsets, std::size_t width,
                                           std::uint64_t base, std::span<const std::uint8_t> partners) {
  // An empty offsets span gives 0, which is the right count for a key that is itself the starting
  // point.
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at + width <= offsets.size(); at += width) {
    const std::uint64_t value = read_le(offsets, at, width);
    // A block before the base would make value - base wrap to a huge position.
    if (value < base) return std::nullopt;
    auto count = read_varint_u64(partners, value - base);
    if (!count || count->value > UINT64_MAX - sum) return std::nullopt;
    sum += count->value;
  }
  return sum;
}

}  // namespace

template <class T>
StorageResult<T> EdgeTableProbe::named(StorageResult<T> result) const {
  // Adds the table's path to an error; the inner methods leave it out, so public entry points pass
  // their results through here.
  if (!result) return std::unexpected(core::at_object(std::move(result).error(), path_.text()));
  return result;
}

StorageResult<EdgeTableProbe> EdgeTableProbe::open(std::shared_ptr<store::ObjectStore> store, store::ObjectPath path) {
  EdgeTableProbe p;
  p.store_ = std::move(store);
  p.path_ = std::move(path);
  auto opened = p.named(p.open_checks());
  if (!opened) return std::unexpected(std::move(opened).error());
  return p;
}

// The steps build on each other: the size from the header read places the tail, the tail gives the
// footer length, and the footer gives the sections that the later steps read. Faults come back
// without the path, which open adds.
StorageResult<void> EdgeTableProbe::open_checks() {
  EdgeTableProbe& p = *this;
  // The header read also tells the object's size.
  auto first = p.store_->get(p.path_, store::GetOptions{store::ByteRange{0, kEdgeHeaderSize}});
  if (!first) return store_failure(first.error());
  p.size_ = first->meta.size;
  const std::uint64_t n = p.size_;
  const base::Bytes header = std::move(first->bytes);
  KORVEL_TRY(check_edge_header(header.span(), n));

  // A table smaller than the prefetch is read whole. Otherwise one read is meant to bring both
  // trailer and footer, and a second read follows only when the footer is longer than the tail.
  const std::uint64_t tail_len = std::min(n, kEdgeFooterPrefetchBytes);
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes tail, p.read(n - tail_len, n));
  KORVEL_ASSIGN_OR_RETURN(const std::uint64_t footer_len, edge_footer_len(tail.span().last(kEdgeTrailerSize), n));
  base::Bytes footer;
  if (footer_len <= tail_len) {
    // The footer ends where the object ends, so in a tail of 1000 bytes a footer of 300 starts at
    // 700.
    footer = tail.slice(tail_len - footer_len, footer_len);
  } else {
    KORVEL_ASSIGN_OR_RETURN(footer, p.read(n - footer_len, n));
  }
  KORVEL_ASSIGN_OR_RETURN(p.footer_, parse_edge_footer(header.span(), footer.span(), n));

  if (auto fence_at = find_edge_section(p.footer_.sections, kSectionFenceIndex)) {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes fence_bytes, p.read_verified_section(*fence_at));
    KORVEL_ASSIGN_OR_RETURN(p.fence_, parse_fence_index(fence_bytes, p.footer_.key_count));
  }
  KORVEL_TRY(check_mandatory_sections(p.footer_));
  if (p.footer_.key_count == 0 && p.footer_.edge_count != 0) {
    return edge_corrupted(fmt::format("edge SST claims key_count=0 but edge_count={}", p.footer_.edge_count));
  }
  KORVEL_TRY(check_section_sizes(p.footer_));
  KORVEL_TRY(p.load_chunk_hashes());
  // The first 8 bytes of the trailer are the footer hash, which ties the side-car to this very
  // table object.
  KORVEL_TRY(p.load_edge_index(read_le(tail.span(), tail_len - kEdgeTrailerSize, 8)));
  return {};
}

StorageResult<void> EdgeTableProbe::load_chunk_hashes() {
  const std::optional<std::size_t> at = find_edge_section(footer_.sections, kSectionChunkHashes);
  if (at) {
    KORVEL_ASSIGN_OR_RETURN(base::Bytes section, read_verified_section(*at));
    KORVEL_ASSIGN_OR_RETURN(chunks_, EdgeChunkHashes::parse(std::move(section), footer_.sections, *at));
  }
  // The flags count chunks when the table carries chunk hashes and sections when it does not, so
  // this has to run after the chunk hashes are parsed.
  checked_ = std::make_shared<Checked>(chunks_ ? chunks_->chunk_count() : footer_.sections.size());
  return {};
}

// A side-car that does not exist leaves index_ null, and lookups then count from the edge numbers
// they have learnt. Other store failures, and a side-car that fails its decoding checks, fail the
// open instead of being passed over.
StorageResult<void> EdgeTableProbe::load_edge_index(std::uint64_t footer_hash) {
  const std::optional<std::string> name = edge_index_file_name(path_.text());
  if (!name) return {};
  const std::optional<store::ObjectPath> path = store::ObjectPath::parse(*name);
  if (!path) return {};
  auto got = store_->get(*path);
  if (!got) {
    if (got.error().is_not_found()) return {};
    return store_failure(got.error());
  }
  KORVEL_ASSIGN_OR_RETURN(EdgeIndexSidecar index, decode_edge_index(got->bytes.span(), path->text(), footer_, size_,
                                                                    footer_hash));
  index_ = std::make_shared<const EdgeIndexSidecar>(std::move(index));
  return {};
}

// Memory held for checking: 8 bytes per chunk hash and 8 per word of flags.
std::uint64_t EdgeTableProbe::check_bytes() const {
  return (chunks_ ? 8 * chunks_->chunk_count() : 0) + (checked_ ? 8 * checked_->words : 0);
}

bool EdgeTableProbe::has_property_streams() const {
  return find_edge_section(footer_.sections, kSectionPropertyStream).has_value();
}

// Reads absolute positions [start, end) of the object without checking a hash; callers that need
// verified bytes go through read_checked or read_verified_section. An empty range returns at once
// without a request.
StorageResult<base::Bytes> EdgeTableProbe::read(std::uint64_t start, std::uint64_t end) const {
  if (end == start) return base::Bytes();
  auto got = store_->get_range(path_, store::ByteRange{start, end});
  if (!got) return store_failure(got.error());
  // A short answer has to stop here, because callers index into the bytes by the length they asked
  // for.
  if (got->size() != end - start) {
    return edge_corrupted(fmt::format("edge SST object of {} bytes returned {} bytes of [{}, {})", size_, got->size(),
                                      start, end));
  }
  return std::move(*got);
}

StorageResult<base::Bytes> EdgeTableProbe::read_checked(std::uint64_t start, std::uint64_t end) const {
  if (end == start) return base::Bytes();
  if (chunks_) {
    if (const auto c = chunks_->chunks_of(start, end)) return read_checked_chunks(*c, start, end);
  }
  return read_checked_section(start, end);
}

StorageResult<base::Bytes> EdgeTableProbe::read_checked_chunks(const EdgeChunkHashes::Chunks& c, std::uint64_t start,
                                                               std::uint64_t end) const {
  // Once each chunk touched has passed its hash, the exact range is enough. A single unchecked
  // chunk makes the whole run be fetched, since a hash covers a complete chunk.
  bool known = true;
  for (std::uint64_t i = c.first; i <= c.last && known; ++i) known = checked_->is_good(i);
  if (known) return read(start, end);
  // Whole chunks, each checked, of which the caller gets its part.
  const std::uint64_t from = chunks_->chunk_start(c, c.first);
  // With chunks [0, 100) and [100, 200), a first read of [90, 110) fetches 200 bytes, checks both
  // chunks and returns the 20 bytes from position 90.
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, read(from, chunks_->chunk_end(c, c.last)));
  for (std::uint64_t i = c.first; i <= c.last; ++i) {
    if (checked_->is_good(i)) continue;
    const std::uint64_t chunk_start = chunks_->chunk_start(c, i), chunk_end = chunks_->chunk_end(c, i);
    if (base::xxh3_64(bytes.span().subspan(chunk_start - from, chunk_end - chunk_start)) != chunks_->hash(i))
      return edge_corrupted(fmt::format("chunk {} (bytes [{}, {})) xxhash mismatch", i, chunk_start, chunk_end));
    // Set only after the hash matched, so a failed chunk is fetched and checked again by the next
    // read.
    checked_->set_good(i);
  }
  return bytes.slice(start - from, end - start);
}

StorageResult<base::Bytes> EdgeTableProbe::read_checked_section(std::uint64_t start, std::uint64_t end) const {
  // The section that holds the bytes: read whole and checked against its hash the first time.
  for (std::size_t i = 0; i < footer_.sections.size(); ++i) {
    const SectionEntry& e = footer_.sections[i];
    // Footer offsets are absolute, and the range must lie inside a single section; one that
    // straddles two sections matches neither and ends in the error below.
    if (start < e.offset || end > e.offset + e.length) continue;
    if (checked_->is_good(i)) return read(start, end);
    KORVEL_ASSIGN_OR_RETURN(base::Bytes whole, read_verified_section(i));
    checked_->set_good(i);
    return whole.slice(start - e.offset, end - start);
  }
  return edge_corrupted(fmt::format("bytes [{}, {}) lie in no one section", start, end));
}

StorageResult<base::Bytes> EdgeTableProbe::read_verified_section(std::size_t index) const {
  const SectionEntry& e = footer_.sections[index];
  // Sections must lie between the header and the trailer, which keeps a damaged entry from
  // pointing the read at framing bytes.
  const std::uint64_t window_end = size_ - kEdgeTrailerSize;
  // Open refused any entry whose offset + length overflows.
  const std::uint64_t end = e.offset + e.length;
  if (e.offset < kEdgeHeaderSize || end > window_end) {
    return edge_corrupted(fmt::format("section '{}' [{}, {}) outside body window [{}, {})", e.name, e.offset, end,
                                      kEdgeHeaderSize, window_end));
  }
  KORVEL_ASSIGN_OR_RETURN(base::Bytes bytes, read(e.offset, end));
  if (base::xxh3_64(bytes.span()) != e.hash) {
    return edge_corrupted(fmt::format("section '{}' (kind 0x{:04x}) xxhash mismatch", e.name, e.kind));
  }
  return bytes;
}

// Gives the number of edges before key number `o`, whose block starts at `begin` in the partners
// section. Nothing is returned when offsets and blocks do not fit together; lookup_run then
// answers NeedsWholeTable rather than an error.
StorageResult<std::optional<std::uint64_t>> EdgeTableProbe::edge_index_of(std::uint64_t o, std::uint64_t begin) const {
  // The two finds are dereferenced untested, which relies on check_mandatory_sections having
  // passed at open.
  const SectionEntry& offsets = footer_.sections[*find_edge_section(footer_.sections, kSectionOffsets)];
  const SectionEntry& partners = footer_.sections[*find_edge_section(footer_.sections, kSectionPartners)];
  const std::size_t w = offsets_bytes(footer_.width);
  const std::uint64_t k = footer_.key_count;
  if (index_ && !index_->mark_keys.empty()) {
    // From the side-car's last mark at or before `o`: fewer than a stride of blocks, of fewer
    // than kEdgeIndexMarkBytes.
    const auto& keys = index_->mark_keys;
    // Marks start at key 0, so upper_bound is at least one past the beginning and the subtraction
    // cannot wrap. With marks at 0, 256 and 300, key 299 counts from 256 and key 300 from its own
    // mark.
    const std::size_t m = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), o) - keys.begin()) - 1;
    const std::uint64_t from = keys[m], from_block = index_->mark_blocks[m];
    if (from_block > begin) return std::nullopt;
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes values, read_checked(offsets.offset + from * w, offsets.offset + o * w));
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes blocks, read_checked(partners.offset + from_block, partners.offset + begin));
    // The table's own offset of the mark's key must agree with the side-car. When `o` is the
    // marked key no values were read, so there is nothing to compare.
    if (o > from && read_le(values.span(), 0, w) != from_block) return std::nullopt;
    const std::optional<std::uint64_t> counted = sum_of_counts(values.span(), w, from_block, blocks.span());
    // Comparing with the edges left after the mark keeps the result within edge_count and avoids
    // an overflowing addition.
    if (!counted || *counted > footer_.edge_count - index_->mark_edges[m]) return std::nullopt;
    return index_->mark_edges[m] + *counted;
  }
  // The last key at or before `o` whose edge index is known.
  std::uint64_t j = 0, from_edge = 0, from_block = 0;
  {
    // The lock covers only the copy of the starting point, not the store reads that follow. Entry
    // j belongs to key j * kEdgeIndexStride, and the list must hold at least the entry of key 0
    // for size() - 1 to be valid.
    std::lock_guard lock(known_->mu);
    j = std::min<std::uint64_t>(o / kEdgeIndexStride, known_->edges.size() - 1);
    from_edge = known_->edges[j];
    from_block = known_->blocks[j];
  }
  const std::uint64_t from = j * kEdgeIndexStride;
  // Count either the blocks from that key to the key's own or the blocks from it to the end (the
  // edge count minus those), whichever takes fewer bytes.
  if (from_block > begin) return std::nullopt;
  // Example with w = 4, 1000 keys, o = 900, a start at key 0, begin = 9000 and a partners section
  // of 10000 bytes: before is 3600 + 9000 = 12600, after is 400 + 1000 = 1400, so the blocks to
  // the end are counted.
  const std::uint64_t before = (o - from) * w + (begin - from_block);
  const std::uint64_t after = (k - o) * w + (partners.length - begin);
  if (before <= after) {
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes values, read_checked(offsets.offset + from * w, offsets.offset + o * w));
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes blocks,
                            read_checked(partners.offset + from_block, partners.offset + begin));
    // Counted key by key, keeping the edge index of each stride key passed for later lookups.
    std::vector<std::uint64_t> edges, starts;
    std::uint64_t sum = from_edge;
    for (std::uint64_t key = from; key < o; ++key) {
      const std::uint64_t value = read_le(values.span(), (key - from) * w, w);
      // Recorded before this key's own count is added, because the sum at this moment is the
      // number of edges in front of it. The starting key is left out, being known already.
      if (key % kEdgeIndexStride == 0 && key > from) {
        edges.push_back(sum);
        starts.push_back(value);
      }
      if (value < from_block) return std::nullopt;
      auto count = read_varint_u64(blocks.span(), value - from_block);
      if (!count || count->value > UINT64_MAX - sum) return std::nullopt;
      sum += count->value;
    }
    // The loop stops short of `o`, so a stride key that is itself the target is recorded here,
    // with its block at `begin`.
    if (o % kEdgeIndexStride == 0 && o > from) {
      edges.push_back(sum);
      starts.push_back(begin);
    }
    std::lock_guard lock(known_->mu);
    // Another lookup may have learnt some of them meanwhile; they agree, being read from one object.
    for (std::size_t i = 0; i < edges.size(); ++i) {
      // Item i belongs to entry j + 1 + i. With j = 2 and three items for entries 3, 4 and 5, a
      // list that has meanwhile grown to five entries skips the first two and appends the third as
      // entry 5, so positions keep matching stride keys.
      if (j + 1 + i < known_->edges.size()) continue;
      known_->edges.push_back(edges[i]);
      known_->blocks.push_back(starts[i]);
    }
    return sum;
  }
  // The counts to the end need the offset of each key from `o` to the last one, and a section too
  // short for them cannot be counted this way.
  if (k * w > offsets.length) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes values, read_checked(offsets.offset + o * w, offsets.offset + k * w));
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes blocks, read_checked(partners.offset + begin, partners.offset + partners.length));
  const std::optional<std::uint64_t> rest = sum_of_counts(values.span(), w, begin, blocks.span());
  // A larger rest would make the subtraction below wrap.
  if (!rest || *rest > footer_.edge_count) return std::nullopt;
  // The blocks from `o` on hold the rest, so with 500 edges in the table and 120 counted, the
  // key's first edge is number 380.
  return footer_.edge_count - *rest;
}

StorageResult<EdgeProbeLookup> EdgeTableProbe::lookup(const core::NodeId& key, bool want_edge_index) const {
  return named(lookup_run(key, want_edge_index));
}

// Data faults take two forms here: broken fences, offsets that are out of bounds and failed hashes
// are errors, while a partner block or edge number that does not add up gives NeedsWholeTable. An
// absent key returns the answer as it was constructed.
StorageResult<EdgeProbeLookup> EdgeTableProbe::lookup_run(const core::NodeId& key, bool want_edge_index) const {
  using Outcome = EdgeProbeLookup::Outcome;
  EdgeProbeLookup answer;
  // A key outside the footer's range is answered without a read.
  if (key < footer_.min_key || footer_.max_key < key) return answer;
  const std::uint64_t k = footer_.key_count;

  // The window of keys that holds `key` if the table has it, with the key after it when a fence
  // entry bounds it there, so both bounding fence entries can be checked against the keys.
  const SectionEntry& keys_entry = footer_.sections[*find_edge_section(footer_.sections, kSectionKeys)];
  // Without a fence index the window is the whole keys section, which is then read in full.
  KeyWindow window{0, k, std::nullopt, std::nullopt};
  base::Bytes keys;
  std::uint64_t keys_from = 0;
  if (fence_) {
    window = fence_window(*fence_, key, k);
    if (window.begin >= k) return edge_corrupted("fence index entry does not match the key at its position");
    keys_from = window.begin;
    // One key beyond the window is read so the upper fence can be compared: a window of [256, 512)
    // reads keys 256 to 512. The last window has no such key and stops at k.
    const std::uint64_t to = std::min(k, window.end + 1);
    KORVEL_ASSIGN_OR_RETURN(keys, read_checked(keys_entry.offset + keys_from * kIdSize, keys_entry.offset + to * kIdSize));
    // A missing fence entry has nothing to contradict, while an entry whose position was not read
    // counts as a mismatch.
    auto matches = [&](const std::optional<FenceEntry>& entry, std::uint64_t number) {
      return !entry ||
             (number < to && std::memcmp(keys.data() + (number - keys_from) * kIdSize, entry->key.bytes().data(), kIdSize) == 0);
    };
    if (!matches(window.lower, window.begin) || !matches(window.upper, window.end)) {
      return edge_corrupted("fence index entry does not match the key at its position");
    }
  } else {
    KORVEL_ASSIGN_OR_RETURN(keys, read_checked(keys_entry.offset, keys_entry.offset + keys_entry.length));
  }
  std::optional<std::uint64_t> found;
  // The extra key read for the fence check lies at window.end and is not searched.
  for (std::uint64_t i = window.begin; i < window.end; ++i) {
    if (std::memcmp(keys.data() + (i - keys_from) * kIdSize, key.bytes().data(), kIdSize) == 0) {
      found = i;
      break;
    }
  }
  if (!found) return answer;
  const std::uint64_t o = *found;

  const SectionEntry& offsets = footer_.sections[*find_edge_section(footer_.sections, kSectionOffsets)];
  const std::size_t w = offsets_bytes(footer_.width);
  // Both the key's offset and the next one must exist, and testing them in turn makes the error
  // name the first that is missing. With w = 4 and 40 bytes there are 10 values, so o = 9 passes
  // here and fails below for value 10.
  if (o >= offsets.length / w) return offset_out_of_bounds(o, w, offsets.length);
  if (o + 1 >= offsets.length / w) return offset_out_of_bounds(o + 1, w, offsets.length);
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes pair, read_checked(offsets.offset + o * w, offsets.offset + (o + 2) * w));
  const std::uint64_t begin = read_le(pair.span(), 0, w);
  const std::uint64_t end = read_le(pair.span(), w, w);

  // Set before the block is examined, so each plain return of the answer from here on tells the
  // caller to read the whole table; only the last line turns it into Found.
  answer.outcome = Outcome::NeedsWholeTable;
  const SectionEntry& partners = footer_.sections[*find_edge_section(footer_.sections, kSectionPartners)];
  // An end before the begin would turn into a huge length further down.
  if (end < begin || end > partners.length) return answer;
  KORVEL_ASSIGN_OR_RETURN(const base::Bytes block_bytes, read_checked(partners.offset + begin, partners.offset + end));
  auto block = decode_partner_block(block_bytes.span(), 0);
  // The block must fill the space up to the next offset exactly; left-over bytes mean that offsets
  // and blocks disagree.
  if (!block || block->consumed != end - begin) return answer;
  const std::uint64_t n = block->partners.size();

  const std::optional<std::size_t> tombstones_at = find_edge_section(footer_.sections, kSectionTombstones);
  EdgeLookup& edges = answer.edges;
  // Finding the edge number can cost large reads, so it is skipped when nothing is addressed by
  // it: all LSNs equal, no tombstones and no request from the caller. first_edge is then not
  // filled in, and has_edge_index tells the two cases apart.
  if (want_edge_index || footer_.min_lsn != footer_.max_lsn || tombstones_at) {
    KORVEL_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> first, edge_index_of(o, begin));
    // Written as a subtraction after the first test, so that first + n cannot overflow.
    if (!first || *first > footer_.edge_count || n > footer_.edge_count - *first) return answer;
    edges.first_edge = *first;
    answer.has_edge_index = true;
  }
  if (footer_.min_lsn == footer_.max_lsn) {
    // Equal bounds in the footer mean that each edge has that one LSN, which saves reading the
    // section.
    edges.lsns.assign(n, footer_.min_lsn);
  } else {
    const SectionEntry& lsns = footer_.sections[*find_edge_section(footer_.sections, kSectionLsns)];
    const std::uint64_t at = lsns.offset + edges.first_edge * kLsnSize;
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes values, read_checked(at, at + n * kLsnSize));
    edges.lsns.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) edges.lsns.push_back(read_le(values.span(), j * kLsnSize, kLsnSize));
  }
  // Without edges there is no last bit, and first_edge + n - 1 could wrap below zero. For
  // first_edge = 13 and n = 6 the bits 13 to 18 lie in bytes 1 and 2; the shift is 5, so bits 5 to
  // 10 of those two bytes are taken.
  if (tombstones_at && n > 0) {
    const SectionEntry& bits = footer_.sections[*tombstones_at];
    const std::uint64_t first_byte = edges.first_edge / 8;
    const std::uint64_t last_byte = (edges.first_edge + n - 1) / 8;
    KORVEL_ASSIGN_OR_RETURN(const base::Bytes bytes, read_checked(bits.offset + first_byte, bits.offset + last_byte + 1));
    const std::uint64_t shift = edges.first_edge % 8;
    edges.tombstones = extract_bit_range(bytes.span(), shift, shift + n);
  } else {
    edges.tombstones.assign(n, false);
  }
  // The partners are moved out last, after n was taken from their size.
  edges.partners = std::move(block->partners);
  answer.outcome = Outcome::Found;
  return answer;
}

// Reads rows [first_row, first_row + row_count) of one stream, or nothing when the table has no
// stream of that name. Each call builds a new row reader, so several reads of one stream are
// better served by keeping the one from stream_rows.
StorageResult<std::optional<PropertyColumn>> EdgeTableProbe::read_property_rows(std::string_view name,
                                                                                std::uint64_t first_row,
                                                                                std::uint64_t row_count) const {
  KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<StreamRowReader> rows, stream_rows(name));
  if (!rows) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(PropertyColumn values, rows->rows(first_row, row_count));
  return values;
}

StorageResult<std::unique_ptr<StreamRowReader>> EdgeTableProbe::stream_rows(std::string_view name) const {
  KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<StreamRowReader> rows, named(stream_rows_of(name)));
  if (!rows) return nullptr;
  // Rows are read after this method has returned, outside named, so the reader itself is given the
  // path for its errors.
  return named_stream_rows(std::move(rows), path_.text());
}

StorageResult<std::unique_ptr<StreamRowReader>> EdgeTableProbe::stream_rows_of(std::string_view name) const {
  // A stream the side-car does not list is fetched whole and verified now. For a listed one this
  // method reads nothing and only hands over the means to read its frames.
  const StreamFrames* listed = index_ ? index_->frames_of(name) : nullptr;
  if (!listed) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<StoredStream> stored, property_stream(name));
    if (!stored) return nullptr;
    return std::make_unique<PropStreamCursor>(std::move(*stored));
  }
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < footer_.sections.size() && !at; ++i)
    if (footer_.sections[i].kind == kSectionPropertyStream && footer_.sections[i].name == name) at = i;
  // The side-car was checked to list only streams the table has.
  const SectionEntry entry = footer_.sections[*at];
  // The reads keep what they need of this table, not the table: a reader may outlive it.
  std::shared_ptr<EdgeTableProbe> reads(new EdgeTableProbe());
  reads->store_ = store_;
  reads->path_ = path_;
  reads->size_ = size_;
  // This section becomes number 0 of the reduced footer, which is the index the whole-stream read
  // below uses.
  reads->footer_.sections = {entry};
  reads->footer_.edge_count = footer_.edge_count;
  // Positions are relative to the section: with the section at 5000, [0, 100) reads [5000, 5100).
  // The read is unchecked because a part of a section cannot be compared with the section's hash;
  // the side-car carries a hash per frame for that.
  SectionRead read = [reads, entry](std::uint64_t begin, std::uint64_t end) -> StorageResult<base::Bytes> {
    return reads->read(entry.offset + begin, entry.offset + end);
  };
  // The whole stream can be compared with the section's hash from the footer, so this path does
  // not depend on the frame hashes.
  WholeStream whole = [reads, entry]() -> StorageResult<StoredStream> {
    KORVEL_ASSIGN_OR_RETURN(base::Bytes stored, reads->read_verified_section(0));
    return StoredStream{std::move(stored), entry.codec, entry.name, reads->footer_.edge_count};
  };
  // The pointer shares ownership of the entire side-car while pointing at one entry in it, so the
  // frames stay valid after the probe is gone.
  std::shared_ptr<const StreamFrames> frames(index_, listed);
  return std::make_unique<FramedStreamRows>(std::move(frames), footer_.edge_count, std::move(read), std::move(whole));
}

// Reads and verifies the full section on each call and keeps no copy, so the caller owns the
// bytes. A name the table does not have gives nothing rather than an error.
StorageResult<std::optional<StoredStream>> EdgeTableProbe::property_stream(std::string_view name) const {
  for (std::size_t i = 0; i < footer_.sections.size(); ++i) {
    const SectionEntry& e = footer_.sections[i];
    if (e.kind != kSectionPropertyStream || e.name != name) continue;
    KORVEL_ASSIGN_OR_RETURN(base::Bytes stored, named(read_verified_section(i)));
    return StoredStream{std::move(stored), e.codec, e.name, footer_.edge_count};
  }
  return std::nullopt;
}

}  // namespace korvel::table
