#include "korvel/exec/rows/neighbour_semi_join.h"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "korvel/base/parallel_sort.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/path_aggregates/label_scan_tests.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/walker.h"
#include "korvel/plan/pass_filter_pushdown.h"
#include "korvel/plan/pass_property_pruning.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/derived_cache.h"
#include "korvel/read/expansion.h"
#include "korvel/read/table_rows.h"

namespace korvel::exec {
namespace {

// From this many outer rows on, the hop's edge lists are read whole once rather than per node.
constexpr std::size_t kWholeListsFrom = 1024;

// The variable `e` reads when it is `<variable>._id`.
const std::string* id_of_variable(const cypher::Expr& e) {
  if (!e.is<cypher::Expr::Property>()) return nullptr;
  const auto& property = e.as<cypher::Expr::Property>();
  if (property.key.name != "_id" || !property.target->is<cypher::Expr::Variable>()) return nullptr;
  return &property.target->as<cypher::Expr::Variable>().identifier.name;
}

}  // namespace

const cypher::Expr* target_test(const plan::HashSemiJoin& op) {
  const auto* filter = std::get_if<plan::Filter>(&op.right_->node_);
  return filter == nullptr ? nullptr : &filter->predicate_;
}

const plan::Expand* neighbour_hop(const plan::HashSemiJoin& op, const Params& params) {
  if (op.residual_ || op.keys_.size() != 1 || current_row_cap() || general_operators_only()) return nullptr;
  const std::string* outer = id_of_variable(op.keys_.front().first);
  const std::string* inner = id_of_variable(op.keys_.front().second);
  if (outer == nullptr || inner == nullptr || *outer != *inner) return nullptr;
  const plan::LogicalPlan* right = op.right_.get();
  if (const auto* filter = std::get_if<plan::Filter>(&right->node_)) right = filter->input_.get();
  const auto* hop = std::get_if<plan::Expand>(&right->node_);
  if (hop == nullptr || hop->source_ != *outer) return nullptr;
  if (const cypher::Expr* test = target_test(op)) {
    // A test of the target alone, on a target of one label: the nodes that pass it are listed once.
    std::set<std::string> names;
    plan::expr_variables(*test, names);
    if (hop->target_labels_.size() != 1 || names != std::set<std::string>{hop->target_}) return nullptr;
    if (!cannot_fail(*test, params)) return nullptr;
  }
  if (hop->var_length_ || hop->optional_ || hop->target_bound_ || hop->shortest_ != 0 || hop->path_variable_)
    return nullptr;
  if (hop->target_ == hop->source_ || (hop->edge_variable_ && *hop->edge_variable_ == hop->source_)) return nullptr;
  const auto* scan = std::get_if<plan::NodeScan>(&hop->input_->node_);
  if (scan == nullptr || scan->alias_ != *outer || !scan->label_ || !scan->predicates_.empty()) return nullptr;
  return hop;
}

ExecResult<std::shared_ptr<const NeighbourProbe::Partners>> NeighbourProbe::partners_of(const std::string& type) {
  const std::uint8_t direction = setup_->direction;
  std::optional<std::string> key;
  if (std::optional<std::string> base = read::derived_snapshot_key(cx_.snapshot))
    key = fmt::format("neighbour-pairs\x1f{}\x1f{}\x1f{}:{}", *base, direction, type.size(), type);
  // A snapshot without a key has no cache set, or sees staged entries: built for the call only.
  read::DerivedCache* cache = key ? &cx_.snapshot.caches()->derived() : nullptr;
  if (cache != nullptr) {
    if (auto hit = cache->get<Partners>(*key)) return hit;
  }
  auto read = read::live_edge_pairs(cx_.snapshot, type);
  if (!read) return std::unexpected(ExecError::from_deadline_checked_read(std::move(read).error()));
  auto built = std::make_shared<Partners>();
  std::vector<read::EdgePair>& pairs = built->pairs;
  pairs = std::move(*read);
  KORVEL_TRY(held_.add(pairs.capacity() * sizeof(read::EdgePair)));
  // Pairs come as (source, destination) ascending: turned around, they serve incoming hops; both
  // ways for a hop in either direction.
  if (direction == read::kExpandBoth) {
    KORVEL_TRY(held_.add(pairs.size() * sizeof(read::EdgePair)));
    const std::size_t n = pairs.size();
    pairs.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i)
      if (pairs[i].first != pairs[i].second) pairs.emplace_back(pairs[i].second, pairs[i].first);
  } else if (direction == read::kExpandIn) {
    for (auto& [src, dst] : pairs) std::swap(src, dst);
  }
  if (direction != read::kExpandOut) {
    // Sorted whole pairs on the compute pool: one order whatever the core count (the merge buffer
    // is charged while it lives).
    HeldMemory scratch_held;
    KORVEL_TRY(scratch_held.add(pairs.size() * sizeof(read::EdgePair)));
    base::parallel_sort(pairs);
  }
  // A list heavier than a quarter of the budget is kept only where it fits beside what is there.
  if (cache != nullptr) {
    if (built->bytes() <= cache->budget() / 4)
      cache->insert(*key, built, built->bytes());
    else
      cache->offer(*key, built, built->bytes());
  }
  return std::shared_ptr<const Partners>(std::move(built));
}

