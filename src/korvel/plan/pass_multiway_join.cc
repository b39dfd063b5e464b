// The multiway-join rewrite: a chain of plain Expands over a labelled NodeScan whose pattern closes
// a cycle (a triangle, a square, a clique) becomes one MultiwayJoin, which the executor joins node
// variable by node variable instead of relationship by relationship. Acyclic chains stay Expands.
//
// Lowering names the relationships of one MATCH clause that could bind the same edge and tests
// them pairwise with `<>`. Such a name (an anonymous one) read by nothing but those tests, and
// Filters made only of those tests, belong to the chain: the join keeps the pairs apart itself.
#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/cypher/clause.h"
#include "korvel/plan/optimize.h"
#include "korvel/plan/optimize_walk.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::plan {
namespace {

// One Expand of the chain, top first.
struct ChainHop {
  std::string source;
  std::string target;
  std::vector<std::string> edge_types;
  std::optional<std::string> target_label;
  Direction direction = Direction::kOutgoing;
  std::optional<std::string> edge_variable;
};

// The names lowering gives to unnamed pattern elements; a user's relationship variable keeps the
// chain out of the rewrite.
bool is_anonymous(const std::string& name) { return name.starts_with("__anon"); }

bool eligible_hop(const Expand& e) {
  return !e.var_length_ && e.edge_types_ && (!e.edge_variable_ || is_anonymous(*e.edge_variable_)) && !e.optional_ &&
         e.shortest_ == 0 && !e.path_variable_ && e.direction_ != Direction::kBoth && e.target_labels_.size() <= 1;
}

// Appends the pairs of a predicate made only of `x <> y` tests between variables; false otherwise.
bool uniqueness_tests(const Expr& predicate, std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Expr> conjuncts;
  split_conjuncts(predicate, conjuncts);
  for (const Expr& c : conjuncts) {
    if (!c.is<Expr::Binary>()) return false;
    const auto& b = c.as<Expr::Binary>();
    if (b.op != cypher::BinaryOp::kNe || !b.left->is<Expr::Variable>() || !b.right->is<Expr::Variable>()) return false;
    pairs.emplace_back(b.left->as<Expr::Variable>().identifier.name, b.right->as<Expr::Variable>().identifier.name);
  }
  return true;
}

// True when a name of `names` is read anywhere in `root` outside the `filters`, whose predicates
// are set aside for the look and put back after it.
bool read_elsewhere(LogicalPlan& root, const std::vector<Filter*>& filters, const std::set<std::string>& names) {
  std::vector<Expr> kept;
  for (Filter* f : filters) {
    kept.push_back(std::move(f->predicate_));
    f->predicate_ = Expr(Expr::Literal{cypher::LiteralValue(true)}, kept.back().span);
  }
  std::set<std::string> read;
  collect_referenced_variables(root, read);
  for (std::size_t i = 0; i < filters.size(); ++i) filters[i]->predicate_ = std::move(kept[i]);
  return std::ranges::any_of(names, [&](const std::string& n) { return read.contains(n); });
}

// The variables in registration order, each with its one label.
class Registry {
 public:
  // False when `name` is known with another label.
  bool add(const std::string& name, const std::optional<std::string>& label) {
    auto it = index_.find(name);
    if (it == index_.end()) {
      if (!label) return false;  // a new variable must come with its label
      index_.emplace(name, vars_.size());
      vars_.push_back(MultiwayVar{name, {}, label, std::nullopt});
      return true;
    }
    return !label || vars_[it->second].label_ == label;
  }
  bool has(const std::string& name) const { return index_.contains(name); }
  std::uint64_t index(const std::string& name) const { return index_.at(name); }
  std::vector<MultiwayVar>& vars() { return vars_; }

 private:
  std::vector<MultiwayVar> vars_;
  std::map<std::string, std::uint64_t> index_;
};

// Disjoint sets over variable indices with path compression, iterative.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
  std::size_t find(std::size_t x) {
    std::size_t root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) x = std::exchange(parent_[x], root);
    return root;
  }
  void set_parent(std::size_t child_root, std::size_t parent_root) { parent_[child_root] = parent_root; }

 private:
  std::vector<std::size_t> parent_;
};

bool closes_cycle(const std::vector<MultiwayEdge>& edges, std::size_t var_count) {
  DisjointSets sets(var_count);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const MultiwayEdge& e : edges) {
    const auto pair = std::minmax(e.from_idx_, e.to_idx_);
    if (!seen.insert(pair).second) return true;  // a parallel edge or a self-loop seen twice
    const std::size_t ri = sets.find(e.from_idx_);
    const std::size_t rj = sets.find(e.to_idx_);
    if (ri == rj) return true;  // includes an edge from a variable to itself
    sets.set_parent(ri, rj);
  }
  return false;
}

