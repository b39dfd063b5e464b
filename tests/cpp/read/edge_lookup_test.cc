/*
 * Checks that the routes for reading one node's edges of one type agree: through the edge tables,
 * through the adjacency route, and as bare partner ids. Most tests build an EdgeWorld, take a
 * snapshot with or without caches, and compare the routes with each other or with a hand-written
 * list. Results are compared as ordered vectors, so partner order counts as much as content. The
 * rest pins the environment switch, the bloom skip, the cache counters and which failure a read
 * reports. Writes and flushes come before the snapshot that has to show them.
 */
#include <gtest/gtest.h>

#include "edge_world.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/expansion.h"
#include "korvel/read/partner_list.h"

namespace korvel::read {
namespace {

using core::NodeId;
using edge_testing::EdgeSpec;
using edge_testing::EdgeWorld;
using edge_testing::id_of;
using edge_testing::props;
using edge_testing::ScopedEnv;

struct Expected {
  // The other end of the edge: the destination for an outgoing lookup, the source for an incoming
  // one.
  NodeId partner;
  std::int64_t w;  // the property's value; 0 for an edge written without one
  std::uint64_t lsn;
};

// The routes that must agree on every lookup, with the adjacency in play or not.
void expect_routes(const EdgeWorld& world, const std::string& type, NodeId node, EdgeDirection direction,
                   const std::vector<Expected>& expected) {
  std::vector<EdgeView> want;
  std::vector<NodeId> want_ids;
  for (const auto& e : expected) {
    // Only the partner is listed, so the direction decides which end the looked-up node takes:
    // node 0x60 incoming with partner n becomes src n, dst 0x60.
    const bool out = direction == EdgeDirection::Out;
    want.push_back(EdgeView{type, out ? node : e.partner, out ? e.partner : node, e.w ? props(e.w) : core::PropertyMap{},
                            e.lsn});
    want_ids.push_back(e.partner);
  }
  // Shared by both cache rounds below, so the second round runs against whatever the first one
  // left in it and must still give the same answers.
  auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
  // First without a cache set, then with one: caching may change the cost of a lookup but not its
  // result.
  for (auto caches : {std::shared_ptr<CacheSet>(), CacheSet::build(1 << 20, 1 << 20)}) {
    auto plain = world.snapshot(caches);
    auto with_adjacency = world.snapshot(caches, adjacency);
    for (const Snapshot* snap : {plain.get(), with_adjacency.get()}) {
      SCOPED_TRACE(snap->adjacency_cache() ? "adjacency" : "tables");
      auto sst = edge_lookup_via_sst(*snap, type, node, direction);
      // ASSERT leaves this helper only, so the calling test still goes on to its next lookup. It
      // also guards the dereference on the next line.
      ASSERT_TRUE(sst.has_value()) << sst.error().display();
      EXPECT_EQ(*sst, want);
      auto csr = edge_lookup_via_csr(*snap, type, node, direction);
      ASSERT_TRUE(csr.has_value()) << csr.error().display();
      EXPECT_EQ(*csr, want);
      auto ids = sorted_partners(*snap, type, node, direction);
      ASSERT_TRUE(ids.has_value()) << ids.error().display();
      EXPECT_EQ(*ids, want_ids);
    }
  }
}

// n has edges in two tables, the committed memtable and the staged overlay.
EdgeWorld layered_world() {
  const NodeId n = id_of(0x10);
  EdgeWorld w;
  w.declare("T", {"w"});
  // The lowest layer. 0x60 is not touched by a later layer, so it has to come through unchanged as
  // 8 at LSN 8.
  w.flush_table("T", {
                         {n, id_of(0x7F), 2, false, props(1)},
                         {n, id_of(0x80), 3, true, {}},
                         {n, id_of(0x20), 4, false, props(3)},
                         {n, id_of(0x30), 5, false, props(4)},
                         {n, id_of(0x40), 5, false, props(5)},
                         {n, id_of(0x50), 6, false, props(6)},
                         {n, id_of(0x60), 8, false, props(8)},
                     });
  // A second flush over the first: the tombstone at LSN 9 removes 0x40 (LSN 5), and 0x50 moves
  // from 6 to 7. It also adds a self-loop on n and the one edge that reaches n from another node.
  w.flush_table("T", {
                         {n, id_of(0x40), 9, true, {}},
                         {n, id_of(0x50), 7, false, props(7)},
                         {n, n, 12, false, props(12)},
                         {id_of(0x05), n, 13, false, props(13)},
                     });
  w.tombstone("T", n, id_of(0x7F), 10);             // hides an older table edge
  w.upsert("T", n, id_of(0x80), 11, props(2));      // revives over a table tombstone
  w.upsert("T", n, id_of(0x20), 4, props(30));      // equal LSN: the memtable decides
  w.tombstone("T", n, id_of(0x30), 5);              // equal LSN tombstone decides too
  w.upsert("T", n, id_of(0xF0), 20, props(9), true);  // staged
  w.upsert("t", n, id_of(0x99), 21, props(1));      // another type by case
  return w;
}

TEST(EdgeLookup, LastWriteWinsAcrossMemtableTablesAndStagedWrites) {
  const EdgeWorld w = layered_world();
  const NodeId n = id_of(0x10);
  // Six partners survive. 0x7F, 0x30 and 0x40 are gone through tombstones, 0x20 reads 30 and not 3
  // because the memtable wins the tie at LSN 4, and 0x80 is back with the value from LSN 11. The
  // order is that of unsigned id bytes: with signed ones 0x80 and 0xF0 would come first.
  expect_routes(w, "T", n, EdgeDirection::Out,
                {{n, 12, 12}, {id_of(0x20), 30, 4}, {id_of(0x50), 7, 7}, {id_of(0x60), 8, 8}, {id_of(0x80), 2, 11},
                 {id_of(0xF0), 9, 20}});
  // Incoming: partners are sources; the self-loop shows on both sides.
  expect_routes(w, "T", n, EdgeDirection::In, {{id_of(0x05), 13, 13}, {n, 12, 12}});
  expect_routes(w, "T", id_of(0x60), EdgeDirection::In, {{n, 8, 8}});
  // A node without edges, like a type without any, gives an empty list and not an error.
  expect_routes(w, "T", id_of(0x11), EdgeDirection::Out, {});
  expect_routes(w, "NONE", n, EdgeDirection::Out, {});
  expect_routes(w, "t", n, EdgeDirection::Out, {{id_of(0x99), 1, 21}});
}

// Records the answers while the edges are in the memtable, then moves the same edges into tables
// and expects equal answers. Property storage is what could differ between the two places.
TEST(EdgeLookup, FlushedEdgesKeepTheirPropertiesOnEveryRoute) {
  const NodeId a = id_of(1), b = id_of(2), c = id_of(3);
  EdgeWorld w;
  w.declare("T", {"w"});
  // Only w is declared, so a table keeps it in a declared cell while name goes to the overflow
  // text. The edge a to c has nothing but an undeclared property, and b to a has none, which
  // covers the mixed, overflow-only and empty cases.
  const core::PropertyMap rich = {{"w", core::PropertyValue::i64(5)}, {"name", core::PropertyValue::str("x")}};
  w.upsert("T", a, b, 1, rich);
  w.upsert("T", a, c, 2, {{"only", core::PropertyValue::str("overflow")}});
  w.upsert("T", b, a, 3);
  auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
  auto before_out = out_edges(*w.snapshot(nullptr, adjacency), "T", a);
  auto before_in = in_edges(*w.snapshot(nullptr, adjacency), "T", a);
  ASSERT_TRUE(before_out && before_in);
  ASSERT_EQ(before_out->size(), 2u);
  EXPECT_EQ((*before_out)[0].properties, rich);

  // The LSNs repeat those of the upserts above, because an EdgeView carries its LSN and the
  // comparison with the earlier answers includes it.
  w.flush_table("T", {{a, b, 1, false, rich}, {a, c, 2, false, {{"only", core::PropertyValue::str("overflow")}}},
                      {b, a, 3, false, {}}});
  // Without this the memtable would still hold the same edges and the comparison below would not
  // depend on the tables.
  w.clear_memtable();
  for (auto caches : {std::shared_ptr<CacheSet>(), CacheSet::build(1 << 20, 1 << 20)}) {
    // The adjacency cache is the one already used before the flush, so an answer built then must
    // not spoil the reads made now.
    auto snap = w.snapshot(caches, adjacency);
    EXPECT_EQ(out_edges(*snap, "T", a), before_out);
    EXPECT_EQ(in_edges(*snap, "T", a), before_in);
    // Asked without properties, the adjacency route leaves table edges bare.
    auto bare = expand(*snap, a, "T", kExpandOut, false);
    ASSERT_TRUE(bare.has_value());
    ASSERT_EQ(bare->size(), 2u);
    EXPECT_TRUE((*bare)[0].properties.empty());
    EXPECT_EQ(expand(*snap, a, "T", kExpandOut, true), before_out);
  }
}

// Tells the routes apart by their trace in the adjacency cache: an entry appears when the
// adjacency is used, and none when it is switched off. The answers have to be the same either way.
TEST(EdgeLookup, AdjacencySwitchIsReadOnEveryCall) {
  const EdgeWorld w = layered_world();
  struct Case {
    std::optional<std::string> value;
    bool adjacency;
  };
  // Of these values just the exact text "0" switches the adjacency off; "00", " 0", "false", the
  // empty text and an unset variable leave it on.
  for (const Case& c : {Case{"0", false}, Case{"00", true}, Case{" 0", true}, Case{"false", true}, Case{"", true},
                        Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("KORVEL_ADJACENCY", c.value);
    // A new cache for each case, so that the size checked at the end counts this case's entries
    // alone.
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto snap = w.snapshot(nullptr, adjacency);
    auto via_csr = out_edges(*snap, "T", id_of(0x10));
    auto ids = sorted_partners(*snap, "T", id_of(0x10), EdgeDirection::Out);
    ASSERT_TRUE(via_csr && ids);
    EXPECT_EQ(via_csr, edge_lookup_via_sst(*snap, "T", id_of(0x10), EdgeDirection::Out));
    EXPECT_EQ(ids->size(), via_csr->size());
    // One entry, not two, after both calls: the lookup and the partner list for the same node,
    // type and direction share it.
    EXPECT_EQ(adjacency->size(), c.adjacency ? 1u : 0u);
  }
}

TEST(EdgeLookup, BloomSidecarSkipsTablesWithoutTheNode) {
  EdgeWorld w;
  const auto positions = w.flush_table("T", {{id_of(1), id_of(2), 1}, {id_of(9), id_of(2), 2}});
  // The side-car names id 9 but not id 1, although the table has edges of both. An empty answer
  // for id 1 therefore shows that the filter was asked and the table was skipped.
  w.attach_bloom(positions[0], {id_of(9)});
  w.remove_object(positions[0]);  // a fetch would fail
  // Taken after the side-car is attached, since a snapshot copies the manifest as it is then. It
  // has no caches that could stand in for the removed object.
  auto snap = w.snapshot();
  auto skipped = edge_lookup_via_sst(*snap, "T", id_of(1), EdgeDirection::Out);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().display();
  EXPECT_TRUE(skipped->empty());
  EXPECT_TRUE(sorted_partners(*snap, "T", id_of(1), EdgeDirection::Out).has_value());
  // The side-car lets id 9 through, so the missing table is fetched.
  auto fetched = edge_lookup_via_sst(*snap, "T", id_of(9), EdgeDirection::Out);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().is<core::StorageError::ObjectStore>());
}

TEST(EdgeLookup, ReadersAndStreamsAreCachedPerTable) {
  EdgeWorld w;
  w.flush_table("T", {{id_of(1), id_of(2), 1, false, props(1)}, {id_of(1), id_of(3), 2, false, props(2)}});
  auto caches = CacheSet::build(1 << 20, 1 << 20);
  auto snap = w.snapshot(caches);
  // The first lookup misses and fills the reader and stream caches, and the second is served from
  // them. That gives one miss, one insert and one hit for each.
  ASSERT_TRUE(edge_lookup_via_sst(*snap, "T", id_of(1), EdgeDirection::Out).has_value());
  ASSERT_TRUE(edge_lookup_via_sst(*snap, "T", id_of(1), EdgeDirection::Out).has_value());
  const CacheStats& s = caches->stats();
  EXPECT_EQ(s.edge_reader_misses, 1u);
  EXPECT_EQ(s.edge_reader_hits, 1u);
  EXPECT_EQ(s.edge_reader_inserts, 1u);
  EXPECT_EQ(s.edge_stream_misses, 1u);
  EXPECT_EQ(s.edge_stream_hits, 1u);
  EXPECT_EQ(s.edge_stream_inserts, 1u);
  EXPECT_EQ(s.sst_misses, 1u);  // fetched once, then the opened reader serves
}

TEST(EdgeLookup, ABadPropertyCellOfARunFailsEveryRouteAlike) {
  // An answer made of one table's run decodes its cells late, edge by edge; the failure of a bad
  // cell is the same and still comes before that of a later table that cannot be read.
  const NodeId n = id_of(1);
  for (const bool later_table_damaged : {false, true}) {
    SCOPED_TRACE(later_table_damaged);
    EdgeWorld w;
    std::vector<EdgeSpec> edges = {
        {n, id_of(2), 1, false, props(1)}, {n, id_of(3), 1}, {n, id_of(4), 1, false, props(4)}};
    // Set after construction, as the constructor takes no raw text. The neighbours on both sides
    // stay readable, so the failure comes from this one cell.
    edges[1].raw_overflow = "{not json";
    const auto older = w.flush_table("T", {{n, id_of(5), 1, false, props(5)}});
    w.flush_table("T", edges);
    // The manifest goes on listing the table, so a read that gets to it finds bytes that are no
    // table. The result must still be the Json failure.
    if (later_table_damaged) w.overwrite_object(older[0], "not an edge table");
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto snap = w.snapshot(nullptr, adjacency);
    const auto sst = edge_lookup_via_sst(*snap, "T", n, EdgeDirection::Out);
    ASSERT_FALSE(sst.has_value());
    EXPECT_TRUE(sst.error().is<core::StorageError::Json>()) << sst.error().display();
    const auto csr = edge_lookup_via_csr(*snap, "T", n, EdgeDirection::Out);
    ASSERT_FALSE(csr.has_value());
    // Comparing the text as well as the kind shows that both routes report the same failure.
    EXPECT_EQ(csr.error().display(), sst.error().display());
  }
  EdgeWorld w;
  std::vector<EdgeSpec> edges = {{n, id_of(2), 1, false, props(1)}, {n, id_of(3), 1}};
  edges[1].raw_overflow = "{not json";
  w.flush_table("T", edges);
  auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
  auto snap = w.snapshot(nullptr, adjacency);
  const auto sst = edge_lookup_via_sst(*snap, "T", n, EdgeDirection::Out);
  ASSERT_FALSE(sst.has_value());
  // Building the answer succeeds where the table route failed, because a run does not decode its
  // cells until an edge is viewed.
  auto answer = edge_lookup_answer(*snap, "T", n, EdgeDirection::Out);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  const auto* run = std::get_if<EdgeRun>(&*answer);
  ASSERT_NE(run, nullptr);
  // The size counts rows without decoding them, so the bad one is included; view(0) works and only
  // view(1) fails.
  ASSERT_EQ(run->size(), 2u);
  EXPECT_EQ(run->view(0), (EdgeView{"T", n, id_of(2), props(1), 1}));
  ASSERT_FALSE(run->view(1).has_value());
  EXPECT_EQ(run->view(1).error().display(), sst.error().display());
}

TEST(EdgeLookup, FailuresEndTheRead) {
  {
    EdgeWorld w;
    const auto positions = w.flush_table("T", {{id_of(1), id_of(2), 1}});
    w.overwrite_object(positions[0], "not an edge table");
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto snap = w.snapshot(nullptr, adjacency);
    // Both lookups are finished before the loop body first runs, and both use the same adjacency
    // cache.
    for (auto got : {edge_lookup_via_sst(*snap, "T", id_of(1), EdgeDirection::Out),
                     edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out)}) {
      ASSERT_FALSE(got.has_value());
      const auto* c = got.error().get_if<core::StorageError::Corrupted>();
      ASSERT_NE(c, nullptr) << got.error().display();
      // The 17 bytes are the length of the text that replaced the table, and the path is that of
      // the forward table, the one an outgoing lookup reads.
      EXPECT_EQ(got.error().display(),
                "corrupted artefact at " + w.object_path(positions[0]) + ": edge SST header truncated (17 bytes)");
    }
    EXPECT_EQ(adjacency->size(), 0u);  // a failed build caches nothing
    // A size of zero could also follow an insert and an eviction; the insert counter rules that
    // out.
    EXPECT_EQ(adjacency->counters().inserts, 0u);
  }
  {
    EdgeWorld w;
    w.upsert_raw("T", id_of(1), id_of(2), 1, "{not json");
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto snap = w.snapshot(nullptr, adjacency);
    for (auto got : {edge_lookup_via_sst(*snap, "T", id_of(1), EdgeDirection::Out),
                     edge_lookup_via_csr(*snap, "T", id_of(1), EdgeDirection::Out)}) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is<core::StorageError::Json>());
    }
    // Another node's bad record does not matter, and partner lists parse no record.
    EXPECT_TRUE(edge_lookup_via_sst(*snap, "T", id_of(3), EdgeDirection::Out).has_value());
    EXPECT_EQ(sorted_partners(*snap, "T", id_of(1), EdgeDirection::Out), std::vector<NodeId>{id_of(2)});
  }
}

