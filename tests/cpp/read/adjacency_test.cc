#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "edge_world.h"
#include "korvel/read/adjacency.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/edge_table_cursor.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/expansion.h"

namespace korvel::read {
namespace {

using core::NodeId;
using edge_testing::EdgeWorld;
using edge_testing::id_of;

// Each version stands for a different list of tables unless `tables` says otherwise.
AdjacencyKey key(std::uint64_t version, std::string type, std::uint64_t store = 1, std::string prefix = "ns",
                 EdgeDirection d = EdgeDirection::Out, std::optional<std::string> tables = std::nullopt) {
  return AdjacencyKey{store,  std::make_shared<const std::string>(std::move(prefix)),
                      version, std::move(type),
                      d,      tables.value_or("t" + std::to_string(version) + "\n")};
}

Csr csr_named(const std::string& type) {
  Csr c;
  c.edge_type = type;
  c.offsets = {0};
  return c;
}

auto build_of(const std::string& type) {
  return [type] { return core::StorageResult<Csr>(csr_named(type)); };
}

TEST(Csr, MergesTablesByPairNewestFirstAndKeepsTombstones) {
  const NodeId a = id_of(1), b = id_of(2), c = id_of(0x80), d = id_of(0x7F);
  EdgeWorld w;
  // A table without records leads the group and must not take any row.
  w.flush_table("T", {}, edge_testing::Sides::ForwardOnly);
  // Group order is ascending min_key: the first table below starts at a, the second at d.
  w.flush_table("T", {{a, b, 5, false, edge_testing::props(5)}, {a, c, 3}, {a, d, 4, false, edge_testing::props(40)}},
                edge_testing::Sides::ForwardOnly);
  w.flush_table("T", {{d, a, 1}, {d, b, 2}}, edge_testing::Sides::ForwardOnly);
  w.flush_table("T", {{a, b, 9, true}, {a, c, 3, false, edge_testing::props(99)}}, edge_testing::Sides::ForwardOnly);
  auto snap = w.snapshot();
  auto built = build_adjacency(*snap, "T", EdgeDirection::Out);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const Csr& csr = *built;
  EXPECT_EQ(csr.keys, (std::vector<NodeId>{a, d}));
  EXPECT_EQ(csr.offsets, (std::vector<std::uint64_t>{0, 3, 5}));
  EXPECT_EQ(csr.partners, (std::vector<NodeId>{b, d, c, a, b}));
  EXPECT_EQ(csr.lsns, (std::vector<std::uint64_t>{9, 4, 3, 1, 2}));
  EXPECT_EQ(csr.tombstones, (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(csr.manifest_version, w.manifest().version_);
  // (a, c) ties at LSN 3: the table first in group order (the first one, min_key a) stays.
  const auto [table, row] = csr.origin(csr.row_of(2));
  EXPECT_EQ(csr.table_paths[table], w.object_path(1));
  EXPECT_EQ(row, 2u);  // t0 stores b, d, c in partner order

  auto entries = csr.partners_of(d);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->partners.size(), 2u);
  EXPECT_FALSE(csr.partners_of(id_of(3)).has_value());

  auto empty = build_adjacency(*snap, "NONE", EdgeDirection::In);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->keys.empty());
  EXPECT_EQ(empty->offsets, std::vector<std::uint64_t>{0});
  EXPECT_FALSE(empty->partners_of(a).has_value());
}

TEST(AdjacencyCache, EvictsOldestVersionThenEdgeTypeName) {
  const std::uint64_t w = csr_named("A").weight();  // every name below has one byte
  AdjacencyCache cache(3 * w);
  ASSERT_TRUE(cache.get_or_build(key(4, "A"), build_of("A")).has_value());
  ASSERT_TRUE(cache.get_or_build(key(3, "B"), build_of("B")).has_value());
  ASSERT_TRUE(cache.get_or_build(key(3, "A"), build_of("A")).has_value());
  EXPECT_EQ(cache.used_bytes(), 3 * w);
  ASSERT_TRUE(cache.get_or_build(key(5, "C"), build_of("C")).has_value());
  EXPECT_EQ(cache.get(key(3, "A")), nullptr);
  EXPECT_NE(cache.get(key(3, "B")), nullptr);
  ASSERT_TRUE(cache.get_or_build(key(5, "D"), build_of("D")).has_value());
  EXPECT_EQ(cache.get(key(3, "B")), nullptr);
  EXPECT_NE(cache.get(key(4, "A")), nullptr);
  EXPECT_EQ(cache.counters().evictions, 2u);
  EXPECT_EQ(cache.used_bytes(), 3 * w);
}

TEST(AdjacencyCache, TinyBudgetKeepsOnlyTheNewest) {
  AdjacencyCache cache(0);  // taken as 1 byte
  for (const char* type : {"A", "B", "C"}) ASSERT_TRUE(cache.get_or_build(key(1, type), build_of(type)).has_value());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used_bytes(), csr_named("C").weight());
  EXPECT_NE(cache.get(key(1, "C")), nullptr);
}

TEST(AdjacencyCache, KeyCarriesStoreNamespaceTablesTypeAndDirection) {
  AdjacencyCache cache(1 << 20);
  const std::vector<AdjacencyKey> keys = {key(1, "T"), key(1, "T", 2), key(1, "T", 1, "ns2"), key(2, "T"),
                                          key(1, "U"), key(1, "T", 1, "ns", EdgeDirection::In)};
  for (const auto& k : keys) ASSERT_TRUE(cache.get_or_build(k, build_of(k.edge_type)).has_value());
  EXPECT_EQ(cache.size(), keys.size());
  EXPECT_EQ(cache.counters().misses, keys.size());
  // Equal prefixes in different shared texts are the same key; so are the same tables seen at a
  // later manifest version.
  ASSERT_TRUE(cache.get_or_build(key(1, "T"), build_of("T")).has_value());
  ASSERT_TRUE(cache.get_or_build(key(7, "T", 1, "ns", EdgeDirection::Out, "t1\n"), build_of("T")).has_value());
  EXPECT_EQ(cache.counters().hits, 2u);
  EXPECT_EQ(cache.size(), keys.size());
}

TEST(AdjacencyCache, FailedBuildStoresNothing) {
  AdjacencyCache cache(1 << 20);
  auto failed = cache.get_or_build(key(1, "T"), [] {
    return core::StorageResult<Csr>(std::unexpected(core::StorageError::object_store("gone")));
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.used_bytes(), 0u);
  EXPECT_EQ(cache.counters().misses, 1u);
  EXPECT_EQ(cache.counters().inserts, 0u);
}

TEST(AdjacencyCache, ConcurrentMissesBuildOnceAndShareIt) {
  AdjacencyCache cache(1 << 20);
  std::atomic<int> builds{0};
  auto build = [&] {
    ++builds;
    // The build lasts until the other reader has missed too.
    for (int i = 0; i < 5000 && cache.counters().misses.load() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return core::StorageResult<Csr>(csr_named("T"));
  };
  std::shared_ptr<const Csr> got[2];
  std::thread t0([&] { got[0] = *cache.get_or_build(key(1, "T"), build); });
  std::thread t1([&] { got[1] = *cache.get_or_build(key(1, "T"), build); });
  t0.join();
  t1.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.counters().misses, 2u);
  EXPECT_EQ(cache.counters().inserts, 1u);
  EXPECT_EQ(cache.used_bytes(), got[0]->weight());
}

TEST(AdjacencyCache, ACommitKeepsTheAdjacencyAndAFlushBuildsAgain) {
  EdgeWorld w;
  w.flush_table("T", {{id_of(1), id_of(2), 1}});
  auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
  ASSERT_TRUE(cached_adjacency(*w.snapshot(nullptr, adjacency), "T", EdgeDirection::Out).has_value());
  w.bump_version();  // a commit: no table changed
  w.upsert("T", id_of(1), id_of(3), 2);
  auto kept = cached_adjacency(*w.snapshot(nullptr, adjacency), "T", EdgeDirection::Out);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(adjacency->counters().hits, 1u);
  w.clear_memtable();
  w.flush_table("T", {{id_of(1), id_of(3), 2}});
  auto rebuilt = cached_adjacency(*w.snapshot(nullptr, adjacency), "T", EdgeDirection::Out);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(adjacency->counters().misses, 2u);
  EXPECT_EQ((*rebuilt)->partners_of(id_of(1))->partners.size(), 2u);
  // Another edge type's flush leaves this one's tables, and so its entry, as they were.
  w.flush_table("U", {{id_of(1), id_of(4), 3}});
  ASSERT_TRUE(cached_adjacency(*w.snapshot(nullptr, adjacency), "T", EdgeDirection::Out).has_value());
  EXPECT_EQ(adjacency->counters().hits, 2u);
}

TEST(AdjacencyCache, TheFirstLookupsOfNewTablesReadPartnerBlocksAndTheNextBuilds) {
  EdgeWorld w;
  w.flush_table("T", {{id_of(1), id_of(2), 1, false, {{"w", core::PropertyValue::i64(5)}}}, {id_of(3), id_of(2), 2}});
  auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
  auto snap = w.snapshot(nullptr, adjacency);
  const auto want = edge_lookup_via_sst(*snap, "T", id_of(1), EdgeDirection::Out);
  ASSERT_TRUE(want.has_value() && want->size() == 1u);
  // With or without properties, the ranged lookups come first and build nothing.
  for (std::uint32_t i = 0; i < kRangedLookupsBeforeBuild; ++i) {
    if (i % 2) {
      const auto bare = edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out, false);
      ASSERT_TRUE(bare.has_value() && bare->size() == 1u);
      EXPECT_TRUE(bare->front().properties.empty());
    } else {
      EXPECT_EQ(edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out), want);
    }
    EXPECT_EQ(adjacency->size(), 0u);
  }
  EXPECT_EQ(adjacency->counters().misses, 0u);
  EXPECT_EQ(edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out), want);
  EXPECT_EQ(adjacency->size(), 1u);
  EXPECT_EQ(edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out), want);
  EXPECT_EQ(adjacency->counters().misses, 1u);
  // A flush makes the tables new again.
  w.flush_table("T", {{id_of(1), id_of(5), 4}});
  snap = w.snapshot(nullptr, adjacency);
  auto first = edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 2u);  // partners 2 and 5
  EXPECT_EQ(adjacency->size(), 1u);
}

