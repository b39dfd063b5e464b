/*
 * Encodes a batch of WAL records into one segment with its hash and last lsn, then derives a
 * manifest that lists it.
 */
#include "korvel/storage/wal_append.h"

#include <utility>

#include "korvel/base/hash.h"
#include "korvel/base/result.h"

namespace korvel::storage {

core::StorageResult<EncodedBatch> encode_batch(std::span<const WalRecord> staged) {
  KORVEL_ASSIGN_OR_RETURN(base::Bytes segment, encode_wal_segment(staged));
  const std::uint64_t hash = base::xxh3_64(segment.span());
  // Relies on the records being in lsn order; an empty span gives 0 instead of reading a missing
  // last record.
  const std::uint64_t last_lsn = staged.empty() ? 0 : staged.back().lsn;
  return EncodedBatch{std::move(segment), hash, last_lsn};
}

core::Manifest prepare_wal_append(const core::Manifest& current, const base::Uuid& writer_id,
                                  const core::Interner& labels, const EncodedBatch& batch,
                                  std::uint64_t sequence, std::string segment_path) {
  // Works on a new manifest value, so `current` stays unchanged.
  core::Manifest next = current.next_version(writer_id);
  next.label_dict_ = labels;
  next.wal_segments_.push_back(core::WalSegmentDescriptor{sequence, std::move(segment_path), batch.last_lsn, batch.xxh3});
  return next;
}

}  // namespace korvel::storage
