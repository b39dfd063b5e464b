#include "korvel/exec/path_aggregates/path_chain.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <future>
#include <set>

#include "korvel/base/parallel_for.h"
#include "korvel/read/read_deadline.h"

#include "korvel/exec/rows/expand_steps.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::Row;

bool plain_hop(const plan::Expand& e) {
  if (e.var_length_ || e.optional_ || e.target_bound_ || e.shortest_ != 0 || e.path_variable_) return false;
  if (e.direction_ == cypher::Direction::kBoth || !e.edge_types_ || e.edge_types_->empty()) return false;
  // A target without a label is any live node, which a label scan does not list.
  if (e.target_labels_.empty()) return false;
  std::set<std::string> types(e.edge_types_->begin(), e.edge_types_->end());
  return types.size() == e.edge_types_->size();
}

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

}  // namespace

std::optional<std::size_t> position_of(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::ranges::find(names, name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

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
        // Hops of no common type never walk one edge.
        const auto& ti = *chain.hops[*i]->edge_types_;
        const auto& tj = *chain.hops[*j]->edge_types_;
        if (std::ranges::any_of(ti, [&](const std::string& t) { return std::ranges::find(tj, t) != tj.end(); }))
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

std::uint32_t NodeIndex::insert(const NodeId& id) {
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const Key key = key_of(id);
  for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
    if (slots_[i] == kNoNode) {
      slots_[i] = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(key);
      return slots_[i];
    }
    if (keys_[slots_[i]] == key) return slots_[i];
  }
}

void NodeIndex::grow() {
  const std::size_t n = std::max<std::size_t>(64, slots_.size() * 2);
  slots_.assign(n, kNoNode);
  mask_ = n - 1;
  for (std::uint32_t k = 0; k < keys_.size(); ++k) {
    std::size_t i = hash(keys_[k]) & mask_;
    while (slots_[i] != kNoNode) i = (i + 1) & mask_;
    slots_[i] = k;
  }
}

// The nodes that may stand at position `at`; a plain position (no test, no rows kept) reads no
// property.
ExecResult<RowList> ChainFactors::scan_position(std::size_t at, bool plain) const {
  if (at == 0) {
    if (!plain) return scan_nodes(*chain_.scan, cx_.snapshot);
    plan::NodeScan scan = *chain_.scan;
    scan.properties_ = std::vector<std::string>{};
    return scan_nodes(scan, cx_.snapshot);
  }
  const plan::Expand& e = *chain_.hops[at - 1];
  plan::NodeScan scan;
  scan.alias_ = e.target_;
  if (!e.target_labels_.empty()) scan.label_ = e.target_labels_.front();
  scan.properties_ = plain ? std::vector<std::string>{} : e.target_properties_;
  return scan_nodes(scan, cx_.snapshot);
}

// A position of one label, no test and no property predicate takes every node of the label: the
// same set at each such position, read and marked once.
std::optional<std::string> ChainFactors::plain_label(std::size_t at, bool keep) const {
  if (keep || !chain_.tests[at].empty()) return std::nullopt;
  if (at == 0 && chain_.scan->predicates_.empty() && chain_.scan->label_) return chain_.scan->label_;
  if (at > 0 && chain_.hops[at - 1]->target_labels_.size() == 1) return chain_.hops[at - 1]->target_labels_.front();
  return std::nullopt;
}

ExecResult<bool> ChainFactors::mark(std::size_t at, bool keep, std::optional<ExecResult<RowList>> scanned) {
  const std::optional<std::string> plain = plain_label(at, keep);
  if (!scanned) {
    // A plain position whose label an earlier one read.
    qualifies_[at].resize(index_.size(), 0);
    for (std::uint32_t n : plain_marks_.at(*plain)) qualifies_[at][n] = 1;
    return true;
  }
  if (!*scanned) return std::unexpected(std::move(*scanned).error());
  RowList rows = std::move(**scanned);
  KORVEL_TRY(charge_.add(estimate_rows_bytes(rows)));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> marked;  // (node, row)
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
    const Row& row = rows[r];
    auto bound = row.find(chain_.nodes[at]);
    const core::NodeValue* node = bound != row.end() ? bound->second.node_if() : nullptr;
    if (node == nullptr) return false;
    if (at > 0 && !has_all_labels(*node, chain_.hops[at - 1]->target_labels_)) continue;
    auto ok = passes(chain_.tests[at], row, cx_.params);
    if (!ok) return false;
    if (*ok) marked.emplace_back(index_.insert(node->id_), static_cast<std::uint32_t>(r));
  }
  qualifies_[at].resize(index_.size(), 0);
  for (auto [n, r] : marked) qualifies_[at][n] = 1;
  if (plain) {
    auto& nodes = plain_marks_[*plain];
    for (auto [n, r] : marked) nodes.push_back(n);
    KORVEL_TRY(charge_.add(nodes.capacity() * sizeof(std::uint32_t)));
  }
  if (keep) {
    row_at_[at].resize(index_.size(), kNoNode);
    for (auto [n, r] : marked) row_at_[at][n] = r;
    kept_[at] = std::move(rows);
  }
  return true;
}

