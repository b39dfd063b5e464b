// Commit latency and throughput of a writer session on memory:// and file:// stores, for batches
// of 1, 100 and 10,000 node upserts, with the fsync calls each commit makes. A commit writes one
// WAL segment, one manifest body, one pointer and manifest/current.json; on file:// each of those
// puts syncs its file and its directory. Plain timed main; run by hand from a release build:
//   commit_bench [directory for file:// stores, default /tmp]
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/storage/writer_session.h"
#include "korvel/store/local_store.h"
#include "korvel/store/memory_store.h"

namespace {

std::atomic<std::uint64_t> g_fsyncs{0};

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every fsync the stores make passes through here, so the benchmark can count them.
extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  g_fsyncs.fetch_add(1, std::memory_order_relaxed);
  return next(fd);
}
extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  g_fsyncs.fetch_add(1, std::memory_order_relaxed);
  return next(fd);
}

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

core::NodeId node_id(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(n >> (56 - 8 * k));
  return core::NodeId::from_bytes(b);
}

struct Figures {
  double p50_us = 0, p99_us = 0, mean_us = 0;
  double nodes_per_s = 0;
  double fsyncs_per_commit = 0;
};

Figures run(storage::NamespaceContext ns, int batch, int commits) {
  auto session = storage::WriterSession::open(std::move(ns));
  if (!session) {
    std::fprintf(stderr, "open failed: %s\n", session.error().display().c_str());
    std::exit(1);
  }
  core::NodeWriteRecord record;
  record.properties_.emplace("name", core::PropertyValue::str("a node of the benchmark"));
  std::uint64_t next = 0;
  std::vector<double> latencies;
  const std::uint64_t fsyncs_before = g_fsyncs.load();
  const auto start = Clock::now();
  for (int c = 0; c < commits; ++c) {
    for (int i = 0; i < batch; ++i)
      if (!session->stage_node_upsert(node_id(next++), "Bench", record)) std::exit(1);
    const auto t0 = Clock::now();
    auto r = session->commit_batch();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) {
      std::fprintf(stderr, "commit failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
  }
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
  Figures f;
  f.fsyncs_per_commit = double(g_fsyncs.load() - fsyncs_before) / commits;
  std::sort(latencies.begin(), latencies.end());
  f.p50_us = latencies[latencies.size() / 2];
  f.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  for (double l : latencies) f.mean_us += l / commits;
  f.nodes_per_s = double(batch) * commits / total_s;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir_base = argc > 1 ? argv[1] : "/tmp";
  std::printf("%-8s %7s %8s %12s %12s %12s %14s %10s\n", "store", "batch", "commits", "p50 us", "p99 us", "mean us",
              "nodes/s", "fsync/cmt");
  struct Shape {
    int batch, commits;
  };
  for (const Shape shape : {Shape{1, 500}, Shape{100, 200}, Shape{10'000, 20}}) {
    for (const bool on_disk : {false, true}) {
      storage::NamespaceContext ns{store::NamespacePaths("", "bench"), nullptr};
      std::filesystem::path dir;
      if (on_disk) {
        dir = dir_base / ("korvel-commit-bench-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / ".korvel");
        ns.store = *store::LocalFileObjectStore::open(dir.string());
      } else {
        ns.store = std::make_shared<store::MemoryObjectStore>();
      }
      const Figures f = run(std::move(ns), shape.batch, shape.commits);
      std::printf("%-8s %7d %8d %12.1f %12.1f %12.1f %14.0f %10.1f\n", on_disk ? "file" : "memory", shape.batch,
                  shape.commits, f.p50_us, f.p99_us, f.mean_us, f.nodes_per_s, f.fsyncs_per_commit);
      if (on_disk) std::filesystem::remove_all(dir);
    }
  }
}
