// The operators of the read executor, each over the complete row lists of its children. Shared by
// the walk and by the other executors that run the same steps.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <iterator>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/cypher/token.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/exec_error.h"
#include "korvel/plan/logical_plan.h"
#include "korvel/read/node_view.h"
#include "korvel/read/property_predicate.h"
#include "korvel/read/snapshot.h"

namespace korvel::exec {

using RowList = std::vector<core::Row>;

// `rows` moved onto the end of `to` (taken whole where `to` is empty).
inline void append_rows(RowList& to, RowList rows) {
  if (to.empty()) {
    to = std::move(rows);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// ---- Rows (walker_rows.cc)

RowList empty_rows();
ExecResult<RowList> filter_rows(RowList rows, const cypher::Expr& predicate, const Params& params);
ExecResult<RowList> unwind_rows(const RowList& rows, const std::string& alias, const cypher::Expr& list,
                                const Params& params);
// Left rows then right rows; without `all` duplicates are removed across both sides.
ExecResult<RowList> union_rows(RowList left, RowList right, bool all);
// Every left row overlaid with every right row (the right side wins on a clash), after the row cap
// has been checked against the size of the product.
ExecResult<RowList> cross_join_rows(const RowList& left, const RowList& right);

// ---- Subqueries (subquery.cc)

// Runs a subplan to completion with the given row as its outer row.
using SubplanRunner = std::function<ExecResult<RowList>(const core::Row& outer)>;

// One row of the imported names the outer row binds; refused without an outer row.
ExecResult<RowList> argument_rows(const plan::Argument& op, const core::Row* outer);
// Keeps the rows for which the subplan returns rows (with `anti`, returns none).
ExecResult<RowList> semi_apply_rows(RowList rows, bool anti, const SubplanRunner& run);
// Each row overlaid with each of its subplan rows. With `optional` a row without subplan rows is
// kept once, the `subplan_names` it does not bind set to null.
ExecResult<RowList> apply_rows(RowList rows, bool optional, const std::set<std::string>& subplan_names,
                               const SubplanRunner& run);
// Binds `alias` in each row to the list of `projection` over its subplan rows.
ExecResult<RowList> pattern_list_rows(RowList rows, const std::string& alias, const cypher::Expr& projection,
                                      const Params& params, const SubplanRunner& run);

// ---- Projection (project.cc)

// Items are evaluated against the input row, never the row being built, so they cannot see each
// other. With `projected_only` the output row holds just the items.
ExecResult<core::Row> project_row(const core::Row& input, const std::vector<plan::ProjectItem>& items,
                                  bool projected_only, const Params& params);
ExecResult<RowList> project_rows(RowList rows, const plan::Project& project, const Params& params);
// The projected rows before the distinct step of a DISTINCT projection.
ExecResult<RowList> project_each_row(RowList rows, const plan::Project& project, const Params& params);

// ---- Node reads (node_reads.cc)

core::NodeValue node_value_from_view(read::NodeView view);
// The node with only the properties named in `projection` (sorted; all without one).
core::NodeValue node_value_from_view(read::NodeView view, const std::optional<std::vector<std::string>>& projection);
// The same from a view shared with the snapshot's memo, which stays as it is.
core::NodeValue node_value_from_shared_view(const read::NodeView& view,
                                            const std::optional<std::vector<std::string>>& projection);
// The plan's property tests in the form the snapshot's scans and `read::eval_predicates` take.
std::vector<read::PropertyPredicate> scan_predicates(const std::vector<plan::PropertyPredicate>& predicates);
// At most `limit` nodes are turned into rows (absent: all of them).
ExecResult<RowList> scan_nodes(const plan::NodeScan& scan, const read::Snapshot& snapshot,
                               std::optional<std::uint64_t> limit = std::nullopt);
// How NodeById reports a storage read that met the deadline: the read executors report the query
// timeout from either lookup; the write executor does so only for the lookup by id alone and
// returns the labelled lookup's storage error as it is.
enum class NodeByIdDeadline { kTimeout, kTimeoutUnlabelledOnly };
ExecResult<RowList> nodes_by_id(RowList rows, const plan::NodeById& op, const read::Snapshot& snapshot,
                                const Params& params, NodeByIdDeadline deadline = NodeByIdDeadline::kTimeout);
ExecResult<RowList> nodes_by_property_value(RowList rows, const plan::NodeByPropertyValue& op,
                                            const read::Snapshot& snapshot, const Params& params);
ExecResult<RowList> count_edge_types(const plan::EdgeTypeCount& op, const read::Snapshot& snapshot);

// ---- Node ids (node_id_value.cc)

// A UUID string in any of its text forms, or a node; anything else, null included, is refused
// with an evaluation error at `span`.
ExecResult<core::NodeId> parse_node_id_value(const core::RuntimeValue& value, cypher::Span span);

// ---- SKIP and LIMIT (skip_limit.cc)

// A literal count, or a parameter holding a non-negative integer; `what` names the clause in the
// messages ("SKIP", "LIMIT").
ExecResult<std::uint64_t> eval_int_param(const plan::RowCount& value, const Params& params, std::string_view what);

// ---- Aggregation (aggregate.cc)

ExecResult<RowList> exec_aggregate(RowList rows, const std::vector<plan::GroupKey>& group_keys,
                                   const std::vector<plan::AggregateItem>& aggregates, const Params& params);

// ---- ORDER BY and TopN (order_by.cc)

// Stable: rows equal on every key keep their input order.
ExecResult<RowList> sort_rows(RowList rows, const std::vector<plan::SortKey>& keys, const Params& params);
// The first k rows of `sort_rows`, holding at most k + 1 key lists at once.
ExecResult<RowList> top_k_rows(RowList rows, const std::vector<plan::SortKey>& keys, const Params& params,
                               std::uint64_t k);
// The same of rows read in place: only the rows kept are copied.
ExecResult<RowList> top_k_of_rows(std::span<const core::Row> rows, const std::vector<plan::SortKey>& keys,
                                  const Params& params, std::uint64_t k);
// Orders (when there are sort keys) and pages the input of a TopN whose SKIP and LIMIT are resolved.
ExecResult<RowList> top_n_rows(RowList rows, const std::vector<plan::SortKey>& keys, const Params& params,
                               std::uint64_t skip, std::uint64_t limit);
// SKIP + LIMIT, saturating at the no-limit value.
std::uint64_t skip_plus_limit(std::uint64_t skip, std::uint64_t limit);
// The row budget `parent` hands to `child`, from the budget `parent` was handed and its resolved
// SKIP and LIMIT: a non-distinct Project passes its budget on, a paging-only TopN sets one; only a
// non-distinct Project, a NodeScan and an Expand honour one, every other operator runs in full.
std::optional<std::uint64_t> child_row_budget(const plan::LogicalPlan& parent, std::optional<std::uint64_t> budget,
                                              std::uint64_t skip, std::uint64_t limit,
                                              const plan::LogicalPlan& child);

}  // namespace korvel::exec
