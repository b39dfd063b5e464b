/*
 * Converts property values and maps to and from tagged JSON. On the way out, PropertyWriter's map
 * and value methods call each other and pass the nesting depth down, and each container checks the
 * levels it needs before it writes its first byte. On the way in, the next token picks the reader:
 * an array is a float vector, an object is a tagged value, and "$map" and "$list" lead back to the
 * general functions. A plain object is therefore a property map only at the top or inside "$map".
 * The first error ends the walk.
 */
#include "korvel/core/property_json.h"

#include <array>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "korvel/core/json_record.h"
#include "korvel/core/json_writer.h"

namespace korvel::core {
namespace {

// Merges several lambdas into one visitor by inheriting all their call operators, so that
// std::visit picks the one whose parameter fits the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The deepest nesting a stored document may hold: the reader's budget of 128 minus one.
constexpr int kMaxLevels = kJsonDepthBudget - 1;

// Writes values; `depth` is the number of arrays and objects open around the value written.
// A strict writer refuses what the reader could not read back; a lenient one writes null there.
class PropertyWriter {
 public:
  // Text is appended straight to the caller's string, which must outlive the writer. A refusal
  // leaves what was written so far in it.
  PropertyWriter(std::string& out, bool strict) : out_(out), strict_(strict) {}

  // `depth` counts the levels around the map, so the map itself is level depth + 1 and its values
  // are written with that as their surrounding depth.
  JsonResult<void> map(const PropertyMap& m, int depth) {
    if (auto ok = reach(depth + 1); !ok) return ok;
    out_ += '{';
    bool first = true;
    for (const auto& [name, value] : m) {
      if (!first) out_ += ',';
      first = false;
      append_json_string(out_, name);
      out_ += ':';
      // The `this->` is needed: the loop variable `value` hides the method of the same name.
      if (auto ok = this->value(value, depth + 1); !ok) return ok;
    }
    out_ += '}';
    return {};
  }

  JsonResult<void> value(const PropertyValue& v, int depth) {
    return std::visit(
        Overloaded{
            [&](const NullValue&) -> JsonResult<void> {
              out_ += "null";
              return {};
            },
            [&](bool b) -> JsonResult<void> {
              out_ += b ? "true" : "false";
              return {};
            },
            [&](std::int64_t i) -> JsonResult<void> {
              append_json_i64(out_, i);
              return {};
            },
            [&](double d) -> JsonResult<void> {
              // This branch does not depend on strictness. A lone null is a value the reader
              // accepts, so a strict writer lets it through too, unlike a null among vector
              // elements.
              if (std::isfinite(d)) {
                append_json_f64(out_, d);
              } else {
                out_ += "null";  // documented loss: a non-finite float is stored as Null
              }
              return {};
            },
            [&](const std::string& s) -> JsonResult<void> {
              append_json_string(out_, s);
              return {};
            },
            [&](const ByteString& b) -> JsonResult<void> {
              // Two levels, the tag object and the array in it. With a limit of 127, bytes at
              // depth 125 still fit and at depth 126 are refused. The check covers the whole value
              // at once, so an empty string of bytes is held to it as well.
              if (auto ok = reach(depth + 2); !ok) return ok;
              out_ += "{\"$bytes\":[";
              for (std::size_t i = 0; i < b.size(); ++i) {
                if (i > 0) out_ += ',';
                append_json_u64(out_, b[i]);
              }
              out_ += "]}";
              return {};
            },
            [&](const FloatVector& vec) -> JsonResult<void> {
              if (auto ok = reach(depth + 1); !ok) return ok;
              out_ += '[';
              for (std::size_t i = 0; i < vec.size(); ++i) {
                if (i > 0) out_ += ',';
                if (auto ok = float_element(vec[i], "float vector element"); !ok) return ok;
              }
              out_ += ']';
              return {};
            },
            [&](const Int8Vector& q) -> JsonResult<void> {
              // Three levels: the tag object, the pair and the array of codes. A scale of 0.5 with
              // codes 1 and -2 comes out as `{"$i8vec":[0.5,[1,-2]]}`.
              if (auto ok = reach(depth + 3); !ok) return ok;
              out_ += "{\"$i8vec\":[";
              if (auto ok = float_element(q.scale_, "int8 vector scale"); !ok) return ok;
              out_ += ",[";
              for (std::size_t i = 0; i < q.codes_.size(); ++i) {
                if (i > 0) out_ += ',';
                append_json_i64(out_, q.codes_[i]);
              }
              out_ += "]]}";
              return {};
            },
            [&](const DateValue& d) -> JsonResult<void> {
              if (auto ok = reach(depth + 1); !ok) return ok;
              out_ += "{\"$date\":";
              append_json_i64(out_, d.days_);
              out_ += '}';
              return {};
            },
            [&](const DateTimeValue& d) -> JsonResult<void> {
              if (auto ok = reach(depth + 1); !ok) return ok;
              out_ += "{\"$datetime\":";
              append_json_i64(out_, d.micros_);
              out_ += '}';
              return {};
            },
            [&](const PropertyList& l) -> JsonResult<void> {
              if (auto ok = reach(depth + 2); !ok) return ok;
              out_ += "{\"$list\":[";
              for (std::size_t i = 0; i < l.size(); ++i) {
                if (i > 0) out_ += ',';
                // Elements stand inside both the tag object and its array, hence depth + 2;
                // passing less would let a strict writer produce text too deep to read back.
                if (auto ok = value(l[i], depth + 2); !ok) return ok;
              }
              out_ += "]}";
              return {};
            },
            [&](const PropertyMap& m) -> JsonResult<void> {
              if (auto ok = reach(depth + 1); !ok) return ok;
              out_ += "{\"$map\":";
              // map() adds the level of the inner object itself, so each nested map costs two
              // levels. From an enclosing depth of 0 the outer map is level 1 and 63 maps nested
              // inside it reach level 127, the last one allowed.
              if (auto ok = map(m, depth + 1); !ok) return ok;
              out_ += '}';
              return {};
            },
        },
        v.value());
  }

