#include "korvel/exec/path_aggregates/path_chain.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <unordered_map>

#include "korvel/base/parallel_for.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/derived_cache.h"
#include "korvel/read/read_deadline.h"
#include "korvel/read/table_rows.h"

#include "korvel/exec/path_aggregates/any_hop_inputs.h"
#include "korvel/exec/query_parallel.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/path_aggregates/label_filter.h"
#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/rows/expand_steps.h"
#include "korvel/plan/pass_filter_pushdown.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::Row;
using core::RuntimeValue;
using core::PropertyValue;

bool plain_hop(const plan::Expand& e) {
  if (e.optional_ || e.target_bound_ || e.shortest_ != 0 || e.path_variable_) return false;
  // Both ways only for a ranged hop, whose walks take each edge either way.
  if ((e.direction_ == cypher::Direction::kBoth && !e.var_length_) || (e.edge_types_ && e.edge_types_->empty()))
    return false;
  if (const auto& range = e.var_length_) {
    // Literal bounds only: a parameter's errors are the usual execution's to give.
    if (range->min_parameter_ || range->max_parameter_) return false;
    if (range->min_ < 1 || range->max_ < range->min_ || range->max_ > kLongestChainRange) return false;
  }
  if (!e.edge_types_) return true;
  std::set<std::string> types(e.edge_types_->begin(), e.edge_types_->end());
  return types.size() == e.edge_types_->size();
}

// True, false, or none when a test cannot be evaluated (the usual execution decides then). Every
// conjunct is evaluated, also after a false one: a WHERE evaluates both sides of AND, so an error in
// any of them is one the usual execution may meet, and the road must not answer past it.
std::optional<bool> passes(const std::vector<cypher::Expr>& tests, const Row& row, const Params& params) {
  bool all = true;
  for (const cypher::Expr& t : tests) {
    auto v = evaluate(t, row, params);
    if (!v) return std::nullopt;
    const bool* b = v->get_if<bool>();
    all = all && b != nullptr && *b;
  }
  return all;
}

}  // namespace

