// The node index of the chain aggregates: ids placed side by side are found where they were put,
// also those whose probe ran past the end of their region, and the index grows on as before. The
// edge lists give back their edges whichever way they keep them. A column's dictionary gives every
// distinct value one code, in the order first met, whichever ranges and partitions coded it.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/path_aggregates/column_codes.h"

namespace korvel::exec {
namespace {

core::NodeId id_of(std::uint64_t high, std::uint64_t low) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &high, 8);
  std::memcpy(bytes.data() + 8, &low, 8);
  return core::NodeId::from_bytes(bytes);
}

TEST(NodeIndex, PlacedIdsAreFoundAtTheirPositions) {
  std::mt19937_64 rng(47);
  // From one id (a single region, wrapping at the end) to many regions, some of them full at
  // their ends; and ids that differ in one word only.
  for (const std::size_t count : {std::size_t{1}, std::size_t{31}, std::size_t{5000}, std::size_t{200000}}) {
    for (const bool one_word : {false, true}) {
      std::vector<core::NodeId> ids;
      std::set<core::NodeId> seen;
      while (ids.size() < count) {
        const core::NodeId id = one_word ? id_of(0, rng() % (count * 8)) : id_of(rng(), rng());
        if (seen.insert(id).second) ids.push_back(id);
      }
      NodeIndex index;
      index.place_distinct(ids.size(), [&](std::size_t k) { return ids[k]; });
      ASSERT_EQ(index.size(), count);
      for (std::size_t k = 0; k < count; ++k) {
        ASSERT_EQ(index.find(ids[k]), k) << count << " " << one_word;
        ASSERT_EQ(index.id_at(static_cast<std::uint32_t>(k)), ids[k]);
      }
      // Ids inserted after keep their places too, through the growth they cause.
      std::vector<core::NodeId> more;
      while (more.size() < count + 10) {
        const core::NodeId id = id_of(rng() | 1, rng());
        if (seen.insert(id).second) more.push_back(id);
      }
      for (std::size_t k = 0; k < more.size(); ++k) ASSERT_EQ(index.insert(more[k]), count + k);
      for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(index.insert(ids[k]), k);
      for (std::size_t k = 0; k < more.size(); ++k) ASSERT_EQ(index.find(more[k]), count + k);
      EXPECT_EQ(index.find(id_of(2, 2)), kNoNode);

      NodeIndex other;
      for (std::size_t k = 0; k < more.size(); k += 2) other.insert(more[k]);
      other.insert(id_of(4, 4));
      const std::vector<std::uint32_t> found = index.find_all(other);
      ASSERT_EQ(found.size(), other.size());
      for (std::size_t k = 0; k + 1 < found.size(); ++k) EXPECT_EQ(found[k], count + 2 * k);
      EXPECT_EQ(found.back(), kNoNode);
    }
  }
}

// An edge list gives back the edges it was built from, over any range of them, whether it keeps
// where each end's edges start (sources that never descend) or a source per edge.
TEST(TypeEdgeList, GivesBackItsEdgesOverAnyRange) {
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    std::size_t ends;
    Edges edges;
    bool compact;
  };
  const Case cases[] = {
      {"none", 3, {}, false},
      {"ascending, ends without edges first, between and last", 7, {{1, 4}, {1, 5}, {3, 0}, {3, 3}, {3, 6}, {5, 2}}, true},
      {"every edge from the last end", 4, {{3, 0}, {3, 1}, {3, 3}}, true},
      {"one edge per end", 3, {{0, 1}, {1, 2}, {2, 0}}, true},
      {"a source that goes back", 4, {{2, 0}, {0, 1}, {3, 3}}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> src, dst;
    for (const auto& [s, d] : c.edges) src.push_back(s), dst.push_back(d);
    const TypeEdgeList list(src, dst, c.ends);
    EXPECT_EQ(list.size(), c.edges.size()) << c.what;
    EXPECT_EQ(list.compact(), c.compact) << c.what;
    for (std::size_t begin = 0; begin <= c.edges.size(); ++begin)
      for (std::size_t end = begin; end <= c.edges.size(); ++end) {
        Edges met;
        list.for_each(begin, end, [&](std::uint32_t s, std::uint32_t d) { met.emplace_back(s, d); });
        EXPECT_EQ(met, Edges(c.edges.begin() + static_cast<std::ptrdiff_t>(begin),
                             c.edges.begin() + static_cast<std::ptrdiff_t>(end)))
            << c.what << " [" << begin << ", " << end << ")";
      }
  }
}

// The model's key of a value: its kind and its bits or text (floats by their bits).
std::pair<int, std::string> model_key(const core::PropertyValue& v) {
  const int kind = static_cast<int>(v.kind());
  if (const auto* s = std::get_if<std::string>(&v.value())) return {kind, *s};
  if (const auto* d = std::get_if<double>(&v.value())) return {kind, std::to_string(std::bit_cast<std::uint64_t>(*d))};
  if (const auto* i = std::get_if<std::int64_t>(&v.value())) return {kind, std::to_string(*i)};
  if (const auto* b = std::get_if<bool>(&v.value())) return {kind, *b ? "1" : "0"};
  if (const auto* d = std::get_if<core::DateValue>(&v.value())) return {kind, std::to_string(d->days_)};
  return {kind, ""};
}

