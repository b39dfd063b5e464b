#include "korvel/core/sorted_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace korvel::core {
namespace {

NodeId id(std::uint64_t hi, std::uint64_t lo) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  return NodeId::from_bytes(b);
}

// The guesses from an id's value must land where the halving does, however the ids are spread:
// counted, random, bunched (most near one end, a few far away) and repeated; for ids present and
// absent, at the ends and between neighbours.
TEST(SortedIds, LowerBoundIsTheHalvingsForEverySpread) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<NodeId>> spreads(5);
  for (std::uint64_t i = 0; i < 5000; ++i) spreads[0].push_back(id(0, 3 * i + 1));
  for (int i = 0; i < 5000; ++i) spreads[1].push_back(id(rng(), rng()));
  for (std::uint64_t i = 0; i < 5000; ++i) spreads[2].push_back(i % 100 == 0 ? id(i << 40, 0) : id(0, i));
  for (std::uint64_t i = 0; i < 3; ++i) spreads[3].push_back(id(i, i));
  for (std::uint64_t i = 0; i < 3000; ++i) spreads[4].push_back(id(0, i / 4));
  for (auto& ids : spreads) std::ranges::sort(ids);
  for (auto& ids : spreads) {
    auto expect_halving = [&](const NodeId& key) {
      const auto expected = static_cast<std::size_t>(std::ranges::lower_bound(ids, key) - ids.begin());
      ASSERT_EQ(lower_bound_id(ids, key), expected);
    };
    for (const NodeId& key : ids) expect_halving(key);
    for (std::size_t i = 0; i < ids.size(); i += 7)
      expect_halving(id(ids[i].big_endian_half(0), ids[i].big_endian_half(8) + 1));
    for (const NodeId& end : {id(0, 0), id(~0ULL, ~0ULL)}) expect_halving(end);
    for (int i = 0; i < 2000; ++i) expect_halving(id(rng() >> (i % 2 ? 0 : 40), rng()));
  }
  EXPECT_EQ(lower_bound_id({}, id(1, 1)), 0u);
}

}  // namespace
}  // namespace korvel::core
