/*
 * Pins the layout of a WAL segment: a 20-byte header, records of a 16-byte head plus payload, and
 * an 8-byte footer with its own magic and a CRC over what precedes it. Known segments are encoded
 * and read back, then copies of a good one are damaged to see which error is reported. Because the
 * footer CRC is checked before the header and the records, a test that aims at a later check has
 * to reseal the changed bytes first.
 */
#include "korvel/storage/wal_segment.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "korvel/base/le_codec.h"
#include "wal_test_util.h"

namespace korvel::storage {
namespace {

using testing::hex;
using testing::unhex;

base::Bytes text(std::string_view s) { return base::Bytes::copy_of(s); }

std::vector<std::uint8_t> encode(const std::vector<WalRecord>& records) {
  return encode_wal_segment(records).value().to_vector();
}

// Recomputes the footer CRC after a test has changed the bytes before it.
void reseal(std::vector<std::uint8_t>& seg) {
  // The last 8 bytes are footer magic and CRC; neither is part of the sum, and the CRC goes at
  // body + 4.
  const std::size_t body = seg.size() - 8;
  auto crc = static_cast<std::uint32_t>(crc32_z(0, seg.data(), body));
  for (int i = 0; i < 4; ++i) seg[body + 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

void put_u32(std::vector<std::uint8_t>& seg, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) seg[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(WalSegment, GoldenBytes) {
  // No records: header with count 0 and first lsn 0, then the footer over those 20 bytes.
  auto empty = encode_wal_segment({}).value();
  // Header fields are magic 4, version 2, reserved 2, count 4 and first LSN 8 bytes, low byte
  // first: version 1 shows as 0100.
  EXPECT_EQ(hex(empty), "5158574c" "0100" "0000" "00000000" "0000000000000000" "5158454c" "77db51fb");
  EXPECT_TRUE(decode_wal_segment(1, empty).value().empty());

  // One record of payload "abcd" at lsn 7.
  auto one = encode_wal_segment(std::vector<WalRecord>{{text("abcd"), 7}}).value();
  EXPECT_EQ(hex(one),
            "5158574c" "0100" "0000" "01000000" "0700000000000000"
            "04000000" "ed3d8bc3" "0700000000000000" "61626364"
            "5158454c" "c862686c");
}

TEST(WalSegment, RoundTripKeepsOrderAndSharesTheBuffer) {
  // LSNs 10, 11, 5 are out of order and come back that way: neither side sorts or rejects them.
  std::vector<WalRecord> records = {{text("first"), 10}, {text(""), 11}, {text("third record"), 5}};
  auto seg = encode_wal_segment(records).value();
  EXPECT_EQ(seg.size(), 28u + 16 * 3 + 5 + 0 + 12);
  auto result = decode_wal_segment(3, seg);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  auto decoded = *result;
  EXPECT_EQ(decoded, records);
  // The address is that of the first payload, after the 20-byte header and the 16-byte record
  // head, so decoding made no copy.
  EXPECT_EQ(decoded[0].payload.data(), seg.data() + 20 + 16);
}

TEST(WalSegment, AcceptsOldVersionAndIgnoresReservedAndFirstLsn) {
  auto seg = encode(std::vector<WalRecord>{{text("x"), 9}});
  seg[4] = 0;        // version 0
  seg[6] = 0x5a;     // reserved
  seg[12] = 0x42;    // first lsn no longer matches the record
  reseal(seg);
  auto decoded = decode_wal_segment(1, base::Bytes::from_vector(seg));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  // The LSN is taken from the record; the header's 0x42 has no say.
  EXPECT_EQ(decoded->at(0).lsn, 9u);
}

TEST(WalSegment, CorruptionTable) {
  // Offsets used below: payload length at 20, record CRC at 24, LSN at 28, payload at 36, footer
  // at 40.
  const auto good = encode(std::vector<WalRecord>{{text("abcd"), 7}});  // 48 bytes, record at 20
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string detail;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto mutate, std::string detail) {
    auto b = good;
    mutate(b);
    cases.push_back({name, std::move(b), std::move(detail)});
  };
  // 28 bytes is the smallest segment, header plus footer.
  add("27 bytes", [](auto& b) { b.resize(27); }, "buffer too short (27 bytes)");
  add("footer magic", [](auto& b) { b[b.size() - 8] = 'X'; }, "footer magic mismatch");
  // The actual value is the golden footer c862686c read low byte first.
  add("declared footer crc 255", [](auto& b) { put_u32(b, b.size() - 4, 0xff); },
      "footer crc mismatch: declared 0xff, actual 0x6c6862c8");
  // A flipped payload byte is caught by the footer first.
  add("flipped payload byte", [](auto& b) { b[36] ^= 0x01; },
      fmt::format("footer crc mismatch: declared 0x6c6862c8, actual {:#x}",
                  [&] { auto c = good; c[36] ^= 0x01; return static_cast<std::uint32_t>(crc32_z(0, c.data(), 40)); }()));
  add("header magic", [](auto& b) { b[0] = 'Z'; reseal(b); }, "header magic mismatch");
  add("version 2", [](auto& b) { b[4] = 2; reseal(b); }, "WAL format version 2 is newer than supported 1");
  // The real record fills bytes 20 to 39 and the footer comes next, so no head is left for index
  // 1.
  add("count 2, one record", [](auto& b) { put_u32(b, 8, 2); reseal(b); }, "truncated record at index 1");
  // A huge declared count is only trusted as far as records exist (no reservation from it).
  add("count 2^32-1", [](auto& b) { put_u32(b, 8, 0xffffffffu); reseal(b); }, "truncated record at index 1");
  // With no record expected, the 16-byte head and 4-byte payload are left over.
  add("count 0, one record", [](auto& b) { put_u32(b, 8, 0); reseal(b); }, "20 trailing bytes after records");
  // 10 bytes are claimed and 4 remain before the footer, hence 6 short; the next case gives
  // 4294967295 - 4.
  add("payload length 10", [](auto& b) { put_u32(b, 20, 10); reseal(b); }, "payload short by 6 bytes at record 0");
  add("payload length 2^32-1", [](auto& b) { put_u32(b, 20, 0xffffffffu); reseal(b); },
      "payload short by 4294967291 bytes at record 0");
  // Resealing gets past the footer, leaving the record's own CRC to catch the flip. That CRC
  // covers the LSN as 8 bytes and then the payload, which the expected value rebuilds by hand.
  add("record crc", [](auto& b) { b[36] ^= 0x01; reseal(b); },
      fmt::format("record 0 crc mismatch: declared 0xc38b3ded, actual {:#x}",
                  [&] {
                    std::vector<std::uint8_t> c = {7, 0, 0, 0, 0, 0, 0, 0, 'a' ^ 1, 'b', 'c', 'd'};
                    return static_cast<std::uint32_t>(crc32_z(0, c.data(), c.size()));
                  }()));
  add("record lsn changed", [](auto& b) { b[28] = 8; reseal(b); },
      fmt::format("record 0 crc mismatch: declared 0xc38b3ded, actual {:#x}",
                  [&] {
                    std::vector<std::uint8_t> c = {8, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'};
                    return static_cast<std::uint32_t>(crc32_z(0, c.data(), c.size()));
                  }()));
  // Inserted ahead of the footer, so that the footer still ends the buffer and passes its check.
  add("three bytes before the footer",
      [](auto& b) { b.insert(b.end() - 8, {1, 2, 3}); reseal(b); }, "3 trailing bytes after records");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_wal_segment(7, base::Bytes::from_vector(c.bytes));
    ASSERT_FALSE(decoded.has_value());
    const auto* corrupted = decoded.error().get_if<core::StorageError::Corrupted>();
    ASSERT_NE(corrupted, nullptr) << decoded.error().debug();
    EXPECT_EQ(corrupted->path_, "wal#7");
    EXPECT_EQ(corrupted->detail_, c.detail);
  }
  EXPECT_EQ(decode_wal_segment(12, base::Bytes::from_vector(std::vector<std::uint8_t>(27))).error().display(),
            "corrupted artefact at wal#12: buffer too short (27 bytes)");
}

// A record the 32-bit length field cannot hold is refused instead of being framed with a wrapped
// length. The payload claims that size without owning it; the refusal comes before any read.
TEST(WalSegment, EncodeRefusesPayloadsOfFourGibibytes) {
  auto owner = std::make_shared<int>(0);
  // 2^32 is one more than the length field can hold; its low 32 bits are 0.
  auto huge = base::Bytes::borrow(owner, reinterpret_cast<const std::uint8_t*>(owner.get()), 0x100000000u);
  auto refused = encode_wal_segment(std::vector<WalRecord>{{huge, 1}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invariant violation: WAL record payload of 4294967296 bytes exceeds the limit of 4294967295 bytes");
}

}  // namespace
}  // namespace korvel::storage
