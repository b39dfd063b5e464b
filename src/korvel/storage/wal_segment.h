// WAL segments: one object per committed batch, holding that batch's encoded entries, each
// framed with its lsn and a CRC-32, between a header and a footer (layout: wal_format.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/storage_error.h"

namespace korvel::storage {

// One record of a segment: an encoded WalEntry and its lsn (equal to the lsn inside the entry).
struct WalRecord {
  base::Bytes payload;
  std::uint64_t lsn = 0;
  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

// The segment bytes of `records`, in order. Fails (Invariant) only when the records cannot be
// framed: a payload of 2^32 bytes or more, or more than 2^32 - 1 records.
core::StorageResult<base::Bytes> encode_wal_segment(std::span<const WalRecord> records);

// Verifies the framing and every CRC and returns the records in stored order; each payload is a
// view into `bytes`. Failures are Corrupted at "wal#<sequence>" naming the first failed check.
core::StorageResult<std::vector<WalRecord>> decode_wal_segment(std::uint64_t sequence, const base::Bytes& bytes);

}  // namespace korvel::storage
