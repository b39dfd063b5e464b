// The chain pattern under an Aggregate, read as factors instead of paths:
//   NodeScan(n0) -> Expand(n0->n1) -> ... -> Expand(n[k-1]->nk), with Filters anywhere between,
// and leaf hops hanging off its nodes (branches). A hop of the chain may have a short literal
// range (*lo..hi, hi at most 3, either way or both): its walks go step by step through any live
// node, and the counts of every length in the range are added up at its end. Every node that
// passes the labels and the filters of a position is marked there; the hops are read as the edges
// of their types between dense node positions (chain_inputs.h, kept between queries); and the
// number of qualifying partial paths that reach a node from either end of the chain is carried hop
// by hop, a branch multiplying it at its source by the node's edges to qualifying nodes. Path
// counting and aggregation over such chains (path_count.cc, path_aggregate.cc) build on this.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/exec/path_aggregates/chain_inputs.h"
#include "korvel/exec/execution_context.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"

namespace korvel::exec {

// A hop off the chain to a node that nothing else reads but its own tests: it multiplies the paths
// through each node at `at` by the number of its edges to qualifying nodes.
struct Branch {
  std::size_t at = 0;
  const plan::Expand* hop = nullptr;
  std::string node;
  std::vector<cypher::Expr> tests;
};

struct Chain {
  const plan::NodeScan* scan = nullptr;
  std::vector<const plan::Expand*> hops;  // hop h goes from node h to node h + 1
  std::vector<std::string> nodes;
  std::vector<std::vector<cypher::Expr>> tests;  // the filter conjuncts on each node
  std::vector<std::pair<std::size_t, std::size_t>> distinct_hops;  // hops whose relationships must differ
  // A single hop (first) and a ranged one (second) that must walk no relationship in common.
  std::vector<std::pair<std::size_t, std::size_t>> ranged_pairs;
  std::vector<Branch> branches;
};

// The longest range a chain hop may have.
inline constexpr std::uint32_t kLongestChainRange = 3;

// The chain under `input`, or none when the operators or their tests take any other shape. The
// hops may form a tree of leaf hops hanging off one path from the scanned node; the longest such
// path is the chain, the other hops its branches. Projections that pass variables on unchanged are
// looked through.
// The chain is chosen among the paths whose nodes include every name of `wanted` that names a
// node of the pattern; none when no path does.
std::optional<Chain> find_chain(const plan::LogicalPlan& input, const std::set<std::string>& wanted = {});

std::optional<std::size_t> position_of(const std::vector<std::string>& names, const std::string& name);

// Whether `e` is bound and never null on any path of the chain, so that counting it counts the
// paths: a node of the chain or of a branch, its `_id`, or the relationship (or list of them) of one
// of its hops, or a single hop's `_id`.
bool never_null_on_paths(const cypher::Expr& e, const Chain& chain);

class ChainFactors {
 public:
  ChainFactors(const Chain& chain, const ExecutionContext& cx) : chain_(chain), cx_(cx) {}
  ~ChainFactors();  // hands its count arrays on to the next computation
  ChainFactors(const ChainFactors&) = delete;
  ChainFactors& operator=(const ChainFactors&) = delete;

  // Marks the nodes of every position and counts the partial paths from the start up to position
  // `forward_to` and from the end down to `backward_to` (none past the end); the rows of the
  // positions `keep_rows` names stay readable through `row_of`. False when a filter cannot be
  // evaluated on some node (the usual execution decides then).
  ExecResult<bool> build(const std::vector<bool>& keep_rows, std::size_t forward_to, std::size_t backward_to);

