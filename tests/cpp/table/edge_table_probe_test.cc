// Ranged reads of one key's edges against the whole-table reader: the same answers on large
// tables (fence index, hubs, split blocks, LSNs of one value or many, tombstones, properties),
// only a little of the object read when the edge index is not needed, and the reader's words for
// a damaged or short object.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <set>

#include "counting_store.h"
#include "edge_test_support.h"
#include "korvel/store/memory_store.h"
#include "korvel/table/edge_table_probe.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::table {
namespace {

using testing::CountingStore;
using testing::id_of;
using testing::map_file;
using testing::put_le;
using testing::rec;
using testing::reseal;
using testing::without_chunk_hashes;
using testing::write_or_die;

const store::ObjectPath kPath = store::ObjectPath::from_text("ns/t.csr");

std::shared_ptr<CountingStore> store_with(const std::vector<std::uint8_t>& file) {
  auto s = std::make_shared<CountingStore>();
  EXPECT_TRUE(s->put(kPath, base::Bytes::from_vector(file)).has_value());
  return s;
}

const core::EdgeTypeDef kDecl{"knows", "A", "B", {{"w", core::DataType::of(core::DataTypeKind::Int64), true, false, false}}};

core::NodeId key_of(std::uint64_t k) { return id_of(k * 1000 + 5, k); }

// 70,000 keys, so the table has a fence index; key 30,000 is a hub of 1,100 random partners
// (dense), the others have one to three partners sharing their first bytes (split blocks).
std::vector<std::uint8_t> large_table(bool one_lsn, bool tombstones) {
  std::mt19937_64 rng(11);
  std::vector<EdgeSstRecord> records;
  std::uint64_t i = 0;
  for (std::uint64_t k = 0; k < 70'000; ++k) {
    std::set<core::NodeId> partners;
    const std::uint64_t n = k == 30'000 ? 1'100 : 1 + k % 3;
    while (partners.size() < n) partners.insert(k == 30'000 ? id_of(rng(), rng()) : id_of(3, rng() % 100'000));
    for (const auto& p : partners) {
      auto r = rec(key_of(k), p, one_lsn ? 7 : 1 + (i * 7919) % 1'000'003, tombstones && i % 7 == 0);
      r.declared.resize(1);
      if (i % 2) r.declared[0] = std::to_string(i % 100);
      if (i % 3 == 0) r.overflow_json = R"({"note":"x"})";
      records.push_back(std::move(r));
      ++i;
    }
  }
  return write_or_die(records, kDecl);
}