TEST(AdjacencyCache, LookupsOfAFewNodesAnswerAsExpandAndNeverBuild) {
  EdgeWorld w;
  w.flush_table("T", {{id_of(1), id_of(2), 1, false, {{"w", core::PropertyValue::i64(5)}}},
                      {id_of(2), id_of(2), 2},
                      {id_of(3), id_of(1), 3}});
  w.upsert("T", id_of(1), id_of(4), 4);
  auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
  auto snap = w.snapshot(nullptr, adjacency);
  auto plain = w.snapshot(nullptr, nullptr);  // answers through the tables alone
  for (std::uint32_t round = 0; round < 2 * kRangedLookupsBeforeBuild; ++round) {
    for (std::uint8_t direction : {kExpandOut, kExpandIn, kExpandBoth}) {
      for (std::uint64_t n : {1, 2, 3, 9}) {
        const auto few = expand_few(*snap, id_of(n), "T", direction);
        auto want = expand(*plain, id_of(n), "T", direction, false);
        ASSERT_TRUE(few.has_value() && want.has_value());
        for (EdgeView& view : *want) view.properties.clear();  // the tables' road reads them anyway
        EXPECT_EQ(*few, *want) << n << " " << int(direction);
      }
    }
  }
  EXPECT_EQ(adjacency->size(), 0u);
  // Nor did they count toward a build: the usual first lookups still read partner blocks.
  for (std::uint32_t i = 0; i < kRangedLookupsBeforeBuild; ++i) {
    ASSERT_TRUE(edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out, false).has_value());
    EXPECT_EQ(adjacency->size(), 0u);
  }
}

