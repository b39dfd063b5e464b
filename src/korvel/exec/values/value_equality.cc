/*
 * Decides equality in three-valued logic by switching on the left value's kind and probing the
 * right one for a matching payload. Lists, maps and paths recurse through the two helpers back
 * into cypher_equals, and the helpers combine the results of the pairs. A null result is kept
 * apart from false all the way up, so callers must test the optional's content and not just
 * whether it holds a value.
 */
#include "korvel/exec/values/value_equality.h"

#include <cstdint>
#include <string>

namespace korvel::exec {

using core::RuntimeKind;
using core::RuntimeValue;

namespace {

// Unequal as soon as one pair is unequal; otherwise null when a pair was null.
std::optional<bool> list_elements_equal(const core::RuntimeList& x, const core::RuntimeList& y) {
  // Length is settled before any element, so [null] against [1, 2] is false and not null.
  if (x.size() != y.size()) return false;
  bool unknown = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::optional<bool> pair = cypher_equals(x[i], y[i]);
    // An empty optional does not compare equal to false, so a null pair passes this test and is
    // noted on the next line.
    if (pair == false) return false;
    // The scan goes on after a null because a later unequal pair overrides it: [null, 1] against
    // [null, 2] is false.
    if (!pair) unknown = true;
  }
  if (unknown) return std::nullopt;
  return true;
}

std::optional<bool> map_entries_equal(const core::RuntimeMap& x, const core::RuntimeMap& y) {
  if (x.size() != y.size()) return false;
  // Both are ordered by key: the key sets are equal exactly when the keys pair up in order.
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    // All keys are checked before the values, so maps with different keys are unequal even when
    // some of their values are null. Equal sizes, checked above, let `i` alone bound the loop.
    if (i->first != j->first) return false;
  }
  bool unknown = false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    const std::optional<bool> pair = cypher_equals(i->second, j->second);
    if (pair == false) return false;
    if (!pair) unknown = true;
  }
  if (unknown) return std::nullopt;
  return true;
}

}  // namespace

std::optional<bool> cypher_equals(const RuntimeValue& a, const RuntimeValue& b) {
  // Handles Null on both sides before the switch, so no case below has to deal with it.
  if (a.is_null() || b.is_null()) return std::nullopt;
  const auto& l = a.value();
  const auto& r = b.value();
  switch (a.kind()) {
    case RuntimeKind::Bool: {
      const bool* other = std::get_if<bool>(&r);
      return other != nullptr && std::get<bool>(l) == *other;
    }
    case RuntimeKind::Integer: {
      const std::int64_t x = std::get<std::int64_t>(l);
      if (const auto* other = std::get_if<std::int64_t>(&r)) return x == *other;
      // The conversion rounds integers a double cannot hold: 9007199254740993 becomes
      // 9007199254740992.0 and equals that float. order_values compares by exact value and keeps
      // the two apart.
      if (const double* other = std::get_if<double>(&r)) return static_cast<double>(x) == *other;
      return false;
    }
    case RuntimeKind::Float: {
      const double x = std::get<double>(l);
      if (const double* other = std::get_if<double>(&r)) return x == *other;
      if (const auto* other = std::get_if<std::int64_t>(&r)) return x == static_cast<double>(*other);
      return false;
    }
    case RuntimeKind::String: {
      const auto* other = std::get_if<std::string>(&r);
      return other != nullptr && std::get<std::string>(l) == *other;
    }
    case RuntimeKind::Date: {
      const auto* other = std::get_if<core::DateValue>(&r);
      return other != nullptr && std::get<core::DateValue>(l).days_ == other->days_;
    }
    case RuntimeKind::DateTime: {
      const auto* other = std::get_if<core::DateTimeValue>(&r);
      return other != nullptr && std::get<core::DateTimeValue>(l).micros_ == other->micros_;
    }
    case RuntimeKind::List: {
      const auto* other = std::get_if<core::RuntimeList>(&r);
      if (other == nullptr) return false;
      return list_elements_equal(std::get<core::RuntimeList>(l), *other);
    }
    case RuntimeKind::Map: {
      const auto* other = std::get_if<core::RuntimeMap>(&r);
      if (other == nullptr) return false;
      return map_entries_equal(std::get<core::RuntimeMap>(l), *other);
    }
    case RuntimeKind::Node: {
      const core::NodeValue* x = a.node_if();
      const core::NodeValue* y = b.node_if();
      // When `b` is not a node, `y` is nullptr and the answer is false, not null.
      return x != nullptr && y != nullptr && x->id_ == y->id_;
    }
    case RuntimeKind::Rel: {
      const core::RelValue* x = a.rel_if();
      const core::RelValue* y = b.rel_if();
      return x != nullptr && y != nullptr && x->edge_type_ == y->edge_type_ && x->src_ == y->src_ &&
             x->dst_ == y->dst_;
    }
    case RuntimeKind::Path: {  // the same nodes and relationships in the same order
      const auto* other = std::get_if<core::PathValue>(&r);
      if (other == nullptr) return false;
      return list_elements_equal(std::get<core::PathValue>(l).elements_, other->elements_);
    }
    default:  // Bytes, Vector, Vector8
      return false;
  }
}

}  // namespace korvel::exec
