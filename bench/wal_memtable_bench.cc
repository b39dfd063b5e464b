// Applying committed batches to the memtable and taking snapshots as it grows: 1,000,000 node
// upserts staged and applied in batches of 1,000, with the cost of a committed snapshot and of a
// snapshot with one staged batch measured at 10k, 100k and 1M entries. Snapshot cost should not
// grow with the memtable. Plain timed main; run by hand from a release build.
//
//   wal_memtable_bench                      the node batches above
//   wal_memtable_bench edges [commits] [n]  commits of n (1,000,000) random edges of one type, the
//                                           previous commit's view held during each apply as a
//                                           session publishes it; apply time, page faults and RSS
//                                           per commit
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "korvel/core/manifest.h"
#include "korvel/storage/memtable.h"
#include "korvel/storage/snapshot_state.h"
#include "korvel/storage/staged_batch.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

core::NodeId random_id(std::mt19937_64& rng) {
  std::array<std::uint8_t, 16> b{};
  for (int half = 0; half < 2; ++half) {
    std::uint64_t v = rng();
    for (int i = 0; i < 8; ++i) b[half * 8 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  return core::NodeId::from_bytes(b);
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double rss_mib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes malloc has handed out and not had back, in every arena.
double live_mib() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

int edge_commits(int commits, std::size_t per_commit) {
  const auto payload = base::Bytes::copy_of(std::string_view(R"({"properties":{},"schema_version":1})"));
  std::mt19937_64 rng(11);
  storage::Memtable memtable;
  storage::MemMap published;
  storage::LsnCounter lsns(1);
  std::printf("%-8s %12s %12s %14s %10s %10s\n", "commit", "entries", "apply s", "page faults", "RSS MiB",
              "live MiB");
  for (int c = 0; c < commits; ++c) {
    storage::StagedBatch batch;
    for (std::size_t i = 0; i < per_commit; ++i) {
      auto staged = batch.stage_entry(
          {storage::MemKey::edge("FOLLOWS", random_id(rng), random_id(rng)), storage::WalOp::upsert(payload), lsns.take()});
      if (!staged) return 1;
    }
    std::vector<storage::StagedMemOp> ops = batch.release();
    const long faults = minor_faults();
    const auto t = Clock::now();
    memtable.apply(std::move(ops));
    const double secs = micros_since(t) / 1e6;
    const long applied_faults = minor_faults() - faults;
    published = memtable.view();
    std::printf("%-8d %12zu %12.3f %14ld %10.0f %10.0f\n", c + 1, memtable.entry_count(), secs, applied_faults,
                rss_mib(), live_mib());
  }
  std::printf("approx_bytes: %llu\n", static_cast<unsigned long long>(memtable.approx_bytes()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "edges")
    return edge_commits(argc > 2 ? std::atoi(argv[2]) : 10,
                        argc > 3 ? static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10)) : 1'000'000);

  constexpr std::size_t kTotal = 1'000'000;
  constexpr std::size_t kBatch = 1'000;
  constexpr int kSnapshotRepeats = 1'000;
  const auto payload = base::Bytes::copy_of(std::string_view(R"({"properties":{"name":"n"},"schema_version":1,"labels":[0]})"));

  std::mt19937_64 rng(7);
  auto manifest = std::make_shared<const core::Manifest>();
  const auto labels = core::Interner::from_strings({"Person"});
  storage::ReadHandles handles;
  storage::Memtable memtable;
  storage::MemMap published;
  storage::LsnCounter lsns(1);
  // Snapshots held across commits, as readers would: every batch then pays its path copies.
  std::vector<storage::SnapshotState> held;

  std::vector<double> stage_us, apply_us;
  std::printf("%-10s %14s %14s %18s %18s\n", "entries", "stage/batch", "apply/batch", "snapshot", "snapshot+staged");
  for (std::size_t done = 0; done < kTotal; done += kBatch) {
    storage::StagedBatch batch;
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      auto staged = batch.stage_entry({storage::MemKey::node(random_id(rng)), storage::WalOp::upsert(payload), lsns.take()});
      if (!staged) return 1;
    }
    stage_us.push_back(micros_since(t0));

    const std::size_t entries = done + kBatch;
    const bool report = entries == 10'000 || entries == 100'000 || entries == kTotal;
    double staged_snapshot_us = 0;
    if (report) {
      // A snapshot with the batch staged, as constraint checks take them before the commit.
      std::vector<storage::SnapshotState> snaps;
      snaps.reserve(kSnapshotRepeats);
      auto t_staged = Clock::now();
      for (int r = 0; r < kSnapshotRepeats; ++r)
        snaps.push_back(storage::build_snapshot_with_staged(manifest, labels, published, batch.mem_ops(), handles));
      staged_snapshot_us = micros_since(t_staged) / kSnapshotRepeats;
    }

    auto t1 = Clock::now();
    memtable.apply(batch.release());
    published = memtable.view();
    apply_us.push_back(micros_since(t1));
    held.push_back(storage::build_snapshot(manifest, published, handles));
    if (held.size() > 4) held.erase(held.begin());

    if (report) {
      std::vector<storage::SnapshotState> snaps;
      snaps.reserve(kSnapshotRepeats);
      auto t2 = Clock::now();
      for (int r = 0; r < kSnapshotRepeats; ++r) snaps.push_back(storage::build_snapshot(manifest, published, handles));
      const double snapshot_us = micros_since(t2) / kSnapshotRepeats;
      const std::size_t n = apply_us.size();
      const std::size_t window = std::min<std::size_t>(n, 10);
      double stage_avg = 0, apply_avg = 0;
      for (std::size_t i = n - window; i < n; ++i) {
        stage_avg += stage_us[i] / window;
        apply_avg += apply_us[i] / window;
      }
      std::printf("%-10zu %11.1f us %11.1f us %15.3f us %15.1f us\n", memtable.entry_count(), stage_avg, apply_avg,
                  snapshot_us, staged_snapshot_us);
    }
  }
  double total_apply = 0;
  for (double v : apply_us) total_apply += v;
  std::printf("mean apply per batch of %zu over %zu batches: %.1f us\n", kBatch, apply_us.size(), total_apply / apply_us.size());
  return 0;
}
