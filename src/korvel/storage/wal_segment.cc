#include "korvel/storage/wal_segment.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "korvel/base/hash.h"
#include "korvel/base/le_codec.h"
#include "korvel/storage/wal_format.h"

namespace korvel::storage {
namespace {

namespace wf = wal_format;

std::uint32_t crc32_of(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // zlib treats a null buffer as a request for the initial value and would drop `crc`; an empty
  // payload's span may well be null.
  if (bytes.empty()) return crc;
  return base::crc32(bytes, crc);
}

std::array<std::uint8_t, 8> le_u64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// The record CRC covers the 8 lsn bytes followed by the payload, as one CRC-32.
std::uint32_t record_crc(std::uint64_t lsn, std::span<const std::uint8_t> payload) {
  auto lsn_bytes = le_u64(lsn);
  return crc32_of(crc32_of(0, lsn_bytes), payload);
}

bool magic_matches(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& magic) {
  return std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Checks one segment; the error is the detail text of the first failed check.
std::expected<std::vector<WalRecord>, std::string> check_segment(const base::Bytes& bytes) {
  if (bytes.size() < wf::kEmptySegmentSize) return std::unexpected(fmt::format("buffer too short ({} bytes)", bytes.size()));

  const std::size_t body_size = bytes.size() - wf::kFooterSize;
  auto footer = bytes.span().subspan(body_size);
  if (!magic_matches(footer, wf::kFooterMagic)) return std::unexpected(std::string("footer magic mismatch"));
  base::LeReader footer_reader(footer.subspan(4));
  const std::uint32_t declared_crc = *footer_reader.u32();
  const std::uint32_t actual_crc = crc32_of(0, bytes.span().first(body_size));
  if (declared_crc != actual_crc)
    return std::unexpected(fmt::format("footer crc mismatch: declared {:#x}, actual {:#x}", declared_crc, actual_crc));

  auto body = bytes.span().first(body_size);
  if (!magic_matches(body, wf::kHeaderMagic)) return std::unexpected(std::string("header magic mismatch"));
  // The header fits: the body holds at least the 20 header bytes. Neither the reserved field nor
  // the first-lsn field is checked; the records carry their own lsn.
  base::LeReader in(body.subspan(wf::kHeaderMagic.size()));
  const std::uint16_t version = *in.u16();
  if (version > wf::kVersion)
    return std::unexpected(fmt::format("WAL format version {} is newer than supported {}", version, wf::kVersion));
  (void)*in.u16();
  const std::uint32_t count = *in.u32();
  (void)*in.u64();

  // No reservation from the declared count: it is only trusted as far as records are present.
  std::vector<WalRecord> records;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.remaining() < wf::kRecordHeaderSize) return std::unexpected(fmt::format("truncated record at index {}", i));
    const std::uint32_t length = *in.u32();
    const std::uint32_t declared = *in.u32();
    const std::uint64_t lsn = *in.u64();
    if (in.remaining() < length)
      return std::unexpected(fmt::format("payload short by {} bytes at record {}", length - in.remaining(), i));
    const std::size_t offset = wf::kHeaderMagic.size() + in.position();
    (void)*in.bytes(length);
    // The lsn field and the payload lie side by side: one sum over both.
    const std::uint32_t actual = crc32_of(0, bytes.span().subspan(offset - 8, std::size_t{length} + 8));
    if (declared != actual)
      return std::unexpected(fmt::format("record {} crc mismatch: declared {:#x}, actual {:#x}", i, declared, actual));
    records.push_back(WalRecord{bytes.slice(offset, length), lsn});
  }
  if (!in.at_end()) return std::unexpected(fmt::format("{} trailing bytes after records", in.remaining()));
  return records;
}

}  // namespace

core::StorageResult<base::Bytes> encode_wal_segment(std::span<const WalRecord> records) {
  if (records.size() > wf::kMaxRecordCount)
    return std::unexpected(core::StorageError::invariant(
        fmt::format("WAL segment of {} records exceeds the limit of {}", records.size(), wf::kMaxRecordCount)));
  std::size_t total = wf::kEmptySegmentSize;
  for (const WalRecord& r : records) {
    if (r.payload.size() > wf::kMaxPayloadSize)
      return std::unexpected(core::StorageError::invariant(fmt::format(
          "WAL record payload of {} bytes exceeds the limit of {} bytes", r.payload.size(), wf::kMaxPayloadSize)));
    // Sizes of buffers held in memory: their sum with the framing cannot exceed the address space
    // in practice, but a wrapped size would corrupt the buffer, so it is checked.
    const std::size_t framed = wf::kRecordHeaderSize + r.payload.size();
    if (total > SIZE_MAX - framed) return std::unexpected(core::StorageError::invariant("WAL segment size overflows"));
    total += framed;
  }

  std::vector<std::uint8_t> buf;
  buf.reserve(total);
  base::LeWriter out(std::move(buf));
  out.bytes(wf::kHeaderMagic);
  out.u16(wf::kVersion);
  out.u16(0);
  out.u32(static_cast<std::uint32_t>(records.size()));
  out.u64(records.empty() ? 0 : records.front().lsn);
  for (const WalRecord& r : records) {
    out.u32(static_cast<std::uint32_t>(r.payload.size()));
    out.u32(record_crc(r.lsn, r.payload.span()));
    out.u64(r.lsn);
    out.bytes(r.payload.span());
  }
  const std::uint32_t crc = crc32_of(0, out.buffer());
  out.bytes(wf::kFooterMagic);
  out.u32(crc);
  return base::Bytes::from_vector(out.take());
}

core::StorageResult<std::vector<WalRecord>> decode_wal_segment(std::uint64_t sequence, const base::Bytes& bytes) {
  auto checked = check_segment(bytes);
  if (!checked) return std::unexpected(core::StorageError::corrupted(fmt::format("wal#{}", sequence), std::move(checked).error()));
  return std::move(checked).value();
}

}  // namespace korvel::storage
