/*
 * Checks the probes that ask a table's bloom sidecar whether a key may be in the table. The tests
 * put tables and sidecars into a ReadWorld store, take a snapshot and probe through it, with or
 * without a CacheSet. A probe yields true for maybe present, false for ruled out, or an error when
 * the sidecar is missing or fails its checks. Hand-built sidecars start from sidecar() and are
 * then altered, with seal() run last where the trailer has to match.
 */
#include <gtest/gtest.h>

#include "korvel/base/hash.h"
#include "korvel/table/bloom.h"
#include "read_world.h"

namespace korvel::read {
namespace {

using testing::live;
using testing::nid;
using testing::ReadWorld;

TEST(BloomProbe, WrittenKeysAreMaybePresentAndOthersMostlyAbsent) {
  ReadWorld w;
  std::vector<testing::Version> rows;
  // Written keys use the same number, at most 50, in both arguments, so the nid(i, 0xff) keys
  // probed later are not among them.
  for (std::uint8_t i = 1; i <= 50; ++i) rows.push_back(live(nid(i, i), i, {"A"}));
  const core::SstDescriptor table = w.add_table(rows, {.bloom = true});
  auto caches = CacheSet::build(1 << 20, 1 << 20);
  auto snap = w.snapshot(caches);
  for (std::uint8_t i = 1; i <= 50; ++i) EXPECT_TRUE(*snap->probe_bloom_sidecar(table, nid(i, i).bytes()));
  int absent = 0;
  for (std::uint8_t i = 1; i <= 200; ++i) absent += !*snap->probe_bloom_sidecar(table, nid(i, 0xff).bytes());
  // A bloom filter may let through keys that were never written, so up to 49 of the 200 may answer
  // maybe.
  EXPECT_GT(absent, 150);
  EXPECT_EQ(caches->stats().sst_inserts.load(), 1u);  // fetched once, parsed on every probe
}

TEST(BloomProbe, NoSidecarMeansMaybeWithoutIo) {
  ReadWorld w;
  core::SstDescriptor table;
  table.path_ = "sst/level0/none.parquet";
  auto caches = CacheSet::build(1 << 20, 1 << 20);
  EXPECT_TRUE(*w.snapshot(caches)->probe_bloom_sidecar(table, nid(1).bytes()));
  // A lookup in the empty cache would count a miss, so zero shows that the cache was not even
  // asked.
  EXPECT_EQ(caches->stats().sst_misses.load(), 0u);
}

// Lays out 28 header bytes, 32 bytes per block and an 8-byte trailer: one block gives 68 bytes,
// three give 132. The block count sits at byte 16, and the trailer stays zero until seal() fills
// it.
std::vector<std::uint8_t> sidecar(std::uint32_t blocks) {
  std::vector<std::uint8_t> b(36 + 32 * blocks, 0);
  std::memcpy(b.data(), "QXBLOOM", 7);
  b[8] = 1;
  b[12] = 10;
  std::memcpy(b.data() + 16, &blocks, 4);
  return b;
}
// Hashes everything before the last 8 bytes and stores the result there, so any later edit of the
// body leaves the trailer stale.
void seal(std::vector<std::uint8_t>& b) {
  const std::uint64_t h = base::xxh3_64(std::span(b.data(), b.size() - 8));
  std::memcpy(b.data() + b.size() - 8, &h, 8);
}

TEST(BloomProbe, DamagedSidecarsFailTheRead) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string detail;
  };
  std::vector<Case> cases;
  // One byte short of the 36 that header and trailer take without any block.
  cases.push_back({"too small", std::vector<std::uint8_t>(35, 0), "bloom body too small (35 bytes)"});
  {
    auto b = sidecar(1);
    seal(b);
    b.back() ^= 1;
    cases.push_back({"trailer", b, "bloom trailer xxhash mismatch"});
  }
  {
    auto b = sidecar(1);
    b[8] = 2;  // size and trailer wrong too: the format check comes first
    b.push_back(0);
    cases.push_back({"format", b, "unsupported bloom format_major=2"});
  }
  {
    auto b = sidecar(3);
    b.resize(100);  // announces 132 bytes
    // The trailer is not sealed either, so this message appears only if the size is checked before
    // the trailer.
    cases.push_back({"size", b, "bloom size mismatch"});
  }
  {
    auto b = sidecar(1);
    b[0] = 'X';
    // Sealed after the edit, so the trailer matches and the magic is all that is wrong.
    seal(b);
    cases.push_back({"magic", b, "bloom magic mismatch"});
  }
  for (const auto& c : cases) {
    ReadWorld w;
    w.put("sst/level0/x.bloom", base::Bytes::from_vector(c.bytes));
    core::SstDescriptor table;
    table.bloom_ = core::BloomDescriptor{.path_ = "sst/level0/x.bloom"};
    auto got = w.snapshot()->probe_bloom_sidecar(table, nid(1).bytes());
    ASSERT_FALSE(got.has_value()) << c.what;
    // The size message's figures are the parser's wording; the announced and present sizes must
    // both appear.
    EXPECT_TRUE(got.error().display().starts_with("corrupted artefact at sst/level0/x.bloom: " + c.detail))
        << c.what << ": " << got.error().display();
  }
}

