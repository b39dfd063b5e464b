// Random histories of edge writes, flushes and staged writes, read back through every edge read
// and every cache configuration, against a plain map of the newest write of each edge: once at
// the end, and after every commit and flush with the caches kept from one read to the next.
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "edge_world.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/expansion.h"
#include "korvel/read/partner_list.h"

namespace korvel::read {
namespace {

using core::NodeId;
using edge_testing::EdgeSpec;
using edge_testing::EdgeWorld;
using edge_testing::id_of;

using EdgeKey = std::tuple<std::string, NodeId, NodeId>;
struct Write {
  std::uint64_t lsn = 0;
  std::optional<core::PropertyMap> properties;  // none: a tombstone
};

const std::vector<std::string> kTypes = {"A", "B"};

std::vector<NodeId> node_ids() {
  std::vector<NodeId> ids;
  for (std::uint8_t first : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF})
    for (std::uint8_t last : {0, 1}) ids.push_back(id_of(first, last));
  return ids;
}

class History {
 public:
  // `after_step` sees the history after every commit and every flush.
  explicit History(std::uint32_t seed, const std::function<void(const History&)>& after_step = nullptr)
      : rng_(seed) {
    world_.declare("A", {"w"});  // B stays undeclared: its properties live in the overflow stream
    const int rounds = pick(2, 5);
    for (int r = 0; r < rounds; ++r) {
      write_round(false);
      if (after_step) after_step(*this);
      if (pick(0, 1) == 1) {
        flush();
        if (after_step) after_step(*this);
      }
    }
    if (pick(0, 2) == 0) write_round(true);
  }

  const EdgeWorld& world() const { return world_; }

  std::vector<EdgeView> expected_edges(const std::string& type, const NodeId& node, EdgeDirection direction) const {
    std::vector<EdgeView> out;
    for (const auto& [key, write] : newest_) {
      const auto& [t, src, dst] = key;
      if (t != type || !write.properties) continue;
      if ((direction == EdgeDirection::Out ? src : dst) == node)
        out.push_back(EdgeView{type, src, dst, *write.properties, write.lsn});
    }
    std::sort(out.begin(), out.end(), [direction](const EdgeView& a, const EdgeView& b) {
      return direction == EdgeDirection::Out ? a.dst < b.dst : a.src < b.src;
    });
    return out;
  }
  std::vector<EdgeView> expected_scan(const std::string& type) const {
    std::vector<EdgeView> out;
    for (const auto& [key, write] : newest_)
      if (std::get<0>(key) == type && write.properties)
        out.push_back(EdgeView{type, std::get<1>(key), std::get<2>(key), *write.properties, write.lsn});
    return out;  // the map is ordered by (type, src, dst)
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void write_round(bool staged) {
    const auto ids = node_ids();
    const int ops = pick(1, 25);
    for (int i = 0; i < ops; ++i) {
      EdgeKey key{kTypes[pick(0, 1)], ids[pick(0, ids.size() - 1)], ids[pick(0, ids.size() - 1)]};
      const auto& [type, src, dst] = key;
      Write write{++lsn_, std::nullopt};
      if (pick(0, 3) != 0) {
        core::PropertyMap p{{"w", core::PropertyValue::i64(pick(1, 1000))}};
        if (pick(0, 1)) p["s"] = core::PropertyValue::str("v" + std::to_string(write.lsn));
        write.properties = std::move(p);
        world_.upsert(type, src, dst, write.lsn, *write.properties, staged);
      } else {
        world_.tombstone(type, src, dst, write.lsn, staged);
      }
      newest_[key] = write;
      if (!staged) unflushed_[key] = write;
    }
    if (!staged) world_.bump_version();  // the commit installs a new manifest version
  }

  void flush() {
    for (const std::string& type : kTypes) {
      std::vector<EdgeSpec> edges;
      for (const auto& [key, write] : unflushed_)
        if (std::get<0>(key) == type)
          edges.emplace_back(std::get<1>(key), std::get<2>(key), write.lsn, !write.properties,
                             write.properties.value_or(core::PropertyMap{}));
      if (!edges.empty()) world_.flush_table(type, edges);
    }
    unflushed_.clear();
    world_.clear_memtable();
  }

  std::mt19937 rng_;
  EdgeWorld world_;
  std::uint64_t lsn_ = 0;
  std::map<EdgeKey, Write> newest_;
  std::map<EdgeKey, Write> unflushed_;
};

std::vector<EdgeView> without_properties(std::vector<EdgeView> views) {
  for (auto& v : views) v.properties.clear();
  return views;
}

// Every edge read of one snapshot against the history's newest writes.
void check_every_read(const History& h, const Snapshot& snap) {
  for (const std::string& type : {std::string("A"), std::string("B"), std::string("C")}) {
    const auto scan = h.expected_scan(type);
    ASSERT_EQ(scan_edge_type(snap, type), scan) << type;
    ASSERT_EQ(count_edges_of_type(snap, type), scan.size()) << type;
    for (const NodeId& node : node_ids()) {
      for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
        const auto want = h.expected_edges(type, node, d);
        std::vector<NodeId> want_ids;
        for (const auto& v : want) want_ids.push_back(d == EdgeDirection::Out ? v.dst : v.src);
        ASSERT_EQ(edge_lookup_via_sst(snap, type, node, d), want) << type << " " << node.to_string();
        ASSERT_EQ(edge_lookup_via_csr(snap, type, node, d), want) << type << " " << node.to_string();
        ASSERT_EQ(sorted_partners(snap, type, node, d), want_ids);
        const auto bare = expand(snap, node, type, static_cast<std::uint8_t>(d), false);
        ASSERT_TRUE(bare.has_value());
        ASSERT_EQ(without_properties(*bare), without_properties(want));
      }
      ASSERT_EQ(out_edges(snap, type, node), h.expected_edges(type, node, EdgeDirection::Out));
      ASSERT_EQ(in_edges(snap, type, node), h.expected_edges(type, node, EdgeDirection::In));
    }
  }
}

TEST(EdgeReadsDifferential, EveryRouteAndCacheConfigurationAgreesWithTheNewestWrites) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const History h(seed);
    // Shared across configurations, as the process-wide caches are.
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto caches = CacheSet::build(1 << 20, 1 << 20);
    for (bool with_caches : {false, true}) {
      for (bool with_adjacency : {false, true}) {
        auto snap = h.world().snapshot(with_caches ? caches : nullptr, with_adjacency ? adjacency : nullptr);
        check_every_read(h, *snap);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// The caches outlive each commit and flush, as they do in a session: nothing read before a step
// may leak into the answers after it.
TEST(EdgeReadsDifferential, CachesKeptAcrossCommitsAndFlushesNeverServeOlderData) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto caches = CacheSet::build(1 << 20, 1 << 20);
    int step = 0;
    const History h(seed, [&](const History& now) {
      SCOPED_TRACE("step " + std::to_string(step++));
      for (bool with_caches : {false, true})
        for (bool with_adjacency : {false, true}) {
          if (::testing::Test::HasFatalFailure()) return;
          auto snap = now.world().snapshot(with_caches ? caches : nullptr, with_adjacency ? adjacency : nullptr);
          check_every_read(now, *snap);
        }
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace korvel::read
