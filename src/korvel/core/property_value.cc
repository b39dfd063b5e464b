/*
 * Renders a property value as debug text. PropertyValue::debug visits the variant, turns the
 * payload into text and wraps it in the kind's name, calling itself for the elements of lists and
 * maps, so nesting depth is also recursion depth.
 */
#include "korvel/core/property_value.h"

#include <cmath>

#include "korvel/core/debug_text.h"
#include "korvel/core/json_writer.h"

namespace korvel::core {
namespace {

// NaN and the infinities are handled first because JSON has no number form for them. The size test
// sends a 4-byte float to the f32 writer instead of widening it to double.
template <class F>
std::string float_debug(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if constexpr (sizeof(F) == 4) {
    append_json_f32(out, v);
  } else {
    append_json_f64(out, v);
  }
  return out;
}

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

template <class Seq, class Fn>
std::vector<std::string> each(const Seq& seq, Fn fn) {
  std::vector<std::string> items;
  items.reserve(seq.size());
  for (const auto& x : seq) items.push_back(fn(x));
  return items;
}

}  // namespace

std::string PropertyValue::debug(bool pretty) const {
  auto one = [&](std::string_view name, std::string payload) {
    return debug_tuple(name, {std::move(payload)}, pretty);
  };
  // std::to_string promotes 8-bit values to int, so byte 65 prints as 65 and not as the letter A.
  auto int_text = [](auto v) { return std::to_string(v); };
  return std::visit(
      Overloaded{
          [](const NullValue&) { return std::string("Null"); },
          [&](bool b) { return one("Bool", b ? "true" : "false"); },
          [&](std::int64_t v) { return one("I64", std::to_string(v)); },
          [&](double v) { return one("F64", float_debug(v)); },
          [&](const std::string& s) { return one("Str", debug_quote(s)); },
          [&](const ByteString& b) { return one("Bytes", debug_list('[', ']', each(b, int_text), pretty)); },
          [&](const FloatVector& v) {
            return one("Vec", debug_list('[', ']', each(v, [](float f) { return float_debug(f); }), pretty));
          },
          [&](const Int8Vector& v) {
            // Codes are printed raw, not multiplied out: code 2 with scale 0.5 shows 2 and 0.5,
            // not 1.
            return debug_struct("VecI8",
                                {{"codes", debug_list('[', ']', each(v.codes_, int_text), pretty)},
                                 {"scale", float_debug(v.scale_)}},
                                pretty);
          },
          [&](const DateValue& d) { return one("Date", std::to_string(d.days_)); },
          [&](const DateTimeValue& d) { return one("DateTime", std::to_string(d.micros_)); },
          [&](const PropertyList& l) {
            return one("List", debug_list('[', ']', each(l, [&](const PropertyValue& e) { return e.debug(pretty); }), pretty));
          },
          [&](const PropertyMap& m) {
            // Entries come out in the map's name order, whatever order they were inserted in.
            return one("Map", debug_list('{', '}',
                                         each(m, [&](const auto& kv) {
                                           return debug_quote(kv.first) + ": " + kv.second.debug(pretty);
                                         }),
                                         pretty));
          },
      },
      value_);
}

}  // namespace korvel::core
