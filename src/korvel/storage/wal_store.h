// WAL segment objects in the store: the create-only put that claims a sequence number, the fetch
// that recovery replays, and the listing that finds the numbers already taken.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/storage_error.h"
#include "korvel/storage/namespace_context.h"
#include "korvel/storage/wal_segment.h"
#include "korvel/storage/wal_segment_stream.h"

namespace korvel::storage {

struct ListedWalSegment {
  store::ObjectPath key;
  std::uint64_t seq = 0;
};

// Creates wal/<seq>.wal holding `segment` (the encoded batch). When the name is taken by an object
// with exactly these bytes the segment is ours from an earlier attempt and the put counts as done;
// otherwise Precondition "WAL segment <seq> already exists; another writer raced ahead".
core::StorageResult<void> put_wal_segment(const NamespaceContext& ns, const base::Bytes& segment, std::uint64_t seq);

// The same put for a segment already written into `stream` (holding exactly `records`): publishes
// it, and when the name is taken, compares the object there with the segment encoded anew, as
// put_wal_segment does.
core::StorageResult<void> publish_wal_segment(const NamespaceContext& ns, WalSegmentStream& stream,
                                              std::span<const WalRecord> records, std::uint64_t seq);

// The records of wal/<seq>.wal. A missing object is ObjectStore; a damaged one Corrupted at its
// key, the detail beginning "wal#<seq>: ".
core::StorageResult<std::vector<WalRecord>> fetch_wal_segment(const NamespaceContext& ns, std::uint64_t seq);

// Every segment object under wal/, sorted by sequence number. Objects whose names do not end in
// ".wal" are skipped; a ".wal" name whose stem is not a hexadecimal u64 fails as Corrupted.
core::StorageResult<std::vector<ListedWalSegment>> list_wal_segments(const NamespaceContext& ns);

}  // namespace korvel::storage
