// The bytes of memtable_snapshot.bin: the whole memtable after some commit, with the LSN up to
// which it is complete, so that an open can skip the WAL records it already covers.
//
//   version u32 (2) | covered lsn u64 | entry count u64 | entries | xxh3 u64
//   entry: key (as in a WalEntry) | lsn u64 | op (as in a WalEntry)
//
// Little-endian, no padding. The trailer is the XXH3-64 of every byte before it. Snapshots written
// before it existed carry version 1 and end with the last entry; they still read. Unlike a
// WalEntry the lsn sits between key and op.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/base/le_codec.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/mem_key.h"
#include "korvel/storage/wal_entry.h"

namespace korvel::storage {

inline constexpr std::uint32_t kMemtableSnapshotVersion = 2;
// Written before snapshots carried a checksum.
inline constexpr std::uint32_t kMemtableSnapshotPlainVersion = 1;

struct MemtableSnapshotEntry {
  MemKey key;
  std::uint64_t lsn = 0;
  WalOp op;
  friend bool operator==(const MemtableSnapshotEntry&, const MemtableSnapshotEntry&) = default;
};

struct MemtableSnapshot {
  std::uint32_t version = kMemtableSnapshotVersion;
  std::uint64_t covered_lsn = 0;
  std::vector<MemtableSnapshotEntry> entries;
  friend bool operator==(const MemtableSnapshot&, const MemtableSnapshot&) = default;
};

// Writes a snapshot entry by entry, so the memtable is never copied into a list first.
class MemtableSnapshotWriter {
 public:
  MemtableSnapshotWriter(std::uint64_t covered_lsn, std::uint64_t entry_count);
  void add(const MemKey& key, std::uint64_t lsn, const WalOp& op);
  // Fails (Invariant "le-codec encode memtable snapshot: ...") when fewer or more entries were
  // added than announced.
  core::StorageResult<base::Bytes> finish() &&;

 private:
  base::LeWriter out_;
  std::uint64_t announced_;
  std::uint64_t added_ = 0;
};

core::StorageResult<base::Bytes> encode_memtable_snapshot(const MemtableSnapshot& snapshot);

// Fails (Invariant "le-codec decode memtable snapshot: ...") on a version-2 snapshot whose bytes
// do not match their checksum, and on input that ends early or goes on past the last entry, an
// unknown key or op variant, an id length other than 16, an edge type that is not UTF-8, or an
// entry count the bytes present cannot hold. A snapshot of any other version is returned with its
// version and covered LSN only, its entries undecoded. Payloads are views into `bytes`.
core::StorageResult<MemtableSnapshot> decode_memtable_snapshot(const base::Bytes& bytes);

}  // namespace korvel::storage
