#include "korvel/exec/rows/shortest_paths.h"

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvel/core/profile.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/edge_lookup.h"
#include "korvel/read/expansion.h"
#include "korvel/read/partner_list.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using read::EdgeDirection;
using NodeSet = std::unordered_set<NodeId>;
using Layers = std::vector<NodeSet>;

// What one node met costs: its id and depth inside a hash node.
constexpr std::uint64_t kBytesPerNode = sizeof(NodeId) + 40;

std::vector<EdgeDirection> walking_directions(std::uint8_t direction, bool from_target) {
  if (direction == read::kExpandOut) return {from_target ? EdgeDirection::In : EdgeDirection::Out};
  if (direction == read::kExpandIn) return {from_target ? EdgeDirection::Out : EdgeDirection::In};
  return {EdgeDirection::Out, EdgeDirection::In};
}

// Whether the way back along `type`, which a one-way Expand never walks, is read by ranged reads
// of the edge tables rather than from its own adjacency: when the adjacency of the way the Expand
// walks (built and kept for the Expand anyway) would not fit the cache twice over, a second copy
// would push the first out and both would be built again at every query.
ExecResult<bool> reads_back_ranged(const ExpandSetup& s, const std::string& type) {
  const std::shared_ptr<read::AdjacencyCache>& cache = s.snapshot.adjacency_cache();
  if (s.direction == read::kExpandBoth || !read::adjacency_switched_on() || !cache) return false;
  const EdgeDirection walked = s.direction == read::kExpandOut ? EdgeDirection::Out : EdgeDirection::In;
  auto csr = read::cached_adjacency(s.snapshot, type, walked);
  if (!csr) return std::unexpected(ExecError::from_deadline_checked_read(std::move(csr).error()));
  return 2 * (*csr)->weight() > cache->budget();
}

// The live partners of `node` by one edge type and direction, from the adjacency or by ranged reads.
ExecResult<std::vector<NodeId>> partners_of(const ExpandSetup& s, const NodeId& node, const std::string& type,
                                            EdgeDirection direction, bool ranged) {
  if (!ranged) {
    auto partners = read::sorted_partners(s.snapshot, type, node, direction);
    if (!partners) return std::unexpected(ExecError::from_deadline_checked_read(std::move(partners).error()));
    return std::move(*partners);
  }
  const bool out = direction == EdgeDirection::Out;
  auto edges = read::expand_few(s.snapshot, node, type, out ? read::kExpandOut : read::kExpandIn);
  if (!edges) return std::unexpected(ExecError::from_deadline_checked_read(std::move(edges).error()));
  std::vector<NodeId> partners;
  partners.reserve(edges->size());
  for (const read::EdgeView& e : *edges) partners.push_back(out ? e.dst : e.src);
  return partners;
}

// One end's breadth-first search: the depth of every node met, and the nodes of the deepest layer.
struct Side {
  std::vector<EdgeDirection> directions;
  std::vector<bool> ranged;  // per edge type of the setup: partners read by ranged reads
  std::unordered_map<NodeId, std::uint32_t> depth;
  std::vector<NodeId> layer;
  std::uint32_t reached = 0;

  Side(std::uint8_t direction, bool from_target, std::vector<bool> r, const NodeId& start)
      : directions(walking_directions(direction, from_target)), ranged(std::move(r)), depth{{start, 0}}, layer{start} {}
  bool at(const NodeId& node, std::uint32_t d) const {
    auto it = depth.find(node);
    return it != depth.end() && it->second == d;
  }
};

// Calls `visit` with every live partner of `node` in the side's directions by the setup's edge
// types; a partner of several edges comes once per type and direction.
template <class Visit>
ExecResult<void> for_each_partner(const ExpandSetup& s, const NodeId& node, const Side& side, StopCheck& stop,
                                  Visit&& visit) {
  for (std::size_t k = 0; k < s.edge_types.size(); ++k) {
    for (EdgeDirection direction : side.directions) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<NodeId> partners,
                              partners_of(s, node, s.edge_types[k], direction, side.ranged[k]));
      for (const NodeId& partner : partners) {
        KORVEL_TRY(stop.tick());
        visit(partner);
      }
    }
  }
  return {};
}

struct Search {
  const ExpandSetup& s;
  const NodeSet& missing;  // nodes an edge leads to but no read finds
  HeldMemory held;
  StopCheck stop;

