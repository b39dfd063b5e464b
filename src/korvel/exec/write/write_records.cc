/*
 * Supplies both ends of a SET or REMOVE: the record to start from and the staging of the changed
 * one. The read functions ask the staged view first and use the row's copy if that view has
 * nothing. The caller edits the returned record and passes it to the matching write function,
 * which stages it and then rebinds the row's variable to the same content.
 */
#include "korvel/exec/write/write_records.h"

#include <algorithm>

namespace korvel::exec {

ExecResult<NodeRecord> current_node(WriteRun& run, const core::NodeValue& bound) {
  auto found = run.staged_node(bound.id_);
  if (!found) return std::unexpected(ExecError(std::move(found).error()));
  if (*found) {
    read::NodeView& view = **found;
    return NodeRecord{bound.id_, std::vector<std::string>(view.labels.begin(), view.labels.end()),
                      std::move(view.properties)};
  }
  KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, check_round_trip(bound.properties_));
  return NodeRecord{bound.id_, bound.labels_, std::move(properties)};
}

ExecResult<RelRecord> current_rel(WriteRun& run, const core::RelValue& bound) {
  auto found = run.staged_edge(bound.edge_type_, bound.src_, bound.dst_);
  if (!found) return std::unexpected(ExecError(std::move(found).error()));
  if (*found) return RelRecord{bound.edge_type_, bound.src_, bound.dst_, std::move((*found)->properties)};
  KORVEL_ASSIGN_OR_RETURN(core::PropertyMap properties, check_round_trip(bound.properties_));
  return RelRecord{bound.edge_type_, bound.src_, bound.dst_, std::move(properties)};
}

ExecResult<void> write_node(WriteRun& run, const std::string& variable, NodeRecord record, core::Row& row) {
  // Labels are kept ascending, while SET appends new ones at the end, so the order is restored
  // here: [A, C, B] is staged as [A, B, C].
  std::sort(record.labels.begin(), record.labels.end());
  KORVEL_TRY(stage_node_write(run.session(), record.labels, record.id, record.properties));
  row.insert_or_assign(variable, core::RuntimeValue::node(node_value_of(record.id, record.labels, record.properties)));
  return {};
}

ExecResult<void> write_rel(WriteRun& run, const std::string& variable, RelRecord record, core::Row& row) {
  KORVEL_TRY(stage_edge_write(run.session(), record.edge_type, record.src, record.dst, record.properties));
  // Reached only once staging succeeded, so a failed write leaves the old binding in the row.
  row.insert_or_assign(variable, core::RuntimeValue::rel(
                                     rel_value_of(record.edge_type, record.src, record.dst, record.properties)));
  return {};
}

}  // namespace korvel::exec