TEST(AdjacencyCache, TheFirstLookupReadsTheNodesStreamRowsDeepInTheTable) {
  // Enough edges for several stream batches, so the node's rows start far from row 0 and cross a
  // batch boundary; declared and overflow properties both come from those rows.
  EdgeWorld w;
  w.declare("T", {"w"});
  std::vector<edge_testing::EdgeSpec> edges;
  for (int src = 1; src <= 250; ++src)
    for (int dst = 1; dst <= 10; ++dst)
      edges.emplace_back(id_of(src), id_of(0, dst), src * 10 + dst, false,
                         core::PropertyMap{{"w", core::PropertyValue::i64(src * dst)},
                                           {"extra", core::PropertyValue::i64(src)}});
  w.flush_table("T", edges, edge_testing::Sides::ForwardOnly);
  for (int node : {1, 103, 250}) {
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto snap = w.snapshot(nullptr, adjacency);
    const auto want = edge_lookup_via_sst(*snap, "T", id_of(node), EdgeDirection::Out);
    ASSERT_TRUE(want.has_value() && want->size() == 10u) << node;
    EXPECT_EQ((*want)[3].properties.at("w"), core::PropertyValue::i64(node * 4));
    EXPECT_EQ(edge_lookup_via_csr(*snap, "T", id_of(node), EdgeDirection::Out), want) << node;
    EXPECT_EQ(adjacency->size(), 0u);
  }
}

