/*
 * Checks the split-block Bloom filter and its side-car encoding. The filter tests insert numbered
 * ids and compare sizing, membership and the exact bits set. The side-car tests encode a filter,
 * compare names and bytes, and parse it back. Damage cases start from bytes with a valid trailer
 * and change one thing each, so the error text shows which check answered.
 */
#include "korvel/table/bloom.h"

#include <gtest/gtest.h>

#include <cstring>

#include "korvel/base/hash.h"

namespace korvel::table {
namespace {

// Writes n big-endian into the last eight bytes and leaves the rest zero, so distinct numbers give
// distinct ids: 258 ends in 01 02.
std::array<std::uint8_t, 16> id_of(std::uint64_t n) {
  std::array<std::uint8_t, 16> id{};
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

base::Uuid table_uuid() {
  return *base::Uuid::parse("0190f2a4-7b3c-7def-8123-456789abcdef");
}

std::vector<std::uint8_t> sidecar_bytes(const SplitBlockBloom& bloom) {
  auto built = build_bloom_sidecar(store::ObjectPath::from_text("acme"), table_uuid(), "nodes", "", bloom);
  EXPECT_TRUE(built.has_value());
  return (*built)->bytes_.to_vector();
}

// Overwrites four bytes in place, low byte first, and does not renew the trailer hash.
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string parse_error(const std::vector<std::uint8_t>& bytes) {
  auto parsed = parse_bloom_sidecar("acme/sst/level0/x.bloom", bytes);
  EXPECT_FALSE(parsed.has_value());
  // Accepted input yields an empty string, so the caller's comparison fails too.
  return parsed ? "" : parsed.error().display();
}

TEST(SplitBlockBloom, SizingGivesAboutTenBitsPerKeyAndAtLeastOneBlock) {
  // A block holds 256 bits, so the count is ten bits per key over 256, rounded up: 25 keys need
  // 250 bits and fit one block, 26 need 260 and take two.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {25, 1}, {26, 2}, {1000, 40}, {100000, 3907}};
  for (auto [keys, blocks] : cases) {
    const auto bloom = SplitBlockBloom::create(keys);
    EXPECT_EQ(bloom.block_count(), blocks) << keys;
    EXPECT_EQ(bloom.key_count(), 0u);
    EXPECT_EQ(bloom.bits_per_key(), 10);
  }
}

TEST(SplitBlockBloom, ContainsEveryInsertedIdAndRejectsMostOthers) {
  auto empty = SplitBlockBloom::create(1000);
  EXPECT_FALSE(empty.contains(id_of(7)));

  auto bloom = SplitBlockBloom::create(1000);
  for (std::uint64_t i = 0; i < 1000; ++i) bloom.insert(id_of(i));
  bloom.insert(id_of(0));  // duplicates count again
  EXPECT_EQ(bloom.key_count(), 1001u);
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(bloom.contains(id_of(i))) << i;
  int false_positives = 0;
  for (std::uint64_t i = 1000; i < 11000; ++i) false_positives += bloom.contains(id_of(i)) ? 1 : 0;
  EXPECT_LT(false_positives, 300);  // ~1% expected at ten bits per key
}

TEST(SplitBlockBloom, PackedInsertMakesTheFilterOfOneByOneInserts) {
  // Enough ids for several ranges set side by side, and a filter already holding some.
  for (const std::uint64_t n : {0, 3, 100000}) {
    auto one_by_one = SplitBlockBloom::create(n + 10);
    auto packed = SplitBlockBloom::create(n + 10);
    std::vector<std::uint8_t> ids;
    for (std::uint64_t i = 0; i < 10; ++i) {
      // ~i counts down from the top of the 64-bit range, far from the i * 7919 ids, so the packed
      // insert must add to bits already set by other ids.
      one_by_one.insert(id_of(~i));
      packed.insert(id_of(~i));
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      one_by_one.insert(id_of(i * 7919));
      const auto id = id_of(i * 7919);
      ids.insert(ids.end(), id.begin(), id.end());
    }
    packed.insert_packed(ids);
    EXPECT_EQ(packed, one_by_one) << n;
  }
}

TEST(SplitBlockBloom, SetsOneSaltedBitPerWordOfTheSelectedBlock) {
  // The hash, block choice and salts are part of the stored format: recompute them by hand.
  auto bloom = SplitBlockBloom::create(1000);
  const auto id = id_of(42);
  bloom.insert(id);
  const std::uint64_t h = base::xxh3_64(std::span<const std::uint8_t>(id));
  // Scales the hash's high half onto the block range without a division: with 40 blocks,
  // 0x80000000 gives block 20.
  const std::uint64_t block = ((h >> 32) * bloom.block_count()) >> 32;
  const auto key = static_cast<std::uint32_t>(h);
  const std::uint32_t salts[8] = {0x47b6137b, 0x44974d91, 0x8824ad5b, 0xa2b7289d,
                                  0x705495c7, 0x2df1424b, 0x9efc4947, 0x5c6bfb31};
  for (std::size_t b = 0; b < bloom.block_count(); ++b)
    for (int w = 0; w < 8; ++w) {
      // The product wraps at 32 bits and its top five bits pick the bit: key 1 with the first salt
      // gives 8, so word 0 would be 0x100. Words of other blocks must stay zero.
      const std::uint32_t expected = b == block ? 1U << ((key * salts[w]) >> 27) : 0;
      ASSERT_EQ(bloom.blocks()[b][w], expected) << b << "/" << w;
    }
}

TEST(BloomSidecar, NamesLayoutAndRoundTrip) {
  auto bloom = SplitBlockBloom::create(30);
  for (std::uint64_t i = 0; i < 30; ++i) bloom.insert(id_of(i * 7));
  auto built = build_bloom_sidecar(store::ObjectPath::from_text("tenants/acme"), table_uuid(), "nodes", "", bloom);
  ASSERT_TRUE(built.has_value());
  const BloomSidecar& car = **built;
  EXPECT_EQ(car.path_, "sst/level0/0190f2a47b3c7def8123456789abcdef-nodes-.bloom");
  EXPECT_EQ(car.object_key_.text(), "tenants/acme/sst/level0/0190f2a47b3c7def8123456789abcdef-nodes-.bloom");
  // Thirty keys need 300 bits, hence two 32-byte blocks; the other 36 bytes are a 28-byte header
  // and an 8-byte hash.
  EXPECT_EQ(car.size_bytes_, 36u + 32u * 2);
  EXPECT_EQ(car.bytes_.size(), car.size_bytes_);
  EXPECT_EQ(car.block_count_, 2u);
  EXPECT_EQ(car.key_count_, 30u);
  EXPECT_EQ(car.bits_per_key_, 10);
  EXPECT_EQ(car.xxhash3_64_, base::xxh3_64(car.bytes_.span().first(car.bytes_.size() - 8)));
  // Compared with memcmp because the zero bytes inside would end a string comparison early.
  EXPECT_EQ(std::memcmp(car.bytes_.data(), "QXBLOOM\0\x01\0\0\0\x0a\0\0\0", 16), 0);

  auto edge = build_bloom_sidecar(store::NamespacePaths("tenants", "acme"), table_uuid(), "edges-fwd", "KNOWS", bloom);
  EXPECT_EQ((*edge)->path_, "sst/level0/0190f2a47b3c7def8123456789abcdef-edges-fwd-KNOWS.bloom");
  EXPECT_EQ((*edge)->object_key_.text(),
            "tenants/acme/sst/level0/0190f2a47b3c7def8123456789abcdef-edges-fwd-KNOWS.bloom");

  auto parsed = parse_bloom_sidecar("x", car.bytes_.span());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, bloom);

  auto none = build_bloom_sidecar(store::ObjectPath::from_text("acme"), table_uuid(), "nodes", "", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(BloomSidecar, ReaderChecksInOrder) {
  const auto good = sidecar_bytes(SplitBlockBloom::create(10));  // 68 bytes
  const std::string at = "corrupted artefact at acme/sst/level0/x.bloom: ";

  EXPECT_EQ(parse_error(std::vector<std::uint8_t>(good.begin(), good.begin() + 35)), at + "bloom body too small (35 bytes)");

  auto magic = good;
  // The trailer no longer matches either, so the magic message proves that this check runs before
  // the hash.
  magic[3] = 'X';
  EXPECT_EQ(parse_error(magic), at + "bloom magic mismatch");

  auto major = good;
  major[8] = 2;
  EXPECT_EQ(parse_error(major), at + "unsupported bloom format_major=2");

  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 1);
  EXPECT_EQ(parse_error(truncated), at + "bloom size mismatch: header says 68 bytes, got 67");

  auto huge_count = good;
  // 0xFFFFFFFF * 32 + 36 is 137438953476; in 32 bits it would wrap to 4.
  put_u32(huge_count, 16, 0xFFFFFFFF);  // sizes are computed in 64 bits, never wrapped
  EXPECT_EQ(parse_error(huge_count), at + "bloom size mismatch: header says 137438953476 bytes, got 68");

  auto unchecked_byte = good;
  unchecked_byte[9] = 7;  // not a structural field, but covered by the trailer
  EXPECT_EQ(parse_error(unchecked_byte), at + "bloom trailer xxhash mismatch");
}

TEST(BloomSidecar, ZeroBlocksPassesStructureAndCannotRuleAnythingOut) {
  std::vector<std::uint8_t> bytes = {'Q', 'X', 'B', 'L', 'O', 'O', 'M', 0, 1, 0, 0, 0, 10, 0};
  // Zero fill completes the 28-byte header and leaves the block count at offset 16 zero.
  bytes.resize(28, 0);
  const std::uint64_t trailer = base::xxh3_64(std::span<const std::uint8_t>(bytes));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(trailer >> (8 * i)));
  auto parsed = parse_bloom_sidecar("x", bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->block_count(), 0u);
  // With no blocks there is no evidence of absence, so the answer must be "maybe"; false would
  // hide keys that exist.
  EXPECT_TRUE(parsed->contains(id_of(1)));

  // Byte 30 lies inside the trailer, so here the stored hash is wrong and the header intact.
  bytes[30] ^= 1;
  EXPECT_EQ(parse_error(bytes), "corrupted artefact at acme/sst/level0/x.bloom: bloom trailer xxhash mismatch");
}

}  // namespace
}  // namespace korvel::table
