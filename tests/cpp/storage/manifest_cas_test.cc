/*
 * Drives commit_manifest_update and cas_manifest against a store whose operations can be made to
 * fail by key. Each table case starts from a fixture with version 4 installed, lets its setup
 * disturb the store, the writer or the next manifest, then commits and compares the exact error or
 * the version that resolves afterwards. Body and pointer are disturbed separately, because a
 * commit can stop after the first is written and before the second.
 */
#include <gtest/gtest.h>

#include <functional>

#include "korvel/storage/manifest_cas.h"
#include "korvel/storage/manifest_resolve.h"
#include "writer_test_support.h"

namespace korvel::storage {
namespace {

using testing::KeyedFaultStore;
using testing::NamespaceBuilder;

// Base: version 4, epoch 2, installed. The writer commits version 5.
struct CasFixture {
  // Declaration order matters here: ns is built from store and build from ns, and members are
  // initialised in that order.
  std::shared_ptr<KeyedFaultStore> store = std::make_shared<KeyedFaultStore>();
  NamespaceContext ns = testing::memory_namespace(store);
  NamespaceBuilder build{ns};
  CurrentManifest base;
  // The same epoch as the base, so the plain case passes the fence. The case that lowers it to 1
  // falls below base epoch 2 and is refused.
  WriterIdentity writer{base::Uuid::new_v7(), 2};
  core::Manifest next;

