// Strict readers of numbers written as text, for the conversions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::exec {

// An optional + or -, then one or more decimal digits whose value fits a signed 64-bit integer.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// A decimal floating-point number: an optional sign, then digits with an optional fraction (at
// least one digit before or after the point) and an optional exponent, or one of the words inf,
// infinity and nan in any letter case. Magnitudes past the double range read as infinities and
// those below it as zero.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace korvel::exec
