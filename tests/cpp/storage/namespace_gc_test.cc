#include "korvel/storage/namespace_gc.h"

#include <gtest/gtest.h>

#include <set>

#include "korvel/storage/flush_file_names.h"
#include "korvel/storage/manifest_resolve.h"
#include "korvel/storage/memtable_snapshot.h"
#include "session_fixture.h"

namespace korvel::storage {
namespace {

std::string hex(std::uint64_t n) { return store::key_number(n); }
std::string body_name(std::uint64_t v) { return "manifest/v" + hex(v) + ".json"; }
std::string pointer_name(std::uint64_t v) { return "manifest/pointer/p" + hex(v) + ".json"; }
std::string segment_name(std::uint64_t seq) { return "wal/" + hex(seq) + ".wal"; }

// The names of one kind under the namespace ("manifest/v", "manifest/pointer/", "wal/", "sst/").
std::set<std::string> names_of(const NamespaceContext& ns, std::string_view kind) {
  std::set<std::string> out;
  for (const std::string& name : testing::object_names(ns))
    if (name.starts_with(kind)) out.insert(name);
  return out;
}

void commit_nodes(WriterSession& s, int commits, std::uint8_t first_id) {
  for (int i = 0; i < commits; ++i) {
    testing::stage_nodes(s, 1, static_cast<std::uint8_t>(first_id + i));
    auto committed = s.commit_batch();
    ASSERT_TRUE(committed && *committed) << (committed ? "empty" : committed.error().display());
  }
}

// Every version of the window opens as a reader of it would: its pointer, its body and every
// segment it lists.
void expect_window_readable(const NamespaceContext& ns, std::uint64_t newest) {
  for (std::uint64_t v = newest + 1 - kRetainedVersions; v <= newest; ++v) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(testing::exists(ns, store::manifest_pointer_path(ns.paths, v)));
    auto body = core::Manifest::from_json(testing::read_object(ns, store::manifest_body_path(ns.paths, v)).view());
    ASSERT_TRUE(body.has_value());
    for (const auto& d : body->wal_segments_) EXPECT_TRUE(testing::exists(ns, store::wal_segment_path(ns.paths, d.seq_)));
  }
}

TEST(NamespaceGc, KeepsTheWindowAndThePointerThatBeganEachEpoch) {
  testing::SessionFixture f;
  {
    WriterSession s = f.open();  // version 0, epoch 0, and the session writes under epoch 0
    commit_nodes(s, 20, 1);      // versions 1 to 20
    auto out = s.collect_garbage();
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_TRUE(out->collected);
    EXPECT_EQ(out->bodies, 13u);
    EXPECT_EQ(out->pointers, 12u);
  }
  std::set<std::string> bodies, pointers{pointer_name(0)};
  for (std::uint64_t v = 13; v <= 20; ++v) {
    bodies.insert(body_name(v));
    pointers.insert(pointer_name(v));
  }
  EXPECT_EQ(names_of(f.ns, "manifest/v"), bodies);
  EXPECT_EQ(names_of(f.ns, "manifest/pointer/"), pointers);
  EXPECT_EQ(names_of(f.ns, "wal/").size(), 20u);  // version 20 lists them all

  // The open takes over as version 21 (epoch 1) and collects: version 13 leaves the window. Then
  // twenty commits more: of the pointers below the window only version 0's and version 21's stay.
  WriterSession s = f.open();
  EXPECT_EQ(s.current().pointer.version_, 21u);
  EXPECT_FALSE(testing::exists(f.ns, store::manifest_body_path(f.ns.paths, 13)));
  commit_nodes(s, 20, 30);
  ASSERT_TRUE(s.collect_garbage().has_value());
  pointers = {pointer_name(0), pointer_name(21)};
  bodies.clear();
  for (std::uint64_t v = 34; v <= 41; ++v) {
    bodies.insert(body_name(v));
    pointers.insert(pointer_name(v));
  }
  EXPECT_EQ(names_of(f.ns, "manifest/v"), bodies);
  EXPECT_EQ(names_of(f.ns, "manifest/pointer/"), pointers);
  EXPECT_TRUE(testing::exists(f.ns, store::manifest_current_path(f.ns.paths)));
  expect_window_readable(f.ns, 41);
  WriterSession reopened = f.open();
  EXPECT_EQ(reopened.current().pointer.version_, 42u);
  EXPECT_EQ(reopened.memtable().entry_count(), 40u);
}

// A writer that another open fenced, and that then sat idle while the namespace moved far past
// the window, still finds the version after its own taken: it is refused, and what it leaves is
// collected.
TEST(NamespaceGc, AWriterFencedLongAgoIsStillRefused) {
  testing::SessionFixture f;
  WriterSession stale = f.open();
  commit_nodes(stale, 1, 1);  // version 1, epoch 0
  {
    WriterSession other = f.open();  // version 2, epoch 1
    commit_nodes(other, 12, 10);     // versions 3 to 14
    ASSERT_TRUE(other.collect_garbage().has_value());
    EXPECT_FALSE(testing::exists(f.ns, store::manifest_body_path(f.ns.paths, 2)));
    EXPECT_TRUE(testing::exists(f.ns, store::manifest_pointer_path(f.ns.paths, 2)));
    EXPECT_FALSE(testing::exists(f.ns, store::manifest_pointer_path(f.ns.paths, 1)));
  }
  testing::stage_nodes(stale, 1, 99);
  auto refused = stale.commit_batch();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), core::StorageError::fenced(0, 1));
  // Collecting under the fence deletes nothing.
  auto fenced = stale.collect_garbage();
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(*fenced, GcOutcome{});

  WriterSession s = f.open();
  EXPECT_EQ(s.current().pointer.version_, 15u);
  EXPECT_EQ(s.memtable().entry_count(), 13u);  // node 99 was never installed
  EXPECT_FALSE(testing::exists(f.ns, store::manifest_body_path(f.ns.paths, 2)));  // the refused body
}

