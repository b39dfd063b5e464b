/*
 * Checks uniqueness keys for property values, the owner lists kept under them, and probes that say
 * whether a label's value combination is held, free or uncovered. Values become a key, the key
 * leads to owning nodes, and a probe builds the index for its label and property names from a scan
 * when none exists yet. The probe tests use a TestGraph whose scan counter tells a build from a
 * lookup, so the order of writes and probes matters. The last test runs the same index inside a
 * writer session.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/storage/unique_index.h"
#include "korvel/storage/unique_index_key.h"
#include "korvel/storage/unique_index_probe.h"
#include "session_fixture.h"
#include "unique_test_graph.h"

namespace korvel::storage::testing {
namespace {

// Owners are looked up by key, so values of different kinds must not share one: integer 1 stays
// apart from float 1.0 and from boolean true. The float zeros are the exception in bit pattern, as
// -0.0 and +0.0 get the same key.
TEST(UniqueKey, PartsAgreeOnlyForTheSameKindAndValue) {
  struct Case {
    const char* what;
    PropertyValue a, b;
    bool same;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"equal texts", S("x"), S("x"), true},
      {"text vs bytes of the same content", S("x"), PropertyValue::bytes({'x'}), false},
      {"integer 1 vs float 1.0", I(1), F(1.0), false},
      {"-0.0 vs +0.0", F(-0.0), F(0.0), true},
      {"different floats", F(1.5), F(2.5), false},
      {"bool vs integer 1", PropertyValue::boolean(true), I(1), false},
      {"date vs datetime of the same number", PropertyValue::date(7), PropertyValue::datetime(7), false},
      {"equal datetimes", PropertyValue::datetime(-5), PropertyValue::datetime(-5), true},
      {"text prefix", S("ab"), S("a"), false},
      {"empty text vs empty bytes", S(""), PropertyValue::bytes({}), false},
  };
  for (const auto& c : cases) {
    auto ka = unique_key_of_value(c.a), kb = unique_key_of_value(c.b);
    ASSERT_TRUE(ka && kb) << c.what;
    EXPECT_EQ(*ka == *kb, c.same) << c.what;
  }

  // Null, non-finite floats, vectors, lists and maps yield no key at all, so there is nothing to
  // look an owner up by.
  const PropertyValue keyless[] = {Null(), F(nan), F(std::numeric_limits<double>::infinity()), F(-std::numeric_limits<double>::infinity()),
                                   PropertyValue::vec({1.0f}), PropertyValue::vec_i8({1}, 0.5f),
                                   PropertyValue::list({I(1)}), PropertyValue::map({})};
  for (const auto& v : keyless) EXPECT_FALSE(unique_key_of_value(v)) << v.debug();
}

TEST(UniqueKey, CompositeKeysKeepOrderAndNeedEveryPart) {
  const PropertyValue a = S("a"), b = S("b"), null = Null();
  const PropertyValue* ab[] = {&a, &b};
  const PropertyValue* ba[] = {&b, &a};
  const PropertyValue* with_null[] = {&a, &null};
  EXPECT_NE(*composite_unique_key(ab), *composite_unique_key(ba));
  EXPECT_FALSE(composite_unique_key(with_null));
  // No parts still give a key, one of zero bytes. That differs from the missing key above, where
  // one null part voids the whole combination.
  auto empty = composite_unique_key({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());
  // Parts are self-delimiting: ("ab", "") and ("a", "b") differ.
  const PropertyValue s_ab = S("ab"), s_empty = S("");
  // Joined without lengths or separators, both splits would read "ab" and two different pairs
  // would collide.
  const PropertyValue* split1[] = {&s_ab, &s_empty};
  EXPECT_NE(*composite_unique_key(split1), *composite_unique_key(ab));

  const std::vector<std::string> names{"first", "last"};
  // Parts follow the order of names, and properties outside names are ignored, so the null under x
  // does no harm. An absent name counts like a null: the next two lines get no key.
  EXPECT_EQ(unique_key_of_node(names, {{"first", a}, {"last", b}, {"x", null}}), composite_unique_key(ab));
  EXPECT_FALSE(unique_key_of_node(names, {{"first", a}}));
  EXPECT_FALSE(unique_key_of_node(names, {{"first", a}, {"last", null}}));
}

TEST(UniqueKeyIndex, OwnerListsKeepOrderWithoutRepeats) {
  UniqueKeyIndex index;
  const UniqueKey k = *unique_key_of_value(S("x"));
  const auto A = node(1), B = node(2);
  index.insert(A, k);
  index.insert(B, k);
  // A is already listed, so the repeat neither adds an entry nor moves A behind B.
  index.insert(A, k);
  ASSERT_EQ(std::vector(index.owners(k).begin(), index.owners(k).end()), (std::vector{A, B}));
  // The second argument is a node to skip: with owners A then B, skipping A gives B, and skipping
  // nobody gives A.
  EXPECT_EQ(index.first_owner(k, A), B);
  EXPECT_EQ(index.first_owner(k, B), A);
  EXPECT_EQ(index.first_owner(k, std::nullopt), A);

  index.remove(A);
  EXPECT_EQ(index.first_owner(k, B), std::nullopt);
  index.remove(B);
  index.remove(B);  // not listed: nothing happens
  // An emptied owner list takes its key with it; otherwise the index would grow with values that
  // nobody holds.
  EXPECT_EQ(index.key_count(), 0u);
  EXPECT_EQ(index.node_count(), 0u);
}

class UniqueProbeTest : public ::testing::Test {
 protected:
  core::StorageResult<UniqueProbe> probe(std::string_view label, std::vector<std::pair<std::string, PropertyValue>> pairs,
                                         std::optional<core::NodeId> exclude = std::nullopt) {
    std::vector<NamedValue> named;
    // Each NamedValue points at a value inside pairs, which lives until the probe returns. Binding
    // the loop variables by copy would leave those pointers dangling.
    for (const auto& [name, value] : pairs) named.push_back(NamedValue{name, &value});
    return unique_index_probe(graph.index(), graph, label, named, exclude);
  }
  // Unwraps a probe that is expected to succeed. The error is read only if the expectation fails,
  // and the fallback answer then lets the test go on without a value.
  UniqueProbe ok(std::string_view label, std::vector<std::pair<std::string, PropertyValue>> pairs,
                 std::optional<core::NodeId> exclude = std::nullopt) {
    auto r = probe(label, std::move(pairs), exclude);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(UniqueProbe::uncovered());
  }
  TestGraph graph;
};

TEST_F(UniqueProbeTest, FirstProbeBuildsFromAScanAndLaterProbesDoNot) {
  graph.put_unindexed(node(1), {"Person"}, {{"email", S("a@x")}});
  graph.put_unindexed(node(2), {"Robot"}, {{"email", S("b@x")}});

  EXPECT_EQ(ok("Person", {{"email", S("a@x")}}), UniqueProbe::held(node(1)));
  EXPECT_EQ(graph.scans(), 1);
  EXPECT_EQ(ok("Person", {{"email", S("b@x")}}), UniqueProbe::free());  // b@x is a Robot's
  // Node 1 may keep its own value: as the excluded node it does not count as a holder.
  EXPECT_EQ(ok("Person", {{"email", S("a@x")}}, node(1)), UniqueProbe::free());
  EXPECT_EQ(graph.scans(), 1);

  // Staged writes keep the built index current without another scan.
  graph.upsert(node(3), {"Person"}, {{"email", S("c@x")}});
  EXPECT_EQ(ok("Person", {{"email", S("c@x")}}), UniqueProbe::held(node(3)));
  EXPECT_EQ(graph.scans(), 1);
}

TEST_F(UniqueProbeTest, PairOrderNamesOneIndexAndOneKey) {
  graph.put_unindexed(node(1), {"P"}, {{"email", S("b")}, {"name", S("a")}});
  // Names are put in order and the values move with them. Email sorts first, so both spellings
  // look up the key (b, a); ordering the names alone would make this probe look for (a, b) and
  // miss node 1.
  EXPECT_EQ(ok("P", {{"name", S("a")}, {"email", S("b")}}), UniqueProbe::held(node(1)));
  EXPECT_EQ(ok("P", {{"email", S("b")}, {"name", S("a")}}), UniqueProbe::held(node(1)));
  EXPECT_EQ(graph.scans(), 1);
  EXPECT_EQ(graph.index().index_count(), 1u);
  EXPECT_TRUE(graph.index().has_index(UniqueIndexName{"P", {"email", "name"}}));
}

TEST_F(UniqueProbeTest, ValuesWithoutKeysAreUncoveredAndBuildNothing) {
  const PropertyValue keyless[] = {F(std::nan("")), Null(), PropertyValue::vec({1.0f}), PropertyValue::list({}),
                                   PropertyValue::map({})};
  for (const auto& v : keyless) {
    EXPECT_EQ(ok("P", {{"k", v}}), UniqueProbe::uncovered()) << v.debug();
    EXPECT_EQ(ok("P", {{"a", S("x")}, {"k", v}}), UniqueProbe::uncovered()) << v.debug();
  }
  // The answer is given without building an index, so a keyless probe costs no scan.
  EXPECT_EQ(graph.scans(), 0);
  EXPECT_EQ(graph.index().index_count(), 0u);
}

TEST_F(UniqueProbeTest, FloatZerosCollideButIntegerAndFloatDoNot) {
  graph.put_unindexed(node(1), {"P"}, {{"v", F(-0.0)}});
  graph.put_unindexed(node(2), {"P"}, {{"w", I(1)}});
  EXPECT_EQ(ok("P", {{"v", F(0.0)}}), UniqueProbe::held(node(1)));
  EXPECT_EQ(ok("P", {{"w", F(1.0)}}), UniqueProbe::free());
  EXPECT_EQ(ok("P", {{"w", I(1)}}), UniqueProbe::held(node(2)));
}

TEST_F(UniqueProbeTest, StagingKeepsTheIndexCurrent) {
  const UniqueIndexName name{"P", {"email"}};
  const auto key = [](const char* s) { return *unique_key_of_value(S(s)); };
  graph.put_unindexed(node(1), {"P"}, {{"email", S("old")}});
  graph.put_unindexed(node(2), {"P"}, {{"email", S("shared")}});
  // This probe builds the index that the following writes must keep current; staging alone would
  // create none.
  ASSERT_EQ(ok("P", {{"email", S("old")}}), UniqueProbe::held(node(1)));

  // A changed value moves the node; a key goes with its last owner.
  graph.upsert(node(1), {"P"}, {{"email", S("new")}});
  EXPECT_TRUE(graph.index().owners(name, key("old")).empty());
  EXPECT_EQ(graph.index().owners(name, key("new")), std::vector{node(1)});
  graph.upsert(node(1), {"P"}, {{"email", S("shared")}});
  // Node 1 joins behind node 2: owners stand in the order they arrived, not in id order.
  EXPECT_EQ(graph.index().owners(name, key("shared")), (std::vector{node(2), node(1)}));

  // Losing the label, or the value becoming null, drops the node from the index.
  graph.upsert(node(1), {"Q"}, {{"email", S("shared")}});
  EXPECT_EQ(graph.index().owners(name, key("shared")), std::vector{node(2)});
  graph.upsert(node(2), {"P"}, {{"email", Null()}});
  EXPECT_TRUE(graph.index().owners(name, key("shared")).empty());

  graph.upsert(node(3), {"P"}, {{"email", S("t")}});
  graph.tombstone(node(3));
  EXPECT_EQ(ok("P", {{"email", S("t")}}), UniqueProbe::free());

  // Pairs never probed get no index from staging.
  graph.upsert(node(4), {"R"}, {{"email", S("r")}});
  EXPECT_EQ(graph.index().index_count(), 1u);
  EXPECT_EQ(graph.scans(), 1);
}

TEST_F(UniqueProbeTest, ClearAndScanFailures) {
  graph.put_unindexed(node(1), {"P"}, {{"email", S("a")}});
  ASSERT_EQ(ok("P", {{"email", S("a")}}), UniqueProbe::held(node(1)));
  graph.index().clear();
  EXPECT_EQ(graph.index().index_count(), 0u);
  // Clearing forgets the index but not the graph's nodes, so this probe has to scan again, which
  // brings the count to two.
  EXPECT_EQ(ok("P", {{"email", S("a")}}), UniqueProbe::held(node(1)));
  EXPECT_EQ(graph.scans(), 2);

  // A failed build leaves the index as it was: the built pair still answers, the new one is absent.
  graph.fail_scans(core::StorageError::object_store("boom"));
  auto failed = probe("P", {{"name", S("a")}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core::StorageError::object_store("boom"));
  EXPECT_EQ(graph.index().index_count(), 1u);
  // Scans still fail at this point, so a correct answer proves that a built index is read without
  // one.
  EXPECT_EQ(ok("P", {{"email", S("a")}}), UniqueProbe::held(node(1)));
}

// ---- The index as the writer session holds it.

TEST(SessionUniqueIndex, StagingUpdatesBuiltIndexesAndDroppingTheBatchClearsThem) {
  SessionFixture f;
  WriterSession s = f.open();
  const UniqueIndexName name{"Person", {"email"}};
  const UniqueKey key = *unique_key_of_value(S("a@x"));
  // An empty index is installed by hand because staging updates indexes that exist and creates
  // none.
  s.unique_index().install(name, UniqueKeyIndex{});

  ASSERT_TRUE(s.stage_node_upsert(node(1), "Person", core::NodeWriteRecord{{{"email", S("a@x")}}, 0, {}}));
  ASSERT_TRUE(s.stage_node_upsert(node(2), "Robot", core::NodeWriteRecord{{{"email", S("a@x")}}, 0, {}}));
  EXPECT_EQ(s.unique_index().owners(name, key), std::vector{node(1)});

  // Truncating to the current size drops nothing and keeps the index; dropping writes clears it.
  s.truncate_staged(2);
  EXPECT_EQ(s.unique_index().index_count(), 1u);
  s.truncate_staged(1);
  EXPECT_EQ(s.staged().size(), 1u);
  // The index is dropped whole rather than rolled back to the one write that remains.
  EXPECT_EQ(s.unique_index().index_count(), 0u);

  s.unique_index().install(name, UniqueKeyIndex{});
  // Discarding staged writes leaves the next LSN alone, so the following write gets the number it
  // would have had without the discard.
  const std::uint64_t next = s.next_lsn();
  s.discard_staged();
  EXPECT_TRUE(s.staged().empty());
  EXPECT_EQ(s.unique_index().index_count(), 0u);
  EXPECT_EQ(s.next_lsn(), next);
  EXPECT_EQ(*s.stage_node_upsert(node(3), "Person", {}), next);
}

}  // namespace
}  // namespace korvel::storage::testing
