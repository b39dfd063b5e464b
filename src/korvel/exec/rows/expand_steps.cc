/*
 * Supplies the steps from which the walk in expand.cc is built: the setup of a hop, the edges of a
 * node, the neighbour an edge leads to, and the value and verdict for a target. The setup is made
 * first. Then, per level, edges are fetched, their neighbours may be read in one batch, and
 * expand_target answers per edge, reading by itself whatever the batch did not store. Although the
 * setup is passed as const, its expanders and target cache fill as the walk goes, so later levels
 * and input rows reuse them.
 */
#include "korvel/exec/rows/expand_steps.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "korvel/exec/rows/column_targets.h"
#include "korvel/exec/query_parallel.h"
#include "korvel/exec/rows/expand.h"
#include "korvel/read/edge_scan.h"
#include "korvel/read/expansion.h"
#include "korvel/read/partner_list.h"

namespace korvel::exec {
namespace {

using core::NodeId;
using core::RuntimeValue;

// An open-ended range stops here.
constexpr std::uint32_t kOpenRangeDepth = 64;

// Targets made per range side by side.
constexpr std::size_t kTargetsPerRange = 16384;

std::uint8_t read_direction(cypher::Direction d) {
  switch (d) {
    case cypher::Direction::kOutgoing: return read::kExpandOut;
    case cypher::Direction::kIncoming: return read::kExpandIn;
    case cypher::Direction::kBoth: return read::kExpandBoth;
  }
  // Reached only by a value outside the three enumerators, which is then walked both ways.
  return read::kExpandBoth;
}

// With `by_first_label` the hop must have at least one target label, since `front()` is taken
// unchecked. Further labels are left to known_target.
ExecResult<read::NodeAnswer> read_node(const ExpandSetup& s, const NodeId& id, bool by_first_label) {
  auto answer = by_first_label ? s.snapshot.lookup_node(s.op.target_labels_.front(), id)
                               : s.snapshot.lookup_node_by_id(id);
  if (!answer) return std::unexpected(ExecError::from_deadline_checked_read(std::move(answer).error()));
  return std::move(*answer);
}

// Whether the Filter over the hop may keep rows of `node` (a target with every label). Its test
// cannot fail; should it all the same, the row is built and the Filter meets the error in its turn.
bool target_test_keeps(const ExpandSetup& s, const RuntimeValue& node) {
  if (s.target_test == nullptr && s.join_keys == nullptr) return true;
  // A row holding the target alone is enough: filter_on_targets and join_keys_on_targets hand over
  // only expressions that read nothing else.
  core::Row row;
  row.emplace(s.op.target_, node);
  if (s.join_keys && !s.join_keys->may_join(row)) return false;
  if (s.target_test == nullptr) return true;
  auto kept = evaluate(*s.target_test, row, *s.params);
  if (!kept) return true;
  // A null or any other non-boolean result drops the node just as false does.
  const bool* b = kept->get_if<bool>();
  return b != nullptr && *b;
}

// `tested`: the target test is known to keep the node (and no join keys are to be tested).
ExpandSetup::Target known_target(const ExpandSetup& s, std::optional<RuntimeValue> node, bool tested = false) {
  // The labels come first, so the test runs only on nodes the hop could give. `labelled` therefore
  // means that both the labels and the test passed. It is worked out before `node` is moved away
  // below.
  const bool labelled =
      node && has_all_labels(*node->node_if(), s.op.target_labels_) && (tested || target_test_keeps(s, *node));
  return ExpandSetup::Target{std::move(node), labelled};
}

// The targets of a single hop that reads none of their properties, from their labels alone.
ExecResult<void> label_targets(const ExpandSetup& s, const std::vector<NodeId>& fresh) {
  auto found = s.snapshot.batch_lookup_labels(s.op.target_labels_.front(), fresh);
  if (!found) return std::unexpected(ExecError::from_deadline_checked_read(std::move(found).error()));
  // The labels are checked once per list, however many ids share it. With `of` = {0, kNoNode, 0},
  // one check serves the first and third ids, and the second gets an empty entry. The binary
  // search needs each list sorted.
  std::vector<bool> labelled;
  labelled.reserve(found->lists.size());
  for (const std::vector<std::string>& labels : found->lists)
    labelled.push_back(std::ranges::all_of(
        s.op.target_labels_, [&](const std::string& l) { return std::ranges::binary_search(labels, l); }));
  s.targets.reserve(s.targets.size() + fresh.size());
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    const std::int32_t list = found->of[k];
    if (list == read::NodeLabelLists::kNoNode) {
      // The miss is stored too, so that expand_target finds an entry and does not read the id
      // again.
      s.targets.emplace(fresh[k], ExpandSetup::Target{});
      continue;
    }
    RuntimeValue node = RuntimeValue::node(core::NodeValue{fresh[k], found->lists[list], {}});
    const bool kept = labelled[list] && target_test_keeps(s, node);
    s.targets.emplace(fresh[k], ExpandSetup::Target{std::move(node), kept});
  }
  return {};
}

}  // namespace