  CasFixture() {
    core::Manifest m = build.manifest(4, 2);
    build.install(m);
    base = *load_current_manifest(ns);
    next = base.manifest.next_version(writer.writer_id);
  }
  store::ObjectPath body5() const { return store::manifest_body_path(ns.paths, 5); }
  store::ObjectPath pointer5() const { return store::manifest_pointer_path(ns.paths, 5); }
  // Another writer wins version 5 with epoch `epoch`.
  void other_writer_installs_5(std::uint64_t epoch) const {
    core::Manifest theirs = build.manifest(5, epoch);
    build.install(theirs);
  }
};

struct CasCase {
  const char* name;
  std::function<void(CasFixture&)> setup;
  std::optional<core::StorageError> error;  // none: the version is installed
  // False skips the stored-body check at the end rather than asserting that the body is someone
  // else's, so a successful case may carry it too.
  bool body_written_by_us;                  // our body is what manifest/v5 holds afterwards
};

TEST(ManifestCas, OutcomeTable) {
  const std::vector<CasCase> cases = {
      {"plain success", [](CasFixture&) {}, std::nullopt, true},
      {"base epoch above the writer's is fenced before writing",
       [](CasFixture& f) { f.writer.epoch = 1; }, core::StorageError::fenced(1, 2), false},
      {"version that skips one",
       [](CasFixture& f) { f.next.version_ = 6; f.next.epoch_ = 1; },
       core::StorageError::invariant("new manifest version 6 must be 5 (base + 1)"), false},
      {"epoch below the base's",
       [](CasFixture& f) { f.next.epoch_ = 1; },
       core::StorageError::invariant("new epoch 1 cannot regress below base epoch 2"), false},
      {"our own body byte for byte",
       [](CasFixture& f) { ASSERT_TRUE(f.ns.store->put(f.body5(), *f.next.to_json()).has_value()); },
       std::nullopt, true},
      {"our own body apart from created_at",
       [](CasFixture& f) {
         // The stored copy is 60 seconds older than f.next. The commit must still succeed, and the
         // resolved manifest must still equal f.next under manifest_records_eq.
         core::Manifest earlier = f.next;
         earlier.created_at_.seconds -= 60;
         ASSERT_TRUE(f.ns.store->put(f.body5(), *earlier.to_json()).has_value());
       },
       std::nullopt, false},
      {"another writer's body at the same epoch",
       [](CasFixture& f) { f.other_writer_installs_5(2); }, core::StorageError::manifest_commit_cas(4, 5), false},
      {"another writer's body at a higher epoch",
       [](CasFixture& f) { f.other_writer_installs_5(3); }, core::StorageError::fenced(2, 3), false},
      {"an unreadable body",
       [](CasFixture& f) { ASSERT_TRUE(f.ns.store->put(f.body5(), base::Bytes::copy_of("{not json")).has_value()); },
       core::StorageError::manifest_commit_cas(4, 5), false},
      {"body put fails in the store",
       [](CasFixture& f) { f.store->fail(testing::Op::Put, f.body5(), testing::generic_failure()); },
       core::StorageError::object_store("Generic KeyedFaultStore error: injected"), false},
      {"pointer taken, naming our body under another epoch",
       [](CasFixture& f) {
         // The pointer has version 5 and our body's path but epoch 7, where f.next has epoch 2.
         // The result is a conflict from 4 to 5 and not a fence, although 7 is above the writer's
         // 2.
         ASSERT_TRUE(f.ns.store->put(f.pointer5(), core::ManifestPointer{5, 7, f.body5().text()}.to_json()).has_value());
       },
       core::StorageError::manifest_commit_cas(4, 5), true},
      {"pointer taken, and a version of higher epoch installed after it",
       [](CasFixture& f) {
         // Only the pointer of this version 5 is stored, without its body, so our own body put
         // goes through and the pointer put is the one that meets the conflict.
         f.build.pointer(f.build.manifest(5, 3));
         f.build.install(f.build.manifest(6, 3));
       },
       core::StorageError::fenced(2, 3), true},
      {"pointer put fails in the store",
       [](CasFixture& f) { f.store->fail(testing::Op::Put, f.pointer5(), testing::generic_failure()); },
       core::StorageError::object_store("Generic KeyedFaultStore error: injected"), true},
      {"pointer stored but its reply lost counts as created",
       [](CasFixture& f) { f.store->fail_after_put(f.pointer5(), testing::already_exists_failure()); },
       std::nullopt, true},
      {"current.json put fails after the pointer exists",
       [](CasFixture& f) {
         // The pointer is what installs a version, so a failed current.json put is no error, and
         // the resolve below still reaches version 5.
         f.store->fail(testing::Op::Put, store::manifest_current_path(f.ns.paths), testing::generic_failure());
       },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps stored objects and injected faults from carrying over.
    CasFixture f;
    c.setup(f);
    auto installed = commit_manifest_update(f.ns, f.writer, f.base, f.next);
    if (c.error) {
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error(), *c.error) << installed.error().display();
    } else {
      ASSERT_TRUE(installed.has_value()) << installed.error().display();
      EXPECT_EQ(installed->pointer,
                (core::ManifestPointer{5, f.next.epoch_, f.body5().text()}));
      // Resolving again shows that the store itself holds version 5, not just the returned value.
      auto resolved = load_current_manifest(f.ns);
      ASSERT_TRUE(resolved.has_value());
      EXPECT_EQ(resolved->pointer.version_, 5u);
      EXPECT_TRUE(core::manifest_records_eq(resolved->manifest, f.next));
    }
    if (c.body_written_by_us) {
      auto stored = f.ns.store->get(f.body5());
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(core::is_own_manifest_body(stored->bytes.view(), "", f.next));
    }
  }
}

TEST(ManifestCas, NothingIsWrittenWhenTheChecksRefuse) {
  CasFixture f;
  f.writer.epoch = 1;
  // Counted after the fixture's own puts, so that only a put made by cas_manifest could change it.
  const std::size_t before = f.store->puts();
  EXPECT_FALSE(cas_manifest(f.ns, f.writer, f.base, f.next).has_value());
  EXPECT_EQ(f.store->puts(), before);
}

// Version 6 skips 5 and epoch 0 is below 2, so either check alone would refuse; the version error
// is the one that must come back.
TEST(ManifestCas, BothRulesBrokenReportsTheVersion) {
  CasFixture f;
  f.next.version_ = 6;
  f.next.epoch_ = 0;
  auto r = cas_manifest(f.ns, f.writer, f.base, f.next);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invariant violation: new manifest version 6 must be 5 (base + 1)");
}

}  // namespace
}  // namespace korvel::storage