 private:
  // Only a strict writer can fail here. A lenient one writes any depth, which is why its callers
  // can drop the result.
  JsonResult<void> reach(int levels) const {
    if (strict_ && levels > kMaxLevels) {
      return std::unexpected(JsonError(JsonError::Kind::RecursionLimit,
                                       fmt::format("property value nested deeper than {} levels", kMaxLevels)));
    }
    return {};
  }

  // Shared by vector elements and the int8 scale; `what` only names the culprit in the error.
  // Finite values go out in the 32-bit form, matching the 32-bit read on the way back.
  JsonResult<void> float_element(float f, std::string_view what) {
    if (std::isfinite(f)) {
      append_json_f32(out_, f);
      return {};
    }
    if (strict_) {
      return std::unexpected(JsonError(JsonError::Kind::Custom, fmt::format("{} is not finite: {}", what, f)));
    }
    out_ += "null";
    return {};
  }

  std::string& out_;
  bool strict_;
};

// These names are listed in the error for an unknown tag. A new tag needs an entry here, a branch
// in read_tagged and a case in the writer.
constexpr std::array<std::string_view, 6> kTags = {"$date", "$datetime", "$list", "$map", "$bytes", "$i8vec"};

// After a tag's value the object must close.
JsonResult<void> close_tag(JsonReader& r, std::string_view tag) {
  // An empty key means the closing brace was reached; a key here means a second member, as in
  // `{"$date":1,"x":2}`, and is refused.
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (*key) return std::unexpected(r.custom(fmt::format("{} map must have exactly one key", tag)));
  return {};
}

// Reached only after the caller has peeked at an opening bracket, so the result of begin_array is
// dropped. Elements must be numbers; a mixed array has to be stored as "$list".
JsonResult<PropertyValue> read_float_vector(JsonReader& r) {
  (void)r.begin_array("a float vector");
  FloatVector v;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto f = r.read_f32();
    if (!f) return std::unexpected(f.error());
    v.push_back(*f);
  }
  return PropertyValue::vec(std::move(v));
}

JsonResult<PropertyValue> read_i8vec(JsonReader& r) {
  if (auto ok = r.begin_array("a $i8vec pair of scale and codes"); !ok) return std::unexpected(ok.error());
  Int8Vector q;
  for (int element = 0; element < 2; ++element) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    // A pair cut short reports how many elements were present: `[0.5]` ends when element 1 is
    // asked for, giving length 1.
    if (!*more) return std::unexpected(r.invalid_length(element, "a $i8vec pair of scale and codes"));
    if (element == 0) {
      auto scale = r.read_f32();
      if (!scale) return std::unexpected(scale.error());
      q.scale_ = *scale;
    } else {
      auto codes = read_list<std::int8_t>(r, "a sequence of int8 codes", [](JsonReader& in) { return in.read_i8(); });
      if (!codes) return std::unexpected(codes.error());
      q.codes_ = std::move(*codes);
    }
  }
  // Asking for a third element is what steps past the closing bracket. Without it the reader would
  // still stand inside the pair when the tag object is closed.
  auto more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.error(JsonError::Kind::TrailingCharacters, "trailing characters in $i8vec pair"));
  return PropertyValue(std::move(q));
}

