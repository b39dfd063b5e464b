// The debug form of runtime values: the fixed text that string rendering and several messages
// show to users, so every separator and escape here is part of the output contract.
#include <fmt/format.h>

#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

#include "korvel/core/debug_text.h"
#include "korvel/core/runtime_value.h"

namespace korvel::core {
namespace {

// Items of a sequence separated by a comma and a space.
template <class Range, class AppendItem>
void append_joined(std::string& out, const Range& items, AppendItem append_item) {
  // The separator goes before each item except the first, so an empty range appends nothing and no
  // trailing comma appears; an empty list ends up as List([]).
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_item(item);
  }
}

// {"k": v, ...}: used by maps, node and relationship properties.
void append_entries(std::string& out, const RuntimeMap& map) {
  out += '{';
  // A RuntimeMap iterates in byte order of its keys, so insertion order does not show: adding "b"
  // and then "a" still prints "a" first.
  append_joined(out, map, [&](const auto& entry) {
    append_debug_quote_unicode(out, entry.first);
    out += ": ";
    // Values keep their kind, as in {"a": Integer(1)}; this call and the one in append_values make
    // nested output recursive.
    entry.second.debug(out);
  });
  out += '}';
}

// Adds the brackets only; RuntimeValue::debug supplies the List( or Path( around them, which tells
// the two kinds apart in the text.
void append_values(std::string& out, const RuntimeList& values) {
  out += '[';
  append_joined(out, values, [&](const RuntimeValue& v) { v.debug(out); });
  out += ']';
}

void append_node(std::string& out, const NodeValue& node) {
  out += "Node(NodeValue { id: ";
  out += node.id_.debug();
  out += ", labels: {";
  // Labels print as bare quoted names rather than as String(...) values, so labels A and B give
  // {"A", "B"}.
  append_joined(out, node.labels_, [&](const std::string& label) { append_debug_quote_unicode(out, label); });
  out += "}, properties: ";
  append_entries(out, node.properties_);
  out += " })";
}

void append_rel(std::string& out, const RelValue& rel) {
  out += "Rel(RelValue { edge_type: ";
  append_debug_quote_unicode(out, rel.edge_type_);
  out += ", src: ";
  out += rel.src_.debug();
  out += ", dst: ";
  out += rel.dst_.debug();
  out += ", properties: ";
  append_entries(out, rel.properties_);
  out += " })";
}

}  // namespace

// Appends to what the caller already has in out and never clears it, which lets nested values
// build up one string.
void RuntimeValue::debug(std::string& out) const {
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, NullValue>) {
          out += "Null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += payload ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          fmt::format_to(std::back_inserter(out), "Integer({})", payload);
        } else if constexpr (std::is_same_v<T, double>) {
          out += "Float(";
          append_debug_float(out, payload);
          out += ')';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "String(";
          append_debug_quote_unicode(out, payload);
          out += ')';
        } else if constexpr (std::is_same_v<T, RuntimeList>) {
          out += "List(";
          append_values(out, payload);
          out += ')';
        } else if constexpr (std::is_same_v<T, RuntimeMap>) {
          out += "Map(";
          append_entries(out, payload);
          out += ')';
        } else if constexpr (std::is_same_v<T, base::CowBox<NodeValue>>) {
          append_node(out, *payload);
        } else if constexpr (std::is_same_v<T, base::CowBox<RelValue>>) {
          append_rel(out, *payload);
        } else if constexpr (std::is_same_v<T, DateValue>) {
          // The stored day count is printed as it stands, not as a calendar date:
          // RuntimeValue::date(1) gives Date(1).
          fmt::format_to(std::back_inserter(out), "Date({})", payload.days_);
        } else if constexpr (std::is_same_v<T, DateTimeValue>) {
          fmt::format_to(std::back_inserter(out), "DateTime({})", payload.micros_);
        } else if constexpr (std::is_same_v<T, ByteString>) {
          fmt::format_to(std::back_inserter(out), "Bytes([{}])", fmt::join(payload, ", "));
        } else if constexpr (std::is_same_v<T, FloatVector>) {
          out += "Vector([";
          append_joined(out, payload, [&](float element) { append_debug_float(out, element); });
          out += "])";
        } else if constexpr (std::is_same_v<T, Int8Vector>) {
          // Doubled braces are fmt's escape for a single one; the closing brace below is appended
          // without fmt and so is not doubled. Codes 1 and -2 give Vector8 { codes: [1, -2],
          // scale: and then the scale.
          fmt::format_to(std::back_inserter(out), "Vector8 {{ codes: [{}], scale: ", fmt::join(payload.codes_, ", "));
          append_debug_float(out, payload.scale_);
          out += " }";
        } else {
          // Turns a variant alternative added without its own branch into a compile error;
          // otherwise it would be handled here as a path.
          static_assert(std::is_same_v<T, PathValue>);
          out += "Path(";
          append_values(out, payload.elements_);
          out += ')';
        }
      },
      value_);
}

std::string RuntimeValue::debug() const {
  std::string out;
  debug(out);
  return out;
}

std::string debug_optional(const RuntimeValue* value) {
  // A null pointer means there is no value, which differs from a pointer to a Null value: that one
  // prints Some(Null).
  if (value == nullptr) return "None";
  std::string out = "Some(";
  value->debug(out);
  out += ')';
  return out;
}

}  // namespace korvel::core
