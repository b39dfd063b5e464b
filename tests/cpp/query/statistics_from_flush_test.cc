// The statistics catalogue of a store written by flushes: counts are exact, distinct-value
// figures within the sketch's error, and rows not yet flushed show nowhere.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "korvel/plan/build_statistics_catalogue.h"
#include "query_world.h"

namespace korvel::query::testing {
namespace {

using core::PropertyValue;

// Writes n big-endian into the last three bytes, so ids sort by bytes in the order of n. Three
// bytes are needed because city ids start at 100000, which becomes 01 86 A0; n must stay below
// 2^24, or its top bits are dropped and ids collide.
core::NodeId id_of(std::uint32_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::NodeId::from_bytes(bytes);
}

// The + 1 keeps the tolerance usable for small truths: 600 allows 61 either way, 25 allows 3.5. A
// missing figure ends only this helper, so the calling test runs on.
void expect_ndv(const plan::PropertyStatistics& p, std::size_t truth, const char* what) {
  ASSERT_TRUE(p.ndv_.has_value()) << what;
  // Precision 10: a standard error of about 3.3%; small counts are near exact (linear counting).
  EXPECT_NEAR(static_cast<double>(*p.ndv_), static_cast<double>(truth), 0.1 * static_cast<double>(truth) + 1) << what;
}

TEST(StatisticsFromFlush, CountsAndDistinctValuesMatchTheData) {
  QueryWorld w;
  storage::WriterSession& s = w.session();
  constexpr std::uint32_t kPersons = 600;
  constexpr std::uint32_t kCities = 40;
  std::set<std::int64_t> ages;
  std::uint64_t null_ages = 0;
  std::map<std::uint32_t, std::uint64_t> in_degree;
  std::map<std::uint32_t, std::uint64_t> out_degree;
  std::uint64_t edges = 0;
  // Stages one person and records the expected age figures with it. Multiples of 7 get no age key
  // at all, and the catalogue must count these as nulls.
  auto stage_person = [&](std::uint32_t i) {
    core::PropertyMap p{{"code", PropertyValue::str("p" + std::to_string(i))},
                        {"name", PropertyValue::str("n" + std::to_string(i % 25))}};
    if (i % 7 == 0) {
      ++null_ages;
    } else {
      p.emplace("age", PropertyValue::i64(18 + (i * 13) % 60));
      ages.insert(18 + (i * 13) % 60);
    }
    ASSERT_TRUE(s.stage_node_upsert(id_of(i), "Person", core::NodeWriteRecord{std::move(p), 0, {}}).has_value());
  };
  // Two flushes, so the figures of two node tables merge; names repeat across them.
  for (std::uint32_t i = 0; i < kPersons; ++i) {
    stage_person(i);
    // The first flush holds persons 0 to 300 and the second the rest. Both hold all 25 names, so
    // adding the two figures instead of merging them would give about 50.
    if (i == kPersons / 2) {
      w.commit();
      w.flush();
    }
  }
  for (std::uint32_t c = 0; c < kCities; ++c) {
    ASSERT_TRUE(s.stage_node_upsert(id_of(100000 + c), "City",
                                    core::NodeWriteRecord{{{"name", PropertyValue::str("c" + std::to_string(c))}}, 0, {}})
                    .has_value());
  }
  for (std::uint32_t i = 0; i < kPersons; ++i) {
    // Person i gets i % 4 edges, whose targets lie 17 apart: person 3 points to 110, 127 and 144.
    // No pair repeats, so each upsert is a new edge and the count stays exact.
    for (std::uint32_t k = 1; k <= i % 4; ++k) {
      const std::uint32_t to = (i * 31 + k * 17) % kPersons;
      if (to == i) continue;
      ASSERT_TRUE(s.stage_edge_upsert("KNOWS", id_of(i), id_of(to), core::EdgeWriteRecord{}).has_value());
      ++edges;
      ++in_degree[to];
      ++out_degree[i];
    }
  }
  w.commit();
  w.flush();
  // Committed but not flushed: not in the catalogue.
  stage_person(kPersons);
  w.commit();

  const plan::StatisticsCatalogue c = plan::build_statistics_catalogue(w.manifest());
  EXPECT_EQ(c.total_nodes_, kPersons + kCities);
  const plan::LabelStatistics& person = c.labels_.at("Person");
  EXPECT_EQ(person.node_count_, kPersons);
  EXPECT_EQ(c.labels_.at("City").node_count_, kCities);
  expect_ndv(person.properties_.at("code"), kPersons, "code");
  expect_ndv(person.properties_.at("name"), 25, "name");
  const plan::PropertyStatistics& age = person.properties_.at("age");
  expect_ndv(age, ages.size(), "age");
  // The unflushed person 600 leaves the expected values unchanged: 600 % 7 is 5, so it adds no
  // null, and its age of 18 was already recorded for person 60.
  EXPECT_EQ(age.null_count_, null_ages);
  EXPECT_EQ(age.non_null_count_, kPersons - null_ages);
  EXPECT_EQ(age.min_, core::StatScalar::int64(*ages.begin()));
  EXPECT_EQ(age.max_, core::StatScalar::int64(*ages.rbegin()));
  expect_ndv(c.labels_.at("City").properties_.at("name"), kCities, "city name");

  const plan::EdgeTypeStatistics& knows = c.edge_types_.at("KNOWS");
  EXPECT_EQ(knows.edge_count_, edges);
  EXPECT_EQ(c.total_edges_, edges);
  // The maps hold only nodes with at least one edge, so the averages leave out nodes of degree
  // zero: 900 edges over 450 sources give 2, not 1.5 over all 600 persons.
  EXPECT_DOUBLE_EQ(knows.avg_out_degree_, static_cast<double>(edges) / static_cast<double>(out_degree.size()));
  EXPECT_DOUBLE_EQ(knows.avg_in_degree_, static_cast<double>(edges) / static_cast<double>(in_degree.size()));
  std::uint64_t max_in = 0;
  for (const auto& [node, n] : in_degree) max_in = std::max(max_in, n);
  EXPECT_EQ(knows.max_in_degree_, max_in);
  EXPECT_EQ(knows.max_out_degree_, 3u);
}

}  // namespace
}  // namespace korvel::query::testing
