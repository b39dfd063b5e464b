#include <gtest/gtest.h>

#include "edge_test_support.h"
#include "korvel/table/edge_format.h"
#include "korvel/table/partner_block.h"

namespace korvel::table {
namespace {

// An id whose bytes 0 to 7 read little-endian give `low` and whose bytes 8 to 15 are `tag`.
core::NodeId with_low_half(std::uint64_t low, std::uint8_t tag = 0xAB) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(low >> (8 * i));
  b[15] = tag;
  return core::NodeId::from_bytes(b);
}

TEST(PartnerBlock, SplitLimit) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1024}, {1, 1024}, {1024, 1024}, {66048, 1024}, {66049, 1028}, {1000000, 4000}};
  for (auto [keys, limit] : cases) EXPECT_EQ(partner_split_limit(keys), limit) << keys;
}

TEST(PartnerBlock, BytesOfBothForms) {
  std::vector<std::uint8_t> out;
  // Two partners sharing their first eight bytes: the second costs 9 bytes (a zero delta).
  const std::vector<core::NodeId> twins = {with_low_half(5, 1), with_low_half(5, 2)};
  EXPECT_EQ(append_partner_block(out, twins, 1024), kTagSplit);
  std::vector<std::uint8_t> expected = {2, kTagSplit, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(out, expected);

  // The split payload equals the dense one (8 + 8 = 16): a tie is dense.
  out.clear();
  const std::vector<core::NodeId> tie = {with_low_half(1ull << 49)};
  EXPECT_EQ(split_payload_size(tie), 16u);
  EXPECT_EQ(append_partner_block(out, tie, 1024), kTagDense);
  expected = {1, kTagDense};
  expected.insert(expected.end(), tie[0].bytes().begin(), tie[0].bytes().end());
  EXPECT_EQ(out, expected);

  out.clear();
  const std::vector<core::NodeId> smaller = {with_low_half((1ull << 49) - 1)};
  EXPECT_EQ(append_partner_block(out, smaller, 1024), kTagSplit);
  EXPECT_EQ(out.size(), 2u + 7 + 8);
}

TEST(PartnerBlock, DescendingLowHalvesWrapAndRoundTrip) {
  // Ascending ids whose little-endian low halves go 1280, 1, 257: the second delta wraps
  // modulo 2^64 and takes ten bytes.
  std::vector<core::NodeId> partners;
  for (auto [b0, b1] : {std::pair{0x00, 0x05}, {0x01, 0x00}, {0x01, 0x01}}) {
    std::array<std::uint8_t, 16> b{};
    b[0] = static_cast<std::uint8_t>(b0);
    b[1] = static_cast<std::uint8_t>(b1);
    b[9] = 0x42;
    partners.push_back(core::NodeId::from_bytes(b));
  }
  ASSERT_TRUE(std::is_sorted(partners.begin(), partners.end()));
  EXPECT_EQ(split_payload_size(partners), (2 + 8) + (10 + 8) + (2 + 8u));

  std::vector<std::uint8_t> section = {0xEE};  // the block starts inside the section
  EXPECT_EQ(append_partner_block(section, partners, 1024), kTagSplit);
  auto decoded = decode_partner_block(section, 1);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->partners, partners);
  EXPECT_EQ(decoded->consumed, section.size() - 1);

  section.resize(1);
  EXPECT_EQ(append_partner_block(section, partners, 2), kTagDense) << "above the limit";
  EXPECT_EQ(decode_partner_block(section, 1)->partners, partners);
}

TEST(PartnerBlock, DecodeErrors) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string message;
  } cases[] = {
      {{1}, "invariant violation: partner block truncated: missing tag"},
      {{2, kTagDense, 1, 2, 3}, "invariant violation: dense block truncated: need 32 bytes, have 3"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, kTagDense},
       "invariant violation: dense block truncated: need 295147905179352825840 bytes, have 0"},
      {{1, kTagSplit, 5, 1, 2, 3}, "invariant violation: split block truncated: bot64[0]"},
      {{2, kTagSplit, 5, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1}, "invariant violation: split block truncated: bot64[j]"},
      {{2, kTagSplit, 5, 1, 2, 3, 4, 5, 6, 7, 8, 0x80}, "invariant violation: varint truncated: read past end of buffer"},
      {{1, 0x11}, "corrupted artefact at <edges>: unknown partner block tag 0x11"},
  };
  for (const auto& c : cases) {
    auto r = decode_partner_block(c.bytes, 0);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
  // A count of zero is a block of two bytes, whatever its tag.
  const std::vector<std::uint8_t> empty = {0, kTagSplit};
  EXPECT_EQ(decode_partner_block(empty, 0)->consumed, 2u);
}

}  // namespace
}  // namespace korvel::table
