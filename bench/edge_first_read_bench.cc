// The first read of one key's edges in an edge table object on local disk, as after an open: the
// ranged reads of the key's run (footer, fence index, keys window, offsets, block), the edge index
// they need for LSNs and property rows, the property rows, against fetching and opening the whole
// object. Point it at a table a benchmark left behind (bench/social_graph_bench.py with BENCH_DIR).
//
//   edge_first_read_bench <directory> <object path under it> [keys]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "korvel/store/local_store.h"
#include "korvel/table/edge_table_probe.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/prop_stream_cursor.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class T>
T or_die(T value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "%s: %s\n", what, value.error().display().c_str());
    std::exit(1);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <directory> <object path> [keys]\n", argv[0]);
    return 2;
  }
  const int keys = argc > 3 ? std::atoi(argv[3]) : 20;
  auto opened = or_die(store::LocalFileObjectStore::open(argv[1]), "store");
  std::shared_ptr<store::ObjectStore> store = *opened;
  const auto path = store::ObjectPath::from_text(argv[2]);

  auto t = Clock::now();
  auto whole = or_die(store->get(path), "get");
  const double get_ms = ms_since(t);
  t = Clock::now();
  auto reader = or_die(table::EdgeSstReader::open(whole->bytes), "open");
  std::printf("whole object: get %.1f ms, open %.1f ms, %zu bytes\n", get_ms, ms_since(t), whole->bytes.size());

  std::mt19937_64 rng(1);
  auto all = or_die(reader->read_all(), "read_all");
  double open_ms = 0, run_ms = 0, index_ms = 0, rows_ms = 0;
  for (int i = 0; i < keys; ++i) {
    const core::NodeId key = (*all)[rng() % all->size()].key;
    t = Clock::now();
    auto probe = or_die(table::EdgeTableProbe::open(store, path), "probe");
    open_ms += ms_since(t);
    t = Clock::now();
    (void)or_die(probe->lookup(key, false), "lookup");
    run_ms += ms_since(t);
    t = Clock::now();
    auto found = or_die(probe->lookup(key, true), "lookup");
    index_ms += ms_since(t);
    t = Clock::now();
    for (const auto& e : probe->footer().sections)
      if (e.kind == table::kSectionPropertyStream)
        (void)or_die(probe->read_property_rows(e.name, found->edges.first_edge, found->edges.partners.size()), "rows");
    rows_ms += ms_since(t);
  }
  // The same keys through one opened table kept from lookup to lookup, as the lookups after an
  // open do: each counts edge indexes from the nearest one an earlier lookup learnt.
  {
    auto kept = or_die(table::EdgeTableProbe::open(store, path), "probe");
    std::mt19937_64 again(1);
    std::vector<double> asks;
    for (int i = 0; i < keys; ++i) {
      const core::NodeId key = (*all)[again() % all->size()].key;
      t = Clock::now();
      (void)or_die(kept->lookup(key, true), "lookup");
      asks.push_back(ms_since(t));
    }
    const double first = asks.front();
    std::sort(asks.begin() + 1, asks.end());
    std::printf("one kept table, %d keys with edge index: first %.2f ms, median of the rest %.2f ms\n", keys, first,
                keys > 1 ? asks[asks.size() / 2] : 0.0);
  }
  // The stream decode alone, from memory, for rows in the middle of each stream.
  for (std::size_t i = 0; i < reader->sections().size(); ++i) {
    const auto& e = reader->sections()[i];
    if (e.kind != table::kSectionPropertyStream) continue;
    auto stored = or_die(reader->section_window(i), "stream");
    t = Clock::now();
    (void)or_die(table::decode_property_rows(stored->span(), e.codec, e.name, reader->edge_count(),
                                             reader->edge_count() / 2, 10),
                 "decode");
    std::printf("stream %s: %zu stored bytes, rows in the middle decoded from memory in %.1f ms\n", e.name.c_str(),
                stored->size(), ms_since(t));
  }
  // One cursor per stream serving the rows of the same random keys in turn, as the lookups after
  // an open do, against decoding from the stream's start for each.
  for (std::size_t i = 0; i < reader->sections().size(); ++i) {
    const auto& e = reader->sections()[i];
    if (e.kind != table::kSectionPropertyStream) continue;
    auto stored = or_die(reader->verified_section(i), "stream");
    table::PropStreamCursor cursor(table::StoredStream{*stored, e.codec, e.name, reader->edge_count()});
    std::vector<double> asks;
    double restart_ms = 0;
    std::mt19937_64 pick(2);
    for (int k = 0; k < keys; ++k) {
      const std::uint64_t row = pick() % reader->edge_count();
      t = Clock::now();
      (void)or_die(cursor.rows(row, 1), "cursor rows");
      asks.push_back(ms_since(t));
      t = Clock::now();
      (void)or_die(table::decode_property_rows(stored->span(), e.codec, e.name, reader->edge_count(), row, 1), "rows");
      restart_ms += ms_since(t);
    }
    const double first = asks.front();
    std::sort(asks.begin() + 1, asks.end());
    double total = 0;
    for (double a : asks) total += a;
    t = Clock::now();
    (void)or_die(cursor.rows(reader->edge_count() - 1, 1), "cursor end");
    const double to_end = ms_since(t);
    t = Clock::now();
    (void)or_die(table::decode_property_stream(stored->span(), e.codec, e.name, reader->edge_count()), "whole");
    const double whole = ms_since(t);
    std::printf(
        "stream %s cursor over %d random rows: first %.2f ms, median of the rest %.3f ms, total %.1f ms (from the "
        "start each time: %.1f ms); on to the end %.1f ms, holding %.1f MB; whole decode to a column %.1f ms\n",
        e.name.c_str(), keys, first, keys > 1 ? asks[asks.size() / 2] : 0.0, total, restart_ms, to_end,
        cursor.held_bytes() / 1e6, whole);
  }
  std::printf("ranged, mean of %d keys: open %.2f ms, run %.2f ms, run with edge index %.2f ms, property rows %.2f ms\n",
              keys, open_ms / keys, run_ms / keys, index_ms / keys, rows_ms / keys);
  return 0;
}
