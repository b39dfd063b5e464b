// The walks of hops beyond a single typed step: a ranged hop walks through any live node, and its
// walks must repeat no edge, neither among their own steps nor with a single hop of the pattern
// that must differ from them; a hop without a type walks every type. Which types a walk between two
// sets of nodes may use at all is found once per pair of sets.
#include <algorithm>
#include <set>

#include "korvel/exec/path_aggregates/any_hop_inputs.h"
#include "korvel/exec/path_aggregates/path_chain.h"
#include "korvel/read/expansion.h"

namespace korvel::exec {

namespace {

// Up to this many nodes are looked up by id, or walked from to find a hop's types.
constexpr std::size_t kFewNodes = 4096;
// Walks that meet more edges than this do not narrow a hop's types.
constexpr std::size_t kFewEdges = 1 << 16;

}  // namespace

ExecResult<void> ChainFactors::mark_live(bool every_end) {
  live_.assign(node_count_, 0);
  KORVEL_TRY(charge_.add(node_count_));
  if (!every_end) {
    std::vector<std::uint32_t> ends;
    for (const plan::Expand* hop : chain_.hops) {
      if (range_of(*hop).second < 2) continue;
      for (const std::string& type : hop_types(*hop)) {
        const std::size_t t = type_at(type);
        const auto& to_space = (*translate_)[t];
        for (std::uint32_t e = 0; e < ends_[t]->size() && ends.size() <= kFewNodes; ++e)
          ends.push_back(to_space.empty() ? e : to_space[e]);
      }
    }
    if (ends.size() <= kFewNodes) {
      KORVEL_ASSIGN_OR_RETURN(const NodeIndex* index, node_index());
      for (std::uint32_t n : ends) {
        if (live_[n]) continue;
        KORVEL_TRY(check_deadline());
        auto node = cx_.snapshot.lookup_node_by_id(index->id_at(n));
        if (!node) return std::unexpected(ExecError::from_deadline_checked_read(std::move(node).error()));
        if (node->has_value()) live_[n] = 1;
      }
      return {};
    }
  }
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LiveNodes> nodes, live_nodes(cx_.snapshot));
  KORVEL_ASSIGN_OR_RETURN(auto positions, positions_of("live", nodes->ids));
  KORVEL_TRY(charge_.add(nodes->bytes() + positions->size() * sizeof(std::uint32_t)));
  for (std::uint32_t n : *positions)
    if (n != kNoNode) live_[n] = 1;
  return {};
}

ExecResult<void> ChainFactors::narrow_untyped_hops(const std::vector<bool>& listed) {
  for (std::size_t at = 1; at < qualifies_.size(); ++at) {
    const plan::Expand& hop = *into(at);
    if (hop.edge_types_ || all_types_.size() < 2) continue;
    // The reached side first: a chain's far end is often the narrower one.
    for (const std::size_t side : {at, source_of(at)}) {
      if (!listed[side]) continue;
      KORVEL_ASSIGN_OR_RETURN(auto types, types_walked_from(at, side));
      if (!types) continue;
      walked_types_.insert_or_assign(&hop, std::move(*types));
      break;
    }
  }
  return {};
}

