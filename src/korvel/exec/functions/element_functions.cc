// Functions over nodes, relationships and maps: identities, labels, keys and properties, plus the
// two calls the planner writes itself (`__path`, `__label_eq`) and coalesce.
#include <fmt/format.h>

#include <algorithm>

#include "korvel/exec/functions/scalar_function_call.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// The keys come in the map's own iteration order.
RuntimeValue key_list(const core::RuntimeMap& map) {
  core::RuntimeList keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(RuntimeValue::string(key));
  return RuntimeValue::list(std::move(keys));
}

// A relationship is identified by its two end nodes alone, so relationships of different types
// from one node to the same other node give the same text; fn_elementid puts the type in front to
// tell those apart.
ScalarResult fn_id(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  if (const auto* node = v.node_if()) return RuntimeValue::string(node->id_.to_string());
  if (const auto* rel = v.rel_if())
    return RuntimeValue::string(fmt::format("{}:{}", rel->src_.to_string(), rel->dst_.to_string()));
  return RuntimeValue::null();
}

ScalarResult fn_elementid(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  if (const auto* node = v.node_if()) return RuntimeValue::string(node->id_.to_string());
  if (const auto* rel = v.rel_if())
    return RuntimeValue::string(
        fmt::format("{}-{}->{}", rel->edge_type_, rel->src_.to_string(), rel->dst_.to_string()));
  return RuntimeValue::null();
}

ScalarResult fn_type(ScalarCall& call) {
  if (const auto* rel = call.arg(0).rel_if()) return RuntimeValue::string(rel->edge_type_);
  return RuntimeValue::null();
}

ScalarResult fn_labels(ScalarCall& call) {
  const auto* node = call.arg(0).node_if();
  if (node == nullptr) return RuntimeValue::null();
  core::RuntimeList labels;
  labels.reserve(node->labels_.size());
  for (const auto& label : node->labels_) labels.push_back(RuntimeValue::string(label));
  return RuntimeValue::list(std::move(labels));
}

ScalarResult fn_keys(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  if (const auto* map = v.get_if<core::RuntimeMap>()) return key_list(*map);
  if (const auto* node = v.node_if()) return key_list(node->properties_);
  if (const auto* rel = v.rel_if()) return key_list(rel->properties_);
  return RuntimeValue::null();
}

// A map argument is moved out, since the call owns its arguments; the properties of a node or
// relationship are copied, because they are reached through const pointers.
ScalarResult fn_properties(ScalarCall& call) {
  RuntimeValue& v = call.arg(0);
  if (auto* map = v.get_if<core::RuntimeMap>()) return RuntimeValue::map(std::move(*map));
  if (const auto* node = v.node_if()) return RuntimeValue::map(node->properties_);
  if (const auto* rel = v.rel_if()) return RuntimeValue::map(rel->properties_);
  return RuntimeValue::null();
}

// The planner's form of a named path: the pattern's elements in order. In a relationship's place a
// path is the stretch a variable-length step walked; it ends at the step's node, so the node
// argument after it is not repeated.
ScalarResult fn_path(ScalarCall& call) {
  core::RuntimeList elements;
  elements.reserve(call.args_.size());
  // Given the arguments a, path(a, r1, b, r2, c), c, the first pass pushes a, the second pushes
  // r1, b, r2, c, and the last argument is skipped, which leaves a, r1, b, r2, c.
  for (std::size_t i = 0; i < call.args_.size(); ++i) {
    RuntimeValue& v = call.args_[i];
    // Odd positions are the relationship places. A path value at an even position is not unrolled
    // but pushed as a single element.
    auto* segment = i % 2 == 1 ? v.get_if<core::PathValue>() : nullptr;
    if (segment == nullptr) {
      elements.push_back(std::move(v));
      continue;
    }
    // Copying starts at 1 because element 0 is the step's start node, which the argument before it
    // has already supplied. A segment of one element adds nothing.
    for (std::size_t k = 1; k < segment->elements_.size(); ++k) elements.push_back(std::move(segment->elements_[k]));
    // Together with the loop's own increment this steps over the node argument that follows the
    // segment.
    ++i;
  }
  return RuntimeValue::path(std::move(elements));
}

// The parser's form of a label test `n:Label`.
ScalarResult fn_label_eq(ScalarCall& call) {
  // The dispatch checks no count for this entry, so the count has to be tested before arg(1) is
  // touched. A label that is not a string fails even when the target is null.
  if (call.count() != 2 || call.arg(1).get_if<std::string>() == nullptr)
    return call.fail("__label_eq expects (node, string)");
  const RuntimeValue& target = call.arg(0);
  if (target.is_null()) return RuntimeValue::null();
  const auto* node = target.node_if();
  // A value of another kind simply does not have the label, so the answer is false; null is kept
  // for a null target.
  if (node == nullptr) return RuntimeValue::boolean(false);
  const std::string& label = *call.arg(1).get_if<std::string>();
  return RuntimeValue::boolean(std::find(node->labels_.begin(), node->labels_.end(), label) != node->labels_.end());
}

// Takes any number of arguments, all evaluated before the call. The first that is not null is
// moved out; with none, or only nulls, the result is null.
ScalarResult fn_coalesce(ScalarCall& call) {
  for (RuntimeValue& v : call.args_)
    if (!v.is_null()) return std::move(v);
  return RuntimeValue::null();
}

// The names must be lower case, because the lookup lower-cases the name of the call before it
// searches.
constexpr ScalarFunctionEntry kEntries[] = {
    {"id", ScalarArity::kOne, fn_id},
    {"elementid", ScalarArity::kOne, fn_elementid},
    {"type", ScalarArity::kOne, fn_type},
    {"labels", ScalarArity::kOne, fn_labels},
    {"keys", ScalarArity::kOne, fn_keys},
    {"properties", ScalarArity::kOne, fn_properties},
    {"__path", ScalarArity::kOwn, fn_path},
    {"__label_eq", ScalarArity::kOwn, fn_label_eq},
    {"coalesce", ScalarArity::kOwn, fn_coalesce},
};

}  // namespace

std::span<const ScalarFunctionEntry> element_functions() { return kEntries; }

}  // namespace korvel::exec