// A large type answers more lookups through ranged reads before its adjacency is built: a walk of
// a few hops from one node never pays for the whole type.
TEST(AdjacencyCache, ALargeTypeAllowsMoreRangedLookupsBeforeItBuilds) {
  EXPECT_EQ(ranged_lookups_before_build(0), kRangedLookupsBeforeBuild);
  EXPECT_EQ(ranged_lookups_before_build(10'000'000), 10'000'000 / kEdgesPerRangedLookup);
  EdgeWorld w;
  const int sources = 3 * static_cast<int>(kRangedLookupsBeforeBuild);
  const std::uint64_t per_source = kEdgesPerRangedLookup;  // so the type allows a lookup per source
  auto partner = [](std::uint64_t n) {
    std::array<std::uint8_t, 16> b{};
    b[0] = 0x80;
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return NodeId::from_bytes(b);
  };
  std::vector<edge_testing::EdgeSpec> edges;
  for (int src = 1; src <= sources; ++src)
    for (std::uint64_t dst = 1; dst <= per_source; ++dst)
      edges.emplace_back(id_of(src), partner(dst), (src - 1) * per_source + dst);
  w.flush_table("T", edges, edge_testing::Sides::ForwardOnly);
  auto adjacency = std::make_shared<AdjacencyCache>(1 << 30);
  auto snap = w.snapshot(nullptr, adjacency);
  for (int src = 1; src <= sources; ++src) {
    const auto got = edge_lookup_via_csr(*snap, "T", id_of(src), EdgeDirection::Out, false);
    ASSERT_TRUE(got.has_value() && got->size() == per_source) << src;
    EXPECT_EQ(adjacency->size(), 0u) << src;
  }
  ASSERT_TRUE(edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out, false).has_value());
  EXPECT_EQ(adjacency->size(), 1u);
}

TEST(EdgeCursorCache, GrowingCursorsPushOutTheLeastRecentlyUsedAndThenThemselves) {
  EdgeCursorCache cursors;
  const ObjectKey a{1, "ns/a.csr"}, b{1, "ns/b.csr"}, c{2, "ns/a.csr"};
  auto ca = cursors.get_or_create(a);
  auto cb = cursors.get_or_create(b);
  auto cc = cursors.get_or_create(c);  // another store: another cursor
  EXPECT_NE(ca, cc);
  EXPECT_EQ(cursors.get_or_create(a), ca);  // and `a` is now the most recently used
  const std::uint64_t one = ca->held_bytes();
  cursors.settle(a, *ca, 10 * one);
  cursors.settle(b, *cb, 10 * one);
  cursors.settle(c, *cc, 10 * one);
  EXPECT_EQ(cursors.bytes(), 3 * one);
  // Room for two: `b`, least recently used, goes; the one settling stays while others can go.
  cursors.settle(c, *cc, 2 * one);
  EXPECT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors.get_or_create(a), ca);
  cursors.settle(c, *cc, 0);
  EXPECT_EQ(cursors.size(), 0u);
  EXPECT_EQ(cursors.bytes(), 0u);
  // A cursor dropped meanwhile is not charged when it settles.
  cursors.settle(b, *cb, 10 * one);
  EXPECT_EQ(cursors.bytes(), 0u);
}

TEST(AdjacencyCache, AnAdjacencyPushesOutCursorsThatLeaveItNoRoom) {
  EdgeWorld w;
  w.flush_table("T", {{id_of(1), id_of(2), 1}});
  auto snap = w.snapshot(nullptr, std::make_shared<AdjacencyCache>(1));
  auto built = build_adjacency(*snap, "T", EdgeDirection::Out);
  ASSERT_TRUE(built.has_value());
  const std::uint64_t weight = built->weight();
  AdjacencyCache cache(weight + 100);  // beside the adjacency, less room than an empty cursor takes
  const ObjectKey key{1, "ns/x.csr"};
  auto cursor = cache.cursors().get_or_create(key);
  cache.cursors().settle(key, *cursor, cache.cursor_room());
  EXPECT_EQ(cache.used_bytes(), cursor->held_bytes());
  ASSERT_TRUE(cache.get_or_build(AdjacencyKey{1, std::make_shared<const std::string>("ns"), 1, "T", EdgeDirection::Out, "t\n"},
                                 [&] { return build_adjacency(*snap, "T", EdgeDirection::Out); })
                  .has_value());
  EXPECT_EQ(cache.cursors().size(), 0u);
  EXPECT_EQ(cache.used_bytes(), weight);
  EXPECT_EQ(cache.cursor_room(), 100u);
}

}  // namespace
}  // namespace korvel::read
