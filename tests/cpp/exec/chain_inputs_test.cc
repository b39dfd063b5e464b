// The node index of the chain aggregates: ids placed side by side are found where they were put,
// also those whose probe ran past the end of their region, and the index grows on as before.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>

#include "korvel/exec/path_aggregates/chain_inputs.h"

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

}  // namespace
}  // namespace korvel::exec
