/*
 * Checks which row groups a node table scan leaves out because of their statistics, and what it
 * returns for the rest. The first tests call the predicate and scalar ordering functions directly
 * on hand-made statistics. The fixture tests each write six rows to a table in memory, open it and
 * scan it, either whole or batch by batch. Predicates choose row groups and don't filter rows, so
 * a group that is kept comes back with its non-matching rows too. The last test covers a table
 * whose property has no column of its own.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "korvel/table/node_scan.h"
#include "korvel/table/node_scan_batches.h"
#include "korvel/table/node_stat_order.h"
#include "korvel/table/node_writer.h"
#include "korvel/table/parquet_write_settings.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::DataType;
using core::DataTypeKind;
using core::PropertyValue;
using core::StatScalar;
using Kind = PropertyPredicate::Kind;
using namespace testing;

PropertyPredicate pred(Kind kind, std::vector<StatScalar> literals = {}) {
  return PropertyPredicate{"age", kind, std::move(literals)};
}

// Leaving out both bounds stands for a column without recorded bounds. A null count of zero rules
// out IsNull only when bounds are there too.
core::PropertyColumnStats range(std::optional<StatScalar> min, std::optional<StatScalar> max, std::uint64_t nulls = 0) {
  return core::PropertyColumnStats{"age", nulls, std::move(min), std::move(max), std::nullopt};
}

// Where the statistics can't decide (no bounds, a literal of another kind, another property, an
// unrecorded null count), the group must be kept: reading it needlessly costs time, but dropping
// it wrongly would lose rows.
TEST(PredicateMayMatchStats, PruningTable) {
  const auto i64 = StatScalar::int64;
  const auto ten_twenty = range(i64(10), i64(20));
  struct Case {
    PropertyPredicate predicate;
    core::PropertyColumnStats stats;
    // False means that no row of the group can match; true means only that the statistics don't
    // rule a match out.
    bool may_match;
  };
  // With bounds 10 to 20, Lt 10 is ruled out because nothing lies below the minimum, while Le 10
  // can be met by the minimum itself; Gt 20 and Ge 20 mirror this at the maximum. In {1, 30} is
  // kept although neither value is in range, as the span 1 to 30 overlaps 10 to 20; the span 1 to
  // 2 doesn't. Lt NaN is dropped because no number is less than NaN.
  const Case cases[] = {
      {pred(Kind::Eq, {i64(5)}), ten_twenty, false},
      {pred(Kind::Eq, {i64(15)}), ten_twenty, true},
      {pred(Kind::Lt, {i64(10)}), ten_twenty, false},
      {pred(Kind::Le, {i64(10)}), ten_twenty, true},
      {pred(Kind::Gt, {i64(20)}), ten_twenty, false},
      {pred(Kind::Ge, {i64(20)}), ten_twenty, true},
      {pred(Kind::In, {i64(1), i64(30)}), ten_twenty, true},
      {pred(Kind::In, {i64(1), i64(2)}), ten_twenty, false},
      {pred(Kind::In, {}), ten_twenty, false},
      {pred(Kind::In, {i64(1), StatScalar::utf8("x")}), ten_twenty, true},
      {pred(Kind::Eq, {StatScalar::int32(5)}), ten_twenty, true},  // incomparable kinds may match
      {pred(Kind::Lt, {StatScalar::int32(5)}), ten_twenty, true},
      {pred(Kind::IsNull), ten_twenty, false},
      {pred(Kind::IsNull), range(i64(10), i64(20), 3), true},
      {pred(Kind::IsNull), range(std::nullopt, std::nullopt), true},
      {pred(Kind::IsNull), range(i64(10), i64(20), UINT64_MAX), true},  // null count not recorded
      {pred(Kind::IsNotNull), ten_twenty, true},
      {pred(Kind::Eq, {StatScalar::float64(NAN)}), range(StatScalar::float64(1.0), StatScalar::float64(2.0)), true},
      {pred(Kind::Lt, {StatScalar::float64(NAN)}), range(StatScalar::float64(1.0), StatScalar::float64(2.0)), false},
      {pred(Kind::Eq, {i64(5)}), range(std::nullopt, std::nullopt), true},
      {PropertyPredicate{"other", Kind::Eq, {i64(5)}}, ten_twenty, true},  // a record of another property
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(predicate_may_match_stats(cases[i].predicate, cases[i].stats), cases[i].may_match) << "case " << i;
}

TEST(StatScalarOrder, KindsBytesAndBounds) {
  EXPECT_EQ(order_stat_scalars(StatScalar::utf8("a"), StatScalar::large_utf8("a")), StatOrder::Incomparable);
  // When one byte string is a prefix of the other, the shorter one sorts first.
  EXPECT_EQ(order_stat_scalars(StatScalar::binary({1}), StatScalar::binary({1, 0})), StatOrder::Less);
  // The first bytes decide: 0xC3 is 195 unsigned, above 122 for "z". Compared as signed chars it
  // would be negative and the order would flip.
  EXPECT_EQ(order_stat_scalars(StatScalar::utf8("\xC3\xA9"), StatScalar::utf8("z")), StatOrder::Greater);  // unsigned bytes
  EXPECT_EQ(order_stat_scalars(StatScalar::boolean(false), StatScalar::boolean(true)), StatOrder::Less);
  EXPECT_EQ(order_stat_scalars(StatScalar::date32(-1), StatScalar::date32(0)), StatOrder::Less);
  EXPECT_FALSE(compare_stat_scalars(StatScalar::float64(NAN), StatScalar::float64(1.0)));
  // The two integer kinds aren't widened to a common one, so even 1 and 2 don't compare here.
  EXPECT_FALSE(compare_stat_scalars(StatScalar::int32(1), StatScalar::int64(2)));
  EXPECT_TRUE(compare_stat_scalars(StatScalar::int64(1), StatScalar::int64(2)));

  const std::vector<StatScalar> values = {StatScalar::int64(5), StatScalar::int64(-2), StatScalar::int64(9)};
  auto bounds = stat_scalar_bounds(values);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->first, StatScalar::int64(-2));
  EXPECT_EQ(bounds->second, StatScalar::int64(9));
  // One literal of another kind leaves the whole list without bounds, which agrees with the mixed
  // In case above being kept.
  const std::vector<StatScalar> mixed = {StatScalar::int64(5), StatScalar::utf8("x")};
  EXPECT_FALSE(stat_scalar_bounds(mixed).has_value());
}

class NodeScan : public ::testing::Test {
 protected:
  // The row limit has to be in the environment only while the table is written; env puts the old
  // value back when SetUp returns.
  void SetUp() override {
    // Six nodes in row groups of two: ages 10..15, so group g holds ages 10+2g and 11+2g.
    ScopedEnv env(kRowGroupRowsEnv.data(), "2");
    label_ = core::LabelDef{"P", {prop("age", t(DataTypeKind::Int64)), prop("emb", DataType::float_vector(2))}};
    std::vector<MemtableNodeRow> rows;
    for (std::int64_t i = 0; i < 6; ++i)
      rows.push_back(live_row(i, {{"age", PropertyValue::i64(10 + i)}, {"emb", PropertyValue::vec({1, 2})}}));
    auto written = write_node_sst(label_, rows);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto opened = open_node_sst(label_, written->bytes_);
    ASSERT_TRUE(opened.has_value());
    table_ = std::move(*opened);
  }

  // A projection of nullopt gives the full set of columns, while an empty list gives the engine
  // columns alone.
  std::vector<std::shared_ptr<arrow::RecordBatch>> scan(const std::vector<PropertyPredicate>& predicates,
                                                        std::optional<std::vector<std::string>> projection = std::nullopt) {
    auto batches = scan_node_sst(table_, predicates, projection);
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    // EXPECT_TRUE doesn't stop the test, so a failed scan still has to return something: an empty
    // list.
    return batches ? *batches : std::vector<std::shared_ptr<arrow::RecordBatch>>{};
  }

  // Joins the ages in batch order, so a comparison checks both which groups were read and their
  // order. The scan must include the age column.
  static std::vector<std::int64_t> ages(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
    std::vector<std::int64_t> out;
    for (const auto& b : batches) {
      auto col = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("prop_age"));
      for (std::int64_t i = 0; i < col->length(); ++i) out.push_back(col->Value(i));
    }
    return out;
  }

  // Takes the names from the first batch, so a scan without batches gives an empty list.
  static std::vector<std::string> columns(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
    std::vector<std::string> out;
    if (!batches.empty())
      for (const auto& f : batches.front()->schema()->fields()) out.push_back(f->name());
    return out;
  }

  core::LabelDef label_;
  OpenedNodeSst table_;
};

TEST_F(NodeScan, SkipsRowGroupsTheStatisticsRuleOut) {
  EXPECT_EQ(ages(scan({})), (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15}));
  // 13 is in the middle group, and 12 comes back with it.
  EXPECT_EQ(ages(scan({pred(Kind::Eq, {StatScalar::int64(13)})})), (std::vector<std::int64_t>{12, 13}));
  // Both predicates must hold: Ge 13 drops the group 10 to 11, and Lt 14 drops the group 14 to 15.
  EXPECT_EQ(ages(scan({pred(Kind::Ge, {StatScalar::int64(13)}), pred(Kind::Lt, {StatScalar::int64(14)})})),
            (std::vector<std::int64_t>{12, 13}));
  EXPECT_TRUE(scan({pred(Kind::Gt, {StatScalar::int64(15)})}).empty());
  EXPECT_TRUE(scan({pred(Kind::IsNull)}).empty());
  // An empty In list matches nothing whatever the property, so no statistics are needed to skip
  // every group.
  EXPECT_TRUE(scan({PropertyPredicate{"undeclared", Kind::In, {}}}).empty());
  // A property without a typed column has no statistics: nothing is skipped.
  EXPECT_EQ(ages(scan({PropertyPredicate{"undeclared", Kind::Eq, {StatScalar::int64(1)}}})).size(), 6u);
}

TEST_F(NodeScan, ProjectionKeepsEngineColumnsInTableOrder) {
  const std::vector<std::string> engine = {"node_id", "tombstone", "lsn", "__labels", "__overflow_json", "__schema_version"};
  EXPECT_EQ(columns(scan({}, std::vector<std::string>{})), engine);
  EXPECT_EQ(columns(scan({}, std::vector<std::string>{"nope"})), engine);
  // A name given twice yields one column, placed where the table has it.
  EXPECT_EQ(columns(scan({}, std::vector<std::string>{"emb", "emb"})),
            (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "prop_emb", "__overflow_json",
                                      "__schema_version"}));
  EXPECT_EQ(columns(scan({})).size(), 8u);
  auto emb = scan({}, std::vector<std::string>{"emb"}).front()->GetColumnByName("prop_emb");
  EXPECT_EQ(emb->type_id(), arrow::Type::FIXED_SIZE_LIST);
}

TEST_F(NodeScan, BatchReaderGivesTheScanOneBatchAtATime) {
  // The three predicate lists keep three, two and no row groups, so the last reader is at its end
  // on the first call.
  for (const auto& predicates : {std::vector<PropertyPredicate>{}, std::vector{pred(Kind::Ge, {StatScalar::int64(12)})},
                                 std::vector{pred(Kind::Gt, {StatScalar::int64(15)})}}) {
    auto reader = NodeSstBatchReader::open(table_, predicates, std::vector<std::string>{"age"});
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    std::vector<std::shared_ptr<arrow::RecordBatch>> read;
    for (;;) {
      auto batch = reader->next();
      ASSERT_TRUE(batch.has_value()) << batch.error().display();
      // A null batch in a successful result marks the end; a failure arrives as an error instead.
      if (!*batch) break;
      read.push_back(std::move(*batch));
    }
    const auto whole = scan(predicates, std::vector<std::string>{"age"});
    EXPECT_EQ(ages(read), ages(whole));
    // ages() hides where batches begin and end, so their number is compared as well.
    EXPECT_EQ(read.size(), whole.size());
    auto after_end = reader->next();
    ASSERT_TRUE(after_end.has_value());
    EXPECT_EQ(*after_end, nullptr);
  }
  // A reader left after its first batch reads no further.
  auto reader = NodeSstBatchReader::open(table_, {}, std::nullopt);
  ASSERT_TRUE(reader.has_value());
  auto first = reader->next();
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(ages({*first}).front(), 10);
}

TEST(NodeScanOfFlushTable, EngineColumnsOnlyNeverSkip) {
  auto written = write_node_sst(core::LabelDef{"", {}}, std::vector{live_row(1, {{"age", PropertyValue::i64(3)}})});
  auto table = *open_node_sst(core::LabelDef{"", {}}, written->bytes_);
  // The only stored age is 3, so Eq, Gt and Ge 100 can't match it, yet the group is returned
  // because no statistics exist for it.
  for (Kind kind : {Kind::Eq, Kind::Lt, Kind::Le, Kind::Gt, Kind::Ge, Kind::IsNull, Kind::IsNotNull, Kind::In}) {
    auto batches = scan_node_sst(table, {pred(kind, {StatScalar::int64(100)})}, std::nullopt);
    ASSERT_TRUE(batches.has_value());
    EXPECT_EQ(batches->size(), 1u) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace korvel::table