// Also on a table written before chunk hashes, whose parts the ranged reads check by reading the
// sections that hold them whole, once.
TEST(EdgeTableProbe, AnswersLikeTheWholeTableReaderOnLargeTables) {
  const struct {
    bool one_lsn, tombstones, chunk_hashes;
  } tables[] = {{true, false, true}, {false, true, true}, {false, false, true}, {false, true, false}};
  for (const auto& [one_lsn, tombstones, chunk_hashes] : tables) {
    SCOPED_TRACE(fmt::format("one lsn {}, tombstones {}, chunk hashes {}", one_lsn, tombstones, chunk_hashes));
    const auto file = chunk_hashes ? large_table(one_lsn, tombstones) : without_chunk_hashes(large_table(one_lsn, tombstones));
    auto reader = EdgeSstReader::open(base::Bytes::from_vector(file));
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->fence().has_value());
    auto store = store_with(file);
    auto probe = EdgeTableProbe::open(store, kPath);
    ASSERT_TRUE(probe.has_value()) << probe.error().display();

    std::vector<core::NodeId> keys;
    for (std::uint64_t k : {0, 1, 255, 256, 257, 511, 512, 30'000, 65'535, 65'536, 65'537, 69'743, 69'744, 69'999})
      keys.push_back(key_of(k));
    std::mt19937_64 rng(5);
    for (int j = 0; j < 20; ++j) keys.push_back(key_of(rng() % 70'000));
    // Absent: between two keys, below the first and above the last.
    for (std::uint64_t k : {0, 256, 40'000, 69'999}) keys.push_back(id_of(k * 1000 + 6, k));
    keys.push_back(id_of(0, 0));
    keys.push_back(id_of(UINT64_MAX, UINT64_MAX));

    for (const core::NodeId& key : keys) {
      SCOPED_TRACE(key.to_string());
      auto want = reader->lookup(key);
      ASSERT_TRUE(want.has_value());
      for (bool want_index : {false, true}) {
        store->bytes_read = 0;
        auto got = probe->lookup(key, want_index);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        if (!*want) {
          EXPECT_EQ(got->outcome, EdgeProbeLookup::Outcome::Absent);
          continue;
        }
        ASSERT_EQ(got->outcome, EdgeProbeLookup::Outcome::Found);
        EXPECT_EQ(got->edges.partners, (*want)->partners);
        EXPECT_EQ(got->edges.lsns, (*want)->lsns);
        EXPECT_EQ(got->edges.tombstones, (*want)->tombstones);
        const bool index_needed = want_index || !one_lsn || tombstones;
        EXPECT_EQ(got->has_edge_index, index_needed);
        if (!index_needed) {
          // A window of keys, two offsets values and the block, in whole chunks.
          if (chunk_hashes) {
            EXPECT_LT(store->bytes_read, 24'000u + 6 * kEdgeChunkBytes);
          }
          continue;
        }
        EXPECT_EQ(got->edges.first_edge, (*want)->first_edge);
        if (chunk_hashes) {
          EXPECT_LT(store->bytes_read, file.size() / 2);
        }
        const std::uint64_t n = (*want)->partners.size();
        for (const char* stream : {"w", "__overflow_json"}) {
          auto rows = probe->read_property_rows(stream, got->edges.first_edge, n);
          auto whole = reader->read_property_rows(stream, (*want)->first_edge, n);
          ASSERT_TRUE(rows.has_value() && whole.has_value());
          EXPECT_EQ(*rows, *whole) << stream;
        }
      }
    }
  }
}

// An opened table keeps the edge indexes a lookup counted past, so a later lookup counts only
// from the nearest one before its key; lookups before and after those known agree with the reader.
TEST(EdgeTableProbe, KeptEdgeIndexesShortenLaterCounts) {
  const auto file = large_table(false, false);
  auto reader = EdgeSstReader::open(base::Bytes::from_vector(file));
  ASSERT_TRUE(reader.has_value());
  auto store = store_with(file);
  auto probe = EdgeTableProbe::open(store, kPath);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  const struct {
    std::uint64_t key;
    std::uint64_t most_bytes;
  } asks[] = {{20'000, file.size()}, {19'999, 30'000}, {512, 30'000}, {20'001, 30'000}, {25'000, 300'000},
              {24'999, 30'000}, {30'001, file.size()}, {26'000, 60'000}};
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.key);
    auto want = reader->lookup(key_of(ask.key));
    ASSERT_TRUE(want.has_value() && want->has_value());
    store->bytes_read = 0;
    auto got = probe->lookup(key_of(ask.key), true);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->outcome, EdgeProbeLookup::Outcome::Found);
    EXPECT_EQ(got->edges.first_edge, (*want)->first_edge);
    EXPECT_LT(store->bytes_read, ask.most_bytes);
  }
}

TEST(EdgeTableProbe, FooterLongerThanTheFirstReadTakesASecondRead) {
  core::EdgeTypeDef decl{"knows", "A", "B", {}};
  for (int p = 0; p < 80; ++p)
    decl.properties_.push_back({std::string(240, 'a') + std::to_string(p), core::DataType::of(core::DataTypeKind::Int64),
                                true, false, false});
  auto r = rec(id_of(1), id_of(2), 5);
  r.declared.assign(80, std::string("1"));
  const auto file = write_or_die({r}, decl);
  ASSERT_GT(map_file(file)->tail - map_file(file)->footer_start, kEdgeFooterPrefetchBytes);
  auto probe = EdgeTableProbe::open(store_with(file), kPath);
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(probe->footer().sections.size(), 4u + 80u + 1u);
  auto got = probe->lookup(id_of(1), true);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->outcome, EdgeProbeLookup::Outcome::Found);
  EXPECT_EQ(got->edges.partners, std::vector<core::NodeId>{id_of(2)});
}

// A small table of a few keys with properties.
std::vector<std::uint8_t> small_table() {
  std::vector<EdgeSstRecord> records;
  for (std::uint64_t k = 0; k < 5; ++k)
    for (std::uint64_t j = 0; j < 3; ++j) records.push_back(rec(id_of(10 + k), id_of(100 + j), 1 + 3 * k + j));
  return write_or_die(records);
}

TEST(EdgeTableProbe, DamagedOrShortObjectsFailWithTheReadersWords) {
  const auto good = small_table();
  const std::size_t n = good.size();
  const std::string corrupted = "corrupted artefact at ns/t.csr: ";
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"empty object", [](auto& f) { f.clear(); }, corrupted + "edge SST header truncated (0 bytes)"},
      {"63 bytes", [](auto& f) { f.resize(63); }, corrupted + "edge SST header truncated (63 bytes)"},
      {"64 bytes", [](auto& f) { f.resize(64); }, corrupted + "edge SST footer magic mismatch"},
      {"cut short", [](auto& f) { f.resize(f.size() - 1); }, corrupted + "edge SST footer magic mismatch"},
      {"magic", [](auto& f) { f[0] = 'q'; }, corrupted + "edge SST header magic mismatch"},
      {"flags", [](auto& f) { put_le(f, 12, 4, 0x10); },
       corrupted + "edge SST sets unknown reserved flag bits in 0x00000010"},
      {"footer_len large", [n](auto& f) { put_le(f, n - 12, 4, n + 1); },
       corrupted + fmt::format("footer_len {} exceeds file size {}", n + 1, n)},
      {"footer_len 19", [n](auto& f) { put_le(f, n - 12, 4, 19); },
       corrupted + "footer body too small to contain the fixed tail"},
      {"footer hash", [n](auto& f) { f[n - 20] ^= 1; }, corrupted + "edge SST footer xxhash mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = good;
    c.change(file);
    auto probe = EdgeTableProbe::open(store_with(file), kPath);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().display(), c.error);
    // The whole-table reader says the same.
    auto whole = EdgeSstReader::open(base::Bytes::from_vector(file), kPath.text());
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().display(), c.error);
  }

  // An edge count that disagrees with the sections: the whole-table reader finds it while summing
  // the partner counts, which the ranged reads never do; they find it in the LSN section's size.
  auto file = good;
  put_le(file, map_file(file)->tail + 12, 8, 16);
  reseal(file);
  auto probe = EdgeTableProbe::open(store_with(file), kPath);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().display(), corrupted + "section '' (kind 0x0004) holds 120 bytes, expected 128");

  auto missing = EdgeTableProbe::open(std::make_shared<CountingStore>(), kPath);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display().rfind("object store error: ", 0), 0u) << missing.error().display();
}

