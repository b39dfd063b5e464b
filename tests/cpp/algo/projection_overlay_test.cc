// A kept projection of the tables with the memtable laid over it must be the projection a fresh
// build over the same snapshot gives: the same nodes in the same order, the same lists in the
// same order, the same weights.
#include <gtest/gtest.h>

#include <random>

#include "graph_world.h"
#include "korvel/read/cache_set.h"

namespace korvel::algo {
namespace {

using core::PropertyValue;
using testing::GraphWorld;

void expect_same(const GraphProjection& got, const GraphProjection& want, const std::string& where) {
  ASSERT_EQ(got.node_count(), want.node_count()) << where;
  for (std::uint64_t v = 0; v < want.node_count(); ++v) {
    ASSERT_EQ(got.node(v), want.node(v)) << where << " node " << v;
    const auto gn = got.neighbours(v), wn = want.neighbours(v);
    ASSERT_EQ(std::vector<std::uint64_t>(gn.begin(), gn.end()), std::vector<std::uint64_t>(wn.begin(), wn.end()))
        << where << " node " << v;
    const auto gw = got.weights(v), ww = want.weights(v);
    ASSERT_EQ(std::vector<double>(gw.begin(), gw.end()), std::vector<double>(ww.begin(), ww.end()))
        << where << " node " << v;
  }
}

std::vector<ProjectionOptions> option_kinds() {
  std::vector<ProjectionOptions> kinds(6);
  kinds[1].direction = Direction::Reverse;
  kinds[2].edge_types = std::vector<std::string>{"B", "A"};
  kinds[3].direction = Direction::Undirected;
  kinds[4].labels = std::vector<std::string>{"P"};
  kinds[5].edge_types = std::vector<std::string>{"A", "A"};
  return kinds;
}

// Random graphs over flushed tables, then random commits over them: every kind of options gives
// through the cache what a fresh build gives.
TEST(ProjectionOverlay, KeptProjectionsWithTheMemtableLaidOnMatchFreshBuilds) {
  std::mt19937 rng(4949);
  int laid_on = 0;
  for (int round = 0; round < 12; ++round) {
    GraphWorld world;
    for (std::uint8_t n = 1; n <= 24; ++n) world.node(n, n % 3 ? "P" : "Q");
    auto random_edges = [&](int count, unsigned ends) {
      for (int e = 0; e < count; ++e) {
        const std::string type = rng() % 2 ? "A" : "B";
        const auto s = static_cast<std::uint8_t>(1 + rng() % ends), d = static_cast<std::uint8_t>(1 + rng() % ends);
        switch (rng() % 4) {
          case 0: world.edge(type, s, d); break;
          case 1: world.edge(type, s, d, PropertyValue::i64(static_cast<std::int64_t>(rng() % 9))); break;
          case 2: world.edge(type, s, d, PropertyValue::f64(0.25 * (rng() % 8))); break;
          default: world.delete_edge(type, s, d); break;
        }
      }
    };
    random_edges(60, 12);
    world.flush();
    if (round % 2) {
      random_edges(20, 25);
      world.flush();
    }
    auto caches = read::CacheSet::build(1 << 26, 1 << 20);
    for (const auto& options : option_kinds()) {
      auto snap = world.snapshot();
      snap->set_caches(caches);
      ASSERT_TRUE(shared_projection(*snap, options).has_value());  // kept now
    }
    for (int step = 0; step < 3; ++step) {
      // Nodes come and go, edges come, go and change weight, among old and new nodes.
      for (int k = 0; k < 3; ++k) {
        const auto n = static_cast<std::uint8_t>(1 + rng() % 30);
        if (rng() % 8 == 0)
          world.delete_node(n);
        else
          world.node(n, rng() % 2 ? "P" : "Q");
      }
      random_edges(step == 0 ? 3 : 12, step == 2 ? 25 : 12);  // mostly over edges that exist
      world.commit();
      int kind = 0;
      for (const auto& options : option_kinds()) {
        auto snap = world.snapshot();
        auto fresh = build_projection(*snap, options);
        snap->set_caches(caches);
        auto kept = shared_projection(*snap, options);
        ASSERT_EQ(fresh.has_value(), kept.has_value());
        if (!fresh) continue;
        const std::string where =
            "round " + std::to_string(round) + " step " + std::to_string(step) + " kind " + std::to_string(kind++);
        expect_same(**kept, *fresh, where);
        if (auto base = build_projection(*snap->tables_only(), options))
          if (auto laid = overlay_memtable(*snap, options, *base)) {
            expect_same(*laid, *fresh, where + " laid on");
            ++laid_on;
          }
      }
    }
  }
}

// Which memtables the overlay lays on, and which it leaves to a fresh build.
TEST(ProjectionOverlay, LaysOnEdgesAndNodesAndRefusesWhatOnlyAFreshBuildDoes) {
  GraphWorld world;
  for (std::uint8_t n = 1; n <= 6; ++n) world.node(n, "P");
  world.edge("A", 1, 2);
  world.edge("A", 2, 3, PropertyValue::f64(0.5));
  world.edge("B", 1, 3);
  world.edge("B", 4, 5);
  world.flush();
  auto base_of = [&](const ProjectionOptions& options) {
    auto snap = world.snapshot();
    auto built = build_projection(*snap->tables_only(), options);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  };
  const ProjectionOptions natural;
  const GraphProjection base = base_of(natural);

  // A new node with edges both ways, a changed weight, a deleted edge, a new edge of the other
  // type, and a node without edges deleted.
  world.node(9, "P");
  world.edge("A", 9, 1);
  world.edge("B", 3, 9, PropertyValue::i64(4));
  world.edge("A", 2, 3, PropertyValue::f64(2.0));
  world.delete_edge("B", 1, 3);
  world.edge("B", 2, 1);
  world.delete_node(6);
  world.commit();
  for (const auto& options : {natural, ProjectionOptions{std::nullopt, std::nullopt, Direction::Reverse}}) {
    auto snap = world.snapshot();
    auto laid = overlay_memtable(*snap, options, base_of(options));
    ASSERT_TRUE(laid.has_value());
    expect_same(*laid, *build_projection(*snap, options), "laid on");
  }

  // A deleted node that edges still reach, and an edge to an id that is no node: a fresh build
  // adds such ends after the nodes, which the overlay leaves to it.
  world.delete_node(5);
  world.commit();
  EXPECT_FALSE(overlay_memtable(*world.snapshot(), natural, base).has_value());
  GraphWorld other;
  for (std::uint8_t n = 1; n <= 3; ++n) other.node(n, "P");
  other.edge("A", 1, 2);
  other.flush();
  const GraphProjection other_base = *build_projection(*other.snapshot(), natural);
  other.edge("A", 1, 7);
  other.commit();
  EXPECT_FALSE(overlay_memtable(*other.snapshot(), natural, other_base).has_value());
  // An edge type only the memtable knows changes the type list.
  GraphWorld typed;
  for (std::uint8_t n = 1; n <= 3; ++n) typed.node(n, "P");
  typed.edge("A", 1, 2);
  typed.flush();
  const GraphProjection typed_base = *build_projection(*typed.snapshot(), natural);
  typed.edge("C", 2, 3);
  typed.commit();
  EXPECT_FALSE(overlay_memtable(*typed.snapshot(), natural, typed_base).has_value());
}

}  // namespace
}  // namespace korvel::algo
