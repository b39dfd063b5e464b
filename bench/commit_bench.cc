// Commit latency and throughput of a writer session on memory:// and file:// stores, for batches
// of 1, 100 and 10,000 node upserts, with the fsync calls each commit makes; then one-row commits
// on a loaded namespace (2,000 table descriptors in the manifest and 2,000 earlier commits whose
// segments it lists) against the same on an empty one, and the disk's fsync floor (a small
// append to one file, synced) beside the least a new file costs to publish. Plain timed main; run
// by hand from a release build:
//   commit_bench [directory for file:// stores, default /tmp]
#include <dlfcn.h>
#include <fcntl.h>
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

#include "korvel/storage/manifest_cas.h"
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

// A table descriptor of the size a flush writes: a node table with a few column statistics.
core::SstDescriptor table_descriptor(std::uint64_t n) {
  core::SstDescriptor d;
  std::array<std::uint8_t, 16> id{};
  for (int k = 0; k < 8; ++k) id[k] = static_cast<std::uint8_t>(n >> (8 * k));
  d.id_ = base::Uuid::from_bytes(id);
  d.path_ = "sst/level0/" + d.id_.to_string() + ".parquet";
  d.size_bytes_ = 1 << 20;
  d.row_count_ = 10'000;
  d.max_key_.fill(0xff);
  d.min_lsn_ = n * 10'000;
  d.max_lsn_ = n * 10'000 + 9'999;
  for (const char* name : {"prop_name", "prop_age", "prop_city"}) {
    core::PropertyColumnStats stats;
    stats.name_ = name;
    stats.null_count_ = n % 7;
    d.property_stats_.push_back(std::move(stats));
  }
  d.kind_specific_ = core::NodeTableStats{};
  return d;
}

// Installs a version listing `tables` table descriptors, as a flush of that many files would.
void install_tables(storage::WriterSession& session, std::uint64_t tables) {
  core::Manifest next = session.current().manifest.next_version(session.writer().writer_id);
  for (std::uint64_t n = 0; n < tables; ++n) next.ssts_.push_back(table_descriptor(n));
  auto installed = storage::commit_manifest_update(session.context(), session.writer(), session.current(), next);
  if (!installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().display().c_str());
    std::exit(1);
  }
  session.install_flushed(std::move(*installed));
}

Figures run(storage::NamespaceContext ns, int batch, int commits, bool loaded = false) {
  auto session = storage::WriterSession::open(std::move(ns));
  if (!session) {
    std::fprintf(stderr, "open failed: %s\n", session.error().display().c_str());
    std::exit(1);
  }
  core::NodeWriteRecord record;
  record.properties_.emplace("name", core::PropertyValue::str("a node of the benchmark"));
  std::uint64_t next = 0;
  if (loaded) {
    install_tables(*session, 2'000);
    for (int c = 0; c < 2'000; ++c) {
      if (!session->stage_node_upsert(node_id(next++), "Bench", record) || !session->commit_batch()) std::exit(1);
    }
  }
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

// Median time of appending 128 bytes to one file and syncing it: the least a durable write that
// changes a file's metadata costs (an in-place overwrite of the same bytes can skip the journal).
double fsync_floor_us(const std::filesystem::path& dir) {
  const std::string path = (dir / "fsync-floor").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::exit(1);
  char bytes[128] = {};
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    if (write(fd, bytes, sizeof bytes) != sizeof bytes) std::exit(1);
    const auto t0 = Clock::now();
    if (fsync(fd) != 0) std::exit(1);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  std::filesystem::remove(path);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Median time of publishing a new 128-byte file durably: write a temporary file, sync it, rename
// it into place and sync the directory. Every object a commit creates costs at least this, and a
// commit creates its log segment and manifest body first, then publishes the pointer to them.
double publish_floor_us(const std::filesystem::path& dir) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) std::exit(1);
  char bytes[128] = {};
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const std::string temporary = (dir / ("publish-" + std::to_string(i) + ".tmp")).string();
    const std::string final_name = (dir / ("publish-" + std::to_string(i))).string();
    const auto t0 = Clock::now();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, bytes, sizeof bytes) != sizeof bytes || fsync(fd) != 0) std::exit(1);
    close(fd);
    if (std::rename(temporary.c_str(), final_name.c_str()) != 0 || fsync(dir_fd) != 0) std::exit(1);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(dir_fd);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

storage::NamespaceContext make_namespace(bool on_disk, const std::filesystem::path& dir) {
  storage::NamespaceContext ns{store::NamespacePaths("", "bench"), nullptr};
  if (on_disk) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / ".korvel");
    ns.store = *store::LocalFileObjectStore::open(dir.string());
  } else {
    ns.store = std::make_shared<store::MemoryObjectStore>();
  }
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir_base = argc > 1 ? argv[1] : "/tmp";
  std::printf("%-8s %7s %8s %12s %12s %12s %14s %10s\n", "store", "batch", "commits", "p50 us", "p99 us", "mean us",
              "nodes/s", "fsync/cmt");
  struct Shape {
    int batch, commits;
  };
  const std::filesystem::path dir = dir_base / ("korvel-commit-bench-" + std::to_string(getpid()));
  for (const Shape shape : {Shape{1, 500}, Shape{100, 200}, Shape{10'000, 20}}) {
    for (const bool on_disk : {false, true}) {
      const Figures f = run(make_namespace(on_disk, dir), shape.batch, shape.commits);
      std::printf("%-8s %7d %8d %12.1f %12.1f %12.1f %14.0f %10.1f\n", on_disk ? "file" : "memory", shape.batch,
                  shape.commits, f.p50_us, f.p99_us, f.mean_us, f.nodes_per_s, f.fsyncs_per_commit);
      if (on_disk) std::filesystem::remove_all(dir);
    }
  }
  std::printf("\none-row commits, 300 each   %12s %12s %12s %10s\n", "p50 us", "p99 us", "mean us", "fsync/cmt");
  for (const bool on_disk : {false, true}) {
    for (const bool loaded : {false, true}) {
      const Figures f = run(make_namespace(on_disk, dir), 1, 300, loaded);
      std::printf("%-8s %-19s %12.1f %12.1f %12.1f %10.1f\n", on_disk ? "file" : "memory", loaded ? "loaded" : "empty",
                  f.p50_us, f.p99_us, f.mean_us, f.fsyncs_per_commit);
      if (on_disk) std::filesystem::remove_all(dir);
    }
  }
  std::filesystem::create_directories(dir);
  std::printf("fsync floor (128-byte append + fsync), p50 us: %.1f\n", fsync_floor_us(dir));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("new-file publish floor (write, fsync, rename, directory fsync), p50 us: %.1f\n",
              publish_floor_us(dir));
  std::filesystem::remove_all(dir);
}
