/*
 * Covers the creation of a namespace's first manifest, version 0, in an object store. A body, a
 * pointer to it and a current.json hint are written, and the pointer decides whether the namespace
 * exists: a body alone does not block the bootstrap, and a failed hint does not fail it.
 * Fault-injecting stores count puts and break chosen ones to show which failures reach the caller.
 */
#include <gtest/gtest.h>

#include "korvel/storage/manifest_bootstrap.h"
#include "korvel/storage/manifest_resolve.h"
#include "writer_test_support.h"

namespace korvel::storage {
namespace {

TEST(ManifestBootstrap, WritesBodyPointerAndHint) {
  NamespaceContext ns = testing::memory_namespace();
  const base::Uuid id = base::Uuid::new_v7();
  auto installed = bootstrap_namespace(ns, id);
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  EXPECT_EQ(testing::object_names(ns),
            (std::vector<std::string>{"manifest/current.json", "manifest/pointer/p0000000000000000.json",
                                      "manifest/v0000000000000000.json"}));
  const base::Bytes pointer = testing::read_object(ns, store::manifest_pointer_path(ns.paths, 0));
  EXPECT_EQ(pointer.view(), R"({"version":0,"epoch":0,"manifest_path":"acme/manifest/v0000000000000000.json"})");
  // The hint is a byte-for-byte copy of the pointer object.
  EXPECT_EQ(testing::read_object(ns, store::manifest_current_path(ns.paths)), pointer);
  EXPECT_EQ(installed->manifest.writer_id_, id);
  auto resolved = load_current_manifest(ns);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->manifest, installed->manifest);
}

TEST(ManifestBootstrap, ABodyLeftByAnEarlierAttemptIsUsed) {
  NamespaceContext ns = testing::memory_namespace();
  // Just the body is put in place, as after an attempt that stopped before its pointer.
  testing::NamespaceBuilder(ns).body(testing::NamespaceBuilder(ns).manifest(0, 0));
  EXPECT_TRUE(bootstrap_namespace(ns, base::Uuid::new_v7()).has_value());
  EXPECT_TRUE(testing::exists(ns, store::manifest_pointer_path(ns.paths, 0)));
}

TEST(ManifestBootstrap, AnExistingPointerRefusesAndWritesNothingMore) {
  auto store = std::make_shared<testing::KeyedFaultStore>();
  NamespaceContext ns = testing::memory_namespace(store);
  ASSERT_TRUE(bootstrap_namespace(ns, base::Uuid::new_v7()).has_value());
  const std::size_t puts = store->puts();
  auto again = bootstrap_namespace(ns, base::Uuid::new_v7());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(),
            "precondition failed: namespace 'acme' already bootstrapped: pointer "
            "acme/manifest/pointer/p0000000000000000.json exists");
  // The count includes refused puts. The second run gets past the existing body and stops at the
  // pointer, so it leaves the hint alone.
  EXPECT_EQ(store->puts(), puts + 2);  // the body and pointer attempts only; no current.json
}

TEST(ManifestBootstrap, LostRepliesAndHintFailuresDoNotFailIt) {
  auto store = std::make_shared<testing::KeyedFaultStore>();
  NamespaceContext ns = testing::memory_namespace(store);
  // The pointer is stored, but the reply claims that it already existed. Unlike in the test above,
  // it belongs to this very call, so the bootstrap has to succeed.
  store->fail_after_put(store::manifest_pointer_path(ns.paths, 0), testing::already_exists_failure());
  store->fail(testing::Op::Put, store::manifest_current_path(ns.paths), testing::generic_failure());
  auto installed = bootstrap_namespace(ns, base::Uuid::new_v7());
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  // The manifest loads although the put of current.json failed, so readers do not depend on the
  // hint.
  EXPECT_TRUE(load_current_manifest(ns).has_value());
}

TEST(ManifestBootstrap, StoreFailuresOfBodyAndPointer) {
  // A general store failure on either required object must come back as an ObjectStore error,
  // distinct from the precondition error for an existing namespace.
  for (bool body : {true, false}) {
    auto store = std::make_shared<testing::KeyedFaultStore>();
    NamespaceContext ns = testing::memory_namespace(store);
    store->fail(testing::Op::Put,
                body ? store::manifest_body_path(ns.paths, 0) : store::manifest_pointer_path(ns.paths, 0),
                testing::generic_failure());
    auto r = bootstrap_namespace(ns, base::Uuid::new_v7());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<core::StorageError::ObjectStore>());
  }
}

}  // namespace
}  // namespace korvel::storage