TEST(EdgeTableProbe, AnObjectThatShrinksBetweenReadsIsRefused) {
  const auto file = small_table();
  auto store = store_with(file);
  int gets = 0;
  store->before_get = [&] {
    // After the header read, the object loses its last ten bytes.
    if (++gets == 2) {
      std::vector<std::uint8_t> cut(file.begin(), file.end() - 10);
      ASSERT_TRUE(store->put(kPath, base::Bytes::from_vector(cut)).has_value());
    }
  };
  auto probe = EdgeTableProbe::open(store, kPath);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().display(),
            fmt::format("corrupted artefact at ns/t.csr: edge SST object of {} bytes returned {} bytes of [0, {})",
                        file.size(), file.size() - 10, file.size()));
}

// A lookup checks every byte it reads before using it: in a table with chunk hashes the chunks it
// reads, in one without them the sections that hold what it reads. So whatever byte of a table is
// changed, a lookup after an open either answers as the undamaged table does or fails naming the
// object, never with another partner, LSN or tombstone.
TEST(EdgeTableProbe, NoChangedByteGivesAnotherAnswer) {
  std::vector<EdgeSstRecord> records;
  for (std::uint64_t k = 0; k < 6; ++k)
    for (std::uint64_t j = 0; j < 1 + k % 3; ++j) {
      auto r = rec(id_of(10 + k), id_of(100 + 7 * j, k), 1 + 3 * k + j, (k + j) % 4 == 0);
      r.declared.resize(1);
      r.declared[0] = std::to_string(k * 10 + j);
      records.push_back(std::move(r));
    }
  for (const bool chunk_hashes : {true, false}) {
    SCOPED_TRACE(chunk_hashes ? "chunk hashes" : "written before chunk hashes");
    const auto good = chunk_hashes ? write_or_die(records, kDecl) : without_chunk_hashes(write_or_die(records, kDecl));
    auto reader = EdgeSstReader::open(base::Bytes::from_vector(good));
    ASSERT_TRUE(reader.has_value());
    for (std::size_t at = 0; at < good.size(); ++at) {
      auto file = good;
      file[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
      auto probe = EdgeTableProbe::open(store_with(file), kPath);
      if (!probe) {
        EXPECT_NE(probe.error().display().find("ns/t.csr"), std::string::npos) << at << ": " << probe.error().display();
        continue;
      }
      for (std::uint64_t k = 0; k < 6; ++k) {
        auto got = probe->lookup(id_of(10 + k), true);
        if (!got) {
          EXPECT_NE(got.error().display().find("ns/t.csr"), std::string::npos) << at << ": " << got.error().display();
          continue;
        }
        auto want = reader->lookup(id_of(10 + k));
        if (got->outcome == EdgeProbeLookup::Outcome::NeedsWholeTable) continue;  // the whole reader judges
        ASSERT_EQ(got->outcome, EdgeProbeLookup::Outcome::Found) << "byte " << at << ", key " << k;
        EXPECT_EQ(got->edges.partners, (*want)->partners) << "byte " << at << ", key " << k;
        EXPECT_EQ(got->edges.lsns, (*want)->lsns) << "byte " << at << ", key " << k;
        EXPECT_EQ(got->edges.tombstones, (*want)->tombstones) << "byte " << at << ", key " << k;
        EXPECT_EQ(got->edges.first_edge, (*want)->first_edge) << "byte " << at << ", key " << k;
      }
    }
  }
}

TEST(EdgeTableProbe, DamageInsideTheNodesRunIsFoundByItsChunk) {
  const auto good = large_table(true, false);
  const auto m = *map_file(good);
  // The partners section is the third; key 0's block starts it: a bad tag there.
  auto file = good;
  const std::size_t tag_at = m.entries[2].offset + 1;
  file[tag_at] = 0x7E;
  auto probe = EdgeTableProbe::open(store_with(file), kPath);
  ASSERT_TRUE(probe.has_value());
  auto got = probe->lookup(key_of(0), false);
  ASSERT_FALSE(got.has_value());
  // Chunks are numbered over the sections in order: the keys' and the offsets' come first.
  auto chunks_in = [](std::uint64_t length) { return (length + kEdgeChunkBytes - 1) / kEdgeChunkBytes; };
  const std::uint64_t chunk = chunks_in(m.entries[0].length) + chunks_in(m.entries[1].length);
  EXPECT_EQ(got.error().display(),
            fmt::format("corrupted artefact at ns/t.csr: chunk {} (bytes [{}, {})) xxhash mismatch", chunk,
                        m.entries[2].offset, m.entries[2].offset + kEdgeChunkBytes));
  // Keys whose runs lie in other chunks are still answered.
  got = probe->lookup(key_of(60'000), false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->outcome, EdgeProbeLookup::Outcome::Found);

  // A fence index that does not match its keys is refused as the reader refuses it (the keys
  // resealed, so that only the fence disagrees).
  file = good;
  file[m.entries[0].offset + 256 * 16 + 3] ^= 1;  // key 256, the second fence entry's key
  file = without_chunk_hashes(file);
  reseal(file, true);
  probe = EdgeTableProbe::open(store_with(file), kPath);
  ASSERT_TRUE(probe.has_value());
  got = probe->lookup(key_of(300), false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(),
            "corrupted artefact at ns/t.csr: fence index entry does not match the key at its position");
}

}  // namespace
}  // namespace korvel::table