// `params` and `target_test` are kept by address, so both must outlive the setup.
ExecResult<ExpandSetup> make_expand_setup(const plan::Expand& op, const read::Snapshot& snapshot,
                                          const Params& params, const std::set<std::string>& referenced,
                                          const cypher::Expr* target_test,
                                          std::shared_ptr<const JoinKeySet> join_keys) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<HopRange> range, resolve_var_length_range(op.var_length_, params));
  // Without a range both bounds stay at 1, a single hop.
  ExpandSetup s{op, snapshot, {}, read_direction(op.direction_), 1, 1, false};
  s.target_test = target_test;
  s.join_keys = std::move(join_keys);
  s.params = &params;
  s.edge_types = op.edge_types_ ? *op.edge_types_ : read::edge_types(snapshot);
  if (range) {
    s.min = range->min;
    // Only the unbounded marker is replaced: `*2..` walks 2 to 64 hops, while an explicit
    // `*2..100` keeps its 100.
    s.max = range->max == cypher::kUnboundedLength ? kOpenRangeDepth : range->max;
  }
  // A referenced path hands its relationships out too (relationships(p), nodes and rels of p).
  s.with_properties = (op.edge_variable_ && referenced.contains(*op.edge_variable_)) ||
                      (op.path_variable_ && referenced.contains(*op.path_variable_));
  return s;
}

ExecResult<std::vector<read::EdgeView>> fetch_edges_for_types(const ExpandSetup& s, const NodeId& node) {
  std::vector<read::EdgeView> out;
  // The first fetch builds one expander per edge type and later ones reuse them. This writes
  // shared state with no lock, so it must stay on one thread; the ranges of expand_wide never get
  // here because their edges are handed to them.
  if (s.expanders.empty()) {
    s.expanders.reserve(s.edge_types.size());
    for (const std::string& type : s.edge_types)
      s.expanders.push_back(std::make_unique<read::Expander>(s.snapshot, type, s.direction, s.with_properties));
  }
  for (const auto& expander : s.expanders) {
    auto edges = expander->edges_of(node);
    if (!edges) return std::unexpected(ExecError::from_deadline_checked_read(std::move(edges).error()));
    // With a single type its edges are the whole answer and are handed on without passing through
    // `out`. With several, they follow the order of `edge_types`, which carries into the order of
    // the rows.
    if (s.edge_types.size() == 1) return std::move(*edges);
    std::ranges::move(*edges, std::back_inserter(out));
  }
  return out;
}

NodeId neighbour_of(const ExpandSetup& s, const read::EdgeView& edge, const NodeId& at) {
  if (s.direction == read::kExpandOut) return edge.dst;
  if (s.direction == read::kExpandIn) return edge.src;
  // Walking both ways from node 5, the edge 3->5 gives 3 and the edge 5->8 gives 8. A self-loop
  // 5->5 gives 5 again.
  return edge.src == at ? edge.dst : edge.src;
}

// With both ends known and one hop to go, asking whether they are linked replaces going through
// all the source's edges.
bool tests_bound_link(const ExpandSetup& s) { return s.op.target_bound_ && s.max == 1 && s.op.shortest_ == 0; }

