/*
 * Reads parts of runtime values and answers Null where the operand kinds do not fit. Property
 * reads go through stored_property, which finds an entry in place; property_of_value adds the
 * computed "_id" and returns an owned value, and index_value uses it for string subscripts.
 * Slicing and membership work on lists only, and membership takes its three-valued answer from
 * cypher_equals.
 */
#include "korvel/exec/values/value_access.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "korvel/exec/values/value_equality.h"

namespace korvel::exec {

using core::RuntimeKind;
using core::RuntimeValue;

namespace {

constexpr std::string_view kIdKey = "_id";

const RuntimeValue* find_in(const core::RuntimeMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// The result points into `target`, so it is valid only while that value lives and the entry stays
// in place. In a plain map "_id" is an ordinary key and is looked up like the others.
const RuntimeValue* stored_property(const RuntimeValue& target, std::string_view key) {
  if (const auto* map = target.get_if<core::RuntimeMap>()) return find_in(*map, key);
  if (const core::NodeValue* node = target.node_if()) {
    return key == kIdKey ? nullptr : find_in(node->properties_, key);
  }
  if (const core::RelValue* rel = target.rel_if()) {
    return key == kIdKey ? nullptr : find_in(rel->properties_, key);
  }
  return nullptr;
}

RuntimeValue property_of_value(const RuntimeValue& target, std::string_view key) {
  if (key == kIdKey) {
    // Must come before the stored lookup, which gives nullptr for "_id" on nodes and relationships
    // and would turn the id into Null.
    if (const core::NodeValue* node = target.node_if()) return RuntimeValue::string(node->id_.to_string());
    if (const core::RelValue* rel = target.rel_if()) {
      return RuntimeValue::string(rel->src_.to_string() + ":" + rel->dst_.to_string());
    }
  }
  const RuntimeValue* found = stored_property(target, key);
  return found ? *found : RuntimeValue::null();
}

// After a hit the entry is still in the map with a moved-from value, so the caller must not read
// that entry again.
RuntimeValue property_of_value(RuntimeValue&& target, std::string_view key) {
  // A map evaluated on the spot gives up its entry instead of copying it.
  if (auto* map = target.get_if<core::RuntimeMap>()) {
    const auto it = map->find(key);
    return it == map->end() ? RuntimeValue::null() : std::move(it->second);
  }
  // Only maps are moved from; for other targets the cast selects the const overload, which copies
  // what it finds.
  return property_of_value(static_cast<const RuntimeValue&>(target), key);
}

RuntimeValue index_value(const RuntimeValue& target, const RuntimeValue& index) {
  if (const auto* list = target.get_if<core::RuntimeList>()) {
    const auto* i = index.get_if<std::int64_t>();
    if (i == nullptr) return RuntimeValue::null();
    const auto size = static_cast<std::int64_t>(list->size());
    // With three elements, index -1 becomes 2 and reads the last one, while -4 becomes -1 and
    // gives Null.
    const std::int64_t at = *i < 0 ? *i + size : *i;  // no overflow: size >= 0
    if (at < 0 || at >= size) return RuntimeValue::null();
    return (*list)[static_cast<std::size_t>(at)];
  }
  // x[key] on a map, node or relationship reads what x.key reads, "_id" included.
  const auto* key = index.get_if<std::string>();
  if (key == nullptr) return RuntimeValue::null();
  return property_of_value(target, *key);
}

namespace {

// Clamps a written bound into [0, size], which keeps the iterator arithmetic in slice_list within
// the list. For size 5, -2 gives 3, -9 gives 0 and 8 gives 5.
std::int64_t slice_bound(const RuntimeValue* bound, std::int64_t absent, std::int64_t size) {
  const auto* b = bound ? bound->get_if<std::int64_t>() : nullptr;
  if (b == nullptr) return absent;
  if (*b < 0) return std::max<std::int64_t>(*b + size, 0);
  return std::min(*b, size);
}

}  // namespace

RuntimeValue slice_list(const RuntimeValue& target, const RuntimeValue* start, const RuntimeValue* end) {
  const auto* list = target.get_if<core::RuntimeList>();
  if (list == nullptr) return RuntimeValue::null();
  // A bound written but null leaves the slice unknown; an absent bound is the list's end.
  if ((start != nullptr && start->is_null()) || (end != nullptr && end->is_null())) return RuntimeValue::null();
  const auto size = static_cast<std::int64_t>(list->size());
  const std::int64_t from = slice_bound(start, 0, size);
  const std::int64_t to = slice_bound(end, size, size);
  // Bounds that meet or cross give an empty list; without this check, crossed bounds would build a
  // list from a reversed iterator range.
  if (from >= to) return RuntimeValue::list({});
  return RuntimeValue::list(core::RuntimeList(list->begin() + from, list->begin() + to));
}

RuntimeValue list_contains(const RuntimeValue& element, const RuntimeValue& list) {
  const auto* items = list.get_if<core::RuntimeList>();
  if (items == nullptr) return RuntimeValue::null();
  bool unknown = false;
  for (const auto& item : *items) {
    const std::optional<bool> equal = cypher_equals(element, item);
    if (equal == true) return RuntimeValue::boolean(true);
    // A null comparison cannot end the scan, because a later item may still be equal: 1 IN [null,
    // 1] is true, 2 IN [null, 1] is Null.
    if (!equal) unknown = true;
  }
  return unknown ? RuntimeValue::null() : RuntimeValue::boolean(false);
}

RuntimeValue string_predicate(cypher::StringOp op, const RuntimeValue& left, const RuntimeValue& right) {
  const auto* text = left.get_if<std::string>();
  const auto* part = right.get_if<std::string>();
  if (text == nullptr || part == nullptr) return RuntimeValue::null();
  return RuntimeValue::boolean(text_predicate(op, *text, *part));
}

// An empty `part` matches every text under all three operators.
bool text_predicate(cypher::StringOp op, std::string_view text, std::string_view part) {
  switch (op) {
    case cypher::StringOp::kStartsWith: return text.starts_with(part);
    case cypher::StringOp::kEndsWith: return text.ends_with(part);
    case cypher::StringOp::kContains: return text.find(part) != std::string_view::npos;
  }
  return false;
}

}  // namespace korvel::exec
