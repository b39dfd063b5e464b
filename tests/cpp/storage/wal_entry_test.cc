/*
 * Pins the bytes of a WAL entry: a key (a node, or an edge with its type and two ids), an
 * operation and an LSN. Fixed hex strings are checked in both directions, damaged input is matched
 * against exact error messages, and a payload that claims a size without the memory behind it
 * tests the upper limit. The hex strings are spaced for reading, so they go through unhex before
 * use.
 */
#include "korvel/storage/wal_entry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "wal_test_util.h"

namespace korvel::storage {
namespace {

using testing::hex;
using testing::id_filled;
using testing::unhex;

// Returns a marker text for other kinds of error, so that a wrong kind fails the comparison
// readably instead of through a null pointer.
std::string invariant_message(const core::StorageError& e) {
  const auto* inv = e.get_if<core::StorageError::Invariant>();
  return inv ? inv->message_ : "<not an invariant error>";
}

TEST(WalEntry, GoldenEncodings) {
  const std::string payload20 = R"({"schema_version":1})";  // 20 bytes
  ASSERT_EQ(payload20.size(), 20u);
  struct Case {
    const char* name;
    WalEntry entry;
    std::string golden;
  };
  // Tags take 4 bytes: 0 for a node or an upsert, 1 for an edge or a tombstone. Lengths and the
  // LSN take 8, low byte first, so LSN 0x0102030405060708 is stored as 08 07 down to 01. An upsert
  // has a payload length even when the payload is empty; a tombstone has none.
  const Case cases[] = {
      {"node tombstone", WalEntry{MemKey::node(id_filled(0xab)), WalOp::tombstone(), 0x0102030405060708},
       "00000000 1000000000000000 abababababababababababababababab 01000000 0807060504030201"},
      {"edge upsert", WalEntry{MemKey::edge("KNOWS", id_filled(0x11), id_filled(0x22)),
                               WalOp::upsert(base::Bytes::copy_of(payload20)), 9},
       "01000000 0500000000000000 4b4e4f5753 1000000000000000 11111111111111111111111111111111"
       " 1000000000000000 22222222222222222222222222222222 00000000 1400000000000000" +
           hex(base::Bytes::copy_of(payload20)) + " 0900000000000000"},
      {"edge with empty type, tombstone", WalEntry{MemKey::edge("", id_filled(1), id_filled(2)), WalOp::tombstone(), 3},
       "01000000 0000000000000000 1000000000000000 01010101010101010101010101010101"
       " 1000000000000000 02020202020202020202020202020202 01000000 0300000000000000"},
      {"node upsert, empty payload", WalEntry{MemKey::node(id_filled(0)), WalOp::upsert(base::Bytes()), 1},
       "00000000 1000000000000000 00000000000000000000000000000000 00000000 0000000000000000 0100000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_wal_entry(c.entry);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(hex(*encoded), hex(unhex(c.golden)));
    EXPECT_EQ(encoded->size(), wal_entry_encoded_size(c.entry));
    auto decoded = decode_wal_entry(*encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(*decoded, c.entry);
  }
  // 40 is key tag 4, id length 8, id 16, op tag 4 and LSN 8.
  EXPECT_EQ(encode_wal_entry(cases[0].entry)->size(), 40u);
  // The 68 is key tag 4, type length 8, two ids of 8 + 16 each, and LSN 8; the 12 is op tag 4 and
  // payload length 8.
  EXPECT_EQ(encode_wal_entry(cases[1].entry)->size(), 105u);  // 68 + 5 + 12 + 20
  EXPECT_EQ(encode_wal_entry(cases[2].entry)->size(), 72u);   // 68 + 4
}

TEST(WalEntry, DecodedPayloadIsAViewIntoTheInput) {
  WalEntry e{MemKey::node(id_filled(7)), WalOp::upsert(base::Bytes::copy_of(std::string_view("{}"))), 5};
  auto bytes = encode_wal_entry(e).value();
  auto decoded = decode_wal_entry(bytes).value();
  ASSERT_NE(decoded.op.payload(), nullptr);
  // 28 bytes of node key and 12 of op tag and payload length come first. Equal addresses show that
  // nothing was copied, so the payload shares the entry's buffer.
  EXPECT_EQ(decoded.op.payload()->data(), bytes.data() + 28 + 12);
}

TEST(WalEntry, DecodeFailures) {
  // A complete node key of 28 bytes, which puts the op tag at byte 28 and what follows it at byte
  // 32, the offset named in the cut LSN message.
  const std::string node_prefix = "00000000 1000000000000000 abababababababababababababababab";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"empty input", "", "le-codec decode WalEntry: input ends early at byte 0: wanted 4 bytes, 0 left"},
      {"key variant 2", "02000000", "le-codec decode WalEntry: invalid key variant 2"},
      {"id length 15", "00000000 0f00000000000000 abababababababababababababababab 01000000 0000000000000000",
       "le-codec decode WalEntry: node id length 15 is not 16"},
      {"op variant 2", node_prefix + " 02000000 0000000000000000", "le-codec decode WalEntry: invalid op variant 2"},
      {"lsn cut short", node_prefix + " 01000000 00000000",
       "le-codec decode WalEntry: input ends early at byte 32: wanted 8 bytes, 4 left"},
      // A stored length far beyond the input is refused before anything is allocated.
      {"payload length 2^64-1", node_prefix + " 00000000 ffffffffffffffff",
       "le-codec decode WalEntry: input ends early at byte 40: wanted 18446744073709551615 bytes, 0 left"},
      {"edge type length beyond input", "01000000 ffffffffffffff7f 4142",
       "le-codec decode WalEntry: input ends early at byte 12: wanted 9223372036854775807 bytes, 2 left"},
      {"edge type not UTF-8", "01000000 0200000000000000 c328", "le-codec decode WalEntry: edge type is not valid UTF-8"},
      {"surrogate in edge type", "01000000 0300000000000000 eda080", "le-codec decode WalEntry: edge type is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_wal_entry(base::Bytes::from_vector(unhex(c.bytes)));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(invariant_message(decoded.error()), c.message);
  }

  // Every strict prefix of a valid encoding fails.
  WalEntry e{MemKey::edge("T\xc3\xa9", id_filled(1), id_filled(2)), WalOp::upsert(base::Bytes::copy_of(std::string_view("{}"))), 4};
  auto full = encode_wal_entry(e).value();
  // The whole encoding must decode first; otherwise the loop below would pass for the wrong
  // reason.
  ASSERT_TRUE(decode_wal_entry(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(decode_wal_entry(full.slice(0, n)).has_value()) << n;
}

// An entry of 2^32 bytes or more cannot be framed as a WAL record and is refused, naming its size.
// The payload claims that size without owning it; the refusal happens before any byte is read.
TEST(WalEntry, EncodeRefusesEntriesNoRecordCanFrame) {
  // Supplies a non-null address and an owner for the borrowed bytes; the memory behind it is a
  // single int.
  auto owner = std::make_shared<int>(0);
  const std::size_t fits = 0xffffffffu - 48;  // node key 28 + op 12 + payload + lsn 8 = 2^32 - 1
  auto fake = [&](std::size_t n) {
    return base::Bytes::borrow(owner, reinterpret_cast<const std::uint8_t*>(owner.get()), n);
  };
  WalEntry too_big{MemKey::node(id_filled(1)), WalOp::upsert(fake(fits + 1)), 1};
  EXPECT_EQ(wal_entry_encoded_size(too_big), 0x100000000u);
  auto refused = encode_wal_entry(too_big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(invariant_message(refused.error()),
            "le-codec encode WalEntry: entry of 4294967296 bytes does not fit a WAL record (at most 4294967295 bytes)");
  // The largest entry that fits is only measured: encoding it would read almost 4 GiB from memory
  // that is not there.
  EXPECT_EQ(wal_entry_encoded_size(WalEntry{MemKey::node(id_filled(1)), WalOp::upsert(fake(fits)), 1}), 0xffffffffu);
}

}  // namespace
}  // namespace korvel::storage
