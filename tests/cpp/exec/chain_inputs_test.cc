// The node index of the chain aggregates: ids placed side by side are found where they were put,
// also those whose probe ran past the end of their region, and the index grows on as before. The
// edge lists give back their edges whichever way they keep them. A column's dictionary gives every
// distinct integer and text one code, in the order first met, past many growths of its tables.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/path_aggregates/value_codes.h"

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

TEST(ValueCodes, EachDistinctValueHasOneCodeInTheOrderFirstMet) {
  std::mt19937_64 rng(11);
  std::vector<core::PropertyValue> values;
  ValueCodes codes(values);
  std::vector<core::PropertyValue> expected;
  std::map<std::pair<int, std::string>, std::uint32_t> seen;  // (kind, text) -> code
  // Integers and texts with the same digits, repeats, and enough distinct values to grow the
  // tables many times; texts long enough to live outside the string object too.
  for (int step = 0; step < 60000; ++step) {
    const std::uint64_t n = rng() % 20000;
    const bool text = rng() % 2 == 0;
    const std::string digits = std::to_string(n) + (n % 7 == 0 ? std::string(40, 'x') : "");
    const core::PropertyValue value =
        text ? core::PropertyValue::str(digits) : core::PropertyValue::i64(static_cast<std::int64_t>(n));
    const std::uint32_t code =
        text ? codes.of_text(digits, value) : codes.of_integer(static_cast<std::int64_t>(n), value);
    auto [it, added] = seen.try_emplace({text ? 1 : 0, text ? digits : std::to_string(n)},
                                        static_cast<std::uint32_t>(expected.size()));
    if (added) expected.push_back(value);
    ASSERT_EQ(code, it->second) << step;
  }
  EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace korvel::exec
