/*
 * Runs flush_memtable, and once write_level0_files directly, against in-memory, recording and
 * fault-injecting stores, and checks the tables, the manifest and the session's memtable
 * afterwards. A typical test stages entries through a WriterSession, commits them, copies the
 * memtable with contents(), flushes, and hands the copy to expect_tables_hold, which looks every
 * entry up in the tables a manifest lists. The copy has to be taken before the flush, because a
 * successful flush empties the memtable. The failure tests use the same copy twice: to show that a
 * failed flush gave the memtable back, and that the retry or a reopened session lost nothing.
 */
#include "korvel/table/flush.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>

#include "korvel/base/hex.h"
#include "korvel/core/property_json.h"
#include "korvel/storage/flush_file_names.h"
#include "korvel/store/fault_store.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/index_sidecar.h"
#include "korvel/table/node_key_sidecar.h"
#include "korvel/table/node_reader.h"
#include "flush_test_support.h"

namespace korvel::table {
namespace {

using core::PropertyValue;
using storage::MemKey;
using storage::WalEntry;
using storage::WalOp;
using storage::WriterSession;
using testing::node;

// Keeps the store and the pool together, so that one test can open the same namespace several
// times. Every open() is a new writer session over the same objects, which is how the tests reopen
// after a flush or bring in a second writer.
struct Namespace {
  std::shared_ptr<store::ObjectStore> store;
  std::shared_ptr<base::ThreadPool> pool = std::make_shared<base::ThreadPool>(4);
  storage::NamespaceContext ns() const { return {store::NamespacePaths("", "acme"), store}; }
  WriterSession open() const {
    auto s = WriterSession::open(ns(), pool);
    // EXPECT and not ASSERT, as gtest's ASSERT macros return void and this function returns a
    // session. The streamed error() is evaluated only when the check fails.
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
};

// Builds the log entry by hand instead of going through stage_node_upsert. Labels are interned in
// the session's dictionary and the record keeps only their ids. A failing ASSERT in this helper
// ends the helper, not the test that called it.
void stage_node(WriterSession& s, const core::NodeId& id, const std::vector<std::string>& labels,
                core::PropertyMap props) {
  core::NodeWriteRecord r{std::move(props), 1, {}};
  for (const auto& l : labels) r.labels_.push_back(s.labels().intern(l));
  // The entry carries its own LSN, so one is drawn from the session. The same number must come
  // back from the table row, where expect_tables_hold compares it.
  const std::uint64_t lsn = s.take_lsn();
  ASSERT_TRUE(s.stage_entry(WalEntry{MemKey::node(id), WalOp::upsert(*r.to_json()), lsn}));
}

// A tombstone has no payload, only a key and an LSN. It needs no earlier upsert of the node and
// still takes a row in the node table.
void stage_node_tombstone(WriterSession& s, const core::NodeId& id) {
  const std::uint64_t lsn = s.take_lsn();
  ASSERT_TRUE(s.stage_entry(WalEntry{MemKey::node(id), WalOp::tombstone(), lsn}));
}

void stage_edge(WriterSession& s, std::string_view type, std::uint8_t a, std::uint8_t b, core::PropertyMap props = {}) {
  ASSERT_TRUE(s.stage_edge_upsert(type, node(a), node(b), core::EdgeWriteRecord{std::move(props), 1}));
}

// What is declared here decides where values are looked for later. "city" is the one property for
// which an equality side-car is expected, "age" is checked in the per-label statistics, and
// "since" is read from a column of its own. The edge property "via" and the edge types "a", "ab"
// and "B" are left undeclared, so their values have to come back through the overflow object.
core::Schema schema_with_indexed_city() {
  core::Schema schema;
  schema.labels_["Person"] =
      core::LabelDef{"Person", {{"age", core::DataType::of(core::DataTypeKind::Int64)},
                                {"city", core::DataType::of(core::DataTypeKind::Utf8), true, true, true}}};
  schema.edge_types_["KNOWS"] =
      core::EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", core::DataType::of(core::DataTypeKind::Int64)}}};
  return schema;
}

// A small graph: labelled nodes (one tombstone), edges of three types (prefix and case order),
// one of them declared, with an edge tombstone.
void stage_graph(WriterSession& s) {
  stage_node(s, node(1), {"Person"}, {{"age", PropertyValue::i64(30)}, {"city", PropertyValue::str("Oslo")}});
  stage_node(s, node(2), {"Person", "Robot"}, {{"city", PropertyValue::str("Oslo")}});
  // Without a label this node must stay out of the label side-car and of Person's statistics, so
  // its fractional age, which does not fit the declared Int64, has no effect there. Its city is
  // indexed all the same.
  stage_node(s, node(3), {}, {{"city", PropertyValue::str("Bergen")}, {"age", PropertyValue::f64(1.5)}});
  // An integer city under a property declared as Utf8: the row keeps the value, while the equality
  // side-car leaves it out.
  stage_node(s, node(4), {"Robot"}, {{"city", PropertyValue::i64(7)}});
  stage_node_tombstone(s, node(5));
  stage_edge(s, "a", 1, 2, {{"w", PropertyValue::f64(0.5)}});
  stage_edge(s, "ab", 2, 1);
  stage_edge(s, "KNOWS", 1, 3, {{"since", PropertyValue::i64(2001)}, {"via", PropertyValue::str("x")}});
  stage_edge(s, "KNOWS", 2, 1, {{"since", PropertyValue::null()}});
  // Deletes an edge that was never written here. Both edge tables of the type must still carry it
  // as a tombstone.
  ASSERT_TRUE(s.stage_edge_tombstone("a", node(3), node(1)));
}

// Copies the entries into a map ordered by key. The copy outlives the flush that empties the
// source, and two memtables compare equal by their entries, whatever their inner layout.
std::map<MemKey, storage::MemEntry> contents(const storage::MemMap& map) {
  std::map<MemKey, storage::MemEntry> out;
  for (const auto& [k, v] : map) out.emplace(k, v);
  return out;
}

// Takes a path as the manifest stores it, relative to the namespace, and resolves it first. A
// missing object is recorded as a failure and yields empty bytes, so the caller goes on and fails
// at its own check.
base::Bytes fetch(const storage::NamespaceContext& ns, std::string_view relative) {
  auto path = ns.paths.stored_relative_path(relative);
  EXPECT_TRUE(path);
  auto got = ns.store->get(*path);
  EXPECT_TRUE(got) << relative;
  return got ? got->bytes : base::Bytes();
}

// Reads every expected entry back from the tables `manifest` lists.
void expect_tables_hold(const storage::NamespaceContext& ns, const core::Manifest& manifest,
                        const std::map<MemKey, storage::MemEntry>& expected) {
  // Keyed by direction and edge type, with a single slot for the node table below. This only works
  // for a manifest holding the tables of one flush: with a second table of the same kind and type,
  // entries in one of the two would not be found.
  std::map<std::pair<core::SstKind, std::string>, EdgeSstReader> edge_tables;
  std::optional<OpenedNodeSst> nodes;
  for (const auto& d : manifest.ssts_) {
    if (d.kind_ == core::SstKind::Nodes) {
      auto opened = open_node_sst(core::LabelDef{"", {}}, fetch(ns, d.path_));
      ASSERT_TRUE(opened) << opened.error().display();
      nodes = std::move(*opened);
    } else {
      auto opened = EdgeSstReader::open(fetch(ns, d.path_));
      ASSERT_TRUE(opened) << opened.error().display();
      edge_tables.emplace(std::pair(d.kind_, d.scope_), std::move(*opened));
    }
  }
  // A label id is a position in this list, so the ids inside a record are only meaningful together
  // with the dictionary of the same manifest.
  const std::vector<std::string>& dict = manifest.label_dict_.strings();
  const core::Schema& schema = manifest.schema_;
  std::map<std::pair<core::SstKind, std::string>, std::size_t> edge_row;
  for (const auto& [key, entry] : expected) {
    if (const auto* n = key.as_node()) {
      ASSERT_TRUE(nodes);
      auto got = read_node_sst_rows(*nodes, {}, n->id.bytes(), dict, "");
      ASSERT_TRUE(got) << got.error().display();
      // For a deleted node the lookup must give the tombstone with its LSN. A plain "not found"
      // would fail here, as readers could then fall back to an older row.
      if (entry.op.is_tombstone()) {
        EXPECT_EQ(*got, NodeSstLookup(NodeSstTombstone{entry.lsn}));
        continue;
      }
      const auto record = *core::NodeWriteRecord::from_json(entry.op.payload()->view());
      const auto* row = std::get_if<NodeSstRow>(&*got);
      ASSERT_TRUE(row) << n->id.to_string();
      EXPECT_EQ(row->properties_, record.properties_);
      EXPECT_EQ(row->lsn_, entry.lsn);
      // The record names its labels by id and the row by text, so the ids are translated before
      // the two are compared.
      LabelSet names;
      for (auto id : record.labels_) names.insert(dict[id]);
      EXPECT_EQ(row->labels_, names);
      continue;
    }
    const auto& e = *key.as_edge();
    // Each edge is stored twice. The forward table is searched by source with the destination as
    // partner, the inverse one the other way round: KNOWS from 1 to 3 is partner 3 under node 1
    // forward, and partner 1 under node 3 inverse.
    for (auto kind : {core::SstKind::EdgesFwd, core::SstKind::EdgesInv}) {
      const auto table = edge_tables.find({kind, e.edge_type});
      ASSERT_NE(table, edge_tables.end()) << e.edge_type;
      const bool fwd = kind == core::SstKind::EdgesFwd;
      auto found = table->second.lookup(fwd ? e.src : e.dst);
      ASSERT_TRUE(found && *found) << e.edge_type;
      // If the partner is missing, find returns the end and the position equals the list's size.
      // The next check stops there, before the position is used to index the LSNs and tombstones.
      const auto at = std::ranges::find((*found)->partners, fwd ? e.dst : e.src) - (*found)->partners.begin();
      ASSERT_LT(static_cast<std::size_t>(at), (*found)->partners.size());
      EXPECT_EQ((*found)->lsns[at], entry.lsn);
      EXPECT_EQ((*found)->tombstones[at], entry.op.is_tombstone());
      if (entry.op.is_tombstone()) continue;
      // Declared values and the overflow object together give the record's properties back.
      const std::size_t row = (*found)->first_edge + static_cast<std::size_t>(at);
      core::PropertyMap props;
      // Property streams have one slot per edge of the whole table, while the position found above
      // counts within one key only. That is why first_edge is added: a key whose edges begin at
      // row 3 has its second partner at row 4.
      auto overflow = table->second.read_property_streams("__overflow_json");
      ASSERT_TRUE(overflow);
      if (*overflow && (**overflow)[row]) props = *core::property_map_from_json_text(*(**overflow)[row]);
      // An undeclared type has no columns to ask for, so its properties must all have come from
      // the overflow object.
      if (auto def = schema.edge_types_.find(e.edge_type); def != schema.edge_types_.end())
        for (const auto& p : def->second.properties_) {
          // The column may be absent from the table or empty at this row. Either way the property
          // is left out of the rebuilt map, and the comparison below decides whether that was
          // right.
          auto column = table->second.read_property_streams(p.name_);
          ASSERT_TRUE(column);
          if (*column && (**column)[row]) props[p.name_] = *core::property_value_from_json_text(*(**column)[row]);
        }
      // Runs for both directions, so the inverse table has to carry the full properties too, not
      // just the keys.
      EXPECT_EQ(props, core::EdgeWriteRecord::from_json(entry.op.payload()->view())->properties_) << e.edge_type;
    }
  }
}

// With an empty memtable the flush returns the manifest it started from and puts no object, yet
// both read hooks must still run.
TEST(Flush, NothingToFlushWritesNothingAndStillPrunes) {
  auto recording = std::make_shared<testing::RecordingStore>();
  Namespace ns{recording};
  WriterSession s = ns.open();
  const core::Manifest before = s.current().manifest;
  // Counted after the open, because opening a session writes objects of its own.
  const std::size_t puts = recording->puts().size();

  std::string pruned_root;
  bool memo_cleared = false;
  // The first hook receives the namespace root and the set of live table files, which is empty as
  // no table exists yet. The second only signals that it was called.
  FlushReadHooks hooks{[&](std::string_view root, const auto& live) {
                         pruned_root = root;
                         EXPECT_TRUE(live.empty());
                       },
                       [&] { memo_cleared = true; }};
  auto out = flush_memtable(s, before.schema_, hooks);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->manifest, before);
  EXPECT_EQ(out->tables_added, 0u);
  EXPECT_EQ(out->blooms_written, 0u);
  EXPECT_EQ(recording->puts().size(), puts);
  EXPECT_EQ(pruned_root, "acme");
  EXPECT_TRUE(memo_cleared);
}

// Follows one small graph through the whole flush: the commit of what is still staged, the order
// and names of the tables, each side-car of the node table, the statistics, and the read back
// after a reopen.
TEST(Flush, StagedWritesLandInLevelZeroTablesThatReadBackAfterReopen) {
  Namespace ns{std::make_shared<store::MemoryObjectStore>()};
  WriterSession s = ns.open();
  stage_graph(s);
  ASSERT_TRUE(s.commit_batch());
  // Staged but not committed yet: the flush commits it first.
  stage_edge(s, "B", 1, 4);
  const core::Schema schema = schema_with_indexed_city();
  const core::Manifest before = s.current().manifest;
  // Taken before the flush, this snapshot shows the committed memtable and the staged entries
  // separately. They are merged below with the staged entry winning on an equal key.
  const storage::SnapshotState with_staged = s.snapshot_with_staged();
  auto expected = contents(with_staged.memtable);
  for (auto& [k, v] : contents(*with_staged.staged)) expected.insert_or_assign(k, v);
  // Five nodes (one a tombstone), the five edge entries of stage_graph (one a tombstone) and the
  // "B" edge staged afterwards.
  ASSERT_EQ(expected.size(), 11u);

  std::unordered_set<std::string> live_seen;
  // The set is copied out, as the test looks at it after the hook has returned. The second hook is
  // null here, so a caller may leave it out.
  FlushReadHooks hooks{[&](std::string_view, const auto& live) { live_seen = live; }, nullptr};
  auto out = flush_memtable(s, schema, hooks);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(s.published_memtable().empty());
  const core::Manifest& m = out->manifest;

  // Version + 1 of the commit's version, same epoch, no WAL segment, the schema handed over.
  EXPECT_EQ(m.version_, before.version_ + 2);
  EXPECT_EQ(m.epoch_, before.epoch_);
  EXPECT_TRUE(m.wal_segments_.empty());
  EXPECT_EQ(m.schema_, schema);
  EXPECT_EQ(s.current().manifest, m);
  EXPECT_EQ(s.memtable().entry_count(), 0u);

  // Node table first, then each edge type by name bytes: "B" < "KNOWS" < "a" < "ab".
  std::vector<std::pair<core::SstKind, std::string>> order;
  for (const auto& d : m.ssts_) order.emplace_back(d.kind_, d.scope_);
  using K = core::SstKind;
  EXPECT_EQ(order, (std::vector<std::pair<K, std::string>>{{K::Nodes, ""},
                                                           {K::EdgesFwd, "B"},
                                                           {K::EdgesInv, "B"},
                                                           {K::EdgesFwd, "KNOWS"},
                                                           {K::EdgesInv, "KNOWS"},
                                                           {K::EdgesFwd, "a"},
                                                           {K::EdgesInv, "a"},
                                                           {K::EdgesFwd, "ab"},
                                                           {K::EdgesInv, "ab"}}));
  // One node table plus two for each of the four edge types. Side-cars are not counted, neither
  // here nor in the live set.
  EXPECT_EQ(out->tables_added, 9u);
  EXPECT_EQ(live_seen.size(), 9u);
  // Live names start with the namespace root, while the manifest stores paths relative to it, so
  // the prefix has to be added before the two can match.
  EXPECT_TRUE(live_seen.contains("acme/" + m.ssts_[0].path_));

  // The node table's descriptor and side-cars.
  const core::SstDescriptor& d = m.ssts_[0];
  const std::string id = base::to_hex(d.id_.bytes);
  EXPECT_EQ(d.path_, "sst/level0/" + id + "-nodes.parquet");
  // Nodes 1 to 5, the tombstone of node 5 included.
  EXPECT_EQ(d.row_count_, 5u);
  EXPECT_EQ(std::get<core::NodeTableStats>(d.kind_specific_).tombstone_count_, 1u);
  EXPECT_TRUE(d.property_stats_.empty());
  EXPECT_TRUE(d.unique_property_indices_.empty());
  ASSERT_EQ(d.equality_property_indices_.size(), 1u);
  const auto& eq = d.equality_property_indices_[0];
  EXPECT_EQ(eq.property_, "city");
  EXPECT_EQ(eq.path_, "sst/level0/" + id + "-nodes-.eqidx_city.bin");
  EXPECT_EQ(eq.distinct_values_, 2u);  // Bergen, Oslo; the integer is left out
  // Compared byte for byte with a freshly encoded side-car. Node 3 is listed although it has no
  // label: the index covers the property in the whole table, not just the Person nodes that
  // declare it.
  EXPECT_EQ(fetch(ns.ns(), eq.path_), encode_equality_sidecar({{"Bergen", {node(3)}}, {"Oslo", {node(1), node(2)}}}));
  ASSERT_TRUE(d.label_index_);
  const std::uint32_t person = *m.label_dict_.lookup("Person"), robot = *m.label_dict_.lookup("Robot");
  EXPECT_EQ(d.label_index_->path_, "sst/level0/" + id + "-nodes.labelidx.bin");
  EXPECT_EQ(d.label_index_->per_label_counts_, (std::vector<core::LabelCount>{{person, 2}, {robot, 2}}));
  // Postings count pairs of label and node: Person has nodes 1 and 2, Robot has 2 and 4, so node 2
  // counts twice.
  EXPECT_EQ(d.label_index_->posting_count_, 4u);
  EXPECT_EQ(fetch(ns.ns(), d.label_index_->path_),
            encode_label_sidecar({{person, {node(1), node(2)}}, {robot, {node(2), node(4)}}}));
  // The key side-car, found by its name alone, belongs to this table and knows its rows.
  const base::Bytes keys = fetch(ns.ns(), "sst/level0/" + id + "-nodes.keys");
  // Finds where the directory stops. The bytes before that offset open the index, and the bytes
  // after it are the key blocks.
  auto keys_end = NodeKeyIndex::directory_end(keys.span(), "k", keys.size());
  ASSERT_TRUE(keys_end) << keys_end.error().display();
  // The tie repeats the table's id, size, row count and key range from its descriptor, so that a
  // side-car is accepted only for the table it was written with.
  auto key_index = NodeKeyIndex::open(keys.span().first(*keys_end), "k",
                                      NodeKeysTie{d.id_.bytes, d.size_bytes_, d.row_count_, d.min_key_, d.max_key_},
                                      keys.size());
  ASSERT_TRUE(key_index) << key_index.error().display();
  // Everything after the directory is handed over as block 0, which is enough for the five keys of
  // this table.
  auto key_block = key_index->block(0, keys.slice(*keys_end, keys.size() - *keys_end));
  ASSERT_TRUE(key_block) << key_block.error().display();
  const auto key_row = key_block->find(node(2).bytes());
  ASSERT_TRUE(key_row);
  EXPECT_FALSE(key_row->tombstone);
  EXPECT_EQ(std::vector<std::uint32_t>(key_row->labels.begin(), key_row->labels.end()),
            (std::vector<std::uint32_t>{person, robot}));

  // Per-label statistics: Person's declared "age" misses on node 2.
  const auto& stats = d.per_label_property_stats_;
  auto stat = std::ranges::find_if(stats, [&](const auto& x) { return x.label_id_ == person && x.property_ == "age"; });
  ASSERT_NE(stat, stats.end());
  EXPECT_EQ(stat->null_count_, 1u);
  // Only node 1 contributes a value. The 1.5 on node 3 would be the lower minimum, but that node
  // is not a Person.
  EXPECT_EQ(stat->min_, core::StatScalar::int64(30));

  // Reopened: no WAL to replay, and every write reads back from the tables.
  WriterSession reopened = ns.open();
  EXPECT_EQ(reopened.memtable().entry_count(), 0u);
  EXPECT_EQ(reopened.current().manifest.ssts_, m.ssts_);
  expect_tables_hold(reopened.context(), reopened.current().manifest, expected);
}

// A first, clean flush counts its puts. Then every one of them is made to fail in turn, in both
// ways, each time on a new store, so that each step of the flush is interrupted once.
TEST(Flush, FailingAnyPutLeavesManifestAndMemtableAsTheyWereAndARetrySucceeds) {
  const core::Schema schema = schema_with_indexed_city();
  std::size_t flush_puts = 0;
  std::size_t pointer_put = 0;  // the pointer put comes after every table upload: its place is fixed
  {
    auto fault = std::make_shared<store::FaultInjectingStore>(std::make_shared<store::MemoryObjectStore>());
    Namespace ns{fault};
    WriterSession s = ns.open();
    stage_graph(s);
    ASSERT_TRUE(s.commit_batch());
    // Leaves out the puts of the open and the commit, so that put k below is the k-th put of the
    // flush itself.
    fault->reset_counts();
    // Table uploads run on the pool's threads, so the hook can be entered by several of them at
    // once.
    std::mutex mu;
    std::size_t puts = 0;
    fault->before_call([&](store::StoreOp op, const store::ObjectPath& path) {
      std::lock_guard lock(mu);
      if (op != store::StoreOp::Put) return;
      ++puts;
      if (path.text().find("/manifest/pointer/") != std::string::npos) pointer_put = puts;
    });
    ASSERT_TRUE(flush_memtable(s, schema));
    fault->before_call({});
    flush_puts = fault->count(store::StoreOp::Put);
  }
  ASSERT_GE(flush_puts, 12u);  // 10 tables and side-cars, then the manifest's body and pointer
  ASSERT_EQ(pointer_put, flush_puts - 1);  // then manifest/current.json

  // Failing before the put reaches the store, and failing after it stored the object (a lost reply).
  for (const bool after : {false, true}) {
    for (std::size_t k = 1; k <= flush_puts; ++k) {
      SCOPED_TRACE(::testing::Message() << "put " << k << (after ? " stored, then failed" : " failed"));
      auto fault = std::make_shared<store::FaultInjectingStore>(std::make_shared<store::MemoryObjectStore>());
      Namespace ns{fault};
      WriterSession s = ns.open();
      stage_graph(s);
      ASSERT_TRUE(s.commit_batch());
      const core::Manifest manifest = s.current().manifest;
      const auto entries = contents(s.memtable().map());

      fault->reset_counts();
      const store::StoreError error = store::StoreError::generic("FaultInjectingStore", "injected");
      if (after) fault->fail_nth_after_put(k, error);
      else fault->fail_nth(store::StoreOp::Put, k, error);
      auto out = flush_memtable(s, schema);
      // An injected fault need not make the flush report an error. The checks in this branch apply
      // only when it does, those after it in either case.
      if (!out) {
        EXPECT_TRUE(out.error().is<core::StorageError::ObjectStore>()) << out.error().display();
        EXPECT_EQ(s.current().manifest, manifest);
        EXPECT_EQ(contents(s.memtable().map()), entries);
        // Readers use the published memtable, so it has to show the entries again as well, not
        // only the writer's own.
        EXPECT_EQ(contents(s.published_memtable()), entries);
        // After a failed pointer put the body stays, as the put may still land and name it; the
        // retry installs that body itself, its tables being whole, and has nothing left to flush.
        auto retry = flush_memtable(s, schema);
        ASSERT_TRUE(retry) << retry.error().display();
        // One version further and no more: the failed attempt must not use up a number that the
        // retry then skips.
        EXPECT_EQ(s.current().manifest.version_, manifest.version_ + 1);
        EXPECT_EQ(s.memtable().entry_count(), 0u);
      }
      // Whatever the failed attempt uploaded is either listed now or gone.
      std::set<std::string> listed_ids;
      // Every file of a table, side-cars included, has a name starting with the table's id as 32
      // hex digits. Comparing that prefix therefore covers both.
      for (const auto& d : s.current().manifest.ssts_) listed_ids.insert(storage::table_id_text(d.id_));
      auto tables = store::list_all(*fault, s.context().paths.object_path({"sst"}));
      ASSERT_TRUE(tables);
      for (const auto& meta : *tables)
        EXPECT_TRUE(listed_ids.contains(std::string(meta.location.file_name().substr(0, 32)))) << meta.location.text();
      EXPECT_EQ(s.current().manifest.version_, manifest.version_ + 1);
      WriterSession reopened = ns.open();
      EXPECT_EQ(reopened.memtable().entry_count(), 0u);
      expect_tables_hold(reopened.context(), reopened.current().manifest, entries);
    }
  }
}

// The loop needs no count of the puts beforehand: k grows until a flush gets through without
// meeting the exception.
TEST(Flush, AnAllocationRefusedAtAnyPutGivesTheMemtableBackAndARetrySucceeds) {
  const core::Schema schema = schema_with_indexed_city();
  // The k-th put of the flush meets a refused allocation: in an upload task of the I/O pool, or on
  // the flush's own thread (the manifest's puts). Neither may end the process.
  for (std::size_t k = 1;; ++k) {
    SCOPED_TRACE(::testing::Message() << "put " << k);
    auto fault = std::make_shared<store::FaultInjectingStore>(std::make_shared<store::MemoryObjectStore>());
    Namespace ns{fault};
    WriterSession s = ns.open();
    stage_graph(s);
    ASSERT_TRUE(s.commit_batch());
    const core::Manifest manifest = s.current().manifest;
    const auto entries = contents(s.memtable().map());
    // Atomic because the hook runs on upload threads as well as on the flushing one. The counter
    // equals k just once, so a single put is hit.
    std::atomic<std::size_t> puts{0};
    fault->before_call([&](store::StoreOp op, const store::ObjectPath&) {
      if (op == store::StoreOp::Put && ++puts == k) throw std::bad_alloc();
    });
    auto out = flush_memtable(s, schema);
    fault->before_call({});
    if (out) {
      // If the very first round succeeded, the hook would never have thrown and the test would
      // have proved nothing.
      ASSERT_GT(k, 1u);
      break;  // past the flush's last put
    }
    const std::string text = out.error().display();
    // The exception must arrive as an ordinary error result, whichever thread it was thrown on.
    EXPECT_NE(text.find("out of memory during"), std::string::npos) << text;
    EXPECT_EQ(s.current().manifest, manifest);
    EXPECT_EQ(contents(s.memtable().map()), entries);
    auto retry = flush_memtable(s, schema);
    ASSERT_TRUE(retry) << retry.error().display();
    EXPECT_EQ(s.memtable().entry_count(), 0u);
    WriterSession reopened = ns.open();
    expect_tables_hold(reopened.context(), reopened.current().manifest, entries);
  }
}

// A pointer put that fails with an uncertain error may still land later. The flush keeps its body
// so that such a pointer never names a missing object: the namespace opens whenever it lands.
TEST(Flush, PointerPutThatLandsLateNamesAnIntactBody) {
  const core::Schema schema = schema_with_indexed_city();
  for (const bool lands_before_reopen : {true, false}) {
    SCOPED_TRACE(lands_before_reopen ? "lands before the reopen" : "lands after the reopen");
    auto memory = std::make_shared<store::MemoryObjectStore>();
    auto fault = std::make_shared<store::FaultInjectingStore>(memory);
    Namespace ns{fault};
    WriterSession s = ns.open();
    stage_graph(s);
    ASSERT_TRUE(s.commit_batch());
    const auto entries = contents(s.memtable().map());
    // The flush installs the version after the current one, so the paths of its body and pointer
    // can be worked out before it starts.
    const std::uint64_t version = s.current().manifest.version_ + 1;
    const store::ObjectPath pointer_path = store::manifest_pointer_path(s.context().paths, version);
    const store::ObjectPath body_path = store::manifest_body_path(s.context().paths, version);

    bool pointer_failed = false;
    fault->before_call([&](store::StoreOp op, const store::ObjectPath& path) {
      if (op == store::StoreOp::Put && path == pointer_path && !pointer_failed) {
        pointer_failed = true;
        // Armed from inside the hook with n = 1, so that the pointer put just announced is the one
        // that fails. The table uploads are finished by then and cannot take the fault instead,
        // and the flag keeps it to one failure.
        fault->fail_nth(store::StoreOp::Put, 1, store::StoreError::generic("FaultInjectingStore", "timed out"));
      }
    });
    auto out = flush_memtable(s, schema);
    fault->before_call({});
    ASSERT_TRUE(pointer_failed);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<core::StorageError::ObjectStore>()) << out.error().display();
    // Asks the inner store directly, past the fault layer, since what counts is what is really
    // stored.
    ASSERT_TRUE(memory->head(body_path)) << "the body a late pointer would name is gone";

    // The put that timed out, arriving late.
    auto body = memory->get(body_path);
    ASSERT_TRUE(body);
    const auto flushed = core::Manifest::from_json(body->bytes.view());
    ASSERT_TRUE(flushed);
    // The epoch is read from the stored body, so this pointer agrees with the manifest it names.
    const base::Bytes late = core::ManifestPointer{version, flushed->epoch_, body_path.text()}.to_json();
    // Create mode does not replace an object that is already there. The result is ignored because,
    // after a reopen, the path may already be taken.
    auto land = [&] { (void)memory->put(pointer_path, late, store::PutMode(store::Create{})); };

    if (lands_before_reopen) land();
    {
      WriterSession reopened = ns.open();
      // Strictly greater, in both orders: the open installs a version of its own, and it must come
      // after the flushed one even if that pointer has not landed yet.
      EXPECT_GT(reopened.current().manifest.version_, version);
      EXPECT_EQ(reopened.memtable().entry_count(), 0u);
      expect_tables_hold(reopened.context(), reopened.current().manifest, entries);
    }
    if (!lands_before_reopen) land();
    // In the second case the pointer landed after a session had already moved on. This further
    // open must not be led back or lose entries by it.
    WriterSession again = ns.open();
    expect_tables_hold(again.context(), again.current().manifest, entries);
  }
}

// Two ways to lose ownership: noticed in the session's own state before any work, and noticed only
// when the manifest commit meets another writer's. Both must end in a fencing error with the
// memtable intact.
TEST(Flush, FencedOrOvertakenWriterGetsItsMemtableBack) {
  const core::Schema schema = schema_with_indexed_city();
  {
    // The session's own current version carries a higher epoch: refused before anything else.
    Namespace ns{std::make_shared<store::MemoryObjectStore>()};
    WriterSession s = ns.open();
    stage_graph(s);
    ASSERT_TRUE(s.commit_batch());
    const auto entries = contents(s.memtable().map());
    storage::CurrentManifest raised = s.current();
    // Only the manifest's epoch is raised. The session's writer keeps its own, and that difference
    // is what the flush must refuse.
    raised.manifest.epoch_ = s.writer().epoch + 1;
    s.install_flushed(raised);
    auto out = flush_memtable(s, schema);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), core::StorageError::fenced(s.writer().epoch, s.writer().epoch + 1));
    EXPECT_EQ(contents(s.memtable().map()), entries);
  }
  {
    // Another writer took the namespace over: the manifest commit loses, fenced.
    Namespace ns{std::make_shared<store::MemoryObjectStore>()};
    WriterSession s = ns.open();
    stage_graph(s);
    ASSERT_TRUE(s.commit_batch());
    const auto entries = contents(s.memtable().map());
    // Opening takes the namespace over, while the first session still believes it is the owner
    // until it tries to commit.
    WriterSession other = ns.open();
    auto out = flush_memtable(s, schema);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<core::StorageError::Fenced>()) << out.error().display();
    EXPECT_EQ(contents(s.memtable().map()), entries);
    EXPECT_EQ(other.current().manifest.ssts_.size(), 0u);
  }
}

