// Random histories of edge writes, flushes and staged writes, read back through every edge read
// and every cache configuration, against a plain map of the newest write of each edge: once at
// the end, and after every commit and flush with the caches kept from one read to the next.
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "edge_world.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/edge_first_lookup.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/edge_streams.h"
#include "korvel/read/edge_table_cursor.h"
#include "korvel/read/expansion.h"
#include "korvel/read/partner_list.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {
namespace {

using core::NodeId;
using edge_testing::EdgeSpec;
using edge_testing::EdgeWorld;
using edge_testing::id_of;

using EdgeKey = std::tuple<std::string, NodeId, NodeId>;
struct Write {
  std::uint64_t lsn = 0;
  std::optional<core::PropertyMap> properties;  // none: a tombstone
};

const std::vector<std::string> kTypes = {"A", "B"};

std::vector<NodeId> node_ids() {
  std::vector<NodeId> ids;
  for (std::uint8_t first : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF})
    for (std::uint8_t last : {0, 1}) ids.push_back(id_of(first, last));
  return ids;
}

class History {
 public:
  // `after_step` sees the history after every commit and every flush.
  explicit History(std::uint32_t seed, const std::function<void(const History&)>& after_step = nullptr)
      : rng_(seed) {
    world_.declare("A", {"w"});  // B stays undeclared: its properties live in the overflow stream
    const int rounds = pick(2, 5);
    for (int r = 0; r < rounds; ++r) {
      write_round(false);
      if (after_step) after_step(*this);
      if (pick(0, 1) == 1) {
        flush();
        if (after_step) after_step(*this);
      }
    }
    if (pick(0, 2) == 0) write_round(true);
  }

  const EdgeWorld& world() const { return world_; }

  std::vector<EdgeView> expected_edges(const std::string& type, const NodeId& node, EdgeDirection direction) const {
    std::vector<EdgeView> out;
    for (const auto& [key, write] : newest_) {
      const auto& [t, src, dst] = key;
      if (t != type || !write.properties) continue;
      if ((direction == EdgeDirection::Out ? src : dst) == node)
        out.push_back(EdgeView{type, src, dst, *write.properties, write.lsn});
    }
    std::sort(out.begin(), out.end(), [direction](const EdgeView& a, const EdgeView& b) {
      return direction == EdgeDirection::Out ? a.dst < b.dst : a.src < b.src;
    });
    return out;
  }
  std::vector<EdgeView> expected_scan(const std::string& type) const {
    std::vector<EdgeView> out;
    for (const auto& [key, write] : newest_)
      if (std::get<0>(key) == type && write.properties)
        out.push_back(EdgeView{type, std::get<1>(key), std::get<2>(key), *write.properties, write.lsn});
    return out;  // the map is ordered by (type, src, dst)
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void write_round(bool staged) {
    const auto ids = node_ids();
    const int ops = pick(1, 25);
    for (int i = 0; i < ops; ++i) {
      EdgeKey key{kTypes[pick(0, 1)], ids[pick(0, ids.size() - 1)], ids[pick(0, ids.size() - 1)]};
      const auto& [type, src, dst] = key;
      Write write{++lsn_, std::nullopt};
      if (pick(0, 3) != 0) {
        core::PropertyMap p{{"w", core::PropertyValue::i64(pick(1, 1000))}};
        if (pick(0, 1)) p["s"] = core::PropertyValue::str("v" + std::to_string(write.lsn));
        write.properties = std::move(p);
        world_.upsert(type, src, dst, write.lsn, *write.properties, staged);
      } else {
        world_.tombstone(type, src, dst, write.lsn, staged);
      }
      newest_[key] = write;
      if (!staged) unflushed_[key] = write;
    }
    if (!staged) world_.bump_version();  // the commit installs a new manifest version
  }

  void flush() {
    for (const std::string& type : kTypes) {
      std::vector<EdgeSpec> edges;
      for (const auto& [key, write] : unflushed_)
        if (std::get<0>(key) == type)
          edges.emplace_back(std::get<1>(key), std::get<2>(key), write.lsn, !write.properties,
                             write.properties.value_or(core::PropertyMap{}));
      if (!edges.empty()) world_.flush_table(type, edges);
    }
    unflushed_.clear();
    world_.clear_memtable();
  }

  std::mt19937 rng_;
  EdgeWorld world_;
  std::uint64_t lsn_ = 0;
  std::map<EdgeKey, Write> newest_;
  std::map<EdgeKey, Write> unflushed_;
};

std::vector<EdgeView> without_properties(std::vector<EdgeView> views) {
  for (auto& v : views) v.properties.clear();
  return views;
}

// Every edge read of one snapshot against the history's newest writes.
void check_every_read(const History& h, const Snapshot& snap) {
  for (const std::string& type : {std::string("A"), std::string("B"), std::string("C")}) {
    const auto scan = h.expected_scan(type);
    ASSERT_EQ(scan_edge_type(snap, type), scan) << type;
    ASSERT_EQ(count_edges_of_type(snap, type), scan.size()) << type;
    for (const NodeId& node : node_ids()) {
      for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
        const auto want = h.expected_edges(type, node, d);
        std::vector<NodeId> want_ids;
        for (const auto& v : want) want_ids.push_back(d == EdgeDirection::Out ? v.dst : v.src);
        ASSERT_EQ(edge_lookup_via_sst(snap, type, node, d), want) << type << " " << node.to_string();
        ASSERT_EQ(edge_lookup_via_csr(snap, type, node, d), want) << type << " " << node.to_string();
        ASSERT_EQ(edge_lookup_first(snap, type, node, d, true), want) << type << " " << node.to_string();
        const auto first_bare = edge_lookup_first(snap, type, node, d, false);
        ASSERT_TRUE(first_bare.has_value());
        ASSERT_EQ(without_properties(*first_bare), without_properties(want));
        ASSERT_EQ(sorted_partners(snap, type, node, d), want_ids);
        const auto bare = expand(snap, node, type, static_cast<std::uint8_t>(d), false);
        ASSERT_TRUE(bare.has_value());
        ASSERT_EQ(without_properties(*bare), without_properties(want));
      }
      ASSERT_EQ(out_edges(snap, type, node), h.expected_edges(type, node, EdgeDirection::Out));
      ASSERT_EQ(in_edges(snap, type, node), h.expected_edges(type, node, EdgeDirection::In));
    }
  }
}