std::optional<std::size_t> position_of(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::ranges::find(names, name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

bool never_null_on_paths(const cypher::Expr& e, const Chain& chain) {
  std::vector<std::string> nodes = chain.nodes;
  std::vector<const plan::Expand*> hops = chain.hops;
  for (const Branch& b : chain.branches) {
    nodes.push_back(b.node);
    hops.push_back(b.hop);
  }
  auto edge_of = [&](const std::string& name) {
    return std::ranges::find_if(hops, [&](const plan::Expand* h) { return h->edge_variable_ == name; });
  };
  if (const auto* v = std::get_if<cypher::Expr::Variable>(&e.node))
    return position_of(nodes, v->identifier.name) || edge_of(v->identifier.name) != hops.end();
  const auto* p = std::get_if<cypher::Expr::Property>(&e.node);
  if (p == nullptr || p->key.name != kNodeIdKey || !p->target->is<cypher::Expr::Variable>()) return false;
  const std::string& name = p->target->as<cypher::Expr::Variable>().identifier.name;
  if (position_of(nodes, name)) return true;
  auto hop = edge_of(name);
  return hop != hops.end() && !(*hop)->var_length_;  // a list's `_id` is null
}

namespace {

bool passes_variables_on(const plan::Project& p) {
  if (p.distinct_) return false;
  return std::ranges::all_of(p.items_, [](const plan::ProjectItem& item) {
    return item.expr_.is<cypher::Expr::Variable>() && item.expr_.as<cypher::Expr::Variable>().identifier.name == item.name_;
  });
}

bool share_a_type(const plan::Expand& a, const plan::Expand& b) {
  if (!a.edge_types_ || !b.edge_types_) return true;  // a hop without a type walks every type
  return std::ranges::any_of(*a.edge_types_, [&](const std::string& t) {
    return std::ranges::find(*b.edge_types_, t) != b.edge_types_->end();
  });
}

}  // namespace

std::optional<Chain> find_chain(const plan::LogicalPlan& input, const std::set<std::string>& wanted) {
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
    } else if (const auto* p = std::get_if<plan::Project>(&at->node_); p && passes_variables_on(*p)) {
      at = p->input_.get();
    } else if (const auto* s = std::get_if<plan::NodeScan>(&at->node_)) {
      chain.scan = s;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (top_down.empty()) return std::nullopt;
  // The hops as a tree over the nodes: each hop leaves a node met before and reaches a new one.
  const std::vector<const plan::Expand*> hops(top_down.rbegin(), top_down.rend());
  std::vector<std::string> names{chain.scan->alias_};
  std::vector<std::size_t> parent_hop{SIZE_MAX};  // per node: the hop that reaches it
  std::vector<std::size_t> children(1, 0);
  for (std::size_t h = 0; h < hops.size(); ++h) {
    auto from = position_of(names, hops[h]->source_);
    if (!from || position_of(names, hops[h]->target_)) return std::nullopt;
    names.push_back(hops[h]->target_);
    parent_hop.push_back(h);
    children.push_back(0);
    ++children[*from];
  }
  auto source_of = [&](std::size_t node) { return *position_of(names, hops[parent_hop[node]]->source_); };
  // The chain ends at the leaf of the longest path from the scanned node (the first such) that
  // holds every wanted node.
  std::size_t wanted_nodes = 0;
  for (const std::string& name : names) wanted_nodes += wanted.contains(name) ? 1 : 0;
  std::size_t end = 0, end_depth = 0;
  for (std::size_t n = 1; n < names.size(); ++n) {
    if (children[n] != 0) continue;
    std::size_t depth = 0, met = wanted.contains(names[0]) ? 1 : 0;
    for (std::size_t m = n; m != 0; m = source_of(m)) {
      ++depth;
      met += wanted.contains(names[m]) ? 1 : 0;
    }
    if (met == wanted_nodes && depth > end_depth) end = n, end_depth = depth;
  }
  if (end == 0) return std::nullopt;
  std::vector<bool> on_path(names.size(), false);
  std::vector<std::size_t> path{};
  for (std::size_t m = end; m != 0; m = source_of(m)) path.push_back(m);
  path.push_back(0);
  std::ranges::reverse(path);
  for (std::size_t n : path) on_path[n] = true;
  chain.nodes.push_back(chain.scan->alias_);
  std::vector<std::string> edges;  // per chain hop
  for (std::size_t i = 1; i < path.size(); ++i) {
    chain.hops.push_back(hops[parent_hop[path[i]]]);
    chain.nodes.push_back(names[path[i]]);
    edges.push_back(chain.hops.back()->edge_variable_.value_or(""));
  }
  std::vector<std::string> branch_edges;
  for (std::size_t n = 1; n < names.size(); ++n) {
    if (on_path[n]) continue;
    // Only leaves hanging off the chain are branches.
    if (children[n] != 0 || !on_path[source_of(n)]) return std::nullopt;
    const plan::Expand* hop = hops[parent_hop[n]];
    if (hop->var_length_) return std::nullopt;  // a ranged hop is walked on the chain only
    chain.branches.push_back(Branch{*position_of(chain.nodes, names[source_of(n)]), hop, names[n], {}});
    branch_edges.push_back(hop->edge_variable_.value_or(""));
  }
  std::vector<std::string> all_edges = edges;
  all_edges.insert(all_edges.end(), branch_edges.begin(), branch_edges.end());
  for (const std::string& edge : all_edges) {
    if (!edge.empty() && (position_of(names, edge) || std::ranges::count(all_edges, edge) > 1)) return std::nullopt;
  }
  chain.tests.resize(chain.nodes.size());
  for (cypher::Expr& c : conjuncts) {
    // NOT (r IN rs): the single hop's relationship is none of the ranged hop's.
    if (const auto* u = std::get_if<cypher::Expr::Unary>(&c.node); u && u->op == cypher::UnaryOp::kNot) {
      if (const auto* in = std::get_if<cypher::Expr::In>(&u->operand->node);
          in && in->element->is<cypher::Expr::Variable>() && in->list->is<cypher::Expr::Variable>()) {
        auto i = position_of(edges, in->element->as<cypher::Expr::Variable>().identifier.name);
        auto j = position_of(edges, in->list->as<cypher::Expr::Variable>().identifier.name);
        if (i && j && !chain.hops[*i]->var_length_ && chain.hops[*j]->var_length_) {
          if (share_a_type(*chain.hops[*i], *chain.hops[*j])) chain.ranged_pairs.emplace_back(*i, *j);
          continue;
        }
      }
    }
    if (c.is<cypher::Expr::Binary>()) {
      const auto* b = &c.as<cypher::Expr::Binary>();
      const bool variables = b->left->is<cypher::Expr::Variable>() && b->right->is<cypher::Expr::Variable>();
      std::optional<std::size_t> i, j;
      if (variables && b->op == cypher::BinaryOp::kNe) {
        i = position_of(all_edges, b->left->as<cypher::Expr::Variable>().identifier.name);
        j = position_of(all_edges, b->right->as<cypher::Expr::Variable>().identifier.name);
      }
      if (i && j && *i != *j) {
        auto hop_of = [&](std::size_t e) {
          return e < edges.size() ? chain.hops[e] : chain.branches[e - edges.size()].hop;
        };
        if (hop_of(*i)->var_length_ || hop_of(*j)->var_length_) return std::nullopt;  // a list against a relationship
        // Hops of no common type never walk one edge.
        if (share_a_type(*hop_of(*i), *hop_of(*j))) {
          if (*i >= edges.size() || *j >= edges.size()) return std::nullopt;  // a branch's edge
          chain.distinct_hops.emplace_back(std::min(*i, *j), std::max(*i, *j));
        }
        continue;
      }
    }
    // A node's tests are evaluated once per node, the usual execution's once per row.
    if (varies_between_evaluations(c)) return std::nullopt;
    std::set<std::string> mentioned;
    plan::expr_variables(c, mentioned);
    // A test of no variable, or of several, is left to the usual execution.
    if (mentioned.size() != 1) return std::nullopt;
    if (auto node = position_of(chain.nodes, *mentioned.begin())) {
      chain.tests[*node].push_back(std::move(c));
      continue;
    }
    auto branch = std::ranges::find(chain.branches, *mentioned.begin(), &Branch::node);
    if (branch == chain.branches.end()) return std::nullopt;  // a test on a relationship
    branch->tests.push_back(std::move(c));
  }
  std::ranges::sort(chain.distinct_hops);
  auto [first, last] = std::ranges::unique(chain.distinct_hops);
  chain.distinct_hops.erase(first, last);
  return chain;
}

// The nodes that may stand at position `at`; a plain position (no test, no rows kept) reads no
// property.
ExecResult<RowList> ChainFactors::scan_position(std::size_t at, bool plain) const {
  // A position that reads properties, or tests them in its scan, reads them from the label's
  // columns where they are coded.
  auto nodes_of = [&](const plan::NodeScan& scan) -> ExecResult<RowList> {
    if (!plain || !scan.predicates_.empty()) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<RowList> from_columns, scan_rows_from_columns(scan, cx_));
      if (from_columns) return std::move(*from_columns);
    }
    return scan_nodes(scan, cx_.snapshot);
  };
  if (at == 0) {
    if (!plain) return nodes_of(*chain_.scan);
    plan::NodeScan scan = *chain_.scan;
    scan.properties_ = std::vector<std::string>{};
    return nodes_of(scan);
  }
  const plan::Expand& e = *into(at);
  plan::NodeScan scan;
  scan.alias_ = e.target_;
  if (!e.target_labels_.empty()) scan.label_ = e.target_labels_.front();
  scan.properties_ = plain ? std::vector<std::string>{} : e.target_properties_;
  return nodes_of(scan);
}