  // Walks one layer further; the nodes first met there become the layer.
  ExecResult<void> widen(Side& side) {
    std::vector<NodeId> next;
    const std::uint32_t depth = side.reached + 1;
    for (const NodeId& node : side.layer) {
      KORVEL_TRY(for_each_partner(s, node, side, stop, [&](const NodeId& partner) {
        if (!missing.contains(partner) && side.depth.try_emplace(partner, depth).second) next.push_back(partner);
      }));
    }
    KORVEL_TRY(held.add(next.size() * kBytesPerNode));
    side.layer = std::move(next);
    side.reached = depth;
    return {};
  }

  // Widens the side of the smaller layer until a new layer holds a node the other side has met.
  // Before that no node was met by both, so the distance exceeds the sum of the depths walked; the
  // node met can then only sit in the other side's deepest layer, and the sum is the distance.
  // False when no path is within the hop range.
  ExecResult<bool> meet(Side& from_source, Side& from_target) {
    while (from_source.reached + from_target.reached < s.max) {
      const bool source_side = from_source.layer.size() <= from_target.layer.size();
      Side& grown = source_side ? from_source : from_target;
      const Side& other = source_side ? from_target : from_source;
      KORVEL_TRY(widen(grown));
      if (grown.layer.empty()) return false;
      for (const NodeId& node : grown.layer)
        if (other.depth.contains(node)) return true;
    }
    return false;
  }

  // The layers of every shortest path once both sides have met: the source side's deepest layer
  // holds the meeting layer; each layer before it is the source-side nodes one hop back from the
  // next, each after it the target-side nodes one hop on from the one before.
  ExecResult<Layers> layers(const Side& from_source, const Side& from_target) {
    const std::uint32_t meeting = from_source.reached;
    const std::uint32_t length = meeting + from_target.reached;
    Layers out(length + 1);
    for (const NodeId& node : from_source.layer)
      if (from_target.at(node, from_target.reached)) out[meeting].insert(node);
    for (std::uint32_t h = meeting; h > 0; --h) {
      for (const NodeId& node : out[h]) {
        KORVEL_TRY(for_each_partner(s, node, from_target, stop, [&](const NodeId& partner) {
          if (from_source.at(partner, h - 1)) out[h - 1].insert(partner);
        }));
      }
    }
    for (std::uint32_t h = meeting + 1; h <= length; ++h) {
      for (const NodeId& node : out[h - 1]) {
        KORVEL_TRY(for_each_partner(s, node, from_source, stop, [&](const NodeId& partner) {
          if (from_target.at(partner, length - h)) out[h].insert(partner);
        }));
      }
    }
    return out;
  }
};

// Adds to `missing` every inner node of the layers that no read finds; true when there was one.
ExecResult<bool> find_missing(const ExpandSetup& s, const Layers& layers, NodeSet& missing) {
  bool found = false;
  for (std::size_t h = 1; h + 1 < layers.size(); ++h) {
    for (const NodeId& node : layers[h]) {
      auto answer = s.snapshot.lookup_node_by_id(node);
      if (!answer) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answer).error()));
      if (!*answer) found = missing.insert(node).second || found;
    }
  }
  return found;
}

}  // namespace

ExecResult<ShortestPathNodes> shortest_path_nodes(const ExpandSetup& s, const NodeId& source, const NodeId& target) {
  const core::ScopedProfileSpan span("walker::shortest_path_nodes");
  if (source == target) return ShortestPathNodes(Layers{NodeSet{source}});
  std::vector<bool> back_ranged;
  for (const std::string& type : s.edge_types) {
    KORVEL_ASSIGN_OR_RETURN(bool ranged, reads_back_ranged(s, type));
    back_ranged.push_back(ranged);
  }
  NodeSet missing;
  // A path through a node that does not exist is no path: such nodes are set aside and the search
  // runs again, which it does only over edges that lead to nothing.
  while (true) {
    Search search{s, missing, {}, {}};
    Side from_source(s.direction, false, std::vector<bool>(s.edge_types.size(), false), source);
    Side from_target(s.direction, true, back_ranged, target);
    KORVEL_ASSIGN_OR_RETURN(bool met, search.meet(from_source, from_target));
    if (!met) return ShortestPathNodes(Layers{NodeSet{source}});
    KORVEL_ASSIGN_OR_RETURN(Layers layers, search.layers(from_source, from_target));
    KORVEL_ASSIGN_OR_RETURN(bool more_missing, find_missing(s, layers, missing));
    if (!more_missing) return ShortestPathNodes(std::move(layers));
  }
}

}  // namespace korvel::exec