ExecResult<std::vector<read::EdgeView>> bound_target_links(const ExpandSetup& s, const NodeId& source,
                                                           const NodeId& target) {
  auto linked = [&](const std::string& type, read::EdgeDirection direction) -> ExecResult<bool> {
    auto found = read::is_live_partner(s.snapshot, type, source, target, direction);
    if (!found) return std::unexpected(ExecError::from_deadline_checked_read(std::move(found).error()));
    return *found;
  };
  // Per type the outgoing edge, then the incoming one; both ways, a self-loop is the outgoing one.
  std::vector<read::EdgeView> links;
  for (const std::string& type : s.edge_types) {
    if (s.direction != read::kExpandIn) {
      KORVEL_ASSIGN_OR_RETURN(bool out, linked(type, read::EdgeDirection::Out));
      // The link has no properties. expand_one uses it as the hop's edge only when none are to be
      // read; otherwise it just shows that fetching the edges is worthwhile.
      if (out) links.push_back(read::EdgeView{type, source, target, {}, 0});
    }
    // Incoming alone still tests a self-loop, because no outgoing test has found it.
    if (s.direction == read::kExpandIn || (s.direction == read::kExpandBoth && source != target)) {
      KORVEL_ASSIGN_OR_RETURN(bool in, linked(type, read::EdgeDirection::In));
      if (in) links.push_back(read::EdgeView{type, target, source, {}, 0});
    }
  }
  return links;
}

// On a single hop each id in `fresh` must end up with a cache entry, absent nodes included.
// expand_wide calls expand_target from several threads, and a miss there would write to the shared
// cache.
ExecResult<void> prefetch_targets(const ExpandSetup& s, const std::vector<NodeId>& neighbours) {
  if (s.op.target_bound_ || s.op.target_labels_.empty()) return {};
  std::vector<NodeId> fresh;
  fresh.reserve(neighbours.size());
  for (const NodeId& n : neighbours)
    if (!s.targets.contains(n)) fresh.push_back(n);
  if (fresh.empty()) return {};
  // `fetch_add` returns the count before the addition, so the batch is added again: 300 asked
  // earlier and 50 now make 350. Runs joined by count_targets_with share this counter, hence the
  // atomic.
  const std::size_t asked = s.targets_asked->fetch_add(fresh.size(), std::memory_order_relaxed) + fresh.size();
  if (s.max <= 1 && s.op.target_properties_) {
    // A target test the columns answer leaves out the nodes it does not keep before they are built.
    std::optional<ColumnTargetTest> test;
    // Join keys rule out the column test: its nodes go to known_target as already tested, which
    // skips target_test_keeps and with it the key check.
    if (s.target_test != nullptr && s.join_keys == nullptr &&
        tests_on_columns(*s.target_test, s.op.target_, *s.op.target_properties_, *s.params))
      test.emplace(ColumnTargetTest{*s.target_test, s.op.target_, *s.params});
    KORVEL_ASSIGN_OR_RETURN(auto from_columns, label_column_nodes(s.snapshot, s.op.target_labels_.front(), fresh,
                                                                  *s.op.target_properties_, asked,
                                                                  test ? &*test : nullptr));
    if (from_columns) {
      // Sized in advance so that each range writes only its own slots. The cache is touched once,
      // after all ranges are done.
      std::vector<ExpandSetup::Target> made(fresh.size());
      query_parallel_for(fresh.size(), kTargetsPerRange, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          std::optional<RuntimeValue> value;
          if (auto& node = (*from_columns)[k]) value = RuntimeValue::node(std::move(*node));
          made[k] = known_target(s, std::move(value), test.has_value());
        }
      });
      s.targets.add_fresh(fresh, std::move(made));
      return {};
    }
  }
  // A single hop that reads no property of its targets needs only their labels.
  if (s.max <= 1 && s.op.target_properties_ && s.op.target_properties_->empty()) return label_targets(s, fresh);
  if (s.max > 1) {
    // A longer range reads its nodes again by id, for which the batch warms the memo.
    auto warmed = s.snapshot.batch_lookup_shared(s.op.target_labels_.front(), fresh);
    if (!warmed) return std::unexpected(ExecError::from_deadline_checked_read(std::move(warmed).error()));
    return {};
  }
  // The answers are shared with the memo and the node cache; each node takes only the properties
  // the query reads, straight from them.
  auto shared = s.snapshot.batch_lookup_shared(s.op.target_labels_.front(), fresh);
  if (!shared) return std::unexpected(ExecError::from_deadline_checked_read(std::move(shared).error()));
  s.targets.reserve(s.targets.size() + fresh.size());
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    std::optional<RuntimeValue> value;
    // The pointer leads to an answer that may itself be empty; `value` then stays empty and the
    // absence is cached.
    if (const read::NodeAnswer& answer = *(*shared)[k])
      value = RuntimeValue::node(node_value_from_shared_view(*answer, s.op.target_properties_));
    s.targets.emplace(fresh[k], known_target(s, std::move(value)));
  }
  return {};
}