// A position of one label, no test and no property predicate takes every node of the label: the
// same set at each such position, read and marked once.
std::optional<std::string> ChainFactors::plain_label(std::size_t at, bool keep) const {
  if (keep || !tests_of(at).empty()) return std::nullopt;
  if (at == 0 && chain_.scan->predicates_.empty() && chain_.scan->label_) return chain_.scan->label_;
  if (at > 0 && into(at)->target_labels_.size() == 1) return into(at)->target_labels_.front();
  return std::nullopt;
}

std::optional<std::string> ChainFactors::only_label(std::size_t at) const {
  if (at == 0) {
    if (!chain_.scan->predicates_.empty() || !chain_.scan->label_) return std::nullopt;
    return chain_.scan->label_;
  }
  const auto& labels = into(at)->target_labels_;
  if (labels.size() != 1) return std::nullopt;
  return labels.front();
}

std::optional<std::string> ChainFactors::columns_label(std::size_t at) const {
  if (at == 0 && chain_.scan->label_) return chain_.scan->label_;
  return only_label(at);
}

std::size_t ChainFactors::type_at(const std::string& type) const {
  return static_cast<std::size_t>(std::ranges::find(types_, type) - types_.begin());
}

ExecResult<bool> ChainFactors::mark(std::size_t at, bool keep, ExecResult<RowList> scanned) {
  if (!scanned) return std::unexpected(std::move(scanned).error());
  RowList rows = std::move(*scanned);
  KORVEL_TRY(charge_.add(estimate_rows_bytes(rows)));
  auto& q = qualifies_[at];
  q.assign(node_count_, 0);
  if (keep) row_at_[at].assign(node_count_, kNoNode);
  KORVEL_ASSIGN_OR_RETURN(const NodeIndex* index, node_index());
  // Every row's test is evaluated, also where the node is on no path: a test that cannot be
  // evaluated on any node leaves the whole query to the usual execution.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
    const Row& row = rows[r];
    auto bound = row.find(node_name(at));
    const core::NodeValue* node = bound != row.end() ? bound->second.node_if() : nullptr;
    if (node == nullptr) return false;
    if (at > 0 && !has_all_labels(*node, into(at)->target_labels_)) continue;
    auto ok = passes(tests_of(at), row, cx_.params);
    if (!ok) return false;
    if (!*ok) continue;
    const std::uint32_t n = index->find(node->id_);
    if (n == kNoNode) continue;  // an end of no edge of the hops
    q[n] = 1;
    if (keep) row_at_[at][n] = static_cast<std::uint32_t>(r);
  }
  if (keep) kept_[at] = std::move(rows);
  return true;
}

std::optional<std::vector<std::string>> ChainFactors::tested_properties(std::size_t at) const {
  std::vector<std::string> properties;
  for (const cypher::Expr& t : tests_of(at))
    if (!reads_only_properties(t, node_name(at), properties)) return std::nullopt;
  return properties;
}

bool ChainFactors::reads_columns(std::size_t at, const cypher::Expr& e) const {
  std::vector<std::string> properties;
  return only_label(at) && reads_only_properties(e, node_name(at), properties);
}

void ChainFactors::read_later(std::size_t at, const cypher::Expr& e) {
  const std::optional<std::string> label = only_label(at);
  std::vector<std::string> properties;
  if (!label || !reads_only_properties(e, node_name(at), properties)) return;
  later_[*label].insert(properties.begin(), properties.end());
}

ExecResult<std::shared_ptr<const LabelColumns>> ChainFactors::columns_of(const std::string& label,
                                                                        const std::vector<std::string>& properties) {
  auto& held = held_columns_[label];
  std::vector<std::string> wanted;
  for (const std::string& p : properties)
    if (!held.contains(p)) wanted.push_back(p);
  if (!held_ids_.contains(label) || !wanted.empty()) {
    // What the query reads of the label later comes along in the same scan.
    if (auto later = later_.find(label); later != later_.end())
      for (const std::string& p : later->second)
        if (!held.contains(p) && std::ranges::find(wanted, p) == wanted.end()) wanted.push_back(p);
    // The edge types' ends stay ahead of what the label scan itself keeps.
    KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> read,
                            label_columns(cx_.snapshot, label, wanted, [this] { touch_type_ends(cx_.snapshot, types_); }));
    if (read->node_ids && !held_ids_[label]) {
      KORVEL_TRY(charge_.add(read->node_ids->bytes()));
      held_ids_[label] = read->node_ids;
    }
    held_ids_.try_emplace(label);  // read once, with or without its ids
    for (std::size_t p = 0; p < wanted.size(); ++p) {
      KORVEL_TRY(charge_.add(read->column(p).bytes()));
      held.emplace(wanted[p], read->parts[p]);
    }
  }
  auto out = std::make_shared<LabelColumns>();
  out->node_ids = held_ids_.at(label);
  for (const std::string& p : properties) out->parts.push_back(held.at(p));
  return std::shared_ptr<const LabelColumns>(std::move(out));
}

