// REMOVE for one row: labels from a node, a property from a node or relationship. Like SET, each
// item rewrites the record as the staged view holds it and refreshes the row from it.
#include <algorithm>
#include <fmt/format.h>

#include "korvel/exec/write/write_internal.h"
#include "korvel/exec/write/write_records.h"

namespace korvel::exec {
namespace {

// Null means the row has no such variable. A variable bound to null gives a real pointer whose
// is_null() is true; the callers skip that case but report a missing variable as an error.
const core::RuntimeValue* bound_value(const core::Row& row, const std::string& variable) {
  auto it = row.find(variable);
  return it == row.end() ? nullptr : &it->second;
}

ExecResult<void> remove_labels(const plan::RemoveLabels& item, core::Row& row, WriteRun& run) {
  const core::RuntimeValue* value = bound_value(row, item.variable_);
  if (value != nullptr && value->is_null()) return {};  // an OPTIONAL MATCH that found nothing
  const core::NodeValue* node = value == nullptr ? nullptr : value->node_if();
  if (node == nullptr) {
    return std::unexpected(ExecError::runtime(fmt::format("REMOVE {}:Label target must be a Node, got {}",
                                                          item.variable_, core::debug_optional(value))));
  }
  KORVEL_ASSIGN_OR_RETURN(NodeRecord record, current_node(run, *node));
  // A listed label the node does not carry is ignored, and the record is staged even if nothing
  // was erased.
  std::erase_if(record.labels, [&](const std::string& label) {
    return std::find(item.labels_.begin(), item.labels_.end(), label) != item.labels_.end();
  });
  return write_node(run, item.variable_, std::move(record), row);
}

ExecResult<void> remove_property(const plan::RemoveProperty& item, core::Row& row, WriteRun& run) {
  const core::RuntimeValue* value = bound_value(row, item.variable_);
  if (value != nullptr && value->is_null()) return {};
  if (value == nullptr || (value->node_if() == nullptr && value->rel_if() == nullptr)) {
    return std::unexpected(ExecError::runtime(fmt::format("REMOVE target `{}` must be a Node or Relationship, got {}",
                                                          item.variable_, core::debug_optional(value))));
  }
  if (const core::NodeValue* node = value->node_if()) {
    KORVEL_ASSIGN_OR_RETURN(NodeRecord record, current_node(run, *node));
    // The labels come from the staged record, so item order matters. If x is NOT NULL under label
    // A alone, REMOVE n:A, n.x succeeds because A is gone by the second item, while REMOVE n.x,
    // n:A stops with the constraint error. The declaration alone decides: the error is returned
    // even if the node holds no such property.
    const auto& labels = run.manifest().schema_.labels_;
    for (const std::string& label : record.labels) {
      auto def = labels.find(label);
      if (def == labels.end()) continue;
      for (const core::PropertyDefRepr& prop : def->second.properties_) {
        if (prop.name_ == item.key_ && !prop.nullable_) {
          return std::unexpected(ExecError::constraint_violation(fmt::format(
              "{}.{} is declared NOT NULL and cannot be removed (not-null constraint)", label, item.key_)));
        }
      }
    }
    record.properties.erase(item.key_);
    return write_node(run, item.variable_, std::move(record), row);
  }
  KORVEL_ASSIGN_OR_RETURN(RelRecord record, current_rel(run, *value->rel_if()));
  // Relationships have no labels, so no NOT NULL lookup comes first. Erasing an absent key changes
  // nothing.
  record.properties.erase(item.key_);
  return write_rel(run, item.variable_, std::move(record), row);
}

}  // namespace

// Items run in order on one row, and a later item sees what an earlier one staged. The first error
// ends the loop; nothing here takes back the items already staged.
ExecResult<core::Row> execute_remove(const std::vector<plan::RemoveItem>& items, core::Row row, WriteRun& run) {
  for (const plan::RemoveItem& item : items) {
    if (const auto* labels = std::get_if<plan::RemoveLabels>(&item)) {
      KORVEL_TRY(remove_labels(*labels, row, run));
    } else {
      KORVEL_TRY(remove_property(std::get<plan::RemoveProperty>(item), row, run));
    }
  }
  return row;
}

}  // namespace korvel::exec
