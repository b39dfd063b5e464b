// The chain pattern under an Aggregate, read as factors instead of paths:
//   NodeScan(n0) -> Expand(n0->n1) -> ... -> Expand(n[k-1]->nk), with Filters anywhere between.
// Every node that passes the labels and the filters of a position is marked there; the hops are
// read as the bare (source, destination) pairs of their types; and the number of qualifying
// partial paths that reach a node from either end of the chain is carried hop by hop. Path
// counting and aggregation over such chains (path_count.cc, path_aggregate.cc) build on this.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/exec/execution_context.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/edge_pairs.h"

namespace korvel::exec {

inline constexpr std::uint32_t kNoNode = UINT32_MAX;

struct Chain {
  const plan::NodeScan* scan = nullptr;
  std::vector<const plan::Expand*> hops;  // hop h goes from node h to node h + 1
  std::vector<std::string> nodes;
  std::vector<std::vector<cypher::Expr>> tests;  // the filter conjuncts on each node
  std::vector<std::pair<std::size_t, std::size_t>> distinct_hops;  // hops whose relationships must differ
};

// The chain under `input`, or none when the operators or their tests take any other shape.
std::optional<Chain> find_chain(const plan::LogicalPlan& input);

std::optional<std::size_t> position_of(const std::vector<std::string>& names, const std::string& name);

// Node ids to dense positions: open addressing, linear probing. Ids are kept as two words, so a
// probe compares two integers.
class NodeIndex {
 public:
  std::uint32_t find(const core::NodeId& id) const {
    if (slots_.empty()) return kNoNode;
    const Key key = key_of(id);
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t at = slots_[i];
      if (at == kNoNode || keys_[at] == key) return at;
    }
  }
  std::uint32_t insert(const core::NodeId& id);
  std::size_t size() const { return keys_.size(); }
  std::uint64_t bytes() const { return slots_.size() * sizeof(std::uint32_t) + keys_.capacity() * sizeof(Key); }

 private:
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key key_of(const core::NodeId& id) {
    Key key;
    std::memcpy(&key.high, id.bytes().data(), 8);
    std::memcpy(&key.low, id.bytes().data() + 8, 8);
    return key;
  }
  static std::size_t hash(const Key& key) {
    std::uint64_t x = key.high * 0x9e3779b97f4a7c15ULL ^ key.low;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
  void grow();
  std::vector<std::uint32_t> slots_;
  std::vector<Key> keys_;
  std::size_t mask_ = 0;
};

class ChainFactors {
 public:
  ChainFactors(const Chain& chain, const ExecutionContext& cx) : chain_(chain), cx_(cx) {}

  // Marks the nodes of every position and counts the partial paths from the start (and, with
  // `backward`, from the end); the rows of the positions `keep_rows` names stay readable through
  // `row_of`. False when a filter cannot be evaluated on some node (the usual execution decides then).
  ExecResult<bool> build(const std::vector<bool>& keep_rows, bool backward);

  std::size_t nodes() const { return index_.size(); }
  std::size_t length() const { return chain_.hops.size(); }
  bool qualifies(std::size_t at, std::uint32_t n) const { return qualifies_[at][n] != 0; }
  // The qualifying paths from node 0 that end at n as node `at`, and from n as node `at` to the end.
  const std::vector<std::uint64_t>& forward(std::size_t at) const { return forward_[at]; }
  const std::vector<std::uint64_t>& backward(std::size_t at) const { return backward_[at]; }
  // The row that binds node n at a kept position.
  const core::Row& row_of(std::size_t at, std::uint32_t n) const { return kept_[at][row_at_[at][n]]; }
  HeldMemory& charge() { return charge_; }

  // Calls fn(begin, end) for ranges of [0, n) of at most `grain`, side by side on the compute pool,
  // each under the calling query's deadline and cancel flag; fn must touch only what its range owns.
  void for_each_range(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) const;

  // Calls fn(from, to) for every edge of hop h whose ends qualify at positions h and h + 1, with
  // the ends' positions in the index, walked the hop's way.
  template <class Fn>
  ExecResult<void> for_each_step(std::size_t h, Fn&& fn) {
    const auto& steps = steps_[h];
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      fn(steps[i].first, steps[i].second);
    }
    return {};
  }

  // Calls fn(x, y, z) for every path over hops h and h + 1 that walks one edge on both, with its
  // three nodes qualifying at their positions.
  template <class Fn>
  ExecResult<void> for_each_edge_walked_twice(std::size_t h, Fn&& fn) {
    const plan::Expand& first = *chain_.hops[h];
    const plan::Expand& second = *chain_.hops[h + 1];
    const bool first_out = first.direction_ == cypher::Direction::kOutgoing;
    const bool second_out = second.direction_ == cypher::Direction::kOutgoing;
    for (const std::string& type : *first.edge_types_) {
      if (std::ranges::find(*second.edge_types_, type) == second.edge_types_->end()) continue;
      KORVEL_ASSIGN_OR_RETURN(const std::vector<read::EdgePair>* list, edges_of(type));
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        const auto& [src, dst] = (*list)[i];
        // An edge serves both hops when the end hop h reaches is the end hop h + 1 leaves from.
        const core::NodeId& reached = first_out ? dst : src;
        const core::NodeId& left = second_out ? src : dst;
        if (reached != left) continue;
        const std::uint32_t x = index_.find(first_out ? src : dst);
        const std::uint32_t y = index_.find(reached);
        const std::uint32_t z = index_.find(second_out ? dst : src);
        if (x == kNoNode || y == kNoNode || z == kNoNode) continue;
        if (!qualifies(h, x) || !qualifies(h + 1, y) || !qualifies(h + 2, z)) continue;
        fn(x, y, z);
      }
    }
    return {};
  }

 private:
  static constexpr std::size_t kDeadlineEvery = 65536;

  std::optional<std::string> plain_label(std::size_t at, bool keep) const;
  // Marks the nodes at `at` from the scanned rows (none: a plain position read earlier).
  ExecResult<bool> mark(std::size_t at, bool keep, std::optional<ExecResult<RowList>> scanned);
  ExecResult<void> keep_edges(const std::string& type, core::StorageResult<std::vector<read::EdgePair>> read);
  template <class Fn>
  std::future<void> in_pool(Fn fn);
  ExecResult<RowList> scan_position(std::size_t at, bool plain) const;
  ExecResult<const std::vector<read::EdgePair>*> edges_of(const std::string& type);
  ExecResult<void> resolve_steps(std::size_t h);

  const Chain& chain_;
  const ExecutionContext& cx_;
  NodeIndex index_;
  std::vector<std::vector<std::uint8_t>> qualifies_;  // per chain node, per position
  std::vector<std::vector<std::uint64_t>> forward_;
  std::vector<std::vector<std::uint64_t>> backward_;
  std::vector<RowList> kept_;                         // per chain node: the rows kept
  std::vector<std::vector<std::uint32_t>> row_at_;    // per chain node, per position: the row in kept_
  std::map<std::string, std::vector<read::EdgePair>> pairs_;
  // The nodes of a label marked at a position with no test and no kept rows, for the next such.
  std::map<std::string, std::vector<std::uint32_t>> plain_marks_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> steps_;  // per hop
  HeldMemory charge_;  // what the computation holds, given back at its end
};

}  // namespace korvel::exec