  std::size_t nodes() const { return node_count_; }
  std::size_t length() const { return chain_.hops.size(); }
  bool qualifies(std::size_t at, std::uint32_t n) const { return qualifies_[at][n] != 0; }
  // The paths' multiplicity at node n of position `at` from the branches there.
  std::uint64_t weight(std::size_t at, std::uint32_t n) const { return weights_[at].empty() ? 1 : weights_[at][n]; }
  // Multiplies u[n] by the weight of node n at `at`.
  template <class T>
  void weigh(std::size_t at, std::vector<T>& u) const {
    if (weights_[at].empty()) return;
    for (std::size_t n = 0; n < u.size(); ++n) u[n] *= static_cast<T>(weights_[at][n]);
  }
  // The qualifying paths from node 0 that end at n as node `at`, and from n as node `at` to the end;
  // the weight of n at `at` is in the first, not in the second. Empty for a position beyond what
  // build() counted.
  const std::vector<std::uint64_t>& forward(std::size_t at) const { return forward_[at]; }
  const std::vector<std::uint64_t>& backward(std::size_t at) const { return backward_[at]; }
  // Whether `e` reads the node at `at` only through properties that the label's columns may hold.
  bool reads_columns(std::size_t at, const cypher::Expr& e) const;
  // Whether `e` is a bare property of the node at `at` whose column, kept from an earlier query,
  // holds a value that is neither an integer nor null: sums of it are left to the usual execution,
  // which a query can tell before building anything.
  bool kept_column_holds_non_integers(std::size_t at, const cypher::Expr& e) const;
  // The value of `e` at each of `nodes` at position `at`, evaluated on the label's coded columns
  // once per combination of values; none when a property is not coded or `e` fails to evaluate.
  ExecResult<std::optional<std::vector<core::RuntimeValue>>> column_values(std::size_t at, const cypher::Expr& e,
                                                                           const std::vector<std::uint32_t>& nodes);
  // The same as an index per node into the distinct values met, in the order met.
  ExecResult<std::optional<std::pair<std::vector<std::uint32_t>, std::vector<core::RuntimeValue>>>> column_codes(
      std::size_t at, const cypher::Expr& e, const std::vector<std::uint32_t>& nodes);
  // Notes that `e` will be read at `at` from the label's columns, so that the first read of the
  // label's columns reads those properties too (one scan of the label instead of several).
  void read_later(std::size_t at, const cypher::Expr& e);
  // Whether every one of `nodes` at position `at` has its own value of `e`, where `e` reads one
  // coded property of the node (n.p) and the values are integers or texts, whose value keys differ
  // where the values do. False when that cannot be told from the columns.
  ExecResult<bool> distinct_property(std::size_t at, const cypher::Expr& e, const std::vector<std::uint32_t>& nodes);
  // Whether the nodes at `at` can be read by id as the hop that reaches them reads its targets.
  bool looks_up(std::size_t at) const { return at > 0 && at < chain_.nodes.size() && only_label(at).has_value(); }
  // The nodes at `at` (looks_up) as the hop reaches them: each with the properties it projects.
  // None when one is not found (never so for nodes the label listed).
  ExecResult<std::optional<std::vector<core::RuntimeValue>>> node_values(std::size_t at,
                                                                         const std::vector<std::uint32_t>& nodes);
  bool kept(std::size_t at) const { return !row_at_[at].empty(); }
  // The row that binds node n at a kept position.
  const core::Row& row_of(std::size_t at, std::uint32_t n) const { return kept_[at][row_at_[at][n]]; }
  HeldMemory& charge() { return charge_; }

  // Calls fn(nodes) for every path of a chain without branches (its node at each position) in the
  // order the executors list its rows: by the scanned node's id, then along each hop in the order
  // an expansion meets the edges (types in order; outgoing edges by destination, incoming ones by
  // source), a ranged hop's walks of one length before the longer ones. Hops whose relationships
  // must differ are told apart edge by edge. Needs the backward counts of every position.
  ExecResult<void> for_each_path_in_row_order(
      const std::function<ExecResult<void>(const std::vector<std::uint32_t>&)>& fn);

  // Calls fn(begin, end) for ranges of [0, n) of at most `grain`, side by side on the compute pool,
  // each under the calling query's deadline and cancel flag; fn must touch only what its range owns.
  void for_each_range(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) const;

