/*
 * Turns a runtime value into text by appending to a string the caller owns. render_value_text
 * starts from an empty string and hands it to append_value_text, which picks the form by kind:
 * doubles go through append_float_text, dates and date-times through the temporal helpers, and
 * kinds without a case of their own through their debug form.
 */
#include "korvel/exec/values/value_text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "korvel/exec/values/temporal_text.h"

namespace korvel::exec {

void append_float_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest round-trip digits in scientific shape, [-]d[.ddd]e(+|-)dd, then written out
  // as a plain decimal.
  char buf[64];
  // Without a precision argument the output is the shortest that round-trips, at most 24
  // characters for a double, as in -1.7976931348623157e+308, so it fits the buffer.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string_view exponent_text = sci.substr(e_at + 1);
  // std::from_chars accepts a leading minus but not a plus, so the plus has to go first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string digits;
  for (char ch : sci.substr(0, e_at)) {
    if (ch != '.') digits += ch;
  }
  // digits = d1 d2 ... dn stands for d1.d2...dn x 10^exponent.
  if (exponent >= 0) {
    // 1234.5 arrives as 1.2345e+03: digits 12345, exponent 3, whole 4, giving 1234.5. For 1e20 the
    // single digit is followed by 20 zeros.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  } else {
    // 0.05 arrives as 5e-02, so one zero goes between the point and the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

void append_value_text(std::string& out, const core::RuntimeValue& value) {
  const auto& v = value.value();
  switch (value.kind()) {
    case core::RuntimeKind::Null: return;
    case core::RuntimeKind::Bool: out += std::get<bool>(v) ? "true" : "false"; return;
    case core::RuntimeKind::Integer: {
      char buf[24];
      const auto result = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(v));
      out.append(buf, result.ptr);
      return;
    }
    case core::RuntimeKind::Float: append_float_text(out, std::get<double>(v)); return;
    case core::RuntimeKind::String: out += std::get<std::string>(v); return;
    // A date or date-time reads as the text its constructor takes back.
    case core::RuntimeKind::Date: append_date_text(out, value.get_if<core::DateValue>()->days_); return;
    case core::RuntimeKind::DateTime: append_datetime_text(out, value.get_if<core::DateTimeValue>()->micros_); return;
    default: value.debug(out); return;
  }
}

std::string render_value_text(const core::RuntimeValue& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

}  // namespace korvel::exec