// A scanned column of `cells` (row, value), cut into parts of `part` cells; `interleave` swaps the
// order of neighbouring parts' rows so that they interleave.
read::ScannedPropertyColumn scanned_of(const std::vector<std::pair<std::size_t, core::PropertyValue>>& cells,
                                       std::size_t part) {
  read::ScannedPropertyColumn column;
  column.name = "p";
  for (std::size_t k = 0; k < cells.size(); k += part)
    column.parts.emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(k),
                              cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), k + part)));
  return column;
}

TEST(ColumnCodes, EachDistinctValueHasOneCodeInTheOrderFirstMet) {
  std::mt19937_64 rng(11);
  // Integers and texts with the same digits, floats (both zeros), booleans, dates and nulls;
  // repeats, rows without a value, and enough cells for many ranges and every hash partition.
  const std::size_t rows = 90000;
  std::vector<std::pair<std::size_t, core::PropertyValue>> cells;
  for (std::size_t row = 0; row < rows; ++row) {
    if (rng() % 9 == 0) continue;
    const std::uint64_t n = rng() % 20000;
    const std::string digits = std::to_string(n) + (n % 7 == 0 ? std::string(40, 'x') : "");
    switch (rng() % 6) {
      case 0: cells.emplace_back(row, core::PropertyValue::str(digits)); break;
      case 1: cells.emplace_back(row, core::PropertyValue::f64(n % 3 == 0 ? (n % 2 ? 0.0 : -0.0) : n / 4.0)); break;
      case 2: cells.emplace_back(row, core::PropertyValue::boolean(n % 2 == 0)); break;
      case 3: cells.emplace_back(row, core::PropertyValue::date(static_cast<std::int32_t>(n))); break;
      case 4: cells.emplace_back(row, core::PropertyValue::null()); break;
      default: cells.emplace_back(row, core::PropertyValue::i64(static_cast<std::int64_t>(n))); break;
    }
  }
  for (const std::size_t part : {std::size_t{1000}, cells.size()}) {
    read::ScannedPropertyColumn scanned = scanned_of(cells, part);
    const LabelColumn column = code_column(rows, &scanned);
    ASSERT_TRUE(column.coded);
    std::map<std::pair<int, std::string>, std::uint32_t> seen;
    std::vector<core::PropertyValue> expected;
    std::vector<std::uint32_t> codes(rows, LabelColumn::kAbsent);
    for (const auto& [row, value] : cells) {
      auto [it, added] = seen.try_emplace(model_key(value), static_cast<std::uint32_t>(expected.size()));
      if (added) expected.push_back(value);
      codes[row] = it->second;
    }
    EXPECT_EQ(column.codes, codes);
    ASSERT_EQ(column.values.size(), expected.size());
    for (std::size_t c = 0; c < expected.size(); ++c) EXPECT_EQ(model_key(column.values[c]), model_key(expected[c])) << c;
  }
}

TEST(ColumnCodes, IntegersIdsAndUncodedValues) {
  // Integers only: kept as plain integers. A value per node in node order: no codes at all.
  std::vector<std::pair<std::size_t, core::PropertyValue>> cells;
  for (std::size_t row = 0; row < 40000; ++row) cells.emplace_back(row, core::PropertyValue::i64(static_cast<std::int64_t>(row % 7)));
  read::ScannedPropertyColumn scanned = scanned_of(cells, 5000);
  LabelColumn column = code_column(40000, &scanned);
  EXPECT_EQ(column.integers, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(column.values.empty());
  EXPECT_EQ(column.code(39999), 39999u % 7);
  cells.clear();
  for (std::size_t row = 0; row < 40000; ++row) cells.emplace_back(row, core::PropertyValue::str("n" + std::to_string(row)));
  scanned = scanned_of(cells, 5000);
  column = code_column(40000, &scanned);
  EXPECT_TRUE(column.codes.empty());
  ASSERT_EQ(column.distinct(), 40000u);
  EXPECT_EQ(column.values[123], core::PropertyValue::str("n123"));
  // A list anywhere leaves the column uncoded; no scanned column leaves every node without a value.
  cells[30000].second = core::PropertyValue::list({core::PropertyValue::i64(1)});
  scanned = scanned_of(cells, 5000);
  EXPECT_FALSE(code_column(40000, &scanned).coded);
  column = code_column(3, nullptr);
  EXPECT_EQ(column.codes, (std::vector<std::uint32_t>(3, LabelColumn::kAbsent)));
  EXPECT_EQ(column.distinct(), 0u);
}

}  // namespace
}  // namespace korvel::exec
