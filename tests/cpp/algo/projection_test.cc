/*
 * Checks how a graph is turned into a projection: option parsing, node and edge order, weights,
 * direction, filters, and the errors for bad names and a passed deadline. Graph tests stage writes
 * in a GraphWorld, commit or flush them, then build a projection. Most compare it through
 * listing() with a literal written by hand, so order matters as much as content. The parameterised
 * tests run the same expectations against the memtable and against flushed tables, which ties the
 * two read paths to one result.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "graph_world.h"
#include "korvel/algo/arguments.h"
#include "korvel/read/read_deadline.h"

namespace korvel::algo {
namespace {

using core::NodeId;
using core::PropertyValue;
using core::RuntimeValue;
using testing::GraphWorld;
using testing::id_of;

// The projection as (node, [(neighbour, weight)...]) in node order, with small ids for reading.
using Listing = std::vector<std::pair<int, std::vector<std::pair<int, double>>>>;
// Relies on ids made by id_of, since just the first byte of each is kept. Weights are compared as
// doubles, so -0.0 in an expected listing equals 0.0 too.
Listing listing(const GraphProjection& g) {
  Listing out;
  for (std::uint64_t v = 0; v < g.node_count(); ++v) {
    std::vector<std::pair<int, double>> entries;
    // Neighbours are node indexes, not ids, and run parallel to the weights: entry k of one
    // belongs to entry k of the other.
    for (std::size_t k = 0; k < g.neighbours(v).size(); ++k)
      entries.emplace_back(g.node(g.neighbours(v)[k]).bytes()[0], g.weights(v)[k]);
    out.emplace_back(g.node(v).bytes()[0], std::move(entries));
  }
  return out;
}

RuntimeValue strings(std::vector<std::string> items) {
  core::RuntimeList list;
  for (auto& s : items) list.push_back(RuntimeValue::string(std::move(s)));
  return RuntimeValue::list(std::move(list));
}

// The order is labels, edge_types, direction: with all three null the labels message comes back,
// and without labels the edge_types one. A key that is present but null is an error, unlike an
// absent key, while the unknown key foo is ignored.
TEST(ProjectionOptions, ChecksKeysInOrderAndReportsTheFirstFailure) {
  const std::string labels_msg = "algo projection `labels` must be a non-empty list of strings";
  const std::string types_msg = "algo projection `edge_types` must be a non-empty list of strings";
  const std::string dir_msg = "algo projection `direction` must be 'natural', 'reverse', or 'undirected'";
  // One item that is not a string is enough to reject the whole list.
  core::RuntimeList mixed{RuntimeValue::string("A"), RuntimeValue::integer(1)};
  struct Case {
    core::RuntimeMap map;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"labels", RuntimeValue::list({})}}, labels_msg},
      {{{"labels", RuntimeValue::string("A")}}, labels_msg},
      {{{"labels", RuntimeValue::null()}}, labels_msg},
      {{{"labels", RuntimeValue::list(mixed)}}, labels_msg},
      {{{"edge_types", RuntimeValue::list({})}}, types_msg},
      {{{"edge_types", RuntimeValue::string("T")}}, types_msg},
      {{{"direction", RuntimeValue::string("both")}}, dir_msg},
      {{{"direction", RuntimeValue::integer(1)}}, dir_msg},
      {{{"labels", RuntimeValue::null()}, {"edge_types", RuntimeValue::null()}, {"direction", RuntimeValue::null()}}, labels_msg},
      {{{"edge_types", RuntimeValue::null()}, {"direction", RuntimeValue::null()}}, types_msg},
      {{{"direction", RuntimeValue::string("UNDIRECTED")}, {"foo", RuntimeValue::integer(1)}}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_projection_options(c.map);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), AlgoError::Kind::Argument);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
  // The parser keeps the list as given, with its order and the repeated B; the tests below show
  // what repetition does in a build. Direction names match in any case.
  auto parsed = parse_projection_options({{"labels", strings({"B", "A", "B"})},
                                          {"edge_types", strings({"T"})},
                                          {"direction", RuntimeValue::string("Reverse")}});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed->labels, (std::vector<std::string>{"B", "A", "B"}));
  EXPECT_EQ(*parsed->edge_types, (std::vector<std::string>{"T"}));
  EXPECT_EQ(parsed->direction, Direction::Reverse);
  EXPECT_EQ(parse_projection_options({{"direction", RuntimeValue::string("UNDIRECTED")}})->direction,
            Direction::Undirected);
}

// The same graph read from the memtable and, after a flush, from the tables.
class ProjectionBuild : public ::testing::TestWithParam<bool> {
 protected:
  // Has to run before projecting. Either branch commits, as flush() does so itself; only the place
  // the rows are read from differs.
  void maybe_flush(GraphWorld& w) {
    if (GetParam()) w.flush(); else w.commit();
  }
};

TEST_P(ProjectionBuild, NodesInIdOrderThenEdgesOrientedAndWeighted) {
  GraphWorld w;
  // Staged as 3, 1, 2 so that the expected order 1, 2, 3 can't come from insertion order.
  w.node(3, "A");
  w.node(1, "A");
  w.node(2, "B");
  w.edge("T", 1, 2, PropertyValue::i64(2));
  // A weight that is not a number counts as 1.0, while the integer 2 above becomes 2.0.
  w.edge("T", 1, 3, PropertyValue::str("heavy"));
  w.edge("T", 3, 3, PropertyValue::f64(-0.5));
  // Same ends as the first T edge but another type, so it is a separate edge and shows up as a
  // parallel entry.
  w.edge("U", 1, 2, PropertyValue::f64(-0.0));
  maybe_flush(w);

  GraphProjection natural = w.project();
  // Edges come type by type, and within a type by source and destination: node 1 lists T to 2, T
  // to 3, then U to 2.
  EXPECT_EQ(listing(natural), (Listing{{1, {{2, 2.0}, {3, 1.0}, {2, -0.0}}}, {2, {}}, {3, {{3, -0.5}}}}));
  EXPECT_TRUE(natural.has_negative_weight());

  ProjectionOptions reverse;
  reverse.direction = Direction::Reverse;
  EXPECT_EQ(listing(w.project(reverse)), (Listing{{1, {}}, {2, {{1, 2.0}, {1, -0.0}}}, {3, {{1, 1.0}, {3, -0.5}}}}));

  ProjectionOptions undirected;
  undirected.direction = Direction::Undirected;
  undirected.edge_types = {{"U", "T", "U"}};  // repetition projects the type twice
  // Types are walked as listed, U, T, U, so node 1 gets 2 at -0.0, then 2 at 2.0 and 3 at 1.0,
  // then 2 at -0.0 again. The self loop on 3 is entered once, not once per end.
  EXPECT_EQ(listing(w.project(undirected)),
            (Listing{{1, {{2, -0.0}, {2, 2.0}, {3, 1.0}, {2, -0.0}}},
                     {2, {{1, -0.0}, {1, 2.0}, {1, -0.0}}},
                     {3, {{1, 1.0}, {3, -0.5}}}}));
  ProjectionOptions only_u;
  only_u.edge_types = {{"U"}};
  EXPECT_FALSE(w.project(only_u).has_negative_weight());  // -0.0 is not below zero
}

TEST_P(ProjectionBuild, LabelsKeepFirstPositionAndFilterEdges) {
  GraphWorld w;
  w.node(1, "A");
  w.node(2, "B");
  w.node(3, "A");
  w.node(4, "C");
  w.edge("T", 1, 2);
  w.edge("T", 2, 3);
  w.edge("T", 3, 4);  // one end outside the labels: not projected, and 4 not added
  maybe_flush(w);
  ProjectionOptions options;
  options.labels = {{"B", "A", "B"}};
  // B comes first and brings node 2, then A brings 1 and 3; the second B adds nothing. Nodes
  // therefore follow label order before id order.
  EXPECT_EQ(listing(w.project(options)), (Listing{{2, {{3, 1.0}}}, {1, {{2, 1.0}}}, {3, {}}}));
}

TEST_P(ProjectionBuild, WithoutLabelsDeletedNodesWithEdgesAreAppended) {
  GraphWorld w;
  w.node(1, "A");
  w.node(2, "A");
  w.node(5, "A");
  w.edge("T", 2, 1);
  maybe_flush(w);
  // A newer tombstone in the memtable hides a table row; a node only in the memtable shows.
  w.delete_node(2);
  // Node 5 has no edge, so unlike node 2 nothing brings it back into the projection.
  w.delete_node(5);
  w.node(4, "B");
  w.edge("T", 7, 6);  // neither end is a live node
  w.commit();
  // Live nodes 1 and 4 come first, then missing ends in the order the edges name them: 2->1 adds
  // 2, and 7->6 adds 7, then 6.
  EXPECT_EQ(listing(w.project()), (Listing{{1, {}}, {4, {}}, {2, {{1, 1.0}}}, {7, {{6, 1.0}}}, {6, {}}}));
  // A reversed edge names its destination first, so that end is added first.
  ProjectionOptions reverse;
  reverse.direction = Direction::Reverse;
  EXPECT_EQ(listing(w.project(reverse)), (Listing{{1, {{2, 1.0}}}, {4, {}}, {2, {}}, {6, {{7, 1.0}}}, {7, {}}}));
  ProjectionOptions undirected;
  undirected.direction = Direction::Undirected;
  // Both directions of an edge are entered, but missing ends are still appended source first, as
  // in the natural projection.
  EXPECT_EQ(listing(w.project(undirected)),
            (Listing{{1, {{2, 1.0}}}, {4, {}}, {2, {{1, 1.0}}}, {7, {{6, 1.0}}}, {6, {{7, 1.0}}}}));
  ProjectionOptions options;
  options.labels = {{"A"}};
  // With labels given, missing ends are not appended: node 2 is deleted, so its edge to 1 is
  // dropped as well.
  EXPECT_EQ(listing(w.project(options)), (Listing{{1, {}}}));
}

// Versions of one edge in two tables and the memtable: the newest wins, a newer deletion hides it.
TEST(ProjectionBuild, NewestEdgeVersionWinsAcrossTablesAndMemtable) {
  GraphWorld w;
  for (std::uint8_t n = 1; n <= 4; ++n) w.node(n, "A");
  w.edge("T", 1, 2, core::PropertyValue::f64(1.0));
  w.edge("T", 1, 3, core::PropertyValue::f64(1.0));
  w.edge("T", 2, 4, core::PropertyValue::f64(1.0));
  // The first table holds all three edges at 1.0; the later writes replace or hide them one by
  // one.
  w.flush();
  w.edge("T", 1, 2, core::PropertyValue::f64(3.0));
  w.edge("T", 1, 4, core::PropertyValue::i64(2));
  w.flush();
  // The row for 1->3 is still in the first table, so the tombstone in the memtable has to win over
  // it.
  w.delete_edge("T", 1, 3);
  w.edge("T", 2, 4, core::PropertyValue::f64(5.0));
  w.commit();
  // 1->2 appears once, at 3.0 from the second table, and 2->4 takes 5.0 from the memtable over 1.0
  // from the first table.
  EXPECT_EQ(listing(w.project()), (Listing{{1, {{2, 3.0}, {4, 2.0}}}, {2, {{4, 5.0}}}, {3, {}}, {4, {}}}));
}

INSTANTIATE_TEST_SUITE_P(MemtableAndTables, ProjectionBuild, ::testing::Values(false, true));

TEST(ProjectionBuild, UnknownLabelsAndTypesAreArgumentErrors) {
  core::Schema schema;
  // Declared in the schema but carried by no node, so it is known by declaration alone.
  schema.labels_["Declared"] = core::LabelDef{"Declared", {}};
  GraphWorld w(schema);
  w.node(1, "Zeta");
  w.edge("T", 1, 1);
  w.flush();
  w.node(2, "Alpha");
  w.commit();
  auto snap = w.snapshot();

  ProjectionOptions options;
  options.labels = {{"Declared", "Nope", "Other"}};
  auto built = build_projection(*snap, options);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), AlgoError::Kind::Argument);
  // The known names are sorted and drawn from three places: Alpha from the memtable, Declared from
  // the schema, Zeta from a table. Only the first unknown label is reported, so Other is not
  // mentioned.
  EXPECT_EQ(built.error().message(), "unknown label `Nope` in algo projection (known: Alpha, Declared, Zeta)");

  options.labels = {{"Declared"}};  // declared, no live node: no node, no error
  built = build_projection(*snap, options);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->node_count(), 0u);

  // Clears the labels so that the edge type is the only filter left.
  options = {};
  options.edge_types = {{"T", "X"}};
  built = build_projection(*snap, options);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "unknown edge type `X` in algo projection (known: T)");

  GraphWorld empty;
  built = build_projection(*empty.snapshot(), {});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->node_count(), 0u);
  // An empty graph projects to nothing without complaint, but naming a type in it is an error,
  // with an empty list of known types.
  options.edge_types = {{"T"}};
  built = build_projection(*empty.snapshot(), options);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "unknown edge type `T` in algo projection (known: )");
}

TEST(ProjectionBuild, PassedDeadlineReadingTablesIsTheQueryTimeout) {
  GraphWorld w;
  w.node(1, "A");
  // Puts the node into a table, so the build below has one to read.
  w.flush();
  auto snap = w.snapshot();
  // Set to the current time, it has already passed when the build checks it. The snapshot is taken
  // beforehand, so only the build runs under the deadline, which lasts to the end of the scope.
  read::ScopedReadDeadline deadline(read::ReadClock::now());
  auto built = build_projection(*snap, {});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), AlgoError::Kind::Timeout);
  EXPECT_EQ(built.error().message(), "query exceeded the configured timeout");
}

}  // namespace
}  // namespace korvel::algo