JsonResult<PropertyValue> read_tagged(JsonReader& r) {
  (void)r.begin_object("a tagged value");
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  // An empty object has no tag to go by and reads as Null. Its end has already been reached, so
  // close_tag is not called.
  if (!*key) return PropertyValue::null();
  const std::string_view tag = **key;
  // Starts out as the unknown-tag error, and each matching branch replaces it; a tag that matches
  // none leaves the error in place.
  JsonResult<PropertyValue> value = std::unexpected(r.unknown_field(tag, kTags));
  if (tag == "$map") {
    auto m = property_map_from_json(r);
    value = m ? JsonResult<PropertyValue>(PropertyValue::map(std::move(*m))) : std::unexpected(m.error());
  } else if (tag == "$list") {
    auto l = read_list<PropertyValue>(r, "a $list sequence", [](JsonReader& in) { return property_value_from_json(in); });
    value = l ? JsonResult<PropertyValue>(PropertyValue::list(std::move(*l))) : std::unexpected(l.error());
  } else if (tag == "$bytes") {
    auto b = read_byte_list(r);
    value = b ? JsonResult<PropertyValue>(PropertyValue::bytes(std::move(*b))) : std::unexpected(b.error());
  } else if (tag == "$i8vec") {
    value = read_i8vec(r);
  } else if (tag == "$date") {
    auto d = r.read_i32();
    value = d ? JsonResult<PropertyValue>(PropertyValue::date(*d)) : std::unexpected(d.error());
  } else if (tag == "$datetime") {
    auto d = r.read_i64();
    value = d ? JsonResult<PropertyValue>(PropertyValue::datetime(*d)) : std::unexpected(d.error());
  }
  // The value's own error is returned first, since after a failed read the reader is not at the
  // end of the member and close_tag would report something misleading.
  if (!value) return value;
  if (auto ok = close_tag(r, tag); !ok) return std::unexpected(ok.error());
  return value;
}

}  // namespace

void property_value_to_json(const PropertyValue& value, std::string& out) {
  (void)PropertyWriter(out, false).value(value, 0);
}

void property_map_to_json(const PropertyMap& map, std::string& out) {
  (void)PropertyWriter(out, false).map(map, 0);
}

// `enclosing_depth` shifts the whole count: with 1, the map is level 2 and one level less is left
// for its contents. On an error `out` keeps the partial text, so the caller must discard it.
JsonResult<void> property_map_to_json_checked(const PropertyMap& map, int enclosing_depth, std::string& out) {
  return PropertyWriter(out, true).map(map, enclosing_depth);
}

JsonResult<PropertyValue> property_value_from_json(JsonReader& r) {
  // Peeking leaves the token in place, so the function chosen below reads the value from its first
  // character.
  switch (r.peek()) {
    case JsonTokenKind::Null:
      (void)r.read_null();
      return PropertyValue::null();
    case JsonTokenKind::True:
    case JsonTokenKind::False:
      return PropertyValue::boolean(*r.read_bool());
    case JsonTokenKind::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      return PropertyValue::str(std::move(*s));
    }
    case JsonTokenKind::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(n.error());
      // The text 18446744073709551615, for example, arrives as Unsigned and becomes -1, while 1.5
      // arrives as Float and stays a double.
      switch (n->kind) {
        // Integers from 2^63 keep their 64 bits and wrap to a negative I64.
        case JsonNumber::Kind::Unsigned: return PropertyValue::i64(static_cast<std::int64_t>(n->u));
        case JsonNumber::Kind::Signed: return PropertyValue::i64(n->i);
        case JsonNumber::Kind::Float: return PropertyValue::f64(n->f);
      }
      return PropertyValue::f64(n->f);
    }
    case JsonTokenKind::BeginArray: return read_float_vector(r);
    case JsonTokenKind::BeginObject: return read_tagged(r);
    default: return std::unexpected(r.invalid_type("a property value"));
  }
}

JsonResult<PropertyMap> property_map_from_json(JsonReader& r) {
  if (auto ok = r.begin_object("a property map"); !ok) return std::unexpected(ok.error());
  PropertyMap map;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string_view name = **key;
    // Recursion passes through here: a member tagged "$map" comes back to this function by way of
    // read_tagged.
    auto value = property_value_from_json(r);
    if (!value) return std::unexpected(value.error());
    // Stored maps are written in key order, so a key usually goes at the end; a repeated key
    // keeps its last value.
    if (map.empty() || std::prev(map.end())->first < name)
      map.emplace_hint(map.end(), name, std::move(*value));
    else
      map.insert_or_assign(std::string(name), std::move(*value));
  }
  return map;
}

JsonResult<PropertyValue> property_value_from_json_text(std::string_view text) {
  return read_document<PropertyValue>(text, [](JsonReader& r) { return property_value_from_json(r); });
}

JsonResult<PropertyMap> property_map_from_json_text(std::string_view text) {
  return read_document<PropertyMap>(text, [](JsonReader& r) { return property_map_from_json(r); });
}

}  // namespace korvel::core