ExecResult<std::optional<std::vector<std::string>>> ChainFactors::types_walked_from(std::size_t at,
                                                                                   std::size_t side) {
  const plan::Expand& hop = *into(at);
  // Only a side whose nodes are all of its label's: a scan's own tests narrow it.
  if (!only_label(side)) return std::nullopt;
  // With the properties the side's tests read: marking the side reads them from these columns.
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> columns,
                          columns_of(*only_label(side), *tested_properties(side)));
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelIds> ids, ids_of(*only_label(side)));
  if (ids->ids.size() > kFewNodes) return std::nullopt;
  // Walked from the hop's source its own way, from its target the other way.
  std::uint8_t direction = read::kExpandBoth;
  if (hop.direction_ != cypher::Direction::kBoth)
    direction = (hop.direction_ == cypher::Direction::kOutgoing) == (side != at) ? read::kExpandOut : read::kExpandIn;
  // Every edge of a walk of up to `hi` steps leaves a node reached in fewer steps, whichever types
  // and nodes the walk passes: expanding each such node once over every type meets all of them.
  std::vector<bool> used(all_types_.size(), false);
  std::set<core::NodeId> met(ids->ids.begin(), ids->ids.end());
  std::vector<core::NodeId> frontier = ids->ids;
  std::size_t edges_met = 0;
  const std::uint32_t hi = range_of(hop).second;
  for (std::uint32_t step = 1; step <= hi && !frontier.empty(); ++step) {
    std::vector<core::NodeId> next;
    for (const core::NodeId& node : frontier) {
      KORVEL_TRY(check_deadline());
      for (std::size_t t = 0; t < all_types_.size(); ++t) {
        auto edges = read::expand_few(cx_.snapshot, node, all_types_[t], direction);
        if (!edges) return std::unexpected(ExecError::from_deadline_checked_read(std::move(edges).error()));
        edges_met += edges->size();
        if (edges_met > kFewEdges) return std::nullopt;
        used[t] = used[t] || !edges->empty();
        if (step == hi) continue;
        for (const read::EdgeView& e : *edges) {
          const core::NodeId& other = e.src == node ? e.dst : e.src;
          if (met.insert(other).second) next.push_back(other);
        }
      }
    }
    if (met.size() > kFewNodes) return std::nullopt;
    frontier = std::move(next);
  }
  std::vector<std::string> types;
  for (std::size_t t = 0; t < all_types_.size(); ++t)
    if (used[t]) types.push_back(all_types_[t]);
  return types;
}

bool ChainFactors::may_walk(std::size_t t, bool walk_out, bool both, const std::vector<std::uint8_t>& from,
                            const std::vector<std::uint8_t>& to) const {
  auto find = [&] {
    if (both) return (touches(t, true, from) || touches(t, false, from)) && (touches(t, true, to) || touches(t, false, to));
    return touches(t, walk_out, from) && touches(t, !walk_out, to);
  };
  // Only the masks the factors hold keep their contents; any other is looked at afresh.
  if (!held(from) || !held(to)) return find();
  const auto key = std::tuple{t, walk_out, both, static_cast<const void*>(&from), static_cast<const void*>(&to)};
  if (auto it = walkable_.find(key); it != walkable_.end()) return it->second;
  const bool may = find();
  walkable_.emplace(key, may);
  return may;
}

const std::optional<std::vector<std::uint32_t>>& ChainFactors::few_of(const std::vector<std::uint8_t>& mask) const {
  auto it = few_.find(&mask);
  if (it != few_.end()) return it->second;
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t n = 0; n < mask.size() && nodes.size() * 32 <= mask.size(); ++n)
    if (mask[n]) nodes.push_back(n);
  std::optional<std::vector<std::uint32_t>> few;
  if (nodes.size() * 32 <= mask.size()) few = std::move(nodes);
  return few_.emplace(&mask, std::move(few)).first->second;
}

bool ChainFactors::touches(std::size_t t, bool leaving, const std::vector<std::uint8_t>& mask) const {
  const TypeEnds& edges = *ends_[t];
  if (edges.size() == 0) return false;  // (nor any position to translate)
  const auto& degrees = leaving ? edges.out_degree : edges.in_degree;
  const auto& to_space = (*translate_)[t];
  // A few nodes of the type's own space are read straight; a translated type walks its ends.
  if (const auto* few = to_space.empty() && held(mask) ? &few_of(mask) : nullptr; few && *few) {
    for (std::uint32_t n : **few)
      if (n < degrees.size() && degrees[n] != 0) return true;
    return false;
  }
  for (std::uint32_t e = 0; e < degrees.size(); ++e)
    if (degrees[e] != 0 && mask[to_space.empty() ? e : to_space[e]]) return true;
  return false;
}

