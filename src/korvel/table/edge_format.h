// Byte layout of an edge table (.csr): one compressed-sparse-row file per edge type and direction.
// The prose description lives in docs/formats/edge_table.md; this header holds its constants.
//
//   header (64) | sections, contiguous from 64 | section table | fixed tail (85) | trailer (20)
//
// All integers are little-endian, nothing is padded or aligned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel::table {

// Header.
inline constexpr std::array<std::uint8_t, 8> kEdgeHeaderMagic = {'Q', 'X', 'E', 'D', 'G', 'E', 0x00, 0x00};
inline constexpr std::uint8_t kEdgeFormatMajor = 1;
// Minor 1 adds the chunk hashes section; tables of minor 0 have none and still read.
inline constexpr std::uint8_t kEdgeFormatMinor = 1;
inline constexpr std::size_t kEdgeHeaderSize = 64;
inline constexpr std::size_t kEdgeNameHashSize = 16;

// Header offsets.
inline constexpr std::size_t kHeaderFormatMajorAt = 8;
inline constexpr std::size_t kHeaderFormatMinorAt = 9;
inline constexpr std::size_t kHeaderSizeAt = 10;
inline constexpr std::size_t kHeaderFlagsAt = 12;
inline constexpr std::size_t kHeaderEdgeTypeHashAt = 16;
inline constexpr std::size_t kHeaderSrcLabelHashAt = 32;
inline constexpr std::size_t kHeaderDstLabelHashAt = 48;

// Header flags; bits 4 to 31 are reserved and must be zero.
inline constexpr std::uint32_t kFlagPropertyStreams = 1u << 0;
inline constexpr std::uint32_t kFlagTombstones = 1u << 1;
inline constexpr std::uint32_t kFlagHubKeys = 1u << 2;
inline constexpr std::uint32_t kFlagInverse = 1u << 3;
inline constexpr std::uint32_t kKnownFlags = 0x0f;

// Section kinds.
inline constexpr std::uint16_t kSectionKeys = 1;
inline constexpr std::uint16_t kSectionOffsets = 2;
inline constexpr std::uint16_t kSectionPartners = 3;
inline constexpr std::uint16_t kSectionLsns = 4;
inline constexpr std::uint16_t kSectionTombstones = 5;
inline constexpr std::uint16_t kSectionFenceIndex = 6;
inline constexpr std::uint16_t kSectionChunkHashes = 7;
inline constexpr std::uint16_t kSectionPropertyStream = 256;

// Section codecs. Kinds 1 to 7 are always raw; property streams are zstd when written here.
inline constexpr std::uint8_t kCodecRaw = 0;
inline constexpr std::uint8_t kCodecZstd = 1;

// One section table entry: 29 fixed bytes followed by the name.
inline constexpr std::size_t kSectionEntryFixedSize = 29;
inline constexpr std::size_t kSectionEntryHeaderSize = 28;  // everything before name_len's byte is read
inline constexpr std::size_t kMaxSectionNameLen = 255;

// Fixed tail and trailer.
inline constexpr std::size_t kEdgeTailSize = 85;
inline constexpr std::size_t kEdgeTrailerSize = 20;
inline constexpr std::array<std::uint8_t, 8> kEdgeTrailerMagic = {'Q', 'X', 'E', 'D', 'G', 'E', 0xFE, 0xEF};

// Partner block tags.
inline constexpr std::uint8_t kTagSplit = 0x01;
inline constexpr std::uint8_t kTagDense = 0x10;

// Fence index: one entry per kFenceStride keys, only for tables above kFenceThreshold keys.
inline constexpr std::uint32_t kFenceStride = 256;
inline constexpr std::uint64_t kFenceThreshold = 65536;
inline constexpr std::size_t kFenceHeaderSize = 8;
inline constexpr std::size_t kFenceEntrySize = 24;

// Keys are node ids of 16 bytes; LSNs are u64.
inline constexpr std::size_t kIdSize = 16;
inline constexpr std::size_t kLsnSize = 8;

// The overflow stream holds the properties an edge type does not declare.
inline constexpr char kOverflowStreamName[] = "__overflow_json";

// Rows per property stream record batch.
inline constexpr std::size_t kPropertyBatchRows = 1024;

// Upper bound on a decompressed property stream; anything beyond is treated as damage.
inline constexpr std::size_t kMaxPropertyStreamBytes = std::size_t{1} << 30;

// Every reader error of an edge table names this artefact path.
inline constexpr char kEdgeArtefactPath[] = "<edges>";

// Width of the values of the offsets section, the narrowest that holds the sentinel.
enum class OffsetsWidth : std::uint8_t { W24 = 3, W32 = 4, W40 = 5, W48 = 6 };

inline constexpr std::uint8_t offsets_bits(OffsetsWidth w) { return static_cast<std::uint8_t>(w) * 8; }
inline constexpr std::size_t offsets_bytes(OffsetsWidth w) { return static_cast<std::size_t>(w); }

// The narrowest width for `largest`, or nothing when it needs 2^48 bytes or more.
inline constexpr std::optional<OffsetsWidth> offsets_width_for(std::uint64_t largest) {
  if (largest < (std::uint64_t{1} << 24)) return OffsetsWidth::W24;
  if (largest < (std::uint64_t{1} << 32)) return OffsetsWidth::W32;
  if (largest < (std::uint64_t{1} << 40)) return OffsetsWidth::W40;
  if (largest < (std::uint64_t{1} << 48)) return OffsetsWidth::W48;
  return std::nullopt;
}

// One entry of the section table.
struct SectionEntry {
  std::uint16_t kind = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t codec = kCodecRaw;
  std::uint64_t hash = 0;
  std::string name;
  friend bool operator==(const SectionEntry&, const SectionEntry&) = default;
};

}  // namespace korvel::table