TEST(EdgeReadsDifferential, EveryRouteAndCacheConfigurationAgreesWithTheNewestWrites) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const History h(seed);
    // Shared across configurations, as the process-wide caches are.
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto caches = CacheSet::build(1 << 20, 1 << 20);
    for (bool with_caches : {false, true}) {
      for (bool with_adjacency : {false, true}) {
        auto snap = h.world().snapshot(with_caches ? caches : nullptr, with_adjacency ? adjacency : nullptr);
        check_every_read(h, *snap);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// The caches outlive each commit and flush, as they do in a session: nothing read before a step
// may leak into the answers after it.
TEST(EdgeReadsDifferential, CachesKeptAcrossCommitsAndFlushesNeverServeOlderData) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto caches = CacheSet::build(1 << 20, 1 << 20);
    int step = 0;
    const History h(seed, [&](const History& now) {
      SCOPED_TRACE("step " + std::to_string(step++));
      for (bool with_caches : {false, true})
        for (bool with_adjacency : {false, true}) {
          if (::testing::Test::HasFatalFailure()) return;
          auto snap = now.world().snapshot(with_caches ? caches : nullptr, with_adjacency ? adjacency : nullptr);
          check_every_read(now, *snap);
        }
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Ids spread over the whole key: the first eight bytes from `hi`, the last eight from `lo`.
NodeId wide_id(std::uint64_t hi, std::uint64_t lo) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return NodeId::from_bytes(b);
}

// The first lookups after an open (no reader cached, no adjacency built) on tables large enough
// for a fence index in both directions, with a hub of dense partners among split blocks, beneath a
// newer table of upserts and tombstones and the memtable: with the first table's LSNs all one
// value and all different, with and without properties, for keys across fence windows and absent
// ones.
TEST(EdgeReadsDifferential, FirstLookupsOfLargeTablesAgreeWithTheNewestWrites) {
  constexpr std::uint64_t kSources = 70'000;
  constexpr std::uint64_t kHub = 30'000;
  // Tables with their edge-index side-cars, as a flush writes them, and without, as tables written
  // before side-cars existed read.
  for (const auto& [one_lsn, sidecars] : {std::pair{true, true}, std::pair{false, true}, std::pair{false, false}}) {
    SCOPED_TRACE(fmt::format("{}, side-cars {}", one_lsn ? "one lsn" : "many lsns", sidecars));
    EdgeWorld world;
    world.write_edge_index_sidecars(sidecars);
    world.declare("A", {"w"});
    std::map<std::pair<NodeId, NodeId>, Write> newest;  // (src, dst)
    std::mt19937_64 rng(3);
    auto src_of = [](std::uint64_t k) { return wide_id(k * 1000 + 5, k); };
    std::vector<EdgeSpec> first;
    std::uint64_t lsn = 0;
    for (std::uint64_t k = 0; k < kSources; ++k) {
      std::set<NodeId> partners;
      const std::uint64_t n = k == kHub ? 1'100 : 1 + k % 3;
      while (partners.size() < n) partners.insert(k == kHub ? wide_id(rng(), rng()) : wide_id(3, rng() % 100'000));
      for (const NodeId& dst : partners) {
        ++lsn;
        core::PropertyMap p;
        if (lsn % 2) p = edge_testing::props(static_cast<std::int64_t>(lsn % 100));
        if (lsn % 5 == 0) p["s"] = core::PropertyValue::str("x");
        const std::uint64_t at = one_lsn ? 1 : lsn;
        first.emplace_back(src_of(k), dst, at, false, p);
        newest[{src_of(k), dst}] = Write{at, p};
      }
    }
    const auto first_tables = world.flush_table("A", first);
    for (std::size_t position : first_tables)
      EXPECT_EQ(world.store().store->get(store::ObjectPath::from_text(world.index_path(position))).has_value(), sidecars);
    lsn += 10;
    // A newer table: tombstones and new versions of some edges, and new edges.
    std::vector<EdgeSpec> second;
    for (std::size_t i = 0; i < first.size(); i += 997) {
      const bool dead = (i / 997) % 2 == 0;
      const core::PropertyMap p = edge_testing::props(-static_cast<std::int64_t>(i));
      second.emplace_back(first[i].src, first[i].dst, ++lsn, dead, dead ? core::PropertyMap{} : p);
      newest[{first[i].src, first[i].dst}] = Write{lsn, dead ? std::nullopt : std::optional(p)};
    }
    second.emplace_back(src_of(kHub), wide_id(1, 1), ++lsn, false, edge_testing::props(9));
    newest[{src_of(kHub), wide_id(1, 1)}] = Write{lsn, edge_testing::props(9)};
    world.flush_table("A", second);
    // And the memtable over both.
    world.tombstone("A", first[5].src, first[5].dst, ++lsn);
    newest[{first[5].src, first[5].dst}] = Write{lsn, std::nullopt};
    world.upsert("A", src_of(7), wide_id(2, 2), ++lsn, edge_testing::props(1));
    newest[{src_of(7), wide_id(2, 2)}] = Write{lsn, edge_testing::props(1)};

    auto expected = [&](const NodeId& node, EdgeDirection d) {
      std::vector<EdgeView> out;
      for (const auto& [pair, write] : newest)
        if (write.properties && (d == EdgeDirection::Out ? pair.first : pair.second) == node)
          out.push_back(EdgeView{"A", pair.first, pair.second, *write.properties, write.lsn});
      std::sort(out.begin(), out.end(), [d](const EdgeView& a, const EdgeView& b) {
        return d == EdgeDirection::Out ? a.dst < b.dst : a.src < b.src;
      });
      return out;
    };
    std::vector<std::pair<NodeId, EdgeDirection>> asks;
    for (std::uint64_t k : {0, 5, 7, 255, 256, 257, 30'000, 65'536, 65'537, 69'999})
      asks.emplace_back(src_of(k), EdgeDirection::Out);
    for (std::uint64_t k : {0, 256, 40'000}) asks.emplace_back(wide_id(k * 1000 + 6, k), EdgeDirection::Out);
    for (std::size_t i : {std::size_t{0}, std::size_t{997}, first.size() / 2, first.size() - 1})
      asks.emplace_back(first[i].dst, EdgeDirection::In);
    asks.emplace_back(wide_id(1, 1), EdgeDirection::In);
    asks.emplace_back(wide_id(3, 100'001), EdgeDirection::In);  // absent, inside the key range
    for (int j = 0; j < 30; ++j) asks.emplace_back(src_of(rng() % kSources), EdgeDirection::Out);

    auto adjacency = std::make_shared<AdjacencyCache>(1 << 30);
    for (const auto& [node, d] : asks) {
      SCOPED_TRACE(node.to_string());
      const auto want = expected(node, d);
      // A fresh snapshot without caches each time: every table is read as after an open.
      auto snap = world.snapshot();
      ASSERT_EQ(edge_lookup_first(*snap, "A", node, d, true), want);
      // Without properties only the memtable's edges carry theirs.
      const auto bare = edge_lookup_first(*snap, "A", node, d, false);
      ASSERT_TRUE(bare.has_value()) << bare.error().display();
      ASSERT_EQ(without_properties(*bare), without_properties(want));
      ASSERT_EQ(edge_lookup_via_sst(*snap, "A", node, d), want);
    }
    // Through the adjacency path, every road in turn: ranged lookups before the build, then the
    // built adjacency with stream rows decoded per node, then whole streams; each node asked with
    // and without properties, twice over, then again after a commit (the adjacency is kept) and
    // after a flush (a new table, so the ranged road again).
    auto caches = CacheSet::build(1 << 30, 1 << 20);
    auto ask_all = [&](int passes) {
      auto snap = world.snapshot(caches, adjacency);
      for (int pass = 0; pass < passes; ++pass)
        for (const auto& [node, d] : asks) {
          SCOPED_TRACE(node.to_string());
          const auto want = expected(node, d);
          const auto bare = edge_lookup_via_csr(*snap, "A", node, d, /*with_properties=*/false);
          ASSERT_TRUE(bare.has_value()) << bare.error().display();
          ASSERT_EQ(without_properties(*bare), without_properties(want));
          ASSERT_EQ(edge_lookup_via_csr(*snap, "A", node, d), want);
          ASSERT_EQ(out_edges(*snap, "A", node), expected(node, EdgeDirection::Out));
        }
    };
    // Enough passes for the few nodes asked inward (two lookups each a pass) to use up the ranged
    // lookups the tables' edges allow.
    ask_all(2 + static_cast<int>(ranged_lookups_before_build(first.size() + second.size()) / 12));
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(adjacency->size(), 2u);  // both directions built once the ranged lookups ran out
    EXPECT_GT(adjacency->cursors().size(), 0u);  // the tables' stream cursors served the rows

    world.upsert("A", src_of(5), wide_id(9, 9), ++lsn, edge_testing::props(3));
    newest[{src_of(5), wide_id(9, 9)}] = Write{lsn, edge_testing::props(3)};
    world.tombstone("A", first[997].src, first[997].dst, ++lsn);
    newest[{first[997].src, first[997].dst}] = Write{lsn, std::nullopt};
    const auto built = adjacency->counters().misses.load();
    ask_all(1);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(adjacency->counters().misses.load(), built);  // the commit kept both adjacencies

    std::vector<EdgeSpec> third;
    for (std::size_t i = 1; i < first.size(); i += 1499) {
      third.emplace_back(first[i].src, first[i].dst, ++lsn, false, edge_testing::props(4));
      newest[{first[i].src, first[i].dst}] = Write{lsn, edge_testing::props(4)};
    }
    world.flush_table("A", third);
    ask_all(2);
  }
}

}  // namespace
}  // namespace korvel::read

namespace korvel::read {
namespace {

// Two tables of one edge type, both directions: the first large enough that its property streams
// take several decode steps, with a hub, tombstones and LSNs that differ; the second newer,
// replacing and removing some edges.
struct CursorWorld {
  static constexpr std::uint64_t kSources = 12'000;
  static constexpr std::uint64_t kHub = 6'000;
  EdgeWorld world;
  std::vector<NodeId> sources;
  std::vector<NodeId> targets;
  std::vector<std::size_t> first_tables;
  std::uint64_t lsn = 0;

  explicit CursorWorld(bool sidecars = true) {
    world.write_edge_index_sidecars(sidecars);
    world.declare("A", {"w"});
    std::mt19937_64 rng(9);
    std::vector<EdgeSpec> first;
    for (std::uint64_t k = 0; k < kSources; ++k) {
      const NodeId src = wide_id(k * 7 + 1, k);
      sources.push_back(src);
      std::set<NodeId> partners;
      const std::uint64_t n = k == kHub ? 1'500 : 1 + k % 3;
      while (partners.size() < n) partners.insert(wide_id(5, rng() % 40'000));
      for (const NodeId& dst : partners) {
        ++lsn;
        core::PropertyMap p;
        if (lsn % 3) p = edge_testing::props(static_cast<std::int64_t>(lsn));
        if (lsn % 4 == 0) p["note"] = core::PropertyValue::str("n" + std::to_string(lsn));
        first.emplace_back(src, dst, lsn, lsn % 11 == 0, lsn % 11 == 0 ? core::PropertyMap{} : p);
      }
    }
    for (std::size_t i = 0; i < first.size(); i += 53) targets.push_back(first[i].dst);
    first_tables = world.flush_table("A", first);
    std::vector<EdgeSpec> second;
    for (std::size_t i = 0; i < first.size(); i += 301)
      second.emplace_back(first[i].src, first[i].dst, ++lsn, i % 2 == 0, edge_testing::props(-1));
    world.flush_table("A", second);
  }
};

// The answer of a lookup read through whole tables, with no cache of any kind.
std::vector<EdgeView> fresh_answer(const EdgeWorld& world, const NodeId& node, EdgeDirection d) {
  auto answer = edge_lookup_via_sst(*world.snapshot(), "A", node, d);
  EXPECT_TRUE(answer.has_value()) << answer.error().display();
  return answer.value_or(std::vector<EdgeView>{});
}

// Lookups with properties in ascending, descending and random node order, through the ranged road
// and then the built adjacency, all served by the tables' stream cursors: each answer is the one
// read through whole tables; a commit between lookups keeps the cursors (their decode goes on
// from where it was); and with a budget too small for any cursor every lookup still answers right.
TEST(EdgeReadsDifferential, StreamCursorsServeLookupsInAnyOrder) {
  const CursorWorld w;
  std::vector<std::pair<NodeId, EdgeDirection>> asks;
  for (std::uint64_t k = 0; k < CursorWorld::kSources; k += 397) asks.emplace_back(w.sources[k], EdgeDirection::Out);
  asks.emplace_back(w.sources[CursorWorld::kHub], EdgeDirection::Out);
  asks.emplace_back(w.sources.back(), EdgeDirection::Out);
  for (std::size_t i = 0; i < w.targets.size(); i += 40) asks.emplace_back(w.targets[i], EdgeDirection::In);
  auto by_node = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(asks.begin(), asks.end(), by_node);
  auto descending = asks;
  std::reverse(descending.begin(), descending.end());
  auto shuffled = asks;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2));

  for (const auto& [budget, sidecars] : {std::pair{std::uint64_t{1} << 30, true}, std::pair{std::uint64_t{1} << 30, false},
                                         std::pair{std::uint64_t{1}, true}}) {
    for (const auto* order : {&asks, &descending, &shuffled}) {
      SCOPED_TRACE(fmt::format("budget {} side-cars {} order {}", budget, sidecars,
                               order == &asks ? "ascending" : order == &descending ? "descending" : "random"));
      CursorWorld fresh(sidecars);  // the commit below changes the world
      EdgeWorld& world = fresh.world;
      const std::string forward_path = world.object_path(fresh.first_tables[0]);
      auto adjacency = std::make_shared<AdjacencyCache>(budget);
      auto caches = CacheSet::build(1 << 30, 1 << 20);
      std::uint64_t decoded_before_commit = 0;
      for (std::size_t i = 0; i < order->size(); ++i) {
        const auto& [node, d] = (*order)[i];
        if (i == order->size() / 2) {
          // A commit: the tables stay, and so do their cursors.
          decoded_before_commit = edge_table_cursor(*world.snapshot(caches, adjacency), forward_path)
                                      ->decoded_rows(kOverflowStream);
          world.upsert("A", node, wide_id(9, i), ++fresh.lsn, edge_testing::props(7));
          world.bump_version();
        }
        auto snap = world.snapshot(caches, adjacency);
        const auto got = edge_lookup_via_csr(*snap, "A", node, d);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        ASSERT_EQ(*got, fresh_answer(world, node, d)) << node.to_string() << " ask " << i;
        if (budget == 1) { EXPECT_EQ(adjacency->cursors().bytes(), 0u); }
      }
      if (budget > 1) {
        auto cursor = edge_table_cursor(*world.snapshot(caches, adjacency), forward_path);
        EXPECT_GT(decoded_before_commit, 0u);
        EXPECT_GE(cursor->decoded_rows(kOverflowStream), decoded_before_commit);
        EXPECT_GT(adjacency->cursors().bytes(), 0u);
        EXPECT_GE(adjacency->used_bytes(), adjacency->cursors().bytes());  // they count in the budget
        EXPECT_EQ(caches->stats().edge_stream_inserts.load(), 0u);  // no stream decoded whole
      }
    }
  }
}

// A stream section whose bytes no longer match their hash fails every lookup that wants its
// rows, with the error of the whole-table read, however often it is asked for; lookups without
// properties do not read it. (Without side-cars: with them each frame is checked on its own.)
TEST(EdgeReadsDifferential, DamagedStreamBytesFailEveryLookupThatReadsThem) {
  CursorWorld w(/*sidecars=*/false);
  const std::size_t position = w.first_tables[0];
  auto object = w.world.store().store->get(store::ObjectPath::from_text(w.world.object_path(position)));
  ASSERT_TRUE(object.has_value());
  auto opened = table::EdgeSstReader::open(object->bytes);
  ASSERT_TRUE(opened.has_value());
  std::string bytes(reinterpret_cast<const char*>(object->bytes.data()), object->bytes.size());
  for (const auto& section : opened->sections())
    if (section.kind == table::kSectionPropertyStream) bytes[section.offset + section.length / 2] ^= 0x5A;
  w.world.overwrite_object(position, bytes);

  auto adjacency = std::make_shared<AdjacencyCache>(1 << 30);
  auto caches = CacheSet::build(1 << 30, 1 << 20);
  const NodeId node = w.sources[100];
  const auto want = edge_lookup_via_sst(*w.world.snapshot(), "A", node, EdgeDirection::Out);
  ASSERT_FALSE(want.has_value());
  EXPECT_NE(want.error().display().find("xxhash mismatch"), std::string::npos) << want.error().display();
  for (int i = 0; i < 2 * static_cast<int>(kRangedLookupsBeforeBuild) + 2; ++i) {
    auto snap = w.world.snapshot(caches, adjacency);
    const auto got = edge_lookup_via_csr(*snap, "A", node, EdgeDirection::Out);
    ASSERT_FALSE(got.has_value()) << "ask " << i;
    EXPECT_EQ(got.error().display(), want.error().display()) << "ask " << i;
    const auto bare = edge_lookup_via_csr(*snap, "A", node, EdgeDirection::Out, /*with_properties=*/false);
    ASSERT_TRUE(bare.has_value()) << bare.error().display();
    EXPECT_FALSE(bare->empty());
  }
}

// A damaged edge-index side-car fails every lookup that opens its table for ranged reads, with
// or without properties, as a corrupted artefact at the side-car's path; the whole-table reads,
// which never look at it, still answer. Removing it brings the ranged reads back.
TEST(EdgeReadsDifferential, DamagedSidecarFailsTheRangedReadsOfItsTable) {
  CursorWorld w;
  const std::size_t position = w.first_tables[0];
  const auto index_path = store::ObjectPath::from_text(w.world.index_path(position));
  auto index = w.world.store().store->get(index_path);
  ASSERT_TRUE(index.has_value());
  std::vector<std::uint8_t> damaged = index->bytes.to_vector();
  damaged[damaged.size() / 3] ^= 0x01;
  ASSERT_TRUE(w.world.store().store->put(index_path, base::Bytes::from_vector(damaged)).has_value());

  const NodeId node = w.sources[100];
  const auto want = fresh_answer(w.world, node, EdgeDirection::Out);
  ASSERT_FALSE(want.empty());
  const std::string error =
      fmt::format("corrupted artefact at {}: edge index side-car xxhash mismatch", index_path.text());
  for (bool with_properties : {true, false}) {
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 30);
    auto snap = w.world.snapshot(CacheSet::build(1 << 30, 1 << 20), adjacency);
    const auto got = edge_lookup_via_csr(*snap, "A", node, EdgeDirection::Out, with_properties);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), error);
    const auto first = edge_lookup_first(*w.world.snapshot(), "A", node, EdgeDirection::Out, with_properties);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display(), error);
  }
  const auto expanded = expand(*w.world.snapshot(nullptr, std::make_shared<AdjacencyCache>(1 << 30)), node, "A",
                               kExpandOut, true);
  ASSERT_FALSE(expanded.has_value());
  EXPECT_EQ(expanded.error().display(), error);

  ASSERT_TRUE(w.world.store().store->delete_object(index_path).has_value());
  auto snap = w.world.snapshot(nullptr, std::make_shared<AdjacencyCache>(1 << 30));
  EXPECT_EQ(edge_lookup_via_csr(*snap, "A", node, EdgeDirection::Out), want);
}

}  // namespace
}  // namespace korvel::read