// A bulk load's memtable (runs that share no key, the nodes among them) writes the very tables
// that the same entries put in one by one write: the runs' merge, range by range with the nodes
// gathered first, meets every entry in key order as the tree's walk does. So does it with the last
// edge type's entry list set aside and listed again while its streams are encoded.
TEST(Flush, MemtableOfRunsWritesTheTablesOfItsEntriesPutInOneByOne) {
  // A fixed seed, so the same entries, order and batches come up on every run.
  std::mt19937_64 rng(11);
  std::vector<storage::StagedMemOp> ops;
  for (std::uint8_t a = 1; a <= 200; ++a) {
    core::NodeWriteRecord r{{{"city", PropertyValue::str("c" + std::to_string(a % 13))}}, 1, {}};
    ops.push_back({MemKey::node(node(a, 7)), 0, a % 17 == 0 ? WalOp::tombstone() : WalOp::upsert(*r.to_json())});
  }
  // Repeated edges are dropped as they are drawn. The runs below may share no key, and a repeat
  // could land in two different batches.
  std::set<MemKey> edges;
  for (int i = 0; i < 3000; ++i) {
    const auto a = static_cast<std::uint8_t>(1 + rng() % 200), b = static_cast<std::uint8_t>(1 + rng() % 200);
    MemKey key = MemKey::edge(i % 3 == 0 ? "A" : "AB", node(a, 7), node(b, a % 2));
    if (!edges.insert(key).second) continue;
    core::EdgeWriteRecord r{{{"since", PropertyValue::i64(static_cast<std::int64_t>(rng() % 100))}}, 1};
    ops.push_back({std::move(key), 0, i % 29 == 0 ? WalOp::tombstone() : WalOp::upsert(*r.to_json())});
  }
  std::shuffle(ops.begin(), ops.end(), rng);
  std::uint64_t lsn = 1;
  // LSNs are given out after the shuffle, so their order differs from key order. Both memtables
  // then receive each entry with the same number, which the byte comparison of the tables depends
  // on.
  for (auto& op : ops) op.lsn = lsn++;
  storage::Memtable runs, tree;
  runs.set_run_min_ops(1);
  constexpr std::size_t kBatches = 6;
  // Each batch ends where the next begins, so no entry is lost or doubled when the size does not
  // divide evenly. Ten entries in six batches would be cut at 0, 1, 3, 5, 6, 8 and 10.
  for (std::size_t b = 0; b < kBatches; ++b)
    runs.apply(std::vector<storage::StagedMemOp>(ops.begin() + static_cast<std::ptrdiff_t>(ops.size() * b / kBatches),
                                                 ops.begin() + static_cast<std::ptrdiff_t>(ops.size() * (b + 1) / kBatches)));
  for (const auto& op : ops) tree.insert(op.key, op.lsn, op.op);
  // These three checks make sure the comparison means something: one memtable really consists of
  // disjoint runs, the other has none.
  ASSERT_EQ(runs.map().runs().size(), kBatches);
  ASSERT_TRUE(runs.map().runs_disjoint());
  ASSERT_TRUE(tree.map().runs().empty());

  const core::Schema schema = schema_with_indexed_city();
  std::vector<std::vector<std::string>> written;
  for (const auto& [frozen, aside] : {std::pair{&runs, false}, std::pair{&runs, true}, std::pair{&tree, false}}) {
    Namespace ns{std::make_shared<store::MemoryObjectStore>()};
    WriterSession s = ns.open();
    detail::set_entry_list_aside_for_test(aside);
    auto out = write_level0_files(s, schema, *frozen);
    // Switched back before the ASSERT below, which could leave the test early and let the setting
    // reach later tests.
    detail::set_entry_list_aside_for_test(false);
    ASSERT_TRUE(out) << out.error().display();
    std::vector<std::string>& tables = written.emplace_back();
    for (const auto& d : out->outcome.manifest.ssts_) {
      // Kind, scope, row count and the file's bytes, but not its path, so that tables written
      // under different ids can still be equal. Bloom and equality files are appended in the same
      // way.
      std::string line = fmt::format("{} {} {} {}", static_cast<int>(d.kind_), d.scope_, d.row_count_,
                                     fetch(ns.ns(), d.path_).view());
      if (d.bloom_) line += fetch(ns.ns(), d.bloom_->path_).view();
      for (const auto& e : d.equality_property_indices_) line += fetch(ns.ns(), e.path_).view();
      tables.push_back(std::move(line));
    }
  }
  ASSERT_EQ(written[0].size(), 5u);  // the nodes, then both ends of each type
  // A plain EXPECT_TRUE on the comparison keeps the binary table contents out of the failure
  // message.
  EXPECT_TRUE(written[0] == written[1]);
  EXPECT_TRUE(written[0] == written[2]);
}

// The broken payload passes staging and commit and is noticed only when the flush decodes it. It
// belongs to an edge, and edge tables come after the node table, so decoding has to be finished
// for all tables before the first upload starts.
TEST(Flush, RecordThatDoesNotDecodeUploadsNothing) {
  auto recording = std::make_shared<testing::RecordingStore>();
  Namespace ns{recording};
  WriterSession s = ns.open();
  stage_graph(s);
  const std::uint64_t lsn = s.take_lsn();
  ASSERT_TRUE(s.stage_entry(
      WalEntry{MemKey::edge("a", node(9), node(1)), WalOp::upsert(base::Bytes::copy_of(std::string_view("{oops"))), lsn}));
  ASSERT_TRUE(s.commit_batch());
  const auto entries = contents(s.memtable().map());
  const std::size_t puts = recording->puts().size();

  auto out = flush_memtable(s, schema_with_indexed_city());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<core::StorageError::Json>()) << out.error().display();
  // Not one put, so there is nothing to clean up either, and the entries stay in the memtable.
  EXPECT_EQ(recording->puts().size(), puts);
  EXPECT_EQ(contents(s.memtable().map()), entries);
}

}  // namespace
}  // namespace korvel::table
