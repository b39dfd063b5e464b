// Louvain communities: local moving of single nodes to the neighbouring community of best
// modularity gain, then aggregation of each community into one node of a coarser graph, level
// after level. Sums run in fixed orders (node index, then list order) so every run agrees.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvel/algo/algorithms.h"

namespace korvel::algo {
namespace {

constexpr std::uint64_t kDeadlineEvery = 4096;
constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();
// A move must beat the best gain so far by more than this, so rounding noise never moves a node.
constexpr double kGainMargin = 2.220446049250313e-16;

// One level's undirected graph: an edge is listed at both ends; self loops are kept apart.
struct LevelGraph {
  // Node v's entries run from offsets[v] up to offsets[v + 1] in targets and weights, so there are
  // size() + 1 offsets.
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> targets;
  std::vector<double> weights;
  std::vector<double> self_loop;
  std::uint64_t size() const { return self_loop.size(); }
};

// Counts the entries per node, turns the counts into offsets, then writes each edge at both ends.
// Every projected entry adds its weight to m once and parallel entries stay apart: 0 to 1 of
// weight 2 and 1 to 0 of weight 3 give m = 5 and two entries at each node.
LevelGraph first_level(const GraphProjection& graph, double& m) {
  const std::uint64_t n = graph.node_count();
  LevelGraph g;
  g.self_loop.assign(n, 0.0);
  g.offsets.assign(n + 1, 0);
  m = 0.0;
  for (std::uint64_t s = 0; s < n; ++s) {
    const auto targets = graph.neighbours(s);
    const auto weights = graph.weights(s);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      m += weights[k];
      if (targets[k] == s) {
        g.self_loop[s] += weights[k];
      } else {
        ++g.offsets[s + 1];
        ++g.offsets[targets[k] + 1];
      }
    }
  }
  for (std::uint64_t v = 0; v < n; ++v) g.offsets[v + 1] += g.offsets[v];
  g.targets.resize(g.offsets[n]);
  g.weights.resize(g.offsets[n]);
  std::vector<std::uint64_t> next(g.offsets.begin(), g.offsets.end() - 1);
  for (std::uint64_t s = 0; s < n; ++s) {
    const auto targets = graph.neighbours(s);
    const auto weights = graph.weights(s);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const std::uint64_t t = targets[k];
      if (t == s) continue;
      g.targets[next[s]] = t;
      g.weights[next[s]++] = weights[k];
      g.targets[next[t]] = s;
      g.weights[next[t]++] = weights[k];
    }
  }
  return g;
}

// Per-community sums of one node's entries, reset through the communities it touched.
struct CommunityTally {
  std::vector<double> weight;
  // A flag of its own, since the weight of a touched community can still sum to 0.0.
  std::vector<std::uint8_t> seen;
  std::vector<std::uint64_t> touched;
  explicit CommunityTally(std::uint64_t n) : weight(n, 0.0), seen(n, 0) {}
  void add(std::uint64_t c, double w) {
    if (!seen[c]) {
      seen[c] = 1;
      touched.push_back(c);
    }
    weight[c] += w;
  }
  void clear() {
    for (std::uint64_t c : touched) {
      weight[c] = 0.0;
      seen[c] = 0;
    }
    touched.clear();
  }
};

struct Moving {
  std::vector<std::uint64_t> community;
  std::vector<double> strength;
  bool moved = false;
};

// Starts with each node alone and sweeps the nodes in index order, each choice seeing the moves
// made before it, until a pass moves nothing or max_passes is reached. Needs m above zero, as the
// gains divide by 2m.
Result<Moving> local_moving(const LevelGraph& g, double m, std::uint64_t max_passes, std::uint64_t& scanned) {
  const std::uint64_t n = g.size();
  const double two_m = 2.0 * m;
  Moving out;
  out.strength.assign(n, 0.0);
  out.community.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    double k = 0.0;
    for (std::uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) k += g.weights[e];
    // A self loop has both its ends at i, so it counts twice; the strengths then sum to 2m, up to
    // rounding, as modularity expects.
    out.strength[i] = k + 2.0 * g.self_loop[i];
    out.community[i] = i;
  }
  std::vector<double> tot = out.strength;
  CommunityTally tally(n);
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t pass = 0; pass < max_passes; ++pass) {
    bool moved = false;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t cur = out.community[i];
      const double k = out.strength[i];
      for (std::uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        if (++scanned % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        tally.add(out.community[g.targets[e]], g.weights[e]);
      }
      // Node i leaves its community before the gains are compared, so staying and moving are
      // measured alike. Adding k to tot[best] below puts it back even when it stays.
      tot[cur] -= k;
      std::uint64_t best = cur;
      if (g.offsets[i] != g.offsets[i + 1]) {
        // The gain is the weight from i into the community less the weight its strengths would
        // lead one to expect. For two nodes joined by one edge of weight 1, k = 1 and m = 1:
        // staying gives 0 - 0 = 0, joining gives 1 - 1 * 1 / 2 = 0.5, so the first node moves.
        double best_gain = tally.weight[cur] - tot[cur] * k / two_m;
        candidates.clear();
        for (std::uint64_t c : tally.touched)
          if (c != cur) candidates.push_back(c);
        // In ascending order the smallest community number wins among equal gains, since a later
        // one must exceed the best by the margin.
        std::sort(candidates.begin(), candidates.end());
        for (std::uint64_t c : candidates) {
          const double gain = tally.weight[c] - tot[c] * k / two_m;
          if (gain > best_gain + kGainMargin) {
            best = c;
            best_gain = gain;
          }
        }
      }
      tally.clear();
      tot[best] += k;
      if (best != cur) {
        out.community[i] = best;
        moved = true;
      }
    }
    if (!moved) break;
    out.moved = true;
  }
  return out;
}