  // Calls fn(from, to) for every edge of hop h (a single hop) whose ends qualify at positions h and
  // h + 1, with the ends' positions in the index, walked the hop's way.
  template <class Fn>
  ExecResult<void> for_each_step(std::size_t h, Fn&& fn) {
    KORVEL_TRY(load_lists());
    for (const std::string& type : hop_types(*chain_.hops[h])) {
      KORVEL_TRY(for_each_step_of(h, type_at(type), 0, lists_[type_at(type)]->size(), fn));
    }
    return {};
  }

  // Carries `in` over hop h, its way when `forward` and against it otherwise: join(out[b], in[a])
  // for every walk of the hop from a node a that qualifies on the side left to a node b that
  // qualifies on the side reached. A ranged hop walks through live nodes and joins the values of
  // every length of its range; build() has made sure that none of its walks repeats an edge.
  template <class T, class Join>
  ExecResult<void> carry_over(std::size_t h, bool forward, const std::vector<T>& in, std::vector<T>& out,
                              const T& zero, Join&& join) {
    KORVEL_TRY(load_lists());
    const plan::Expand& hop = *chain_.hops[h];
    const bool walk_out = (hop.direction_ == cypher::Direction::kOutgoing) == forward;
    const auto& start = qualifies_[forward ? h : h + 1];
    const auto& end = qualifies_[forward ? h + 1 : h];
    const auto [lo, hi] = range_of(hop);
    if (hi == 1) return walk(hop, walk_out, start, end, in, out, join);
    std::vector<T> cur = in;
    std::vector<T> next;
    for (std::uint32_t step = 1; step <= hi; ++step) {
      next.assign(in.size(), zero);
      KORVEL_TRY(walk(hop, walk_out, step == 1 ? start : live_, step == hi ? end : live_, cur, next, join));
      if (step >= lo)
        for (std::size_t n = 0; n < next.size(); ++n)
          if (end[n]) join(out[n], next[n]);
      cur.swap(next);
    }
    return {};
  }
  // carry_over with sums, over the edges side by side (sum_over_type) where the hop is a single
  // one way; a ranged or undirected hop is walked in order.
  template <class T>
  ExecResult<void> carry_sums(std::size_t h, bool forward, const std::vector<T>& in, std::vector<T>& out) {
    const plan::Expand& hop = *chain_.hops[h];
    if (hop.var_length_ || hop.direction_ == cypher::Direction::kBoth)
      return carry_over(h, forward, in, out, T{0}, [](T& to, T from) { to += from; });
    // Edges too few for parts of their own are walked in place, as one part would only add a
    // zeroed array of the node space and a pass adding it back.
    KORVEL_TRY(load_lists());
    std::size_t edges = 0;
    for (const std::string& type : hop_types(hop)) edges += lists_[type_at(type)]->size();
    if (edges < 2 * std::max<std::size_t>(kDeadlineEvery, node_count_))
      return carry_over(h, forward, in, out, T{0}, [](T& to, T from) { to += from; });
    for (const std::string& type : hop_types(hop)) KORVEL_TRY(sum_over_type(h, type_at(type), forward, in, out));
    return {};
  }

  // Walks a single hop h from the degrees alone, where every end of its types on the side read
  // (position h when `forward`, else h + 1) qualifies and `in` is 1 on each: `out` at every
  // qualifying node of the other side gains its number of the hop's edges, as stepping over each
  // edge would add. False, with `out` untouched, where that does not hold or the hop has a range.
  template <class T>
  bool step_by_degrees(std::size_t h, bool forward, const std::vector<T>& in, std::vector<T>& out) const {
    if (chain_.hops[h]->var_length_) return false;
    const bool write_src = forward != (chain_.hops[h]->direction_ == cypher::Direction::kOutgoing);
    const auto& read_q = qualifies_[forward ? h : h + 1];
    const auto& write_q = qualifies_[forward ? h + 1 : h];
    // Each end with a non-zero degree (out or in) over the hop's types, at its position in the
    // chain's space, until `visit` answers false.
    const auto each_degree = [&](bool out_degree, auto&& visit) {
      for (const std::string& type : hop_types(*chain_.hops[h])) {
        const std::size_t t = type_at(type);
        const auto& to_space = (*translate_)[t];
        const auto& degree = out_degree ? ends_[t]->out_degree : ends_[t]->in_degree;
        for (std::uint32_t x = 0; x < degree.size(); ++x)
          if (degree[x] != 0 && !visit(to_space.empty() ? x : to_space[x], degree[x])) return false;
      }
      return true;
    };
    if (!each_degree(!write_src, [&](std::uint32_t p, auto) { return read_q[p] && in[p] == 1; })) return false;
    each_degree(write_src, [&](std::uint32_t p, auto degree) {
      if (write_q[p]) out[p] += static_cast<T>(degree);
      return true;
    });
    return true;
  }

