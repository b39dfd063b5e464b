/*
 * Decodes index side-cars from well-formed, damaged and hand-built bytes, and checks both the
 * entries and the wording of refusals. Current unique and equality objects hold a magic, an entry
 * count, the entries and one hash over everything before it; older ones have neither magic nor
 * hash. Encoder output serves for round trips and damage, while Raw spells out older or malformed
 * layouts. Label side-cars differ: a range is first computed from the descriptor's counts and the
 * object's size, then just that entry is read and checked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/base/hash.h"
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
  // The length is in bytes and the text is not validated, which lets a test write invalid UTF-8.
  Raw& text(std::string_view s) { w.u64(s.size()); w.bytes(s); return *this; }
  Raw& id(const core::NodeId& id) { w.bytes(id.bytes()); return *this; }
  Raw& pad(std::size_t n) { for (std::size_t i = 0; i < n; ++i) w.u8(0); return *this; }
  Raw& u32(std::uint32_t v) { w.u32(v); return *this; }
  Raw& magic(const std::array<std::uint8_t, 8>& m) { w.bytes(m); return *this; }
  // The XXH3-64 of everything written since byte `from`.
  Raw& hash_from(std::size_t from) {
    // The hash is computed before u64 appends it, so it covers the bytes from `from` up to its own
    // position and not itself.
    w.u64(base::xxh3_64(std::span(w.buffer()).subspan(from)));
    return *this;
  }
  // Hands the buffer out by value, so the result outlives the temporary Raw that a chain of calls
  // is built on.
  std::vector<std::uint8_t> done() { return w.take(); }
};

// The values cover an empty string, a length that needs two bytes (300), and a letter that takes
// two bytes in UTF-8.
const UniqueIndexEntries kUnique{{"", node(1)}, {"Oslo", node(2)}, {std::string(300, 'x'), node(3)}, {"Ø", node(4)}};
// An empty value with no holders must survive the round trip as an entry with an empty list.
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
  // The loop stops one short of the full size, because the whole object decodes.
  for (std::size_t n = 0; n < unique.size(); ++n)
    EXPECT_FALSE(decode_unique_sidecar(std::span(unique).first(n)).has_value()) << "unique, " << n << " bytes";
  for (std::size_t n = 0; n < equality.size(); ++n)
    EXPECT_FALSE(decode_equality_sidecar(std::span(equality).first(n)).has_value()) << "equality, " << n << " bytes";
}

TEST(IndexSidecarDecode, EveryChangedBitOfAChecksummedObjectIsRefused) {
  const auto equality = bytes_of(encode_equality_sidecar(kEquality));
  for (std::size_t bit = 0; bit < 8 * equality.size(); ++bit) {
    auto damaged = equality;
    // Bit 19, for example, is byte 2 with mask 0x08. The walk includes the magic and the stored
    // hash as well as the entries.
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(decode_equality_sidecar(damaged).has_value()) << "bit " << bit;
  }
  auto damaged = bytes_of(encode_unique_sidecar(kUnique));
  // Byte 20 lies in the first entry's length field (bytes 16 to 23), so the flip adds 2^32 to that
  // length. The error still names the checksum, which shows that the hash is verified before any
  // length is reported as too large.
  damaged[20] ^= 1;
  ASSERT_FALSE(decode_unique_sidecar(damaged).has_value());
  EXPECT_TRUE(decode_unique_sidecar(damaged).error().starts_with("checksum mismatch: the side-car says "))
      << decode_unique_sidecar(damaged).error();
  // Bytes between the last entry and the checksum, checksummed all the same, are refused.
  const auto padded = Raw{}.magic(kUniqueSidecarMagic).u64(1).text("a").id(node(1)).pad(3).hash_from(0).done();
  EXPECT_EQ(decode_unique_sidecar(padded).error(), "3 bytes follow the last entry");
}

// Side-cars written before checksums (version 1) still read as they always did.
TEST(IndexSidecarDecode, VersionOneLaterDuplicateWinsAndTrailingBytesAreIgnored) {
  // With no magic the first eight bytes are the entry count. Both entries are read, the second
  // replaces the first, and the extra eight bytes at the end are ignored.
  const auto unique = Raw{}.u64(2).text("a").id(node(1)).text("a").id(node(2)).u64(0xdead).done();
  EXPECT_EQ(decode_unique_sidecar(unique), (UniqueIndexEntries{{"a", node(2)}}));

  // The later id list replaces the earlier one instead of being merged with it, so node(1)
  // disappears.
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
  // None of these begins with the magic, so they are read in the older layout and no hash hides
  // the reason under test. Offsets count from the start of the object: in "second entry cut short"
  // the count takes 8 bytes and the first entry 8 + 1 + 8 + 16 = 33, so the second begins at 41.
  // The 17 letters of "id cut short" leave 25 bytes after the count, enough for a minimal 24-byte
  // entry, so the failure falls on the id.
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
  // Generic because the two decoders return different types. A wrongly accepted input yields
  // "decoded", which matches no expected reason.
  auto reason = [](const auto& decoded) { return decoded ? std::string("decoded") : decoded.error(); };
  for (const auto& c : cases)
    EXPECT_EQ(c.equality ? reason(decode_equality_sidecar(c.bytes)) : reason(decode_unique_sidecar(c.bytes)), c.reason)
        << c.what;
}

// The label-index side-car is read one entry at a time, where the descriptor's counts place it.
TEST(IndexSidecarDecode, LabelEntriesAreFoundByTheDescriptorAndChecked) {
  const LabelIndexEntries entries{{2, {node(1), node(2)}}, {5, {node(3)}}, {9, {node(4), node(5), node(6)}}};
  const std::vector<core::LabelCount> counts{{2, 2}, {5, 1}, {9, 3}};
  // Here the head takes 16 bytes and an entry takes 4 + 8 + 16 per id + 8 for its hash: label 2
  // starts at 16, label 5 at 68, label 9 at 104, and the object ends at 172. The plain form below
  // has an 8-byte head and no hashes, so label 5 starts at 52 and the object ends at 140.
  const auto checked = bytes_of(encode_label_sidecar(entries));
  // Written before checksums: no magic, no hashes.
  const auto plain = Raw{}.u64(3).u32(2).u64(2).id(node(1)).id(node(2)).u32(5).u64(1).id(node(3)).u32(9).u64(3)
                         .id(node(4)).id(node(5)).id(node(6)).done();
  auto read = [&](const std::vector<std::uint8_t>& object, std::uint32_t label)
      -> std::expected<std::vector<core::NodeId>, std::string> {
    // The range is derived without seeing the object's bytes; its size alone tells the layouts
    // apart, 172 bytes against 140 for these counts.
    auto range = label_entry_range(counts, object.size(), label);
    if (!range) return std::unexpected(range.error());
    // The head is the magic and the label count when checksummed, or just the 8-byte count
    // otherwise. It is passed along with the entry so that it can be checked too.
    const std::size_t head = range->checksummed ? kLabelSidecarHeadBytes : 8;
    return label_entry_ids(std::span(object).first(head), std::span(object).subspan(range->offset, range->length),
                           *range, label);
  };
  for (const auto* object : {&checked, &plain}) {
    EXPECT_EQ(read(*object, 5), (std::vector<core::NodeId>{node(3)}));
    EXPECT_EQ(read(*object, 9), (std::vector<core::NodeId>{node(4), node(5), node(6)}));
  }
  EXPECT_TRUE(label_entry_range(counts, checked.size(), 5)->checksummed);
  EXPECT_FALSE(label_entry_range(counts, plain.size(), 5)->checksummed);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> object;
    std::uint32_t label;
    std::string reason_starts;
  };
  auto changed = [](std::vector<std::uint8_t> object, std::size_t at) {
    // Flips a single bit, which gives the numbers in the messages: a count of 3 becomes 19, and
    // label 5 becomes 21.
    object[at] ^= 0x10;
    return object;
  };
  // The sum is 83: label 5 starts at 68, its label and count take 12 bytes, and the changed byte
  // is the fourth of its id.
  const Case cases[] = {
      {"an id of the entry read", changed(checked, 16 + 44 + 8 + 12 + 3), 5, "label 5 entry at byte 68: checksum mismatch"},
      {"the magic", changed(checked, 2), 5, "side-car does not begin as a checksummed label index does"},
      {"the label count", changed(checked, 8), 5, "side-car lists 19 labels, its descriptor 3"},
      {"a version-1 entry's label", changed(plain, 8 + 44), 5, "entry at byte 52 holds label 21 with 1 nodes"},
      {"a length neither version has", std::vector<std::uint8_t>(checked.begin(), checked.end() - 1), 5,
       "side-car of 171 bytes cannot hold the 3 labels"},
      {"a label the descriptor does not list", checked, 4, "label 4 is not among the side-car's labels"},
  };
  for (const Case& c : cases) {
    auto got = read(c.object, c.label);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.reason_starts)) << c.what << ": " << got.error();
  }
  // Damage outside the entry read does not fail it: each entry is checked on its own.
  EXPECT_TRUE(read(changed(checked, 16 + 3), 5).has_value());
}

}  // namespace
}  // namespace korvel::table