// One node per community, entries to other communities summed and listed by ascending number.
LevelGraph aggregate(const LevelGraph& g, const std::vector<std::uint64_t>& community, std::uint64_t count) {
  const std::uint64_t n = g.size();
  std::vector<std::uint64_t> member_offsets(count + 1, 0);
  for (std::uint64_t i = 0; i < n; ++i) ++member_offsets[community[i] + 1];
  for (std::uint64_t c = 0; c < count; ++c) member_offsets[c + 1] += member_offsets[c];
  std::vector<std::uint64_t> members(n);
  std::vector<std::uint64_t> next(member_offsets.begin(), member_offsets.end() - 1);
  // Nodes are placed in index order, so each community's members ascend and its sums run in a
  // fixed order.
  for (std::uint64_t i = 0; i < n; ++i) members[next[community[i]]++] = i;

  LevelGraph out;
  out.self_loop.assign(count, 0.0);
  out.offsets.assign(count + 1, 0);
  CommunityTally tally(count);
  for (std::uint64_t c = 0; c < count; ++c) {
    double self = 0.0;
    for (std::uint64_t at = member_offsets[c]; at < member_offsets[c + 1]; ++at) {
      const std::uint64_t i = members[at];
      self += g.self_loop[i];
      for (std::uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        const std::uint64_t d = community[g.targets[e]];
        // An inner edge is met once from each end, so its halves add up to its weight: 3.0 gives
        // 1.5 + 1.5 in the new self loop.
        if (d == c)
          self += 0.5 * g.weights[e];
        else
          tally.add(d, g.weights[e]);
      }
    }
    out.self_loop[c] = self;
    std::sort(tally.touched.begin(), tally.touched.end());
    for (std::uint64_t d : tally.touched) {
      out.targets.push_back(d);
      out.weights.push_back(tally.weight[d]);
    }
    out.offsets[c + 1] = out.targets.size();
    tally.clear();
  }
  return out;
}

}  // namespace

// Each community adds its inner share of m less the square of its share of all strength. Two nodes
// joined by weight 1 score 1 / 1 - (2 / 2) squared = 0 together, and twice 0 - 0.25, so -0.5,
// apart.
double modularity(std::span<const double> internal, std::span<const double> totals, double m) {
  double q = -0.0;
  for (std::size_t c = 0; c < internal.size(); ++c) {
    const double share = totals[c] / (2.0 * m);
    q += internal[c] / m - share * share;
  }
  return q;
}

Result<std::vector<std::uint64_t>> louvain(const GraphProjection& graph, const LouvainParams& params) {
  const std::uint64_t n = graph.node_count();
  std::vector<std::uint64_t> mapping(n);
  for (std::uint64_t p = 0; p < n; ++p) mapping[p] = p;
  double m = 0.0;
  LevelGraph g = first_level(graph, m);
  // Written as a negation so that a NaN total also returns every node in its own community, before
  // anything divides by m.
  if (n == 0 || !(m > 0.0)) return mapping;

  const std::uint64_t max_levels = std::max<std::uint64_t>(params.max_levels, 1);
  const std::uint64_t max_passes = std::max<std::uint64_t>(params.max_iterations, 1);
  double best_q = -std::numeric_limits<double>::infinity();
  std::uint64_t scanned = 0;
  for (std::uint64_t level = 1;; ++level) {
    KORVEL_ASSIGN_OR_RETURN(Moving moving, local_moving(g, m, max_passes, scanned));
    const std::uint64_t size = g.size();
    // Moving leaves gaps in the community numbers, while aggregate sizes its arrays by count, so
    // they are made dense by first member: 3, 3, 1, 3 becomes 0, 0, 1, 0.
    std::vector<std::uint64_t> renumber(size, kUnset);
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < size; ++i) {
      std::uint64_t& slot = renumber[moving.community[i]];
      if (slot == kUnset) slot = count++;
      moving.community[i] = slot;
    }
    // mapping holds each original node's index in g, so it must be carried over before g is
    // replaced by the coarser graph.
    for (std::uint64_t& c : mapping) c = moving.community[c];

    std::vector<double> internal(count, 0.0);
    std::vector<double> totals(count, 0.0);
    for (std::uint64_t i = 0; i < size; ++i) {
      const std::uint64_t c = moving.community[i];
      internal[c] += g.self_loop[i];
      for (std::uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e)
        if (moving.community[g.targets[e]] == c) internal[c] += 0.5 * g.weights[e];
      totals[c] += moving.strength[i];
    }
    const double q = modularity(internal, totals, m);

    // The breaks from here on keep this level's result, which mapping already holds. With count
    // equal to size nothing merged, so another level would be no smaller.
    if (!moving.moved || count == size) break;
    // best_q starts at minus infinity, so a finite tolerance cannot stop the first level.
    if (params.tolerance > q - best_q) break;
    best_q = q;
    if (level == max_levels) break;
    g = aggregate(g, moving.community, count);
  }

  // Communities are numbered by first appearance in node order, so node 0 is in community 0.
  std::vector<std::uint64_t> number(n, kUnset);
  std::vector<std::uint64_t> community(n);
  std::uint64_t next = 0;
  for (std::uint64_t p = 0; p < n; ++p) {
    std::uint64_t& slot = number[mapping[p]];
    if (slot == kUnset) slot = next++;
    community[p] = slot;
  }
  return community;
}

}  // namespace korvel::algo
