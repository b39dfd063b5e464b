#include "korvel/storage/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <utility>
#include <optional>
#include <vector>

#include "korvel/base/parallel_for.h"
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

// The records of one segment newer than `covered`, decoded into memtable ops in log order. Large
// segments are decoded in slices side by side; the error reported is the one of the first record
// that fails, as a decode in order would find it.
core::StorageResult<std::vector<StagedMemOp>> decode_segment(const core::WalSegmentDescriptor& d,
                                                             const std::vector<WalRecord>& records,
                                                             std::uint64_t covered) {
  std::vector<std::size_t> kept;
  kept.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].lsn > covered) kept.push_back(i);
  std::vector<StagedMemOp> ops(kept.size());
  constexpr std::size_t kGrain = 1 << 14;
  std::vector<std::optional<core::StorageError>> failures((kept.size() + kGrain - 1) / kGrain);
  base::parallel_for(kept.size(), kGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const WalRecord& record = records[kept[k]];
      auto entry = decode_wal_entry(record.payload);
      if (!entry) {
        failures[begin / kGrain] = core::at_object(std::move(entry).error(), d.path_);
        return;
      }
      if (entry->lsn != record.lsn) {
        failures[begin / kGrain] = core::StorageError::corrupted(
            d.path_, fmt::format("wal segment {}: WalEntry.lsn={} differs from WalRecord.lsn={}", d.seq_, entry->lsn,
                                 record.lsn));
        return;
      }
      ops[k] = StagedMemOp{std::move(entry->key), entry->lsn, std::move(entry->op)};
    }
  });
  for (auto& failure : failures)
    if (failure) return std::unexpected(std::move(*failure));
  return ops;
}

// Replays the records of one segment newer than `covered` as the commit that wrote it applied its
// batch (a large one becomes a run beside the tree); returns the highest LSN applied.
core::StorageResult<std::uint64_t> replay_segment(const core::WalSegmentDescriptor& d,
                                                  core::StorageResult<std::vector<WalRecord>> fetched,
                                                  std::uint64_t covered, Memtable& memtable) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<WalRecord> records, std::move(fetched));
  const std::uint64_t found_last = records.empty() ? 0 : records.back().lsn;
  if (found_last != d.last_lsn_)
    return std::unexpected(core::StorageError::corrupted(
        d.path_, fmt::format("wal segment {} declared last_lsn={} in manifest but body carries last_lsn={}", d.seq_,
                             d.last_lsn_, found_last)));
  KORVEL_ASSIGN_OR_RETURN(std::vector<StagedMemOp> ops, decode_segment(d, records, covered));
  records = std::vector<WalRecord>();
  std::uint64_t highest = 0;
  for (const StagedMemOp& op : ops) highest = std::max(highest, op.lsn);
  memtable.apply(std::move(ops));
  return highest;
}

// The manifest's segments, ascending by sequence number, checked before any is skipped for a
// snapshot: each one's declared last LSN is not 0 (a listed segment holds the batch of a commit,
// never an empty one) and lies above the one before it (a commit's LSNs are newer than those of
// every commit before it). A descriptor damaged to a lower last LSN would otherwise have its
// segment skipped, and its writes lost, without a word.
core::StorageResult<void> check_segment_order(const std::vector<core::WalSegmentDescriptor>& segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const core::WalSegmentDescriptor& d = segments[i];
    if (d.last_lsn_ == 0)
      return std::unexpected(core::StorageError::corrupted(
          d.path_, fmt::format("wal segment {} declared last_lsn=0 in manifest, as no commit's segment does", d.seq_)));
    if (i > 0 && d.last_lsn_ <= segments[i - 1].last_lsn_)
      return std::unexpected(core::StorageError::corrupted(
          d.path_, fmt::format("wal segment {} declared last_lsn={} in manifest, not above last_lsn={} of segment {}",
                               d.seq_, d.last_lsn_, segments[i - 1].last_lsn_, segments[i - 1].seq_)));
  }
  return {};
}

std::vector<core::WalSegmentDescriptor> segments_in_order(const core::Manifest& manifest) {
  std::vector<core::WalSegmentDescriptor> segments = manifest.wal_segments_;
  std::ranges::stable_sort(segments, {}, &core::WalSegmentDescriptor::seq_);
  return segments;
}

