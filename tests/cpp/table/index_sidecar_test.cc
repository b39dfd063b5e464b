#include "korvel/table/index_sidecar.h"

#include <gtest/gtest.h>

#include "korvel/base/hash.h"
#include "korvel/base/hex.h"
#include "flush_test_support.h"

namespace korvel::table {
namespace {

using testing::node;

std::string hex(const base::Bytes& b) { return base::to_hex(b.span()); }
// The XXH3-64 of the bytes spelt in hex, spelt as the side-car stores it (little-endian).
std::string hex_of(std::string_view spelt) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < spelt.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(base::hex_digit_value(spelt[i]) * 16 + base::hex_digit_value(spelt[i + 1])));
  const std::uint64_t h = base::xxh3_64(bytes);
  std::vector<std::uint8_t> le;
  for (int i = 0; i < 8; ++i) le.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  return base::to_hex(le);
}

const core::NodeId kId42 = node(0, 0x2A);
const std::string kId42Hex = "000000000000000000000000000000" "2a";

TEST(IndexSidecar, OneEntryOfEachKindMatchesTheDocumentedBytes) {
  const std::string equality = "5158455149580200" "0100000000000000" "0400000000000000" "4f736c6f" "0100000000000000" + kId42Hex;
  EXPECT_EQ(hex(encode_equality_sidecar({{"Oslo", {kId42}}})), equality + hex_of(equality));
  const std::string unique = "5158555149580200" "0100000000000000" "0400000000000000" "4f736c6f" + kId42Hex;
  EXPECT_EQ(hex(encode_unique_sidecar({{"Oslo", kId42}})), unique + hex_of(unique));
  const std::string entry = "03000000" "0100000000000000" + kId42Hex;
  EXPECT_EQ(hex(encode_label_sidecar({{3, {kId42}}})), "51584c4249580200" "0100000000000000" + entry + hex_of(entry));
}

TEST(IndexSidecar, EntriesFollowByteOrderAndCarryExactLengths) {
  // "" < "Os" < "Oslo" < "oslo": bytes, a proper prefix first, no case folding.
  const UniqueIndexEntries unique{{"oslo", node(4)}, {"Oslo", node(3)}, {"Os", node(2)}, {"", node(1)}};
  const base::Bytes u = encode_unique_sidecar(unique);
  ASSERT_EQ(u.size(), 8 + 8 + 4 * 24 + 0 + 2 + 4 + 4 + 8);
  const std::string h = hex(u.slice(8));
  EXPECT_EQ(h.substr(0, 16), "0400000000000000");
  EXPECT_EQ(h.substr(16, 16 + 32), "0000000000000000" + hex(base::Bytes::copy_of(node(1).bytes())));
  EXPECT_EQ(h.substr(16 + 48, 16 + 4), "0200000000000000" "4f73");

  // A value of 300 bytes carries its length as 2C 01 00 ...; three holders give 48 bytes of ids.
  const std::string long_value(300, 'x');
  const base::Bytes e = encode_equality_sidecar({{long_value, {node(1), node(2), node(3)}}});
  ASSERT_EQ(e.size(), 8 + 8 + 16 + 300 + 48 + 8);
  EXPECT_EQ(hex(e.slice(16, 8)), "2c01000000000000");
  EXPECT_EQ(hex(e.slice(16 + 8 + 300, 8)), "0300000000000000");

  // Label ids go numerically: 9 before 10; each entry ends with its own hash.
  const base::Bytes l = encode_label_sidecar({{10, {node(1)}}, {9, {node(2)}}});
  EXPECT_EQ(hex(l.slice(16, 4)), "09000000");
  EXPECT_EQ(hex(l.slice(16 + 12 + 16 + 8, 4)), "0a000000");
}

}  // namespace
}  // namespace korvel::table
