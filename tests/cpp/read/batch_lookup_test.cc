#include <arrow/api.h>
#include <gtest/gtest.h>

#include "korvel/read/row_group_reads.h"
#include "read_world.h"

namespace korvel::read {
namespace {

using core::PropertyValue;
using testing::dead;
using testing::live;
using testing::nid;
using testing::props;
using testing::ReadWorld;

std::shared_ptr<arrow::RecordBatch> batch_of(std::int64_t rows) {
  arrow::Int64Builder b;
  for (std::int64_t i = 0; i < rows; ++i) EXPECT_TRUE(b.Append(i).ok());
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  return arrow::RecordBatch::Make(schema, rows, {*b.Finish()});
}

TEST(SplitBatchesByRowGroup, CutsAtDeclaredCounts) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> batches;
    std::vector<std::int64_t> counts;
    std::vector<std::vector<std::int64_t>> expected;  // rows per piece, per group
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one to one", {3, 2}, {3, 2}, {{3}, {2}}, ""},
      {"a batch spanning two groups", {5}, {2, 3}, {{2}, {3}}, ""},
      {"empty batches skipped", {0, 4, 0}, {4}, {{4}}, ""},
      {"empty group in the middle", {2, 2}, {2, 0, 2}, {{2}, {}, {2}}, ""},
      {"trailing empty groups", {2}, {2, 0, 0}, {{2}, {}, {}}, ""},
      {"one row more", {4}, {3}, {}, "invariant violation: row-group split: decoded more rows than the footer declares"},
      {"one row fewer", {2}, {3}, {}, "invariant violation: row-group split: decoded fewer rows than the footer declares"},
      {"a group never reached", {2}, {2, 1}, {}, "invariant violation: row-group split: decoded fewer rows than the footer declares"},
  };
  for (const auto& c : cases) {
    Batches batches;
    for (auto n : c.batches) batches.push_back(batch_of(n));
    auto got = split_batches_by_counts(batches, c.counts);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().display(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().display();
    ASSERT_EQ(got->size(), c.expected.size()) << c.what;
    for (std::size_t g = 0; g < c.expected.size(); ++g) {
      std::vector<std::int64_t> rows;
      for (const auto& b : (*got)[g]) rows.push_back(b->num_rows());
      EXPECT_EQ(rows, c.expected[g]) << c.what << " group " << g;
    }
  }
}

TEST(BatchLookupNodes, AnswersInInputOrderAndFillsMemoAndCaches) {
  ReadWorld w;
  std::vector<testing::Version> rows;
  for (std::uint8_t i = 1; i <= 30; ++i) rows.push_back(live(nid(i), 1, {i % 2 ? "A" : "B"}, props({{"i", PropertyValue::i64(i)}})));
  rows.push_back(dead(nid(31), 1));
  w.add_table(rows, {.row_group_rows = 4});
  const base::Bytes table_bytes =
      w.memory().get(store::ObjectPath::from_text("g/sst/level0/t0.parquet"))->bytes;
  w.commit(live(nid(2), 1, {"A"}, props({{"i", PropertyValue::str("memtable")}})));  // equal lsn: memtable wins
  w.commit(live(nid(3), 5, {"A"}));
  w.commit(dead(nid(5), 5));

  for (std::uint64_t threshold : {kRangedReadThreshold, std::uint64_t{0}}) {
    auto caches = CacheSet::build(1 << 20, 1 << 20);
    auto node_cache = std::make_shared<NodeCache>(1 << 20);
    auto snap = w.snapshot(caches, node_cache);
    snap->set_ranged_read_threshold(threshold);
    const std::vector<core::NodeId> ids = {nid(7), nid(2), nid(7), nid(4), nid(5), nid(31), nid(99), nid(3), nid(7)};
    auto got = snap->batch_lookup_nodes("A", ids);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::vector<std::string> summary;
    for (const auto& a : *got)
      summary.push_back(!a ? "-" : a->properties.count("i") ? a->properties.at("i").debug() : "{}");
    EXPECT_EQ(summary, (std::vector<std::string>{"I64(7)", "Str(\"memtable\")", "I64(7)", "-", "-", "-", "-", "{}", "I64(7)"}))
        << threshold;
    EXPECT_EQ(node_cache->size(), 7u);  // distinct ids
    // A few ids of a table read by ranges are read from the pages that hold them, keeping no row
    // group; a table held whole has its groups decoded and kept.
    EXPECT_EQ(caches->stats().rg_inserts.load() > 0, threshold != 0) << threshold;
    // A batch of many ids decodes the row groups whole and keeps them.
    std::vector<core::NodeId> many;
    for (std::uint8_t i = 1; i <= 31; ++i) many.push_back(nid(i));
    ASSERT_TRUE(w.snapshot(caches)->batch_lookup_nodes("A", many).has_value());
    EXPECT_GT(caches->stats().rg_inserts.load(), 0u);

    // A second batch over the same row groups decodes nothing; single lookups find the memo.
    const auto inserts = caches->stats().rg_inserts.load();
    auto again = w.snapshot(caches);
    ASSERT_TRUE(again->batch_lookup_nodes("B", std::vector<core::NodeId>{nid(4), nid(8)}).has_value());
    EXPECT_EQ(caches->stats().rg_inserts.load(), inserts);
    EXPECT_EQ((*again->lookup_node("B", nid(4)))->properties.at("i"), PropertyValue::i64(4));

    // The fast path of a lookup by id answers from the cached row groups without the store.
    ASSERT_TRUE(w.memory().delete_object(store::ObjectPath::from_text("g/sst/level0/t0.parquet")).has_value());
    auto fast = w.snapshot(caches)->lookup_node_by_id(nid(8));
    ASSERT_TRUE(fast.has_value()) << fast.error().display();
    EXPECT_EQ((*fast)->properties.at("i"), PropertyValue::i64(8));
    w.put("sst/level0/t0.parquet", table_bytes);
  }
}

// A few ids of a kept row group are found through its id index: they answer as the pass over every
// row gives them (a batch of many ids) and as single lookups do, newer versions and tombstones of a
// later table included, a repeated id at every position.
TEST(BatchLookupNodes, FewIdsOfAKeptGroupAnswerAsThePassOverItsRows) {
  ReadWorld w;
  std::vector<testing::Version> older, newer;
  for (int i = 1; i <= 200; ++i)
    older.push_back(live(nid(static_cast<std::uint8_t>(i)), 1, {"A"}, props({{"i", PropertyValue::i64(i)}})));
  for (int i = 3; i <= 200; i += 37) {
    const auto id = nid(static_cast<std::uint8_t>(i));
    newer.push_back(i % 2 ? dead(id, 2) : live(id, 2, {"A"}, props({{"i", PropertyValue::i64(-i)}})));
  }
  w.add_table(older, {.row_group_rows = 128});
  w.add_table(newer);
  auto caches = CacheSet::build(1 << 22, 1 << 22);
  std::vector<core::NodeId> all;
  for (int i = 1; i <= 205; ++i) all.push_back(nid(static_cast<std::uint8_t>(i)));
  auto whole = w.snapshot(caches)->batch_lookup_nodes("A", all);  // decodes the groups and keeps them
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  ASSERT_GT(caches->stats().rg_inserts.load(), 0u);
  auto plain = w.snapshot();
  for (const std::vector<int>& few : std::vector<std::vector<int>>{{40}, {3, 77, 3, 150}, {201, 114, 200, 1}, {40, 41}}) {
    std::vector<core::NodeId> ids;
    for (int i : few) ids.push_back(nid(static_cast<std::uint8_t>(i)));
    const auto got = w.snapshot(caches)->batch_lookup_nodes("A", ids);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    for (std::size_t k = 0; k < ids.size(); ++k) {
      EXPECT_EQ((*got)[k], (*whole)[few[k] - 1]) << few[k];
      EXPECT_EQ((*got)[k], *plain->lookup_node("A", ids[k])) << few[k];
    }
  }
}

// A lookup that reads no property reads only ids, labels and versions (and no lsn where one table
// holds every id); it answers exactly as the whole lookup projected to no property: the newest
// version wins across tables and memtable, a tombstone or a lost label hides. Few ids come from
// their pages, many from whole groups' key columns, groups decoded before from the cache. Nothing
// it reads is memoised or cached; what the memo or the cache holds answers it the same. Repeated
// ids answer at every position.
TEST(BatchLookupNodes, KeyOnlyLookupsAnswerAsWholeOnesWithoutProperties) {
  auto version_rows = [](std::uint8_t from, std::uint8_t to, std::uint64_t lsn, bool flip) {
    std::vector<testing::Version> rows;
    for (std::uint8_t i = from; i <= to; ++i) {
      if (flip && i % 5 == 0) {
        rows.push_back(dead(nid(i), lsn));
        continue;
      }
      std::vector<std::string> labels{(i + flip) % 3 ? "A" : "B"};
      if (i % 4 == 0) labels.push_back("C");
      rows.push_back(live(nid(i), lsn, labels, props({{"i", PropertyValue::i64(i)}, {"s", PropertyValue::str("x")}})));
    }
    return rows;
  };
  // Each world with and without key side-cars (read in place of the tables' key columns), and
  // with side-cars beside only some of its tables.
  std::vector<std::unique_ptr<ReadWorld>> worlds;
  for (const int keys : {0, 1, 2}) {
    worlds.push_back(std::make_unique<ReadWorld>());  // one table: no lsn is read
    worlds.back()->add_table(version_rows(1, 40, 1, false), {.row_group_rows = 4, .keys = keys == 1});
    worlds.push_back(std::make_unique<ReadWorld>());  // two tables and the memtable over them
    worlds.back()->add_table(version_rows(1, 40, 1, false), {.row_group_rows = 4, .keys = keys > 0});
    worlds.back()->add_table(version_rows(10, 30, 2, true), {.row_group_rows = 3, .keys = keys == 1});
    worlds.back()->commit(live(nid(12), 3, {"B"}));
    worlds.back()->commit(dead(nid(13), 3));
    worlds.push_back(std::make_unique<ReadWorld>());  // one table, some ids in the memtable
    worlds.back()->add_table(version_rows(1, 40, 1, false), {.row_group_rows = 4, .keys = keys == 1});
    worlds.back()->commit(live(nid(6), 3, {"A"}));
  }

  std::vector<std::vector<core::NodeId>> id_lists = {
      {nid(3)}, {nid(12), nid(13), nid(6), nid(99)}, {nid(5), nid(12), nid(5), nid(99), nid(12), nid(5)},
      {nid(2), nid(5), nid(5), nid(12), nid(13), nid(99)},  // ascending already, as a node's partners come
      {}};
  for (std::uint8_t i = 0; i <= 42; ++i) id_lists.back().push_back(nid(static_cast<std::uint8_t>((i * 7) % 43)));
  const std::vector<std::string> none;
  for (std::size_t w = 0; w < worlds.size(); ++w)
    for (const std::uint64_t threshold : {kRangedReadThreshold, std::uint64_t{0}})
      for (const bool warm : {false, true})
        for (const auto& ids : id_lists)
          for (const char* label : {"A", "B", "C"}) {
            SCOPED_TRACE(::testing::Message() << "world " << w << " threshold " << threshold << " warm " << warm
                                              << " ids " << ids.size() << " label " << label);
            auto caches = CacheSet::build(1 << 20, 1 << 20);
            auto whole_snap = worlds[w]->snapshot();
            whole_snap->set_ranged_read_threshold(threshold);
            auto expected = whole_snap->batch_lookup_nodes(label, ids, none);
            ASSERT_TRUE(expected.has_value()) << expected.error().display();
            // Warm: some groups decoded and kept by an earlier whole lookup of a few ids.
            if (warm) {
              auto before = worlds[w]->snapshot(caches);
              before->set_ranged_read_threshold(threshold);
              const std::vector<core::NodeId> few = {nid(1), nid(21)};
              for (int i = 0; i < 6; ++i) ASSERT_TRUE(before->batch_lookup_nodes("A", few).has_value());
            }
            auto node_cache = std::make_shared<NodeCache>(1 << 20);
            auto snap = worlds[w]->snapshot(caches, node_cache);
            snap->set_ranged_read_threshold(threshold);
            auto expect_keys_only = [&] {
              auto got = snap->batch_lookup_nodes(label, ids, none, true);
              ASSERT_TRUE(got.has_value()) << got.error().display();
              ASSERT_EQ(got->size(), expected->size());
              for (std::size_t i = 0; i < got->size(); ++i) {
                ASSERT_EQ((*got)[i].has_value(), (*expected)[i].has_value()) << i;
                if (!(*got)[i]) continue;
                EXPECT_EQ((*got)[i]->id, (*expected)[i]->id);
                EXPECT_EQ((*got)[i]->labels, (*expected)[i]->labels);
                EXPECT_EQ((*got)[i]->schema_version, (*expected)[i]->schema_version);
                EXPECT_TRUE((*got)[i]->properties.empty());
              }
              // The labels alone answer as the keys-only lookup does.
              auto labels = snap->batch_lookup_labels(label, ids);
              ASSERT_TRUE(labels.has_value()) << labels.error().display();
              ASSERT_EQ(labels->of.size(), expected->size());
              for (std::size_t i = 0; i < labels->of.size(); ++i) {
                ASSERT_EQ(labels->of[i] != NodeLabelLists::kNoNode, (*expected)[i].has_value()) << i;
                if (!(*expected)[i]) continue;
                EXPECT_TRUE(std::ranges::equal(labels->lists.at(labels->of[i]), (*expected)[i]->labels)) << i;
              }
            };
            expect_keys_only();
            EXPECT_EQ(node_cache->size(), 0u);
            // Some ids memoised by a whole lookup of the same snapshot, some only in the node cache.
            if (ids.size() < 2) continue;
            ASSERT_TRUE(worlds[w]->snapshot(caches, node_cache)->batch_lookup_nodes(label, std::span(ids).first(1)).has_value());
            ASSERT_TRUE(snap->batch_lookup_nodes(label, std::span(ids).subspan(1, 1)).has_value());
            expect_keys_only();
          }
}

// Ids spread over the blocks of one side-car (blocks side by side, one apart and further apart,
// read in shared requests) answer as the table's key columns do.
TEST(BatchLookupNodes, KeyOnlyLookupsOverManyBlocksAnswerAsWholeOnes) {
  std::vector<testing::Version> rows;
  for (int i = 0; i < 3000; ++i)
    rows.push_back(live(nid(1 + i / 256, i % 256), 1 + i % 3, {std::string(i % 4 ? "A" : "B")}));
  ReadWorld with_keys, without;
  with_keys.add_table(rows, {.keys = true});
  without.add_table(rows, {});
  // 512 rows a block: blocks 0, 1, 3 and 5 are wanted, 2 and 4 not.
  std::vector<core::NodeId> ids;
  for (int row : {0, 5, 511, 512, 1000, 1601, 2600, 2999}) ids.push_back(nid(1 + row / 256, row % 256));
  ids.push_back(nid(200));
  const std::vector<std::string> none;
  for (const char* label : {"A", "B"}) {
    auto expected = without.snapshot()->batch_lookup_nodes(label, ids, none, true);
    auto got = with_keys.snapshot()->batch_lookup_nodes(label, ids, none, true);
    ASSERT_TRUE(expected.has_value() && got.has_value());
    EXPECT_EQ(*got, *expected) << label;
    EXPECT_EQ(std::count_if(got->begin(), got->end(), [](const NodeAnswer& a) { return a.has_value(); }), 4);
  }
}

// Where one table is all that holds the ids and its side-car's directory tells a block's rows (an
// unbroken run of ids of one class), a key-only read answers without the block: a damaged block
// there goes unread. Anything that needs the block (a gap in the run, another class, the memtable
// asking for lsns) still reads it and meets the damage.
TEST(BatchLookupNodes, KeyOnlyLookupsOfRunsOfIdsReadOnlyTheDirectory) {
  const auto run_id = [](std::uint32_t n) {
    std::array<std::uint8_t, 16> b{};
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return core::NodeId::from_bytes(b);
  };
  const std::uint32_t count = 1100;  // blocks of 512, 512 and 76 rows
  struct Case {
    const char* what;
    std::uint32_t gap;        // an id left out of the run (0: none)
    std::uint32_t other_row;  // a row labelled B (0: none)
    bool memtable;            // a memtable version of id 3 over the table
    bool reads_blocks;
  };
  const Case cases[] = {
      {"an unbroken run", 0, 0, false, false},
      {"a gap", 700, 0, false, true},
      {"two classes", 0, 5, false, true},
      {"the memtable over the table", 0, 0, true, true},
  };
  const std::vector<core::NodeId> ids = {run_id(1), run_id(600), run_id(1100), run_id(1101), run_id(3), run_id(5)};
  const std::vector<std::string> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<testing::Version> rows;
    for (std::uint32_t n = 1; rows.size() < count; ++n)
      if (n != c.gap) rows.push_back(live(run_id(n), n, {n == c.other_row ? "B" : "A"}));
    ReadWorld with_keys, without;
    with_keys.add_table(rows, {.keys = true});
    without.add_table(rows, {});
    if (c.memtable) {
      with_keys.commit(live(run_id(3), 5000, {"B"}));
      without.commit(live(run_id(3), 5000, {"B"}));
    }
    for (const char* label : {"A", "B"}) {
      auto expected = without.snapshot()->batch_lookup_nodes(label, ids, none, true);
      auto got = with_keys.snapshot()->batch_lookup_nodes(label, ids, none, true);
      ASSERT_TRUE(expected.has_value() && got.has_value());
      ASSERT_EQ(got->size(), expected->size());
      for (std::size_t i = 0; i < got->size(); ++i) {
        ASSERT_EQ((*got)[i].has_value(), (*expected)[i].has_value()) << label << " " << i;
        if ((*got)[i]) {
          EXPECT_EQ((*got)[i]->labels, (*expected)[i]->labels);
        }
      }
    }

    // The same side-car with a byte of every block flipped, its directory intact.
    const core::SstDescriptor& table = with_keys.manifest().ssts_.front();
    const std::string path = *table::node_key_file_name(table.path_);
    std::vector<std::uint8_t> bytes = [&] {
      auto b = with_keys.memory().get(store::ObjectPath::from_text("g/" + path))->bytes;
      return std::vector<std::uint8_t>(b.span().begin(), b.span().end());
    }();
    auto end = table::NodeKeyIndex::directory_end(bytes, path, bytes.size());
    ASSERT_TRUE(end.has_value());
    const table::NodeKeysTie tie{table.id_.bytes, table.size_bytes_, table.row_count_, table.min_key_, table.max_key_};
    auto index = table::NodeKeyIndex::open(std::span(bytes).first(*end), path, tie, bytes.size());
    ASSERT_TRUE(index.has_value()) << index.error().display();
    for (std::size_t b = 0; b < index->block_count(); ++b) bytes[index->block_end(b) - 1] ^= 0x01;
    with_keys.put(path, base::Bytes::from_vector(std::move(bytes)));
    auto got = with_keys.snapshot()->batch_lookup_nodes("A", ids, none, true);
    if (c.reads_blocks) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().display().starts_with("corrupted artefact at g/" + path + ": node key side-car block"))
          << got.error().display();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(std::count_if(got->begin(), got->end(), [](const NodeAnswer& a) { return a.has_value(); }), 5);
    }
  }
}

