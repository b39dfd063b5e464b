#include <gtest/gtest.h>

#include "korvel/core/profile.h"
#include "korvel/read/read_deadline.h"
#include "read_world.h"

namespace korvel::read {
namespace {

using core::PropertyValue;
using testing::dead;
using testing::live;
using testing::nid;
using testing::props;
using testing::ReadWorld;

std::optional<std::uint64_t> lsn_of(const core::StorageResult<NodeAnswer>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r || !*r) return std::nullopt;
  return (*r)->lsn;
}

// Where each version of one node lives, and which one a lookup by id must answer.
struct LayoutCase {
  const char* what;
  std::vector<testing::Version> memtable;
  std::vector<std::vector<testing::Version>> tables;  // in manifest order
  std::optional<std::uint64_t> answer;                 // the lsn of the answer, none for absent
};

TEST(LookupNodeById, NewestVersionWinsAcrossMemtableAndTables) {
  const auto id = nid(5);
  const std::vector<LayoutCase> cases = {
      {"nowhere", {}, {}, std::nullopt},
      {"memtable only", {live(id, 3, {"A"})}, {}, 3},
      {"table only", {}, {{live(id, 3, {"A"})}}, 3},
      {"memtable newer", {live(id, 7, {"A"})}, {{live(id, 3, {"A"})}}, 7},
      {"table newer", {live(id, 3, {"A"})}, {{live(id, 7, {"A"})}}, 7},
      {"memtable tombstone newest", {dead(id, 9)}, {{live(id, 3, {"A"})}}, std::nullopt},
      {"table tombstone newest", {live(id, 3, {"A"})}, {{dead(id, 9)}}, std::nullopt},
      {"older tombstone in a table", {}, {{dead(id, 2)}, {live(id, 4, {"A"})}}, 4},
      {"lsn compares unsigned", {live(id, 1, {"A"})}, {{live(id, 0x8000000000000000ULL, {"A"})}},
       0x8000000000000000ULL},
  };
  for (const auto& c : cases) {
    ReadWorld w;
    for (const auto& v : c.memtable) w.commit(v);
    for (const auto& t : c.tables) w.add_table(t);
    EXPECT_EQ(lsn_of(w.snapshot()->lookup_node_by_id(id)), c.answer) << c.what;
  }
}

TEST(LookupNodeById, EqualLsnTiesGoToTheMemtableThenTheFirstProbedTable) {
  const auto id = nid(5);
  ReadWorld w;
  w.commit(live(id, 4, {"A"}, props({{"from", PropertyValue::str("memtable")}})));
  w.add_table({live(id, 4, {"A"}, props({{"from", PropertyValue::str("table")}}))});
  auto got = w.snapshot()->lookup_node_by_id(id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->properties.at("from"), PropertyValue::str("memtable"));

  // Two tables with the same key range: the later manifest position is probed first.
  ReadWorld w2;
  w2.add_table({live(id, 4, {"A"}, props({{"from", PropertyValue::str("first")}}))});
  w2.add_table({live(id, 4, {"A"}, props({{"from", PropertyValue::str("second")}}))});
  got = w2.snapshot()->lookup_node_by_id(id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->properties.at("from"), PropertyValue::str("second"));
}

TEST(LookupNode, LabelsFilterAndAnswersAreMemoised) {
  ReadWorld w;
  const auto id = nid(1);
  w.add_table({live(id, 2, {"A", "B"}, props({{"n", PropertyValue::i64(1)}}))});
  auto cache = std::make_shared<NodeCache>(1 << 20);
  auto snap = w.snapshot(nullptr, cache);

  auto by_id = snap->lookup_node_by_id(id);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->labels, (LabelSet{"A", "B"}));
  EXPECT_TRUE(*snap->lookup_node("A", id));
  EXPECT_FALSE(*snap->lookup_node("C", id));
  EXPECT_FALSE(*snap->lookup_node("a", id));
  EXPECT_EQ(cache->size(), 3u);

