/*
 * Converts between instants, calendar dates and RFC 3339 text. Formatting splits the seconds into
 * a day number and a second of the day, turns the day into a civil date and appends zero-padded
 * digits. Parsing moves a cursor over the text, returns at the first break in its shape, and goes
 * back to seconds through the same day count, in which 1970-01-01 is day 0. Divisions that can
 * meet negative values round down, so instants before 1970 still get a time of day from 0 to
 * 86399.
 */
#include "korvel/base/time.h"

#include <fmt/format.h>

#include <chrono>

#include "korvel/base/result.h"

namespace korvel::base {
namespace {

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Rounds toward negative infinity, where C++ division truncates toward zero: -1 by 86400 gives -1
// here, not 0, which leaves a remainder of 86399. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The digits come out lowest first, so they are collected in `buf` and copied backwards. `width`
// is a minimum: 7 at width 2 gives 07, while 12345 at width 4 is written whole. The largest 64-bit
// value has 20 digits, so it fits.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// A cursor over the text that reports the first place where the expected shape breaks.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }
  // The '\0' at the end matches no digit, literal or zone letter the parser asks for, so its tests
  // fail there without an end check of their own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }

  // Takes exactly `count` digits. On a failure the cursor still stands on the offending byte,
  // which is the one `fault` reports.
  std::expected<unsigned, TimeParseError> digits(int count, std::string_view field) {
    unsigned v = 0;
    for (int i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') return std::unexpected(fault(fmt::format("expected a digit of the {}", field)));
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return v;
  }

  std::expected<void, TimeParseError> literal(char c) {
    if (peek() != c) return std::unexpected(fault(fmt::format("expected '{}'", c)));
    ++pos_;
    return {};
  }

  TimeParseError fault(std::string_view what) const {
    if (at_end()) return {fmt::format("{} at byte {}, found the end of the text", what, pos_)};
    const auto u = static_cast<unsigned char>(text_[pos_]);
    // Only printable ASCII is quoted as a character; other bytes, such as part of a UTF-8
    // sequence, are shown in hex.
    if (u >= 0x20 && u < 0x7f) return {fmt::format("{} at byte {}, found '{}'", what, pos_, text_[pos_])};
    return {fmt::format("{} at byte {}, found byte 0x{:02x}", what, pos_, u)};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

TimeParseError out_of_range(std::string_view field, unsigned value) {
  return {fmt::format("{} {} out of range", field, value)};
}

}  // namespace

Timestamp Timestamp::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // One nanosecond before the epoch gives -1 seconds and 999'999'999 ns, so `nanos` never goes
  // negative.
  const std::int64_t secs = floor_div(ns, kNanosPerSecond);
  return {secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond)};
}

// `month` must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Civil-date arithmetic on 400-year eras of 146097 days, shifted so the year starts in March
// and the leap day falls last.
std::int64_t days_from_civil(const CivilDate& date) {
  // January and February belong to the year that began the March before.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (date.month + 9) % 12;
  // March is month 0. The fraction gives the days before a month: 31 for April (155 / 5), 61 for
  // May (308 / 5).
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date era is 4, `yoe`
  // 369, `doy` 306 and `doe` 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 is 145999, which gives year 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of days_from_civil: day 306 gives 1532 / 153 = 10, which is January,
  // and the next line makes it day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void append_rfc3339(std::string& out, const Timestamp& t) {
  // Second -1 falls on day -1 at second 86399, so it prints as 1969-12-31T23:59:59Z.
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const std::int64_t second_of_day = t.seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  if (date.year < 0) {
    out.push_back('-');
    append_digits(out, static_cast<std::uint64_t>(-date.year), 4);
  } else {
    if (date.year > 9999) out.push_back('+');
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  }
  out.push_back('-');
  append_digits(out, date.month, 2);
  out.push_back('-');
  append_digits(out, date.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  if (t.nanos != 0) {
    out.push_back('.');
    // The coarser unit is tested first, because a multiple of a million is also one of a thousand.
    // Padding keeps the leading zeros: 5'000'000 ns becomes .005.
    if (t.nanos % 1'000'000 == 0) {
      append_digits(out, t.nanos / 1'000'000, 3);
    } else if (t.nanos % 1'000 == 0) {
      append_digits(out, t.nanos / 1'000, 6);
    } else {
      append_digits(out, t.nanos, 9);
    }
  }
  out.push_back('Z');
}

std::string format_rfc3339(const Timestamp& t) {
  std::string out;
  // 30 bytes hold a four-digit year with a nine-digit fraction.
  out.reserve(30);
  append_rfc3339(out, t);
  return out;
}

std::expected<Timestamp, TimeParseError> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  KORVEL_ASSIGN_OR_RETURN(const unsigned year, s.digits(4, "year"));
  KORVEL_TRY(s.literal('-'));
  KORVEL_ASSIGN_OR_RETURN(const unsigned month, s.digits(2, "month"));
  KORVEL_TRY(s.literal('-'));
  KORVEL_ASSIGN_OR_RETURN(const unsigned day, s.digits(2, "day"));
  if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ')
    return std::unexpected(s.fault("expected 'T' between date and time"));
  s.advance();
  KORVEL_ASSIGN_OR_RETURN(const unsigned hour, s.digits(2, "hour"));
  KORVEL_TRY(s.literal(':'));
  KORVEL_ASSIGN_OR_RETURN(const unsigned minute, s.digits(2, "minute"));
  KORVEL_TRY(s.literal(':'));
  KORVEL_ASSIGN_OR_RETURN(const unsigned second, s.digits(2, "second"));

  std::uint32_t nanos = 0;
  if (s.peek() == '.') {
    s.advance();
    int count = 0;
    while (s.peek() >= '0' && s.peek() <= '9') {
      // Refusing the tenth digit before it is added keeps `nanos` at or below 999'999'999.
      if (count == 9) return std::unexpected(s.fault("more than 9 fraction digits"));
      nanos = nanos * 10 + static_cast<std::uint32_t>(s.peek() - '0');
      ++count;
      s.advance();
    }
    if (count == 0) return std::unexpected(s.fault("expected a digit of the fraction"));
    // Scales a short fraction to nanoseconds: .5 reads as 5 and is multiplied by ten eight times,
    // to 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  const char zone = s.peek();
  if (zone == 'Z' || zone == 'z') {
    s.advance();
  } else if (zone == '+' || zone == '-') {
    s.advance();
    KORVEL_ASSIGN_OR_RETURN(const unsigned oh, s.digits(2, "offset hour"));
    KORVEL_TRY(s.literal(':'));
    KORVEL_ASSIGN_OR_RETURN(const unsigned om, s.digits(2, "offset minute"));
    if (oh > 23) return std::unexpected(out_of_range("offset hour", oh));
    if (om > 59) return std::unexpected(out_of_range("offset minute", om));
    offset_seconds = (zone == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::unexpected(s.fault("expected 'Z' or a numeric offset"));
  }
  if (!s.at_end()) return std::unexpected(s.fault("unexpected text after the time zone"));

  // Date and time ranges are checked once the whole shape has matched, so a malformed text is
  // reported as such first. The month comes before the day because days_in_month needs a valid
  // one.
  if (month < 1 || month > 12) return std::unexpected(out_of_range("month", month));
  if (day < 1 || day > days_in_month(year, month)) return std::unexpected(out_of_range("day", day));
  if (hour > 23) return std::unexpected(out_of_range("hour", hour));
  if (minute > 59) return std::unexpected(out_of_range("minute", minute));
  if (second > 59) return std::unexpected(out_of_range("second", second));

  const std::int64_t days = days_from_civil({year, month, day});
  const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // A positive offset means the local clock is ahead of UTC, so it is subtracted:
  // 1970-01-01T00:00:00+01:00 becomes second -3600.
  return Timestamp{local - offset_seconds, nanos};
}

}  // namespace korvel::base
