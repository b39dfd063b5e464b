// WalEntry: one write as logged, and its binary encoding. The key and op encodings are shared
// with the memtable snapshot file, which is why they are exposed on their own.
//
//   key   u32 variant (0 node, 1 edge)
//         node: u64 16, id[16]
//         edge: u64 n, type[n], u64 16, src[16], u64 16, dst[16]
//   op    u32 variant (0 upsert, 1 tombstone); upsert: u64 m, payload[m]
//   lsn   u64
//
// Little-endian, no gaps, no header.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/base/le_codec.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/mem_key.h"

namespace korvel::storage {

// What happens to the keyed item: an upsert carrying the write record's JSON, or a deletion.
struct WalOp {
  struct Upsert {
    base::Bytes payload;
    friend bool operator==(const Upsert&, const Upsert&) = default;
  };
  struct Tombstone {
    friend bool operator==(const Tombstone&, const Tombstone&) = default;
  };

  static WalOp upsert(base::Bytes payload) { return WalOp{Upsert{std::move(payload)}}; }
  static WalOp tombstone() { return WalOp{Tombstone{}}; }

  bool is_tombstone() const { return std::holds_alternative<Tombstone>(value); }
  // The write record's JSON of an upsert; null for a tombstone.
  const base::Bytes* payload() const {
    const auto* u = std::get_if<Upsert>(&value);
    return u ? &u->payload : nullptr;
  }

  std::variant<Upsert, Tombstone> value;  // tag order: upsert 0, tombstone 1
  friend bool operator==(const WalOp&, const WalOp&) = default;
};

struct WalEntry {
  MemKey key;
  WalOp op;
  std::uint64_t lsn = 0;
  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// Prefix of the messages of the binary encoders and decoders of the write path.
inline constexpr std::string_view kBinaryCodecName = "le-codec";

// Exact encoded sizes: a node key takes 28 bytes, an edge key 60 + n; an op 4, or 12 + m for an
// upsert; the lsn 8.
std::uint64_t mem_key_encoded_size(const MemKey& key);
std::uint64_t wal_op_encoded_size(const WalOp& op);
std::uint64_t wal_entry_encoded_size(const WalEntry& entry);

void encode_mem_key(base::LeWriter& out, const MemKey& key);
void encode_wal_op(base::LeWriter& out, const WalOp& op);

// Decoders fail with the reason alone (callers add their own prefix). `in` reads all of `source`; an upsert payload becomes a view into
// `source` (no copy). Lengths are checked against the bytes present before anything is allocated.
std::expected<MemKey, std::string> decode_mem_key(base::LeReader& in);
std::expected<WalOp, std::string> decode_wal_op(base::LeReader& in, const base::Bytes& source);

// Fails (Invariant "le-codec encode WalEntry: ...") for an entry of 2^32 bytes or more, which no
// WAL record can frame.
core::StorageResult<base::Bytes> encode_wal_entry(const WalEntry& entry);
// The same bytes appended to `out`, which is left as it was on failure. Within the capacity `out`
// already has, no byte of it moves.
core::StorageResult<void> append_wal_entry(const WalEntry& entry, std::vector<std::uint8_t>& out);
// The same bytes written at `out`, which has room for wal_entry_encoded_size(entry) of them, with
// no size check (the caller has made it); returns the end of what was written.
std::uint8_t* write_wal_entry(const WalEntry& entry, std::uint8_t* out);

// Fails (Invariant "le-codec decode WalEntry: ...") on input that ends early, an unknown key or op
// variant, an id length other than 16 or an edge type that is not UTF-8.
core::StorageResult<WalEntry> decode_wal_entry(const base::Bytes& bytes);

}  // namespace korvel::storage