namespace {

// The key of each row's combination of codes: with one column the code itself (absent after the
// values), else a number per distinct combination met.
struct Combinations {
  std::vector<std::uint32_t> of_row;
  std::size_t count = 0;
};

// `nodes`: the label's nodes.
Combinations combinations(const LabelColumns& columns, std::size_t nodes) {
  Combinations out;
  out.of_row.resize(nodes);
  if (columns.column_count() == 1) {
    const LabelColumns::Column& c = columns.column(0);
    out.count = c.distinct() + 1;
    for (std::size_t i = 0; i < c.nodes; ++i) {
      const std::uint32_t code = c.code(i);
      out.of_row[i] = code == LabelColumns::kAbsent ? static_cast<std::uint32_t>(c.distinct()) : code;
    }
    return out;
  }
  std::unordered_map<std::string, std::uint32_t> seen;
  std::string combination;
  for (std::size_t i = 0; i < nodes; ++i) {
    columns.combination(i, combination);
    out.of_row[i] = seen.try_emplace(combination, static_cast<std::uint32_t>(seen.size())).first->second;
  }
  out.count = seen.size();
  return out;
}

struct IndexPositions {
  std::vector<std::uint32_t> at;
  std::uint64_t bytes() const { return at.capacity() * sizeof(std::uint32_t); }
};

// The property `e` reads when it is just `node.key`.
const std::string* plain_property(const cypher::Expr& e, const std::string& node) {
  const auto* p = std::get_if<cypher::Expr::Property>(&e.node);
  if (p == nullptr || !p->target->is<cypher::Expr::Variable>()) return nullptr;
  if (p->target->as<cypher::Expr::Variable>().identifier.name != node) return nullptr;
  return &p->key.name;
}

}  // namespace

bool ChainFactors::kept_column_holds_non_integers(std::size_t at, const cypher::Expr& e) const {
  const std::optional<std::string> label = columns_label(at);
  const std::string* property = plain_property(e, node_name(at));
  if (!label || property == nullptr) return false;
  const std::shared_ptr<const LabelColumns> kept = kept_label_columns(cx_.snapshot, *label, {*property});
  if (kept == nullptr || !kept->column(0).coded || kept->column(0).all_integers()) return false;
  return std::ranges::any_of(kept->column(0).values, [](const core::PropertyValue& v) {
    return !std::holds_alternative<std::int64_t>(v.value()) && !std::holds_alternative<core::NullValue>(v.value());
  });
}

std::optional<std::string> ChainFactors::positions_key(const std::string& what) const {
  std::optional<std::string> key = read::derived_snapshot_key(cx_.snapshot);
  if (key) {
    *key = fmt::format("chain-positions\x1f{}\x1f{}", *key, what);
    for (const std::string& t : types_) *key += fmt::format("\x1f{}:{}", t.size(), t);
  }
  return key;
}

std::shared_ptr<const std::vector<std::uint32_t>> ChainFactors::kept_positions(const std::string& what) const {
  const std::optional<std::string> key = positions_key(what);
  if (!key) return nullptr;
  auto hit = cx_.snapshot.caches()->derived().get<IndexPositions>(*key);
  if (!hit) return nullptr;
  return std::shared_ptr<const std::vector<std::uint32_t>>(hit, &hit->at);
}

ExecResult<std::shared_ptr<const std::vector<std::uint32_t>>> ChainFactors::positions_of(
    const std::string& what, const std::vector<NodeId>& ids) const {
  if (auto hit = kept_positions(what)) return hit;
  return place_positions(what, ids);
}

ExecResult<std::shared_ptr<const std::vector<std::uint32_t>>> ChainFactors::place_positions(
    const std::string& what, const std::vector<NodeId>& ids) const {
  const std::optional<std::string> key = positions_key(what);
  auto out = std::make_shared<IndexPositions>();
  out->at.resize(ids.size());
  KORVEL_ASSIGN_OR_RETURN(const NodeIndex* index, node_index(false));
  for_each_range(ids.size(), kDeadlineEvery, [&](std::size_t begin, std::size_t end) {
    index->find_many(std::span(ids).subspan(begin, end - begin), out->at.data() + begin);
  });
  KORVEL_TRY(check_deadline());
  std::shared_ptr<const IndexPositions> shared = std::move(out);
  if (key) cx_.snapshot.caches()->derived().insert(*key, shared, shared->bytes());
  return std::shared_ptr<const std::vector<std::uint32_t>>(shared, &shared->at);
}

ExecResult<std::shared_ptr<const std::vector<std::uint32_t>>> ChainFactors::label_positions(
    const std::string& label, const LabelColumns& columns) {
  const std::string what = fmt::format("label\x1f{}:{}", label.size(), label);
  std::shared_ptr<const std::vector<std::uint32_t>> positions = kept_positions(what);
  if (!positions) {
    // The ids are read only here, where the label's nodes are placed in the space.
    std::shared_ptr<const LabelIds> ids = columns.node_ids;
    if (!ids) {
      KORVEL_ASSIGN_OR_RETURN(ids, ids_of(label));
    }
    KORVEL_ASSIGN_OR_RETURN(positions, place_positions(what, ids->ids));
  }
  if (const std::optional<std::size_t> nodes = columns.size(); nodes && *nodes != positions->size())
    return std::unexpected(ExecError::runtime("the nodes of one label differ between two reads of one snapshot"));
  return positions;
}

ExecResult<std::shared_ptr<const LabelIds>> ChainFactors::ids_of(const std::string& label) {
  if (auto held = held_ids_.find(label); held != held_ids_.end() && held->second) return held->second;
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelIds> ids, label_ids(cx_.snapshot, label));
  KORVEL_TRY(charge_.add(ids->bytes()));
  held_ids_[label] = ids;
  return ids;
}

ExecResult<const std::vector<std::uint32_t>*> ChainFactors::label_rows(const std::string& label,
                                                                        const LabelColumns& columns) {
  // Every column set of one label lists the same nodes in the same order.
  auto [it, added] = label_rows_.try_emplace(label);
  if (!added) return &it->second;
  KORVEL_ASSIGN_OR_RETURN(auto positions, label_positions(label, columns));
  std::vector<std::uint32_t>& rows = it->second;
  KORVEL_TRY(charge_.add((node_count_ + positions->size()) * sizeof(std::uint32_t)));
  rows.assign(node_count_, kNoNode);
  for (std::size_t i = 0; i < positions->size(); ++i)
    if ((*positions)[i] != kNoNode) rows[(*positions)[i]] = static_cast<std::uint32_t>(i);
  return &rows;
}