TEST(NamespaceGc, DeletesOnlyWhatNoVersionOfTheWindowLists) {
  testing::SessionFixture f;
  const base::Uuid listed = base::Uuid::new_v7();
  const base::Uuid unlisted = base::Uuid::new_v7();
  const std::string listed_id = table_id_text(listed);
  const std::string unlisted_id = table_id_text(unlisted);
  // Versions 0 to 2 list one node table; the open takes over as version 3 and collects.
  core::SstDescriptor table;
  table.id_ = listed;
  table.path_ = relative_table_path(node_table_file_name(listed_id));
  for (std::uint64_t v = 0; v <= 2; ++v) {
    core::Manifest m = f.build.manifest(v, 0);
    m.ssts_.push_back(table);
    if (v == 2) m.wal_segments_.push_back(f.build.segment(3, 1, 2));
    f.build.install(m);
  }
  const auto put = [&](std::string_view relative) {
    ASSERT_TRUE(f.ns.store->put(*f.ns.paths.stored_relative_path(relative), base::Bytes::copy_of(std::string_view("x"))));
  };
  const std::vector<std::string> kept = {
      "sst/level0/" + node_table_file_name(listed_id),
      "sst/level0/" + listed_id + "-nodes.keys",  // a side-car no descriptor names, of a listed table
      "sst/level0/notes.txt",                      // no table id: not ours to judge
      segment_name(9),                             // the highest sequence number
      body_name(7),                                // above the newest version: a commit in flight
  };
  const std::vector<std::string> collected = {
      "sst/level0/" + node_table_file_name(unlisted_id),
      "sst/level0/" + unlisted_id + "-nodes.labelidx.bin",
      "sst/level0/" + edge_table_file_name(unlisted_id, "edges-fwd", "KNOWS"),
      segment_name(1),
      segment_name(5),
  };
  ASSERT_TRUE(write_memtable_snapshot(f.ns, Memtable{}, 0).has_value());
  for (const auto& name : kept) put(name);
  for (const auto& name : collected) put(name);
  const NamespaceContext other = testing::memory_namespace(f.store, "other");
  ASSERT_TRUE(other.store->put(store::wal_segment_path(other.paths, 1), base::Bytes::copy_of(std::string_view("x"))));

  WriterSession s = f.open();
  EXPECT_EQ(s.current().pointer.version_, 3u);
  for (const auto& name : kept) EXPECT_TRUE(testing::exists(f.ns, *f.ns.paths.stored_relative_path(name))) << name;
  for (const auto& name : collected)
    EXPECT_FALSE(testing::exists(f.ns, *f.ns.paths.stored_relative_path(name))) << name;
  EXPECT_TRUE(testing::exists(other, store::wal_segment_path(other.paths, 1)));
  EXPECT_TRUE(testing::exists(f.ns, store::memtable_snapshot_path(f.ns.paths)));
  EXPECT_TRUE(testing::exists(f.ns, store::wal_segment_path(f.ns.paths, 3)));  // listed
  // Nothing below the window yet: versions 0 to 3 are all in it.
  EXPECT_EQ(names_of(f.ns, "manifest/pointer/").size(), 4u);
}

// Another writer took the namespace over after this session's last look: its collection deletes
// nothing, whatever it would have judged garbage.
TEST(NamespaceGc, NothingGoesUnderAFencingConflict) {
  testing::SessionFixture f;
  WriterSession old = f.open();
  commit_nodes(old, 10, 1);
  WriterSession newer = f.open();
  const std::size_t before = testing::object_names(f.ns).size();
  ASSERT_TRUE(f.ns.store->put(store::wal_segment_path(f.ns.paths, 2'000), base::Bytes::copy_of(std::string_view("x"))));
  ASSERT_TRUE(f.ns.store->put(store::wal_segment_path(f.ns.paths, 1'000), base::Bytes::copy_of(std::string_view("x"))));
  auto out = old.collect_garbage();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->collected);
  EXPECT_EQ(testing::object_names(f.ns).size(), before + 2);
  auto collected = newer.collect_garbage();
  ASSERT_TRUE(collected.has_value());
  EXPECT_TRUE(collected->collected);
  EXPECT_EQ(collected->wal_segments, 1u);  // segment 1000; 2000 is the highest
}

}  // namespace
}  // namespace korvel::storage
