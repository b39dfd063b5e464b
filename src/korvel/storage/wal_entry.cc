/*
 * Converts WAL entries to and from a flat binary layout: key, operation, then lsn, with variant
 * numbers as 32-bit and lengths as 64-bit integers. The layout is spelled out in the size
 * functions, the LeWriter encoders, write_wal_entry() and the decoders, and a change to one must
 * be made in all of them. Appending computes the exact size first and then writes straight into
 * the buffer, while decoding stops at the first malformed field and reports it as a StorageError.
 */
#include "korvel/storage/wal_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "korvel/base/result.h"
#include "korvel/base/utf8.h"
#include "korvel/storage/wal_format.h"

namespace korvel::storage {
namespace {

constexpr std::uint32_t kKeyNode = 0;
constexpr std::uint32_t kKeyEdge = 1;
constexpr std::uint32_t kOpUpsert = 0;
constexpr std::uint32_t kOpTombstone = 1;
constexpr std::uint64_t kIdLength = 16;

std::string truncated_text(const base::Truncated& t) {
  return fmt::format("input ends early at byte {}: wanted {} bytes, {} left", t.offset, t.wanted, t.available);
}

// The length is stored although it is always 16, and any other value is refused before the id
// bytes are read.
std::expected<core::NodeId, std::string> read_id(base::LeReader& in) {
  auto length = in.u64();
  if (!length) return std::unexpected(truncated_text(length.error()));
  if (*length != kIdLength) return std::unexpected(fmt::format("node id length {} is not 16", *length));
  auto bytes = in.bytes(kIdLength);
  if (!bytes) return std::unexpected(truncated_text(bytes.error()));
  return core::NodeId::from_bytes(bytes->first<16>());
}

void write_id(base::LeWriter& out, const core::NodeId& id) {
  out.u64(kIdLength);
  out.bytes(id.bytes());
}

core::StorageError codec_error(std::string_view action, std::string_view detail) {
  return core::StorageError::invariant(fmt::format("{} {} WalEntry: {}", kBinaryCodecName, action, detail));
}

}  // namespace

// A node key takes 4 + 8 + 16 = 28 bytes. An edge key with a 5-byte type takes 4 + 8 + 5 + 2 * 24
// = 65.
std::uint64_t mem_key_encoded_size(const MemKey& key) {
  if (const auto* edge = key.as_edge()) return 4 + 8 + edge->edge_type.size() + 2 * (8 + kIdLength);
  return 4 + 8 + kIdLength;
}

// A tombstone is its variant number alone. An upsert with an empty payload still carries a length,
// so the two stay distinct.
std::uint64_t wal_op_encoded_size(const WalOp& op) {
  if (const auto* payload = op.payload()) return 4 + 8 + payload->size();
  return 4;
}

// This must equal what write_wal_entry() writes, byte for byte, because the buffer is sized from
// it. A node upsert with a 10-byte payload gives 28 + 22 + 8 = 58.
std::uint64_t wal_entry_encoded_size(const WalEntry& entry) {
  return mem_key_encoded_size(entry.key) + wal_op_encoded_size(entry.op) + 8;
}

void encode_mem_key(base::LeWriter& out, const MemKey& key) {
  if (const auto* node = key.as_node()) {
    out.u32(kKeyNode);
    write_id(out, node->id);
    return;
  }
  const auto& edge = *key.as_edge();
  out.u32(kKeyEdge);
  out.u64(edge.edge_type.size());
  out.bytes(edge.edge_type);
  write_id(out, edge.src);
  write_id(out, edge.dst);
}

void encode_wal_op(base::LeWriter& out, const WalOp& op) {
  if (const auto* payload = op.payload()) {
    out.u32(kOpUpsert);
    out.u64(payload->size());
    out.bytes(payload->span());
    return;
  }
  out.u32(kOpTombstone);
}

std::expected<MemKey, std::string> decode_mem_key(base::LeReader& in) {
  auto variant = in.u32();
  if (!variant) return std::unexpected(truncated_text(variant.error()));
  if (*variant == kKeyNode) {
    auto id = read_id(in);
    if (!id) return std::unexpected(std::move(id).error());
    return MemKey::node(*id);
  }
  if (*variant != kKeyEdge) return std::unexpected(fmt::format("invalid key variant {}", *variant));
  auto length = in.u64();
  if (!length) return std::unexpected(truncated_text(length.error()));
  // The length comes from the input, so the reader's failure is passed on when fewer bytes are
  // left than it claims.
  auto type_bytes = in.bytes(*length);
  if (!type_bytes) return std::unexpected(truncated_text(type_bytes.error()));
  // Checked before the key is built, so no decoded edge key holds a type that is not UTF-8.
  if (!base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(type_bytes->data()), type_bytes->size()))) return std::unexpected(std::string("edge type is not valid UTF-8"));
  auto src = read_id(in);
  if (!src) return std::unexpected(std::move(src).error());
  auto dst = read_id(in);
  if (!dst) return std::unexpected(std::move(dst).error());
  return MemKey::edge(std::string(reinterpret_cast<const char*>(type_bytes->data()), type_bytes->size()), *src, *dst);
}

