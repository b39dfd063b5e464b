/*
 * Checks how the current manifest is found and read. Resolution takes the highest pointer version
 * from a listing, probes upward for pointers the listing did not show, then reads the pointer and
 * the body it names; when nothing is listed it falls back to pointer 0 or to current.json. Each
 * test stores chosen pointers, bodies and hints, hides or fails one step, and checks the version
 * reached or the error. load_current_manifest gives the storage error alone, while
 * resolve_current_manifest also tells whether the store simply had nothing.
 */
#include <gtest/gtest.h>

#include "korvel/storage/manifest_bootstrap.h"
#include "korvel/storage/manifest_resolve.h"
#include "writer_test_support.h"

namespace korvel::storage {
namespace {

using testing::NamespaceBuilder;

struct ResolveFixture {
  std::shared_ptr<testing::KeyedFaultStore> store = std::make_shared<testing::KeyedFaultStore>();
  NamespaceContext ns = testing::memory_namespace(store);
  NamespaceBuilder build{ns};

  // Takes the raw object name, so that a test can store pointers under names manifest_pointer_path
  // would not produce.
  store::ObjectPath pointer_named(std::string_view name) const {
    return ns.paths.object_path({"manifest", "pointer", name});
  }
  // A pointer object under `name` that installs version `v` (its body written too).
  void pointer_as(std::string_view name, std::uint64_t v) const {
    core::Manifest m = build.manifest(v, 0);
    build.body(m);
    // The content is a proper pointer to v whatever the name is, so a case that fails does so
    // because of the name.
    const core::ManifestPointer p{v, 0, store::manifest_body_path(ns.paths, v).text()};
    ASSERT_TRUE(ns.store->put(pointer_named(name), p.to_json()).has_value());
  }
  std::uint64_t resolved_version() const {
    auto r = load_current_manifest(ns);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // After a failed load the expectation above has recorded the error; the highest possible
    // version is returned so that the caller's comparison fails too, without dereferencing an
    // empty result.
    return r ? r->pointer.version_ : ~0ull;
  }
};

TEST(ManifestResolve, ProbesPastTheListingToTheNewestPointer) {
  ResolveFixture f;
  // Versions 0 to 2 and 4 are never installed. The gaps do no harm, because probing starts from a
  // listed pointer and not from 0.
  f.build.install(f.build.manifest(3, 0));
  f.build.install(f.build.manifest(5, 0));
  // Pointer 6 exists but a lagging listing would not show it; the probe finds it anyway.
  f.build.install(f.build.manifest(6, 0));
  EXPECT_EQ(f.resolved_version(), 6u);
}

TEST(ManifestResolve, ListedPointerNames) {
  // An accepted name makes 5 the listed version, so resolution reads p0000000000000005.json: that
  // works for the canonical name and fails for the others, whose canonical object does not exist.
  // A skipped name leaves version 0.
  enum Expect { kResolves5, kReadsMissingP5, kStays0 };
  struct Case {
    const char* name;
    Expect expect;
  };
  // The digits are read as hexadecimal. Extra leading zeros still give 5, and so does a plus sign,
  // but the last name has a 1 so far to the left that the value does not fit in 64 bits, and it is
  // skipped.
  const Case cases[] = {
      {"p0000000000000005.json", kResolves5},
      {"p5.json", kReadsMissingP5},
      {"p+5.json", kReadsMissingP5},
      {"p00000000000000000005.json", kReadsMissingP5},
      {"P5.json", kStays0},
      {"p5.JSON", kStays0},
      {"p.json", kStays0},
      {"p-5.json", kStays0},
      {"p0x5.json", kStays0},
      {"p100000000000000005.json", kStays0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveFixture f;
    // Version 0 gives resolution something to land on, so a skipped name shows up as version 0 and
    // not as an error.
    f.build.install(f.build.manifest(0, 0));
    f.pointer_as(c.name, 5);
    auto r = load_current_manifest(f.ns);
    if (c.expect == kReadsMissingP5) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<core::StorageError::ObjectStore>());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->pointer.version_, c.expect == kResolves5 ? 5u : 0u);
    }
  }
}

TEST(ManifestResolve, FallbacksWhenNothingIsListed) {
  {
    SCOPED_TRACE("pointer 0 exists: probe from 0");
    ResolveFixture f;
    for (std::uint64_t v : {0, 1, 2}) f.build.install(f.build.manifest(v, 0));
    // Only the listing is hidden. Pointers can still be reached by key, which lets the probe climb
    // from 0 through 1 to 2.
    f.store->hide_listing(store::manifest_pointer_prefix(f.ns.paths));
    EXPECT_EQ(f.resolved_version(), 2u);
  }
  {
    SCOPED_TRACE("current.json names a pointer that exists: probe from it");
    ResolveFixture f;
    core::Manifest m4 = f.build.manifest(4, 0);
    f.build.install(m4);
    // The hint stays at 4 while 5 is installed after it, so reaching 5 shows that probing goes on
    // from the hinted version.
    f.build.hint(m4);
    f.build.install(f.build.manifest(5, 0));
    f.store->hide_listing(store::manifest_pointer_prefix(f.ns.paths));
    EXPECT_EQ(f.resolved_version(), 5u);
  }
  {
    SCOPED_TRACE("current.json alone is trusted when no pointer confirms it");
    ResolveFixture f;
    core::Manifest m4 = f.build.manifest(4, 0);
    // No pointer is written at all, neither 4 nor 0, so the hint is the only way to version 4.
    f.build.body(m4);
    f.build.hint(m4);
    EXPECT_EQ(f.resolved_version(), 4u);
  }
  {
    SCOPED_TRACE("an empty namespace fails with the store's not found");
    ResolveFixture f;
    auto r = resolve_current_manifest(f.ns);
    ASSERT_FALSE(r.has_value());
    // The flag is needed beside the error because the ObjectStore kind alone does not tell an
    // absent object from another store failure.
    EXPECT_TRUE(r.error().store_not_found);
    EXPECT_TRUE(r.error().error.is<core::StorageError::ObjectStore>());
  }
  {
    SCOPED_TRACE("a failing listing is an error, not a fallback");
    ResolveFixture f;
    // With pointer 0 in place a fallback would succeed, so only an error proves that a failed
    // listing is not treated as an empty one.
    f.build.install(f.build.manifest(0, 0));
    f.store->fail(testing::Op::List, store::manifest_pointer_prefix(f.ns.paths), testing::generic_failure());
    auto r = resolve_current_manifest(f.ns);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().store_not_found);
  }
}

