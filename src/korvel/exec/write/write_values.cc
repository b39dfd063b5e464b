// The one conversion every written value passes: a query's runtime value to the stored property
// value. Scalars, lists and string-keyed maps are storable at any depth; nodes, relationships,
// paths and int8 vectors are not, and neither is a float that is not finite (it could not be
// read back as the number it was).
#include <cmath>
#include <fmt/format.h>

#include "korvel/exec/rows/walker_operators.h"
#include "korvel/exec/write/write_internal.h"
#include "korvel/plan/expr_text.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;
using core::RuntimeKind;
using core::RuntimeValue;

// Why a value was refused: the type name of the first refused value, or a non-finite number.
struct Refusal {
  // A view that owns nothing: the text must outlive the refusal, as the literals used below do.
  std::string_view type_name;
  // When set, the error messages name the property and leave `type_name` out.
  bool non_finite = false;
};

using Conversion = std::expected<PropertyValue, Refusal>;

// Iterative over nested lists and maps, so data of any depth converts in constant stack.
Conversion convert(const RuntimeValue& root) {
  // One frame per container still open. A list uses `next` and `items`; a map uses `map_at`,
  // `pending_key` and `entries`. `value` points into the caller's tree, which must stay unchanged
  // during the conversion.
  struct Frame {
    const RuntimeValue* value;
    std::size_t next = 0;
    std::vector<PropertyValue> items{};                // list elements so far
    core::PropertyMap entries{};                       // map entries so far
    core::RuntimeMap::const_iterator map_at{};         // next map entry
    std::string pending_key{};                         // key of the entry being converted
  };
  // Three outcomes: a stored value, a refusal, or nullopt for a list or map, which needs a frame
  // of its own.
  auto scalar = [](const RuntimeValue& v) -> std::optional<Conversion> {
    switch (v.kind()) {
      case RuntimeKind::Null: return PropertyValue::null();
      case RuntimeKind::Bool: return PropertyValue::boolean(*v.get_if<bool>());
      case RuntimeKind::Integer: return PropertyValue::i64(*v.get_if<std::int64_t>());
      case RuntimeKind::Float: {
        const double d = *v.get_if<double>();
        if (!std::isfinite(d)) return std::unexpected(Refusal{"FLOAT", true});
        return PropertyValue::f64(d);
      }
      case RuntimeKind::String: return PropertyValue::str(*v.get_if<std::string>());
      case RuntimeKind::Date: return PropertyValue::date(v.get_if<core::DateValue>()->days_);
      case RuntimeKind::DateTime: return PropertyValue::datetime(v.get_if<core::DateTimeValue>()->micros_);
      case RuntimeKind::Bytes: return PropertyValue::bytes(*v.get_if<core::ByteString>());
      case RuntimeKind::Vector: {
        const auto& vec = *v.get_if<core::FloatVector>();
        // One non-finite component refuses the whole vector.
        for (float f : vec)
          if (!std::isfinite(f)) return std::unexpected(Refusal{"VECTOR", true});
        return PropertyValue::vec(vec);
      }
      case RuntimeKind::List:
      case RuntimeKind::Map: return std::nullopt;
      // A kind without a case of its own is refused, so a new runtime kind stays unstorable until
      // it is added above.
      default: return std::unexpected(Refusal{RuntimeValue::type_name(v)});
    }
  };
  if (auto done = scalar(root)) return std::move(*done);
  std::vector<Frame> stack;
  stack.push_back(Frame{&root});
  // A default-constructed iterator may not be compared with the end() of a real map, so each map
  // frame needs its start set before the loop looks at it. The same is done for nested maps below.
  if (const auto* m = root.get_if<core::RuntimeMap>()) stack.back().map_at = m->begin();
  // Carries one completed value, scalar or container, into the next turn, where the frame then on
  // top takes it. For [1, [2]]: 1 is placed in the outer list, a frame opens for [2], 2 is placed
  // there, the inner list completes and is popped, and the outer list takes it, completes and is
  // returned.
  std::optional<PropertyValue> finished;
  while (true) {
    // Valid only until the stack is pushed or popped; both are followed by a new turn or a return,
    // so the reference is bound afresh each time.
    Frame& top = stack.back();
    if (finished) {  // a nested container completed: place it
      if (top.value->kind() == RuntimeKind::List) {
        top.items.push_back(std::move(*finished));
      } else {
        top.entries.insert_or_assign(std::move(top.pending_key), std::move(*finished));
      }
      finished.reset();
    }
    const RuntimeValue* child = nullptr;
    if (const auto* list = top.value->get_if<core::RuntimeList>()) {
      // `next` moves on before the child is converted, so the frame resumes at the following
      // element. An empty list yields no child and completes at once.
      if (top.next < list->size()) child = &(*list)[top.next++];
    } else {
      const auto& map = *top.value->get_if<core::RuntimeMap>();
      if (top.map_at != map.end()) {
        // The key is kept in the frame because the child may take many turns to convert, and
        // `map_at` has moved on by the time its value is placed.
        top.pending_key = top.map_at->first;
        child = &top.map_at->second;
        ++top.map_at;
      }
    }
    if (child == nullptr) {
      // The collected items must be moved out before pop_back destroys the frame that owns them.
      finished = top.value->kind() == RuntimeKind::List ? PropertyValue::list(std::move(top.items))
                                                        : PropertyValue::map(std::move(top.entries));
      stack.pop_back();
      if (stack.empty()) return std::move(*finished);
      continue;
    }
    if (auto done = scalar(*child)) {
      // The first refusal ends the whole conversion, and everything collected so far is dropped.
      if (!*done) return std::unexpected(done->error());
      finished = std::move(**done);
      continue;
    }
    Frame frame{child};
    if (const auto* m = child->get_if<core::RuntimeMap>()) frame.map_at = m->begin();
    stack.push_back(std::move(frame));
  }
}