ExecResult<bool> ChainFactors::edge_may_stand(const std::vector<std::string>& types, const std::vector<std::size_t>& src,
                                              const std::vector<std::size_t>& dst) {
  auto at_all = [&](const std::vector<std::size_t>& slots, std::uint32_t n) {
    return std::ranges::all_of(slots, [&](std::size_t s) { return slot_mask(s)[n] != 0; });
  };
  // One slot for both ends: the edge leaves and enters one node.
  const bool loop = std::ranges::any_of(src, [&](std::size_t s) { return std::ranges::find(dst, s) != dst.end(); });
  if (!loop) {
    bool sources = false, targets = false;
    for (std::uint32_t n = 0; n < node_count_ && !(sources && targets); ++n) {
      sources = sources || at_all(src, n);
      targets = targets || at_all(dst, n);
    }
    if (!sources || !targets) return false;
    KORVEL_TRY(load_lists());  // the self-loops are among the ends; any other edge is in the lists
  }
  for (const std::string& type : types) {
    const std::size_t t = type_at(type);
    const auto& to_space = (*translate_)[t];
    auto at = [&](std::uint32_t e) { return to_space.empty() ? e : to_space[e]; };
    if (loop) {
      for (std::uint32_t e : ends_[t]->self_loops) {
        const std::uint32_t n = at(e);
        if (at_all(src, n) && at_all(dst, n)) return true;
      }
      continue;
    }
    // Walked a stretch at a time, so that the first edge that stands ends the walk.
    bool stands = false;
    const std::size_t edges = lists_[t]->size();
    for (std::size_t begin = 0; begin < edges && !stands; begin += kDeadlineEvery) {
      KORVEL_TRY(for_each_edge_of(t, begin, std::min(edges, begin + kDeadlineEvery),
                                  [&](std::uint32_t s, std::uint32_t d) { stands = stands || (at_all(src, s) && at_all(dst, d)); }));
    }
    if (stands) return true;
  }
  return false;
}

ExecResult<bool> ChainFactors::ranged_walks_may_repeat() {
  // Slots: the positions, then the nodes inside one walk of a ranged hop (any live node).
  const std::size_t positions = qualifies_.size();
  for (std::size_t h = 0; h < chain_.hops.size(); ++h) {
    const plan::Expand& hop = *chain_.hops[h];
    if (!hop.var_length_) continue;
    const bool out = hop.direction_ == cypher::Direction::kOutgoing;
    const bool both = hop.direction_ == cypher::Direction::kBoth;
    const auto [lo, hi] = range_of(hop);
    // A hop both ways may walk each edge either way: every way is tried.
    const std::vector<bool> ways = both ? std::vector<bool>{true, false} : std::vector<bool>{out};
    for (std::uint32_t length = lo; length <= hi; ++length) {
      auto slot = [&](std::uint32_t j) -> std::size_t { return j == 0 ? h : j == length ? h + 1 : positions + j; };
      // The source and destination slots of the edge of step s (from 1), walked `forward` or not.
      auto ends = [&](std::uint32_t s, bool forward) {
        return forward ? std::pair{slot(s - 1), slot(s)} : std::pair{slot(s), slot(s - 1)};
      };
      for (std::uint32_t s = 1; s <= length; ++s) {
        for (bool s_way : ways) {
          const auto [s_src, s_dst] = ends(s, s_way);
          for (std::uint32_t t = s + 1; t <= length; ++t) {
            for (bool t_way : ways) {
              const auto [t_src, t_dst] = ends(t, t_way);
              KORVEL_ASSIGN_OR_RETURN(bool may, edge_may_stand(hop_types(hop), {s_src, t_src}, {s_dst, t_dst}));
              if (may) return true;
            }
          }
          for (const auto& [i, ranged] : chain_.ranged_pairs) {
            if (ranged != h) continue;
            const plan::Expand& single = *chain_.hops[i];
            std::vector<std::string> shared;
            for (const std::string& type : hop_types(single))
              if (std::ranges::find(hop_types(hop), type) != hop_types(hop).end()) shared.push_back(type);
            const bool single_out = single.direction_ == cypher::Direction::kOutgoing;
            const std::size_t i_src = single_out ? i : i + 1;
            const std::size_t i_dst = single_out ? i + 1 : i;
            KORVEL_ASSIGN_OR_RETURN(bool may, edge_may_stand(shared, {i_src, s_src}, {i_dst, s_dst}));
            if (may) return true;
          }
        }
      }
    }
  }
  return false;
}

}  // namespace korvel::exec
