/*
 * Encodes and decodes an index kept beside an edge table: marks at some of its keys, and the frame
 * starts and hashes of its property streams. encode_edge_index and decode_edge_index go through
 * the same fields in the same order, so a change to one needs the same change in the other.
 * Decoding checks the magic and hash first, then that the index belongs to the given table, and
 * then the place of each mark and frame against the table's footer. An index is returned only when
 * all of these hold.
 */
#include "korvel/table/edge_index_sidecar.h"

#include <fmt/format.h>

#include <algorithm>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"

namespace korvel::table {
namespace {

constexpr std::string_view kTableSuffix = ".csr";
constexpr std::string_view kIndexSuffix = ".eidx";

// Errors carry the side-car's own path, not the "<edges>" of edge_corrupted, which tells this
// damage apart from damage in the table.
std::unexpected<core::StorageError> damaged(std::string_view path, std::string detail) {
  return std::unexpected(core::StorageError::corrupted(std::string(path), "edge index side-car " + std::move(detail)));
}

}  // namespace

// The pointer leads into streams and is valid only while that vector is left unchanged.
const StreamFrames* EdgeIndexSidecar::frames_of(std::string_view name) const {
  for (const StreamFrames& s : streams)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::string> edge_index_file_name(std::string_view table_file) {
  // "a.csr" becomes "a.eidx"; a name without the suffix has no index name.
  if (!table_file.ends_with(kTableSuffix)) return std::nullopt;
  return std::string(table_file.substr(0, table_file.size() - kTableSuffix.size())) + std::string(kIndexSuffix);
}

// mark_keys and mark_blocks must be as long as mark_edges, and each stream's hashes as long as its
// starts, since one count is stored for each group. A stream's name length must fit in one byte.
std::vector<std::uint8_t> encode_edge_index(const EdgeIndexSidecar& index) {
  base::LeWriter out;
  out.bytes(kEdgeIndexMagic);
  out.u32(kEdgeIndexVersion);
  out.u32(index.key_stride);
  out.u64(index.table_size);
  out.u64(index.footer_hash);
  out.u64(index.key_count);
  out.u64(index.edge_count);
  out.u64(index.mark_edges.size());
  for (std::size_t j = 0; j < index.mark_edges.size(); ++j) {
    out.u64(index.mark_keys[j]);
    out.u64(index.mark_edges[j]);
    out.u64(index.mark_blocks[j]);
  }
  out.u32(static_cast<std::uint32_t>(index.streams.size()));
  for (const StreamFrames& s : index.streams) {
    out.u8(static_cast<std::uint8_t>(s.name.size()));
    out.bytes(s.name);
    out.u32(static_cast<std::uint32_t>(s.head.size()));
    out.bytes(s.head);
    out.u64(s.frame_rows);
    out.u64(s.section_length);
    out.u64(s.starts.size());
    for (std::size_t i = 0; i < s.starts.size(); ++i) {
      out.u64(s.starts[i]);
      out.u64(s.hashes[i]);
    }
  }
  // Must come last: it hashes all that is in the buffer so far, the magic included.
  out.u64(base::xxh3_64(out.buffer()));
  return out.take();
}

core::StorageResult<EdgeIndexSidecar> decode_edge_index(std::span<const std::uint8_t> bytes, std::string_view path,
                                                       const EdgeFooter& footer, std::uint64_t table_size,
                                                       std::uint64_t footer_hash) {
  constexpr std::size_t kFixed = 8 + 4 + 4 + 5 * 8 + 8 + 4 + 8;
  if (bytes.size() < kFixed) return damaged(path, fmt::format("truncated ({} bytes)", bytes.size()));
  if (!std::equal(kEdgeIndexMagic.begin(), kEdgeIndexMagic.end(), bytes.begin()))
    return damaged(path, "magic mismatch");
  const auto body = bytes.first(bytes.size() - 8);
  base::LeReader hash_reader(bytes.last(8));
  if (base::xxh3_64(body) != *hash_reader.u64()) return damaged(path, "xxhash mismatch");

  // From here every read is inside `body`, whose hash holds; a count that runs past it is damage
  // all the same (a side-car written wrong), reported as truncation.
  base::LeReader in(body.subspan(8));
  const auto truncated = [&] { return damaged(path, "truncated"); };
  EdgeIndexSidecar index;
  auto version = in.u32();
  auto stride = in.u32();
  auto size = in.u64();
  auto fhash = in.u64();
  auto keys = in.u64();
  auto edges = in.u64();
  auto marks = in.u64();
  // One test for the whole run of reads, made before any of the values is used.
  if (!version || !stride || !size || !fhash || !keys || !edges || !marks) return truncated();
  if (*version != kEdgeIndexVersion) return damaged(path, fmt::format("has unknown version {}", *version));
  // Ties the index to one table; the checks below may then rely on this footer's sections and
  // counts.
  if (*size != table_size || *fhash != footer_hash || *keys != footer.key_count || *edges != footer.edge_count)
    return damaged(path, "does not belong to its table");
  // Must come before the division by the stride below.
  if (*stride == 0) return damaged(path, "has a key stride of 0");
  index.key_stride = *stride;
  index.table_size = *size;
  index.footer_hash = *fhash;
  index.key_count = *keys;
  index.edge_count = *edges;

  const auto partners_at = find_edge_section(footer.sections, kSectionPartners);
  const std::uint64_t partners_length = partners_at ? footer.sections[*partners_at].length : 0;
  // Rounded up: 1000 keys with a stride of 256 need at least 1255 / 256 = 4 marks. More are
  // allowed, up to one per key.
  const std::uint64_t least_marks = (*keys + *stride - 1) / *stride;
  // Dividing the remaining bytes by 24 keeps the product below from wrapping, bounds the three
  // allocations, and makes the unchecked read of the marks succeed.
  if (*marks < least_marks || *marks > *keys || *marks > in.remaining() / 24)
    return damaged(path, fmt::format("has {} marks for {} keys", *marks, *keys));
  // Read as one run of loads: the first lookup after an open waits for this decode.
  const std::uint8_t* at = in.bytes(*marks * 24)->data();
  index.mark_keys.resize(*marks);
  index.mark_edges.resize(*marks);
  index.mark_blocks.resize(*marks);
  for (std::uint64_t j = 0; j < *marks; ++j, at += 24) {
    const std::uint64_t key = base::load_le64(at);
    const std::uint64_t edge = base::load_le64(at + 8);
    const std::uint64_t block = base::load_le64(at + 16);
    // Every key has at least one partner and a block of at least two bytes, so marks strictly
    // ascend from (0, 0, 0), no more than a stride of keys apart, and stay inside the table.
    const bool first_ok = j > 0 || (key == 0 && edge == 0 && block == 0);
    // The distance is taken only once key is known to be larger, so it cannot wrap. With a stride
    // of 256 the keys 0, 256, 500 pass, while 0, 300 do not.
    const bool ascends = j == 0 || (key > index.mark_keys[j - 1] && key - index.mark_keys[j - 1] <= *stride &&
                                    edge > index.mark_edges[j - 1] && block > index.mark_blocks[j - 1]);
    if (!first_ok || !ascends || key >= *keys || edge >= *edges || block >= partners_length)
      return damaged(path, fmt::format("mark {} ({}, {}, {}) is out of place", j, key, edge, block));
    index.mark_keys[j] = key;
    index.mark_edges[j] = edge;
    index.mark_blocks[j] = block;
  }
  // With 1000 keys and a stride of 256 the last mark must be at key 744 or later. No marks at all
  // get this far only when the table has no keys.
  if (*marks > 0 && *keys - index.mark_keys.back() > *stride)
    return damaged(path, fmt::format("has no mark in the last {} keys", *keys - index.mark_keys.back()));

  auto stream_count = in.u32();
  if (!stream_count) return truncated();
  for (std::uint32_t s = 0; s < *stream_count; ++s) {
    StreamFrames frames;
    auto name_len = in.u8();
    if (!name_len) return truncated();
    auto name = in.bytes(*name_len);
    auto head_len = in.u32();
    if (!name || !head_len) return truncated();
    // Bounds the head before it is read and copied.
    if (*head_len == 0 || *head_len > kMaxStreamHeadBytes)
      return damaged(path, fmt::format("stream head of {} bytes", *head_len));
    auto head = in.bytes(*head_len);
    auto rows = in.u64();
    auto length = in.u64();
    auto count = in.u64();
    if (!head || !rows || !length || !count) return truncated();
    frames.name.assign(name->begin(), name->end());
    frames.head.assign(head->begin(), head->end());
    frames.frame_rows = *rows;
    frames.section_length = *length;
    // frames_of returns the first match, so a second stream of that name could never be found.
    if (index.frames_of(frames.name)) return damaged(path, fmt::format("lists stream {} twice", frames.name));
    const SectionEntry* section = nullptr;
    for (const SectionEntry& e : footer.sections)
      if (e.kind == kSectionPropertyStream && e.name == frames.name) {
        section = &e;
        break;
      }
    if (!section || section->codec != kCodecZstd || section->length != *length)
      return damaged(path, fmt::format("stream {} does not match the table's", frames.name));
    // A frame holds whole batches of kPropertyBatchRows rows, and the count follows from the
    // edges: 10000 edges in frames of 4096 rows need 14095 / 4096 = 3. The last test bounds the
    // allocations, as for the marks.
    if (*rows == 0 || *rows % kPropertyBatchRows != 0 ||
        *count != (*edges + *rows - 1) / *rows || *count > in.remaining() / 16)
      return damaged(path, fmt::format("stream {} has {} frames of {} rows", frames.name, *count, *rows));
    const std::uint8_t* frame_at = in.bytes(*count * 16)->data();
    frames.starts.resize(*count);
    frames.hashes.resize(*count);
    for (std::uint64_t i = 0; i < *count; ++i, frame_at += 16) {
      const std::uint64_t start = base::load_le64(frame_at);
      // Starts begin at 0, strictly ascend and stay below the section's length, so no frame is
      // empty.
      const bool ok = i == 0 ? start == 0 : start > frames.starts[i - 1];
      if (!ok || start >= *length)
        return damaged(path, fmt::format("stream {} frame {} starts out of place at {}", frames.name, i, start));
      frames.starts[i] = start;
      frames.hashes[i] = base::load_le64(frame_at + 8);
    }
    index.streams.push_back(std::move(frames));
  }
  // The reader stops short of the trailing hash, so a well-formed index ends exactly here.
  if (!in.at_end()) return damaged(path, fmt::format("has {} bytes past its end", in.remaining()));
  return index;
}

}  // namespace korvel::table
