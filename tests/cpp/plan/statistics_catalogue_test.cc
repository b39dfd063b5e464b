// The statistics catalogue built from hand-written manifests.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/plan/build_statistics_catalogue.h"

namespace korvel::plan {
namespace {

using core::StatScalar;

// The largest value a counter can hold, used to push the totals past their limit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds an eight-byte header followed by 2^precision registers of one byte each, so precision 10
// gives 1024 registers and 1032 bytes. The caller must keep 3 * (set_registers - 1) below the
// number of registers, or the loop writes past the end.
std::vector<std::uint8_t> sketch_bytes(std::uint8_t precision, std::size_t set_registers) {
  std::vector<std::uint8_t> bytes = {0x48, 0x4C, 0x4C, 0x2B, 1, precision, 0, 0};
  bytes.resize(8 + (std::size_t{1} << precision), 0);
  // Every third register is set, starting from 0, so a smaller sketch is always contained in a
  // larger one: one register sets 0, two set 0 and 3.
  for (std::size_t i = 0; i < set_registers; ++i) bytes[8 + 3 * i] = 1;
  return bytes;
}

// The last two flags of a property are unique and indexed. Code has only the first of them, name
// only the second and age neither, so a mix-up of the two shows in the tests.
core::Schema schema() {
  core::Schema s;
  s.labels_["Person"] = core::LabelDef{
      "Person",
      {core::PropertyDefRepr{"code", core::DataType::of(core::DataTypeKind::Utf8), false, true, false},
       core::PropertyDefRepr{"name", core::DataType::of(core::DataTypeKind::Utf8), true, false, true},
       core::PropertyDefRepr{"age", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};
  s.labels_["City"] = core::LabelDef{"City", {}};
  s.edge_types_["LIVES_IN"] = core::EdgeTypeDef{"LIVES_IN", "Person", "City", {}};
  return s;
}

// The rows include the tombstones, so the live count is the difference, as in 100 - 10 = 90. The
// scope stays unset; a test that wants the table tied to one label sets it afterwards.
core::SstDescriptor node_table(std::uint64_t rows, std::uint64_t tombstones) {
  core::SstDescriptor d;
  d.kind_ = core::SstKind::Nodes;
  d.row_count_ = rows;
  d.kind_specific_ = core::NodeTableStats{tombstones};
  return d;
}

// The callers keep sum_degree equal to the rows less the tombstones, as in 30 - 4 = 26, so that
// the edge count and the degree figures describe the same edges.
core::SstDescriptor edge_table(core::SstKind kind, std::string type, std::uint64_t rows, std::uint64_t tombstones,
                               std::uint64_t keys, std::uint64_t sum_degree, std::uint64_t max_degree) {
  core::SstDescriptor d;
  d.kind_ = kind;
  d.scope_ = std::move(type);
  d.row_count_ = rows;
  core::EdgeTableStats e;
  e.key_count_ = keys;
  e.tombstone_count_ = tombstones;
  e.degree_histogram_.sum_degree_ = sum_degree;
  e.degree_histogram_.max_degree_ = max_degree;
  d.kind_specific_ = e;
  return d;
}

// The label is an id in the manifest's label dictionary, not a name, and the property is given
// without the column prefix.
core::PerLabelPropertyStat label_stat(std::uint32_t label, std::string property, std::uint64_t nulls,
                                      std::optional<StatScalar> min, std::optional<StatScalar> max,
                                      std::optional<std::vector<std::uint8_t>> sketch) {
  return core::PerLabelPropertyStat{label, std::move(property), nulls, std::move(min), std::move(max), std::move(sketch)};
}

// The order of the labels fixes their ids: with the default list Person is 0 and City is 1, which
// the per-label counts and records below rely on.
core::Manifest manifest(std::vector<core::SstDescriptor> ssts, std::vector<std::string> labels = {"Person", "City"}) {
  core::Manifest m;
  m.schema_ = schema();
  m.label_dict_ = core::Interner::from_strings(std::move(labels));
  m.ssts_ = std::move(ssts);
  return m;
}

// With no tables at all, the schema alone must still give each declared label, property and edge
// type an entry, so that lookups find zeros and flags instead of nothing.
TEST(StatisticsCatalogue, EmptyStoreHoldsTheDeclarations) {
  const StatisticsCatalogue c = build_statistics_catalogue(manifest({}));
  EXPECT_EQ(c.total_nodes_, 0u);
  EXPECT_EQ(c.total_edges_, 0u);
  ASSERT_EQ(c.labels_.size(), 2u);
  const LabelStatistics& person = c.labels_.at("Person");
  EXPECT_EQ(person.name_, "Person");
  EXPECT_EQ(person.node_count_, 0u);
  ASSERT_EQ(person.properties_.size(), 3u);
  const PropertyStatistics& code = person.properties_.at("code");
  EXPECT_TRUE(code.unique_);
  EXPECT_FALSE(code.indexed_);
  EXPECT_TRUE(person.properties_.at("name").indexed_);
  const PropertyStatistics& age = person.properties_.at("age");
  // The distinct count and the extremes are optional, and a stored 0 would count as present here,
  // so this checks that they are unknown and not merely zero.
  EXPECT_FALSE(age.unique_ || age.indexed_ || age.ndv_ || age.min_ || age.max_);
  EXPECT_EQ(age.null_count_ + age.non_null_count_, 0u);
  const EdgeTypeStatistics& lives = c.edge_types_.at("LIVES_IN");
  EXPECT_EQ(lives.src_label_, "Person");
  EXPECT_EQ(lives.dst_label_, "City");
  EXPECT_EQ(lives.edge_count_, 0u);
  // With neither edges nor keys the average has to be a plain 0; dividing 0 by 0 would give NaN.
  EXPECT_EQ(lives.avg_out_degree_, 0.0);
  EXPECT_EQ(lives.avg_in_degree_, 0.0);
}

// Node counts take three routes. Per-label counts are added as stored, a table with a scope gives
// its live rows to that label, and a table with neither gives them to one shared entry.
TEST(StatisticsCatalogue, NodeCountsGoToTheLabelsTheTablesName) {
  core::SstDescriptor counted = node_table(100, 10);
  counted.label_index_ = core::LabelIndexDescriptor{};
  // Person 60, City 35, an id past the dictionary: skipped.
  counted.label_index_->per_label_counts_ = {{0, 60}, {1, 35}, {7, 1000}};
  core::SstDescriptor uncounted = node_table(20, 25);  // more tombstones than rows: floor 0
  core::SstDescriptor scoped = node_table(8, 2);
  scoped.scope_ = "City";
  const StatisticsCatalogue c = build_statistics_catalogue(manifest({counted, uncounted, scoped}));
  // The total uses rows less tombstones for each table, whatever its labels say: 100 - 10, then 20
  // - 25 floored at 0, then 8 - 2.
  EXPECT_EQ(c.total_nodes_, 90u + 0u + 6u);
  EXPECT_EQ(c.labels_.at("Person").node_count_, 60u);  // as stored: tombstones are not split
  EXPECT_EQ(c.labels_.at("City").node_count_, 35u + 6u);
  EXPECT_EQ(c.labels_.at("").node_count_, 0u);  // only from the table without per-label counts
  EXPECT_EQ(c.labels_.size(), 3u);

  // Counters saturate instead of wrapping.
  const StatisticsCatalogue big = build_statistics_catalogue(manifest({node_table(kMax - 1, 0), node_table(5, 0)}));
  // Plain unsigned addition of kMax - 1 and 5 would wrap round to 3 and make a huge store look
  // almost empty.
  EXPECT_EQ(big.total_nodes_, kMax);
  EXPECT_EQ(big.labels_.at("").node_count_, kMax);
}

// The prefix is dropped only when it stands at the very start in exactly this spelling. Another
// case, a hyphen or a leading letter leaves the whole column name as the property.
TEST(StatisticsCatalogue, ColumnNamesLoseThePropertyPrefix) {
  struct Case {
    const char* column;
    const char* property;
  };
  const Case cases[] = {{"prop_age", "age"}, {"prop_", ""},        {"prop", "prop"},
                        {"Prop_age", "Prop_age"}, {"prop-age", "prop-age"}, {"xprop_age", "xprop_age"}};
  for (const Case& k : cases) {
    core::SstDescriptor d = node_table(4, 0);
    d.property_stats_.push_back(core::PropertyColumnStats{k.column, 1, std::nullopt, std::nullopt, std::nullopt});
    const StatisticsCatalogue c = build_statistics_catalogue(manifest({d}));
    const LabelStatistics& all = c.labels_.at("");
    // The lines below dereference begin(), which is undefined on an empty map, so a wrong size has
    // to end the test here.
    ASSERT_EQ(all.properties_.size(), 1u) << k.column;
    EXPECT_EQ(all.properties_.begin()->first, k.property);
    EXPECT_EQ(all.properties_.begin()->second.null_count_, 1u);
    // The table has 4 rows and the column 1 null, which leaves 3.
    EXPECT_EQ(all.properties_.begin()->second.non_null_count_, 3u);
  }
}

// Each property shows one outcome of merging: age combines fully, while name, code and k each lose
// their distinct count for a different reason. The record named ghost has a label id outside the
// dictionary.
TEST(StatisticsCatalogue, PerLabelFiguresMergeAcrossTables) {
  core::SstDescriptor first = node_table(50, 0);
  first.label_index_ = core::LabelIndexDescriptor{};
  first.label_index_->per_label_counts_ = {{0, 50}};
  first.per_label_property_stats_ = {
      label_stat(0, "age", 5, StatScalar::int64(3), StatScalar::int64(3), sketch_bytes(10, 1)),
      label_stat(0, "name", 0, std::nullopt, std::nullopt, sketch_bytes(10, 2)),
      label_stat(0, "code", 0, std::nullopt, std::nullopt, sketch_bytes(10, 2)),
      label_stat(0, "k", 0, std::nullopt, std::nullopt, sketch_bytes(10, 2)),
      label_stat(9, "ghost", 1, StatScalar::int64(1), StatScalar::int64(1), sketch_bytes(10, 1)),
  };
  // Its age record claims 70 nulls for only 20 rows, which shows below whether rows and nulls are
  // summed before they are subtracted.
  core::SstDescriptor second = node_table(20, 0);
  second.label_index_ = core::LabelIndexDescriptor{};
  second.label_index_->per_label_counts_ = {{0, 20}};
  second.per_label_property_stats_ = {
      label_stat(0, "age", 70, StatScalar::float64(2.5), StatScalar::float64(2.5), sketch_bytes(10, 2)),
      label_stat(0, "name", 0, std::nullopt, std::nullopt, std::nullopt),          // no sketch
      label_stat(0, "code", 0, std::nullopt, std::nullopt, sketch_bytes(12, 2)),   // another precision
      label_stat(0, "k", 0, std::nullopt, std::nullopt, std::vector<std::uint8_t>{1, 2, 3}),  // undecodable
  };
  // The copy also keeps the per-label count, so this table adds another 20 Person nodes: 50 + 20 +
  // 20 = 90.
  core::SstDescriptor third = second;  // an unknown pair stays unknown, whatever follows
  third.per_label_property_stats_ = {label_stat(0, "name", 0, std::nullopt, std::nullopt, sketch_bytes(10, 3))};
  const StatisticsCatalogue c = build_statistics_catalogue(manifest({first, second, third}));
  const LabelStatistics& person = c.labels_.at("Person");
  EXPECT_EQ(person.node_count_, 90u);
  const PropertyStatistics& age = person.properties_.at("age");
  EXPECT_EQ(age.null_count_, 75u);
  // Non-null values come from the merged totals, 90 nodes less 5 + 70 nulls. Subtracting table by
  // table with a floor of 0 would give at least 45 instead of 15.
  EXPECT_EQ(age.non_null_count_, 15u);
  // Mixed kinds: the minimum follows the later record, the maximum keeps the first.
  EXPECT_EQ(age.min_, StatScalar::float64(2.5));
  EXPECT_EQ(age.max_, StatScalar::int64(3));
  // The sketches are united register by register; adding up the distinct counts of the two tables
  // would count register 0 twice and give 3.
  EXPECT_EQ(age.ndv_, 2u);  // registers 0 and 3 set across both sketches
  EXPECT_TRUE(age.unique_ == false && age.indexed_ == false);
  EXPECT_FALSE(person.properties_.at("name").ndv_);
  // Losing the distinct count must not disturb the flags that came from the schema.
  EXPECT_TRUE(person.properties_.at("name").indexed_);
  EXPECT_FALSE(person.properties_.at("code").ndv_);
  EXPECT_FALSE(person.properties_.at("k").ndv_);
  EXPECT_EQ(c.labels_.size(), 2u);  // the record of label 9 changed nothing
}

// The first argument is the current value and the second the candidate. The minimum is replaced
// unless the current value orders first, and the maximum only when the candidate orders higher, so
// the two differ wherever values do not compare, as with NaN or mixed kinds.
TEST(StatisticsCatalogue, ExtremesKeepTheirOwnTieRules) {
  const auto nan = StatScalar::float64(std::nan(""));
  const auto one = StatScalar::float64(1.0);
  const auto two = StatScalar::float64(2.0);
  // An absent side means no value is known yet, so the other side is taken as it is.
  EXPECT_EQ(keep_min_scalar(std::nullopt, one), one);
  EXPECT_EQ(keep_min_scalar(one, std::nullopt), one);
  EXPECT_EQ(keep_min_scalar(one, two), one);
  EXPECT_EQ(keep_min_scalar(two, one), one);
  EXPECT_EQ(keep_min_scalar(nan, one), one);   // NaN never orders first: the candidate wins
  EXPECT_EQ(keep_max_scalar(one, two), two);
  EXPECT_EQ(keep_max_scalar(two, one), two);
  EXPECT_EQ(keep_max_scalar(StatScalar::int64(3), two), StatScalar::int64(3));  // kinds differ: current stays
  // NaN equals nothing, itself included, so the kept value is read out and checked with isnan. The
  // maximum stays NaN because 1.0 does not order above it.
  EXPECT_TRUE(std::isnan(*keep_max_scalar(nan, one)->get_if<double>()));
}

// An edge can stand in both a forward and an inverse table, so only the forward ones add to the
// edge counts. The inverse ones supply the incoming degrees.
TEST(StatisticsCatalogue, EdgeTypesCountForwardAndAverageBothWays) {
  const StatisticsCatalogue c = build_statistics_catalogue(manifest({
      edge_table(core::SstKind::EdgesFwd, "LIVES_IN", 30, 4, 10, 26, 5),
      edge_table(core::SstKind::EdgesFwd, "LIVES_IN", 10, 0, 6, 10, 3),
      edge_table(core::SstKind::EdgesInv, "LIVES_IN", 40, 4, 4, 36, 20),
      edge_table(core::SstKind::EdgesInv, "KNOWS", 12, 0, 3, 12, 6),  // inverse tables only, undeclared
  }));
  const EdgeTypeStatistics& lives = c.edge_types_.at("LIVES_IN");
  EXPECT_EQ(lives.edge_count_, 36u);
  // Degrees and keys are summed first, (26 + 10) / (10 + 6) = 2.25. Averaging the two tables' own
  // averages, 2.6 and about 1.67, would give too little weight to the table with more keys.
  EXPECT_DOUBLE_EQ(lives.avg_out_degree_, 36.0 / 16.0);
  // The largest degree is the maximum over the tables, 5 against 3, and not their sum.
  EXPECT_EQ(lives.max_out_degree_, 5u);
  EXPECT_DOUBLE_EQ(lives.avg_in_degree_, 9.0);
  EXPECT_EQ(lives.max_in_degree_, 20u);
  const EdgeTypeStatistics& knows = c.edge_types_.at("KNOWS");
  // The schema does not declare KNOWS, so its entry comes from the table alone and its end labels
  // are unknown.
  EXPECT_FALSE(knows.src_label_ || knows.dst_label_);
  EXPECT_EQ(knows.edge_count_, 0u);
  EXPECT_EQ(knows.avg_out_degree_, 0.0);
  EXPECT_DOUBLE_EQ(knows.avg_in_degree_, 4.0);
  // The 12 inverse rows of KNOWS stay out of the total as well.
  EXPECT_EQ(c.total_edges_, 36u);

  // A forward table without keys leaves the average at 0.
  const StatisticsCatalogue keyless =
      build_statistics_catalogue(manifest({edge_table(core::SstKind::EdgesFwd, "R", 5, 0, 0, 5, 1)}));
  EXPECT_EQ(keyless.edge_types_.at("R").avg_out_degree_, 0.0);
  // The missing keys affect only the average; the 5 edges are still counted.
  EXPECT_EQ(keyless.edge_types_.at("R").edge_count_, 5u);
}

}  // namespace
}  // namespace korvel::plan
