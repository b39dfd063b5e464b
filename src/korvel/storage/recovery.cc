#include "korvel/storage/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "korvel/base/result.h"
#include "korvel/storage/memtable_snapshot.h"
#include "korvel/storage/number_text.h"
#include "korvel/storage/wal_entry.h"
#include "korvel/storage/wal_store.h"

namespace korvel::storage {
namespace {

std::uint64_t max_table_lsn(const core::Manifest& manifest) {
  std::uint64_t max = 0;
  for (const auto& sst : manifest.ssts_) max = std::max(max, sst.max_lsn_);
  return max;
}

// Replays the records of one segment newer than `covered`; returns the highest LSN applied.
core::StorageResult<std::uint64_t> replay_segment(const NamespaceContext& ns, const core::WalSegmentDescriptor& d,
                                                  std::uint64_t covered, Memtable& memtable) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<WalRecord> records, fetch_wal_segment(ns, d.seq_));
  const std::uint64_t found_last = records.empty() ? 0 : records.back().lsn;
  if (found_last != d.last_lsn_)
    return std::unexpected(core::StorageError::corrupted(
        d.path_, fmt::format("wal segment {} declared last_lsn={} in manifest but body carries last_lsn={}", d.seq_,
                             d.last_lsn_, found_last)));
  std::uint64_t highest = 0;
  for (const WalRecord& record : records) {
    if (record.lsn <= covered) continue;
    KORVEL_ASSIGN_OR_RETURN(WalEntry entry, decode_wal_entry(record.payload));
    if (entry.lsn != record.lsn)
      return std::unexpected(core::StorageError::corrupted(
          d.path_, fmt::format("wal segment {}: WalEntry.lsn={} differs from WalRecord.lsn={}", d.seq_, entry.lsn,
                               record.lsn)));
    memtable.insert(std::move(entry.key), entry.lsn, std::move(entry.op));
    highest = std::max(highest, entry.lsn);
  }
  return highest;
}

}  // namespace

core::StorageResult<Recovered> recover_memtable(const NamespaceContext& ns, const core::Manifest& manifest) {
  const std::uint64_t table_lsn = max_table_lsn(manifest);
  Recovered out;
  std::uint64_t covered = 0;
  std::uint64_t highest = 0;

  KORVEL_ASSIGN_OR_RETURN(std::optional<MemtableSnapshot> snapshot, read_memtable_snapshot(ns));
  // A snapshot no newer than the table files holds nothing they lack.
  if (snapshot && snapshot->covered_lsn > table_lsn) {
    for (auto& e : snapshot->entries) out.memtable.insert(std::move(e.key), e.lsn, std::move(e.op));
    covered = highest = snapshot->covered_lsn;
  }

  std::vector<core::WalSegmentDescriptor> segments = manifest.wal_segments_;
  std::ranges::stable_sort(segments, {}, &core::WalSegmentDescriptor::seq_);
  for (const auto& d : segments) {
    if (d.last_lsn_ <= covered) continue;
    KORVEL_ASSIGN_OR_RETURN(std::uint64_t applied, replay_segment(ns, d, covered, out.memtable));
    highest = std::max(highest, applied);
  }
  out.next_lsn = saturating_add(std::max(highest, table_lsn), 1);
  return out;
}

core::StorageResult<std::uint64_t> next_wal_sequence(const NamespaceContext& ns) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<ListedWalSegment> listed, list_wal_segments(ns));
  return listed.empty() ? 1 : saturating_add(listed.back().seq, 1);
}

}  // namespace korvel::storage
