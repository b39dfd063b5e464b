/*
 * Checks Snapshot::scan_label against small worlds whose nodes have versions in the memtable, in
 * tables and in a staged batch. Each test adds versions with chosen lsns to a ReadWorld, takes a
 * snapshot and scans it; the version with the highest lsn decides a node's labels and properties,
 * and a tombstone that wins removes the node. Some tests name the expected ids, others hold one
 * scan against another that must agree: before and after a flush, or one label against the scan of
 * every node. Snapshots are taken after the writes they have to show.
 */
#include <gtest/gtest.h>

#include "korvel/read/node_versions.h"
#include "korvel/read/read_deadline.h"
#include "read_world.h"

namespace korvel::read {
namespace {

using core::PropertyValue;
using core::StatScalar;
using testing::dead;
using testing::live;
using testing::nid;
using testing::props;
using testing::ReadWorld;

// Reduces a scan to the first byte of each id, the part that tells these nodes apart, and keeps
// the scan's order so that comparisons check it too. A failed scan is reported here and then gives
// an empty list, so a test that expects no ids still fails.
std::vector<std::string> ids_of(const core::StorageResult<std::vector<NodeView>>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  std::vector<std::string> out;
  if (r)
    for (const auto& v : *r) out.push_back(std::to_string(v.id.bytes()[0]));
  return out;
}

TEST(ScanLabel, LastWriteWinsOverMemtableAndTables) {
  ReadWorld w;
  w.add_table({live(nid(1), 1, {"A"}), live(nid(2), 1, {"A"}), live(nid(3), 9, {"A"}), live(nid(4), 1, {"A"}),
               live(nid(6), 3, {"A"}, props({{"v", PropertyValue::str("table")}}))});
  w.add_table({live(nid(7), 1, {"B"}), live(nid(8), 1, {})});
  w.commit(live(nid(2), 2, {"B"}));  // relabelled: no longer A
  w.commit(dead(nid(3), 5));         // older than the table row: the row stays
  w.commit(dead(nid(4), 5));
  w.commit(live(nid(5), 1, {"A"}));
  w.commit(live(nid(6), 3, {"A"}, props({{"v", PropertyValue::str("memtable")}})));  // equal lsn: memtable
  auto snap = w.snapshot();
  // Node 3 stays because its row at lsn 9 beats the tombstone at 5, while node 4's row at 1 loses
  // to a tombstone of the same lsn; node 2 is now B.
  EXPECT_EQ(ids_of(snap->scan_label("A")), (std::vector<std::string>{"1", "3", "5", "6"}));
  EXPECT_EQ(ids_of(snap->scan_label("a")), std::vector<std::string>{});
  // No label: every live node, unlabelled ones included, in id order.
  EXPECT_EQ(ids_of(snap->scan_label(std::nullopt, std::nullopt, {})),
            (std::vector<std::string>{"1", "2", "3", "5", "6", "7", "8"}));
  auto six = snap->scan_label("A");
  EXPECT_EQ(six->back().properties.at("v"), PropertyValue::str("memtable"));
}

// Memtable versions newer than every row of a table answer for their ids without that table's rows;
// the ids they do not replace are still read from it.
TEST(ScanLabel, MemtableVersionsNewerThanATableReplaceItsRows) {
  ReadWorld w;
  // The table's highest lsn is 3 and the memtable's versions start at 4, so none of the rows for
  // nodes 1 to 3 can win.
  w.add_table({live(nid(1), 1, {"A"}, props({{"v", PropertyValue::str("table")}})), live(nid(2), 2, {"A"}),
               live(nid(3), 3, {"A"}), live(nid(4), 3, {"A"}, props({{"v", PropertyValue::str("kept")}}))});
  w.commit(live(nid(1), 4, {"A"}, props({{"v", PropertyValue::str("memtable")}})));
  w.commit(dead(nid(2), 5));
  w.commit(live(nid(3), 6, {"B"}));
  auto snap = w.snapshot();
  auto scanned = snap->scan_label("A");
  EXPECT_EQ(ids_of(scanned), (std::vector<std::string>{"1", "4"}));
  if (scanned && scanned->size() == 2) {
    EXPECT_EQ(scanned->front().properties.at("v"), PropertyValue::str("memtable"));
    EXPECT_EQ(scanned->back().properties.at("v"), PropertyValue::str("kept"));
  }
  const std::vector<core::NodeId> ids{nid(1), nid(2), nid(3), nid(4)};
  auto versions = snap->versions_by_id(ids);
  ASSERT_TRUE(versions.has_value()) << versions.error().display();
  EXPECT_EQ(versions->at(nid(1)).view->properties.at("v"), PropertyValue::str("memtable"));
  // A tombstone is reported as an entry without a view; at() would throw if the id were left out.
  EXPECT_FALSE(versions->at(nid(2)).view.has_value());
  EXPECT_TRUE(versions->at(nid(3)).view->labels.contains("B"));
  EXPECT_FALSE(versions->at(nid(3)).view->labels.contains("A"));
  EXPECT_EQ(versions->at(nid(4)).view->properties.at("v"), PropertyValue::str("kept"));
}

TEST(ScanLabel, NodesStagedAfterCommittedEdgesAreSeen) {
  ReadWorld w;
  w.commit(live(nid(1), 1, {"A"}));
  // Edge keys are written between the node writes, so the scan must get past them to the later
  // nodes rather than stop at the first edge.
  w.commit_edge_key(nid(1), nid(3), 2);
  w.commit(live(nid(3), 3, {"A"}));
  w.stage_edge_key(nid(3), nid(1), 4);
  w.stage(live(nid(2), 5, {"A"}));
  w.stage(dead(nid(3), 6));
  auto snap = w.snapshot();
  EXPECT_EQ(ids_of(snap->scan_label("A")), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ids_of(snap->scan_label(std::nullopt, std::nullopt, {})), (std::vector<std::string>{"1", "2"}));
}

TEST(ScanLabel, PredicatesAndProjectionGiveTheSameAnswerBeforeAndAfterAFlush) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> projection;
    std::vector<PropertyPredicate> predicates;
  };
  const std::vector<Case> cases = {
      {"all", std::nullopt, {}},
      {"projected", std::vector<std::string>{"name"}, {}},
      {"empty projection", std::vector<std::string>{}, {}},
      {"predicate outside projection", std::vector<std::string>{"name"},
       {compare_predicate(PredicateOp::Ge, "age", StatScalar::int64(30))}},
      {"predicate, empty projection", std::vector<std::string>{},
       {compare_predicate(PredicateOp::Eq, "name", StatScalar::utf8("bo"))}},
      {"int literal against float", std::nullopt, {compare_predicate(PredicateOp::Eq, "age", StatScalar::int64(41))}},
      {"is null", std::nullopt, {is_null_predicate("age")}},
      {"in", std::nullopt, {in_predicate("name", {StatScalar::utf8("al"), StatScalar::utf8("cy")})}},
  };
  // The ages cover an integer, a float and a missing value; node 5 shares the name al with node 1
  // but not its label, so the scans with and without a label can differ.
  auto populate = [](ReadWorld& w) {
    w.commit(live(nid(1), 1, {"P"}, props({{"name", PropertyValue::str("al")}, {"age", PropertyValue::i64(25)}})));
    w.commit(live(nid(2), 2, {"P"}, props({{"name", PropertyValue::str("bo")}, {"age", PropertyValue::i64(35)}})));
    w.commit(live(nid(3), 3, {"P"}, props({{"name", PropertyValue::str("cy")}, {"age", PropertyValue::f64(41.0)}})));
    w.commit(live(nid(4), 4, {"P"}, props({{"name", PropertyValue::str("di")}})));
    w.commit(live(nid(5), 5, {"Q"}, props({{"name", PropertyValue::str("al")}})));
  };
  for (const auto& c : cases) {
    ReadWorld before, after;
    populate(before);
    populate(after);
    // Groups of two rows spread the five nodes over at least three row groups, so the predicates
    // meet more than one group.
    after.flush({.row_group_rows = 2});
    for (std::optional<std::string_view> label : {std::optional<std::string_view>("P"), std::optional<std::string_view>()}) {
      auto a = before.snapshot()->scan_label(label, c.projection, c.predicates);
      auto b = after.snapshot()->scan_label(label, c.projection, c.predicates);
      ASSERT_TRUE(a && b) << c.what;
      EXPECT_EQ(*a, *b) << c.what;
      if (c.projection && c.projection->empty()) {
        // The empty projection holds even where a predicate had to read name: the property is used
        // for the test and left out of the answer.
        for (const auto& v : *a) EXPECT_TRUE(v.properties.empty()) << c.what;
      }
    }
  }
}