  // A second lookup of the same pair is answered from the memo, even after the store lost the table.
  ASSERT_TRUE(w.memory().delete_object(store::ObjectPath::from_text("g/sst/level0/t0.parquet")).has_value());
  EXPECT_TRUE(*snap->lookup_node("A", id));
  EXPECT_FALSE(snap->lookup_node_by_id(id).has_value());  // by id reads storage every time
  // Another snapshot of the same version is answered by the node cache.
  auto again = w.snapshot(nullptr, cache);
  EXPECT_TRUE(*again->lookup_node("A", id));
  EXPECT_EQ(cache->counters().hits.load(), 1u);
}

TEST(LookupNode, NodeCacheKeysCarryTheStoreIdentity) {
  // Two namespaces with the same name and manifest version in two stores share one node cache.
  auto cache = std::make_shared<NodeCache>(1 << 20);
  ReadWorld a, b;
  a.commit(live(nid(1), 1, {"A"}));
  a.bump_version();
  b.bump_version();
  EXPECT_TRUE(*a.snapshot(nullptr, cache)->lookup_node("A", nid(1)));
  EXPECT_FALSE(*b.snapshot(nullptr, cache)->lookup_node("A", nid(1)));
}

TEST(LookupNode, StagedWritesOverlayTheMemtableAndBypassTheNodeCache) {
  ReadWorld w;
  const auto id = nid(1);
  w.commit(live(id, 5, {"A"}, props({{"v", PropertyValue::i64(1)}})));
  w.stage(live(id, 5, {"A"}, props({{"v", PropertyValue::i64(2)}})));  // equal lsn: the staged one wins
  auto cache = std::make_shared<NodeCache>(1 << 20);
  auto snap = w.snapshot(nullptr, cache);
  EXPECT_TRUE(snap->sees_staged_writes());
  auto got = snap->lookup_node("A", id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->properties.at("v"), PropertyValue::i64(2));
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->counters().misses.load(), 0u);

  w.stage(dead(id, 6));
  EXPECT_FALSE(*w.snapshot(nullptr, cache)->lookup_node("A", id));
}

TEST(LookupNode, LabelIdsBeyondTheDictionaryAreDropped) {
  ReadWorld w;
  w.commit_raw(nid(1), 1, R"({"properties":{},"schema_version":1,"labels":[7]})");
  auto got = w.snapshot()->lookup_node_by_id(nid(1));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->labels.empty());
}

TEST(LookupNode, ErrorsEndTheLookupAndCacheNothing) {
  ReadWorld w;
  w.commit_raw(nid(1), 1, "{not json");
  auto cache = std::make_shared<NodeCache>(1 << 20);
  auto snap = w.snapshot(nullptr, cache);
  auto got = snap->lookup_node("A", nid(1));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<core::StorageError::Json>());
  EXPECT_EQ(cache->size(), 0u);

  // A table listed in the manifest but missing from the store.
  ReadWorld w2;
  w2.add_table({live(nid(2), 1, {"A"})});
  ASSERT_TRUE(w2.memory().delete_object(store::ObjectPath::from_text("g/sst/level0/t0.parquet")).has_value());
  got = w2.snapshot()->lookup_node("A", nid(2));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<core::StorageError::ObjectStore>());
}

TEST(LookupNode, APassedDeadlineStopsTableFetches) {
  ReadWorld w;
  w.add_table({live(nid(2), 1, {"A"})});
  auto snap = w.snapshot();
  ScopedReadDeadline deadline(ReadClock::now());
  auto got = snap->lookup_node_by_id(nid(2));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "read query exceeded its deadline");
}