TEST(BloomProbe, UncheckedHeaderBytesAreIgnored) {
  auto b = sidecar(1);
  b[9] = b[13] = b[15] = 7;
  std::fill(b.begin() + 28, b.begin() + 60, 0xff);  // every bit set: everything maybe present
  seal(b);
  ReadWorld w;
  w.put("sst/level0/x.bloom", base::Bytes::from_vector(b));
  core::SstDescriptor table;
  table.bloom_ = core::BloomDescriptor{.path_ = "sst/level0/x.bloom"};
  EXPECT_TRUE(*w.snapshot()->probe_bloom_sidecar(table, nid(1).bytes()));
}

TEST(BloomProbe, ABlockProbeAnswersAsTheFilterAndNeverSkipsOnUncheckedBytes) {
  ReadWorld w;
  std::vector<testing::Version> rows;
  for (int i = 0; i < 400; ++i) rows.push_back(live(nid(1 + i / 200, i % 200), 1, {"A"}));
  core::SstDescriptor& table = w.add_table(rows, {.bloom = true});
  // The store holds the object under a "g/" prefix that the descriptor's path leaves out; w.put
  // below takes the path without it.
  const std::string path = "g/" + table.bloom_->path_;
  auto stored = w.store().store->get(store::ObjectPath::from_text(path), {});
  ASSERT_TRUE(stored.has_value());
  const std::vector<std::uint8_t> good(stored->bytes.span().begin(), stored->bytes.span().end());
  // As the flush describes it.
  table.bloom_->size_bytes_ = static_cast<std::uint32_t>(good.size());
  // Inverts the layout size of 36 + 32 * blocks, so 132 bytes would give 3.
  table.bloom_->block_count_ = static_cast<std::uint32_t>((good.size() - 36) / 32);
  ASSERT_GT(table.bloom_->block_count_, 4u);

  std::vector<core::NodeId> keys;
  for (int i = 0; i < 400; ++i) keys.push_back(nid(1 + i / 200, i % 200));
  for (int i = 0; i < 400; ++i) keys.push_back(nid(9 + i / 200, i % 200));
  for (auto caches : {std::shared_ptr<CacheSet>(), CacheSet::build(1 << 20, 1 << 20)}) {
    auto snap = w.snapshot(caches);
    for (const auto& k : keys) {
      auto block = snap->probe_bloom_block(table, k.bytes());
      ASSERT_TRUE(block.has_value());
      // Compared with each other and not with a fixed answer, because an unwritten key may pass
      // the filter, and then both probes must say so.
      EXPECT_EQ(*block, *snap->probe_bloom_sidecar(table, k.bytes()));
    }
  }

  // A cleared block would rule out every key it holds: that is refused as damage, never believed.
  const core::NodeId first = keys.front();
  // Used below as a position in the whole object, header included.
  const std::uint64_t at = table::bloom_block_offset(first.bytes(), table.bloom_->block_count_);
  auto cleared = good;
  std::fill(cleared.begin() + at, cleared.begin() + at + 32, 0);
  // The trailer is left as it was, so its hash no longer matches the body.
  w.put(table.bloom_->path_, base::Bytes::from_vector(cleared));
  auto refused = w.snapshot()->probe_bloom_block(table, first.bytes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "corrupted artefact at " + table.bloom_->path_ + ": bloom trailer xxhash mismatch");
  // A key whose own block still lets it through is looked for in the table, as without a filter.
  for (const auto& k : keys) {
    // Keys that share the cleared block prove nothing here. Written keys come first in the list,
    // so one in an intact block ends the loop.
    if (table::bloom_block_offset(k.bytes(), table.bloom_->block_count_) == at) continue;
    if (!*w.snapshot()->probe_bloom_block(table, k.bytes())) continue;
    EXPECT_FALSE(w.snapshot()->probe_bloom_sidecar(table, k.bytes()).has_value());
    break;
  }
}

TEST(BloomProbe, AMissingSidecarFailsTheLookup) {
  ReadWorld w;
  // Has to be a reference: the lookup finds the table through the world, so a new path set on a
  // copy would not reach it.
  auto& table = w.add_table({live(nid(1), 1, {"A"})}, {.bloom = true});
  table.bloom_->path_ = "sst/level0/gone.bloom";
  auto got = w.snapshot()->lookup_node_by_id(nid(1));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<core::StorageError::ObjectStore>());
}

}  // namespace
}  // namespace korvel::read
