#include "korvel/exec/path_count.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvel/exec/expand_steps.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/query_memory.h"
#include "korvel/plan/pass_filter_pushdown.h"
#include "korvel/read/edge_pairs.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::Row;
using core::RuntimeValue;

constexpr std::uint32_t kAbsent = UINT32_MAX;
constexpr std::size_t kDeadlineEvery = 65536;

// The pattern under the Aggregate: node variables n0..nk and the hops between them.
struct Chain {
  const plan::NodeScan* scan = nullptr;
  std::vector<const plan::Expand*> hops;  // hop h goes from node h to node h + 1
  std::vector<std::string> nodes;
  std::vector<std::vector<cypher::Expr>> tests;  // the filter conjuncts on each node
  std::vector<std::pair<std::size_t, std::size_t>> distinct_hops;  // hops whose relationships must differ
};

bool plain_hop(const plan::Expand& e) {
  if (e.var_length_ || e.optional_ || e.target_bound_ || e.shortest_ != 0 || e.path_variable_) return false;
  if (e.direction_ == cypher::Direction::kBoth || !e.edge_types_ || e.edge_types_->empty()) return false;
  // A target without a label is any live node, which a label scan does not list.
  if (e.target_labels_.empty()) return false;
  std::set<std::string> types(e.edge_types_->begin(), e.edge_types_->end());
  return types.size() == e.edge_types_->size();
}