TEST(LookupNode, WholeAndRangedReadsAgree) {
  ReadWorld w;
  std::vector<testing::Version> rows;
  for (std::uint8_t i = 1; i <= 40; ++i) rows.push_back(live(nid(i), i, {"A"}, props({{"i", PropertyValue::i64(i)}})));
  rows.push_back(dead(nid(41), 50));
  const auto& table = w.add_table(rows, {.row_group_rows = 8});
  const std::uint64_t size = table.size_bytes_;

  for (std::uint64_t threshold : {size + 1, size, std::uint64_t{0}}) {
    for (bool with_caches : {false, true}) {
      auto caches = with_caches ? CacheSet::build(1 << 20, 1 << 20) : nullptr;
      auto snap = w.snapshot(caches);
      snap->set_ranged_read_threshold(threshold);
      for (std::uint8_t i : {1, 17, 40}) {
        auto got = snap->lookup_node_by_id(nid(i));
        ASSERT_TRUE(got && *got) << threshold << " " << int(i);
        EXPECT_EQ((*got)->properties.at("i"), PropertyValue::i64(i));
      }
      EXPECT_FALSE(*snap->lookup_node_by_id(nid(41)));
      EXPECT_FALSE(*snap->lookup_node_by_id(nid(42)));  // covered by no table
      if (caches) {
        const bool ranged = threshold <= size;
        // Either road keeps the footer; the whole road keeps the object and its decoded row
        // groups, the ranged road decodes only the pages holding each row and keeps no group.
        EXPECT_GT(caches->stats().node_meta_inserts.load(), 0u) << threshold;
        EXPECT_EQ(caches->stats().rg_inserts.load() > 0, !ranged) << threshold;
        EXPECT_EQ(caches->stats().sst_inserts.load() > 0, !ranged) << threshold;
      }
    }
  }
}

// On the ranged road a row group is read from its pages the first few times it is asked for, and
// then decoded whole and kept, so that a group in steady use is answered from memory.
TEST(LookupNode, ARowGroupReadFromPagesOftenEnoughIsDecodedAndKept) {
  ReadWorld w;
  std::vector<testing::Version> rows;
  for (std::uint8_t i = 1; i <= 16; ++i) rows.push_back(live(nid(i), i, {"A"}, props({{"i", PropertyValue::i64(i)}})));
  w.add_table(rows, {.row_group_rows = 8});
  auto caches = CacheSet::build(1 << 20, 1 << 20);
  std::vector<std::uint64_t> inserts;
  for (std::uint8_t i : {1, 2, 3, 4, 5, 6, 9}) {
    auto snap = w.snapshot(caches);
    snap->set_ranged_read_threshold(0);
    auto got = snap->lookup_node_by_id(nid(i));
    ASSERT_TRUE(got && *got) << int(i);
    EXPECT_EQ((*got)->properties.at("i"), PropertyValue::i64(i));
    inserts.push_back(caches->stats().rg_inserts.load());
  }
  // Four page reads of the first group, its decoding on the fifth, a memory hit on the sixth; the
  // second group starts over with a page read.
  EXPECT_EQ(inserts, (std::vector<std::uint64_t>{0, 0, 0, 0, 1, 1, 1}));
}

// A large row group of a table held whole is read from its pages the first few times too: decoding
// it whole would cost a first lookup far more than the pages holding the row. A small group is
// decoded and kept at once (above). Single and batch lookups alike.
TEST(LookupNode, ALargeGroupOfATableHeldWholeIsReadFromItsPagesFirst) {
  ReadWorld w;
  std::vector<testing::Version> rows;
  for (int i = 0; i < 16384; ++i) {
    const auto hi = static_cast<std::uint8_t>(1 + i / 256);
    const auto lo = static_cast<std::uint8_t>(i % 256);
    rows.push_back(live(nid(hi, lo), static_cast<std::uint64_t>(i + 1), {"A"}, props({{"i", PropertyValue::i64(i)}})));
  }
  const auto& table = w.add_table(rows, {.row_group_rows = 16384});
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    auto caches = CacheSet::build(64 << 20, 64 << 20);
    std::vector<std::uint64_t> inserts;
    for (int i : {3, 300, 3000, 9000, 12000, 16000}) {
      auto snap = w.snapshot(caches);
      snap->set_ranged_read_threshold(table.size_bytes_ + 1);
      const core::NodeId id = nid(static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256));
      std::optional<PropertyValue> got;
      if (batch) {
        auto found = snap->batch_lookup_nodes("A", std::vector<core::NodeId>{id});
        ASSERT_TRUE(found && found->size() == 1 && (*found)[0]) << i;
        got = (*found)[0]->properties.at("i");
      } else {
        auto found = snap->lookup_node_by_id(id);
        ASSERT_TRUE(found && *found) << i;
        got = (*found)->properties.at("i");
      }
      EXPECT_EQ(got, PropertyValue::i64(i));
      inserts.push_back(caches->stats().rg_inserts.load());
    }
    EXPECT_EQ(inserts, (std::vector<std::uint64_t>{0, 0, 0, 0, 1, 1}));
  }
}

