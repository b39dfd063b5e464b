/*
 * Writes edge tables in memory, opens them with EdgeSstReader and compares every answer with the
 * records that went in, then damages such files byte by byte and expects the exact error text. A
 * damage case copies a good file, changes a field found through map_file, and calls reseal where a
 * hash would otherwise report the change before the check under test is reached. Expectations also
 * fix when damage is noticed: open judges the framing, the offsets, the partner counts and the
 * fence index's shape, while damaged keys, LSNs and block contents surface only in lookup or
 * read_all. Changing the order of the reader's checks can therefore fail cases here even if all
 * damage is still refused.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>
#include <set>

#include "edge_test_support.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/varint.h"

namespace korvel::table {
namespace {

using testing::assemble;
using testing::get_le;
using testing::id_of;
using testing::map_file;
using testing::put_le;
using testing::RawSection;
using testing::RawTail;
using testing::rec;
using testing::reseal;
using testing::write_or_die;

// No path is passed to open, which is why the expected errors below name the object as <edges>.
EdgeResult<EdgeSstReader> open_bytes(const std::vector<std::uint8_t>& f) {
  return EdgeSstReader::open(base::Bytes::from_vector(f));
}

// A mixed table: keys with split and dense blocks (some low halves going down), tombstones, and
// properties in the overflow and a declared stream.
struct Fixture {
  core::EdgeTypeDef decl{"knows", "A", "B", {{"w", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};
  // Ascending by key and then partner, because keys grow with k and partners come out of a
  // std::set. A record's index is therefore its edge index, which the round trip relies on.
  std::vector<EdgeSstRecord> records;
  std::vector<std::uint8_t> file;

  // The seed is fixed, yet no test spells out a random value: expectations are taken from records,
  // so the mix can change without editing them.
  Fixture() {
    std::mt19937_64 rng(7);
    for (std::uint64_t k = 0; k < 40; ++k) {
      std::set<core::NodeId> partners;
      // One to six partners. The loop below runs until the set holds n distinct ids, so a repeated
      // random id is drawn again instead of making a duplicate edge.
      const std::uint64_t n = 1 + rng() % 6;
      while (partners.size() < n) {
        // Small keys get random ids (dense), the others ids sharing their first bytes (split).
        partners.insert(k % 3 == 0 ? id_of(rng(), rng()) : id_of((rng() % 4) << 56 | (rng() % 300), rng()));
      }
      for (const auto& p : partners) {
        auto r = rec(id_of(1000 + 7 * k, k), p, rng() % 1000, rng() % 5 == 0);
        // One slot per property of decl. A slot left unset stands for an edge without a value, and
        // reading the stream must give that back too.
        r.declared.resize(1);
        if (rng() % 2) r.declared[0] = std::to_string(rng() % 100);
        if (rng() % 3 == 0) r.overflow_json = R"({"note":"x"})";
        records.push_back(r);
      }
    }
    file = write_or_die(records, decl);
  }
};

TEST(EdgeTableReader, RoundTripsEveryEdge) {
  Fixture fx;
  auto reader = open_bytes(fx.file);
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->edge_count(), fx.records.size());

  auto all = reader->read_all();
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), fx.records.size());
  for (std::size_t e = 0; e < all->size(); ++e) {
    const EdgeSstRecord& r = fx.records[e];
    EXPECT_EQ((*all)[e], (EdgeSstEntry{r.key_id, r.partner, r.lsn, r.tombstone})) << e;
  }

  // Two layers are unwrapped: the result says whether reading failed, the optional whether the
  // table has such a stream. Inside is one slot per edge of the whole table, so it is indexed by
  // edge and not by key.
  auto w = reader->read_property_streams("w");
  auto overflow = reader->read_property_streams("__overflow_json");
  ASSERT_TRUE(w.has_value() && w->has_value() && overflow.has_value() && overflow->has_value());
  for (std::size_t e = 0; e < fx.records.size(); ++e) {
    EXPECT_EQ((**w)[e], fx.records[e].declared[0]);
    EXPECT_EQ((**overflow)[e], fx.records[e].overflow_json);
  }

  // Walks the records one key at a time. Each lookup must start at edge e and moves e on by the
  // partners it returned; if it returned too few, the next record would still have the same key
  // and the assertion at the end of the loop would stop the test.
  std::size_t e = 0;
  while (e < fx.records.size()) {
    const core::NodeId key = fx.records[e].key_id;
    auto hit = reader->lookup(key);
    ASSERT_TRUE(hit.has_value() && hit->has_value());
    const EdgeLookup& l = **hit;
    EXPECT_EQ(l.first_edge, e);
    for (std::size_t j = 0; j < l.partners.size(); ++j, ++e) {
      EXPECT_EQ(l.partners[j], fx.records[e].partner);
      EXPECT_EQ(l.lsns[j], fx.records[e].lsn);
      EXPECT_EQ(l.tombstones[j], fx.records[e].tombstone);
    }
    ASSERT_TRUE(e == fx.records.size() || fx.records[e].key_id != key);
  }
  // One key below the first (1000), one between the first two (1000 and 1007) and one above the
  // last (1273). A miss is a successful result holding an empty optional, not an error.
  for (const core::NodeId& absent : {id_of(0), id_of(1001), id_of(UINT64_MAX)}) {
    auto miss = reader->lookup(absent);
    ASSERT_TRUE(miss.has_value());
    EXPECT_FALSE(miss->has_value());
  }
}

TEST(EdgeTableReader, EmptyTableAndAbsentTombstones) {
  // With no records the table must still open, and a stream that was never written is reported as
  // an empty optional, not as an error.
  auto empty = open_bytes(write_or_die({}));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_FALSE(empty->lookup(id_of(0))->has_value());
  EXPECT_FALSE(empty->lookup(id_of(5))->has_value());
  EXPECT_TRUE(empty->read_all()->empty());
  EXPECT_FALSE(empty->read_property_streams("__overflow_json")->has_value());

  // Without a single tombstone among the records, lookup must still give one false per partner, so
  // callers can index tombstones like partners and LSNs.
  auto plain = open_bytes(write_or_die({rec(id_of(1), id_of(2), 3), rec(id_of(1), id_of(3), 4)}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain->lookup(id_of(1)))->tombstones, (std::vector<bool>{false, false}));
}

// One targeted change of a written file and the open error it must produce.
struct OpenCase {
  const char* what;
  // Changes the copy in place and calls reseal itself when the change lies under the footer hash.
  std::function<void(std::vector<std::uint8_t>&)> damage;
  std::string message;
};

// The file ends with an 85-byte fixed tail, an 8-byte hash, the 4-byte footer length and the
// 8-byte magic: 85 + 20 = 105. From this position the section count is at +0, the key count at +4,
// the edge count at +12 and the offsets width at +20.
std::size_t tail_at(const std::vector<std::uint8_t>& f) { return f.size() - 105; }

TEST(EdgeTableReader, EveryOpenErrorFromATargetedChange) {
  Fixture fx;
  const std::size_t n = fx.file.size();
  // Gives each section's place and the place of its entry in the footer. Within an entry the kind
  // is at +0, the offset at +2, the length at +10, the name's length at +28 and the name at +29.
  const auto m = *map_file(fx.file);
  const std::uint64_t footer_start = m.footer_start;
  const std::string corrupted = "corrupted artefact at <edges>: ";
  // The stream 'w' is the last section but the chunk hashes.
  const std::size_t w = m.entries.size() - 2;
  // Cases that patch the section table or the tail reseal the footer, or they would all end in its
  // hash mismatch. Header changes are reported without that, and the flipped section bytes are
  // meant to meet the section's own hash.
  const OpenCase cases[] = {
      {"63 bytes", [](auto& f) { f.resize(63); }, corrupted + "edge SST header truncated (63 bytes)"},
      {"64 bytes", [](auto& f) { f.resize(64); }, corrupted + "edge SST footer magic mismatch"},
      {"magic", [](auto& f) { f[0] = 'q'; }, corrupted + "edge SST header magic mismatch"},
      {"major", [](auto& f) { f[8] = 2; }, corrupted + "unsupported edge SST format_major=2"},
      {"header size", [](auto& f) { put_le(f, 10, 2, 65); }, corrupted + "edge SST header_size=65 != 64"},
      {"flags", [](auto& f) { put_le(f, 12, 4, 0x10); },
       corrupted + "edge SST sets unknown reserved flag bits in 0x00000010"},
      {"trailer magic", [](auto& f) { f.back() = 0; }, corrupted + "edge SST footer magic mismatch"},
      {"footer_len large", [n](auto& f) { put_le(f, n - 12, 4, n + 1); },
       corrupted + fmt::format("footer_len {} exceeds file size {}", n + 1, n)},
      {"footer_len 19", [n](auto& f) { put_le(f, n - 12, 4, 19); },
       corrupted + "footer body too small to contain the fixed tail"},
      {"footer hash", [n](auto& f) { f[n - 20] ^= 1; }, corrupted + "edge SST footer xxhash mismatch"},
      {"footer without tail",
       [n](auto& f) {
         // One byte less than the 105 that the tail and what follows it need. The case of 19 above
         // is one less than the hash, length and magic alone.
         put_le(f, n - 12, 4, 104);
         reseal(f);
       },
       corrupted + "footer body too small to contain the fixed tail"},
      {"too many entries",
       [](auto& f) {
         // The parser looks for one more entry where the tail already begins. The next case
         // declares one too few, so parsing stops at the start of the last entry instead of at n -
         // 105.
         put_le(f, tail_at(f), 4, get_le(f, tail_at(f), 4) + 1);
         reseal(f);
       },
       corrupted + "section table ended before declared count"},
      {"too few entries",
       [&](auto& f) {
         put_le(f, tail_at(f), 4, m.entries.size() - 1);
         reseal(f);
       },
       corrupted + fmt::format("section table ended at {}, expected {}", m.entry_at.back(), n - 105)},
      {"name past the end",
       [&](auto& f) {
         // The last entry has an empty name, so only the 105 closing bytes follow it and a name of
         // 255 bytes cannot fit.
         f[m.entry_at.back() + 28] = 255;
         reseal(f);
       },
       corrupted + "section entry name truncated"},
      {"name not utf-8",
       [&](auto& f) {
         f[m.entry_at[w] + 29] = 0xFF;
         reseal(f);
       },
       corrupted + "section entry name not utf-8: invalid utf-8 sequence at byte 0"},
      {"length overflow",
       [&](auto& f) {
         // Section 0 starts at 64, and 64 + UINT64_MAX wraps to 63. The sum has to be checked for
         // overflow before it is compared with the body's end.
         put_le(f, m.entry_at[0] + 10, 8, UINT64_MAX);
         reseal(f);
       },
       corrupted + "section '' offset+length overflow"},
      {"before the body",
       [&](auto& f) {
         put_le(f, m.entry_at[0] + 2, 8, 10);
         reseal(f);
       },
       corrupted + fmt::format("section '' [10, {}) outside of file body [64, {})", 10 + m.entries[0].length,
                               footer_start)},
      {"past the body",
       [&](auto& f) {
         // The last section ends exactly where the footer starts, so a single extra byte leaves
         // the body.
         put_le(f, m.entry_at.back() + 10, 8, m.entries.back().length + 1);
         reseal(f);
       },
       corrupted + fmt::format("section '' [{}, {}) outside of file body [64, {})", m.entries.back().offset,
                               m.entries.back().offset + m.entries.back().length + 1, footer_start)},
      {"unsorted",
       [&](auto& f) {
         // Offset 63 is also outside the body, so the expected message fixes that the order of
         // sections is judged first.
         put_le(f, m.entry_at[1] + 2, 8, 63);
         reseal(f);
       },
       corrupted + "section table not sorted by offset: entry 1 at 63 precedes entry 0 at 64"},
      {"overlap",
       [&](auto& f) {
         // Starting one byte into section 1 keeps the table sorted, so only the overlap check can
         // object.
         put_le(f, m.entry_at[2] + 2, 8, m.entries[1].offset + 1);
         reseal(f);
       },
       corrupted + fmt::format("section '' overlaps a prior section: starts at {} but body before it ends at {}",
                               m.entries[1].offset + 1, m.entries[2].offset)},
      {"offsets bits",
       [](auto& f) {
         f[tail_at(f) + 20] = 16;
         reseal(f);
       },
       "invariant violation: unsupported offsets_bits=16; expected one of 24/32/40/48"},
      {"missing LSNs",
       [&](auto& f) {
         put_le(f, m.entry_at[3], 2, 7);
         reseal(f);
       },
       corrupted + "edge SST missing mandatory section kind 0x0004"},
      {"no keys but edges",
       [](auto& f) {
         put_le(f, tail_at(f) + 4, 8, 0);
         reseal(f);
       },
       corrupted + fmt::format("edge SST claims key_count=0 but edge_count={}", fx.records.size())},
      {"offsets damaged", [&](auto& f) { f[m.entries[1].offset] ^= 1; },
       corrupted + "section '' (kind 0x0002) xxhash mismatch"},
      {"partners damaged", [&](auto& f) { f[m.entries[2].offset] ^= 1; },
       corrupted + "section '' (kind 0x0003) xxhash mismatch"},
      {"more keys than blocks",
       [&](auto& f) {
         // The 40 keys have 41 offsets values, the last being the length of the partners section.
         // Key 40 thus gets a valid offset with no bytes behind it.
         put_le(f, tail_at(f) + 4, 8, 42);  // key 40 reads its count at the end of the partners
         reseal(f);
       },
       "invariant violation: varint truncated: read past end of buffer"},
      {"edge count off by one",
       [&](auto& f) {
         // Open adds up the partner counts of all blocks and compares the sum with the footer. The
         // LSN section's size would disagree as well, but the sum is reported first.
         put_le(f, tail_at(f) + 12, 8, fx.records.size() + 1);
         reseal(f);
       },
       corrupted + fmt::format("edge SST cumulative degrees ({}) disagree with footer.edge_count ({})",
                               fx.records.size(), fx.records.size() + 1)},
  };
  for (const OpenCase& c : cases) {
    auto f = fx.file;
    c.damage(f);
    auto r = open_bytes(f);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.message) << c.what;
  }
  // The untouched file opens, so each error above comes from its own change.
  ASSERT_TRUE(open_bytes(fx.file).has_value());
}

// Files framed by hand, for the damage no writer produces with intact hashes.
TEST(EdgeTableReader, HandBuiltDamage) {
  const auto k1 = id_of(1), k2 = id_of(2);
  std::vector<std::uint8_t> keys;
  keys.insert(keys.end(), k1.bytes().begin(), k1.bytes().end());
  keys.insert(keys.end(), k2.bytes().begin(), k2.bytes().end());
  // A block of one partner: count 1, the dense tag and 16 id bytes, 18 bytes in all.
  auto dense_one = [](core::NodeId p) {
    std::vector<std::uint8_t> b = {1, kTagDense};
    b.insert(b.end(), p.bytes().begin(), p.bytes().end());
    return b;
  };
  auto partners_with_gap = dense_one(id_of(9));
  partners_with_gap.push_back(0xEE);  // a stray byte between the blocks
  auto second = dense_one(id_of(8));
  partners_with_gap.insert(partners_with_gap.end(), second.begin(), second.end());
  // Three little-endian 24-bit values: 0, 19 and 37. The first block fills bytes 0 to 17, the
  // stray byte is 18, the second block runs from 19 to 36, and 37 closes the section.
  const std::vector<std::uint8_t> offsets = {0, 0, 0, 19, 0, 0, 37, 0, 0};
  const std::vector<std::uint8_t> lsns(16, 0);
  RawTail tail{2, 2, 24, k1, k2};
  auto base_sections = [&](std::vector<std::uint8_t> partners) {
    return std::vector<RawSection>{{kSectionKeys, keys}, {kSectionOffsets, offsets}, {kSectionPartners, partners},
                                   {kSectionLsns, lsns}};
  };

  {  // A block that ends before the next offset.
    // Open succeeds because it takes only the count at each offset. The gap shows when lookup
    // decodes the block and compares its 18 bytes with the distance of 19 to the next offset.
    auto reader = open_bytes(assemble(base_sections(partners_with_gap), tail));
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    auto r = reader->lookup(k1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "corrupted artefact at <edges>: partner block at offset 0: consumed 18 bytes, expected 19 per offsets sentinel");
    EXPECT_TRUE(reader->lookup(k2).has_value()) << "a failed lookup leaves the reader usable";
  }
  {  // An unknown tag.
    auto partners = partners_with_gap;
    // Byte 0 is the count, so byte 1 is the first block's tag. The count stays valid, which is why
    // open still passes.
    partners[1] = 0x07;
    auto reader = open_bytes(assemble(base_sections(partners), tail));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->lookup(k1).error().display(), "corrupted artefact at <edges>: unknown partner block tag 0x07");
    EXPECT_EQ(reader->read_all().error().display(), "corrupted artefact at <edges>: unknown partner block tag 0x07");
  }
  {  // Counts that overflow u64 together.
    // 2^63 + 2^63 wraps to 0 in 64 bits. Each count takes 10 varint bytes plus a tag, hence the
    // offsets 0, 11 and 22; no ids follow, since open fails on the counts.
    std::vector<std::uint8_t> partners;
    append_varint_u64(partners, 1ull << 63);
    partners.push_back(kTagDense);
    append_varint_u64(partners, 1ull << 63);
    partners.push_back(kTagDense);
    const std::vector<std::uint8_t> offs = {0, 0, 0, 11, 0, 0, 22, 0, 0};
    auto f = assemble({{kSectionKeys, keys}, {kSectionOffsets, offs}, {kSectionPartners, partners}, {kSectionLsns, lsns}},
                      tail);
    EXPECT_EQ(open_bytes(f).error().display(),
              "invariant violation: cumulative edge count overflows u64 while opening SST");
  }
  {  // Fewer offsets values than keys.
    auto sections = base_sections(partners_with_gap);
    // Only the first value remains, so reading the second starts at byte 3 of 3.
    sections[1].bytes.resize(3);
    EXPECT_EQ(open_bytes(assemble(sections, tail)).error().display(),
              "invariant violation: offset read out of bounds: cursor=3 need=3 len=3");
  }
  {  // Sections shorter than the counts say.
    auto sections = base_sections(partners_with_gap);
    // Two edges need 2 * 8 = 16 LSN bytes.
    sections[3].bytes.resize(15);
    EXPECT_EQ(open_bytes(assemble(sections, tail)).error().display(),
              "corrupted artefact at <edges>: section '' (kind 0x0004) holds 15 bytes, expected 16");
  }
  {  // A section asked for but absent.
    // Tombstones are optional to open and lookup, but asking for the section by kind is an error
    // when it is not there.
    auto reader = open_bytes(assemble(base_sections(partners_with_gap), tail));
    EXPECT_EQ(reader->section(kSectionTombstones).error().display(),
              "corrupted artefact at <edges>: edge SST missing section kind=0x0005 name=''");
  }
}

TEST(EdgeTableReader, LookupsHashOnlyTheSectionsTheyRead) {
  Fixture fx;
  const auto m = *map_file(fx.file);
  // Both sections are damaged at once: the error expected from lookup and read_all names the keys,
  // so they are checked before the LSNs.
  auto damaged = fx.file;
  damaged[m.entries[0].offset] ^= 1;              // keys
  damaged[m.entries[3].offset + 8] ^= 1;          // LSNs
  auto reader = open_bytes(damaged);
  ASSERT_TRUE(reader.has_value()) << "open does not read the keys or the LSNs";
  EXPECT_FALSE(reader->lookup(id_of(1))->has_value()) << "below min_key: no section is read";
  EXPECT_EQ(reader->lookup(fx.records[0].key_id).error().display(),
            "corrupted artefact at <edges>: section '' (kind 0x0001) xxhash mismatch");
  EXPECT_EQ(reader->read_all().error().display(),
            "corrupted artefact at <edges>: section '' (kind 0x0001) xxhash mismatch");

  // With intact keys the lookup gets as far as the LSNs and fails there.
  auto lsn_only = fx.file;
  lsn_only[m.entries[3].offset] ^= 1;
  auto r2 = open_bytes(lsn_only);
  ASSERT_TRUE(r2.has_value());
  for (int twice = 0; twice < 2; ++twice) {  // a remembered failure reports the same error
    EXPECT_EQ(r2->lookup(fx.records[0].key_id).error().display(),
              "corrupted artefact at <edges>: section '' (kind 0x0004) xxhash mismatch");
  }
}

// A table of 65,537 keys with one partner each: large enough for a fence index.
std::vector<std::uint8_t> fenced_table() {
  std::vector<EdgeSstRecord> records;
  for (std::uint64_t k = 0; k < 65537; ++k) records.push_back(rec(id_of(k), id_of(0, 1), k));
  return write_or_die(records);
}

TEST(EdgeTableReader, DamagedFenceIndexIsCorruption) {
  const auto original = fenced_table();
  const auto m = *map_file(original);
  const SectionEntry& fence = m.entries[4];
  ASSERT_EQ(fence.kind, kSectionFenceIndex);
  // The fence section has an 8-byte head with the count at +4, then entries of 24 bytes: a 16-byte
  // key and the 8-byte position of that key in the keys section.
  const std::size_t entry1 = fence.offset + 8 + 24;
  // A count of 256 calls for 8 + 24 * 256 = 6152 bytes, which is not the section's length.
  // Position 65537 * 16 = 1048592 is the first byte past the keys, while 4097 is inside them but
  // no multiple of 16; both get the same message. Position 16 is key 1, and a fence starting there
  // would leave key 0 uncovered.
  const struct {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    // False keeps the old section hash, so the flipped bit is caught by it. True renews it, so the
    // checks of the fence's contents are reached.
    bool reseal_sections;
    std::string message;
  } cases[] = {
      {"bit flip", [&](auto& f) { f[entry1] ^= 1; }, false,
       "corrupted artefact at <edges>: section '' (kind 0x0006) xxhash mismatch"},
      {"count", [&](auto& f) { put_le(f, fence.offset + 4, 4, 256); }, true,
       fmt::format("corrupted artefact at <edges>: fence index size mismatch: expected {}, got {}", 8 + 24 * 256,
                   fence.length)},
      {"position out of the keys", [&](auto& f) { put_le(f, entry1 + 16, 8, 65537 * 16); }, true,
       "corrupted artefact at <edges>: fence index entry 1 points at 1048592, outside the 1048592 key bytes"},
      {"position not on a key", [&](auto& f) { put_le(f, entry1 + 16, 8, 4097); }, true,
       "corrupted artefact at <edges>: fence index entry 1 points at 4097, outside the 1048592 key bytes"},
      {"keys not ascending", [&](auto& f) { std::fill_n(f.begin() + entry1, 16, 0); }, true,
       "corrupted artefact at <edges>: fence index entry 1 does not ascend from entry 0"},
      {"first entry not at key 0", [&](auto& f) { put_le(f, fence.offset + 8 + 16, 8, 16); }, true,
       "corrupted artefact at <edges>: fence index entry 0 points at 16, not at the first key"},
  };
  for (const auto& c : cases) {
    auto f = original;
    c.damage(f);
    reseal(f, c.reseal_sections);
    auto r = open_bytes(f);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.message) << c.what;
  }

  // An entry naming a key other than the one at its position would hide keys: lookups refuse it.
  auto f = original;
  // 300 still lies between the neighbouring entries' keys, 0 and 512, so open finds the fence
  // ascending and accepts it; it does not read the keys to compare.
  const auto moved = id_of(300);  // entry 1 should name key 256
  std::copy(moved.bytes().begin(), moved.bytes().end(), f.begin() + entry1);
  reseal(f, true);
  auto reader = open_bytes(f);
  ASSERT_TRUE(reader.has_value());
  // Key 280 exists, but with entry 1 claiming to start at 300 a search would stay among keys 0 to
  // 255 and call it absent. Lookup must report the mismatch instead of a miss.
  EXPECT_EQ(reader->lookup(id_of(280)).error().display(),
            "corrupted artefact at <edges>: fence index entry does not match the key at its position");
}

}  // namespace
}  // namespace korvel::table
