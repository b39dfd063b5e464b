/*
 * Forwards property lookups to the snapshot and rewraps a failed read as an `ExecError`, leaving a
 * found result unchanged.
 */
#include "korvel/exec/property_lookup_adapter.h"

namespace korvel::exec {

ExecResult<std::vector<read::NodeView>> lookup_nodes_by_property(const read::Snapshot& snapshot, std::string_view label,
                                                                 std::string_view property,
                                                                 const core::RuntimeValue& value) {
  auto found = snapshot.lookup_nodes_by_property(label, property, value);
  if (!found) return std::unexpected(ExecError(std::move(found).error()));
  // `*found` names part of a local, so without the move the return would copy the list.
  return std::move(*found);
}

ExecResult<std::optional<read::NodeView>> lookup_node_by_property(const read::Snapshot& snapshot,
                                                                  std::string_view label, std::string_view property,
                                                                  const core::RuntimeValue& value) {
  auto found = snapshot.lookup_node_by_property(label, property, value);
  if (!found) return std::unexpected(ExecError(std::move(found).error()));
  // An empty optional still counts as success, so callers check for an error first and then for a
  // node.
  return std::move(*found);
}

}  // namespace korvel::exec
