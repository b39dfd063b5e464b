#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/base/le_codec.h"
#include "korvel/table/index_sidecar.h"
#include "flush_test_support.h"

namespace korvel::table {
namespace {

using testing::node;

std::vector<std::uint8_t> bytes_of(const base::Bytes& b) { return b.to_vector(); }

// Side-car bytes written field by field, for layouts the encoders never produce.
struct Raw {
  base::LeWriter w;
  Raw& u64(std::uint64_t v) { w.u64(v); return *this; }
  Raw& text(std::string_view s) { w.u64(s.size()); w.bytes(s); return *this; }
  Raw& id(const core::NodeId& id) { w.bytes(id.bytes()); return *this; }
  Raw& pad(std::size_t n) { for (std::size_t i = 0; i < n; ++i) w.u8(0); return *this; }
  std::vector<std::uint8_t> done() { return w.take(); }
};

const UniqueIndexEntries kUnique{{"", node(1)}, {"Oslo", node(2)}, {std::string(300, 'x'), node(3)}, {"Ø", node(4)}};
const EqualityIndexEntries kEquality{{"", {}}, {"Oslo", {node(1), node(2), node(3)}}, {"Bergen", {node(4)}}};

TEST(IndexSidecarDecode, RoundTripsWhatTheEncodersWrite) {
  EXPECT_EQ(decode_unique_sidecar(bytes_of(encode_unique_sidecar(kUnique))), kUnique);
  EXPECT_EQ(decode_equality_sidecar(bytes_of(encode_equality_sidecar(kEquality))), kEquality);
  EXPECT_EQ(decode_unique_sidecar(bytes_of(encode_unique_sidecar({}))), UniqueIndexEntries{});
  EXPECT_EQ(decode_equality_sidecar(bytes_of(encode_equality_sidecar({}))), EqualityIndexEntries{});
}

TEST(IndexSidecarDecode, EveryProperPrefixIsRefused) {
  const auto unique = bytes_of(encode_unique_sidecar(kUnique));
  const auto equality = bytes_of(encode_equality_sidecar(kEquality));
  for (std::size_t n = 0; n < unique.size(); ++n)
    EXPECT_FALSE(decode_unique_sidecar(std::span(unique).first(n)).has_value()) << "unique, " << n << " bytes";
  for (std::size_t n = 0; n < equality.size(); ++n)
    EXPECT_FALSE(decode_equality_sidecar(std::span(equality).first(n)).has_value()) << "equality, " << n << " bytes";
}

TEST(IndexSidecarDecode, LaterDuplicateWinsAndTrailingBytesAreIgnored) {
  const auto unique = Raw{}.u64(2).text("a").id(node(1)).text("a").id(node(2)).u64(0xdead).done();
  EXPECT_EQ(decode_unique_sidecar(unique), (UniqueIndexEntries{{"a", node(2)}}));

  const auto equality = Raw{}.u64(2).text("a").u64(1).id(node(1)).text("a").u64(2).id(node(3)).id(node(4)).done();
  auto with_tail = equality;
  with_tail.push_back(0x7f);
  EXPECT_EQ(decode_equality_sidecar(with_tail), (EqualityIndexEntries{{"a", {node(3), node(4)}}}));
}

TEST(IndexSidecarDecode, ForgedCountsAndBadTextAreRefusedWithAReason) {
  struct Case {
    const char* what;
    bool equality;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty", false, {}, "entry count cut short at offset 0: needs 8 bytes, 0 left"},
      {"entry count beyond the bytes", false, Raw{}.u64(~0ULL).text("a").id(node(1)).done(),
       "entry count 18446744073709551615 cannot fit in the 25 bytes that follow it"},
      {"value length beyond the bytes", false, Raw{}.u64(1).u64(1000).id(node(1)).done(),
       "value length 1000 of entry 0 exceeds the 16 bytes left at offset 16"},
      {"id cut short", false, Raw{}.u64(1).text("abcdefghijklmnopq").done(),
       "node id of entry 0 cut short at offset 33: needs 16 bytes, 0 left"},
      {"value not UTF-8", false, Raw{}.u64(1).text("\xff").id(node(1)).done(), "value of entry 0 is not UTF-8"},
      {"id count beyond the bytes", true, Raw{}.u64(1).text("a").u64(~0ULL >> 1).id(node(1)).done(),
       "id count 9223372036854775807 of entry 0 exceeds the 16 bytes left at offset 25"},
      {"second entry cut short", true, Raw{}.u64(2).text("a").u64(1).id(node(1)).pad(7).done(),
       "value length of entry 1 cut short at offset 41: needs 8 bytes, 7 left"},
  };
  auto reason = [](const auto& decoded) { return decoded ? std::string("decoded") : decoded.error(); };
  for (const auto& c : cases)
    EXPECT_EQ(c.equality ? reason(decode_equality_sidecar(c.bytes)) : reason(decode_unique_sidecar(c.bytes)), c.reason)
        << c.what;
}

}  // namespace
}  // namespace korvel::table
