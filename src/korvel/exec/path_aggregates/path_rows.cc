// The paths of a chain one by one, in the order of the rows the executors would give for them: what
// an aggregate that keeps every value in row order (collect) needs.
#include <algorithm>
#include <array>
#include <optional>

#include "korvel/exec/path_aggregates/path_chain.h"

namespace korvel::exec {
namespace {

// One edge type's edges around each of its ends, in the order an expansion lists them: the type's
// edges come ascending by (source id, destination id), so grouping them stably by the end they
// leave from (outgoing) or arrive at (incoming) orders each group by the other end's id.
struct OrderedEdges {
  std::vector<std::uint32_t> offsets;  // per end of the type: where its edges start in `other`
  std::vector<std::uint32_t> other;    // the other end of each edge
};

OrderedEdges order_edges(const TypeEnds& ends, const TypeEdgeList& edges, bool out) {
  OrderedEdges o;
  o.offsets.assign(ends.size() + 1, 0);
  edges.for_each(0, edges.size(), [&](std::uint32_t src, std::uint32_t dst) { ++o.offsets[(out ? src : dst) + 1]; });
  for (std::size_t e = 0; e < ends.size(); ++e) o.offsets[e + 1] += o.offsets[e];
  std::vector<std::uint32_t> next(o.offsets.begin(), o.offsets.end() - 1);
  o.other.resize(edges.size());
  edges.for_each(0, edges.size(), [&](std::uint32_t src, std::uint32_t dst) {
    o.other[next[out ? src : dst]++] = out ? dst : src;
  });
  return o;
}

}  // namespace

ExecResult<void> ChainFactors::for_each_path_in_row_order(
    const std::function<ExecResult<void>(const std::vector<std::uint32_t>&)>& fn) {
  KORVEL_TRY(load_lists());
  const std::size_t k = chain_.hops.size();
  const std::size_t n = node_count_;
  // Per hop and type: its edges in expansion order, and each position's end of the type.
  struct HopEdges {
    std::size_t t = 0;
    OrderedEdges ordered;
    std::optional<OrderedEdges> incoming;  // both ways: the incoming edges after the outgoing ones
    std::vector<std::uint32_t> local;  // per position: the type's own end (kNoNode: none)
    std::size_t ends = 0;              // the type's ends (`local` empty: their positions are the space's first)
  };
  std::vector<std::vector<HopEdges>> hop_edges(k);
  for (std::size_t h = 0; h < k; ++h) {
    const bool both = chain_.hops[h]->direction_ == cypher::Direction::kBoth;
    const bool out = both || chain_.hops[h]->direction_ == cypher::Direction::kOutgoing;
    for (const std::string& type : hop_types(*chain_.hops[h])) {
      HopEdges he;
      he.t = type_at(type);
      const TypeEnds& ends = *ends_[he.t];
      if (ends.size() == 0) continue;  // no edge (nor any position to translate)
      he.ends = ends.size();
      he.ordered = order_edges(ends, *lists_[he.t], out);
      if (both) he.incoming = order_edges(ends, *lists_[he.t], false);
      const auto& to_space = (*translate_)[he.t];
      if (!to_space.empty()) {
        he.local.assign(n, kNoNode);
        for (std::uint32_t e = 0; e < to_space.size(); ++e) he.local[to_space[e]] = e;
      }
      hop_edges[h].push_back(std::move(he));
    }
  }
  // The nodes at each position from which the rest of the chain may still be walked.
  std::vector<std::vector<std::uint8_t>> ends(k + 1);
  for (std::size_t at = 0; at <= k; ++at) {
    ends[at].assign(n, 0);
    for (std::size_t m = 0; m < n; ++m) ends[at][m] = backward_[at][m] != 0 ? 1 : 0;
  }
  // For a ranged hop: reach[r] marks the live nodes from which r more steps reach its end.
  std::vector<std::vector<std::vector<std::uint8_t>>> reach(k);
  auto any = [](std::uint8_t& to, std::uint8_t from) { to = to | from; };
  for (std::size_t h = 0; h < k; ++h) {
    const plan::Expand& hop = *chain_.hops[h];
    const std::uint32_t hi = range_of(hop).second;
    if (hi < 2) continue;
    const bool out = hop.direction_ == cypher::Direction::kOutgoing;
    reach[h].resize(hi);
    reach[h][0] = ends[h + 1];
    for (std::uint32_t r = 1; r < hi; ++r) {
      reach[h][r].assign(n, 0);
      KORVEL_TRY(walk(hop, !out, r == 1 ? ends[h + 1] : live_, live_, reach[h][r - 1], reach[h][r], any));
    }
  }
  std::vector<std::uint32_t> path(k + 1, kNoNode);
  // The edge each single hop walks, for the pairs that must differ.
  std::vector<std::array<std::uint32_t, 3>> walked(k);
  std::uint64_t steps = 0;
  // Calls next(m, t) for each edge of hop h from position node x, in expansion order.
  auto each_edge = [&](std::size_t h, std::uint32_t x, auto&& next) -> ExecResult<void> {
    for (const HopEdges& he : hop_edges[h]) {
      const std::uint32_t e = he.local.empty() ? (x < he.ends ? x : kNoNode) : he.local[x];
      if (e == kNoNode) continue;
      const auto& to_space = (*translate_)[he.t];
      for (std::uint32_t i = he.ordered.offsets[e]; i < he.ordered.offsets[e + 1]; ++i) {
        if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        const std::uint32_t other = he.ordered.other[i];
        KORVEL_TRY(next(to_space.empty() ? other : to_space[other], he.t));
      }
      if (!he.incoming) continue;
      // A self-loop was met among the outgoing edges.
      for (std::uint32_t i = he.incoming->offsets[e]; i < he.incoming->offsets[e + 1]; ++i) {
        if (++steps % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        const std::uint32_t other = he.incoming->other[i];
        if (other == e) continue;
        KORVEL_TRY(next(to_space.empty() ? other : to_space[other], he.t));
      }
    }
    return {};
  };
  // Walks on from the node at position `at`.
  std::function<ExecResult<void>(std::size_t)> from = [&](std::size_t at) -> ExecResult<void> {
    if (at == k) return fn(path);
    const plan::Expand& hop = *chain_.hops[at];
    const auto [lo, hi] = range_of(hop);
    if (!hop.var_length_) {
      const bool out = hop.direction_ == cypher::Direction::kOutgoing;
      return each_edge(at, path[at], [&](std::uint32_t m, std::size_t t) -> ExecResult<void> {
        if (!ends[at + 1][m]) return {};
        const std::uint32_t x = path[at];
        walked[at] = {static_cast<std::uint32_t>(t), out ? x : m, out ? m : x};
        for (const auto& [i, j] : chain_.distinct_hops)
          if (j == at && walked[i] == walked[at]) return {};
        path[at + 1] = m;
        return from(at + 1);
      });
    }
    // Every walk of one length, in the order of its edges, before the longer ones.
    for (std::uint32_t length = lo; length <= hi; ++length) {
      std::function<ExecResult<void>(std::uint32_t, std::uint32_t)> step = [&](std::uint32_t x,
                                                                              std::uint32_t taken) -> ExecResult<void> {
        return each_edge(at, x, [&](std::uint32_t m, std::size_t) -> ExecResult<void> {
          if (taken + 1 == length) {
            if (!ends[at + 1][m]) return {};
            path[at + 1] = m;
            return from(at + 1);
          }
          if (!live_[m] || !reach[at][length - taken - 1][m]) return {};
          return step(m, taken + 1);
        });
      };
      KORVEL_TRY(step(path[at], 0));
    }
    return {};
  };
  std::vector<std::uint32_t> starts;
  for (std::uint32_t m = 0; m < n; ++m)
    if (ends[0][m]) starts.push_back(m);
  KORVEL_ASSIGN_OR_RETURN(const NodeIndex* index, node_index());
  std::ranges::sort(starts, [&](std::uint32_t a, std::uint32_t b) { return index->id_at(a) < index->id_at(b); });
  for (std::uint32_t m : starts) {
    path[0] = m;
    KORVEL_TRY(from(0));
  }
  return {};
}

}  // namespace korvel::exec
