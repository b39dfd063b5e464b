/*
 * Gives typed access to runtime values and converts stored property values into them.
 * property_value_to_runtime switches on the stored kind, moves the larger payloads across and
 * recurses through lists and maps.
 */
#include "korvel/core/runtime_value.h"

#include <array>

namespace korvel::core {

// Null also when the value holds another kind. The pointer refers into the box, so it must not
// outlive this value or a change to it.
const NodeValue* RuntimeValue::node_if() const {
  const auto* boxed = std::get_if<base::CowBox<NodeValue>>(&value_);
  return boxed ? boxed->operator->() : nullptr;  // null for a moved-from box too
}

const RelValue* RuntimeValue::rel_if() const {
  const auto* boxed = std::get_if<base::CowBox<RelValue>>(&value_);
  return boxed ? boxed->operator->() : nullptr;  // null for a moved-from box too
}

std::string_view RuntimeValue::type_name(const RuntimeValue& v) {
  // Indexed by variant position, so the order must follow Variant's alternatives; the assertion
  // below catches only a wrong count, not swapped names. Positions 12 and 13 share the name
  // VECTOR.
  static constexpr std::array<std::string_view, 15> kNames = {
      "NULL", "BOOLEAN", "INTEGER", "FLOAT",  "STRING", "LIST",   "MAP",  "NODE",
      "RELATIONSHIP", "DATE", "DATETIME", "BYTES", "VECTOR", "VECTOR", "PATH"};
  static_assert(kNames.size() == std::variant_size_v<Variant>);
  return kNames[v.value_.index()];
}

// Taking the value by copy or move lets the cases below empty it without touching an lvalue the
// caller passed.
RuntimeValue property_value_to_runtime(PropertyValue value) {
  auto& v = value.value();
  switch (value.kind()) {
    case PropertyKind::Null: return RuntimeValue::null();
    case PropertyKind::Bool: return RuntimeValue::boolean(std::get<bool>(v));
    case PropertyKind::I64: return RuntimeValue::integer(std::get<std::int64_t>(v));
    case PropertyKind::F64: return RuntimeValue::floating(std::get<double>(v));
    case PropertyKind::Str: return RuntimeValue::string(std::move(std::get<std::string>(v)));
    case PropertyKind::Bytes: return RuntimeValue::bytes(std::move(std::get<ByteString>(v)));
    case PropertyKind::Vec: return RuntimeValue::vector(std::move(std::get<FloatVector>(v)));
    case PropertyKind::VecI8: {
      auto& q = std::get<Int8Vector>(v);
      return RuntimeValue::vector8(std::move(q.codes_), q.scale_);
    }
    case PropertyKind::Date: return RuntimeValue::date(std::get<DateValue>(v).days_);
    case PropertyKind::DateTime: return RuntimeValue::datetime(std::get<DateTimeValue>(v).micros_);
    case PropertyKind::List: {
      auto& items = std::get<PropertyList>(v);
      RuntimeList out;
      out.reserve(items.size());
      for (auto& item : items) out.push_back(property_value_to_runtime(std::move(item)));
      return RuntimeValue::list(std::move(out));
    }
    case PropertyKind::Map: {
      RuntimeMap out;
      for (auto& [name, item] : std::get<PropertyMap>(v)) {
        // The source is walked in ascending name order, hence the hint at the end. Map keys are
        // const, so the name is copied while the item is moved.
        out.emplace_hint(out.end(), name, property_value_to_runtime(std::move(item)));
      }
      return RuntimeValue::map(std::move(out));
    }
  }
  // Each listed kind has returned by now; a variant left valueless by an exception matches no case
  // and becomes null here.
  return RuntimeValue::null();
}

}  // namespace korvel::core