// Relies on the node's labels being sorted. An empty `labels` accepts any node.
bool has_all_labels(const core::NodeValue& node, const std::vector<std::string>& labels) {
  return std::ranges::all_of(labels, [&](const std::string& l) { return std::ranges::binary_search(node.labels_, l); });
}

// Empties the edge of its type and property values, so expand_one works out the neighbour and the
// edge key before calling this.
core::RelValue rel_value(read::EdgeView&& edge) {
  core::RelValue rel;
  rel.edge_type_ = std::move(edge.edge_type);
  rel.src_ = edge.src;
  rel.dst_ = edge.dst;
  // The properties come in name order, so each goes at the end.
  for (auto& [name, value] : edge.properties)
    rel.properties_.emplace_hint(rel.properties_.end(), name, core::property_value_to_runtime(std::move(value)));
  return rel;
}

// Has three outcomes besides an error: nothing, when the walk drops the neighbour; a target that
// may end a path; or one with `emittable` off, which is only walked through.
ExecResult<std::optional<ExpandTarget>> expand_target(const ExpandSetup& s, const NodeId& neighbour,
                                                      const RuntimeValue* bound_value, bool want_path) {
  const plan::Expand& op = s.op;
  if (op.target_bound_) {
    ExpandTarget t;
    // Without a path no value is needed, as the row already holds the bound target, so the
    // neighbour is not read at all.
    if (!want_path) return t;
    if (bound_value && bound_value->node_if() && bound_value->node_if()->id_ == neighbour) {
      t.node = *bound_value;
      return t;
    }
    KORVEL_ASSIGN_OR_RETURN(read::NodeAnswer answer, read_node(s, neighbour, false));
    if (!answer) return std::nullopt;
    t.node = RuntimeValue::node(node_value_from_view(std::move(*answer)));
    return t;
  }
  const ExpandSetup::Target* cached = s.targets.find(neighbour);
  if (cached == nullptr) {
    // Only a single hop may look up by label. A longer range also has to find nodes that lack the
    // label, since paths run through them.
    const bool by_label = !op.target_labels_.empty() && s.max <= 1;
    KORVEL_ASSIGN_OR_RETURN(read::NodeAnswer answer, read_node(s, neighbour, by_label));
    std::optional<RuntimeValue> value;
    if (answer) value = RuntimeValue::node(node_value_from_view(std::move(*answer), op.target_properties_));
    cached = &s.targets.emplace(neighbour, known_target(s, std::move(value)));
  }
  if (!cached->node) return std::nullopt;
  ExpandTarget t;
  if (!cached->labelled) {
    // In `(a)-[*1..3]->(b:B)` a first node without B gives no row but still leads on to a B at hop
    // two. On a single hop nothing follows, so it is dropped.
    if (s.max <= 1) return std::nullopt;
    t.emittable = false;
  }
  // Copied, not moved: the cached value serves later edges to the same node.
  t.node = *cached->node;
  return t;
}

}  // namespace korvel::exec
