#include "korvel/exec/values/number_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "korvel/base/ascii_text.h"

namespace korvel::exec {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number out of the double range (digits, fraction, exponent, already checked) is too
// large rather than too small: the decimal exponent of its first significant digit is positive.
bool decimal_magnitude_is_large(std::string_view text) {
  std::int64_t position = 0;  // decimal exponent of the first significant digit, before the exponent part
  bool found = false;
  std::size_t i = 0;
  std::int64_t integer_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (found) ++integer_digits;
    if (!found && text[i] != '0') found = true, integer_digits = 1;
  }
  if (found) position = integer_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (std::int64_t k = 1; i < text.size() && is_digit(text[i]); ++i, ++k)
      if (!found && text[i] != '0') found = true, position = -k;
  }
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;  // the e or E
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    // Clamped: only the sign of the total matters, and it is decided long before this bound.
    for (; i < text.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

}  // namespace

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  // Accumulated as a negative number so that the most negative integer is reachable.
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (base::equals_ascii_lower(text, "inf") || base::equals_ascii_lower(text, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (base::equals_ascii_lower(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the shape first: from_chars alone would also take hexadecimal and nan(...) forms.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide which by the decimal exponent of the first
    // significant digit.
    value = decimal_magnitude_is_large(text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign * value;
}

}  // namespace korvel::exec