ExecResult<std::optional<std::pair<std::vector<std::uint32_t>, std::vector<RuntimeValue>>>> ChainFactors::column_codes(
    std::size_t at, const cypher::Expr& e, const std::vector<std::uint32_t>& nodes) {
  const std::optional<std::string> label = only_label(at);
  std::vector<std::string> properties;
  if (!label || !reads_only_properties(e, node_name(at), properties)) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> columns, columns_of(*label, properties));
  for (std::size_t p = 0; p < columns->column_count(); ++p)
    if (!columns->column(p).coded) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint32_t>* row_of_node, label_rows(*label, *columns));
  // One property: its codes are the keys (the last one for nodes without the property), and a bare
  // read of it is the stored value itself. Several: a key per combination of their codes.
  const bool one = properties.size() == 1;
  const LabelColumns::Column* single = one ? &columns->column(0) : nullptr;
  const bool bare = one && plain_property(e, node_name(at)) != nullptr;
  Combinations keys;
  if (one) {
    keys.count = single->distinct() + 1;
  } else {
    KORVEL_ASSIGN_OR_RETURN(auto positions, label_positions(*label, *columns));
    KORVEL_TRY(charge_.add(positions->size() * sizeof(std::uint32_t)));
    keys = combinations(*columns, positions->size());
  }
  KORVEL_TRY(charge_.add((keys.count + nodes.size()) * sizeof(std::uint32_t)));
  std::pair<std::vector<std::uint32_t>, std::vector<RuntimeValue>> out;
  out.first.reserve(nodes.size());
  std::vector<std::uint32_t> answer_of(keys.count, kNoNode);
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    if (j % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
    const std::uint32_t i = (*row_of_node)[nodes[j]];
    if (i == kNoNode) return std::nullopt;
    const std::uint32_t code = one ? single->code(i) : LabelColumns::kAbsent;
    auto key = static_cast<std::uint32_t>(keys.count - 1);  // one property, absent
    if (!one) {
      key = keys.of_row[i];
    } else if (code != LabelColumns::kAbsent) {
      key = code;
    }
    std::uint32_t& answer = answer_of[key];
    if (answer == kNoNode) {
      if (bare) {
        out.second.push_back(code == LabelColumns::kAbsent ? RuntimeValue::null()
                                                           : core::property_value_to_runtime(single->value(code)));
      } else {
        auto v = evaluate(e, columns->row(i, properties, node_name(at)), cx_.params);
        if (!v) return std::nullopt;
        out.second.push_back(std::move(*v));
      }
      answer = static_cast<std::uint32_t>(out.second.size() - 1);
      KORVEL_TRY(charge_.add(estimate_value_bytes(out.second.back())));
    }
    out.first.push_back(answer);
  }
  return out;
}

ExecResult<std::optional<std::vector<RuntimeValue>>> ChainFactors::column_values(
    std::size_t at, const cypher::Expr& e, const std::vector<std::uint32_t>& nodes) {
  KORVEL_ASSIGN_OR_RETURN(auto coded, column_codes(at, e, nodes));
  if (!coded) return std::nullopt;
  std::vector<RuntimeValue> out;
  out.reserve(nodes.size());
  KORVEL_TRY(charge_.add(nodes.size() * sizeof(RuntimeValue)));
  for (std::uint32_t code : coded->first) out.push_back(coded->second[code]);
  return out;
}

ExecResult<bool> ChainFactors::distinct_property(std::size_t at, const cypher::Expr& e,
                                                 const std::vector<std::uint32_t>& nodes) {
  const std::optional<std::string> label = only_label(at);
  const std::string* property = plain_property(e, node_name(at));
  if (!label || property == nullptr) return false;
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> columns, columns_of(*label, {*property}));
  const LabelColumns::Column& c = columns->column(0);
  if (!c.coded) return false;
  for (const PropertyValue& v : c.values)
    if (!std::holds_alternative<std::int64_t>(v.value()) && !std::holds_alternative<std::string>(v.value())) return false;
  if (c.distinct() == 0) return false;
  KORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint32_t>* row_of_node, label_rows(*label, *columns));
  std::vector<std::uint8_t> seen(c.distinct(), 0);
  KORVEL_TRY(charge_.add(seen.size()));
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    if (j % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
    const std::uint32_t i = (*row_of_node)[nodes[j]];
    if (i == kNoNode) return false;
    const std::uint32_t code = c.code(i);
    if (code == LabelColumns::kAbsent || seen[code] != 0) return false;
    seen[code] = 1;
  }
  return true;
}

ExecResult<std::vector<NodeId>> ChainFactors::ids_at(std::size_t at, const std::vector<std::uint32_t>& nodes) {
  const bool held = index_ || (types_.size() == 1 && built_indexes_[0]);
  const std::optional<std::string> label = only_label(at);
  if (!held && label && !kept_index(cx_.snapshot, types_)) {
    KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> columns, columns_of(*label, {}));
    KORVEL_ASSIGN_OR_RETURN(auto positions, label_positions(*label, *columns));
    KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelIds> label_ids, ids_of(*label));
    std::unordered_map<std::uint32_t, std::uint32_t> row_of;
    for (std::uint32_t n : nodes) row_of.emplace(n, kNoNode);
    for (std::size_t i = 0; i < positions->size(); ++i)
      if (auto it = row_of.find((*positions)[i]); it != row_of.end()) it->second = static_cast<std::uint32_t>(i);
    std::vector<NodeId> ids;
    ids.reserve(nodes.size());
    for (std::uint32_t n : nodes) {
      const std::uint32_t row = row_of.at(n);
      if (row == kNoNode) break;  // a node outside the label: named by the space's ids below
      ids.push_back(label_ids->ids[row]);
    }
    if (ids.size() == nodes.size()) return ids;
  }
  KORVEL_ASSIGN_OR_RETURN(const NodeIndex* index, node_index());
  std::vector<NodeId> ids;
  ids.reserve(nodes.size());
  for (std::uint32_t n : nodes) ids.push_back(index->id_at(n));
  return ids;
}

