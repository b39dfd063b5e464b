// DELETE and DETACH DELETE for one row. A node's relationships are found per edge type through a
// snapshot that sees the query's staged writes, so relationships created earlier in the query are
// detached too and those already tombstoned are not found again.
#include <fmt/format.h>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/write_internal.h"
#include "korvel/read/expansion.h"

namespace korvel::exec {
namespace {

constexpr std::size_t kDeadlineEvery = 1024;

ExecResult<void> detach_edges(const core::NodeId& node, WriteRun& run) {
  const std::set<std::string> types = run.known_edge_types();
  if (types.empty()) return {};
  const std::unique_ptr<read::Snapshot> snapshot = run.staged_snapshot();
  for (const std::string& type : types) {
    KORVEL_TRY(check_deadline());
    std::vector<std::pair<core::NodeId, core::NodeId>> pairs;
    auto out = read::out_edges(*snapshot, type, node);
    if (!out) return std::unexpected(ExecError(std::move(out).error()));
    for (const read::EdgeView& e : *out) pairs.emplace_back(e.src, e.dst);
    auto in = read::in_edges(*snapshot, type, node);
    if (!in) return std::unexpected(ExecError(std::move(in).error()));
    for (const read::EdgeView& e : *in)
      if (e.src != e.dst) pairs.emplace_back(e.src, e.dst);  // a self-loop was listed as outgoing
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i % kDeadlineEvery == 0) KORVEL_TRY(check_deadline());
      KORVEL_TRY(stage_edge_tombstone(run.session(), type, pairs[i].first, pairs[i].second));
    }
  }
  return {};
}

}  // namespace

ExecResult<void> execute_delete(const plan::Delete& op, const core::Row& row, WriteRun& run) {
  for (const cypher::Expr& expr : op.expressions_) {
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluate(expr, row, run.params()));
    if (value.is_null()) continue;
    if (const core::RelValue* rel = value.rel_if()) {
      KORVEL_TRY(stage_edge_tombstone(run.session(), rel->edge_type_, rel->src_, rel->dst_));
    } else if (const core::NodeValue* node = value.node_if()) {
      if (op.detach_) KORVEL_TRY(detach_edges(node->id_, run));
      KORVEL_TRY(stage_node_tombstone(run.session(), node->id_));
    } else {
      return std::unexpected(ExecError::runtime(
          fmt::format("DELETE target must be a Node, Relationship or NULL, got {}", value.type_name())));
    }
  }
  return {};
}

}  // namespace korvel::exec
