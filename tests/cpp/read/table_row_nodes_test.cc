#include "korvel/read/table_row_nodes.h"

#include <gtest/gtest.h>

#include "korvel/read/cache_set.h"
#include "read_world.h"

namespace korvel::read {
namespace {

using core::PropertyValue;
using testing::dead;
using testing::live;
using testing::nid;
using testing::props;
using testing::ReadWorld;

// Ten rows in row groups of four; row 3 is a tombstone, rows 6 and 7 carry a second label.
void ten_rows(ReadWorld& world) {
  std::vector<testing::Version> versions;
  for (std::uint8_t n = 0; n < 10; ++n) {
    if (n == 3) {
      versions.push_back(dead(nid(n), 100 + n));
      continue;
    }
    std::vector<std::string> labels{"A"};
    if (n == 6 || n == 7) labels.push_back("B");
    versions.push_back(live(nid(n), 100 + n, labels,
                            props({{"k", PropertyValue::i64(n)}, {"s", PropertyValue::str(std::string(n, 'x'))}})));
  }
  world.add_table(std::move(versions), {.row_group_rows = 4});
}

TEST(TableNodesAt, RowsReadAsLookupsReadThemInTheOrderAsked) {
  ReadWorld world;
  ten_rows(world);
  // Groups too small to hold anything and a derived budget too small for any group, ample
  // groups, and no cache set at all: the same nodes.
  for (auto caches : {CacheSet::build(64, 8), CacheSet::build(1 << 20, 1 << 20), std::shared_ptr<CacheSet>()}) {
    auto snap = world.snapshot(caches);
    const std::vector<std::uint64_t> rows{9, 0, 5, 5, 3, 6};
    auto got = table_nodes_at(*snap, 0, rows);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto expected = snap->lookup_node_by_id(nid(static_cast<std::uint8_t>(rows[i])));
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ((*got)[i], *expected) << "row " << rows[i];
    }
    EXPECT_FALSE((*got)[4].has_value());  // the tombstone
    EXPECT_EQ((*got)[5]->labels, (LabelSet{"A", "B"}));

    auto past = table_nodes_at(*snap, 0, std::vector<std::uint64_t>{10});
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().display(), "invariant violation: row 10 is past the end of table g/sst/level0/t0.parquet");
  }
}

TEST(TableNodesAt, GroupsTheRowGroupCacheCannotHoldAreKeptInTheDerivedCacheWhenThereIsRoom) {
  ReadWorld world;
  ten_rows(world);
  auto caches = CacheSet::build(1 << 20, 8);
  auto snap = world.snapshot(caches);
  ASSERT_TRUE(table_nodes_at(*snap, 0, std::vector<std::uint64_t>{1, 9}).has_value());
  EXPECT_EQ(caches->derived().size(), 2u);  // groups 0 and 2
  const auto hits = caches->derived().hits();
  ASSERT_TRUE(table_nodes_at(*snap, 0, std::vector<std::uint64_t>{2}).has_value());
  EXPECT_EQ(caches->derived().hits(), hits + 1);
  EXPECT_EQ(caches->derived().size(), 2u);

  // With the derived budget full, a further group is not kept and evicts nothing.
  auto full = CacheSet::build(1 << 20, 8);
  full->derived().insert("other", std::make_shared<const int>(1), full->derived().budget() - 16);
  auto snap2 = world.snapshot(full);
  ASSERT_TRUE(table_nodes_at(*snap2, 0, std::vector<std::uint64_t>{5}).has_value());
  EXPECT_EQ(full->derived().size(), 1u);
  EXPECT_NE(full->derived().get<int>("other"), nullptr);

  // A group the row-group cache holds is not kept twice.
  auto roomy = CacheSet::build(1 << 20, 1 << 20);
  auto snap3 = world.snapshot(roomy);
  ASSERT_TRUE(table_nodes_at(*snap3, 0, std::vector<std::uint64_t>{5}).has_value());
  EXPECT_EQ(roomy->derived().size(), 0u);
}


TEST(TableNodesAt, AGroupThatNoCacheHoldsWholeIsKeptAsSlicesAndReadFromThem) {
  // One group of 40 rows of 200-byte strings: several KiB, above the row-group cache's budget;
  // the slices of the rows read are kept.
  ReadWorld world;
  std::vector<testing::Version> versions;
  for (std::uint8_t n = 0; n < 40; ++n)
    versions.push_back(n == 17 ? dead(nid(n), 100 + n)
                               : live(nid(n), 100 + n, {"A"},
                                      props({{"k", PropertyValue::i64(n)}, {"s", PropertyValue::str(std::string(200, 'a' + n % 26))}})));
  world.add_table(std::move(versions), {.row_group_rows = 64});
  auto caches = CacheSet::build(1 << 20, 4096);
  caches->derived().insert("other", std::make_shared<const int>(1), caches->derived().budget() - 16);
  const std::vector<std::uint64_t> rows{39, 0, 17, 21, 21, 5};
  auto plain = world.snapshot(nullptr);
  auto check = [&](const std::shared_ptr<CacheSet>& set) {
    auto got = table_nodes_at(*world.snapshot(set), 0, rows);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto expected = plain->lookup_node_by_id(nid(static_cast<std::uint8_t>(rows[i])));
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ((*got)[i], *expected) << "row " << rows[i];
    }
  };
  check(caches);
  const auto slices = caches->row_group_cache().size();
  EXPECT_GT(slices, 1u);
  EXPECT_EQ(caches->derived().size(), 1u);  // the group was not kept there
  EXPECT_LE(caches->row_group_cache().usage(), 4096u);
  // A later read finds every row in the slices and decodes nothing.
  const auto inserts = caches->stats().rg_inserts.load();
  check(caches);
  EXPECT_EQ(caches->stats().rg_inserts.load(), inserts);
  EXPECT_EQ(caches->row_group_cache().size(), slices);
}

}  // namespace
}  // namespace korvel::read