  // Calls fn(x, y, z) for every path over hops h and h + 1 that walks one edge on both, with its
  // three nodes qualifying at their positions.
  template <class Fn>
  ExecResult<void> for_each_edge_walked_twice(std::size_t h, Fn&& fn) {
    const plan::Expand& first = *chain_.hops[h];
    const plan::Expand& second = *chain_.hops[h + 1];
    const bool first_out = first.direction_ == cypher::Direction::kOutgoing;
    const bool second_out = second.direction_ == cypher::Direction::kOutgoing;
    const std::vector<std::string>& second_types = hop_types(second);
    for (const std::string& type : hop_types(first)) {
      if (std::ranges::find(second_types, type) == second_types.end()) continue;
      const std::size_t t = type_at(type);
      // The ends as positions in the index, which keep an edge's ends apart or equal as they are.
      auto visit = [&](std::uint32_t src, std::uint32_t dst) {
        // An edge serves both hops when the end hop h reaches is the end hop h + 1 leaves from.
        const std::uint32_t reached = first_out ? dst : src;
        const std::uint32_t left = second_out ? src : dst;
        if (reached != left) return;
        const std::uint32_t x = first_out ? src : dst;
        const std::uint32_t z = second_out ? dst : src;
        if (!qualifies(h, x) || !qualifies(h + 1, reached) || !qualifies(h + 2, z)) return;
        fn(x, reached, z);
      };
      // Hops of one direction share an edge only where it leaves and enters one node.
      if (first_out == second_out) {
        const auto& to_space = (*translate_)[t];
        for (std::uint32_t n : ends_[t]->self_loops) {
          const std::uint32_t at = to_space.empty() ? n : to_space[n];
          visit(at, at);
        }
        continue;
      }
      KORVEL_TRY(load_lists());
      KORVEL_TRY(for_each_edge_of(t, 0, lists_[t]->size(), visit));
    }
    return {};
  }

  // Calls fn(src, dst) for every edge of each type that all of `hops` (single hops) walk, its ends
  // as positions in the index, whether or not they qualify anywhere.
  template <class Fn>
  ExecResult<void> for_each_shared_edge(std::initializer_list<std::size_t> hops, Fn&& fn) {
    KORVEL_TRY(load_lists());
    auto walked_by_all = [&](const std::string& type) {
      return std::ranges::all_of(hops, [&](std::size_t h) {
        return std::ranges::find(hop_types(*chain_.hops[h]), type) != hop_types(*chain_.hops[h]).end();
      });
    };
    for (const std::string& type : hop_types(*chain_.hops[*hops.begin()])) {
      if (!walked_by_all(type)) continue;
      const std::size_t t = type_at(type);
      KORVEL_TRY(for_each_edge_of(t, 0, lists_[t]->size(), fn));
    }
    return {};
  }

 private:
  static constexpr std::size_t kDeadlineEvery = 65536;

