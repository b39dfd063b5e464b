// The edge-index side-car of an edge table: an optional object beside the table, written by the
// flush and found by a name derived from the table's ("<id>-<kind>-<edge type>.eidx" beside
// "....csr"), that lets the first read of one key after an open go straight to its rows.
//
// Why this shape. The first read of a key needs two things the table itself only gives by reading
// from its start: the key's edge number (the sum of the partner counts of every key before it,
// which addresses its LSNs, tombstone bits and property rows), and the key's rows of each property
// stream (a zstd stream decodes only from its start). So the side-car holds marks: the edge number
// and partner block place of every 256th key, and of every key whose blocks since the last mark
// take 128 KiB or more (hubs), so that a lookup counts at most 255 blocks of less than 128 KiB
// from the mark before its key; and, for
// each property stream written as several zstd frames, where each frame starts in the section and
// the hash of its stored bytes (a lookup then reads and decodes only the frames of its rows, each
// checked on its own). The streams themselves stay readable by a whole-stream decode, which reads
// the frames one after the other to the same bytes as one frame would hold; a stream of one frame
// is byte for byte what it always was. A table of at most one frame's rows gets no side-car: it
// is small enough to read as it is.
//
// Layout, little-endian, no padding:
//   magic "QXEIDX\0\0" (8) | version u32 = 1 | key_stride u32 | table_size u64 | footer_hash u64
//   | key_count u64 | edge_count u64 | mark_count u64 | mark_count x (key u64, edge u64, block u64)
//   | stream_count u32 | per stream: name_len u8, name, head_len u32, head (the stream's schema
//     message, which every frame after the first needs before it), frame_rows u64,
//     section_length u64, frame_count u64, frame_count x (start u64, hash u64)
//   | xxh3 u64 of every byte before it.
// table_size and footer_hash (the table's own trailer field) tie the side-car to one table object;
// marks ascend by key from key 0, at most key_stride keys apart; a frame's start is relative to its
// section and its hash is the
// XXH3-64 of its stored bytes; frame i holds rows [i * frame_rows, (i + 1) * frame_rows).
//
// A reader never needs the side-car; a side-car that fails any check is reported as a damaged
// artefact at its path, never used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/storage_error.h"
#include "korvel/table/edge_footer.h"

namespace korvel::table {

inline constexpr std::array<std::uint8_t, 8> kEdgeIndexMagic = {'Q', 'X', 'E', 'I', 'D', 'X', 0x00, 0x00};
inline constexpr std::uint32_t kEdgeIndexVersion = 1;
inline constexpr std::uint32_t kEdgeIndexKeyStride = 256;
// Partner bytes after which the next key gets a mark whatever its number.
inline constexpr std::uint64_t kEdgeIndexMarkBytes = 131072;
// The longest schema message a side-car may carry.
inline constexpr std::size_t kMaxStreamHeadBytes = 65536;
// Record batches per zstd frame of a property stream: the first read of a key decodes whole frames,
// and a frame of 4,096 rows decodes in a small fraction of a millisecond (four times as many took
// a millisecond and more) while compressing nearly as well as the whole stream would.
inline constexpr std::uint64_t kStreamFrameBatches = 4;
inline constexpr std::uint64_t kStreamFrameRows = kStreamFrameBatches * kPropertyBatchRows;

struct StreamFrames {
  std::string name;
  std::vector<std::uint8_t> head;  // the schema message the stream begins with
  std::uint64_t frame_rows = 0;
  std::uint64_t section_length = 0;
  std::vector<std::uint64_t> starts;  // relative to the section, the first 0
  std::vector<std::uint64_t> hashes;  // of each frame's stored bytes
};

struct EdgeIndexSidecar {
  std::uint32_t key_stride = kEdgeIndexKeyStride;
  std::uint64_t table_size = 0;
  std::uint64_t footer_hash = 0;
  std::uint64_t key_count = 0;
  std::uint64_t edge_count = 0;
  std::vector<std::uint64_t> mark_keys;    // key numbers, ascending from 0
  std::vector<std::uint64_t> mark_edges;   // the edge number of each
  std::vector<std::uint64_t> mark_blocks;  // its block's place in the partners section
  std::vector<StreamFrames> streams;

  const StreamFrames* frames_of(std::string_view name) const;
};

// The side-car's file name for the table file name `table_file` ("....csr"); nothing for a name
// without that suffix.
std::optional<std::string> edge_index_file_name(std::string_view table_file);

std::vector<std::uint8_t> encode_edge_index(const EdgeIndexSidecar& index);

// Decodes and checks a side-car against the table it claims to describe: its own hash, its tie to
// the table (size, footer hash, counts) and that every mark and frame lies inside the table's
// sections. Any failure is Corrupted at `path`.
core::StorageResult<EdgeIndexSidecar> decode_edge_index(std::span<const std::uint8_t> bytes, std::string_view path,
                                                       const EdgeFooter& footer, std::uint64_t table_size,
                                                       std::uint64_t footer_hash);

}  // namespace korvel::table
