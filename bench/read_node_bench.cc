// Point lookups by id (hot and cold caches) and full label scans over 1,000,000 flushed nodes held
// in one node table in a memory store, side by side with a sorted in-memory array of the same
// nodes (the floor any lookup structure is measured against).
//
//   read_node_bench [node count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "korvel/core/write_records.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/memtable.h"
#include "korvel/store/memory_store.h"
#include "korvel/table/bloom.h"
#include "korvel/table/node_writer.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

// Each half of the id is a multiplication by an odd constant, which wraps modulo 2^64 and maps
// different n to different values, so no two ids collide. The halves are written high byte first:
// the shift for b[0] is 56 and for b[7] is 0, and in the second loop 120 - 8 * 8 is again 56 for
// b[8]. For n = 0 the first eight bytes are zero and n + 1 keeps the rest nonzero.
core::NodeId id_of(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  // Spread ids over the key space, as v4/v7 ids are, while keeping them reproducible.
  std::uint64_t h = n * 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
  std::uint64_t l = (n + 1) * 0xc2b2ae3d27d4eb4fULL;
  for (int i = 8; i < 16; ++i) b[i] = static_cast<std::uint8_t>(l >> (120 - 8 * i));
  return core::NodeId::from_bytes(b);
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Exit status 1 means the table could not be written; 2 to 6 name the read stage that failed, in
// the order they run.
int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  auto store = read::StoreHandle::open(std::make_shared<store::MemoryObjectStore>());
  auto manifest = std::make_shared<core::Manifest>();
  // The records store this interned number while lookups pass the text "Person", so both must go
  // through the dictionary of the same manifest.
  const std::uint32_t label = manifest->label_dict_.intern("Person");

  std::vector<core::NodeId> ids;
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(id_of(i));
  // Sorted once for two uses: the rows go to the table writer in ascending id order, and the
  // binary search at the end needs the same order.
  std::sort(ids.begin(), ids.end());
  std::vector<table::MemtableNodeRow> rows;
  rows.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    core::NodeWriteRecord r;
    r.labels_ = {label};
    r.schema_version_ = 1;
    r.properties_.emplace("age", core::PropertyValue::i64(static_cast<std::int64_t>(i % 90)));
    r.properties_.emplace("name", core::PropertyValue::str("person-" + std::to_string(i)));
    rows.push_back(table::MemtableNodeRow{ids[i], i + 1, *r.to_json()});
  }
  // The clock starts after the rows are built, so the figure covers encoding the table and not
  // making the JSON.
  auto t0 = Clock::now();
  auto written = table::write_node_sst(core::LabelDef{}, rows);
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().display().c_str());
    return 1;
  }
  std::printf("wrote %llu nodes: %.1f MiB in %.2f s\n", static_cast<unsigned long long>(count),
              written->bytes_.size() / 1048576.0, secs(Clock::now() - t0));

  core::SstDescriptor d;
  // This path is relative to the namespace: the object itself is put under "g/", and the snapshots
  // are opened with "g".
  d.path_ = "sst/level0/nodes.parquet";
  d.size_bytes_ = written->bytes_.size();
  d.min_key_ = written->min_key_;
  d.max_key_ = written->max_key_;
  (void)store.store->put(store::ObjectPath::from_text("g/" + d.path_), written->bytes_);
  if (auto sidecar = table::build_bloom_sidecar(store::ObjectPath::from_text("g"), base::Uuid{}, "nodes", "nodes",
                                                written->bloom_);
      sidecar && *sidecar) {
    // Must be set before the descriptor is pushed into the manifest, because push_back stores a
    // copy. If no sidecar was built, the descriptor simply names none.
    d.bloom_ = core::BloomDescriptor{.path_ = (*sidecar)->path_};
    (void)store.store->put((*sidecar)->object_key_, (*sidecar)->bytes_);
  }
  manifest->ssts_.push_back(d);
  manifest->version_ = 1;

  // Every snapshot shares one manifest and an empty memtable view, so nodes can come only from the
  // table or a cache. The two arguments therefore decide what is warm in a measurement.
  auto snapshot = [&](std::shared_ptr<read::CacheSet> caches, std::shared_ptr<read::NodeCache> node_cache) {
    storage::ReadHandles h;
    h.cache_set = caches;
    h.node_cache = node_cache;
    return std::make_unique<read::Snapshot>(store, "g", storage::build_snapshot(manifest, storage::MemMap(), h));
  };

  // The fixed seed repeats the same picks on each run with the same count. The sections draw from
  // this one generator in turn, so adding draws in one changes the ids of the later ones.
  std::mt19937_64 rng(7);
  auto random_id = [&] { return ids[rng() % ids.size()]; };

  // Cold: fresh caches for every lookup: bloom, footer and one row group read by ranges.
  {
    const int n = 50;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      // Building the snapshot and its empty caches is part of the time measured for a lookup.
      auto snap = snapshot(read::CacheSet::build(256 << 20, 256 << 20), std::make_shared<read::NodeCache>(256 << 20));
      // random_id returns only written ids, so an empty answer ends the run.
      if (!*snap->lookup_node("Person", random_id())) return 2;
    }
    std::printf("lookup_node cold caches:        %9.1f us/lookup (%d lookups)\n", secs(Clock::now() - t0) / n * 1e6, n);
  }
  // Warm table caches: the footer and decoded row groups are cached after a batch lookup of all ids.
  auto caches = read::CacheSet::build(1ULL << 32, 1ULL << 32);
  // Stays empty through the next block, whose snapshots are given no node cache; the hot section
  // fills it.
  auto node_cache = std::make_shared<read::NodeCache>(1ULL << 32);
  {
    auto snap = snapshot(caches, nullptr);
    t0 = Clock::now();
    std::vector<core::NodeId> batch(ids.begin(), ids.end());
    auto got = snap->batch_lookup_nodes("Person", batch);
    if (!got) return 3;
    std::printf("batch_lookup_nodes all ids:     %9.2f s (%.2f us/id)\n", secs(Clock::now() - t0),
                secs(Clock::now() - t0) / count * 1e6);
    const int n = 2000;
    // A new snapshot, so nothing memoised by the batch lookup can answer; only the shared table
    // caches carry over.
    auto fresh = snapshot(caches, nullptr);
    t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!*fresh->lookup_node_by_id(random_id())) return 4;
    std::printf("lookup_node_by_id row groups cached: %6.1f us/lookup\n", secs(Clock::now() - t0) / n * 1e6);
  }
  // Hot: answered by the node cache (new snapshot of the same version) and by the snapshot memo.
  {
    const int n = 200000;
    std::vector<core::NodeId> hot;
    for (int i = 0; i < 1000; ++i) hot.push_back(random_id());
    auto fill = snapshot(caches, node_cache);
    // One pass fills both the shared node cache and the memo of this snapshot, which the two timed
    // loops below then measure separately.
    for (const auto& id : hot) (void)fill->lookup_node("Person", id);
    t0 = Clock::now();
    // 200,000 lookups are 200 rounds over the 1,000 hot ids. Each round takes a new snapshot with
    // an empty memo, and its construction is spread over 1,000 lookups.
    for (int i = 0; i < n; i += 1000) {
      auto snap = snapshot(caches, node_cache);
      for (const auto& id : hot) (void)snap->lookup_node("Person", id);
    }
    std::printf("lookup_node hot (node cache):   %9.3f us/lookup\n", secs(Clock::now() - t0) / n * 1e6);
    t0 = Clock::now();
    for (int i = 0; i < n; i += 1000)
      for (const auto& id : hot) (void)fill->lookup_node("Person", id);
    std::printf("lookup_node hot (snapshot memo): %8.3f us/lookup\n", secs(Clock::now() - t0) / n * 1e6);
    t0 = Clock::now();
    // Summed and printed so that the searches have a visible result and cannot be optimised away.
    // Every hot id is in the array, so the total is 200,000.
    std::uint64_t found = 0;
    for (int i = 0; i < n; i += 1000)
      for (const auto& id : hot) found += std::binary_search(ids.begin(), ids.end(), id);
    std::printf("sorted array binary search:     %9.3f us/lookup (%llu)\n", secs(Clock::now() - t0) / n * 1e6,
                static_cast<unsigned long long>(found));
  }
  // Full label scans, through a cold and a warm table-object cache.
  for (int round = 0; round < 2; ++round) {
    auto snap = snapshot(caches, nullptr);
    t0 = Clock::now();
    auto all = snap->scan_label("Person");
    // The ids are distinct, so a complete scan returns exactly count nodes.
    if (!all || all->size() != count) return 5;
    std::printf("scan_label all nodes (%s):    %9.2f s (%.0f nodes/s)\n", round ? "warm" : "cold",
                secs(Clock::now() - t0), count / secs(Clock::now() - t0));
  }
  {
    auto snap = snapshot(caches, nullptr);
    // Ages cycle through 0 to 89, so ten in every 90 match: with 1,000,000 nodes, 11,111 full
    // cycles give 111,110, and the ten nodes left over have ages 0 to 9. The filter reads age
    // although only name is requested.
    const std::vector<read::PropertyPredicate> adults = {
        read::compare_predicate(read::PredicateOp::Ge, "age", core::StatScalar::int64(80))};
    t0 = Clock::now();
    auto some = snap->scan_label("Person", std::vector<std::string>{"name"}, adults);
    if (!some) return 6;
    std::printf("scan_label age >= 80, name only: %8.2f s (%zu nodes)\n", secs(Clock::now() - t0), some->size());
  }
  return 0;
}
