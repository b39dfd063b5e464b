// Flush of a large memtable on a local-directory store: 1,000,000 nodes (two labels, three
// properties, one of them indexed) and 5,000,000 edges of two types (one declared), flushed into
// level-0 tables. The memtable is filled directly, as recovery would, so only the flush is timed.
// Reports seconds, tables, objects and bytes written. Plain timed main; run by hand from a release
// build: flush_bench [directory] (default: a fresh directory under /tmp).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "korvel/base/thread_pool.h"
#include "korvel/core/write_records.h"
#include "korvel/store/local_store.h"
#include "korvel/storage/writer_session.h"
#include "korvel/table/flush.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

// Times one flush of a memtable that is filled in process. main opens a store and a writer
// session, commits two labels, takes the memtable out of the session, fills it with nodes and
// edges, and puts it back before calling the flush, which works through the session. Afterwards it
// walks the table directory to add up files and bytes, and lists the tables of the manifest that
// the flush returned. Failures reported by the store, the session or the flush end the run with
// exit code 1.
constexpr std::size_t kNodes = 1'000'000;
constexpr std::size_t kKnows = 3'000'000;
constexpr std::size_t kLikes = 2'000'000;

core::NodeId node_id(std::uint64_t i) {
  // Spread like random ids, deterministic: a multiplicative hash of the index in the high half.
  std::array<std::uint8_t, 16> b{};
  // The high half scatters consecutive indexes, while the low half holds the index itself and so
  // keeps the ids distinct.
  const std::uint64_t hi = i * 0x9E3779B97F4A7C15ULL, lo = i;
  for (int k = 0; k < 8; ++k) {
    b[k] = static_cast<std::uint8_t>(hi >> (56 - 8 * k));
    b[8 + k] = static_cast<std::uint8_t>(lo >> (56 - 8 * k));
  }
  return core::NodeId::from_bytes(b);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int fail(const core::StorageError& e) {
  std::fprintf(stderr, "error: %s\n", e.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::temp_directory_path() / ("korvel-flush-bench-" + std::to_string(::getpid()));
  // Deletes whatever the directory held, also one named on the command line, so files of an
  // earlier run do not enter the totals below.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto local = store::LocalFileObjectStore::open(dir.string());
  if (!local) {
    std::fprintf(stderr, "cannot open %s\n", dir.c_str());
    return 1;
  }
  storage::NamespaceContext ns{store::NamespacePaths("", "bench"), *local};
  auto pool = std::make_shared<base::ThreadPool>(8);
  auto opened = storage::WriterSession::open(ns, pool);
  if (!opened) return fail(opened.error());
  storage::WriterSession& session = *opened;

  // The labels reach the manifest's dictionary through one ordinary commit.
  for (const char* label : {"Person", "Robot"})
    if (auto r = session.stage_node_upsert(node_id(0), label, core::NodeWriteRecord{}); !r) return fail(r.error());
  if (auto r = session.commit_batch(); !r) return fail(r.error());
  // Node records carry label ids, not names, so the ids are looked up here, after the commit that
  // registers both labels.
  const std::uint32_t person = *session.labels().lookup("Person"), robot = *session.labels().lookup("Robot");

  // Robot and LIKES are left out of the schema, so the flush meets declared and undeclared data in
  // one run.
  core::Schema schema;
  schema.labels_["Person"] = core::LabelDef{
      "Person",
      {{"name", core::DataType::of(core::DataTypeKind::Utf8)},
       {"city", core::DataType::of(core::DataTypeKind::Utf8), true, false, true},
       {"age", core::DataType::of(core::DataTypeKind::Int64)}}};
  schema.edge_types_["KNOWS"] =
      core::EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", core::DataType::of(core::DataTypeKind::Int64)}}};

  auto fill_start = Clock::now();
  storage::Memtable memtable = session.take_memtable();
  // Numbering goes on from the session's next lsn, so the rows added here come after the committed
  // one.
  std::uint64_t lsn = session.next_lsn();
  std::mt19937_64 rng(11);
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    core::NodeWriteRecord r;
    // Every third node is a robot, starting with node 0: 333,334 robots and 666,666 persons.
    r.labels_ = {i % 3 == 0 ? robot : person};
    r.properties_["name"] = core::PropertyValue::str("node-" + std::to_string(i));
    // 5,000 possible values over 1,000,000 nodes give about 200 nodes per city.
    r.properties_["city"] = core::PropertyValue::str("city-" + std::to_string(rng() % 5000));
    r.properties_["age"] = core::PropertyValue::i64(static_cast<std::int64_t>(rng() % 100));
    r.schema_version_ = 1;
    memtable.insert(storage::MemKey::node(node_id(i)), lsn++, storage::WalOp::upsert(*r.to_json()));
  }
  // Captures the memtable, the lsn counter and the generator by reference, so both calls continue
  // the same sequences and must run before the memtable is moved back into the session.
  auto add_edges = [&](const char* type, std::size_t count, bool declared) {
    for (std::size_t e = 0; e < count; ++e) {
      core::EdgeWriteRecord r;
      // Declared edges get a year from 1990 to 2019, the others a weight from 0 to 0.999 under a
      // property name the schema does not have.
      if (declared) r.properties_["since"] = core::PropertyValue::i64(static_cast<std::int64_t>(1990 + rng() % 30));
      else r.properties_["weight"] = core::PropertyValue::f64(static_cast<double>(rng() % 1000) / 1000.0);
      memtable.insert(storage::MemKey::edge(type, node_id(rng() % kNodes), node_id(rng() % kNodes)), lsn++,
                      storage::WalOp::upsert(*r.to_json()));
    }
  };
  add_edges("KNOWS", kKnows, true);
  add_edges("LIKES", kLikes, false);
  // Read before the move below, after which this variable no longer holds the entries.
  const std::size_t entries = memtable.entry_count();
  session.restore_memtable(std::move(memtable));
  std::printf("memtable: %zu entries (%zu nodes, %zu edges after duplicates), filled in %.2f s\n", entries, kNodes,
              entries - kNodes, seconds_since(fill_start));

  auto flush_start = Clock::now();
  auto flushed = table::flush_memtable(session, schema);
  const double flush_seconds = seconds_since(flush_start);
  if (!flushed) return fail(flushed.error());

  std::uint64_t bytes = 0, objects = 0;
  // The path follows from the namespace name "bench" under the store's root. Directories are
  // visited too, but only regular files count.
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir / "bench" / "sst"))
    if (f.is_regular_file()) {
      bytes += f.file_size();
      ++objects;
    }
  rusage usage{};
  // The peak covers the whole process, including the filling of the memtable, not the flush alone.
  // Linux reports it in KiB, so dividing by 1024 gives MiB.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("flush: %.2f s, %llu tables, %llu blooms, %llu objects, %.1f MiB written (%.1f MiB/s)\n", flush_seconds,
              static_cast<unsigned long long>(flushed->tables_added),
              static_cast<unsigned long long>(flushed->blooms_written), static_cast<unsigned long long>(objects),
              static_cast<double>(bytes) / (1 << 20), static_cast<double>(bytes) / (1 << 20) / flush_seconds);
  for (const auto& d : flushed->manifest.ssts_)
    std::printf("  %-9s %-6s rows %9llu  %8.1f MiB\n", std::string(core::sst_kind_name(d.kind_)).c_str(),
                d.scope_.c_str(), static_cast<unsigned long long>(d.row_count_),
                static_cast<double>(d.size_bytes_) / (1 << 20));
  std::printf("peak RSS: %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);
  // Only the default directory is removed; one given by the caller stays with its tables.
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