ExecResult<std::optional<std::vector<RuntimeValue>>> ChainFactors::node_values(
    std::size_t at, const std::vector<std::uint32_t>& nodes) {
  const plan::Expand& hop = *into(at);
  KORVEL_ASSIGN_OR_RETURN(std::vector<NodeId> ids, ids_at(at, nodes));
  auto answers = cx_.snapshot.batch_lookup_nodes(hop.target_labels_.front(), ids, hop.target_properties_);
  if (!answers) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answers).error()));
  std::vector<RuntimeValue> out;
  out.reserve(nodes.size());
  for (auto& answer : *answers) {
    if (!answer) return std::nullopt;  // listed under the label, so never so: the usual execution decides
    out.push_back(RuntimeValue::node(node_value_from_view(std::move(*answer))));
  }
  return out;
}

ExecResult<std::optional<bool>> ChainFactors::mark_from_columns(std::size_t at) {
  const std::optional<std::string> label = columns_label(at);
  std::optional<std::vector<std::string>> properties = tested_properties(at);
  // The scan's own tests of its properties are answered per code of their columns.
  std::vector<read::PropertyPredicate> pushed;
  if (at == 0 && properties) {
    pushed = scan_predicates(chain_.scan->predicates_);
    for (const read::PropertyPredicate& p : pushed)
      if (std::ranges::find(*properties, p.property_) == properties->end()) properties->push_back(p.property_);
  }
  if (!label || !properties) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> columns, columns_of(*label, *properties));
  for (std::size_t p = 0; p < columns->column_count(); ++p)
    if (!columns->column(p).coded) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(auto positions, label_positions(*label, *columns));
  // Per pushed test, whether each code passes (the last entry: no value).
  std::vector<std::pair<const LabelColumn*, std::vector<bool>>> pushed_codes;
  for (const read::PropertyPredicate& p : pushed) {
    const LabelColumn& column = column_named(*columns, *properties, p.property_);
    pushed_codes.emplace_back(&column, passing_codes(column, p));
  }
  auto passes_pushed = [&](std::size_t i) {
    for (const auto& [column, passes] : pushed_codes) {
      const std::uint32_t code = column->code(i);
      if (!passes[code == LabelColumn::kAbsent ? passes.size() - 1 : code]) return false;
    }
    return true;
  };
  auto& q = qualifies_[at];
  q.assign(node_count_, 0);
  // The tests' answer per combination of codes, evaluated once per combination on a node that
  // carries just those property values.
  constexpr std::uint8_t kFails = 2, kUnknown = 3;
  std::vector<std::uint8_t> answers;
  Combinations keys;
  if (!tests_of(at).empty()) {
    keys = combinations(*columns, positions->size());
    answers.assign(keys.count, kUnknown);
  }
  for (std::size_t i = 0; i < positions->size(); ++i) {
    if (i % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
    // A node the scan's own tests drop never reaches the Filters' tests, as in the scan.
    if (!passes_pushed(i)) continue;
    std::uint8_t ok = 1;
    if (!tests_of(at).empty()) {
      std::uint8_t& answer = answers[keys.of_row[i]];
      if (answer == kUnknown) {
        auto passed = passes(tests_of(at), columns->row(i, *properties, node_name(at)), cx_.params);
        answer = !passed ? kFails : (*passed ? 1 : 0);
      }
      ok = answer;
    }
    if (ok == kFails) return false;
    if (ok == 0) continue;
    const std::uint32_t n = (*positions)[i];
    if (n != kNoNode) q[n] = 1;
  }
  return true;
}

