#include <arrow/api.h>
#include <gtest/gtest.h>

#include "korvel/read/row_group_reads.h"
#include "read_world.h"

namespace korvel::read {
namespace {

using core::PropertyValue;
using testing::dead;
using testing::live;
using testing::nid;
using testing::props;
using testing::ReadWorld;

std::shared_ptr<arrow::RecordBatch> batch_of(std::int64_t rows) {
  arrow::Int64Builder b;
  for (std::int64_t i = 0; i < rows; ++i) EXPECT_TRUE(b.Append(i).ok());
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  return arrow::RecordBatch::Make(schema, rows, {*b.Finish()});
}

TEST(SplitBatchesByRowGroup, CutsAtDeclaredCounts) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> batches;
    std::vector<std::int64_t> counts;
    std::vector<std::vector<std::int64_t>> expected;  // rows per piece, per group
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one to one", {3, 2}, {3, 2}, {{3}, {2}}, ""},
      {"a batch spanning two groups", {5}, {2, 3}, {{2}, {3}}, ""},
      {"empty batches skipped", {0, 4, 0}, {4}, {{4}}, ""},
      {"empty group in the middle", {2, 2}, {2, 0, 2}, {{2}, {}, {2}}, ""},
      {"trailing empty groups", {2}, {2, 0, 0}, {{2}, {}, {}}, ""},
      {"one row more", {4}, {3}, {}, "invariant violation: row-group split: decoded more rows than the footer declares"},
      {"one row fewer", {2}, {3}, {}, "invariant violation: row-group split: decoded fewer rows than the footer declares"},
      {"a group never reached", {2}, {2, 1}, {}, "invariant violation: row-group split: decoded fewer rows than the footer declares"},
  };
  for (const auto& c : cases) {
    Batches batches;
    for (auto n : c.batches) batches.push_back(batch_of(n));
    auto got = split_batches_by_counts(batches, c.counts);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().display(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().display();
    ASSERT_EQ(got->size(), c.expected.size()) << c.what;
    for (std::size_t g = 0; g < c.expected.size(); ++g) {
      std::vector<std::int64_t> rows;
      for (const auto& b : (*got)[g]) rows.push_back(b->num_rows());
      EXPECT_EQ(rows, c.expected[g]) << c.what << " group " << g;
    }
  }
}

TEST(BatchLookupNodes, AnswersInInputOrderAndFillsMemoAndCaches) {
  ReadWorld w;
  std::vector<testing::Version> rows;
  for (std::uint8_t i = 1; i <= 30; ++i) rows.push_back(live(nid(i), 1, {i % 2 ? "A" : "B"}, props({{"i", PropertyValue::i64(i)}})));
  rows.push_back(dead(nid(31), 1));
  w.add_table(rows, {.row_group_rows = 4});
  const base::Bytes table_bytes =
      w.memory().get(store::ObjectPath::from_text("g/sst/level0/t0.parquet"))->bytes;
  w.commit(live(nid(2), 1, {"A"}, props({{"i", PropertyValue::str("memtable")}})));  // equal lsn: memtable wins
  w.commit(live(nid(3), 5, {"A"}));
  w.commit(dead(nid(5), 5));

  for (std::uint64_t threshold : {kRangedReadThreshold, std::uint64_t{0}}) {
    auto caches = CacheSet::build(1 << 20, 1 << 20);
    auto node_cache = std::make_shared<NodeCache>(1 << 20);
    auto snap = w.snapshot(caches, node_cache);
    snap->set_ranged_read_threshold(threshold);
    const std::vector<core::NodeId> ids = {nid(7), nid(2), nid(7), nid(4), nid(5), nid(31), nid(99), nid(3), nid(7)};
    auto got = snap->batch_lookup_nodes("A", ids);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::vector<std::string> summary;
    for (const auto& a : *got)
      summary.push_back(!a ? "-" : a->properties.count("i") ? a->properties.at("i").debug() : "{}");
    EXPECT_EQ(summary, (std::vector<std::string>{"I64(7)", "Str(\"memtable\")", "I64(7)", "-", "-", "-", "-", "{}", "I64(7)"}))
        << threshold;
    EXPECT_EQ(node_cache->size(), 7u);  // distinct ids
    // A few ids of a table read by ranges are read from the pages that hold them, keeping no row
    // group; a table held whole has its groups decoded and kept.
    EXPECT_EQ(caches->stats().rg_inserts.load() > 0, threshold != 0) << threshold;
    // A batch of many ids decodes the row groups whole and keeps them.
    std::vector<core::NodeId> many;
    for (std::uint8_t i = 1; i <= 31; ++i) many.push_back(nid(i));
    ASSERT_TRUE(w.snapshot(caches)->batch_lookup_nodes("A", many).has_value());
    EXPECT_GT(caches->stats().rg_inserts.load(), 0u);

    // A second batch over the same row groups decodes nothing; single lookups find the memo.
    const auto inserts = caches->stats().rg_inserts.load();
    auto again = w.snapshot(caches);
    ASSERT_TRUE(again->batch_lookup_nodes("B", std::vector<core::NodeId>{nid(4), nid(8)}).has_value());
    EXPECT_EQ(caches->stats().rg_inserts.load(), inserts);
    EXPECT_EQ((*again->lookup_node("B", nid(4)))->properties.at("i"), PropertyValue::i64(4));

    // The fast path of a lookup by id answers from the cached row groups without the store.
    ASSERT_TRUE(w.memory().delete_object(store::ObjectPath::from_text("g/sst/level0/t0.parquet")).has_value());
    auto fast = w.snapshot(caches)->lookup_node_by_id(nid(8));
    ASSERT_TRUE(fast.has_value()) << fast.error().display();
    EXPECT_EQ((*fast)->properties.at("i"), PropertyValue::i64(8));
    w.put("sst/level0/t0.parquet", table_bytes);
  }
}

TEST(BatchLookupNodes, EmptyInputTouchesNothingAndFailuresLeaveNoMemo) {
  ReadWorld w;
  w.add_table({live(nid(1), 1, {"A"})});
  auto node_cache = std::make_shared<NodeCache>(1 << 20);
  auto snap = w.snapshot(nullptr, node_cache);
  EXPECT_TRUE(snap->batch_lookup_nodes("A", {})->empty());
  EXPECT_EQ(node_cache->counters().misses.load(), 0u);

  ASSERT_TRUE(w.memory().delete_object(store::ObjectPath::from_text("g/sst/level0/t0.parquet")).has_value());
  EXPECT_FALSE(snap->batch_lookup_nodes("A", std::vector<core::NodeId>{nid(1)}).has_value());
  EXPECT_EQ(node_cache->size(), 0u);
  EXPECT_FALSE(snap->lookup_node("A", nid(1)).has_value());  // nothing memoised: storage is asked again
}

}  // namespace
}  // namespace korvel::read
