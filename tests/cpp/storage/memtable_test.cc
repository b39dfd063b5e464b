#include "korvel/storage/memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/storage/mem_run_merge.h"
#include "korvel/storage/staged_batch.h"
#include "memtable_reading.h"
#include "wal_test_util.h"

namespace korvel::storage {
namespace {

using testing::id_filled;
using testing::id_first;

WalOp upsert(std::string_view json) { return WalOp::upsert(base::Bytes::copy_of(json)); }

// All zero but `value` at byte `index`.
core::NodeId id_with(std::size_t index, std::uint8_t value) {
  std::array<std::uint8_t, 16> b{};
  b[index] = value;
  return core::NodeId::from_bytes(b);
}

// The key order is part of the format: flushes and range scans read the map in it.
TEST(MemKeyOrder, NodesFirstThenEdgesByTypeBytesSourceDestination) {
  const std::vector<MemKey> ascending = {
      MemKey::node(id_first(0x00)),
      // An earlier byte outweighs every later one, across both halves of the id.
      MemKey::node(id_with(15, 0xff)),
      MemKey::node(id_with(8, 0x01)),
      MemKey::node(id_with(7, 0x01)),
      MemKey::node(id_with(1, 0x80)),
      MemKey::node(id_first(0x7f)),
      MemKey::node(id_first(0x80)),  // unsigned: 0x80 after 0x7f
      MemKey::node(id_filled(0xff)),
      MemKey::edge("", id_filled(0xff), id_filled(0xff)),
      MemKey::edge("A", id_first(0x00), id_first(0x01)),
      MemKey::edge("A", id_first(0x00), id_first(0x80)),
      MemKey::edge("A", id_first(0x80), id_first(0x00)),
      MemKey::edge("A", id_first(0x80), id_with(8, 0x01)),
      MemKey::edge("AB", id_first(0x00), id_first(0x00)),  // a proper prefix sorts first
      MemKey::edge("B", id_first(0x00), id_first(0x00)),
      MemKey::edge("\xc3\xa9", id_first(0x00), id_first(0x00)),  // a UTF-8 byte above 0x7f
  };
  // Insert in a scrambled order; iteration must give the list back.
  Memtable table;
  std::vector<std::size_t> order(ascending.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 7) % order.size();
  for (std::size_t i : order) table.insert(ascending[i], i, WalOp::tombstone());
  std::vector<MemKey> seen;
  for (auto [key, entry] : table.map()) seen.push_back(key);
  EXPECT_EQ(seen, ascending);
}

// Random node and edge keys with copies along the way: every copy keeps its contents, and the
// map iterates in the key order std::map gives with the same comparison.
TEST(MemKeyOrder, MemtableMatchesStdMapUnderRandomInserts) {
  std::mt19937 rng(42);
  auto random_id = [&] { return id_first(static_cast<std::uint8_t>(rng() % 24 * 11)); };
  const std::vector<std::string> types = {"", "A", "AB", "B", "\xff", "KNOWS"};
  Memtable table;
  std::map<MemKey, std::uint64_t> oracle;
  std::vector<std::pair<MemMap, std::map<MemKey, std::uint64_t>>> copies;
  for (std::uint64_t lsn = 1; lsn <= 6000; ++lsn) {
    MemKey key = rng() % 3 == 0 ? MemKey::node(random_id())
                                : MemKey::edge(types[rng() % types.size()], random_id(), random_id());
    table.insert(key, lsn, WalOp::tombstone());
    oracle[key] = lsn;
    if (lsn % 500 == 0) copies.emplace_back(table.view(), oracle);
  }
  copies.emplace_back(table.view(), oracle);
  for (const auto& [copy, expected] : copies) {
    ASSERT_EQ(copy.size(), expected.size());
    auto it = copy.begin();
    for (const auto& [key, lsn] : expected) {
      ASSERT_EQ(it.key(), key);
      ASSERT_EQ(it.value().lsn, lsn);
      ++it;
    }
  }
}

TEST(Memtable, InsertReplacesWhateverTheLsnAndTracksSize) {
  Memtable table;
  const MemKey k = MemKey::node(id_filled(1));
  EXPECT_EQ(table.insert(k, 7, upsert("{\"a\":1}")), std::nullopt);
  EXPECT_EQ(table.approx_bytes(), 16u + 7 + 24);
  auto replaced = table.insert(k, 5, WalOp::tombstone());
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->lsn, 7u);
  EXPECT_EQ(table.map().find(k)->lsn, 5u);
  EXPECT_EQ(table.entry_count(), 1u);
  EXPECT_EQ(table.approx_bytes(), 16u + 24);
  table.insert(MemKey::edge("KNOWS", id_filled(1), id_filled(2)), 8, upsert("{}"));
  EXPECT_EQ(table.entry_count(), 2u);
  EXPECT_EQ(table.approx_bytes(), (16u + 24) + (5 + 32 + 2 + 24));
}

TEST(Memtable, ApplyLetsTheLastStagedWriteOfAKeyWin) {
  Memtable table;
  const MemKey k = MemKey::node(id_filled(3));
  table.apply({StagedMemOp{k, 1, upsert("{}")}, StagedMemOp{k, 2, WalOp::tombstone()}});
  EXPECT_EQ(table.entry_count(), 1u);
  EXPECT_EQ(*table.map().find(k), (MemEntry{WalOp::tombstone(), 2}));
}

// How a test batch stands before it is applied.
enum class Arrangement { kAsDrawn, kKeyOrder, kKeyOrderButTheLastTwo };

// Puts `ops` in key order, keeping the staging order of writes to one key (a load of a file
// written in key order stages them so); with kKeyOrderButTheLastTwo, then swaps the last two
// different keys.
void arrange(std::vector<StagedMemOp>& ops, Arrangement arrangement) {
  if (arrangement == Arrangement::kAsDrawn) return;
  std::ranges::stable_sort(ops, {}, &StagedMemOp::key);
  if (arrangement == Arrangement::kKeyOrder) return;
  std::size_t last = ops.size() - 1;
  while (last > 0 && ops[last - 1].key == ops[last].key) --last;
  ASSERT_GT(last, 0u);
  std::swap(ops[last - 1], ops[last]);
}

// A batch is applied in key order, not staging order: the outcome must still be that of inserting
// its writes one by one as staged. Ids differ in both halves, types share prefixes, and repeated
// keys carry the same lsn (as writes past the lsn ceiling do), so only the staging order decides.
TEST(Memtable, ApplyEndsLikeInsertingInStagingOrder) {
  for (const Arrangement arrangement : {Arrangement::kAsDrawn, Arrangement::kKeyOrder, Arrangement::kKeyOrderButTheLastTwo}) {
    SCOPED_TRACE(static_cast<int>(arrangement));
    std::mt19937 rng(7);
    auto random_id = [&] { return id_with(rng() % 2 == 0 ? 3 : 12, static_cast<std::uint8_t>(rng() % 12)); };
    const std::vector<std::string> types = {"A", "AB", "\xff", ""};
    Memtable applied, inserted;
    // The last batch is large enough to be split over threads.
    const int batch_sizes[] = {400, 400, 40000};
    for (int batch = 0; batch < 3; ++batch) {
      const int batch_size = batch_sizes[batch];
      std::vector<StagedMemOp> ops;
      for (int i = 0; i < batch_size; ++i) {
        MemKey key = rng() % 4 == 0 ? MemKey::node(random_id())
                                    : MemKey::edge(types[rng() % types.size()], random_id(), random_id());
        WalOp op = rng() % 5 == 0 ? WalOp::tombstone() : upsert(std::string(rng() % 9, 'x'));
        ops.push_back(StagedMemOp{std::move(key), 100u + static_cast<std::uint64_t>(batch), std::move(op)});
      }
      arrange(ops, arrangement);
      for (const StagedMemOp& op : ops) inserted.insert(op.key, op.lsn, op.op);
      const MemMap before = applied.view();
      std::vector<std::pair<MemKey, MemEntry>> before_entries;
      for (const auto& [key, entry] : before) before_entries.emplace_back(key, entry);
      const std::size_t before_incoming = before.incoming().size();
      applied.apply(ops);
      // An earlier view is untouched, though the batch went into leaves it shares.
      ASSERT_EQ(before.size(), before_entries.size());
      auto seen = before.begin();
      for (const auto& [key, entry] : before_entries) {
        ASSERT_EQ(seen.key(), key);
        ASSERT_EQ(seen.value(), entry);
        ++seen;
      }
      EXPECT_EQ(before.incoming().size(), before_incoming);
      ASSERT_EQ(applied.entry_count(), inserted.entry_count());
      EXPECT_EQ(applied.approx_bytes(), inserted.approx_bytes());
      auto it = applied.map().begin();
      for (const auto& [key, entry] : inserted.map()) {
        ASSERT_EQ(it.key(), key);
        ASSERT_EQ(it.value(), entry);
        ++it;
      }
      // The incoming index holds every edge key once, whether it was new, repeated or already there.
      ASSERT_EQ(applied.map().incoming().size(), inserted.map().incoming().size());
      auto in = applied.map().incoming().begin();
      for (const auto& [key, present] : inserted.map().incoming()) {
        ASSERT_EQ(in.key(), key);
        ++in;
      }
    }
  }
}

std::vector<core::NodeId> labelled(const MemMap& map, std::uint32_t label) {
  std::vector<core::NodeId> out;
  map.for_each_labelled(label, [&](const core::NodeId& id) { out.push_back(id); });
  return out;
}

// The label index lists every node an entry ever carried a label for, through single inserts and
// batches alike; a payload whose labels cannot be read is listed under every label.
TEST(MemtableLabels, EveryLabelAnEntryCarriedListsIt) {
  auto record = [](std::string labels) {
    return upsert("{\"properties\":{},\"schema_version\":1,\"labels\":[" + labels + "]}");
  };
  Memtable table;
  table.insert(MemKey::node(id_filled(2)), 1, record("1,2"));
  table.insert(MemKey::node(id_filled(1)), 2, record("2"));
  table.insert(MemKey::edge("R", id_filled(1), id_filled(2)), 3, record("1"));  // an edge: not indexed
  const MemMap before = table.view();
  table.apply({StagedMemOp{MemKey::node(id_filled(2)), 4, record("3")},  // loses 1 and 2: still listed
               StagedMemOp{MemKey::node(id_filled(3)), 5, WalOp::tombstone()},
               StagedMemOp{MemKey::node(id_filled(4)), 6, record("1")},
               StagedMemOp{MemKey::node(id_filled(5)), 7, upsert("{\"properties\":")}});
  using Ids = std::vector<core::NodeId>;
  EXPECT_EQ(labelled(before, 1), (Ids{id_filled(2)}));
  EXPECT_EQ(labelled(table.map(), 1), (Ids{id_filled(2), id_filled(4), id_filled(5)}));
  EXPECT_EQ(labelled(table.map(), 2), (Ids{id_filled(1), id_filled(2), id_filled(5)}));
  EXPECT_EQ(labelled(table.map(), 3), (Ids{id_filled(2), id_filled(5)}));
  EXPECT_EQ(labelled(table.map(), 9), (Ids{id_filled(5)}));
  EXPECT_EQ(labelled(table.map(), kUnreadableLabels), (Ids{id_filled(5)}));
}

// A batch kept as a run beside the tree lists its nodes under their labels like one put into the
// tree, and the listing survives the runs being folded into the tree by an older write.
TEST(MemtableLabels, RunsAndTheirFoldingKeepTheListing) {
  auto record = [](std::string labels) {
    return upsert("{\"properties\":{},\"schema_version\":1,\"labels\":[" + labels + "]}");
  };
  Memtable table;
  table.set_run_min_ops(2);
  table.apply({StagedMemOp{MemKey::node(id_filled(1)), 1, record("1")},
               StagedMemOp{MemKey::node(id_filled(2)), 2, record("1,2")},
               StagedMemOp{MemKey::edge("R", id_filled(1), id_filled(2)), 3, record("1")}});
  ASSERT_EQ(table.map().runs().size(), 1u);
  using Ids = std::vector<core::NodeId>;
  EXPECT_EQ(labelled(table.map(), 1), (Ids{id_filled(1), id_filled(2)}));
  EXPECT_EQ(labelled(table.map(), 2), (Ids{id_filled(2)}));
  table.insert(MemKey::node(id_filled(3)), 1, record("2"));  // not newer than the run: folds it
  ASSERT_TRUE(table.map().runs().empty());
  EXPECT_EQ(labelled(table.map(), 1), (Ids{id_filled(1), id_filled(2)}));
  EXPECT_EQ(labelled(table.map(), 2), (Ids{id_filled(2), id_filled(3)}));
}

// The seek must visit exactly the entries, in exactly the order, that a walk of the whole map
// keeps: over random maps holding nodes and tombstones, edge types that prefix one another, and
// ids that are neighbours in key order (a last byte one apart, a carry into the first half).
TEST(MemtableEdgeSeek, VisitsWhatTheFullWalkKeeps) {
  using Visit = std::tuple<std::string, core::NodeId, core::NodeId, std::uint64_t, bool>;
  const std::vector<std::string> types = {"A", "AB", "B", "", "C"};  // "" and "C" are only queried
  std::vector<core::NodeId> ids = {id_first(0x00), id_with(15, 0x01), id_with(15, 0x02), id_with(7, 0x01),
                                   id_with(8, 0xff), id_filled(0xff)};
  {
    std::array<std::uint8_t, 16> b{};
    b.fill(0xff);
    b[0] = 0x00;  // just below id_with(0, 0x01)
    ids.push_back(core::NodeId::from_bytes(b));
    ids.push_back(id_with(0, 0x01));
  }
  std::mt19937_64 rng(2718);
  for (int round = 0; round < 200; ++round) {
    Memtable memtable;
    const int entries = static_cast<int>(rng() % 120);
    MemMap halfway;  // a copy taken midway must keep seeing only the entries before it
    for (int i = 0; i < entries; ++i) {
      if (i == entries / 2) halfway = memtable.map();
      const core::NodeId& a = ids[rng() % ids.size()];
      const core::NodeId& b = ids[rng() % ids.size()];
      const WalOp op = rng() % 4 == 0 ? WalOp::tombstone() : upsert("{}");
      if (rng() % 5 == 0)
        memtable.insert(MemKey::node(a), static_cast<std::uint64_t>(i + 1), op);
      else
        memtable.insert(MemKey::edge(types[rng() % 3], a, b), static_cast<std::uint64_t>(i + 1), op);
    }
    if (entries == 0) halfway = memtable.map();
    for (const MemMap& map : {memtable.map(), halfway})
    for (const std::string& type : types)
      for (const core::NodeId& node : ids)
        for (const bool outgoing : {true, false}) {
          std::vector<Visit> walked, sought;
          for (auto it = map.begin(); it != map.end(); ++it) {
            const auto* edge = it.key().as_edge();
            if (edge && edge->edge_type == type && (outgoing ? edge->src : edge->dst) == node)
              walked.emplace_back(edge->edge_type, edge->src, edge->dst, it.value().lsn, it.value().op.is_tombstone());
          }
          // Each seek stays within the node's run.
          auto visit = [&](const MemKey::Edge& edge, const MemEntry& e) {
            EXPECT_EQ(edge.edge_type, type);
            EXPECT_EQ(outgoing ? edge.src : edge.dst, node);
            sought.emplace_back(edge.edge_type, edge.src, edge.dst, e.lsn, e.op.is_tombstone());
          };
          if (outgoing) for_each_edge_entry(map, type, &node, visit);
          else for_each_incoming_edge_entry(map, type, node, visit);
          ASSERT_EQ(sought, walked) << "round " << round << " type '" << type << "' node " << node.debug()
                                    << (outgoing ? " out" : " in");
        }
  }
}

}  // namespace
}  // namespace korvel::storage