// One read of a table looks its object up once: the first read of a table is one miss (and, on
// the whole road, one insert), and only a later read that fetches the cached object again is a
// hit; single and batch lookups alike.
TEST(LookupNode, TheFirstReadOfATableCountsOneMiss) {
  ReadWorld w;
  std::vector<testing::Version> rows;
  for (std::uint8_t i = 1; i <= 16; ++i) rows.push_back(live(nid(i), i, {"A"}));
  const auto& table = w.add_table(rows, {.row_group_rows = 8});
  struct Counts {
    std::uint64_t hits, misses, inserts;
    bool operator==(const Counts&) const = default;
  };
  const auto counts = [](const CacheSet& c) {
    return Counts{c.stats().sst_hits.load(), c.stats().sst_misses.load(), c.stats().sst_inserts.load()};
  };
  for (const bool batch : {false, true}) {
    for (const bool ranged : {false, true}) {
      SCOPED_TRACE(std::string(batch ? "batch" : "single") + (ranged ? ", ranged" : ", whole"));
      auto caches = CacheSet::build(1 << 20, 1 << 20);
      auto snap = w.snapshot(caches);
      snap->set_ranged_read_threshold(ranged ? 0 : table.size_bytes_ + 1);
      // nid(1) and nid(12) lie in different row groups: the second read finds the footer and
      // the first group kept, and goes back to the object only for the other group.
      const auto read = [&](std::uint8_t i) {
        if (batch) {
          auto got = snap->batch_lookup_nodes("A", std::vector<core::NodeId>{nid(i)});
          ASSERT_TRUE(got && got->size() == 1 && (*got)[0]);
        } else {
          auto got = snap->lookup_node_by_id(nid(i));
          ASSERT_TRUE(got && *got);
        }
      };
      read(1);
      EXPECT_EQ(counts(*caches), (Counts{0, 1, ranged ? 0u : 1u}));
      read(12);
      EXPECT_EQ(counts(*caches), ranged ? (Counts{0, 2, 0}) : (Counts{1, 1, 1}));
    }
  }
}

TEST(LookupNode, RangedReadChecksTheColumnCount) {
  ReadWorld w;
  w.declare_label(core::LabelDef{"P", {core::PropertyDefRepr{"age", core::DataType::of(core::DataTypeKind::Int64)}}});
  w.add_table({live(nid(1), 1, {"P"}, props({{"age", PropertyValue::i64(3)}}))}, {.scope = "P"});
  // The schema later gains a property the table has no column for.
  auto def = w.manifest().schema_.labels_.at("P");
  def.properties_.push_back(core::PropertyDefRepr{"name", core::DataType::of(core::DataTypeKind::Utf8)});
  w.declare_label(def);
  auto snap = w.snapshot();
  snap->set_ranged_read_threshold(0);
  auto got = snap->lookup_node_by_id(nid(1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "corrupted artefact at g/sst/level0/t0.parquet: node SST has 7 columns, expected 8");
}

TEST(LookupNode, MemoHitsAreCountedInTheProfileTable) {
  ReadWorld w;
  auto snap = w.snapshot();
  auto before = core::profile_table_snapshot();
  const auto count = [](const auto& table) {
    auto it = table.find("Snapshot::lookup_node.l1_hit");
    return it == table.end() ? 0 : it->second.count_;
  };
  EXPECT_FALSE(*snap->lookup_node("A", nid(9)));
  EXPECT_FALSE(*snap->lookup_node("A", nid(9)));
  EXPECT_EQ(count(core::profile_table_snapshot()), count(before) + 1);
}

}  // namespace
}  // namespace korvel::read
