/*
 * Builds an index from hand-made table descriptors and checks which tables it returns for a kind,
 * a scope and a key. Answers are positions in the descriptor list, so the expected vectors can be
 * read against the numbered rows. The keys differ mainly in their first byte.
 */
#include "korvel/read/sst_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::read {
namespace {

using core::SstKind;

// Varies only the first and last of the 16 bytes: key_of(0x28, 1) is one step above key_of(0x28),
// just enough to pass an inclusive upper bound.
core::SstKey key_of(std::uint8_t first, std::uint8_t last = 0) {
  core::SstKey k{};
  k[0] = first;
  k[15] = last;
  return k;
}

core::SstDescriptor table(SstKind kind, std::string scope, core::SstKey min, core::SstKey max) {
  core::SstDescriptor d;
  d.kind_ = kind;
  d.scope_ = std::move(scope);
  d.min_key_ = min;
  d.max_key_ = max;
  return d;
}

TEST(SstIndex, EmptyManifest) {
  auto index = SstIndex::build({});
  EXPECT_TRUE(index->all_node_ssts().empty());
  EXPECT_TRUE(index->node_ssts_covering(key_of(1)).empty());
  EXPECT_TRUE(index->group(SstKind::EdgesFwd, "KNOWS").empty());
}

TEST(SstIndex, GroupsSortByMinKeyAndCoverInclusively) {
  const std::vector<core::SstDescriptor> ssts = {
      table(SstKind::Nodes, "", key_of(0x50), key_of(0x60)),     // 0
      table(SstKind::EdgesFwd, "KNOWS", key_of(0), key_of(0xff)),  // 1
      table(SstKind::Nodes, "", key_of(0x10), key_of(0xf0)),     // 2: wide, precedes narrow ones
      table(SstKind::Nodes, "", key_of(0x20), key_of(0x30)),     // 3
      table(SstKind::Nodes, "", key_of(0x20), key_of(0x28)),     // 4: same min_key as 3
      table(SstKind::EdgesInv, "KNOWS", key_of(0x80), key_of(0x90)),  // 5
  };
  auto index = SstIndex::build(ssts);
  // Min keys 0x10, 0x20, 0x20, 0x50 give 2, 3, 4, 0; the tie between 3 and 4 keeps manifest order.
  EXPECT_EQ(index->group(SstKind::Nodes, ""), (std::vector<std::uint64_t>{2, 3, 4, 0}));
  EXPECT_EQ(index->all_node_ssts(), (std::vector<std::uint64_t>{0, 2, 3, 4}));
  struct Case {
    core::SstKey key;
    std::vector<std::uint64_t> covering;
  };
  // Covering tables come by falling min key: for 0x60, table 0 ends exactly there and the wide
  // table 2 follows.
  for (const Case& c : std::vector<Case>{
           {key_of(0x20), {4, 3, 2}},  // equal min_key: the later manifest position first
           {key_of(0x28), {4, 3, 2}},  // equal to max_key of 4
           {key_of(0x28, 1), {3, 2}},
           {key_of(0x60), {0, 2}},
           {key_of(0xe0), {2}},  // beyond every narrow table, still in the wide one
           {key_of(0x05), {}},
           {key_of(0xf1), {}},
       }) {
    EXPECT_EQ(index->node_ssts_covering(c.key), c.covering);
  }
  // Key 0x85 lies in both edge tables, so the kind alone decides between 1 and 5.
  EXPECT_EQ(index->covering(SstKind::EdgesFwd, "KNOWS", key_of(0x85)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(index->covering(SstKind::EdgesInv, "KNOWS", key_of(0x85)), (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(index->covering(SstKind::EdgesFwd, "LIKES", key_of(0x85)).empty());
}

}  // namespace
}  // namespace korvel::read
