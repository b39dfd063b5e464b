// Builds and reads an edge table of 10,000,000 edges over 1,000,000 nodes (random partners,
// without properties) and reports bytes per edge, build and open time and point-lookup latency,
// beside the same figures for a plain in-memory sorted array of (key, partner, lsn) searched by
// binary search, the structure a user would otherwise keep.
//
//   edge_table_bench [edges] [nodes] [lookups]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "korvel/table/edge_table_reader.h"
#include "korvel/table/edge_table_writer.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

// Measures one edge table against a sorted array holding the same edges. main draws random edges,
// sorts them and drops repeats, and that one array feeds the table writer and later serves as the
// baseline. The bytes the writer returns go straight to the reader, with no file in between. Both
// structures then answer the same list of probe keys, and their hit and partner totals must agree:
// the exit code is 2 when they differ and 1 when writing or opening fails.
core::NodeId node(std::uint64_t i) {
  // Spread the node numbers over the id space the way random v4/v7 ids would be.
  std::array<std::uint8_t, 16> b{};
  // Multiplying by an odd constant modulo 2^64 is one-to-one, so different node numbers cannot
  // give the same id.
  std::uint64_t h = i * 0x9E3779B97F4A7C15ull, l = (i + 1) * 0xC2B2AE3D27D4EB4Full;
  for (int k = 0; k < 8; ++k) {
    b[k] = static_cast<std::uint8_t>(h >> (56 - 8 * k));
    b[8 + k] = static_cast<std::uint8_t>(l >> (56 - 8 * k));
  }
  return core::NodeId::from_bytes(b);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const std::uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  const std::uint64_t lookups = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200'000;

  // The fixed seed repeats the same edges and probes on each run with the same arguments, so runs
  // can be compared.
  std::mt19937_64 rng(42);
  struct Edge {
    core::NodeId key, partner;
    std::uint64_t lsn;
  };
  std::vector<Edge> raw;
  raw.reserve(edges);
  for (std::uint64_t e = 0; e < edges; ++e) raw.push_back({node(rng() % nodes), node(rng() % nodes), e + 1});
  // Ordering by key and then partner puts repeated pairs side by side, which std::unique needs,
  // and keeps the edges of one key together for the baseline's search. The lsn takes no part.
  std::sort(raw.begin(), raw.end(), [](const Edge& a, const Edge& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  // Only one edge per (key, partner) stays: (A,B,1), (A,B,9), (A,C,4) shrinks to two entries. The
  // per-edge figures therefore divide by raw.size(), not by the requested count.
  raw.erase(std::unique(raw.begin(), raw.end(),
                        [](const Edge& a, const Edge& b) { return a.key == b.key && a.partner == b.partner; }),
            raw.end());
  std::vector<table::EdgeSstRecord> records;
  records.reserve(raw.size());
  for (const Edge& e : raw) {
    table::EdgeSstRecord r;
    r.key_id = e.key;
    r.partner = e.partner;
    r.lsn = e.lsn;
    records.push_back(std::move(r));
  }

  auto t = Clock::now();
  auto written = table::write_edge_sst("bench", std::nullopt, records, table::EdgeDirection::Forward);
  const double build_s = seconds_since(t);
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().display().c_str());
    return 1;
  }
  const double bytes_per_edge = static_cast<double>(written->bytes.size()) / static_cast<double>(raw.size());

  t = Clock::now();
  auto reader = table::EdgeSstReader::open(written->bytes);
  const double open_s = seconds_since(t);
  if (!reader) {
    std::fprintf(stderr, "open failed: %s\n", reader.error().display().c_str());
    return 1;
  }

  std::vector<core::NodeId> probes;
  probes.reserve(lookups);
  // Drawn before the clock starts, so making ids is not part of the lookup time. A probe may be a
  // node without outgoing edges, which counts as a miss.
  for (std::uint64_t i = 0; i < lookups; ++i) probes.push_back(node(rng() % nodes));

  // One warm-up lookup verifies the sections once; the timed ones do not hash again.
  (void)reader->lookup(probes[0]);
  std::uint64_t found = 0, partners = 0;
  t = Clock::now();
  for (const auto& key : probes) {
    auto r = reader->lookup(key);
    // The first test rules out a failed lookup, the second a key that is not there; neither adds
    // to the totals.
    if (r && *r) {
      ++found;
      partners += (*r)->partners.size();
    }
  }
  const double lookup_ns = seconds_since(t) * 1e9 / static_cast<double>(lookups);

  std::uint64_t base_found = 0, base_partners = 0;
  t = Clock::now();
  for (const auto& key : probes) {
    // lower_bound passes the element first and the searched key second, hence the mixed parameter
    // types. It lands on the key's first edge, or on the next larger key if there is none.
    auto lo = std::lower_bound(raw.begin(), raw.end(), key, [](const Edge& e, const core::NodeId& k) { return e.key < k; });
    auto hi = lo;
    std::vector<core::NodeId> out;
    while (hi != raw.end() && hi->key == key) out.push_back((hi++)->partner);
    if (!out.empty()) ++base_found;
    base_partners += out.size();
  }
  const double base_ns = seconds_since(t) * 1e9 / static_cast<double>(lookups);

  t = Clock::now();
  auto all = reader->read_all();
  const double scan_s = seconds_since(t);

  const double raw_bytes_per_edge = sizeof(core::NodeId) * 2 + sizeof(std::uint64_t);
  std::printf("edges %zu over %llu nodes, keys %llu\n", raw.size(), static_cast<unsigned long long>(nodes),
              static_cast<unsigned long long>(reader->key_count()));
  std::printf("file            %zu bytes, %.2f bytes/edge (sorted array: %.0f bytes/edge, ratio %.2f)\n",
              written->bytes.size(), bytes_per_edge, raw_bytes_per_edge, bytes_per_edge / raw_bytes_per_edge);
  std::printf("build           %.3f s (%.0f ns/edge)\n", build_s, build_s * 1e9 / static_cast<double>(raw.size()));
  std::printf("open            %.3f s\n", open_s);
  std::printf("point lookup    %.0f ns (sorted array binary search: %.0f ns, ratio %.2f), %llu hits, %llu partners\n",
              lookup_ns, base_ns, lookup_ns / base_ns, static_cast<unsigned long long>(found),
              static_cast<unsigned long long>(partners));
  std::printf("full scan       %.3f s (%zu edges)\n", scan_s, all ? all->size() : 0);
  // Comparing partner totals as well catches a lookup that finds the key but returns too few or
  // too many edges.
  return found == base_found && partners == base_partners ? 0 : 2;
}
