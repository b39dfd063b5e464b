/*
 * Runs manifest_maintenance over a namespace with version 5 installed at epoch 2 and checks that
 * it takes over with a new version at epoch 3. A body left at version 6 without a pointer stands
 * in the way, so the pass must either adopt it, by creating pointer 6 and building version 7 on
 * it, or get it out of the way and use version 6 itself. The other tests cover a pointer that
 * already exists, a block that never goes away and a rival that installs first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "korvel/storage/manifest_maintenance.h"
#include "korvel/storage/manifest_resolve.h"
#include "writer_test_support.h"

namespace korvel::storage {
namespace {

using testing::Op;

// Version 5 is installed at epoch 2 and names segment 1 (LSNs 1 to 3) and table a. An orphan body
// may sit at version 6.
struct TakeoverFixture {
  std::shared_ptr<testing::KeyedFaultStore> store = std::make_shared<testing::KeyedFaultStore>();
  NamespaceContext ns = testing::memory_namespace(store);
  testing::NamespaceBuilder build{ns};
  core::Manifest current;

  TakeoverFixture() {
    current = build.manifest(5, 2);
    current.wal_segments_.push_back(build.segment(1, 1, 3));
    current.ssts_.push_back(table("sst/level0/a.parquet"));
    put_object(current.ssts_[0].path_);
    build.install(current);
  }
  static core::SstDescriptor table(std::string path) {
    core::SstDescriptor d;
    d.path_ = std::move(path);
    return d;
  }
  void put_object(const std::string& relative) const {
    // An empty object is enough: the complete orphan is adopted with table b stored this way, so
    // adoption turns on the table being present and not on its contents.
    ASSERT_TRUE(ns.store->put(ns.paths.object_path({relative}), base::Bytes()).has_value());
  }
  // A well-formed orphan at version 6: the current version plus segment 2 and table b.
  core::Manifest orphan() const {
    core::Manifest m = current.next_version(base::Uuid::new_v7());
    // Carries on from segment 1, with LSNs 4 to 5 after 1 to 3. Several cases below spoil this
    // descriptor through wal_segments_.back().
    m.wal_segments_.push_back(build.segment(2, 4, 5));
    m.ssts_.push_back(table("sst/level0/b.parquet"));
    put_object("sst/level0/b.parquet");
    return m;
  }
  store::ObjectPath body(std::uint64_t v) const { return store::manifest_body_path(ns.paths, v); }
  store::ObjectPath pointer(std::uint64_t v) const { return store::manifest_pointer_path(ns.paths, v); }
};

TEST(ManifestMaintenance, TakesOverWithTheNextEpoch) {
  TakeoverFixture f;
  auto t = manifest_maintenance(f.ns);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->installed.pointer.version_, 6u);
  EXPECT_EQ(t->installed.manifest.epoch_, 3u);
  EXPECT_EQ(t->writer.epoch, 3u);
  // The identity handed back is a different one from that recorded in the takeover manifest,
  // though both have epoch 3.
  EXPECT_NE(t->installed.manifest.writer_id_, t->writer.writer_id);
  EXPECT_EQ(t->installed.manifest.wal_segments_, f.current.wal_segments_);
}

TEST(ManifestMaintenance, OrphanTable) {
  struct Case {
    const char* name;
    std::function<void(TakeoverFixture&)> setup;
    bool adopted;
    // Sequence numbers whose segment objects must exist after the pass, even though the orphan
    // that named them was turned down.
    std::vector<std::uint64_t> empty_segments_created;
  };
  // Writes the body alone and no pointer 6, which is what makes the manifest an orphan. The cases
  // capture this lambda by reference, so it must outlive them.
  auto put_orphan = [](TakeoverFixture& f, const core::Manifest& m) { f.build.body(m); };
  const std::vector<Case> cases = {
      {"complete orphan is adopted", [&](TakeoverFixture& f) { put_orphan(f, f.orphan()); }, true, {}},
      {"unparsable orphan",
       [](TakeoverFixture& f) { ASSERT_TRUE(f.ns.store->put(f.body(6), base::Bytes::copy_of("{")).has_value()); },
       false, {}},
      {"orphan holding another version",
       [&](TakeoverFixture& f) {
         // The key says 6 while the content says 7, so the put names the key of body 6 directly.
         core::Manifest m = f.orphan();
         m.version_ = 7;
         ASSERT_TRUE(f.ns.store->put(f.body(6), *m.to_json()).has_value());
       },
       false, {}},
      {"orphan below the current epoch",
       [&](TakeoverFixture& f) {
         core::Manifest m = f.orphan();
         m.epoch_ = 1;
         put_orphan(f, m);
       },
       false, {}},
      {"orphan naming a missing table",
       [&](TakeoverFixture& f) {
         core::Manifest m = f.orphan();
         // This table is named but never stored, unlike b.parquet, which orphan() puts.
         m.ssts_.push_back(TakeoverFixture::table("sst/level0/gone.parquet"));
         put_orphan(f, m);
       },
       false, {}},
      {"orphan naming a missing segment: it is claimed empty",
       [&](TakeoverFixture& f) {
         core::Manifest m = f.orphan();
         // Segment 7 gets a descriptor by hand and no object behind it. The orphan is turned down,
         // yet the pass leaves an empty segment at that key, checked below by its size of 28
         // bytes.
         m.wal_segments_.push_back(core::WalSegmentDescriptor{
             7, store::wal_segment_path(f.ns.paths, 7).text(), 9, 1234});
         put_orphan(f, m);
       },
       false, {7}},
      {"orphan segment without a hash",
       [&](TakeoverFixture& f) {
         core::Manifest m = f.orphan();
         // Only the hash recorded for segment 2 is removed; without one the descriptor cannot
         // vouch for the segment, and the orphan is refused.
         m.wal_segments_.back().xxh3_.reset();
         put_orphan(f, m);
       },
       false, {}},
      {"orphan segment under a foreign key",
       [&](TakeoverFixture& f) {
         core::Manifest m = f.orphan();
         m.wal_segments_.back().path_ = "acme/wal/2.wal";
         put_orphan(f, m);
       },
       false, {}},
      {"orphan segment whose last LSN differs",
       [&](TakeoverFixture& f) {
         core::Manifest m = f.orphan();
         // Segment 2 was made for LSNs 4 to 5, so a last LSN of 6 disagrees with it.
         m.wal_segments_.back().last_lsn_ = 6;
         put_orphan(f, m);
       },
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeoverFixture f;
    c.setup(f);
    auto t = manifest_maintenance(f.ns);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    if (c.adopted) {
      // Pointer 6 now installs the orphan; the takeover builds on it.
      EXPECT_EQ(t->installed.pointer.version_, 7u);
      EXPECT_EQ(t->installed.manifest.epoch_, 3u);
      EXPECT_EQ(t->installed.manifest.wal_segments_.size(), 2u);
    } else {
      // The takeover itself becomes version 6, and its segments equal those of version 5, so
      // nothing of the refused orphan got in.
      EXPECT_EQ(t->installed.pointer.version_, 6u);
      EXPECT_EQ(t->installed.manifest.wal_segments_, f.current.wal_segments_);
    }
    for (std::uint64_t seq : c.empty_segments_created)
      EXPECT_EQ(testing::read_object(f.ns, store::wal_segment_path(f.ns.paths, seq)).size(), 28u);
  }
}

TEST(ManifestMaintenance, AnExistingPointerLeavesTheBodyAlone) {
  TakeoverFixture f;
  core::Manifest m = f.orphan();
  f.build.body(m);
  f.build.pointer(m);
  auto current = load_current_manifest(f.ns);  // already version 6
  // Pointer 6 makes the body at 6 an installed version and no longer an orphan. The check must
  // succeed without removing it, or the current version would lose its body.
  ASSERT_TRUE(check_orphan_body(f.ns, *current, 6).has_value());
  EXPECT_TRUE(testing::exists(f.ns, f.body(6)));
}

TEST(ManifestMaintenance, ABlockThatNeverClearsFailsAfterFourChecks) {
  TakeoverFixture f;
  f.build.body(f.orphan());
  // Every adoption finds pointer 6 "taken", yet no pointer 6 ever appears.
  f.store->fail(Op::Put, f.pointer(6), testing::already_exists_failure(), -1);
  auto t = manifest_maintenance(f.ns);
  ASSERT_FALSE(t.has_value());
  // The orphan stays complete throughout, so it could be adopted on every try. The pass must end
  // with an error naming version 6 instead of retrying without end.
  EXPECT_EQ(t.error(), core::StorageError::orphan_manifest_body(6));
}

TEST(ManifestMaintenance, AHigherEpochInstalledMeanwhileFences) {
  TakeoverFixture f;
  // Another open installs version 6 at epoch 3 between this pass's resolution and its body put.
  f.store->before_put(f.body(6), [&](store::ObjectStore&) { f.build.install(f.build.manifest(6, 3)); });
  // The hook runs at the takeover's own put of body 6, after it has resolved version 5 at epoch 2.
  // The rival's epoch 3 equals the one the takeover would claim, and it is still fenced.
  auto t = manifest_maintenance(f.ns);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), core::StorageError::fenced(2, 3));
}

}  // namespace
}  // namespace korvel::storage