TEST(ManifestResolve, DamagedVersions) {
  {
    SCOPED_TRACE("body holds another version");
    ResolveFixture f;
    core::Manifest m = f.build.manifest(3, 0);
    // The pointer is written while m still says 3. Lowering version_ afterwards makes the body
    // stored under 3's key claim to be 2.
    f.build.pointer(m);
    m.version_ = 2;
    ASSERT_TRUE(f.ns.store->put(store::manifest_body_path(f.ns.paths, 3), *m.to_json()).has_value());
    auto r = load_current_manifest(f.ns);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), core::StorageError::corrupted("acme/manifest/v0000000000000003.json",
                                                       "manifest version 2 does not match pointer version 3 (pointer "
                                                       "acme/manifest/pointer/p0000000000000003.json)"));
  }
  {
    // Never taken for an empty namespace, which open would bootstrap.
    SCOPED_TRACE("pointer names a missing body: damage naming both, not the store's not found");
    ResolveFixture f;
    f.build.pointer(f.build.manifest(3, 0));
    auto r = resolve_current_manifest(f.ns);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().store_not_found);
    EXPECT_EQ(r.error().error, core::StorageError::corrupted("acme/manifest/v0000000000000003.json",
                                                             "manifest body named by pointer "
                                                             "acme/manifest/pointer/p0000000000000003.json is missing"));
  }
  {
    SCOPED_TRACE("pointer names a key outside the namespace");
    ResolveFixture f;
    core::Manifest m = f.build.manifest(0, 0);
    // The body exists at its proper key, so the foreign path in the pointer is the only damage,
    // and it is reported at the pointer's key.
    f.build.body(m);
    ASSERT_TRUE(f.ns.store->put(store::manifest_pointer_path(f.ns.paths, 0),
                                core::ManifestPointer{0, 0, "other/manifest/v0000000000000000.json"}.to_json())
                    .has_value());
    auto r = load_current_manifest(f.ns);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "corrupted artefact at acme/manifest/pointer/p0000000000000000.json: manifest "
                                   "pointer names body other/manifest/v0000000000000000.json: key is outside the "
                                   "namespace acme");
  }
  {
    SCOPED_TRACE("a pointer or body that does not read is damage at its key");
    ResolveFixture f;
    core::Manifest m = f.build.manifest(2, 0);
    f.build.install(m);
    const store::ObjectPath body = store::manifest_body_path(f.ns.paths, 2);
    std::string text(testing::read_object(f.ns, body).view());
    char& digit = text[text.size() - 2];  // the checksum's last digit
    // Puts a different digit in its place: '0' becomes '1' and, say, '7' becomes '6'. The text
    // keeps its length and still parses, so the failure is the checksum and not the JSON.
    digit = digit == '0' ? '1' : static_cast<char>(digit - 1);
    ASSERT_TRUE(f.ns.store->put(body, base::Bytes::copy_of(std::string_view(text))).has_value());
    auto r = load_current_manifest(f.ns);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("corrupted artefact at acme/manifest/v0000000000000002.json: manifest "
                                                "body: checksum mismatch: "))
        << r.error().display();
    // The body is still damaged from the step above, so an error at the pointer's key shows that
    // the pointer is read and checked first.
    const store::ObjectPath pointer = store::manifest_pointer_path(f.ns.paths, 2);
    ASSERT_TRUE(f.ns.store->put(pointer, base::Bytes::copy_of(std::string_view("{\"version\":2}"))).has_value());
    r = load_current_manifest(f.ns);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("corrupted artefact at acme/manifest/pointer/p0000000000000002.json: "
                                                "manifest pointer: missing field `epoch`"))
        << r.error().display();
  }
  {
    SCOPED_TRACE("a probe head failing otherwise than not found");
    ResolveFixture f;
    f.build.install(f.build.manifest(0, 0));
    // Resolution starts at listed pointer 0 and first probes for 1. Only not found may end the
    // probing; if another failure did, a newer version could be missed without notice.
    f.store->fail(testing::Op::Head, store::manifest_pointer_path(f.ns.paths, 1), testing::generic_failure());
    auto r = load_current_manifest(f.ns);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<core::StorageError::ObjectStore>());
  }
}

TEST(ManifestResolve, EightThousandNewerPointersInARowAreStale) {
  ResolveFixture f;
  f.build.install(f.build.manifest(0, 0));
  // Make every probe find a pointer: the version at the top saturates and keeps existing.
  const std::uint64_t top = ~0ull;
  f.pointer_as("pffffffffffffffff.json", top);
  // Nothing lies above ~0ull, so the probe finds the same pointer again and again. Resolution must
  // give up with its stale error instead of looping forever or returning that version.
  auto r = load_current_manifest(f.ns);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::StorageError::pointer_resolve_stale());
}

}  // namespace
}  // namespace korvel::storage