namespace korvel::storage {
namespace {

// Large batches become runs beside the tree. Whatever mix of runs and tree a memtable ends up
// with (repeated keys within a batch and across batches, small writes after runs, a write older
// than a run, more runs than a map keeps), every read answers as a memtable that inserted each
// write in staging order, and views taken earlier keep their answers.
TEST(MemtableRuns, ReadLikeInsertingEveryWriteInStagingOrder) {
  std::mt19937_64 rng(99);
  std::vector<core::NodeId> ids;
  for (std::uint8_t b : {0x00, 0x01, 0x7f, 0x80})
    for (std::size_t at : {0u, 15u}) ids.push_back(id_with(at, b));
  // A type with a NUL byte sorts right after its prefix: listing the types seeks past "A" to it.
  const std::vector<std::string> types = {"A", "AB", "B", std::string("A\0", 2), ""};
  const std::vector<MemKey> tried = testing::keys_between(ids, types);
  const std::vector<std::string> read_types = {"", "A", "AB", "B", "C"};

  for (int round = 0; round < 6; ++round) {
    Memtable runs, inserted;
    runs.set_run_min_ops(8);
    std::uint64_t lsn = 1;
    std::vector<std::pair<MemMap, testing::MapReading>> views;
    // The last round stages only large, ever newer batches: more runs than a map keeps.
    const bool last = round == 5;
    const int batches = last ? static_cast<int>(MemMap::kMaxRuns) + 3 : 6 + round * 2;
    std::size_t most_runs = 0;
    for (int batch = 0; batch < batches; ++batch) {
      std::vector<StagedMemOp> ops;
      const std::size_t size = !last && rng() % 4 == 0 ? 1 + rng() % 4 : 8 + rng() % 40;
      // Now and then a batch older than what the memtable holds: the runs fold into the tree.
      const bool older = !last && batch > 2 && rng() % 7 == 0;
      for (std::size_t i = 0; i < size; ++i) {
        const core::NodeId& a = ids[rng() % ids.size()];
        const core::NodeId& b = ids[rng() % ids.size()];
        MemKey key = rng() % 5 == 0 ? MemKey::node(a) : MemKey::edge(types[rng() % types.size()], a, b);
        WalOp op = rng() % 6 == 0 ? WalOp::tombstone() : upsert(std::string(rng() % 5, 'p'));
        ops.push_back(StagedMemOp{std::move(key), older ? 1 + rng() % lsn : lsn++, std::move(op)});
      }
      // Every other round stages its batches in key order, as a load of a sorted file does.
      arrange(ops, round % 2 == 1 ? Arrangement::kKeyOrder : Arrangement::kAsDrawn);
      for (const StagedMemOp& op : ops) inserted.insert(op.key, op.lsn, op.op);
      runs.apply(ops);
      const testing::MapReading expected = testing::read_all(inserted.map(), tried, read_types, ids);
      ASSERT_EQ(expected.edge_types, testing::walked_edge_types(expected.walk)) << "round " << round;
      ASSERT_EQ(testing::read_all(runs.map(), tried, read_types, ids), expected) << "round " << round << " batch " << batch;
      EXPECT_EQ(runs.entry_count(), inserted.entry_count());
      EXPECT_EQ(runs.approx_bytes(), inserted.approx_bytes());
      views.emplace_back(runs.view(), expected);
      most_runs = std::max(most_runs, runs.map().runs().size());
    }
    EXPECT_GE(most_runs, 2u);
    if (last) {
      EXPECT_EQ(most_runs, MemMap::kMaxRuns);
    }
    for (const auto& [view, reading] : views) ASSERT_EQ(testing::read_all(view, tried, read_types, ids), reading);
  }
}

// A bulk load's memtable (runs only, no key in two of them) walked range by range as a flush
// walks it: every range yields what the iterator yields between its bounds, in the same order,
// whatever the kinds of key (nodes, types that are prefixes of one another) each run mixes.
TEST(MemtableRuns, DisjointRunsWalkLikeTheIterator) {
  std::mt19937_64 rng(5);
  std::vector<core::NodeId> ids;
  for (std::uint8_t b : {0x00, 0x01, 0x7f, 0x80, 0xff})
    for (std::size_t at : {0u, 7u, 8u, 15u}) ids.push_back(id_with(at, b));
  const std::vector<std::string> types = {"A", "AB", "B", std::string("A\0", 2), ""};
  std::vector<MemKey> keys = testing::keys_between(ids, types);
  std::ranges::sort(keys);
  keys.erase(std::ranges::unique(keys).begin(), keys.end());  // the zero id is drawn more than once
  std::shuffle(keys.begin(), keys.end(), rng);
  for (const std::size_t run_count : {std::size_t{1}, std::size_t{2}, std::size_t{5}, MemMap::kMaxRuns}) {
    Memtable table;
    table.set_run_min_ops(1);
    std::uint64_t lsn = 1;
    const std::size_t per_run = keys.size() / MemMap::kMaxRuns;
    for (std::size_t r = 0; r < run_count; ++r) {
      std::vector<StagedMemOp> ops;
      for (std::size_t i = r * per_run; i < (r + 1) * per_run; ++i)
        ops.push_back(StagedMemOp{keys[i], lsn++, upsert(std::to_string(i))});
      table.apply(std::move(ops));
    }
    const MemMap& map = table.map();
    ASSERT_EQ(map.runs().size(), run_count);
    ASSERT_TRUE(map.runs_disjoint());
    std::vector<std::pair<MemKey, MemEntry>> all;
    for (auto it = map.begin(); it != map.end(); ++it) all.emplace_back(it.key(), it.value());
    for (int trial = 0; trial < 40; ++trial) {
      // Bounds drawn from the held keys and from keys the map does not hold; either may be open.
      std::optional<MemKey> from, to;
      if (trial % 4 != 0) from = keys[rng() % keys.size()];
      if (trial % 5 != 0) to = keys[rng() % keys.size()];
      std::vector<std::pair<MemKey, MemEntry>> expected, walked;
      for (const auto& [key, entry] : all)
        if ((!from || !(key < *from)) && (!to || key < *to)) expected.emplace_back(key, entry);
      walk_disjoint_runs(map, from ? &*from : nullptr, to ? &*to : nullptr,
                         [&](const MemKey& key, const MemEntry& entry) { walked.emplace_back(key, entry); });
      ASSERT_EQ(walked, expected) << run_count << " runs, trial " << trial;
    }
  }
}

}  // namespace
}  // namespace korvel::storage
