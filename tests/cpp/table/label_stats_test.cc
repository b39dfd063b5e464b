/*
 * Feeds node records to a per-label statistics builder and checks the minimum, maximum, null count
 * and distinct-value sketch that come out. Each record adds one row for each time it lists a
 * label, and its scalar properties become values under that label. When finishing, the builder
 * looks up a label's declared properties by way of the dictionary and counts the rows that gave no
 * value as nulls. Stats come back ordered by label id, then by property name.
 */
#include "korvel/table/label_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel::table {
namespace {

using core::PropertyValue;
using core::StatScalar;

// Takes labels first for readable calls, although the record itself lists its properties first.
core::NodeWriteRecord record(std::vector<std::uint32_t> labels, core::PropertyMap properties) {
  return core::NodeWriteRecord{std::move(properties), 1, std::move(labels)};
}

// With the default empty definitions nothing is declared, so entries arise just from values
// present in the rows. finish is called on an rvalue and uses the builder up, so one is built per
// call.
std::vector<core::PerLabelPropertyStat> stats_of(const std::vector<core::NodeWriteRecord>& rows,
                                                 const core::LabelMap& defs = {},
                                                 const std::vector<std::string>& dict = {}) {
  PerLabelStatsBuilder builder;
  for (const auto& r : rows) builder.add_record(r);
  return std::move(builder).finish(defs, dict);
}

TEST(PerLabelStats, ExtremesFollowTheStrictOrderOfOneVariant) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<PropertyValue> values;
    StatScalar min, max;
  };
  // The results fit a single strict test, held < new: the maximum moves when it is true, the
  // minimum when it is not. It is false across variants and against NaN, so 3 then 1.5 gives
  // minimum 1.5 and maximum 3. For text, "ab" precedes its extension "abc", and both precede "b".
  const std::vector<Case> cases = {
      // Another variant always replaces the minimum and never the maximum.
      {"int then float", {PropertyValue::i64(3), PropertyValue::f64(1.5)}, StatScalar::float64(1.5),
       StatScalar::int64(3)},
      {"NaN in the middle", {PropertyValue::f64(1.0), PropertyValue::f64(nan), PropertyValue::f64(0.5)},
       StatScalar::float64(0.5), StatScalar::float64(1.0)},
      {"text", {PropertyValue::str("b"), PropertyValue::str("ab"), PropertyValue::str("abc")}, StatScalar::utf8("ab"),
       StatScalar::utf8("b")},
  };
  for (const Case& c : cases) {
    std::vector<core::NodeWriteRecord> rows;
    // One record per value, all under label 0, so exactly one entry is expected.
    for (const auto& v : c.values) rows.push_back(record({0}, {{"p", v}}));
    const auto stats = stats_of(rows);
    ASSERT_EQ(stats.size(), 1u) << c.what;
    EXPECT_EQ(stats[0].min_, c.min) << c.what;
    EXPECT_EQ(stats[0].max_, c.max) << c.what;
    EXPECT_EQ(stats[0].null_count_, 0u) << c.what;
    // The estimate is optional and holds an encoded sketch, so it must be present before it is
    // decoded.
    ASSERT_TRUE(stats[0].ndv_estimate_) << c.what;
    EXPECT_EQ(HllSketch::decode(*stats[0].ndv_estimate_)->is_empty(), false) << c.what;
  }

  // A NaN first stays the maximum; the next value takes the minimum.
  const auto stats = stats_of({record({0}, {{"p", PropertyValue::f64(nan)}}), record({0}, {{"p", PropertyValue::f64(2.0)}})});
  EXPECT_EQ(stats[0].min_, StatScalar::float64(2.0));
  // NaN is unequal to itself, so equality could not confirm it.
  EXPECT_TRUE(std::isnan(*stats[0].max_->get_if<double>()));
}

TEST(PerLabelStats, CountsRowsPerLabelListingAndFillsDeclaredProperties) {
  core::LabelMap defs;
  defs["Person"] = core::LabelDef{"Person", {{"age", core::DataType::of(core::DataTypeKind::Int64)},
                                             {"embedding", core::DataType::float_vector(2)},
                                             {"name", core::DataType::of(core::DataTypeKind::Utf8)}}};
  // A label id is an index into this list. "Robot" has an id but no definition, so label 1 gets no
  // null entries.
  const std::vector<std::string> dict = {"Person", "Robot"};
  const auto stats = stats_of(
      {
          record({0, 1}, {{"age", PropertyValue::i64(30)}, {"embedding", PropertyValue::vec({1.f, 2.f})}}),
          // Listed twice: two rows of label 0 and two values, so no null is added.
          record({0, 0}, {{"age", PropertyValue::i64(40)}, {"tags", PropertyValue::list({})}}),
          record({7}, {{"x", PropertyValue::boolean(true)}}),  // beyond the dictionary: no declared entries
      },
      defs, dict);

  struct Expect {
    std::uint32_t label;
    std::string property;
    std::uint64_t nulls;
    bool has_values;
  };
  // Undeclared vectors and lists give no entry; declared ones count as missing.
  const std::vector<Expect> expected = {
      {0, "age", 0, true}, {0, "embedding", 3, false}, {0, "name", 3, false}, {1, "age", 0, true}, {7, "x", 0, true},
  };
  ASSERT_EQ(stats.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(stats[i].label_id_, expected[i].label) << i;
    EXPECT_EQ(stats[i].property_, expected[i].property) << i;
    EXPECT_EQ(stats[i].null_count_, expected[i].nulls) << i;
    // Minimum and sketch go together: both are absent when a declared property never had a scalar
    // value.
    EXPECT_EQ(stats[i].min_.has_value(), expected[i].has_values) << i;
    EXPECT_EQ(stats[i].ndv_estimate_.has_value(), expected[i].has_values) << i;
  }
  EXPECT_EQ(stats[0].min_, StatScalar::int64(30));
  EXPECT_EQ(stats[0].max_, StatScalar::int64(40));
}

TEST(PerLabelStats, ScalarConversionCoversEveryStoredKind) {
  EXPECT_EQ(stat_scalar_of(PropertyValue::date(-3)), StatScalar::date32(-3));
  EXPECT_EQ(stat_scalar_of(PropertyValue::datetime(9)), StatScalar::timestamp_micros_utc(9));
  EXPECT_EQ(stat_scalar_of(PropertyValue::bytes({1, 2})), StatScalar::binary({1, 2}));
  EXPECT_EQ(stat_scalar_of(PropertyValue::boolean(false)), StatScalar::boolean(false));
  // Nulls, vectors and maps have no scalar form, which is why a declared vector counts as missing
  // above.
  EXPECT_FALSE(stat_scalar_of(PropertyValue::null()));
  EXPECT_FALSE(stat_scalar_of(PropertyValue::vec_i8({1}, 1.f)));
  EXPECT_FALSE(stat_scalar_of(PropertyValue::map({})));
}

}  // namespace
}  // namespace korvel::table
