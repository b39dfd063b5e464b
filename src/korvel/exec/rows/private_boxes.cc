/*
 * Copies rows, replacing each node or relationship value with one built once per source address
 * and reused from `boxes_` afterwards.
 */
#include "korvel/exec/rows/private_boxes.h"

namespace korvel::exec {

core::Row PrivateBoxes::copy(const core::Row& row) {
  core::Row out = row;
  for (auto& [name, value] : out) {
    if (const core::NodeValue* node = value.node_if()) {
      // Keyed by address, not content: a source freed while its entry remains could have its
      // address reused and match the old copy.
      auto [it, fresh] = boxes_.try_emplace(node);
      if (fresh) it->second = core::RuntimeValue::node(*node);
      value = it->second;
    } else if (const core::RelValue* rel = value.rel_if()) {
      auto [it, fresh] = boxes_.try_emplace(rel);
      if (fresh) it->second = core::RuntimeValue::rel(*rel);
      value = it->second;
    }
  }
  return out;
}

}  // namespace korvel::exec