TEST(ScanLabel, AMemtableVersionFailingThePredicatesHidesAPassingTableRow) {
  ReadWorld w;
  w.add_table({live(nid(1), 1, {"P"}, props({{"age", PropertyValue::i64(50)}}))});
  w.commit(live(nid(1), 2, {"P"}, props({{"age", PropertyValue::i64(5)}})));
  const std::vector<PropertyPredicate> adult = {compare_predicate(PredicateOp::Ge, "age", StatScalar::int64(18))};
  // The newest version is chosen before the predicate is applied: at lsn 2 the age is 5, which
  // fails 18. Filtering first would drop that version and let the outdated 50 through.
  EXPECT_TRUE(w.snapshot()->scan_label("P", std::nullopt, adult)->empty());
}

TEST(ScanLabel, ScopedTablesReadTypedColumnsAndCarryTheirScope) {
  ReadWorld w;
  w.declare_label(core::LabelDef{"P", {core::PropertyDefRepr{"age", core::DataType::of(core::DataTypeKind::Int64)}}});
  w.add_table({live(nid(1), 1, {}, props({{"age", PropertyValue::i64(7)}, {"x", PropertyValue::boolean(true)}}))},
              {.scope = "P"});
  auto got = w.snapshot()->scan_label("P");  // a row without labels carries the scope
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().labels, LabelSet{"P"});
  EXPECT_EQ(got->front().properties.at("age"), PropertyValue::i64(7));
  EXPECT_EQ(got->front().properties.at("x"), PropertyValue::boolean(true));
}

