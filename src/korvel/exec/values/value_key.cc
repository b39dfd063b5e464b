/*
 * Turns a value into text that can serve as a lookup key. A visit over the payload writes a tag
 * letter per type, followed by content whose end can be told from a terminator, a count or a fixed
 * width. Containers append their children's keys to the same string by recursion, and row_key
 * joins the keys of a row's bindings.
 */
#include "korvel/exec/values/value_key.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <variant>

namespace korvel::exec {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, so fixed-width fields need no separator: 0x2a
// with two digits gives "2a". The shift must stay signed, since the loop ends when it drops below
// zero.
void append_hex(std::string& out, std::uint64_t bits, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(bits >> shift) & 0xf];
}

void append_decimal(std::string& out, auto number) { fmt::format_to(std::back_inserter(out), "{}", number); }

// The count marks where a nested list ends: [[1], 2] gives "L2:L1:I1;I2;" while [[1, 2]] gives
// "L1:L2:I1;I2;".
void append_elements(std::string& out, char tag, const core::RuntimeList& elements) {
  out += tag;
  append_decimal(out, elements.size());
  out += ':';
  for (const auto& element : elements) value_key(element, out);
}

}  // namespace

void value_key(const core::RuntimeValue& value, std::string& out) {
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, core::NullValue>) {
          out += "Z;";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += payload ? "B1" : "B0";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += 'I';
          append_decimal(out, payload);
          out += ';';
        } else if constexpr (std::is_same_v<T, double>) {
          // Both zeros share the key of 0.0; every other value, NaN included, keeps its bits.
          const double folded = payload == 0.0 ? 0.0 : payload;
          out += 'F';
          // Writing the bits avoids any rounding in a decimal form, and 1.0 becomes
          // "F3ff0000000000000;". NaNs with different bits get different keys.
          append_hex(out, std::bit_cast<std::uint64_t>(folded), 16);
          out += ';';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += 'S';
          // The length counts bytes, so the text may itself contain ';' or ':' without blurring
          // where it ends.
          append_decimal(out, payload.size());
          out += ':';
          out += payload;
        } else if constexpr (std::is_same_v<T, core::RuntimeList>) {
          append_elements(out, 'L', payload);
        } else if constexpr (std::is_same_v<T, core::RuntimeMap>) {
          out += 'M';
          append_decimal(out, payload.size());
          out += ':';
          // Iteration follows the map's key order, so equal maps give the same text however they
          // were filled. {a: 1} gives "M1:1=aI1;".
          for (const auto& [key, item] : payload) {
            append_decimal(out, key.size());
            out += '=';
            out += key;
            value_key(item, out);
          }
        } else if constexpr (std::is_same_v<T, base::CowBox<core::NodeValue>>) {
          // Only the id enters the key, so two copies of a node with different properties share
          // it, in line with cypher_equals.
          out += 'N';
          out += payload->id_.to_string();
          out += ';';
        } else if constexpr (std::is_same_v<T, base::CowBox<core::RelValue>>) {
          out += 'R';
          // The type gets a length prefix so that its end is known without reserving a character,
          // as for strings.
          append_decimal(out, payload->edge_type_.size());
          out += ':';
          out += payload->edge_type_;
          out += payload->src_.to_string();
          out += '>';
          out += payload->dst_.to_string();
          out += ';';
        } else if constexpr (std::is_same_v<T, core::DateValue>) {
          out += 'D';
          append_decimal(out, payload.days_);
          out += ';';
        } else if constexpr (std::is_same_v<T, core::DateTimeValue>) {
          out += 'T';
          append_decimal(out, payload.micros_);
          out += ';';
        } else if constexpr (std::is_same_v<T, core::ByteString>) {
          out += 'Y';
          append_decimal(out, payload.size());
          out += ':';
          for (std::uint8_t b : payload) append_hex(out, b, 2);
        } else if constexpr (std::is_same_v<T, core::FloatVector>) {
          // The stored bits exactly: negative zero is not folded here.
          out += 'V';
          append_decimal(out, payload.size());
          out += ':';
          for (float f : payload) append_hex(out, std::bit_cast<std::uint32_t>(f), 8);
        } else if constexpr (std::is_same_v<T, core::Int8Vector>) {
          out += 'W';
          // The scale is part of the key because the same codes under another scale stand for
          // other elements. Vectors whose scaled elements agree but whose scale and codes differ
          // get different keys.
          append_hex(out, std::bit_cast<std::uint32_t>(payload.scale_), 8);
          out += ':';
          append_decimal(out, payload.codes_.size());
          out += ':';
          // Each code is written as its unsigned byte, so -1 gives "ff".
          for (std::int8_t code : payload.codes_) append_hex(out, static_cast<std::uint8_t>(code), 2);
        } else {
          // A payload type added to the variant without a branch of its own stops the build here.
          static_assert(std::is_same_v<T, core::PathValue>);
          append_elements(out, 'P', payload.elements_);
        }
      },
      value.value());
}

std::string value_key(const core::RuntimeValue& value) {
  std::string out;
  value_key(value, out);
  return out;
}

// The separator comes on top of the value key's own ending: `a` bound to 1 gives "a=I1;;".
std::string row_key(const core::Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    out += name;
    out += '=';
    value_key(value, out);
    out += ';';
  }
  return out;
}

}  // namespace korvel::exec