ExecResult<bool> NeighbourProbe::list_passing_targets() {
  // The nodes of the target's label that pass the test: from the label's coded columns where they
  // tell, else read as the usual scan and filter read them, with only the properties the test
  // reads. A test that fails on a node the hop may never reach is left to the usual join (false),
  // which meets the error or not.
  const cypher::Expr& test = *target_test(op_);
  const std::string& label = hop_.target_labels_.front();
  auto coded = label_nodes_passing(cx_.snapshot, label, hop_.target_, test, cx_.params);
  if (!coded) {
    if (coded.error().get_if<ExecError::Eval>() != nullptr) return false;
    return std::unexpected(std::move(coded).error());
  }
  if (*coded) {
    KORVEL_TRY(held_.add((*coded)->capacity() * sizeof(core::NodeId)));
    passing_targets_ = std::move(**coded);
    return true;
  }
  plan::PropertyNeeds needs;
  plan::expr_property_needs(test, needs);
  plan::NodeScan scan{hop_.target_, {}, label, std::nullopt};
  if (auto it = needs.find(hop_.target_); it != needs.end() && !it->second.all_ && !it->second.identity_)
    scan.properties_ = std::vector<std::string>(it->second.names_.begin(), it->second.names_.end());
  const plan::LogicalPlan listing(plan::Filter{test, plan::LogicalPlan(std::move(scan))});
  auto rows = walker::box_execute(listing, cx_.snapshot, cx_.params, nullptr, cx_.procedures);
  if (!rows) {
    if (rows.error().get_if<ExecError::Eval>() != nullptr) return false;
    return std::unexpected(std::move(rows).error());
  }
  std::vector<core::NodeId> ids;
  ids.reserve(rows->size());
  for (const core::Row& row : *rows) ids.push_back(row.at(hop_.target_).node_if()->id_);
  KORVEL_TRY(held_.add(ids.capacity() * sizeof(core::NodeId)));
  std::ranges::sort(ids);
  passing_targets_ = std::move(ids);
  return true;
}

ExecResult<bool> NeighbourProbe::prepare(std::size_t rows) {
  // Nothing reads the hop's relationship: its properties are never fetched.
  KORVEL_ASSIGN_OR_RETURN(ExpandSetup setup, make_expand_setup(hop_, cx_.snapshot, cx_.params, {}));
  setup_.emplace(std::move(setup));
  if (target_test(op_) != nullptr) {
    // Few outer rows expand better through the usual join than the whole label's test.
    if (rows < kWholeListsFrom) return false;
    KORVEL_ASSIGN_OR_RETURN(bool listed, list_passing_targets());
    if (!listed) return false;
  }
  if (rows < kWholeListsFrom) return true;
  for (const std::string& type : setup_->edge_types) {
    KORVEL_TRY(check_deadline());
    KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const Partners> partners, partners_of(type));
    partners_.push_back(std::move(partners));
  }
  return true;
}

