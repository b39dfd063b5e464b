// Flushes and commits against a store that fails and heals, and the namespace's collection after
// flushes: nothing acknowledged or staged is lost, and the store keeps only what readers need.
#include <gtest/gtest.h>

#include <set>

#include "korvel/storage/flush_file_names.h"
#include "korvel/storage/namespace_gc.h"
#include "korvel/store/fault_store.h"
#include "korvel/table/flush.h"
#include "korvel/table/node_reader.h"
#include "flush_test_support.h"

namespace korvel::table {
namespace {

using storage::WriterSession;
using testing::node;

struct Namespace {
  std::shared_ptr<store::ObjectStore> store;
  std::shared_ptr<base::ThreadPool> pool = std::make_shared<base::ThreadPool>(2);
  storage::NamespaceContext ns() const { return {store::NamespacePaths("", "acme"), store}; }
  WriterSession open() const {
    auto s = WriterSession::open(ns(), pool);
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
};

// Without properties, so that the manifest (whose table descriptors carry per-property
// statistics) stays small over many flushes.
void stage_person(WriterSession& s, const core::NodeId& id) {
  ASSERT_TRUE(s.stage_node_upsert(id, "Person", core::NodeWriteRecord{{}, 1, {}}));
}

// Whether a node table `manifest` lists holds `id`.
bool in_tables(const storage::NamespaceContext& ns, const core::Manifest& manifest, const core::NodeId& id) {
  for (const auto& d : manifest.ssts_) {
    if (d.kind_ != core::SstKind::Nodes) continue;
    auto got = ns.store->get(*ns.paths.stored_relative_path(d.path_));
    if (!got) continue;
    auto opened = open_node_sst(core::LabelDef{"", {}}, got->bytes);
    if (!opened) continue;
    auto row = read_node_sst_rows(*opened, {}, id.bytes(), manifest.label_dict_.strings(), "");
    if (row && std::holds_alternative<NodeSstRow>(*row)) return true;
  }
  return false;
}

// The namespace holds what the window of `current` needs and nothing else: its bodies, the
// pointers of version 0, of `epoch_starts` and of the window, the segments its versions list (and
// the highest numbered one), the files of the tables it lists, and the hint.
void expect_only_the_window(const storage::NamespaceContext& ns, const storage::CurrentManifest& current,
                            const std::set<std::uint64_t>& epoch_starts) {
  const std::uint64_t newest = current.pointer.version_;
  const std::uint64_t first = newest + 1 >= storage::kRetainedVersions ? newest + 1 - storage::kRetainedVersions : 0;
  std::set<std::string> expected{store::manifest_current_path(ns.paths).text()};
  std::set<std::uint64_t> segments;
  for (std::uint64_t v = first; v <= newest; ++v) {
    const store::ObjectPath body = store::manifest_body_path(ns.paths, v);
    expected.insert(body.text());
    expected.insert(store::manifest_pointer_path(ns.paths, v).text());
    auto got = ns.store->get(body);
    ASSERT_TRUE(got) << body.text();
    auto m = core::Manifest::from_json(got->bytes.view());
    ASSERT_TRUE(m);
    for (const auto& d : m->wal_segments_) segments.insert(d.seq_);
  }
  for (std::uint64_t v : epoch_starts) expected.insert(store::manifest_pointer_path(ns.paths, v).text());
  expected.insert(store::manifest_pointer_path(ns.paths, 0).text());
  for (std::uint64_t seq : segments) expected.insert(store::wal_segment_path(ns.paths, seq).text());
  std::set<std::string> table_ids;
  for (const auto& d : current.manifest.ssts_) {
    table_ids.insert(storage::table_id_text(d.id_));
    expected.insert(ns.paths.stored_relative_path(d.path_)->text());
  }

  auto listed = store::list_all(*ns.store, ns.paths.object_path());
  ASSERT_TRUE(listed);
  std::set<std::string> found;
  std::optional<std::string> highest_segment;
  for (const auto& meta : *listed) {
    const std::string& key = meta.location.text();
    if (key.starts_with(store::wal_prefix(ns.paths).text() + "/")) highest_segment = key;  // listed in order
    // Side-cars go with their table.
    if (key.find("/sst/") != std::string::npos && table_ids.contains(std::string(meta.location.file_name().substr(0, 32))))
      expected.insert(key);
    found.insert(key);
  }
  if (highest_segment) expected.insert(*highest_segment);
  EXPECT_EQ(found, expected);
}

TEST(FlushGc, AThousandCommitsWithAFlushEveryTenLeaveOnlyWhatTheWindowNeeds) {
  Namespace ns{std::make_shared<store::MemoryObjectStore>()};
  {
    WriterSession s = ns.open();
    for (int i = 0; i < 1000; ++i) {
      stage_person(s, node(static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256)));
      ASSERT_TRUE(s.commit_batch());
      if (i % 10 == 9) {
        ASSERT_TRUE(flush_memtable(s, s.current().manifest.schema_));
      }
    }
    EXPECT_EQ(s.current().pointer.version_, 1100u);
    expect_only_the_window(s.context(), s.current(), {});
    EXPECT_EQ(s.current().manifest.ssts_.size(), 100u);
  }
  // The open takes over (version 1101, the first of epoch 1) and collects again.
  WriterSession reopened = ns.open();
  expect_only_the_window(reopened.context(), reopened.current(), {1101});
  EXPECT_EQ(reopened.memtable().entry_count(), 0u);
  for (int i : {0, 517, 999})
    EXPECT_TRUE(in_tables(reopened.context(), reopened.current().manifest,
                          node(static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256))));
}

// Three rounds of a write, a commit and a flush while the store fails every put from the n-th on
// (a disk that filled up), for every n; then the store heals. The failed commits keep their
// writes staged, so the session, writing on without a reopen, must end with every write in its
// tables, and the store with nothing a failed attempt left behind.
TEST(FlushGc, AStoreThatFillsUpAndHealsLosesNoWriteAndKeepsNoLeftovers) {
  const auto workload = [](WriterSession& s) {
    for (std::uint8_t r = 1; r <= 3; ++r) {
      stage_person(s, node(r));
      ASSERT_TRUE(s.stage_edge_upsert("KNOWS", node(r), node(1), core::EdgeWriteRecord{{}, 1}));
      (void)s.commit_batch();
      (void)flush_memtable(s, s.current().manifest.schema_);
    }
  };
  std::size_t clean_puts = 0;
  {
    auto fault = std::make_shared<store::FaultInjectingStore>(std::make_shared<store::MemoryObjectStore>());
    Namespace ns{fault};
    WriterSession s = ns.open();
    fault->reset_counts();
    workload(s);
    clean_puts = fault->count(store::StoreOp::Put);
  }
  ASSERT_GE(clean_puts, 30u);
  for (std::size_t n = 1; n <= clean_puts; ++n) {
    SCOPED_TRACE(::testing::Message() << "puts fail from the " << n << "th on");
    auto fault = std::make_shared<store::FaultInjectingStore>(std::make_shared<store::MemoryObjectStore>());
    Namespace ns{fault};
    WriterSession s = ns.open();
    fault->reset_counts();
    fault->fail_from_nth(store::StoreOp::Put, n, store::StoreError::generic("FaultInjectingStore", "disk full"));
    workload(s);
    fault->heal();

    stage_person(s, node(100));
    auto committed = s.commit_batch();
    ASSERT_TRUE(committed) << committed.error().display();
    auto flushed = flush_memtable(s, s.current().manifest.schema_);
    ASSERT_TRUE(flushed) << flushed.error().display();
    EXPECT_EQ(s.memtable().entry_count(), 0u);
    EXPECT_EQ(s.staged().size(), 0u);
    for (std::uint8_t id : {1, 2, 3, 100})
      EXPECT_TRUE(in_tables(s.context(), s.current().manifest, node(id))) << int(id);
    expect_only_the_window(s.context(), s.current(), {});

    const std::uint64_t version = s.current().pointer.version_;
    WriterSession reopened = ns.open();
    EXPECT_EQ(reopened.current().pointer.version_, version + 1);
    EXPECT_EQ(reopened.memtable().entry_count(), 0u);
    for (std::uint8_t id : {1, 2, 3, 100}) EXPECT_TRUE(in_tables(reopened.context(), reopened.current().manifest, node(id)));
  }
}

}  // namespace
}  // namespace korvel::table