std::string non_finite_message(std::string_view property) {
  return fmt::format("property `{}` holds a non-finite number (NaN or infinity), which cannot be stored", property);
}

}  // namespace

// The type reported is that of the nested value refused, not of the outer one: a list holding a
// node is reported with the node's type. `expr` serves only to quote the source in that message.
ExecResult<PropertyValue> check_storable_property_value(const RuntimeValue& value, const cypher::Expr& expr,
                                                        std::string_view property) {
  auto converted = convert(value);
  if (converted) return std::move(*converted);
  if (converted.error().non_finite) return std::unexpected(ExecError::runtime(non_finite_message(property)));
  return std::unexpected(ExecError::runtime(
      fmt::format("property value at `{}` is {} — only scalars, lists, and string-keyed maps are storable",
                  plan::expr_to_cypher(expr), converted.error().type_name)));
}

// The same conversion for callers that have no expression to quote, so both messages identify the
// entry by name.
ExecResult<PropertyValue> check_storable_entry(std::string_view name, const RuntimeValue& value) {
  auto converted = convert(value);
  if (converted) return std::move(*converted);
  if (converted.error().non_finite) return std::unexpected(ExecError::runtime(non_finite_message(name)));
  return std::unexpected(ExecError::runtime(fmt::format(
      "property `{}` cannot round-trip: {} is not storable (only scalars, lists, and string-keyed maps round-trip)",
      name, converted.error().type_name)));
}

// Stops at the first entry that cannot be stored and returns no partial map. A key `_id` gets no
// special treatment here, unlike in the properties spread.
ExecResult<core::PropertyMap> check_round_trip(const core::RuntimeMap& map) {
  core::PropertyMap out;
  for (const auto& [name, value] : map) {
    KORVEL_ASSIGN_OR_RETURN(PropertyValue converted, check_storable_entry(name, value));
    out.emplace(name, std::move(converted));
  }
  return out;
}

// Looks at the top level only: from {a: null, b: [null]} it removes `a` and keeps `b` with its
// null element.
void drop_null_properties(core::PropertyMap& properties) {
  std::erase_if(properties, [](const auto& entry) { return entry.second.is_null(); });
}

// Merges into `stored`: keys the map does not mention keep their values. Entries are written as
// they are converted, so on an error `stored` and `id` may already hold part of the spread.
ExecResult<void> eval_properties_spread(const cypher::Expr& expr, const core::Row& row, const Params& params,
                                        core::PropertyMap& stored, std::optional<core::NodeId>& id,
                                        const std::optional<std::string_view>& id_refusal) {
  KORVEL_ASSIGN_OR_RETURN(RuntimeValue value, evaluate(expr, row, params));
  const auto* map = value.get_if<core::RuntimeMap>();
  if (map == nullptr) {
    return std::unexpected(
        ExecError::runtime(fmt::format("properties spread expects a MAP, got {}", value.type_name())));
  }
  for (const auto& [key, entry] : *map) {
    if (key == "_id") {
      // A set `id_refusal` means that this spread may not choose the node id, and its text becomes
      // the error. Without one, the parsed `_id` goes to `id` and never becomes a property.
      if (id_refusal) return std::unexpected(ExecError::runtime(std::string(*id_refusal)));
      KORVEL_ASSIGN_OR_RETURN(id, parse_node_id_value(entry, expr.span));
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(PropertyValue converted, check_storable_property_value(entry, expr, key));
    // The spread wins over a value already stored under the same key. Nulls are stored as nulls
    // here; removing them is left to drop_null_properties.
    stored.insert_or_assign(key, std::move(converted));
  }
  return {};
}

}  // namespace korvel::exec
