/*
 * Checks the two property lookups of a snapshot: one returns every matching node, the other a
 * single node. Both can be answered from index side-cars stored beside the tables or by scanning,
 * and the single-node form can also use a cached value map. Most tests build a small world of
 * tables and memtable writes, note the profile counters, run lookups, and then compare both the
 * answers and the counters. The counters matter because the two roads often give the same answer.
 * The last test runs the same lookups through a session and its own flush.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/core/profile.h"
#include "korvel/core/runtime_value.h"
#include "korvel/storage/writer_session.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/table/flush.h"
#include "korvel/table/index_sidecar.h"
#include "read_world.h"
#include "session_world.h"

namespace korvel::read {
namespace {

using core::NodeId;
using core::PropertyValue;
using core::RuntimeValue;
using testing::dead;
using testing::live;
using testing::nid;
using testing::props;
using testing::ReadWorld;
using testing::SessionWorld;
using testing::Version;

RuntimeValue text(std::string s) { return RuntimeValue::string(std::move(s)); }

// A failed lookup is recorded as a test failure and then yields an empty list, so an error cannot
// pass for a case that expects no nodes.
std::vector<NodeId> ids_of(const core::StorageResult<std::vector<NodeView>>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  std::vector<NodeId> out;
  if (r)
    for (const auto& v : *r) out.push_back(v.id);
  return out;
}

// An error and an absent node both come back as nullopt, but the error has already failed the test
// by then.
std::optional<NodeId> id_of(const core::StorageResult<NodeAnswer>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r || !*r) return std::nullopt;
  return (*r)->id;
}

// Index side-cars as the flush writes them beside a table: every upserted row whose property is
// text, whatever its labels. `stored` false lists the side-car without writing the object, so a
// read of it would fail.
struct Sidecars {
  std::vector<std::string> equality;
  std::vector<std::string> unique;
  bool stored = true;
};

// Adds the table and then attaches side-cars to its descriptor. The descriptor is returned by
// reference so that a caller can go on changing it, as the label count cases do.
core::SstDescriptor& add_indexed_table(ReadWorld& w, std::vector<Version> versions, const Sidecars& sidecars,
                                       testing::TableOptions options = {}) {
  // Sorting first means the ids gathered under one text value are in ascending order in the
  // equality side-car.
  std::sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) { return a.id < b.id; });
  core::SstDescriptor& d = w.add_table(versions, options);
  auto texts = [&](const std::string& property, auto&& add) {
    for (const auto& v : versions) {
      auto it = v.properties.find(property);
      // Tombstones and rows without the property leave no entry, and the next check drops values
      // that are not text. Labels are not looked at, so a side-car can name nodes that lack the
      // label being looked up.
      if (v.tombstone || it == v.properties.end()) continue;
      if (const auto* s = it->second.get_if<std::string>()) add(*s, v.id);
    }
  };
  // The path is the table's own path plus the kind and the property, such as ".eq.k" or ".uq.k",
  // which the damage test expects to see in error messages.
  auto place = [&](const std::string& kind, const std::string& property, base::Bytes bytes) {
    std::string path = d.path_ + "." + kind + "." + property;
    if (sidecars.stored) w.put(path, std::move(bytes));
    return path;
  };
  for (const auto& p : sidecars.equality) {
    table::EqualityIndexEntries entries;
    texts(p, [&](const std::string& s, const NodeId& id) { entries[s].push_back(id); });
    d.equality_property_indices_.push_back({p, place("eq", p, table::encode_equality_sidecar(entries)), 0, 0});
  }
  for (const auto& p : sidecars.unique) {
    table::UniqueIndexEntries entries;
    // A unique side-car holds one id per value. If two rows of a table share a text, the later one
    // replaces the earlier, which after the sort is the larger id.
    texts(p, [&](const std::string& s, const NodeId& id) { entries.insert_or_assign(s, id); });
    d.unique_property_indices_.push_back({p, place("uq", p, table::encode_unique_sidecar(entries)), 0, 0});
  }
  return d;
}

// A snapshot carrying the session's lookup cache, optionally over staged writes.
std::unique_ptr<Snapshot> snapshot(ReadWorld& w, std::shared_ptr<PropertyLookupCache> lookups,
                                   const std::vector<Version>& staged = {}) {
  // The cache travels in the read handles and belongs to the caller as well, so several snapshots
  // can share one map and the test can inspect it afterwards.
  storage::ReadHandles handles;
  handles.table_memo = std::move(lookups);
  auto manifest = std::make_shared<const core::Manifest>(w.manifest());
  std::vector<storage::StagedMemOp> ops;
  for (const auto& v : staged) ops.push_back(storage::StagedMemOp{storage::MemKey::node(v.id), v.lsn, w.op_of(v)});
  // Staged writes need the other builder, and the choice has an effect beyond visibility: a
  // snapshot over staged writes exposes no lookup cache, as a later test checks.
  auto state = ops.empty() ? storage::build_snapshot(manifest, w.memtable().view(), handles)
                           : storage::build_snapshot_with_staged(manifest, manifest->label_dict_, w.memtable().view(),
                                                                 ops, handles);
  return std::make_unique<Snapshot>(w.store(), "g", std::move(state));
}

// Profiling is on for these tests, so the road a lookup took shows in the profile table.
class PropertyLookup : public ::testing::Test {
 protected:
  // The variable is set before the switch is reset, so that the reset switch finds the new value;
  // TearDown keeps the same order to turn profiling off again.
  void SetUp() override {
    setenv("KORVEL_PROFILE_DUMP", "1", 1);
    core::detail::reset_profile_switch_for_test();
  }
  void TearDown() override {
    unsetenv("KORVEL_PROFILE_DUMP");
    core::detail::reset_profile_switch_for_test();
  }
  // A name that has not been sampled yet is absent from the table and counts as 0, so the first
  // lookup of a run needs no special case.
  static std::uint64_t samples(std::string_view name) {
    auto table = core::profile_table_snapshot();
    auto it = table.find(name);
    return it == table.end() ? 0 : it->second.count_;
  }
  // How often each form ran, and how often it took the side-car road.
  struct Roads {
    // The side-car counters come on top of the plain ones: a lookup by side-car raises both `many`
    // and `many_sidecar`, while one by scan raises `many` alone.
    std::uint64_t many, many_sidecar, one, one_sidecar;
    friend bool operator==(const Roads&, const Roads&) = default;
  };
  // Tests take this before and after their lookups and compare the difference, so samples left by
  // earlier lookups do no harm.
  static Roads roads() {
    return {samples("Snapshot::lookup_nodes_by_property"), samples("Snapshot::lookup_nodes_by_property.sidecar"),
            samples("Snapshot::lookup_node_by_property"), samples("Snapshot::lookup_node_by_property.sidecar")};
  }
};

// The check may answer true for a table without the label, but a false answer lets a lookup skip
// the table. It therefore has to answer true whenever scope and counts cannot rule the label out.
TEST(NodeTableMayHoldLabel, ScopeThenLabelCounts) {
  core::Manifest m;
  const std::uint32_t a = m.label_dict_.intern("A");
  const std::uint32_t b = m.label_dict_.intern("B");
  auto table = [](std::string scope, std::optional<std::vector<core::LabelCount>> counts) {
    core::SstDescriptor d;
    d.scope_ = std::move(scope);
    if (counts) d.label_index_ = core::LabelIndexDescriptor{"p", 0, 0, 0, *counts};
    return d;
  };
  struct Case {
    const char* what;
    core::SstDescriptor table;
    const char* label;
    bool expected;
  };
  // A scope that is set decides alone: scope "B" rejects A even though A is counted 5 times. With
  // an empty scope the counts decide, and missing or empty counts rule nothing out. Where a label
  // has several pairs, one non-zero count is enough, as with 0 and then 4.
  const std::vector<Case> cases = {
      {"scope is the label", table("A", std::nullopt), "A", true},
      {"scope is another label", table("B", {{{a, 5}}}), "A", false},
      {"scope compared by bytes", table("a", std::nullopt), "A", false},
      {"no label index", table("", std::nullopt), "A", true},
      {"empty label counts", table("", std::vector<core::LabelCount>{}), "A", true},
      {"label not in the dictionary", table("", {{{a, 1}}}), "Zed", false},
      {"label counted", table("", {{{b, 2}, {a, 1}}}), "A", true},
      {"a zero count does not count", table("", {{{a, 0}, {b, 3}}}), "A", false},
      {"a later non-zero pair still counts", table("", {{{a, 0}, {a, 4}}}), "A", true},
  };
  for (const auto& c : cases) {
    // The table under test sits at index 1 behind a default descriptor, so the answer has to come
    // from the index passed in and not from the first table.
    m.ssts_ = {core::SstDescriptor{}, c.table};
    EXPECT_EQ(node_table_may_hold_label(m, 1, c.label), c.expected) << c.what;
  }
}

TEST_F(PropertyLookup, SidecarsAnswerOnlyWhenEveryTableThatMayHoldTheLabelHasOne) {
  // Each table holds one node named "a"; the memtable holds n9 of label A named "a".
  struct Table {
    std::string scope;
    std::string label;  // of the table's node
    std::optional<std::vector<std::pair<std::string, std::uint64_t>>> counts;
    bool indexed;
    bool stored = true;  // false: the side-cars are listed but absent, so reading one fails
  };
  struct Case {
    const char* what;
    std::vector<Table> tables;
    bool sidecar_road;
    std::vector<NodeId> many;
  };
  // One kept table without an index sends the whole lookup to a scan, since its matches would
  // otherwise be missed. Tables ruled out by scope or counts do not matter, indexed or not. The
  // two cases with absent side-car objects also prove that a table ruled out is not read at all,
  // because reading one would fail the lookup.
  const std::vector<Case> cases = {
      {"one indexed table", {{"", "A", std::nullopt, true}}, true, {nid(1), nid(9)}},
      {"a kept table lacks the index",
       {{"", "A", std::nullopt, true}, {"", "A", std::nullopt, false}},
       false,
       {nid(1), nid(2), nid(9)}},
      {"an unindexed table scoped to another label is not kept",
       {{"", "A", std::nullopt, true}, {"B", "B", std::nullopt, false}},
       true,
       {nid(1), nid(9)}},
      {"no table may hold the label by scope", {{"B", "B", std::nullopt, true, false}}, true, {nid(9)}},
      {"no table may hold the label by its counts",
       {{"", "B", {{{"B", 1}, {"A", 0}}}, true, false}},
       true,
       {nid(9)}},
      {"counted label keeps the table", {{"", "A", {{{"A", 1}}}, true}}, true, {nid(1), nid(9)}},
      {"empty counts keep the table", {{"", "A", {{}}, false}}, false, {nid(1), nid(9)}},
  };
  for (const auto& c : cases) {
    ReadWorld w;
    w.commit(live(nid(9), 20, {"A"}, props({{"name", PropertyValue::str("a")}})));
    // Ids follow the order of the tables, so the first table holds n1 and the second n2; the
    // expected lists rely on this.
    std::uint8_t n = 1;
    for (const auto& t : c.tables) {
      Sidecars sidecars{{}, {}, t.stored};
      if (t.indexed) sidecars = {{"name"}, {"name"}, t.stored};
      auto& d = add_indexed_table(w, {live(nid(n++), 1, {t.label}, props({{"name", PropertyValue::str("a")}}))},
                                  sidecars, {t.scope});
      if (t.counts) {
        // Counts are written by label name in the cases and interned here, because each case has
        // its own world and so its own label dictionary.
        d.label_index_ = core::LabelIndexDescriptor{};
        for (const auto& [label, count] : *t.counts)
          d.label_index_->per_label_counts_.push_back({w.manifest().label_dict_.intern(label), count});
      }
    }
    // Each case gets a new cache, so a value map kept by one case cannot answer the single-node
    // lookup of the next.
    auto snap = snapshot(w, std::make_shared<PropertyLookupCache>());

    const Roads before = roads();
    EXPECT_EQ(ids_of(snap->lookup_nodes_by_property("A", "name", text("a"))), c.many) << c.what;
    // n9 has the greatest lsn on the unique road and is the last match of a scan.
    EXPECT_EQ(id_of(snap->lookup_node_by_property("A", "name", text("a"))), nid(9)) << c.what;
    const std::uint64_t d = c.sidecar_road ? 1 : 0;
    // Each form ran exactly once, so its plain counter rises by 1 and its side-car counter by 1 or
    // 0; comparing all four at once also catches a form that took the wrong road.
    EXPECT_EQ(roads(), (Roads{before.many + 1, before.many_sidecar + d, before.one + 1, before.one_sidecar + d}))
        << c.what;
  }
}

// A side-car tells only what a table held when it was written. Its ids are therefore candidates,
// and each must still be checked against the newest version of the node for label, value and
// deletion.
TEST_F(PropertyLookup, SidecarCandidatesAreConfirmedAgainstNewerWrites) {
  ReadWorld w;
  auto named = [](std::string s) { return props({{"name", PropertyValue::str(std::move(s))}}); };
  add_indexed_table(w,
                    {live(nid(1), 1, {"A"}, named("a")), live(nid(2), 2, {"A"}, named("a")),
                     live(nid(3), 3, {"B"}, named("a")), live(nid(4), 4, {"A"}, named("a")),
                     live(nid(5), 5, {"A"}, named("b"))},
                    {{"name"}, {}});
  add_indexed_table(w, {live(nid(1), 6, {"A"}, named("a"))}, {{"name"}, {}});
  w.commit(live(nid(1), 10, {"A"}, named("a")));  // the same node in both tables and the memtable
  w.commit(live(nid(2), 11, {"A"}, named("z")));  // changed after the flush
  w.commit(dead(nid(4), 12));                     // tombstoned after the flush
  w.commit(live(nid(6), 13, {"A"}, named("a")));  // not flushed yet

  struct Case {
    const char* label;
    RuntimeValue value;
    std::vector<NodeId> expected;
  };
  // For A and "a" the side-cars offer n1 to n4, with n1 in both tables. n2 now holds "z", n3 has
  // label B and n4 is deleted, so n1 remains, listed once, and n6 joins from the memtable. Text is
  // matched exactly, without folding case or trimming spaces.
  const std::vector<Case> cases = {
      {"A", text("a"), {nid(1), nid(6)}},
      {"A", text("z"), {nid(2)}},
      {"B", text("a"), {nid(3)}},
      {"A", text("b"), {nid(5)}},
      {"A", text("A"), {}},
      {"A", text(" a"), {}},
      {"A", text("a "), {}},
      {"Zed", text("a"), {}},
  };
  // With caches each table's side-car is decoded once and kept; later rounds answer alike from it,
  // and still see the memtable as it is.
  for (auto caches : {std::shared_ptr<CacheSet>(), CacheSet::build(1 << 20, 1 << 20)}) {
    auto snap = w.snapshot(caches);
    for (int round = 0; round < 2; ++round) {
      const Roads before = roads();
      for (const auto& c : cases)
        EXPECT_EQ(ids_of(snap->lookup_nodes_by_property(c.label, "name", c.value)), c.expected)
            << c.label << " " << c.value.debug() << " round " << round << (caches ? " cached" : "");
      // The second round counts as side-car lookups too, so a decoded side-car served from the
      // cache is still reported as the side-car road.
      EXPECT_EQ(roads().many_sidecar, before.many_sidecar + cases.size());
    }
    if (caches) {
      // Two tables with one equality side-car each give two entries. Two misses over 16 lookups
      // show that each side-car was loaded once and then reused.
      EXPECT_EQ(caches->derived().size(), 2u);
      EXPECT_EQ(caches->derived().misses(), 2u);
    }
  }
  // A write after the side-cars were kept is seen by the next snapshot.
  auto caches = CacheSet::build(1 << 20, 1 << 20);
  // This first lookup fills the cache, so the one after the commit has to combine kept side-cars
  // with a newer memtable.
  ASSERT_EQ(ids_of(w.snapshot(caches)->lookup_nodes_by_property("A", "name", text("a"))),
            (std::vector<NodeId>{nid(1), nid(6)}));
  w.commit(live(nid(7), 14, {"A"}, named("a")));
  EXPECT_EQ(ids_of(w.snapshot(caches)->lookup_nodes_by_property("A", "name", text("a"))),
            (std::vector<NodeId>{nid(1), nid(6), nid(7)}));
}

TEST_F(PropertyLookup, UniqueRoadPrefersTheGreaterLsnThenTheSmallerId) {
  struct Case {
    const char* what;
    std::uint64_t lsn1, lsn2;  // of n1 (second table) and n2 (first table)
    NodeId expected;
  };
  // n2 is in the table added first and n1 in the one added second. With lsns 3 and 5 the earlier
  // table wins, so the order of the tables alone does not decide; with 5 and 5 the smaller id
  // breaks the tie.
  const std::vector<Case> cases = {
      {"greater lsn on the larger id", 3, 5, nid(2)},
      {"greater lsn on the smaller id", 7, 5, nid(1)},
      {"equal lsns: the smaller id", 5, 5, nid(1)},
  };
  for (const auto& c : cases) {
    ReadWorld w;
    const auto email = props({{"email", PropertyValue::str("x@y")}});
    add_indexed_table(w, {live(nid(2), c.lsn2, {"P"}, email)}, {{}, {"email"}});
    add_indexed_table(w, {live(nid(1), c.lsn1, {"P"}, email)}, {{}, {"email"}});
    const Roads before = roads();
    EXPECT_EQ(id_of(w.snapshot()->lookup_node_by_property("P", "email", text("x@y"))), c.expected) << c.what;
    // Shows that the answer came from the unique side-cars, since a scan could pick the same node
    // by a different rule.
    EXPECT_EQ(roads().one_sidecar, before.one_sidecar + 1) << c.what;
  }
}

TEST_F(PropertyLookup, OtherValuesScanAndCompareByKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // n4 has the value under another property and n8 under another label, so neither may match 42.
  // n3 stores an explicit null, which a lookup of null finds, while n4, which lacks `v`, is not
  // found by it.
  const std::vector<Version> nodes = {
      live(nid(1), 1, {"A"}, props({{"v", PropertyValue::str("42")}})),
      live(nid(2), 2, {"A"}, props({{"v", PropertyValue::f64(1.0)}})),
      live(nid(3), 3, {"A"}, props({{"v", PropertyValue::null()}})),
      live(nid(4), 4, {"A"}, props({{"w", PropertyValue::i64(42)}})),
      live(nid(5), 5, {"A"}, props({{"v", PropertyValue::i64(42)}})),
      live(nid(6), 6, {"A"}, props({{"v", PropertyValue::boolean(true)}})),
      live(nid(7), 7, {"A"}, props({{"v", PropertyValue::list({PropertyValue::i64(1)})}})),
      live(nid(8), 8, {"B"}, props({{"v", PropertyValue::i64(42)}})),
  };
  struct Case {
    RuntimeValue value;
    std::vector<NodeId> many;
    std::optional<NodeId> one;
  };
  // Kinds are kept apart: the text "42" finds n1 and the integer 42 finds n5. Inside a list the
  // comparison stays strict in both forms, so [1.0] does not match the stored [1].
  const std::vector<Case> cases = {
      {RuntimeValue::integer(42), {nid(5)}, nid(5)},
      {text("42"), {nid(1)}, nid(1)},
      // The many-node form compares strictly; the single-node form pushes the number into the scan,
      // where an integer and a float compare by value.
      {RuntimeValue::integer(1), {}, nid(2)},
      {RuntimeValue::floating(1.0), {nid(2)}, nid(2)},
      {RuntimeValue::floating(nan), {}, std::nullopt},
      {RuntimeValue::null(), {nid(3)}, nid(3)},
      {RuntimeValue::boolean(true), {nid(6)}, nid(6)},
      {RuntimeValue::list({RuntimeValue::integer(1)}), {nid(7)}, nid(7)},
      {RuntimeValue::list({RuntimeValue::floating(1.0)}), {}, std::nullopt},
  };
  // The same nodes are read once from the memtable and once after a flush, because a value has to
  // keep its kind through the table encoding.
  for (const bool flushed : {false, true}) {
    ReadWorld w;
    for (const auto& v : nodes) w.commit(v);
    if (flushed) w.flush();
    auto snap = w.snapshot();
    for (const auto& c : cases) {
      const Roads before = roads();
      EXPECT_EQ(ids_of(snap->lookup_nodes_by_property("A", "v", c.value)), c.many)
          << c.value.debug() << (flushed ? " flushed" : "");
      EXPECT_EQ(id_of(snap->lookup_node_by_property("A", "v", c.value)), c.one)
          << c.value.debug() << (flushed ? " flushed" : "");
      // Only text values open the operation spans.
      const std::uint64_t spans = c.value.kind() == core::RuntimeKind::String ? 1 : 0;
      EXPECT_EQ(roads().many, before.many + spans);
      EXPECT_EQ(roads().one, before.one + spans);
    }
  }
}

// A side-car that cannot be read must end the lookup with an error. Falling back to a scan would
// hide the damage behind a correct answer.
TEST_F(PropertyLookup, UnreadableInputsFailTheLookupInsteadOfScanning) {
  struct Case {
    const char* what;
    std::function<void(ReadWorld&, const core::SstDescriptor&)> damage;
    // Parts of the expected message for each form. They differ for damaged side-cars because the
    // many-node form reads the equality side-car and the single-node form the unique one.
    std::string many_says, one_says;
  };
  // Keeps only the first `keep` bytes of both side-cars, so that one damaged world serves both
  // lookup forms.
  auto overwrite = [](std::size_t keep) {
    return [keep](ReadWorld& w, const core::SstDescriptor& d) {
      for (const auto& path : {d.equality_property_indices_[0].path_, d.unique_property_indices_[0].path_}) {
        // Descriptor paths are relative to the namespace "g". Going to the store directly needs
        // the prefix, while `put` on the world takes the bare path.
        auto got = w.store().store->get(store::ObjectPath::from_text("g/" + path));
        // A failed ASSERT leaves only this lambda and the test body goes on, so the lookups below
        // still run after it.
        ASSERT_TRUE(got.has_value());
        w.put(path, got->bytes.slice(0, keep));
      }
    };
  };
  auto change_byte = [](std::size_t at) {
    return [at](ReadWorld& w, const core::SstDescriptor& d) {
      for (const auto& path : {d.equality_property_indices_[0].path_, d.unique_property_indices_[0].path_}) {
        auto got = w.store().store->get(store::ObjectPath::from_text("g/" + path));
        ASSERT_TRUE(got.has_value());
        std::vector<std::uint8_t> bytes = got->bytes.to_vector();
        // Flips the lowest bit only and keeps the length, so the checksum has to catch what a
        // length check cannot.
        bytes[at] ^= 1;
        w.put(path, base::Bytes::from_vector(std::move(bytes)));
      }
    };
  };
  // Damage names the side-car.
  const std::vector<Case> cases = {
      {"cut inside an entry", overwrite(12), ".eq.k: equality-index bincode decode: side-car of 12 bytes is too short",
       ".uq.k: unique-index bincode decode: side-car of 12 bytes is too short"},
      {"cut inside the magic", overwrite(3), ".eq.k: equality-index bincode decode: entry count cut short",
       ".uq.k: unique-index bincode decode: entry count cut short"},
      {"a changed byte", change_byte(30), ".eq.k: equality-index bincode decode: checksum mismatch",
       ".uq.k: unique-index bincode decode: checksum mismatch"},
      {"object missing",
       [](ReadWorld& w, const core::SstDescriptor& d) {
         for (const auto& path : {d.equality_property_indices_[0].path_, d.unique_property_indices_[0].path_})
           ASSERT_TRUE(w.store().store->delete_object(store::ObjectPath::from_text("g/" + path)));
       },
       "object store error: ", "object store error: "},
      {"memtable record not JSON", [](ReadWorld& w, const core::SstDescriptor&) { w.commit_raw(nid(5), 9, "{"); },
       "json error: ", "json error: "},
  };
  for (const auto& c : cases) {
    ReadWorld w;
    const auto& d =
        add_indexed_table(w, {live(nid(1), 1, {"A"}, props({{"k", PropertyValue::str("a")}}))}, {{"k"}, {"k"}});
    // The damage comes before the snapshot, so the snapshot also sees the raw memtable record that
    // one of the cases commits.
    c.damage(w, d);
    auto snap = w.snapshot();
    auto many = snap->lookup_nodes_by_property("A", "k", text("a"));
    ASSERT_FALSE(many.has_value()) << c.what;
    // Searches for a part of the message, because the full text also carries the table's path in
    // front of the side-car suffix.
    EXPECT_NE(many.error().display().find(c.many_says), std::string::npos) << c.what << ": " << many.error().display();
    auto one = snap->lookup_node_by_property("A", "k", text("a"));
    ASSERT_FALSE(one.has_value()) << c.what;
    EXPECT_NE(one.error().display().find(c.one_says), std::string::npos) << c.what << ": " << one.error().display();
  }
}

TEST_F(PropertyLookup, SingleNodeFormKeepsTheScannedValueMapForLaterLookups) {
  ReadWorld w;
  w.commit(live(nid(1), 1, {"A"}, props({{"email", PropertyValue::str("a")}})));
  w.commit(live(nid(2), 2, {"A"}, props({{"email", PropertyValue::str("b")}})));
  w.commit(live(nid(3), 3, {"A"}, props({{"email", PropertyValue::i64(5)}})));
  w.commit(live(nid(4), 4, {"B"}, props({{"email", PropertyValue::str("c")}})));
  auto cache = std::make_shared<PropertyLookupCache>();

  EXPECT_EQ(id_of(snapshot(w, cache)->lookup_node_by_property("A", "email", text("a"))), nid(1));
  auto stored = cache->find("A", "email");
  ASSERT_NE(stored, nullptr);
  // The scan keeps every text value of the label and property, not only the one asked for, which
  // is why "b" is present. n3 holds an integer and n4 has label B, so both are left out.
  EXPECT_EQ(*stored, (PropertyLookupCache::ValueMap{{"a", nid(1)}, {"b", nid(2)}}));

  // A pair with no text value at all still keeps its (empty) map.
  EXPECT_EQ(id_of(snapshot(w, cache)->lookup_node_by_property("A", "nickname", text("a"))), std::nullopt);
  ASSERT_NE(cache->find("A", "nickname"), nullptr);
  EXPECT_TRUE(cache->find("A", "nickname")->empty());

  // Later lookups of the pair are answered by the map alone, until the session clears it: n2 is
  // found by its old value, and a value the map lacks is absent even though a node now holds it.
  w.commit(live(nid(2), 5, {"A"}, props({{"email", PropertyValue::str("b2")}})));
  w.commit(live(nid(5), 6, {"A"}, props({{"email", PropertyValue::str("e")}})));
  // This snapshot is made after both commits, so the old answers below can only come from the kept
  // map.
  auto snap = snapshot(w, cache);
  const Roads before = roads();
  EXPECT_EQ(id_of(snap->lookup_node_by_property("A", "email", text("b"))), nid(2));
  EXPECT_EQ(id_of(snap->lookup_node_by_property("A", "email", text("e"))), std::nullopt);
  // The same pointer shows that the map was neither rebuilt nor replaced, even after a value it
  // lacks was asked for.
  EXPECT_EQ(cache->find("A", "email"), stored);
  EXPECT_EQ(roads().one, before.one + 2);

  cache->clear();
  // With the map gone the next lookup has to scan again, and so it finds n5, which was committed
  // after the first map was built.
  EXPECT_EQ(id_of(snapshot(w, cache)->lookup_node_by_property("A", "email", text("e"))), nid(5));
}

// Staged writes are private to their snapshot. A shared map built from them would show them to
// other snapshots, and a map built without them would hide them from this one.
TEST_F(PropertyLookup, SnapshotsOverStagedWritesNeitherReadNorFillTheLookupCache) {
  ReadWorld w;
  w.commit(live(nid(1), 1, {"A"}, props({{"email", PropertyValue::str("a")}})));
  auto cache = std::make_shared<PropertyLookupCache>();
  // The map points "a" at n7, which does not exist in this world, so any read of the cache would
  // show up in the answer.
  auto stale = std::make_shared<const PropertyLookupCache::ValueMap>(PropertyLookupCache::ValueMap{{"a", nid(7)}});
  cache->store("A", "email", stale);

  auto snap = snapshot(w, cache, {live(nid(2), 5, {"A"}, props({{"email", PropertyValue::str("a")}}))});
  EXPECT_EQ(snap->property_lookups(), nullptr);
  // Scanned, so the staged node (the last match) answers rather than the cached id.
  EXPECT_EQ(id_of(snap->lookup_node_by_property("A", "email", text("a"))), nid(2));
  // Over a snapshot without staged writes this miss would leave an empty map behind; the last
  // check confirms that nothing was stored here.
  EXPECT_EQ(id_of(snap->lookup_node_by_property("A", "other", text("a"))), std::nullopt);
  EXPECT_EQ(cache->find("A", "email"), stale);
  EXPECT_EQ(cache->find("A", "other"), nullptr);
}

// Person.name is indexed and Person.email unique; the flush writes the side-cars the lookups read.
core::Schema person_schema() {
  // The last two flags are what tell the properties apart: email sets the unique one and name the
  // indexed one.
  const core::PropertyDefRepr name{"name", core::DataType::of(core::DataTypeKind::Utf8), true, false, true};
  const core::PropertyDefRepr email{"email", core::DataType::of(core::DataTypeKind::Utf8), true, true, false};
  core::Schema schema;
  schema.labels_["Person"] = core::LabelDef{"Person", {name, email}};
  return schema;
}

TEST_F(PropertyLookup, BothFormsAgreeBeforeAndAfterARealFlush) {
  SessionWorld w("lookups", person_schema());
  auto person = [](std::string name, std::string email) {
    return core::PropertyMap{{"name", PropertyValue::str(std::move(name))},
                             {"email", PropertyValue::str(std::move(email))}};
  };
  w.upsert(nid(1), "Person", person("ann", "a@x"));
  w.upsert(nid(2), "Person", person("ann", "b@x"));
  // Robot is not declared in the schema and shares the name "ann", so it has to stay out of the
  // Person results while still being found under its own label.
  w.upsert(nid(3), "Robot", person("ann", "r@x"));
  w.commit();

  // `sidecar_roads` is how many of the lookups in one call should use side-cars. It can only be 0
  // or 1, as the many-node form runs once.
  auto check = [&](std::uint64_t sidecar_roads, const char* when) {
    auto snap = w.snapshot();
    const Roads before = roads();
    EXPECT_EQ(ids_of(snap->lookup_nodes_by_property("Person", "name", text("ann"))), (std::vector{nid(1), nid(2)}))
        << when;
    EXPECT_EQ(id_of(snap->lookup_node_by_property("Person", "email", text("b@x"))), nid(2)) << when;
    EXPECT_EQ(id_of(snap->lookup_node_by_property("Robot", "email", text("r@x"))), nid(3)) << when;
    // The flush writes equality side-cars only, so the single-node form always scans here.
    const Roads after = roads();
    EXPECT_EQ(after.many_sidecar - before.many_sidecar, sidecar_roads) << when;
    EXPECT_EQ(after.one_sidecar, before.one_sidecar) << when;
  };
  check(0, "memtable only");  // no node table yet: scans
  w.flush();
  check(1, "flushed");

  // Changes n2 after the flush, so the side-car still lists it under "ann" while its newest
  // version is in the memtable.
  w.upsert(nid(2), "Person", person("bob", "b2@x"));
  w.commit();
  auto snap = w.snapshot();
  // The old name and the old email must both stop matching, although the flushed table still holds
  // them, and the new values must be found from the memtable.
  EXPECT_EQ(ids_of(snap->lookup_nodes_by_property("Person", "name", text("ann"))), (std::vector{nid(1)}));
  EXPECT_EQ(ids_of(snap->lookup_nodes_by_property("Person", "name", text("bob"))), (std::vector{nid(2)}));
  EXPECT_EQ(id_of(snap->lookup_node_by_property("Person", "email", text("b@x"))), std::nullopt);
  EXPECT_EQ(id_of(snap->lookup_node_by_property("Person", "email", text("b2@x"))), nid(2));
}

}  // namespace
}  // namespace korvel::read