std::optional<std::size_t> position_of(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::ranges::find(names, name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// The chain under `input`, or none when the operators or their tests take any other shape.
std::optional<Chain> find_chain(const plan::LogicalPlan& input) {
  Chain chain;
  std::vector<cypher::Expr> conjuncts;
  std::vector<const plan::Expand*> top_down;
  const plan::LogicalPlan* at = &input;
  for (;;) {
    if (const auto* f = std::get_if<plan::Filter>(&at->node_)) {
      plan::split_conjuncts(f->predicate_, conjuncts);
      at = f->input_.get();
    } else if (const auto* e = std::get_if<plan::Expand>(&at->node_)) {
      if (!plain_hop(*e)) return std::nullopt;
      top_down.push_back(e);
      at = e->input_.get();
    } else if (const auto* s = std::get_if<plan::NodeScan>(&at->node_)) {
      chain.scan = s;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (top_down.empty()) return std::nullopt;
  chain.hops.assign(top_down.rbegin(), top_down.rend());
  chain.nodes.push_back(chain.scan->alias_);
  std::vector<std::string> edges;
  for (const plan::Expand* e : chain.hops) {
    if (e->source_ != chain.nodes.back() || position_of(chain.nodes, e->target_)) return std::nullopt;
    chain.nodes.push_back(e->target_);
    edges.push_back(e->edge_variable_.value_or(""));
  }
  for (const std::string& edge : edges) {
    if (!edge.empty() && (position_of(chain.nodes, edge) || std::ranges::count(edges, edge) > 1)) return std::nullopt;
  }
  chain.tests.resize(chain.nodes.size());
  for (cypher::Expr& c : conjuncts) {
    if (c.is<cypher::Expr::Binary>()) {
      const auto* b = &c.as<cypher::Expr::Binary>();
      const bool variables = b->left->is<cypher::Expr::Variable>() && b->right->is<cypher::Expr::Variable>();
      std::optional<std::size_t> i, j;
      if (variables && b->op == cypher::BinaryOp::kNe) {
        i = position_of(edges, b->left->as<cypher::Expr::Variable>().identifier.name);
        j = position_of(edges, b->right->as<cypher::Expr::Variable>().identifier.name);
      }
      if (i && j && *i != *j) {
        chain.distinct_hops.emplace_back(std::min(*i, *j), std::max(*i, *j));
        continue;
      }
    }
    std::set<std::string> names;
    plan::expr_variables(c, names);
    // A test of no variable, or of several, is left to the usual execution.
    if (names.size() != 1) return std::nullopt;
    auto node = position_of(chain.nodes, *names.begin());
    if (!node) return std::nullopt;  // a test on a relationship
    chain.tests[*node].push_back(std::move(c));
  }
  std::ranges::sort(chain.distinct_hops);
  auto [first, last] = std::ranges::unique(chain.distinct_hops);
  chain.distinct_hops.erase(first, last);
  return chain;
}

// count(*), or count of a node of the chain (never null on a path), each without DISTINCT.
bool counts_paths(const plan::Aggregate& op, const Chain& chain) {
  if (!op.group_keys_.empty() || op.aggregates_.empty()) return false;
  for (const plan::AggregateItem& item : op.aggregates_) {
    const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call_.call_);
    if (count == nullptr || count->distinct_) return false;
    if (!count->argument_) continue;
    if (!count->argument_->is<cypher::Expr::Variable>() ||
        !position_of(chain.nodes, count->argument_->as<cypher::Expr::Variable>().identifier.name)) {
      return false;
    }
  }
  return true;
}

// Node ids to dense positions: open addressing, linear probing.
class NodeIndex {
 public:
  std::uint32_t find(const NodeId& id) const {
    if (slots_.empty()) return kAbsent;
    for (std::size_t i = hash(id) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == kAbsent) return kAbsent;
      if (ids_[slots_[i]] == id) return slots_[i];
    }
  }
  std::uint32_t insert(const NodeId& id) {
    if ((ids_.size() + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = hash(id) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == kAbsent) {
        slots_[i] = static_cast<std::uint32_t>(ids_.size());
        ids_.push_back(id);
        return slots_[i];
      }
      if (ids_[slots_[i]] == id) return slots_[i];
    }
  }
  std::size_t size() const { return ids_.size(); }
  std::uint64_t bytes() const { return slots_.size() * sizeof(std::uint32_t) + ids_.capacity() * sizeof(NodeId); }

 private:
  static std::size_t hash(const NodeId& id) { return std::hash<NodeId>{}(id); }
  void grow() {
    const std::size_t n = std::max<std::size_t>(64, slots_.size() * 2);
    slots_.assign(n, kAbsent);
    mask_ = n - 1;
    for (std::uint32_t k = 0; k < ids_.size(); ++k) {
      std::size_t i = hash(ids_[k]) & mask_;
      while (slots_[i] != kAbsent) i = (i + 1) & mask_;
      slots_[i] = k;
    }
  }
  std::vector<std::uint32_t> slots_;
  std::vector<NodeId> ids_;
  std::size_t mask_ = 0;
};

// What the count holds in memory, charged to the query's budget and given back at the end.
class Charge {
 public:
  ExecResult<void> add(std::uint64_t bytes) {
    charged_ += bytes;
    return charge_query_memory(bytes);
  }
  ~Charge() { release_query_memory(charged_); }

 private:
  std::uint64_t charged_ = 0;
};

// True, false, or none when a test cannot be evaluated (the usual execution decides then).
std::optional<bool> passes(const std::vector<cypher::Expr>& tests, const Row& row, const Params& params) {
  for (const cypher::Expr& t : tests) {
    auto v = evaluate(t, row, params);
    if (!v) return std::nullopt;
    const bool* b = v->get_if<bool>();
    if (b == nullptr || !*b) return false;
  }
  return true;
}

struct Counter {
  const Chain& chain;
  const ExecutionContext& cx;
  NodeIndex index;
  std::vector<std::vector<std::uint8_t>> qualifies;  // per chain node, per position
  std::map<std::string, std::vector<read::EdgePair>> pairs;
  Charge charge;

  // Marks the nodes that may stand at chain position `at`; false when a test cannot be evaluated.
  ExecResult<bool> mark(std::size_t at) {
    RowList rows;
    if (at == 0) {
      KORVEL_ASSIGN_OR_RETURN(rows, scan_nodes(*chain.scan, cx.snapshot));
    } else {
      const plan::Expand& e = *chain.hops[at - 1];
      plan::NodeScan scan;
      scan.alias_ = e.target_;
      if (!e.target_labels_.empty()) scan.label_ = e.target_labels_.front();
      scan.properties_ = e.target_properties_;
      KORVEL_ASSIGN_OR_RETURN(rows, scan_nodes(scan, cx.snapshot));
    }
    KORVEL_TRY(charge.add(estimate_rows_bytes(rows)));
    std::vector<std::uint32_t> marked;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      const Row& row = rows[r];
      auto bound = row.find(chain.nodes[at]);
      const core::NodeValue* node = bound != row.end() ? bound->second.node_if() : nullptr;
      if (node == nullptr) return false;
      if (at > 0 && !has_all_labels(*node, chain.hops[at - 1]->target_labels_)) continue;
      auto ok = passes(chain.tests[at], row, cx.params);
      if (!ok) return false;
      if (*ok) marked.push_back(index.insert(node->id_));
    }
    for (auto& q : qualifies) q.resize(index.size(), 0);
    qualifies[at].resize(index.size(), 0);
    for (std::uint32_t m : marked) qualifies[at][m] = 1;
    return true;
  }

  ExecResult<const std::vector<read::EdgePair>*> edges_of(const std::string& type) {
    auto it = pairs.find(type);
    if (it == pairs.end()) {
      KORVEL_TRY(check_deadline());
      auto read = read::live_edge_pairs(cx.snapshot, type);
      if (!read) return std::unexpected(ExecError::from_deadline_checked_read(std::move(read).error()));
      KORVEL_TRY(charge.add(read->capacity() * sizeof(read::EdgePair)));
      it = pairs.emplace(type, std::move(*read)).first;
    }
    return &it->second;
  }

  // Calls fn(from, to) with the positions of both ends of every edge of hop h, walked the hop's way.
  template <class Fn>
  ExecResult<void> for_each_step(std::size_t h, Fn&& fn) {
    const plan::Expand& e = *chain.hops[h];
    const bool out = e.direction_ == cypher::Direction::kOutgoing;
    for (const std::string& type : *e.edge_types_) {
      KORVEL_ASSIGN_OR_RETURN(const std::vector<read::EdgePair>* list, edges_of(type));
      // Pairs come grouped by source, so the source's position is looked up once per run.
      const NodeId* last_src = nullptr;
      std::uint32_t src_at = kAbsent;
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        const auto& [src, dst] = (*list)[i];
        if (last_src == nullptr || *last_src != src) {
          last_src = &src;
          src_at = index.find(src);
        }
        const std::uint32_t dst_at = index.find(dst);
        if (src_at == kAbsent || dst_at == kAbsent) continue;
        if (out) {
          fn(src_at, dst_at, type);
        } else {
          fn(dst_at, src_at, type);
        }
      }
    }
    return {};
  }

  // The number of qualifying paths, or none when the count cannot be made over factors.
  ExecResult<std::optional<std::uint64_t>> count() {
    const std::size_t k = chain.hops.size();
    qualifies.resize(k + 1);
    for (std::size_t at = 0; at <= k; ++at) {
      KORVEL_ASSIGN_OR_RETURN(bool ok, mark(at));
      if (!ok) return std::nullopt;
    }
    KORVEL_TRY(charge.add(index.bytes() + (k + 1) * index.size() * (1 + 2 * sizeof(std::uint64_t))));
    // forward[h][n]: the qualifying paths from node 0 that end at n as node h.
    std::vector<std::vector<std::uint64_t>> forward(k + 1, std::vector<std::uint64_t>(index.size(), 0));
    for (std::size_t n = 0; n < index.size(); ++n) forward[0][n] = qualifies[0][n];
    for (std::size_t h = 0; h < k; ++h) {
      auto& from_w = forward[h];
      auto& to_w = forward[h + 1];
      const auto& q = qualifies[h + 1];
      KORVEL_TRY(for_each_step(h, [&](std::uint32_t from, std::uint32_t to, const std::string&) {
        if (q[to]) to_w[to] += from_w[from];
      }));
    }
    std::uint64_t total = 0;
    for (std::uint64_t w : forward[k]) total += w;
    if (chain.distinct_hops.empty()) return total;
    // One pair of adjacent hops whose relationships must differ: take away the paths that walk
    // one edge on both. Anything else is left to the usual execution.
    if (chain.distinct_hops.size() != 1) return std::nullopt;
    const auto [h, h2] = chain.distinct_hops.front();
    if (h2 != h + 1) return std::nullopt;
    // backward[n]: the qualifying paths from n as node h + 2 to the end.
    std::vector<std::uint64_t> backward(qualifies[k].begin(), qualifies[k].end());
    for (std::size_t at = k; at > h + 2; --at) {
      std::vector<std::uint64_t> earlier(index.size(), 0);
      const auto& q = qualifies[at - 1];
      KORVEL_TRY(for_each_step(at - 1, [&](std::uint32_t from, std::uint32_t to, const std::string&) {
        if (q[from]) earlier[from] += backward[to];
      }));
      backward = std::move(earlier);
    }
    // The edges of a type both hops follow, each met once per hop it can serve as; an edge serves
    // both when the end hop h reaches is the end hop h + 1 leaves from.
    const plan::Expand& first = *chain.hops[h];
    const plan::Expand& second = *chain.hops[h2];
    const bool first_out = first.direction_ == cypher::Direction::kOutgoing;
    const bool second_out = second.direction_ == cypher::Direction::kOutgoing;
    std::uint64_t twice = 0;
    for (const std::string& type : *first.edge_types_) {
      if (std::ranges::find(*second.edge_types_, type) == second.edge_types_->end()) continue;
      KORVEL_ASSIGN_OR_RETURN(const std::vector<read::EdgePair>* list, edges_of(type));
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
        const auto& [src, dst] = (*list)[i];
        const NodeId& reached = first_out ? dst : src;
        const NodeId& left = second_out ? src : dst;
        if (reached != left) continue;
        const std::uint32_t x = index.find(first_out ? src : dst);
        const std::uint32_t y = index.find(reached);
        const std::uint32_t z = index.find(second_out ? dst : src);
        if (x == kAbsent || y == kAbsent || z == kAbsent || !qualifies[h + 1][y]) continue;
        twice += forward[h][x] * backward[z];
      }
    }
    return total - twice;
  }
};

}  // namespace

ExecResult<std::optional<RowList>> count_paths_over_factors(const plan::Aggregate& op, const ExecutionContext& cx) {
  if (cx.outer != nullptr || current_row_cap()) return std::nullopt;
  std::optional<Chain> chain = find_chain(*op.input_);
  if (!chain || !counts_paths(op, *chain)) return std::nullopt;
  Counter counter{*chain, cx, {}, {}, {}, {}};
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::uint64_t> total, counter.count());
  if (!total) return std::nullopt;
  Row row;
  for (const plan::AggregateItem& item : op.aggregates_) {
    row.insert_or_assign(item.name_, RuntimeValue::integer(static_cast<std::int64_t>(*total)));
  }
  RowList out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace korvel::exec