  // Positions past the chain's last node are its branches' nodes, in order.
  const std::string& node_name(std::size_t at) const {
    return at < chain_.nodes.size() ? chain_.nodes[at] : chain_.branches[at - chain_.nodes.size()].node;
  }
  const std::vector<cypher::Expr>& tests_of(std::size_t at) const {
    return at < chain_.nodes.size() ? chain_.tests[at] : chain_.branches[at - chain_.nodes.size()].tests;
  }
  // The hop that reaches the node at `at` (> 0).
  const plan::Expand* into(std::size_t at) const {
    return at < chain_.nodes.size() ? chain_.hops[at - 1] : chain_.branches[at - chain_.nodes.size()].hop;
  }
  // Multiplies the weights of the branches' source positions by their edges to qualifying nodes.
  ExecResult<void> weigh_branches();
  // The hop's edge types: its own, or every type the snapshot holds (of which a hop without a type
  // keeps those its walks may use, when that could be told from a few nodes at one of its sides).
  const std::vector<std::string>& hop_types(const plan::Expand& hop) const {
    if (hop.edge_types_) return *hop.edge_types_;
    auto walked = walked_types_.find(&hop);
    return walked != walked_types_.end() ? walked->second : all_types_;
  }
  // The position the hop reaching `at` (> 0) leaves from.
  std::size_t source_of(std::size_t at) const {
    return at < chain_.nodes.size() ? at - 1 : chain_.branches[at - chain_.nodes.size()].at;
  }
  // Keeps, for each hop without a type, only the types its walks may use (walked_types_): found by
  // walking every type from the nodes of one side that `listed` marks (a side whose label's nodes
  // the query reads anyway), when that side has few nodes and they have few edges. Nothing of the
  // other types is read then.
  ExecResult<void> narrow_untyped_hops(const std::vector<bool>& listed);
  // The types of every walk of the hop reaching `at` that starts at a node of `side`'s label (one
  // end of the hop), in all_types_ order; none when the side's nodes or their edges are too many.
  ExecResult<std::optional<std::vector<std::string>>> types_walked_from(std::size_t at, std::size_t side);
  static std::pair<std::uint32_t, std::uint32_t> range_of(const plan::Expand& hop) {
    return hop.var_length_ ? std::pair{hop.var_length_->min_, hop.var_length_->max_} : std::pair{1U, 1U};
  }
  // Whether some edge of `t` walked `walk_out` leaves a node of `from` and one enters a node of `to`
  // (remembered per type, way and masks, which do not change once the nodes are marked).
  // A hop both ways walks each edge either way.
  bool may_walk(std::size_t t, bool walk_out, bool both, const std::vector<std::uint8_t>& from,
                const std::vector<std::uint8_t>& to) const;
  bool held(const std::vector<std::uint8_t>& mask) const {
    return &mask == &live_ || std::ranges::any_of(qualifies_, [&](const auto& q) { return &q == &mask; });
  }
  // Whether an edge of `t` leaves (else enters) a node of `mask`.
  bool touches(std::size_t t, bool leaving, const std::vector<std::uint8_t>& mask) const;
  // The nodes of `mask` when they are few, else none.
  const std::optional<std::vector<std::uint32_t>>& few_of(const std::vector<std::uint8_t>& mask) const;
  // One step over the hop's edges: join(out[b], in[a]) for each edge walked from a in `from` to b
  // in `to` (`walk_out`: from its source to its destination; a hop both ways walks each edge either
  // way, a self-loop once). The edge lists are loaded (load_lists) first.
  template <class T, class Join>
  ExecResult<void> walk(const plan::Expand& hop, bool walk_out, const std::vector<std::uint8_t>& from,
                        const std::vector<std::uint8_t>& to, const std::vector<T>& in, std::vector<T>& out,
                        Join& join) const {
    const bool both = hop.direction_ == cypher::Direction::kBoth;
    for (const std::string& type : hop_types(hop)) {
      const std::size_t t = type_at(type);
      if (!may_walk(t, walk_out, both, from, to)) continue;
      KORVEL_TRY(for_each_edge_of(t, 0, lists_[t]->size(), [&](std::uint32_t src, std::uint32_t dst) {
        const std::uint32_t a = walk_out ? src : dst;
        const std::uint32_t b = walk_out ? dst : src;
        if (from[a] && to[b]) join(out[b], in[a]);
        if (both && a != b && from[b] && to[a]) join(out[a], in[b]);
      }));
    }
    return {};
  }
  // Whether the walks of the chain may repeat an edge where nothing takes such paths out: within a
  // ranged hop, or between a ranged hop and a single one that must differ from it.
  ExecResult<bool> ranged_walks_may_repeat();
  // Whether one edge of `types` may stand where its source is at every slot of `src` and its
  // destination at every slot of `dst` (a slot is a position, or a step inside a ranged hop).
  ExecResult<bool> edge_may_stand(const std::vector<std::string>& types, const std::vector<std::size_t>& src,
                                  const std::vector<std::size_t>& dst);
  const std::vector<std::uint8_t>& slot_mask(std::size_t slot) const {
    return slot < qualifies_.size() ? qualifies_[slot] : live_;
  }
  // The position of each of `ids` in the index (kNoNode for none), kept in the derived cache under
  // `what`, the view and the edge types the index spans.
  ExecResult<std::shared_ptr<const std::vector<std::uint32_t>>> positions_of(const std::string& what,
                                                                             const std::vector<core::NodeId>& ids) const;
  // The same found afresh, and kept.
  ExecResult<std::shared_ptr<const std::vector<std::uint32_t>>> place_positions(
      const std::string& what, const std::vector<core::NodeId>& ids) const;
  std::optional<std::string> positions_key(const std::string& what) const;
  std::shared_ptr<const std::vector<std::uint32_t>> kept_positions(const std::string& what) const;
  // positions_of the label's nodes (as many as its columns list), its ids read only where they are
  // not kept.
  ExecResult<std::shared_ptr<const std::vector<std::uint32_t>>> label_positions(const std::string& label,
                                                                                const LabelColumns& columns);
  // The label's ids: those read with its columns, else kept or read afresh.
  ExecResult<std::shared_ptr<const LabelIds>> ids_of(const std::string& label);
  // Marks the live nodes among the ends, once: all of them when a position takes any live node
  // (it copies the marks), else only the ends of the ranged hops' types, the only nodes a walk
  // passes through; a few of those are looked up by id instead of listing every live node.
  ExecResult<void> mark_live(bool every_end);
  std::optional<std::string> plain_label(std::size_t at, bool keep) const;
  // for_each_step over the edges [begin, end) of the type at `t`.
  template <class Fn>
  ExecResult<void> for_each_step_of(std::size_t h, std::size_t t, std::size_t begin, std::size_t end, Fn&& fn) const {
    const bool out = chain_.hops[h]->direction_ == cypher::Direction::kOutgoing;
    const auto& from_q = qualifies_[h];
    const auto& to_q = qualifies_[h + 1];
    return for_each_edge_of(t, begin, end, [&](std::uint32_t src, std::uint32_t dst) {
      const std::uint32_t from = out ? src : dst;
      const std::uint32_t to = out ? dst : src;
      if (from_q[from] && to_q[to]) fn(from, to);
    });
  }
  // Calls fn(src, dst) for the edges [begin, end) of the type at `t` (its list loaded), their ends
  // as positions in the index, checking the deadline as it goes.
  template <class Fn>
  ExecResult<void> for_each_edge_of(std::size_t t, std::size_t begin, std::size_t end, Fn&& fn) const {
    const TypeEdgeList& edges = *lists_[t];
    const auto& to_space = (*translate_)[t];
    for (std::size_t from = begin; from < end; from += kDeadlineEvery) {
      KORVEL_TRY(check_deadline());
      const std::size_t to = std::min(end, from + kDeadlineEvery);
      if (to_space.empty())
        edges.for_each(from, to, fn);
      else
        edges.for_each(from, to, [&](std::uint32_t src, std::uint32_t dst) { fn(to_space[src], to_space[dst]); });
    }
    return {};
  }
  // Adds the weights of one hop's ends to the other's: `forward` carries from[from] onto to[to].
  // Ranges of edges add into parts of their own on the compute pool; integer sums make the order
  // of adding irrelevant.
  ExecResult<void> carry(std::size_t h, bool forward, const std::vector<std::uint64_t>& in, std::vector<std::uint64_t>& out);
  // The same over the edges of the type at `t` alone, for integer sums of either width.
  template <class T>
  ExecResult<void> sum_over_type(std::size_t h, std::size_t t, bool forward, const std::vector<T>& in,
                                 std::vector<T>& out) {
    KORVEL_TRY(load_lists());
    const std::size_t n = node_count_;
    const std::size_t size = lists_[t]->size();
    if (size == 0) return {};
    // Sums onto the sources of a list kept by source: ranges of sources side by side, each adding
    // onto its own sources in `out` directly (an end's edges are all in one range).
    const bool onto_src = forward != (chain_.hops[h]->direction_ == cypher::Direction::kOutgoing);
    if (onto_src && lists_[t]->compact()) {
      const TypeEdgeList& list = *lists_[t];
      const std::size_t grain = std::max<std::size_t>(1024, list.ends() / (4 * compute_threads()));
      std::vector<std::optional<ExecError>> failed((list.ends() + grain - 1) / grain);
      for_each_range(list.ends(), grain, [&](std::size_t begin, std::size_t end) {
        auto done = for_each_step_of(h, t, list.first_edge(begin), list.first_edge(end),
                                     [&](std::uint32_t from, std::uint32_t to) {
                                       if (forward)
                                         out[to] += in[from];
                                       else
                                         out[from] += in[to];
                                     });
        if (!done) failed[begin / grain] = std::move(done).error();
      });
      for (auto& f : failed)
        if (f) return std::unexpected(std::move(*f));
      return {};
    }
    // Each part zeroes and adds up sums over every position: no more parts than the edges pay for.
    const std::size_t parts =
        std::clamp<std::size_t>(size / std::max<std::size_t>(kDeadlineEvery, n), 1, compute_threads());
    const std::size_t grain = (size + parts - 1) / parts;
    const std::size_t used = (size + grain - 1) / grain;
    // The parts are kept for the next hop; only what grows them is charged.
    std::vector<std::vector<T>>& partial = partial_sums<T>();
    if (partial.size() < parts) {
      KORVEL_TRY(charge_.add((parts - partial.size()) * n * sizeof(T)));
      partial.resize(parts);
    }
    std::vector<std::optional<ExecError>> failed(parts);
    for_each_range(size, grain, [&](std::size_t begin, std::size_t end) {
      const std::size_t part = begin / grain;
      auto& sums = partial[part];
      sums.assign(n, 0);
      auto done = for_each_step_of(h, t, begin, end, [&](std::uint32_t from, std::uint32_t to) {
        if (forward)
          sums[to] += in[from];
        else
          sums[from] += in[to];
      });
      if (!done) failed[part] = std::move(done).error();
    });
    for (auto& f : failed)
      if (f) return std::unexpected(std::move(*f));
    for_each_range(n, kDeadlineEvery, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = 0; p < used; ++p) {
        const auto& sums = partial[p];
        for (std::size_t i = begin; i < end; ++i) out[i] += sums[i];
      }
    });
    return {};
  }
  ExecResult<void> carry_unweighted(std::size_t h, bool forward, const std::vector<std::uint64_t>& in,
                                    std::vector<std::uint64_t>& out);
  // The same from the degrees of the type at `t` when `in` is 1 on the qualifying nodes of the
  // side read and every end on that side qualifies; false (nothing added) otherwise.
  bool carry_degrees(std::size_t h, std::size_t t, bool forward, std::vector<std::uint64_t>& out) const;
  // Marks the nodes at `at` from the scanned rows.
  ExecResult<bool> mark(std::size_t at, bool keep, ExecResult<RowList> scanned);
  // The properties the tests at `at` read, when they read the node through its properties only.
  std::optional<std::vector<std::string>> tested_properties(std::size_t at) const;
  // Marks the nodes at `at` from the label's coded columns; none when the position's tests read
  // the node other than by its properties, or a property is not coded (the rows decide then).
  ExecResult<std::optional<bool>> mark_from_columns(std::size_t at);
  template <class Fn>
  std::future<void> in_pool(Fn fn);
  ExecResult<RowList> scan_position(std::size_t at, bool plain) const;
  std::size_t type_at(const std::string& type) const;
  // The position's one label, when its nodes are the label's and nothing else narrows them.
  std::optional<std::string> only_label(std::size_t at) const;
  // The label whose columns tell the position's nodes: only_label, or the scanned label, whose
  // scan's own tests are answered by code.
  std::optional<std::string> columns_label(std::size_t at) const;

  const Chain& chain_;
  const ExecutionContext& cx_;
  // The edge types of the hops, their ends and edges, and per type the positions of its ends in the space
  // of the chain (empty: the type's own positions are the chain's).
  std::vector<std::string> types_;
  std::vector<std::shared_ptr<const TypeEnds>> ends_;
  std::vector<std::shared_ptr<const TypeEdgeList>> lists_;  // read when first walked
  // Lists and ids built along with their ends in this query, held until used or the query ends.
  std::vector<std::shared_ptr<const TypeEdgeList>> built_lists_;
  std::vector<std::shared_ptr<const NodeIndex>> built_indexes_;
  // Reads the edge lists of every type of the chain, once.
  ExecResult<void> load_lists();
  std::shared_ptr<const EndSpace> space_;  // the ends of every type, when there are several
  const std::vector<std::vector<std::uint32_t>>* translate_ = nullptr;
  std::vector<std::vector<std::uint32_t>> no_translate_;
  std::size_t node_count_ = 0;  // positions in the chain's space
  // The ids of the space, read when first needed: `walked` where the query itself finds or names
  // nodes by them, otherwise to build another piece (which does not mark them as used).
  mutable std::shared_ptr<const NodeIndex> index_;
  ExecResult<const NodeIndex*> node_index(bool walked = true) const;
  // The ids of `nodes` at `at`: by the space's ids where they are at hand, else through the
  // position's label (its positions and ids are far smaller than the space's ids to build again).
  ExecResult<std::vector<core::NodeId>> ids_at(std::size_t at, const std::vector<std::uint32_t>& nodes);
  std::vector<std::string> all_types_;  // every edge type, for the hops without a type
  std::map<const plan::Expand*, std::vector<std::string>> walked_types_;
  std::vector<std::uint8_t> live_;      // per position: a live node (when a hop needs it)
  mutable std::map<std::tuple<std::size_t, bool, bool, const void*, const void*>, bool> walkable_;
  mutable std::map<const void*, std::optional<std::vector<std::uint32_t>>> few_;
  std::vector<std::vector<std::uint8_t>> qualifies_;  // per chain node, per position
  // Per chain node: the paths' multiplicity at each position from the branches there (empty: 1).
  std::vector<std::vector<std::uint64_t>> weights_;
  std::vector<std::vector<std::uint64_t>> forward_;
  std::vector<std::vector<std::uint64_t>> backward_;
  std::vector<RowList> kept_;                         // per chain node: the rows kept
  std::vector<std::vector<std::uint32_t>> row_at_;    // per chain node, per position: the row in kept_
  // The position that first marked a plain label, for the next plain position of that label.
  std::map<std::string, std::size_t> plain_marks_;
  std::vector<std::vector<std::uint64_t>> partial_;  // carry's sums per range of edges
  std::vector<std::vector<__int128>> wide_partial_;   // the same for wide sums
  template <class T>
  std::vector<std::vector<T>>& partial_sums() {
    if constexpr (std::is_same_v<T, std::uint64_t>)
      return partial_;
    else
      return wide_partial_;
  }
  static std::size_t compute_threads();
  // Per label: the properties read later, and the ids and columns read so far in this query.
  std::map<std::string, std::set<std::string>> later_;
  std::map<std::string, std::shared_ptr<const LabelIds>> held_ids_;
  std::map<std::string, std::map<std::string, std::shared_ptr<const LabelColumn>>> held_columns_;
  ExecResult<std::shared_ptr<const LabelColumns>> columns_of(const std::string& label,
                                                            const std::vector<std::string>& properties);
  // Per label read through its columns: the label's row of each node of the index (kNoNode: none).
  std::map<std::string, std::vector<std::uint32_t>> label_rows_;
  ExecResult<const std::vector<std::uint32_t>*> label_rows(const std::string& label, const LabelColumns& columns);
  mutable HeldMemory charge_;  // what the computation holds, given back at its end
};

}  // namespace korvel::exec
