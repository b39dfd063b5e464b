/*
 * Turns memtable entries into one checksummed byte buffer and back. Encoding streams a header,
 * then each entry, and appends a hash once the entry count proves right. Decoding runs the other
 * way: it verifies the hash, cuts it off, and reads header and entries from what is left. Both
 * sides must keep the same field order, since the bytes carry no field tags.
 */
#include "korvel/storage/memtable_snapshot_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "korvel/base/hash.h"

namespace korvel::storage {
namespace {

// The smallest entry: a node key (28 bytes), the lsn (8) and a tombstone op (4). Bounds the
// entry count before any memory is reserved for it.
constexpr std::uint64_t kMinEntrySize = 28 + 8 + 4;

core::StorageError codec_error(std::string_view action, std::string_view detail) {
  return core::StorageError::invariant(
      fmt::format("{} {} memtable snapshot: {}", kBinaryCodecName, action, detail));
}

std::string truncated_text(const base::Truncated& t) {
  return fmt::format("input ends early at byte {}: wanted {} bytes, {} left", t.offset, t.wanted, t.available);
}

}  // namespace

MemtableSnapshotWriter::MemtableSnapshotWriter(std::uint64_t covered_lsn, std::uint64_t entry_count)
    : announced_(entry_count) {
  out_.u32(kMemtableSnapshotVersion);
  out_.u64(covered_lsn);
  // The count precedes the entries, so it has to be known before the first add; finish() compares
  // it with the entries really added.
  out_.u64(entry_count);
}

void MemtableSnapshotWriter::add(const MemKey& key, std::uint64_t lsn, const WalOp& op) {
  encode_mem_key(out_, key);
  out_.u64(lsn);
  encode_wal_op(out_, op);
  ++added_;
}

core::StorageResult<base::Bytes> MemtableSnapshotWriter::finish() && {
  if (added_ != announced_)
    return std::unexpected(
        codec_error("encode", fmt::format("{} entries announced but {} written", announced_, added_)));
  // The hash is computed before u64 appends it, so it covers header and entries but not itself.
  out_.u64(base::xxh3_64(out_.buffer()));
  return base::Bytes::from_vector(out_.take());
}

core::StorageResult<base::Bytes> encode_memtable_snapshot(const MemtableSnapshot& snapshot) {
  MemtableSnapshotWriter writer(snapshot.covered_lsn, snapshot.entries.size());
  for (const auto& e : snapshot.entries) writer.add(e.key, e.lsn, e.op);
  return std::move(writer).finish();
}

core::StorageResult<MemtableSnapshot> decode_memtable_snapshot(const base::Bytes& bytes) {
  // A version-2 snapshot is checked whole before anything of it is read.
  std::span<const std::uint8_t> body = bytes.span();
  // The size test comes first because the u32 read is dereferenced unchecked. Other versions skip
  // this block and keep their full length as body.
  if (body.size() >= 4 && *base::LeReader(body).u32() == kMemtableSnapshotVersion) {
    constexpr std::size_t kTrailer = 8;
    // The header takes 4 + 8 + 8 = 20 bytes, so an empty version-2 snapshot is exactly 28 bytes
    // long.
    if (body.size() < 20 + kTrailer)
      return std::unexpected(codec_error("decode", fmt::format("{} bytes cannot hold a header and a checksum", body.size())));
    // Without this cut the trailer would count as entry data, and the check for leftover bytes at
    // the end would fail on each valid version-2 snapshot.
    body = body.first(body.size() - kTrailer);
    const std::uint64_t stored = *base::LeReader(bytes.span().last(kTrailer)).u64();
    const std::uint64_t computed = base::xxh3_64(body);
    if (stored != computed)
      return std::unexpected(codec_error(
          "decode", fmt::format("checksum mismatch: the snapshot says {:016x}, its bytes hash to {:016x}", stored, computed)));
  }
  base::LeReader in(body);
  MemtableSnapshot snapshot;
  // A failed read leaves the reader where it was, so the first failure is the one reported.
  auto version = in.u32();
  auto covered = in.u64();
  auto count = in.u64();
  if (!version) return std::unexpected(codec_error("decode", truncated_text(version.error())));
  if (!covered) return std::unexpected(codec_error("decode", truncated_text(covered.error())));
  if (!count) return std::unexpected(codec_error("decode", truncated_text(count.error())));
  snapshot.version = *version;
  snapshot.covered_lsn = *covered;
  // Must come before the count is used: an unknown version may lay out its entries differently.
  if (*version != kMemtableSnapshotVersion && *version != kMemtableSnapshotPlainVersion) return snapshot;
  // Dividing avoids the overflow that count * 40 could hit. With 100 bytes left, 100 / 40 = 2, so
  // a count of 3 is refused before reserve allocates.
  if (*count > in.remaining() / kMinEntrySize)
    return std::unexpected(codec_error(
        "decode", fmt::format("entry count {} does not fit in the {} bytes after the header", *count, in.remaining())));
  snapshot.entries.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = decode_mem_key(in);
    if (!key) return std::unexpected(codec_error("decode", key.error()));
    auto lsn = in.u64();
    if (!lsn) return std::unexpected(codec_error("decode", truncated_text(lsn.error())));
    auto op = decode_wal_op(in, bytes);
    if (!op) return std::unexpected(codec_error("decode", op.error()));
    snapshot.entries.push_back(MemtableSnapshotEntry{std::move(*key), *lsn, std::move(*op)});
  }
  if (in.remaining() != 0)
    return std::unexpected(codec_error("decode", fmt::format("{} bytes follow the last entry", in.remaining())));
  return snapshot;
}

}  // namespace korvel::storage
