// The scan laid out by column against the scan of views: the same nodes, labels, versions and
// properties, and the same errors.
#include <gtest/gtest.h>

#include <random>

#include "korvel/read/label_scan_columns.h"
#include "korvel/read/read_deadline.h"
#include "read_world.h"

namespace korvel::read {
namespace {

using core::PropertyValue;
using testing::dead;
using testing::live;
using testing::nid;
using testing::props;
using testing::ReadWorld;

// The columns turned back into one view per node.
std::vector<NodeView> views_of(const LabelScanColumns& scan) {
  // Undoes the column layout: each node's labels come from label_sets through the index in
  // node.labels, and its properties from the cells whose row equals its position in scan.nodes.
  std::vector<NodeView> views;
  for (const auto& node : scan.nodes)
    views.push_back(NodeView{node.id, scan.label_sets.at(node.labels), {}, node.lsn, node.schema_version});
  for (const auto& column : scan.properties) {
    // last means nothing until a cell has been seen, and row 0 is a valid first row, so the order
    // check skips the first cell. From then on rows must strictly increase, which also rules out
    // two values for one node; emplace would otherwise keep the first and hide the second.
    std::size_t seen = 0, last = 0;
    for_each_cell(column, [&](std::size_t row, const PropertyValue& value) {
      EXPECT_TRUE(seen == 0 || last < row) << column.name;
      last = row;
      ++seen;
      views.at(row).properties.emplace(column.name, value);
    });
    // A column without cells is an error: a property carried only by versions that lost, or by
    // nodes the label left out, must not leave its name behind.
    EXPECT_GT(seen, 0u) << column.name;
  }
  for (std::size_t i = 1; i < scan.properties.size(); ++i) EXPECT_LT(scan.properties[i - 1].name, scan.properties[i].name);
  return views;
}

// The view scan is the reference. Both scans must succeed or both fail; failures are compared by
// their display text, successes by whole views in order. A failed ASSERT_EQ leaves this helper
// only, so the calling test goes on.
void expect_same_scan(const Snapshot& snap, std::string_view label, LabelScanColumnsOptions options = {}) {
  auto views = snap.scan_label(label, options.properties, {});
  auto columns = scan_label_columns(snap, label, options);
  ASSERT_EQ(views.has_value(), columns.has_value());
  if (!views) {
    EXPECT_EQ(views.error().display(), columns.error().display());
    return;
  }
  EXPECT_EQ(views_of(*columns), *views) << label;
}

const std::vector<std::optional<std::vector<std::string>>> kProjections = {
    std::vector<std::string>{}, std::vector<std::string>{"age"}, std::vector<std::string>{"v", "x", "z"},
    std::vector<std::string>{"Zed", "name", "nowhere", "tags"}};

TEST(ScanLabelColumns, AgreesWithTheViewScanOnHandBuiltWorlds) {
  ReadWorld w;
  // Node 3 is the case for losing columns: in a scan for A its lsn 9 row, which alone carries y,
  // loses to the lsn 10 row labelled B in the other table, so no y column may appear.
  w.add_table({live(nid(1), 1, {"A"}, props({{"x", PropertyValue::i64(1)}})), live(nid(2), 1, {"A"}),
               live(nid(3), 9, {"A"}, props({{"y", PropertyValue::str("only on a loser")}})),
               live(nid(4), 1, {"A"}), live(nid(6), 3, {"A"}, props({{"v", PropertyValue::str("table")}}))});
  w.add_table({live(nid(7), 1, {"B"}), live(nid(8), 1, {}), live(nid(3), 10, {"B"}, props({{"z", PropertyValue::f64(-0.0)}}))});
  w.commit(live(nid(2), 2, {"B"}));
  w.commit(dead(nid(3), 5));
  w.commit(dead(nid(4), 5));
  // Nodes 5 and 6 both answer to A, one with a list under v and the other with a string, so one
  // column has to hold two kinds of value.
  w.commit(live(nid(5), 1, {"A", "C"}, props({{"v", PropertyValue::list({PropertyValue::i64(1)})}})));
  w.commit(live(nid(6), 3, {"A"}, props({{"v", PropertyValue::str("memtable")}})));
  auto snap = w.snapshot();
  for (const char* label : {"A", "B", "C", "a", ""}) expect_same_scan(*snap, label);

  ReadWorld scoped;
  scoped.declare_label(core::LabelDef{"P", {core::PropertyDefRepr{"age", core::DataType::of(core::DataTypeKind::Int64)}}});
  scoped.add_table({live(nid(1), 1, {}, props({{"age", PropertyValue::i64(7)}, {"x", PropertyValue::boolean(true)}})),
                    live(nid(2), 1, {"Q"}, props({{"b", PropertyValue::i64(7)}}))},
                   {.scope = "P"});
  for (const char* label : {"P", "Q"}) expect_same_scan(*scoped.snapshot(), label);
  // Projections, over typed columns and the overflow object alike.
  for (const auto& projection : kProjections) {
    for (const char* label : {"A", "B"}) expect_same_scan(*snap, label, {.properties = projection});
    for (const char* label : {"P", "Q"}) expect_same_scan(*scoped.snapshot(), label, {.properties = projection});
  }
}

TEST(ScanLabelColumns, AgreesWithTheViewScanOnRandomWorlds) {
  std::mt19937 rng(5);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> labels = {"A", "B", "C"};
  const std::vector<std::string> names = {"age", "name", "Zed", "score", "tags"};
  for (int world = 0; world < 80; ++world) {
    ReadWorld w;
    auto version = [&](std::uint8_t id) {
      const std::uint64_t lsn = static_cast<std::uint64_t>(pick(1, 6));
      if (pick(0, 5) == 0) return dead(nid(id), lsn);
      std::vector<std::string> carried;
      for (const auto& l : labels)
        if (pick(0, 2) == 0) carried.push_back(l);
      core::PropertyMap p;
      for (const auto& n : names) {
        // A name stays out on 5 and on half of the 4s, so about one in four is missing, whereas 3
        // stores an explicit null: the scans must agree on that difference too.
        switch (pick(0, 5)) {
          case 0: p.emplace(n, PropertyValue::i64(pick(-5, 5))); break;
          case 1: p.emplace(n, PropertyValue::str(std::string(static_cast<std::size_t>(pick(0, 20)), 'q'))); break;
          case 2: p.emplace(n, PropertyValue::f64(pick(0, 3) / 2.0)); break;
          case 3: p.emplace(n, PropertyValue::null()); break;
          case 4:
            if (pick(0, 1)) p.emplace(n, PropertyValue::list({PropertyValue::i64(pick(0, 9)), PropertyValue::str("x")}));
            break;
          default: break;
        }
      }
      return live(nid(id), lsn, carried, p);
    };
    for (int t = pick(0, 3); t > 0; --t) {
      std::vector<testing::Version> rows;
      for (std::uint8_t id = 0; id < 30; ++id)
        if (pick(0, 1)) rows.push_back(version(id));
      testing::TableOptions options;
      options.row_group_rows = pick(0, 1) ? 0 : 7;  // several row groups, so several batches
      w.add_table(rows, options);
    }
    // Some worlds without memtable entries: one table then meets every id once, in id order.
    const bool memtable = pick(0, 3) != 0;
    for (std::uint8_t id = 0; id < 30; ++id)
      if (memtable && pick(0, 2) == 0) w.commit(version(id));
    auto snap = w.snapshot();
    // Batches of a few rows: many pieces per row group, decoded side by side and joined.
    for (const auto& label : {"A", "B", "C", "D"})
      for (std::int64_t batch_rows : {8192, 3, 1}) {
        // A row group of 7 rows needs at least three batches at batch_rows 3 and seven at 1,
        // whereas 8192 is more than the 30 rows a table can have.
        expect_same_scan(*snap, label, {.batch_rows = batch_rows});
        for (const auto& projection : kProjections)
          expect_same_scan(*snap, label, {.batch_rows = batch_rows, .properties = projection});
      }
    // Each world runs 60 comparisons, so the test stops after the first world that disagrees.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ScanLabelColumns, FailsAsTheViewScanDoes) {
  ReadWorld w;
  w.add_table({live(nid(1), 1, {"A"})});
  // The JSON breaks off, so node 2 cannot be decoded; the error must be the same under each
  // projection, the empty one included.
  w.commit_raw(nid(2), 1, "{\"properties\":");
  expect_same_scan(*w.snapshot(), "A");
  for (const auto& projection : kProjections) expect_same_scan(*w.snapshot(), "A", {.properties = projection});

  ReadWorld timed;
  timed.add_table({live(nid(1), 1, {"A"})});
  auto snap = timed.snapshot();
  ScopedReadDeadline deadline(ReadClock::now() - std::chrono::seconds(1));
  auto got = scan_label_columns(*snap, "A");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<core::StorageError::Timeout>());
}

}  // namespace
}  // namespace korvel::read