ExecResult<const std::vector<read::EdgePair>*> ChainFactors::edges_of(const std::string& type) {
  auto it = pairs_.find(type);
  if (it == pairs_.end()) {
    KORVEL_TRY(check_deadline());
    KORVEL_TRY(keep_edges(type, read::live_edge_pairs(cx_.snapshot, type)));
    it = pairs_.find(type);
  }
  return &it->second;
}

ExecResult<void> ChainFactors::keep_edges(const std::string& type, core::StorageResult<std::vector<read::EdgePair>> read) {
  if (!read) return std::unexpected(ExecError::from_deadline_checked_read(std::move(read).error()));
  KORVEL_TRY(charge_.add(read->capacity() * sizeof(read::EdgePair)));
  pairs_.emplace(type, std::move(*read));
  return {};
}

void ChainFactors::for_each_range(std::size_t n, std::size_t grain,
                                  const std::function<void(std::size_t, std::size_t)>& fn) const {
  const QueryLimits limits = current_query_limits();
  const std::atomic<bool>* cancel = read::current_query_cancel();
  // A failed allocation in any range is the query's: it is thrown again here, on the query's thread.
  std::mutex mu;
  std::exception_ptr failure;
  base::parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
    const ScopedQueryLimits scoped(limits);
    const read::ScopedQueryCancel cancelled(cancel);
    try {
      fn(begin, end);
    } catch (...) {
      const std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// Runs fn on a worker of the compute pool under the calling query's deadline and cancel flag.
template <class Fn>
std::future<void> ChainFactors::in_pool(Fn fn) {
  const QueryLimits limits = current_query_limits();
  const std::atomic<bool>* cancel = read::current_query_cancel();
  return base::compute_pool().submit([limits, cancel, fn = std::move(fn)]() mutable {
    const ScopedQueryLimits scoped(limits);
    const read::ScopedQueryCancel cancelled(cancel);
    fn();
  });
}

ExecResult<void> ChainFactors::resolve_steps(std::size_t h) {
  const plan::Expand& e = *chain_.hops[h];
  const bool out = e.direction_ == cypher::Direction::kOutgoing;
  const auto& from_q = qualifies_[h];
  const auto& to_q = qualifies_[h + 1];
  auto& steps = steps_[h];
  for (const std::string& type : *e.edge_types_) {
    KORVEL_ASSIGN_OR_RETURN(const std::vector<read::EdgePair>* list, edges_of(type));
    KORVEL_TRY(check_deadline());
    // Ranges of the list resolve on the compute pool, each into a part of its own; the parts join
    // in list order.
    const std::size_t ranges = (list->size() + kDeadlineEvery - 1) / kDeadlineEvery;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> parts(ranges);
    std::size_t total = 0;
    for_each_range(list->size(), kDeadlineEvery, [&](std::size_t begin, std::size_t end) {
      auto& part = parts[begin / kDeadlineEvery];
      // Pairs come grouped by source, so the source's position is looked up once per run.
      const NodeId* last_src = nullptr;
      std::uint32_t src_at = kNoNode;
      for (std::size_t i = begin; i < end; ++i) {
        const auto& [src, dst] = (*list)[i];
        if (last_src == nullptr || *last_src != src) {
          last_src = &src;
          src_at = index_.find(src);
        }
        if (src_at == kNoNode) continue;
        const std::uint32_t dst_at = index_.find(dst);
        if (dst_at == kNoNode) continue;
        const std::uint32_t from = out ? src_at : dst_at;
        const std::uint32_t to = out ? dst_at : src_at;
        if (from_q[from] && to_q[to]) part.emplace_back(from, to);
      }
    });
    KORVEL_TRY(check_deadline());
    for (const auto& part : parts) total += part.size();
    KORVEL_TRY(charge_.add(total * sizeof(steps[0])));
    steps.reserve(steps.size() + total);
    for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  }
  return {};
}

ExecResult<bool> ChainFactors::build(const std::vector<bool>& keep_rows, bool backward) {
  const std::size_t k = chain_.hops.size();
  qualifies_.resize(k + 1);
  kept_.resize(k + 1);
  row_at_.resize(k + 1);
  auto keep = [&](std::size_t at) { return at < keep_rows.size() && keep_rows[at]; };
  // The node scans and the edge lists are independent reads: they run side by side on the compute
  // pool, and are then taken in the order a sequential run would meet them, so the first error of
  // that order is the one reported.
  KORVEL_TRY(check_deadline());
  std::vector<std::optional<ExecResult<RowList>>> scanned(k + 1);
  std::vector<std::string> types;
  std::vector<std::optional<core::StorageResult<std::vector<read::EdgePair>>>> edges;
  for (const plan::Expand* e : chain_.hops)
    for (const std::string& type : *e->edge_types_)
      if (std::ranges::find(types, type) == types.end()) types.push_back(type);
  edges.resize(types.size());
  std::vector<std::future<void>> tasks;
  std::set<std::string> plain_read;
  for (std::size_t at = 0; at <= k; ++at) {
    const std::optional<std::string> plain = plain_label(at, keep(at));
    if (plain && !plain_read.insert(*plain).second) continue;
    tasks.push_back(in_pool([this, &scanned, at, bare = !keep(at) && chain_.tests[at].empty()] {
      scanned[at] = scan_position(at, bare);
    }));
  }
  for (std::size_t t = 0; t < types.size(); ++t) {
    tasks.push_back(in_pool([this, &edges, &types, t] { edges[t] = read::live_edge_pairs(cx_.snapshot, types[t]); }));
  }
  base::ThreadPool& pool = base::compute_pool();
  for (auto& task : tasks) pool.wait(task);
  for (auto& task : tasks) task.get();  // a failed allocation in a task is the query's too
  for (std::size_t at = 0; at <= k; ++at) {
    KORVEL_ASSIGN_OR_RETURN(bool ok, mark(at, keep(at), std::move(scanned[at])));
    if (!ok) return false;
  }
  for (std::size_t t = 0; t < types.size(); ++t) KORVEL_TRY(keep_edges(types[t], std::move(*edges[t])));
  const std::size_t n = index_.size();
  for (auto& q : qualifies_) q.resize(n, 0);
  for (auto& r : row_at_)
    if (!r.empty()) r.resize(n, kNoNode);
  KORVEL_TRY(charge_.add(index_.bytes() + (k + 1) * n * (1 + (backward ? 2 : 1) * sizeof(std::uint64_t))));
  steps_.resize(k);
  for (std::size_t h = 0; h < k; ++h) KORVEL_TRY(resolve_steps(h));
  forward_.assign(k + 1, std::vector<std::uint64_t>(n, 0));
  backward_.assign(backward ? k + 1 : 0, std::vector<std::uint64_t>(n, 0));
  for (std::size_t i = 0; i < n; ++i) forward_[0][i] = qualifies_[0][i];
  if (backward)
    for (std::size_t i = 0; i < n; ++i) backward_[k][i] = qualifies_[k][i];
  for (std::size_t h = 0; h < k; ++h) {
    const auto& from_w = forward_[h];
    auto& to_w = forward_[h + 1];
    KORVEL_TRY(for_each_step(h, [&](std::uint32_t from, std::uint32_t to) { to_w[to] += from_w[from]; }));
  }
  for (std::size_t h = k; backward && h-- > 0;) {
    auto& from_w = backward_[h];
    const auto& to_w = backward_[h + 1];
    KORVEL_TRY(for_each_step(h, [&](std::uint32_t from, std::uint32_t to) { from_w[from] += to_w[to]; }));
  }
  return true;
}

}  // namespace korvel::exec