// A scan of one label reads only the versions of nodes that carry it somewhere (label side-cars,
// the memtable's label index); nodes that gained or lost the label in a newer table, the memtable
// or the staged batch must still come out as the scan of every node has them, whether the
// side-cars are there, missing, or disagree with their descriptors.
TEST(ScanLabel, OneLabelAnswersAsTheScanOfEveryNodeFiltered) {
  // Written leaves the side-car as made, Missing deletes its object while the descriptor still
  // names it, Disagreeing changes a count in the descriptor, and None builds no side-car.
  enum class Sidecars { Written, Missing, Disagreeing, None };
  for (Sidecars sidecars : {Sidecars::Written, Sidecars::Missing, Sidecars::Disagreeing, Sidecars::None}) {
    ReadWorld w;
    testing::TableOptions options{.label_index = sidecars != Sidecars::None};
    auto& first = w.add_table({live(nid(1), 1, {"A"}), live(nid(2), 1, {"A"}), live(nid(3), 1, {"B"}),
                               live(nid(4), 1, {"A"}), live(nid(6), 1, {}), live(nid(8), 1, {"A", "B"})},
                              options);
    if (sidecars == Sidecars::Missing) {
      ASSERT_TRUE(w.memory().delete_object(store::ObjectPath::from_text("g/" + first.label_index_->path_)).has_value());
    }
    if (sidecars == Sidecars::Disagreeing) first.label_index_->per_label_counts_.front().count_ += 1;
    w.add_table({live(nid(2), 2, {"B"}), live(nid(5), 2, {"A"}), live(nid(6), 2, {"A"}),
                 live(nid(8), 2, {"B"}, props({{"v", PropertyValue::i64(2)}}))},
                options);
    w.commit(live(nid(3), 3, {"A"}));  // gains A in the memtable
    w.commit(dead(nid(4), 3));
    w.commit(live(nid(5), 3, {"B"}));  // loses A in the memtable
    w.commit(live(nid(1), 3, {"A"}, props({{"v", PropertyValue::i64(1)}})));
    w.commit(live(nid(9), 3, {"A"}));
    w.stage(live(nid(7), 4, {"A"}));
    w.stage(live(nid(9), 5, {"B"}));  // loses A in the staged batch
    auto snap = w.snapshot();
    const std::vector<PropertyPredicate> has_v = {is_not_null_predicate("v")};
    // The reference scan, which has no label to select by; filtering it by has_label gives the ids
    // that the scan of one label must return.
    auto every = snap->scan_label(std::nullopt, std::nullopt, {});
    ASSERT_TRUE(every.has_value()) << every.error().display();
    for (const char* label : {"A", "B", "C"}) {
      std::vector<std::string> want;
      for (const auto& v : *every)
        if (v.has_label(label)) want.push_back(std::to_string(v.id.bytes()[0]));
      EXPECT_EQ(ids_of(snap->scan_label(label)), want) << label;
    }
    // Fixed ids as well, since both scans could go wrong alike. Node 1 keeps A, 3 gains it in the
    // memtable, 6 in the second table and 7 when staged; 2 and 8 lose it to the second table, 5 to
    // the memtable, 9 to the staged batch, and 4 is dead.
    EXPECT_EQ(ids_of(snap->scan_label("A")), (std::vector<std::string>{"1", "3", "6", "7"}));
    EXPECT_EQ(ids_of(snap->scan_label("B")), (std::vector<std::string>{"2", "5", "8", "9"}));
    // Of the B nodes only 8 has v, which the predicate must read although the projection returns
    // nothing.
    EXPECT_EQ(ids_of(snap->scan_label("B", std::vector<std::string>{}, has_v)), (std::vector<std::string>{"8"}));
    auto projected = snap->scan_label("A", std::vector<std::string>{"v"}, has_v);
    ASSERT_TRUE(projected.has_value());
    ASSERT_EQ(projected->size(), 1u);
    EXPECT_EQ(projected->front().properties, props({{"v", PropertyValue::i64(1)}}));
  }
}

TEST(ScanLabel, FailuresEndTheScan) {
  ReadWorld w;
  w.commit_raw(nid(1), 1, "{\"properties\":");
  auto got = w.snapshot()->scan_label("A");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<core::StorageError::Json>());

  ReadWorld w2;
  w2.add_table({live(nid(1), 1, {"A"})});
  auto snap = w2.snapshot();
  // Already a second past when set, so the outcome does not depend on how fast the scan runs.
  ScopedReadDeadline deadline(ReadClock::now() - std::chrono::seconds(1));
  got = snap->scan_label("A");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<core::StorageError::Timeout>());
}

}  // namespace
}  // namespace korvel::read