TEST(Expand, BothWaysListsASelfLoopOnce) {
  const NodeId n = id_of(5), m = id_of(6);
  EdgeWorld w;
  // The self-loop is both an outgoing and an incoming edge of n, so joining the two directions
  // would list it twice.
  w.flush_table("T", {{n, n, 1}, {n, m, 2}, {m, n, 3}});
  auto snap = w.snapshot(nullptr, std::make_shared<AdjacencyCache>(1 << 20));
  // All three values ask for both directions, even one as far out as 200.
  for (std::uint8_t direction : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{200}}) {
    for (bool with_properties : {false, true}) {
      auto got = expand(*snap, n, "T", direction, with_properties);
      ASSERT_TRUE(got.has_value());
      std::vector<std::pair<NodeId, NodeId>> pairs;
      for (const auto& v : *got) pairs.emplace_back(v.src, v.dst);
      // Outgoing edges come first, then the incoming ones without the loop: two out plus two in,
      // less one, makes three.
      EXPECT_EQ(pairs, (std::vector<std::pair<NodeId, NodeId>>{{n, n}, {n, m}, {m, n}}));
    }
  }
  auto in = expand(*snap, n, "T", kExpandIn, false);
  ASSERT_TRUE(in.has_value());
  // Asked for incoming edges alone, the loop is kept: n to n and m to n.
  EXPECT_EQ(in->size(), 2u);
}

}  // namespace
}  // namespace korvel::read
