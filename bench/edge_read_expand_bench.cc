// Two-hop neighbourhood expansion from random start nodes over flushed edge tables: 1,000,000
// nodes and 10,000,000 edges (random partners, no properties) written as ten level-0 forward
// tables, as ten flushes of 1,000,000 edges would leave them. Reports edges per second through
// the adjacency cache cold (the first pass builds it) and warm, through the edge tables alone
// (adjacency off, opened readers cached), and for a plain in-memory sorted edge array searched by
// binary search, the structure a user would otherwise keep.
//
//   edge_read_expand_bench [edges] [nodes] [starts] [tables]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "korvel/read/adjacency_cache.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/expansion.h"
#include "korvel/read/snapshot.h"
#include "korvel/store/memory_store.h"
#include "korvel/table/edge_table_writer.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

core::NodeId node(std::uint64_t i) {
  // Spread the node numbers over the id space the way random ids would be.
  std::array<std::uint8_t, 16> b{};
  // Both multipliers are odd, so each product is a one-to-one mapping of 64-bit numbers and
  // different nodes can't get the same id. The i + 1 keeps node 0 from having an all-zero id: its
  // first eight bytes are zero, the last eight are not.
  std::uint64_t h = i * 0x9E3779B97F4A7C15ull, l = (i + 1) * 0xC2B2AE3D27D4EB4Full;
  for (int k = 0; k < 8; ++k) {
    b[k] = static_cast<std::uint8_t>(h >> (56 - 8 * k));
    b[8 + k] = static_cast<std::uint8_t>(l >> (56 - 8 * k));
  }
  return core::NodeId::from_bytes(b);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Edge {
  core::NodeId src, dst;
  std::uint64_t lsn;
};

// Orders by source, then destination, which puts all edges of one source side by side. The LSN is
// left out, so repeats of a pair compare as equal.
bool by_pair(const Edge& a, const Edge& b) { return std::tie(a.src, a.dst) < std::tie(b.src, b.dst); }

// One flush's forward table, stored under the namespace and listed in the manifest.
void write_table(std::vector<Edge> edges, std::size_t n, store::ObjectStore& store, core::Manifest& manifest) {
  // Sorting has to come first, as std::unique removes only adjacent repeats. One edge of each
  // repeated pair stays, and which LSN it carries is not determined.
  std::sort(edges.begin(), edges.end(), by_pair);
  edges.erase(std::unique(edges.begin(), edges.end(),
                          [](const Edge& a, const Edge& b) { return a.src == b.src && a.dst == b.dst; }),
              edges.end());
  std::vector<table::EdgeSstRecord> records(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // In a forward table the key is the source and the partner the destination.
    records[i].key_id = edges[i].src;
    records[i].partner = edges[i].dst;
    records[i].lsn = edges[i].lsn;
  }
  auto written = table::write_edge_sst("LINKS", std::nullopt, records, table::EdgeDirection::Forward);
  if (!written) {
    std::fprintf(stderr, "write: %s\n", written.error().display().c_str());
    std::exit(1);
  }
  core::SstDescriptor d;
  d.kind_ = core::SstKind::EdgesFwd;
  d.scope_ = "LINKS";
  // The path is relative to the namespace: table 3 is listed as sst/level0/t3-edges-fwd-LINKS.csr
  // and stored with "bench/" in front. That prefix must match the namespace name given to the
  // snapshots in main.
  d.path_ = fmt::format("sst/level0/t{}-edges-fwd-LINKS.csr", n);
  d.size_bytes_ = written->bytes.size();
  d.min_key_ = written->min_key.bytes();
  d.max_key_ = written->max_key.bytes();
  (void)store.put(store::ObjectPath::from_text("bench/" + d.path_), written->bytes);
  manifest.ssts_.push_back(d);
}

// Expands two hops from every start; returns the edges visited.
template <class Expand>
std::uint64_t two_hops(const std::vector<core::NodeId>& starts, Expand&& expand) {
  std::uint64_t visited = 0;
  for (const core::NodeId& s : starts) {
    const std::vector<core::NodeId> first = expand(s);
    visited += first.size();
    // Neighbours are expanded as often as they turn up, with no set of visited nodes, so the total
    // is edges walked and not distinct nodes. A start with three neighbours that have 2, 0 and 4
    // edges adds 3 + 6 = 9.
    for (const core::NodeId& n : first) visited += expand(n).size();
  }
  return visited;
}

// `baseline` is a rate in edges per second, not a time; the default of 0 leaves the comparison
// out. A rate of 5 million against a baseline of 10 million prints 0.50x.
void report(const char* what, std::uint64_t edges, double seconds, double baseline = 0) {
  std::printf("%-44s %10llu edges %8.3f s %12.0f edges/s", what, static_cast<unsigned long long>(edges), seconds,
              edges / seconds);
  if (baseline > 0) std::printf("   %.2fx the in-memory array", (edges / seconds) / baseline);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional, so setting a later one means giving those before it. The node and
  // table counts must not be zero, since both are used as divisors.
  const std::uint64_t edge_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const std::uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const std::uint64_t start_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000;
  const std::uint64_t tables = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;

  // With the fixed seed, the same arguments give the same graph and the same start nodes.
  std::mt19937_64 rng(42);
  auto store = std::make_shared<store::MemoryObjectStore>();
  core::Manifest manifest;
  manifest.version_ = 1;
  std::vector<Edge> all;
  all.reserve(edge_count);
  auto t = Clock::now();
  // Rounded up so that the tables together hold every edge; the last ones may get fewer. Ten edges
  // over four tables give 3, 3, 3 and 1.
  const std::uint64_t per_table = (edge_count + tables - 1) / tables;
  // `lsn` isn't reset between tables, so it also counts the edges made so far and ends the inner
  // loop at edge_count. Edges store lsn + 1, which makes the first LSN 1.
  for (std::uint64_t n = 0, lsn = 0; n < tables; ++n) {
    std::vector<Edge> flush;
    for (std::uint64_t e = 0; e < per_table && lsn < edge_count; ++e, ++lsn)
      flush.push_back({node(rng() % nodes), node(rng() % nodes), lsn + 1});
    // The baseline needs its own copy, because the table writer takes over the vector on the next
    // line.
    all.insert(all.end(), flush.begin(), flush.end());
    write_table(std::move(flush), n, *store, manifest);
  }
  std::printf("wrote %llu edges over %llu nodes into %llu tables in %.1f s\n",
              static_cast<unsigned long long>(edge_count), static_cast<unsigned long long>(nodes),
              static_cast<unsigned long long>(tables), seconds_since(t));

  std::vector<core::NodeId> starts;
  for (std::uint64_t i = 0; i < start_count; ++i) starts.push_back(node(rng() % nodes));

  // Baseline: every edge in one sorted array, neighbours by binary search.
  std::sort(all.begin(), all.end(), by_pair);
  // write_table removes repeats only within one table; this also removes pairs that occur in
  // several, so the baseline walks each pair once.
  all.erase(std::unique(all.begin(), all.end(), [](const Edge& a, const Edge& b) { return a.src == b.src && a.dst == b.dst; }),
            all.end());
  t = Clock::now();
  const std::uint64_t base_edges = two_hops(starts, [&](const core::NodeId& s) {
    // Finds the first edge whose source is not less than s; the loop then walks that source's run.
    // A node with no outgoing edges gives an empty list.
    auto lo = std::lower_bound(all.begin(), all.end(), s, [](const Edge& e, const core::NodeId& k) { return e.src < k; });
    std::vector<core::NodeId> out;
    for (auto it = lo; it != all.end() && it->src == s; ++it) out.push_back(it->dst);
    return out;
  });
  const double base_seconds = seconds_since(t);
  const double baseline = base_edges / base_seconds;
  // Assigning an empty list may keep the capacity, so shrink_to_fit asks for the memory back
  // before the store's read paths are measured.
  all = {};
  all.shrink_to_fit();

  const read::StoreHandle handle = read::StoreHandle::open(store);
  // Every call makes a new cache set, so readers cached for one snapshot don't speed up another. A
  // null `adjacency` gives a snapshot without an adjacency cache.
  auto snapshot_with = [&](std::shared_ptr<read::AdjacencyCache> adjacency) {
    storage::SnapshotState state{std::make_shared<const core::Manifest>(manifest), {}, std::nullopt, {}};
    state.handles.cache_set = read::CacheSet::build(4ull << 30, 1 << 20);
    state.handles.adjacency_cache = std::move(adjacency);
    return std::make_unique<read::Snapshot>(handle, "bench", std::move(state));
  };
  // The returned function holds only a reference to the snapshot, which must stay alive while it
  // is used. It copies the neighbours into a plain vector, the same result type the baseline
  // returns, so both go through two_hops alike.
  auto expand_with = [](const read::Snapshot& snap) {
    return [&snap](const core::NodeId& s) {
      auto got = read::expand(snap, s, "LINKS", read::kExpandOut, false);
      if (!got) {
        std::fprintf(stderr, "expand: %s\n", got.error().display().c_str());
        std::exit(1);
      }
      std::vector<core::NodeId> out;
      out.reserve(got->size());
      for (const auto& v : *got) out.push_back(v.dst);
      return out;
    };
  };

  // Held here as well as in the snapshot, so its size can be printed after the passes. The budget
  // is 512 MiB.
  auto adjacency = std::make_shared<read::AdjacencyCache>(512ull << 20);
  auto snap = snapshot_with(adjacency);
  t = Clock::now();
  // This has to be the first pass over the snapshot, because it pays for filling the caches. The
  // warm pass then repeats the same starts on the same snapshot.
  const std::uint64_t cold = two_hops(starts, expand_with(*snap));
  const double cold_seconds = seconds_since(t);
  t = Clock::now();
  const std::uint64_t warm = two_hops(starts, expand_with(*snap));
  const double warm_seconds = seconds_since(t);
  std::printf("adjacency: %zu cached, %llu bytes\n", adjacency->size(),
              static_cast<unsigned long long>(adjacency->used_bytes()));

  // A new snapshot starts with no cached readers, so one untimed pass goes before the timed one to
  // keep opening the tables out of the figure.
  auto tables_only = snapshot_with(nullptr);
  (void)two_hops(starts, expand_with(*tables_only));  // opens and caches the readers
  t = Clock::now();
  const std::uint64_t via_tables = two_hops(starts, expand_with(*tables_only));
  const double tables_seconds = seconds_since(t);

  // Printed without a ratio, being the baseline itself. The edge counts of the four lines show
  // whether the methods walked the same amount.
  report("in-memory sorted edge array", base_edges, base_seconds);
  report("adjacency cache, cold (includes the build)", cold, cold_seconds, baseline);
  report("adjacency cache, warm", warm, warm_seconds, baseline);
  report("edge tables, readers cached", via_tables, tables_seconds, baseline);
  return 0;
}
