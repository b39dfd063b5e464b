// Date and date-time text: strict readers for date() and datetime(), and the writers of the text
// those readers take back (toString, string concatenation).
//
// The readers: every format must match
// the whole text: no surrounding whitespace, years of exactly four digits (0000 to 9999), months,
// days, hours, minutes and seconds of exactly two, and only dates and times that exist (no
// February 30, no hour 24, no second 60).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// YYYY-MM-DD of a day count, which parse_date_text reads back. A year outside 0000..9999 (which
// no reader takes) is written with its sign and at least four digits.
void append_date_text(std::string& out, std::int32_t days);

// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff]Z of microseconds since the epoch, in UTC, the fraction only
// when the second is not whole; parse_datetime_text reads it back. Years as for dates.
void append_datetime_text(std::string& out, std::int64_t micros);

}  // namespace korvel::exec