ExecResult<bool> NeighbourProbe::passes(const core::NodeId& partner) const {
  if (passing_targets_ && !std::ranges::binary_search(*passing_targets_, partner)) return false;
  KORVEL_ASSIGN_OR_RETURN(std::optional<ExpandTarget> target, expand_target(*setup_, partner, nullptr, false));
  return target && target->emittable;
}

ExecResult<bool> NeighbourProbe::has_neighbour(const core::NodeId& id) const {
  if (!partners_.empty()) {
    for (const std::shared_ptr<const Partners>& list : partners_) {
      auto first = std::ranges::lower_bound(list->pairs, id, {}, &read::EdgePair::first);
      for (auto it = first; it != list->pairs.end() && it->first == id; ++it) {
        KORVEL_ASSIGN_OR_RETURN(bool ok, passes(it->second));
        if (ok) return true;
      }
    }
    return false;
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<read::EdgeView> edges, fetch_edges_for_types(*setup_, id));
  for (const read::EdgeView& edge : edges) {
    KORVEL_ASSIGN_OR_RETURN(bool ok, passes(neighbour_of(*setup_, edge, id)));
    if (ok) return true;
  }
  return false;
}

ExecResult<std::optional<bool>> NeighbourProbe::keeps(const core::Row& row) const {
  const plan::Expand& hop = hop_;
  const core::RuntimeValue* value = nullptr;
  if (auto it = row.find(hop.source_); it != row.end()) value = &it->second;
  bool matched = false;
  if (value != nullptr && !value->is_null()) {
    const core::NodeValue* node = value->node_if();
    if (node == nullptr) return std::nullopt;
    // The inner side lists the nodes of the scanned label only.
    const auto& scan = std::get<plan::NodeScan>(hop.input_->node_);
    if (has_all_labels(*node, {*scan.label_})) {
      KORVEL_ASSIGN_OR_RETURN(matched, has_neighbour(node->id_));
    }
  } else if (value == nullptr) {
    return std::nullopt;
  }
  return matched != op_.anti_;
}

ExecResult<std::optional<RowList>> neighbour_semi_join_rows(RowList& outer, const plan::HashSemiJoin& op,
                                                            const plan::Expand& hop, const ExecutionContext& cx) {
  NeighbourProbe probe(op, hop, cx);
  KORVEL_ASSIGN_OR_RETURN(bool prepared, probe.prepare(outer.size()));
  if (!prepared) return std::nullopt;
  std::vector<bool> kept(outer.size(), false);
  for (std::size_t i = 0; i < outer.size(); ++i) {
    KORVEL_TRY(check_deadline_every(i));
    KORVEL_ASSIGN_OR_RETURN(std::optional<bool> keeps, probe.keeps(outer[i]));
    if (!keeps) return std::nullopt;
    kept[i] = *keeps;
  }
  RowList out;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (kept[i]) out.push_back(std::move(outer[i]));
  return out;
}

ExecResult<bool> neighbour_semi_join_factorised(FactorizedBatch& outer, const plan::HashSemiJoin& op,
                                                const plan::Expand& hop, const ExecutionContext& cx) {
  NeighbourProbe probe(op, hop, cx);
  KORVEL_ASSIGN_OR_RETURN(bool prepared, probe.prepare(outer.selection_.size()));
  if (!prepared) return false;
  std::vector<std::uint32_t> kept;
  for (std::size_t i = 0; i < outer.selection_.size(); ++i) {
    KORVEL_TRY(check_deadline_every(i));
    const std::uint32_t s = outer.selection_[i];
    KORVEL_ASSIGN_OR_RETURN(std::optional<bool> keeps, probe.keeps(factor_row_to_map(outer.nodes_, s)));
    if (!keeps) return false;
    if (*keeps) kept.push_back(s);
  }
  outer.selection_ = std::move(kept);
  return true;
}

}  // namespace korvel::exec
