// Strict readers of date and date-time text for date() and datetime(). Every format must match
// the whole text: no surrounding whitespace, years of exactly four digits (0000 to 9999), months,
// days, hours, minutes and seconds of exactly two, and only dates and times that exist (no
// February 30, no hour 24, no second 60).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::exec {

// YYYY-MM-DD as days since 1970-01-01.
std::optional<std::int32_t> parse_date_text(std::string_view text);

// Microseconds since 1970-01-01T00:00:00 UTC of the first format that matches, tried in order:
//  1. RFC 3339: YYYY-MM-DD, 'T', 't' or a space, HH:MM:SS, an optional fraction of 1 to 9 digits,
//     and 'Z', 'z' or an offset +HH:MM / -HH:MM (converted to UTC);
//  2. YYYY-MM-DDTHH:MM:SS, taken as UTC;
//  3. YYYY-MM-DD HH:MM:SS, taken as UTC;
//  4. YYYY-MM-DD, midnight UTC.
// Digits of the fraction past the microsecond are cut off.
std::optional<std::int64_t> parse_datetime_text(std::string_view text);

}  // namespace korvel::exec