void ChainFactors::for_each_range(std::size_t n, std::size_t grain,
                                  const std::function<void(std::size_t, std::size_t)>& fn) const {
  // A failed allocation in any range is the query's: it is thrown again here, on the query's thread.
  std::mutex mu;
  std::exception_ptr failure;
  query_parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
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

ExecResult<const NodeIndex*> ChainFactors::node_index(bool walked) const {
  if (index_) return index_.get();
  std::shared_ptr<const NodeIndex> index;
  if (types_.size() == 1) {
    index = built_indexes_[0];
    if (!index) {
      KORVEL_ASSIGN_OR_RETURN(index, type_index(cx_.snapshot, types_[0], *ends_[0], walked));
    }
  } else {
    KORVEL_ASSIGN_OR_RETURN(index, end_space_index(cx_.snapshot, types_, ends_, built_indexes_, walked));
  }
  if (index->size() != node_count_)
    return std::unexpected(ExecError::runtime("the ends of an edge type differ between two reads of one snapshot"));
  if (walked) keep_walked(cx_.snapshot, types_, index);
  KORVEL_TRY(charge_.add(index->bytes()));
  index_ = std::move(index);
  return index_.get();
}

ExecResult<void> ChainFactors::load_lists() {
  if (lists_.size() == ends_.size()) return {};
  for (std::size_t t = 0; t < ends_.size(); ++t) {
    std::shared_ptr<const TypeEdgeList> list = std::move(built_lists_[t]);
    if (list) {
      keep_walked(cx_.snapshot, types_[t], list);
    } else {
      KORVEL_ASSIGN_OR_RETURN(list, type_edge_list(cx_.snapshot, types_[t], *ends_[t]));
    }
    KORVEL_TRY(charge_.add(list->bytes()));
    lists_.push_back(std::move(list));
  }
  return {};
}

bool ChainFactors::carry_degrees(std::size_t h, std::size_t t, bool forward, std::vector<std::uint64_t>& out) const {
  const TypeEnds& edges = *ends_[t];
  const auto& to_space = (*translate_)[t];
  const bool out_hop = chain_.hops[h]->direction_ == cypher::Direction::kOutgoing;
  const bool write_src = forward != out_hop;
  const auto& written = write_src ? edges.out_degree : edges.in_degree;
  const auto& read = write_src ? edges.in_degree : edges.out_degree;
  const auto& read_q = qualifies_[forward ? h : h + 1];
  const auto& write_q = qualifies_[forward ? h + 1 : h];
  auto at = [&](std::uint32_t e) { return to_space.empty() ? e : to_space[e]; };
  for (std::uint32_t e = 0; e < read.size(); ++e)
    if (read[e] != 0 && !read_q[at(e)]) return false;
  for (std::uint32_t e = 0; e < written.size(); ++e)
    if (written[e] != 0 && write_q[at(e)]) out[at(e)] += written[e];
  return true;
}

ExecResult<void> ChainFactors::carry(std::size_t h, bool forward, const std::vector<std::uint64_t>& in,
                                     std::vector<std::uint64_t>& out) {
  // Forward counts take in the weights of the position they reach; backward ones those of the
  // position they leave.
  if (forward) {
    KORVEL_TRY(carry_unweighted(h, forward, in, out));
    weigh(h + 1, out);
    return {};
  }
  if (weights_[h + 1].empty()) return carry_unweighted(h, forward, in, out);
  std::vector<std::uint64_t> weighed = in;
  weigh(h + 1, weighed);
  return carry_unweighted(h, forward, weighed, out);
}

ExecResult<void> ChainFactors::weigh_branches() {
  const std::size_t first = chain_.nodes.size();
  for (std::size_t b = 0; b < chain_.branches.size(); ++b) {
    const Branch& branch = chain_.branches[b];
    const bool out = branch.hop->direction_ == cypher::Direction::kOutgoing;
    const auto& from_q = qualifies_[branch.at];
    const auto& to_q = qualifies_[first + b];
    auto& w = weights_[branch.at];
    std::vector<std::uint64_t> edges_to(node_count_, 0);
    KORVEL_TRY(charge_.add(2 * edges_to.size() * sizeof(std::uint64_t)));
    KORVEL_TRY(load_lists());
    for (const std::string& type : hop_types(*branch.hop)) {
      const std::size_t t = type_at(type);
      // Ranges of edges side by side; a node's count may be met by two ranges, so each adds atomically.
      std::mutex mu;
      std::optional<ExecError> failed;
      for_each_range(lists_[t]->size(), kDeadlineEvery, [&](std::size_t begin, std::size_t end) {
        auto walked = for_each_edge_of(t, begin, end, [&](std::uint32_t src, std::uint32_t dst) {
          const std::uint32_t from = out ? src : dst;
          const std::uint32_t to = out ? dst : src;
          if (from_q[from] && to_q[to]) std::atomic_ref(edges_to[from]).fetch_add(1, std::memory_order_relaxed);
        });
        if (!walked) {
          const std::lock_guard lock(mu);
          if (!failed) failed = std::move(walked).error();
        }
      });
      if (failed) return std::unexpected(std::move(*failed));
    }
    if (w.empty()) w.assign(node_count_, 1);
    std::vector<std::uint8_t>& q = qualifies_[branch.at];
    for_each_range(w.size(), kDeadlineEvery, [&](std::size_t begin, std::size_t end) {
      for (std::size_t n = begin; n < end; ++n) {
        w[n] *= edges_to[n];
        if (w[n] == 0) q[n] = 0;
      }
    });
  }
  return {};
}

ExecResult<void> ChainFactors::carry_unweighted(std::size_t h, bool forward, const std::vector<std::uint64_t>& in,
                                                std::vector<std::uint64_t>& out) {
  if (chain_.hops[h]->var_length_)
    return carry_over(h, forward, in, out, std::uint64_t{0}, [](std::uint64_t& to, std::uint64_t from) { to += from; });
  for (const std::string& type : hop_types(*chain_.hops[h])) {
    const std::size_t t = type_at(type);
    const bool indicator = forward ? h == 0 && weights_[0].empty() : h + 1 == chain_.hops.size() && weights_[h + 1].empty();
    if (indicator && carry_degrees(h, t, forward, out)) continue;
    KORVEL_TRY(sum_over_type(h, t, forward, in, out));
  }
  return {};
}

std::size_t ChainFactors::compute_threads() { return base::compute_pool().size(); }

ChainFactors::~ChainFactors() {
  for (auto& counts : forward_) CountArrays::give(std::move(counts));
  for (auto& counts : backward_) CountArrays::give(std::move(counts));
}

ExecResult<bool> ChainFactors::build(const std::vector<bool>& keep_rows, std::size_t forward_to, std::size_t backward_to) {
  const std::size_t k = chain_.hops.size();
  const std::size_t positions = k + 1 + chain_.branches.size();
  qualifies_.resize(positions);
  weights_.resize(positions);
  kept_.resize(positions);
  row_at_.resize(positions);
  auto keep = [&](std::size_t at) { return at < keep_rows.size() && keep_rows[at]; };
  KORVEL_TRY(check_deadline());
  bool needs_live = false;
  for (std::size_t at = 1; at < positions; ++at) {
    if (!into(at)->edge_types_ && all_types_.empty()) all_types_ = every_edge_type(cx_.snapshot);
    needs_live = needs_live || range_of(*into(at)).second > 1;
  }
  // How each position is marked: from every live node (one that takes any node, tested on
  // nothing), from its label's columns, or from the rows of a scan.
  std::vector<bool> any_live(positions, false);
  std::vector<bool> by_columns(positions, false);
  for (std::size_t at = 0; at < positions; ++at) {
    if (!keep(at) && tests_of(at).empty() &&
        (at == 0 ? !chain_.scan->label_ && chain_.scan->predicates_.empty() : into(at)->target_labels_.empty())) {
      any_live[at] = true;
      continue;
    }
    by_columns[at] = !keep(at) && columns_label(at) && tested_properties(at);
  }
  KORVEL_TRY(narrow_untyped_hops(by_columns));
  for (std::size_t at = 1; at < positions; ++at)
    for (const std::string& type : hop_types(*into(at)))
      if (std::ranges::find(types_, type) == types_.end()) types_.push_back(type);
  if (types_.empty()) return false;  // no edge to walk: the usual execution answers at once
  // The edge lists, and the rows of the positions that need them, are independent reads: they run
  // side by side on the compute pool, and are then taken in the order a sequential run would meet
  // them (edges first), so the first error of that order is the one reported.
  std::vector<std::optional<ExecResult<std::shared_ptr<const TypeEnds>>>> read_edges(types_.size());
  built_lists_.assign(types_.size(), nullptr);
  built_indexes_.assign(types_.size(), nullptr);
  auto& built_lists = built_lists_;
  auto& built_indexes = built_indexes_;
  std::vector<std::optional<ExecResult<RowList>>> scanned(positions);
  std::vector<std::future<void>> tasks;
  for (std::size_t t = 0; t < types_.size(); ++t)
    tasks.push_back(in_pool([this, &read_edges, &built_lists, &built_indexes, t] {
      // One type's ends, with the labels' columns, are what a chain of it keeps; several types'
      // ends come with their end space, and together they may well not fit.
      TypePieces built;
      read_edges[t] = type_ends(cx_.snapshot, types_[t], &built);
      built_lists[t] = std::move(built.list);
      built_indexes[t] = std::move(built.index);
    }));
  std::vector<bool> by_rows(positions, false);
  for (std::size_t at = 0; at < positions; ++at) {
    if (any_live[at] || by_columns[at]) continue;
    by_rows[at] = true;
    tasks.push_back(in_pool([this, &scanned, at, bare = !keep(at) && tests_of(at).empty()] {
      scanned[at] = scan_position(at, bare);
    }));
  }
  base::ThreadPool& pool = base::compute_pool();
  for (auto& task : tasks) pool.wait(task);
  for (auto& task : tasks) task.get();  // a failed allocation in a task is the query's too
  ends_.resize(types_.size());
  for (std::size_t t = 0; t < types_.size(); ++t) {
    if (!*read_edges[t]) return std::unexpected(std::move(*read_edges[t]).error());
    ends_[t] = std::move(**read_edges[t]);
    KORVEL_TRY(charge_.add(ends_[t]->bytes()));
  }
  if (types_.size() == 1) {
    node_count_ = ends_[0]->size();
    no_translate_.resize(1);
    translate_ = &no_translate_;
  } else {
    KORVEL_ASSIGN_OR_RETURN(space_, end_space(cx_.snapshot, types_, ends_, built_indexes_));
    KORVEL_TRY(charge_.add(space_->bytes()));
    node_count_ = space_->size();
    translate_ = &space_->translate;
  }
  const std::size_t n = node_count_;
  const bool every_live = std::ranges::find(any_live, true) != any_live.end();
  if (needs_live || every_live) KORVEL_TRY(mark_live(every_live));
  for (std::size_t at = 0; at < positions; ++at) {
    if (any_live[at]) {
      qualifies_[at] = live_;
      continue;
    }
    if (by_rows[at]) {
      KORVEL_ASSIGN_OR_RETURN(bool ok, mark(at, keep(at), std::move(*scanned[at])));
      if (!ok) return false;
      continue;
    }
    // A plain position of a label marked before takes the same nodes.
    const std::optional<std::string> plain = plain_label(at, false);
    if (plain) {
      if (auto earlier = plain_marks_.find(*plain); earlier != plain_marks_.end()) {
        qualifies_[at] = qualifies_[earlier->second];
        continue;
      }
    }
    KORVEL_ASSIGN_OR_RETURN(std::optional<bool> ok, mark_from_columns(at));
    if (!ok) {
      // Not decidable from the columns after all: the rows decide.
      KORVEL_ASSIGN_OR_RETURN(bool by_row, mark(at, false, scan_position(at, tests_of(at).empty())));
      if (!by_row) return false;
    } else if (!*ok) {
      return false;
    }
    if (plain) plain_marks_.emplace(*plain, at);
  }
  KORVEL_TRY(weigh_branches());
  KORVEL_ASSIGN_OR_RETURN(bool may_repeat, ranged_walks_may_repeat());
  if (may_repeat) return false;
  const bool backward = backward_to <= k;
  KORVEL_TRY(charge_.add((k + 1) * n * (1 + (backward ? 2 : 1) * sizeof(std::uint64_t))));
  forward_.clear();
  backward_.clear();
  // Only the positions the counts are carried through get an array. The first forward and the
  // last backward counts are written whole below; the others start at zero, cleared in ranges side
  // by side.
  constexpr std::size_t kClearedPerRange = 1 << 18;
  auto counts = [&](bool written_whole) {
    std::vector<std::uint64_t> array = CountArrays::take(n, /*zeroed=*/false);
    if (!written_whole)
      for_each_range(n, kClearedPerRange, [&](std::size_t begin, std::size_t end) {
        std::fill(array.data() + begin, array.data() + end, 0);
      });
    return array;
  };
  for (std::size_t at = 0; at <= k; ++at)
    forward_.push_back(at <= forward_to ? counts(at == 0) : std::vector<std::uint64_t>());
  for (std::size_t at = 0; backward && at <= k; ++at)
    backward_.push_back(at >= backward_to ? counts(at == k) : std::vector<std::uint64_t>());
  for (std::size_t i = 0; i < n; ++i) forward_[0][i] = weights_[0].empty() ? qualifies_[0][i] : weights_[0][i];
  if (backward)
    for (std::size_t i = 0; i < n; ++i) backward_[k][i] = qualifies_[k][i];
  for (std::size_t h = 0; h < forward_to; ++h) KORVEL_TRY(carry(h, true, forward_[h], forward_[h + 1]));
  for (std::size_t h = k; backward && h-- > backward_to;) KORVEL_TRY(carry(h, false, backward_[h + 1], backward_[h]));
  return true;
}

}  // namespace korvel::exec
