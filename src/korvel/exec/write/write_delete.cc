// DELETE and DETACH DELETE for one row. A node's relationships are found per edge type through a
// snapshot that sees the query's staged writes, so relationships created earlier in the query are
// detached too and those already tombstoned are not found again.
#include <fmt/format.h>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/write/write_internal.h"
#include "korvel/read/expansion.h"

namespace korvel::exec {
namespace {

// Stages a tombstone for every relationship of the node, one edge type at a time, outgoing ones
// before incoming ones.
ExecResult<void> detach_edges(const core::NodeId& node, WriteRun& run) {
  const std::set<std::string> types = run.known_edge_types();
  if (types.empty()) return {};
  const std::unique_ptr<read::Snapshot> snapshot = run.staged_snapshot();
  for (const std::string& type : types) {
    KORVEL_TRY(check_deadline());
    // The endpoint pairs are copied out first, so both lookups for a type are finished before its
    // first tombstone is staged.
    std::vector<std::pair<core::NodeId, core::NodeId>> pairs;
    auto out = read::out_edges(*snapshot, type, node);
    if (!out) return std::unexpected(ExecError(std::move(out).error()));
    for (const read::EdgeView& e : *out) pairs.emplace_back(e.src, e.dst);
    auto in = read::in_edges(*snapshot, type, node);
    if (!in) return std::unexpected(ExecError(std::move(in).error()));
    for (const read::EdgeView& e : *in)
      if (e.src != e.dst) pairs.emplace_back(e.src, e.dst);  // a self-loop was listed as outgoing
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      KORVEL_TRY(check_deadline_every(i));
      KORVEL_TRY(stage_edge_tombstone(run.session(), type, pairs[i].first, pairs[i].second));
    }
  }
  return {};
}

}  // namespace

ExecResult<void> execute_delete(const plan::Delete& op, const core::Row& row, WriteRun& run) {
  for (const cypher::Expr& expr : op.expressions_) {
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate(expr, row, run.params()));
    // Deleting null does nothing, so a row whose OPTIONAL MATCH found no match passes through.
    if (value.is_null()) continue;
    if (const core::RelValue* rel = value.rel_if()) {
      KORVEL_TRY(stage_edge_tombstone(run.session(), rel->edge_type_, rel->src_, rel->dst_));
    } else if (const core::NodeValue* node = value.node_if()) {
      if (op.detach_) {
        KORVEL_TRY(detach_edges(node->id_, run));
      } else {
        // A plain DELETE is not refused on the spot. The node is noted and checked once the whole
        // query has run, so DELETE a, r works even though a goes before its relationship r.
        run.note_plain_delete(node->id_);
      }
      KORVEL_TRY(stage_node_tombstone(run.session(), node->id_));
    } else {
      return std::unexpected(ExecError::runtime(
          fmt::format("DELETE target must be a Node, Relationship or NULL, got {}", value.type_name())));
    }
  }
  return {};
}

// Runs after all operators, as the last step before the query returns its rows. It looks at the
// final staged state, so only relationships that are still there count against a plainly deleted
// node, and an error here fails the whole query.
ExecResult<void> check_deleted_nodes_detached(WriteRun& run) {
  // Without a plain delete, or without any edge types, there is nothing to check and no snapshot
  // is taken.
  if (run.plainly_deleted().empty()) return {};
  const std::set<std::string> types = run.known_edge_types();
  if (types.empty()) return {};
  const std::unique_ptr<read::Snapshot> snapshot = run.staged_snapshot();
  for (const core::NodeId& node : run.plainly_deleted()) {
    // A node created again under the same id after its DELETE owns its relationships.
    auto live = run.staged_node(node);
    if (!live) return std::unexpected(ExecError::from_deadline_checked_read(std::move(live).error()));
    if (*live) continue;
    for (const std::string& type : types) {
      KORVEL_TRY(check_deadline());
      auto out = read::out_edges(*snapshot, type, node);
      if (!out) return std::unexpected(ExecError(std::move(out).error()));
      bool attached = !out->empty();
      // One relationship is enough to refuse, so the incoming side is read only when there is no
      // outgoing one.
      if (!attached) {
        auto in = read::in_edges(*snapshot, type, node);
        if (!in) return std::unexpected(ExecError(std::move(in).error()));
        attached = !in->empty();
      }
      if (attached) {
        return std::unexpected(ExecError::runtime(fmt::format(
            "DELETE of node {}: it still has relationships; delete them first or use DETACH DELETE",
            node.to_string())));
      }
    }
  }
  return {};
}

}  // namespace korvel::exec
