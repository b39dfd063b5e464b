/*
 * Checks the reads that cover a whole edge type: the scan that returns its live edges, the count,
 * and the list of type names. The scan is expected in order of source and then destination, and
 * the count has to match its length on the same snapshot. Further tests show where the two part: a
 * record that cannot be parsed fails the scan but not the count. A deadline that has passed
 * matters only once a table is read.
 */
#include <gtest/gtest.h>

#include "edge_world.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/read_deadline.h"

namespace korvel::read {
namespace {

using core::NodeId;
using edge_testing::EdgeWorld;
using edge_testing::id_of;
using edge_testing::props;

struct Expected {
  NodeId src, dst;
  // As in the lookup tests, 0 stands for an edge without properties.
  std::int64_t w;
  std::uint64_t lsn;
};

// Runs the scan and the count on one snapshot, so that both are held to the same rules for
// tombstones and ties.
void expect_scan(const Snapshot& snap, const std::string& type, const std::vector<Expected>& expected) {
  std::vector<EdgeView> want;
  for (const auto& e : expected) want.push_back(EdgeView{type, e.src, e.dst, e.w ? props(e.w) : core::PropertyMap{}, e.lsn});
  auto scanned = scan_edge_type(snap, type);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
  EXPECT_EQ(*scanned, want);
  auto counted = count_edges_of_type(snap, type);
  ASSERT_TRUE(counted.has_value()) << counted.error().display();
  EXPECT_EQ(*counted, want.size());
}

TEST(EdgeScan, LastWriteWinsAcrossMemtableAndTables) {
  const NodeId a = id_of(1), b = id_of(2), c = id_of(0x7F), d = id_of(0x80);
  EdgeWorld w;
  w.declare("T", {"w"});
  w.flush_table("T", {{a, b, 1, false, props(1)}, {a, c, 2, true}, {b, a, 3, false, props(3)}, {c, d, 4, false, props(4)},
                      {d, c, 4, false, props(5)}});
  // Of the first table's edges, (c, d) is removed here by the tombstone at LSN 6 over 4, while (d,
  // c) meets a rival with the same LSN and another value.
  w.flush_table("T", {{c, d, 6, true}, {d, c, 4, false, props(50)}, {d, d, 7, false, props(7)}});
  w.tombstone("T", a, b, 8);              // hides a table edge
  w.upsert("T", a, c, 9, props(9));       // revives over a table tombstone
  w.upsert("T", b, a, 3, props(30));      // equal LSN: the memtable version
  w.upsert("T", b, b, 10, props(10), true);  // staged
  w.upsert("U", a, b, 11, props(11));
  // (d, c) ties at LSN 4 across tables: the earlier table in group order stays.
  expect_scan(*w.snapshot(), "T", {{a, c, 9, 9}, {b, a, 30, 3}, {b, b, 10, 10}, {d, c, 5, 4}, {d, d, 7, 7}});
  expect_scan(*w.snapshot(), "U", {{a, b, 11, 11}});
  expect_scan(*w.snapshot(), "NONE", {});
}

TEST(EdgeScan, UndeclaredTypeTakesPropertiesFromOverflow) {
  EdgeWorld w;
  w.flush_table("T", {{id_of(1), id_of(2), 1, false, props(4)}});
  expect_scan(*w.snapshot(), "T", {{id_of(1), id_of(2), 4, 1}});
  // Declared after the table was written: the stream is missing and the overflow still serves.
  w.declare("T", {"w"});
  // A fresh snapshot is needed to see the declaration, because each one copies the manifest when
  // it is made.
  expect_scan(*w.snapshot(), "T", {{id_of(1), id_of(2), 4, 1}});
}

TEST(EdgeScan, PassedDeadlineFailsOnlyWhenATableIsRead) {
  EdgeWorld w;
  w.flush_table("T", {{id_of(1), id_of(2), 1}});
  w.upsert("M", id_of(1), id_of(2), 2);
  // Set to the present moment, so it has been reached by the time the reads below check it.
  ScopedReadDeadline deadline(ReadClock::now());
  auto snap = w.snapshot();
  auto scanned = scan_edge_type(*snap, "T");
  ASSERT_FALSE(scanned.has_value());
  EXPECT_TRUE(scanned.error().is<core::StorageError::Timeout>());
  auto counted = count_edges_of_type(*snap, "T");
  ASSERT_FALSE(counted.has_value());
  EXPECT_TRUE(counted.error().is<core::StorageError::Timeout>());
  // M is in the memtable only, so no table has to be read and the passed deadline does not matter.
  EXPECT_EQ(count_edges_of_type(*snap, "M"), 1u);
  EXPECT_TRUE(scan_edge_type(*snap, "M").has_value());
}

TEST(EdgeScan, BadMemtableRecordFailsTheScanButNotTheCount) {
  EdgeWorld w;
  w.upsert_raw("T", id_of(1), id_of(2), 1, "{not json");
  auto snap = w.snapshot();
  auto scanned = scan_edge_type(*snap, "T");
  ASSERT_FALSE(scanned.has_value());
  EXPECT_TRUE(scanned.error().is<core::StorageError::Json>());
  // Counting needs the key and whether it is a tombstone, not the record's content.
  EXPECT_EQ(count_edges_of_type(*snap, "T"), 1u);
}

TEST(EdgeTypes, UnionOfSchemaMemtableStagedAndTableScopes) {
  EdgeWorld w;
  w.declare("DECLARED", {});
  // A type whose only entry is a tombstone is still listed, though it has no live edge.
  w.tombstone("GONE", id_of(1), id_of(2), 1);
  w.upsert("AB", id_of(1), id_of(2), 2);
  w.upsert("NEW", id_of(1), id_of(2), 3, {}, true);
  // Only the inverse table exists, so listing INV shows that inverse tables count as well.
  w.flush_table("INV", {{id_of(1), id_of(2), 1}}, edge_testing::Sides::InverseOnly);
  // A is a prefix of AB, and AB is in both the memtable and a table; each name must appear exactly
  // once.
  w.flush_table("A", {{id_of(1), id_of(2), 1}});
  w.flush_table("AB", {{id_of(1), id_of(2), 1}});
  // Sorts after the upper-case names, so the order is by bytes and not by alphabet regardless of
  // case.
  w.upsert("b", id_of(1), id_of(2), 4);
  EXPECT_EQ(edge_types(*w.snapshot()),
            (std::vector<std::string>{"A", "AB", "DECLARED", "GONE", "INV", "NEW", "b"}));
  EXPECT_TRUE(edge_types(*EdgeWorld().snapshot()).empty());
}

}  // namespace
}  // namespace korvel::read
