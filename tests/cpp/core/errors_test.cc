/*
 * Pins the text forms of core and storage errors, and the parsing, refusal and hashing of node
 * ids. The error tests build values through their factories and compare display() and debug() with
 * literal text, so a change of wording shows up here. A wrapped core error keeps its own text
 * behind the storage error's prefix. Node ids enter as text, where a refusal comes back as a
 * CoreError, or as raw bytes in the hash test.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "korvel/core/core_error.h"
#include "korvel/core/node_id.h"
#include "korvel/core/storage_error.h"

namespace korvel::core {
namespace {

// display() gives the message raw, while debug() quotes and escapes it. The last row shows the
// difference: its quotes and newline pass through display() unchanged and come out of debug() as
// backslash sequences.
TEST(CoreError, DisplayAndDebug) {
  struct Case {
    CoreError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CoreError::schema("m"), "schema error: m", "Schema(\"m\")"},
      {CoreError::type("m"), "type error: m", "Type(\"m\")"},
      {CoreError::invalid_id("m"), "invalid identifier: m", "InvalidId(\"m\")"},
      {CoreError::invariant("a \"q\"\n"), "invariant violation: a \"q\"\n", "Invariant(\"a \\\"q\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The multi-line form puts the payload on its own line, indented by four spaces and ended by a
  // comma.
  EXPECT_EQ(CoreError::schema("m").debug(true), "Schema(\n    \"m\",\n)");
}

// The JsonError and CoreError rows go through implicit conversion to StorageError, and the
// prefixes stack: "core error: " comes before "schema error: ". The largest 64-bit version must
// print unsigned.
TEST(StorageError, DisplayTexts) {
  struct Case {
    StorageError error;
    const char* display;
  };
  const Case cases[] = {
      {StorageError::object_store("boom"), "object store error: boom"},
      {StorageError::path("bad"), "invalid object store path: bad"},
      {JsonError(JsonError::Kind::Syntax, "expected value"), "json error: expected value"},
      {StorageError::io("disk"), "io error: disk"},
      {StorageError::manifest_commit_cas(5, 7),
       "manifest commit lost CAS race; expected version 5, found 7"},
      {StorageError::pointer_resolve_stale(), "manifest pointer resolution is temporarily stale; retry"},
      {StorageError::precondition("taken"), "precondition failed: taken"},
      {StorageError::timeout(), "read query exceeded its deadline"},
      {StorageError::manifest_not_found(18446744073709551615ULL),
       "manifest version 18446744073709551615 not found"},
      {StorageError::fenced(1, 2), "writer fenced: local epoch 1, current epoch 2"},
      {StorageError::orphan_manifest_body(9),
       "orphan manifest body blocks claim: a body exists at version 9 but the pointer never "
       "advanced to it"},
      {StorageError::corrupted("wal#3", ""), "corrupted artefact at wal#3: "},
      {StorageError::invariant("x"), "invariant violation: x"},
      {CoreError::schema("property name must be non-empty"),
       "core error: schema error: property name must be non-empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// The shape follows the payload: named fields go in braces, a wrapped error in parentheses, and an
// error without payload is its bare name.
TEST(StorageError, DebugForms) {
  EXPECT_EQ(StorageError::fenced(1, 2).debug(), "Fenced { mine: 1, current: 2 }");
  EXPECT_EQ(StorageError::fenced(1, 2).debug(true), "Fenced {\n    mine: 1,\n    current: 2,\n}");
  EXPECT_EQ(StorageError::timeout().debug(), "Timeout");
  EXPECT_EQ(StorageError(CoreError::schema("m")).debug(), "Core(Schema(\"m\"))");
  // Nesting adds four spaces a level, so Schema stands at four and its message at eight.
  EXPECT_EQ(StorageError(CoreError::schema("m")).debug(true),
            "Core(\n    Schema(\n        \"m\",\n    ),\n)");
  EXPECT_EQ(StorageError::corrupted("p", "d").debug(), "Corrupted { path: \"p\", detail: \"d\" }");
}

TEST(NodeId, ParsesEveryShapeToTheSameId) {
  const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* shapes[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  // Missing hyphens, upper case digits, braces and the urn prefix must leave no trace: the printed
  // id is lower case with hyphens.
  for (const char* s : shapes) {
    auto id = NodeId::parse(s);
    ASSERT_TRUE(id.has_value()) << s;
    EXPECT_EQ(id->to_string(), canonical);
  }
  EXPECT_EQ(NodeId::parse(canonical)->debug(), std::string("NodeId(") + canonical + ")");
}

// Digits may be upper case but the urn prefix may not. The third text has the full 36 characters
// with its first hyphen one place early, the fourth ends in a letter that is no hex digit, and the
// last shows that leading space is not trimmed.
TEST(NodeId, RefusalsAreInvalidIdWithPrefix) {
  const char* bad[] = {
      "",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504-410b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0cg",
      " 67e5504410b1426f9247bb680e5fe0c8",
  };
  for (const char* s : bad) {
    auto id = NodeId::parse(s);
    ASSERT_FALSE(id.has_value()) << s;
    EXPECT_EQ(id.error().kind(), CoreError::Kind::InvalidId);
    EXPECT_TRUE(id.error().message().starts_with("NodeId: ")) << id.error().message();
    EXPECT_TRUE(id.error().display().starts_with("invalid identifier: NodeId: "));
  }
}

}  // namespace
}  // namespace korvel::core

namespace korvel::core {
namespace {

// Ids whose two halves are related (equal, sequential, mirrored) must still spread over buckets:
// a weak hash here makes every id-keyed map quadratic.
TEST(NodeId, HashSpreadsRelatedIds) {
  std::set<std::size_t> buckets;
  const std::hash<NodeId> h;
  for (std::uint64_t i = 0; i < 4096; ++i) {
    std::array<std::uint8_t, 16> same{}, seq{};
    // Writes i with its high byte first: 258 gives 1 in byte 6 and 2 in byte 7 of a half. A hash
    // that only XORs the halves would send every id in same to one bucket.
    for (int b = 0; b < 8; ++b) {
      same[b] = same[8 + b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
      seq[8 + b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
    }
    buckets.insert(h(NodeId::from_bytes(same)) % 1024);
    buckets.insert(h(NodeId::from_bytes(seq)) % 1024);
  }
  // 8192 insertions into 1024 buckets average eight a bucket, so an even hash leaves hardly any
  // empty. The bound tolerates 23 empty buckets.
  EXPECT_GT(buckets.size(), 1000u);
}

}  // namespace
}  // namespace korvel::core
