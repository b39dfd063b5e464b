// Byte layout of a WAL segment object (wal/<seq>.wal). The prose description is
// docs/formats/wal_segment.md; the encoder and decoder are in wal_segment.h.
//
//   header  "QXWL" | version u16 | reserved u16 | record count u32 | first lsn u64      (20 bytes)
//   record  payload length u32 | crc32(lsn bytes ++ payload) u32 | lsn u64 | payload   (16 + m)
//   footer  "QXEL" | crc32(header and records) u32                                     (8 bytes)
//
// Integers are little-endian; CRC-32 is zlib's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel::storage::wal_format {

inline constexpr std::array<std::uint8_t, 4> kHeaderMagic = {'Q', 'X', 'W', 'L'};
inline constexpr std::array<std::uint8_t, 4> kFooterMagic = {'Q', 'X', 'E', 'L'};
inline constexpr std::uint16_t kVersion = 1;

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kRecordHeaderSize = 16;
inline constexpr std::size_t kFooterSize = 8;
// A segment without records: header and footer only.
inline constexpr std::size_t kEmptySegmentSize = kHeaderSize + kFooterSize;

// The record's payload length and the segment's record count are 32-bit fields.
inline constexpr std::uint64_t kMaxPayloadSize = 0xffffffffu;
inline constexpr std::uint64_t kMaxRecordCount = 0xffffffffu;

}  // namespace korvel::storage::wal_format
