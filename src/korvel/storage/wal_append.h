// The manifest version that lists a commit's new WAL segment. The segment is encoded once per
// commit: the bytes hashed into the descriptor are the bytes the commit puts, including when a
// taken sequence number makes it describe the same segment under another number.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "korvel/base/bytes.h"
#include "korvel/base/uuid.h"
#include "korvel/core/interner.h"
#include "korvel/core/manifest.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/wal_segment.h"

namespace korvel::storage {

struct EncodedBatch {
  base::Bytes segment;
  std::uint64_t xxh3 = 0;      // XXH3-64 (seed 0) of `segment`
  std::uint64_t last_lsn = 0;  // lsn of the last record
};

// Encodes a non-empty staged batch as one segment. Fails only when the records cannot be framed.
core::StorageResult<EncodedBatch> encode_batch(std::span<const WalRecord> staged);

// The successor of `current` under `writer_id`, with the session's label dictionary and the
// batch's segment appended to `wal_segments` as `sequence` at `segment_path` (the text of the
// segment's object path). Writes nothing.
core::Manifest prepare_wal_append(const core::Manifest& current, const base::Uuid& writer_id,
                                  const core::Interner& labels, const EncodedBatch& batch,
                                  std::uint64_t sequence, std::string segment_path);

}  // namespace korvel::storage
