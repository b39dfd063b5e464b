// UTC instants at nanosecond resolution, the proleptic Gregorian calendar and RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvel::base {

// An instant: whole seconds since 1970-01-01T00:00:00Z (negative before) plus 0..999'999'999 ns.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  // The system clock, read in UTC.
  static Timestamp now();

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) = default;
};

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::int64_t kSecondsPerDay = 86'400;

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 of a date (any year; month and day assumed valid), and back.
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);
unsigned days_in_month(std::int64_t year, unsigned month);

// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z: the fraction is left out on a whole second and
// otherwise has 3, 6 or 9 digits, the fewest that hold the nanoseconds. A year outside 0..9999
// is written with its sign and at least four digits.
std::string format_rfc3339(const Timestamp& t);
void append_rfc3339(std::string& out, const Timestamp& t);

struct TimeParseError {
  std::string message;  // what was wrong and where, in this parser's own words
  const std::string& describe() const { return message; }
  friend bool operator==(const TimeParseError&, const TimeParseError&) = default;
};

// An RFC 3339 date-time: YYYY-MM-DD, a 'T', 't' or space, HH:MM:SS, an optional fraction of 1 to
// 9 digits, and 'Z', 'z' or a numeric offset +HH:MM / -HH:MM; converted to UTC. The whole text
// must match and the date and time must exist (no February 30, hour 24 or leap second 60).
std::expected<Timestamp, TimeParseError> parse_rfc3339(std::string_view text);

}  // namespace korvel::base