// Replays every segment whose declared last LSN is above `covered`, the next one fetched while
// the one before is replayed; returns the highest LSN applied.
core::StorageResult<std::uint64_t> replay_wal(const NamespaceContext& ns,
                                              const std::vector<core::WalSegmentDescriptor>& listed,
                                              std::uint64_t covered, Memtable& memtable) {
  std::vector<core::WalSegmentDescriptor> segments = listed;
  std::erase_if(segments, [&](const core::WalSegmentDescriptor& d) { return d.last_lsn_ <= covered; });
  base::ThreadPool& pool = base::compute_pool();
  auto fetch = [&](std::uint64_t seq) { return pool.submit([&ns, seq] { return fetch_wal_segment(ns, seq); }); };
  std::future<core::StorageResult<std::vector<WalRecord>>> next;
  if (!segments.empty()) next = fetch(segments.front().seq_);
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    pool.wait(next);
    auto fetched = next.get();
    if (fetched && i + 1 < segments.size()) next = fetch(segments[i + 1].seq_);
    auto applied = replay_segment(segments[i], std::move(fetched), covered, memtable);
    if (!applied) {
      // The fetch under way reads through `ns`, which the caller may drop once this returns.
      if (next.valid()) pool.wait(next);
      return std::unexpected(std::move(applied).error());
    }
    highest = std::max(highest, *applied);
  }
  return highest;
}

}  // namespace

core::StorageResult<void> check_wal_descriptors(const core::Manifest& manifest) {
  return check_segment_order(segments_in_order(manifest));
}

core::StorageResult<Recovered> recover_memtable(const NamespaceContext& ns, const core::Manifest& manifest,
                                                std::size_t run_min_ops) {
  const std::uint64_t table_lsn = max_table_lsn(manifest);
  Recovered out;
  out.memtable.set_run_min_ops(run_min_ops);
  const std::vector<core::WalSegmentDescriptor> segments = segments_in_order(manifest);
  KORVEL_TRY(check_segment_order(segments));

  // A snapshot that fails its checksum or its decode is passed over: the WAL holds what it held
  // (nothing but a flush takes segments out of the manifest), so every segment is replayed.
  std::optional<MemtableSnapshot> snapshot;
  std::optional<core::StorageError> passed_over;
  auto read = read_memtable_snapshot(ns);
  if (read) {
    snapshot = std::move(*read);
  } else if (read.error().is<core::StorageError::Corrupted>()) {
    passed_over = std::move(read.error());
  } else {
    return std::unexpected(std::move(read.error()));
  }

  std::uint64_t covered = 0;
  std::uint64_t highest = 0;
  // A snapshot no newer than the table files holds nothing they lack.
  if (snapshot && snapshot->covered_lsn > table_lsn) {
    covered = highest = snapshot->covered_lsn;
    // Applied as one batch in file order, which leaves what inserting them one by one would.
    std::vector<StagedMemOp> ops;
    ops.reserve(snapshot->entries.size());
    for (auto& e : snapshot->entries) ops.push_back(StagedMemOp{std::move(e.key), e.lsn, std::move(e.op)});
    snapshot = std::nullopt;
    out.memtable.apply(std::move(ops));
  }

  auto replayed = replay_wal(ns, segments, covered, out.memtable);
  if (!replayed) {
    if (!passed_over) return std::unexpected(std::move(replayed).error());
    // The snapshot was needed after all: it is the damage to report.
    const auto& damage = std::get<core::StorageError::Corrupted>(passed_over->value());
    return std::unexpected(core::StorageError::corrupted(
        damage.path_, fmt::format("{}; the WAL cannot stand in for it: {}", damage.detail_, replayed.error().display())));
  }
  highest = std::max(highest, *replayed);
  out.next_lsn = saturating_add(std::max(highest, table_lsn), 1);
  return out;
}

core::StorageResult<std::uint64_t> next_wal_sequence(const NamespaceContext& ns) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<ListedWalSegment> listed, list_wal_segments(ns));
  return listed.empty() ? 1 : saturating_add(listed.back().seq, 1);
}

}  // namespace korvel::storage
