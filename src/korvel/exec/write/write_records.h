// The record a SET or REMOVE rewrites: the node or relationship as the query's staged view holds
// it, or the row's copy when the view has none (it was deleted earlier in the query).
#pragma once

#include <string>
#include <vector>

#include "korvel/exec/write/write_internal.h"

namespace korvel::exec {

struct NodeRecord {
  core::NodeId id;
  std::vector<std::string> labels;  // ascending
  core::PropertyMap properties;
};

struct RelRecord {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;
};

ExecResult<NodeRecord> current_node(WriteRun& run, const core::NodeValue& bound);
ExecResult<RelRecord> current_rel(WriteRun& run, const core::RelValue& bound);

// Stages the record and binds `variable` in `row` to what was staged.
ExecResult<void> write_node(WriteRun& run, const std::string& variable, NodeRecord record, core::Row& row);
ExecResult<void> write_rel(WriteRun& run, const std::string& variable, RelRecord record, core::Row& row);

}  // namespace korvel::exec