// `in` must be reading `source` from its first byte, because the reader's position is used as an
// offset into `source`.
std::expected<WalOp, std::string> decode_wal_op(base::LeReader& in, const base::Bytes& source) {
  auto variant = in.u32();
  if (!variant) return std::unexpected(truncated_text(variant.error()));
  if (*variant == kOpTombstone) return WalOp::tombstone();
  if (*variant != kOpUpsert) return std::unexpected(fmt::format("invalid op variant {}", *variant));
  auto length = in.u64();
  if (!length) return std::unexpected(truncated_text(length.error()));
  const std::size_t offset = in.position();
  // Skipping first proves that the whole payload is present, so the slice below stays inside
  // `source`.
  if (auto skipped = in.skip(*length); !skipped) return std::unexpected(truncated_text(skipped.error()));
  return WalOp::upsert(source.slice(offset, *length));
}

// Needs wal_entry_encoded_size() bytes at `out`, as it has no bound of its own, and returns the
// position just past the entry.
std::uint8_t* write_wal_entry(const WalEntry& entry, std::uint8_t* out) {
  // Stored byte by byte, so the layout is little-endian whatever the host's order.
  const auto put = [&out](std::uint64_t v, std::size_t width) {
    base::store_le(out, v, width);
    out += width;
  };
  const auto put_bytes = [&out](const void* data, std::size_t size) {
    // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size != 0) std::memcpy(out, data, size);
    out += size;
  };
  if (const auto* node = entry.key.as_node()) {
    put(kKeyNode, 4);
    put(kIdLength, 8);
    put_bytes(node->id.bytes().data(), kIdLength);
  } else {
    const auto& edge = *entry.key.as_edge();
    put(kKeyEdge, 4);
    put(edge.edge_type.size(), 8);
    put_bytes(edge.edge_type.data(), edge.edge_type.size());
    put(kIdLength, 8);
    put_bytes(edge.src.bytes().data(), kIdLength);
    put(kIdLength, 8);
    put_bytes(edge.dst.bytes().data(), kIdLength);
  }
  if (const auto* payload = entry.op.payload()) {
    put(kOpUpsert, 4);
    put(payload->size(), 8);
    put_bytes(payload->data(), payload->size());
  } else {
    put(kOpTombstone, 4);
  }
  put(entry.lsn, 8);
  return out;
}

// An entry over the limit is refused before `out` is touched, so earlier entries in the vector
// stay intact. Growth takes the larger of need and doubling: with 90 of 100 bytes used, a 30-byte
// entry reserves max(120, 200) = 200.
core::StorageResult<void> append_wal_entry(const WalEntry& entry, std::vector<std::uint8_t>& out) {
  const std::uint64_t size = wal_entry_encoded_size(entry);
  if (size > wal_format::kMaxPayloadSize)
    return std::unexpected(codec_error(
        "encode", fmt::format("entry of {} bytes does not fit a WAL record (at most {} bytes)", size, wal_format::kMaxPayloadSize)));
  // Geometric growth, so that appending entry after entry to one vector stays linear.
  if (out.capacity() - out.size() < size) out.reserve(std::max<std::size_t>(out.size() + size, 2 * out.capacity()));
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(size));
  // The address is taken after the resize, which may have moved the buffer; `at` is an offset and
  // stays valid.
  write_wal_entry(entry, out.data() + at);
  return {};
}

core::StorageResult<base::Bytes> encode_wal_entry(const WalEntry& entry) {
  std::vector<std::uint8_t> buf;
  KORVEL_TRY(append_wal_entry(entry, buf));
  return base::Bytes::from_vector(std::move(buf));
}

// The fields have no names or markers in the layout, so they must be read in the order they were
// written. `bytes` is passed along with the reader so that the payload can be sliced from it.
core::StorageResult<WalEntry> decode_wal_entry(const base::Bytes& bytes) {
  base::LeReader in(bytes.span());
  auto key = decode_mem_key(in);
  if (!key) return std::unexpected(codec_error("decode", key.error()));
  auto op = decode_wal_op(in, bytes);
  if (!op) return std::unexpected(codec_error("decode", op.error()));
  auto lsn = in.u64();
  if (!lsn) return std::unexpected(codec_error("decode", truncated_text(lsn.error())));
  return WalEntry{std::move(*key), std::move(*op), *lsn};
}

}  // namespace korvel::storage
