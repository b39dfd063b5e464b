/*
 * Checks nesting depth by mutual recursion: value_deeper_than finds the children of a container,
 * and the list and map helpers call it on each child with one level less, stopping at the first
 * child that is too deep.
 */
#include "korvel/exec/values/value_depth.h"

namespace korvel::exec {
namespace {

bool map_deeper_than(const core::RuntimeMap& map, std::size_t levels) {
  for (const auto& entry : map) {
    if (value_deeper_than(entry.second, levels)) return true;
  }
  return false;
}

bool list_deeper_than(const core::RuntimeList& list, std::size_t levels) {
  for (const auto& item : list) {
    if (value_deeper_than(item, levels)) return true;
  }
  return false;
}

}  // namespace

bool value_deeper_than(const core::RuntimeValue& value, std::size_t levels) {
  const core::RuntimeList* list = value.get_if<core::RuntimeList>();
  if (list == nullptr) {
    if (const auto* path = value.get_if<core::PathValue>()) list = &path->elements_;
  }
  const core::RuntimeMap* map = value.get_if<core::RuntimeMap>();
  if (map == nullptr) {
    if (const core::NodeValue* node = value.node_if()) map = &node->properties_;
    if (const core::RelValue* rel = value.rel_if()) map = &rel->properties_;
  }
  if (list == nullptr && map == nullptr) return false;
  // The container itself uses a level, even when empty. With one level allowed, [1] passes because
  // the scalar returned above, while [[1]] reaches the inner list with zero left and is too deep.
  if (levels == 0) return true;
  return list ? list_deeper_than(*list, levels - 1) : map_deeper_than(*map, levels - 1);
}

}  // namespace korvel::exec