// A key side-car is never trusted blindly: any damage fails a read that needs it with the damaged
// artefact at the side-car's path, while reads that need properties never look at it.
TEST(BatchLookupNodes, DamagedKeySidecarsFailKeyOnlyReads) {
  std::vector<testing::Version> rows;
  for (std::uint8_t i = 1; i <= 40; ++i) rows.push_back(i % 7 ? live(nid(i), i, {"A"}) : dead(nid(i), i));
  const std::string path = "sst/level0/t0.keys";
  ReadWorld clean;
  clean.add_table(rows, {.keys = true});
  auto stored = clean.memory().get(store::ObjectPath::from_text("g/" + path));
  ASSERT_TRUE(stored.has_value());
  const base::Bytes good = stored->bytes;
  auto flipped = [&](std::size_t at) {
    std::vector<std::uint8_t> b(good.span().begin(), good.span().end());
    b[at] ^= 0x01;
    return base::Bytes::from_vector(std::move(b));
  };
  ReadWorld other;  // the same ids, one lsn different: a sound side-car of another table
  rows[2].lsn = 99;
  other.add_table(rows, {.keys = true});
  rows[2].lsn = 3;
  struct Case {
    const char* what;
    base::Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", base::Bytes()},
      {"another table's", other.memory().get(store::ObjectPath::from_text("g/" + path))->bytes},
      {"truncated header", good.slice(0, 20)},
      {"magic", flipped(0)},
      {"a table-size byte", flipped(16)},
      {"a class byte", flipped(table::kNodeKeysFixedBytes + 3)},
      {"a block byte", flipped(good.size() - 1)},
      {"cut short", good.slice(0, good.size() - 1)},
      {"a byte more", [&] {
         std::vector<std::uint8_t> b(good.span().begin(), good.span().end());
         b.push_back(0);
         return base::Bytes::from_vector(std::move(b));
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadWorld w;
    w.add_table(rows);
    w.put(path, c.bytes);
    for (auto caches : {std::shared_ptr<CacheSet>(), CacheSet::build(1 << 20, 1 << 20)}) {
      auto snap = w.snapshot(caches);
      auto got = snap->batch_lookup_nodes("A", std::vector<core::NodeId>{nid(3), nid(14)}, std::vector<std::string>{}, true);
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().display().starts_with("corrupted artefact at g/" + path + ": node key side-car"))
          << got.error().display();
      // A read of properties does not need it.
      auto whole = snap->batch_lookup_nodes("A", std::vector<core::NodeId>{nid(3)});
      ASSERT_TRUE(whole.has_value()) << whole.error().display();
      EXPECT_TRUE((*whole)[0].has_value());
    }
  }
  // The clean one answers, and no block is read for ids outside the table.
  auto snap = clean.snapshot();
  auto got = snap->batch_lookup_nodes("A", std::vector<core::NodeId>{nid(3), nid(7), nid(41)}, std::vector<std::string>{}, true);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_TRUE((*got)[0].has_value());
  EXPECT_FALSE((*got)[1].has_value());  // a tombstone
  EXPECT_FALSE((*got)[2].has_value());
}

TEST(BatchLookupNodes, EmptyInputTouchesNothingAndFailuresLeaveNoMemo) {
  ReadWorld w;
  w.add_table({live(nid(1), 1, {"A"})});
  auto node_cache = std::make_shared<NodeCache>(1 << 20);
  auto snap = w.snapshot(nullptr, node_cache);
  EXPECT_TRUE(snap->batch_lookup_nodes("A", {})->empty());
  EXPECT_EQ(node_cache->counters().misses.load(), 0u);

  ASSERT_TRUE(w.memory().delete_object(store::ObjectPath::from_text("g/sst/level0/t0.parquet")).has_value());
  EXPECT_FALSE(snap->batch_lookup_nodes("A", std::vector<core::NodeId>{nid(1)}).has_value());
  EXPECT_EQ(node_cache->size(), 0u);
  EXPECT_FALSE(snap->lookup_node("A", nid(1)).has_value());  // nothing memoised: storage is asked again
}

}  // namespace
}  // namespace korvel::read