// Head first; then, among the unplaced variables adjacent to a placed one, the highest degree,
// ties by name. Every variable was reached from the head, so one always qualifies.
std::vector<std::uint64_t> binding_order(const std::vector<MultiwayVar>& vars, const std::vector<MultiwayEdge>& edges) {
  const std::size_t n = vars.size();
  std::vector<std::uint64_t> degree(n, 0);
  for (const MultiwayEdge& e : edges) {
    ++degree[e.from_idx_];
    ++degree[e.to_idx_];
  }
  auto before = [&](std::size_t a, std::size_t b) {
    if (degree[a] != degree[b]) return degree[a] > degree[b];
    return vars[a].name_ < vars[b].name_;
  };
  std::vector<bool> placed(n, false);
  std::vector<std::uint64_t> order{0};
  placed[0] = true;
  while (order.size() < n) {
    std::optional<std::size_t> best;
    for (const MultiwayEdge& e : edges) {
      for (auto [in, out] : {std::pair{e.from_idx_, e.to_idx_}, std::pair{e.to_idx_, e.from_idx_}}) {
        if (placed[in] && !placed[out] && (!best || before(out, *best))) best = out;
      }
    }
    if (!best) break;  // cannot happen: the registry only holds variables reached by an edge
    placed[*best] = true;
    order.push_back(*best);
  }
  return order;
}

// The MultiwayJoin for the chain topped by `top` (inside `root`), or none when the chain does not
// qualify.
std::optional<MultiwayJoin> rewrite_chain(LogicalPlan& root, LogicalPlan& top) {
  std::vector<ChainHop> hops;
  std::vector<Filter*> filters;
  std::vector<std::pair<std::string, std::string>> distinct_names;
  LogicalPlan* at = &top;
  for (;;) {
    if (at->is<Filter>()) {
      Filter& f = at->as<Filter>();
      if (!uniqueness_tests(f.predicate_, distinct_names)) return std::nullopt;
      filters.push_back(&f);
      at = f.input_.get();
      continue;
    }
    if (!at->is<Expand>()) break;
    const Expand& e = at->as<Expand>();
    if (!eligible_hop(e)) return std::nullopt;
    std::optional<std::string> label;
    if (e.target_labels_.size() == 1) label = e.target_labels_.front();
    hops.push_back(ChainHop{e.source_, e.target_, *e.edge_types_, std::move(label), e.direction_, e.edge_variable_});
    at = e.input_.get();
  }
  if (!at->is<NodeScan>() || !at->as<NodeScan>().label_) return std::nullopt;
  const NodeScan& scan = at->as<NodeScan>();

  Registry registry;
  registry.add(scan.alias_, scan.label_);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!registry.has(it->source)) return std::nullopt;
    if (!registry.add(it->target, it->target_label)) return std::nullopt;
  }

  std::vector<MultiwayEdge> edges;
  edges.reserve(hops.size());
  std::map<std::string, std::uint64_t> edge_position;
  for (const ChainHop& hop : hops) {
    if (hop.edge_variable) edge_position.emplace(*hop.edge_variable, edges.size());
    edges.push_back(MultiwayEdge{hop.edge_types, registry.index(hop.source), registry.index(hop.target), hop.direction});
  }
  std::vector<MultiwayVar>& vars = registry.vars();
  if (!closes_cycle(edges, vars.size())) return std::nullopt;

  std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
  for (const auto& [x, y] : distinct_names) {
    auto ix = edge_position.find(x);
    auto iy = edge_position.find(y);
    if (ix == edge_position.end() || iy == edge_position.end()) return std::nullopt;
    distinct.insert(std::minmax(ix->second, iy->second));
  }
  if (!edge_position.empty()) {
    std::set<std::string> names;
    for (const auto& [name, position] : edge_position) names.insert(name);
    if (read_elsewhere(root, filters, names)) return std::nullopt;
  }

  vars.front().predicates_ = scan.predicates_;
  std::vector<std::uint64_t> ordering = binding_order(vars, edges);
  return MultiwayJoin{std::move(vars), std::move(edges), std::move(ordering), true, {distinct.begin(), distinct.end()}};
}

}  // namespace

LogicalPlan rewrite_multiway_joins(LogicalPlan plan) {
  // Top down: a chain rewritten at its top is not visited again below; a chain that fails is
  // retried one operator lower. Correlated subplans and Foreach bodies are never entered.
  std::vector<LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    LogicalPlan* p = stack.back();
    stack.pop_back();
    if (p->is<Expand>() || p->is<Filter>()) {
      if (std::optional<MultiwayJoin> join = rewrite_chain(plan, *p)) {
        *p = LogicalPlan(std::move(*join));
        continue;
      }
    }
    auto children = entered_children(*p, SubplanPolicy::kSkip);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return plan;
}

}  // namespace korvel::plan
