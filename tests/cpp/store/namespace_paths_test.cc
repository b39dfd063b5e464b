#include "korvel/store/namespace_paths.h"

#include <gtest/gtest.h>

namespace korvel::store {
namespace {

TEST(ObjectPath, EncodesEachPartExactlyOnce) {
  struct Case {
    std::string root_prefix, ns;
    std::vector<std::string_view> segments;
    std::string expected;
  };
  const Case cases[] = {
      {"data/graphs", "g1", {}, "data/graphs/g1"},
      {"", "acme", {"sst/level0/x.csr"}, "acme/sst/level0/x.csr"},  // a segment may hold "/"
      {"", "acme", {"sst", "level0", "x.csr"}, "acme/sst/level0/x.csr"},
      {"/my data/", "acme", {"//a//", "b/"}, "my data/acme/a/b"},  // empty pieces vanish, spaces stay
      {"", "acme", {"50%"}, "acme/50%25"},
      {"", "acme", {"."}, "acme/%2E"},
      {"", "acme", {"..", "x"}, "acme/%2E%2E/x"},
      {"", "acme", {"a.b", "..."}, "acme/a.b/..."},
      {"", "acme", {"q?#*<>[]\\^`{|}~\"x"}, "acme/q%3F%23%2A%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%7E%22x"},
      {"", "acme", {"\x01\x7f\xc3\xa9"}, "acme/%01%7F%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const ObjectPath p = NamespacePaths(c.root_prefix, c.ns).object_path(c.segments);
    EXPECT_EQ(p.text(), c.expected);
    // What a store lists comes back as the same path, not escaped again.
    ASSERT_TRUE(ObjectPath::parse(p.text()));
    EXPECT_EQ(*ObjectPath::parse(p.text()), p);
  }
  for (const char* bad : {"a//b", "/a", "a/", "a/../b", "a/./b", "a/%zz", "a/%2e", "a/b?c", "a/\xc3\xa9"}) {
    EXPECT_FALSE(ObjectPath::parse(bad)) << bad;
  }
}

TEST(NamespacePaths, NumberedKeysUseSixteenHexDigits) {
  const NamespacePaths plain("", "acme"), tenants("tenants", "acme");
  EXPECT_EQ(wal_segment_path(plain, 1).text(), "acme/wal/0000000000000001.wal");
  EXPECT_EQ(wal_segment_path(plain, UINT64_MAX).text(), "acme/wal/ffffffffffffffff.wal");
  EXPECT_EQ(manifest_pointer_path(tenants, 0).text(), "tenants/acme/manifest/pointer/p0000000000000000.json");
  EXPECT_EQ(manifest_body_path(tenants, 26).text(), "tenants/acme/manifest/v000000000000001a.json");
  EXPECT_EQ(manifest_current_path(plain).text(), "acme/manifest/current.json");
  EXPECT_EQ(memtable_snapshot_path(plain).text(), "acme/memtable_snapshot.bin");
  EXPECT_EQ(wal_prefix(plain).text(), "acme/wal");
  EXPECT_EQ(manifest_pointer_prefix(plain).text(), "acme/manifest/pointer");
  EXPECT_EQ(sst_path(plain, 0, "id-nodes-.eqidx_a/b.bin").text(), "acme/sst/level0/id-nodes-.eqidx_a/b.bin");
}

TEST(NamespacePaths, StoredKeysStayInsideTheNamespace) {
  const NamespacePaths paths("50%", "acme");
  // A key written out by one version and read back by the next is the same key.
  const ObjectPath body = manifest_body_path(paths, 3);
  ASSERT_EQ(body.text(), "50%25/acme/manifest/v0000000000000003.json");
  auto read_back = paths.stored_key(body.text());
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, body);

  for (const char* bad : {"50%25/other/manifest/v1.json", "50%25/acme", "50%25/acme/../x", "50%/acme/x", ""}) {
    auto r = paths.stored_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<core::StorageError::Corrupted>()) << bad;
  }

  auto table = paths.stored_relative_path("sst/level0/t-nodes.parquet");
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, sst_path(paths, 0, "t-nodes.parquet"));
  for (const char* bad : {"", "/etc/passwd", "..", "../other/x", "sst/../../x", "sst/./x"}) {
    auto r = paths.stored_relative_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<core::StorageError::Corrupted>()) << bad;
  }
  EXPECT_EQ(paths.stored_relative_path("../x").error().display(), "corrupted artefact at ../x: path leaves its directory");
}

}  // namespace
}  // namespace korvel::store
