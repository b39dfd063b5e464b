/*
 * Converts between date text and counts of days or microseconds. The date-time reader tries RFC
 * 3339 first and then the layouts without a zone, which all check their date through date_prefix;
 * a text that fits none gives an empty optional. The writers go through the calendar helpers and
 * split instants before 1970 so that the fraction is never negative.
 */
#include "korvel/exec/values/temporal_text.h"

#include "korvel/base/time.h"

namespace korvel::exec {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Exactly `width` decimal digits at `at`.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    // Signs and spaces are refused too, so "+1" does not pass as two digits.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// YYYY-MM-DD at the start of `text` (the first ten bytes), as days since the epoch.
std::optional<std::int64_t> date_prefix(std::string_view text) {
  // The length test must come first because the indexing after it is unchecked. Bytes past the
  // tenth are ignored here, so callers check the total length.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = fixed_digits(text, 0, 4);
  const auto month = fixed_digits(text, 5, 2);
  const auto day = fixed_digits(text, 8, 2);
  if (!year || !month || !day) return std::nullopt;
  // The month is tested first, so days_in_month is only asked about 1 to 12. 2023-02-29 fails
  // here, as that February has 28 days.
  if (*month < 1 || *month > 12 || *day < 1 || *day > base::days_in_month(*year, *month)) return std::nullopt;
  return base::days_from_civil({*year, *month, *day});
}

// HH:MM:SS as the whole of `text`, in seconds since midnight.
std::optional<std::int64_t> time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto hour = fixed_digits(text, 0, 2);
  const auto minute = fixed_digits(text, 3, 2);
  const auto second = fixed_digits(text, 6, 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The largest result is 23:59:59, which gives 82800 + 3540 + 59 = 86399.
  return std::int64_t{*hour} * 3600 + *minute * 60 + *second;
}

// Formats 2 and 3: a date, the separator, a time of day, no zone.
std::optional<std::int64_t> local_datetime(std::string_view text, char separator) {
  // Ten bytes of date, one separator and eight of time make 19; this test also guards text[10] and
  // the substr below.
  if (text.size() != 19 || text[10] != separator) return std::nullopt;
  const auto days = date_prefix(text);
  const auto seconds = time_of_day(text.substr(11));
  if (!days || !seconds) return std::nullopt;
  // 1970-01-02T00:00:01 gives (1 * 86400 + 1) * 1000000 = 86401000000.
  return (*days * base::kSecondsPerDay + *seconds) * kMicrosPerSecond;
}

}  // namespace

std::optional<std::int32_t> parse_date_text(std::string_view text) {
  // date_prefix would accept trailing text, so "2024-01-01x" has to be turned away here.
  if (text.size() != 10) return std::nullopt;
  const auto days = date_prefix(text);
  if (!days) return std::nullopt;
  return static_cast<std::int32_t>(*days);  // four-digit years stay far inside the 32-bit range
}

std::optional<std::int64_t> parse_datetime_text(std::string_view text) {
  if (const auto instant = base::parse_rfc3339(text))
    return instant->seconds * kMicrosPerSecond + instant->nanos / 1000;
  if (const auto micros = local_datetime(text, 'T')) return micros;
  if (const auto micros = local_datetime(text, ' ')) return micros;
  // One day is already 86400000000 microseconds, so the count is widened to 64 bits before
  // multiplying.
  if (const auto days = parse_date_text(text)) return std::int64_t{*days} * base::kSecondsPerDay * kMicrosPerSecond;
  return std::nullopt;
}

namespace {

// Pads on the left but never cuts: 7 at width 2 gives "07", and 12024 at width 4 stays "12024".
void append_fixed(std::string& out, std::uint64_t value, std::size_t width) {
  const std::string digits = std::to_string(value);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

// C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 over 1000000 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

void append_date_text(std::string& out, std::int32_t days) {
  const base::CivilDate date = base::civil_from_days(days);
  if (date.year < 0) {
    out += '-';
    // The sign is already written, so the padding counts digits only: year -5 becomes "-0005".
    append_fixed(out, static_cast<std::uint64_t>(-date.year), 4);
  } else {
    if (date.year > 9999) out += '+';
    append_fixed(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out += '-';
  append_fixed(out, date.month, 2);
  out += '-';
  append_fixed(out, date.day, 2);
}

void append_datetime_text(std::string& out, std::int64_t micros) {
  const std::int64_t seconds = floor_div(micros, kMicrosPerSecond);
  // The remainder taken directly: seconds * kMicrosPerSecond overflows near the ends of the range.
  const std::int64_t remainder = micros % kMicrosPerSecond;
  // For -1 microsecond the second is -1 and the remainder -1 becomes 999999, which reads as
  // 1969-12-31T23:59:59.999999Z.
  const auto micro_of_second = static_cast<std::uint32_t>(remainder < 0 ? remainder + kMicrosPerSecond : remainder);
  base::append_rfc3339(out, base::Timestamp{seconds, micro_of_second * 1000});
}

}  // namespace korvel::exec
