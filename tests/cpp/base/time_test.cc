/*
 * Checks the conversions between timestamps, RFC 3339 text and calendar days, mostly through
 * tables of exact cases. The parsing test prints its results with format_rfc3339, so it leans on
 * the formatting table being right. Refused texts are judged by the error's description. The
 * calendar test works below the text layer, on day numbers counted from 1970-01-01, and the clock
 * test reads the real time.
 */
#include "korvel/base/time.h"

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

// The fraction is the shortest group of three digits that loses nothing: 500'000'000 prints .500,
// 123'456'000 prints .123456, and a single nanosecond needs nine digits.
TEST(Rfc3339, FormatsUtcWithTheFewestFractionDigitsOfThreeSixOrNine) {
  struct Case {
    Timestamp t;
    std::string_view text;
  };
  // Nanos count forward from the second even before 1970, so {-1, 500'000'000} is half a second
  // before the epoch and prints 23:59:59.500. A year past 9999 gains a plus sign, and a year below
  // zero a minus.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1'700'000'000, 120'000'000}, "2023-11-14T22:13:20.120Z"},
      {{1'700'000'000, 500'000'000}, "2023-11-14T22:13:20.500Z"},
      {{1'700'000'000, 123'456'000}, "2023-11-14T22:13:20.123456Z"},
      {{1'700'000'000, 1}, "2023-11-14T22:13:20.000000001Z"},
      {{1'700'000'000, 999'999'999}, "2023-11-14T22:13:20.999999999Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{951'782'400, 0}, "2000-02-29T00:00:00Z"},
      {{-62'135'596'800, 0}, "0001-01-01T00:00:00Z"},
      {{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
      {{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
      {{-62'167'219'201, 0}, "-0001-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.text) << c.t.seconds;
}

TEST(Rfc3339, ParsesAnyOffsetAndConvertsToUtc) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  // The offset is subtracted to reach UTC: 17:43:20.5-04:30 becomes 22:13:20.500. This can change
  // the day or the year, and can carry a four-digit year to +10000.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {"2023-11-15T00:13:20+02:00", "2023-11-14T22:13:20Z"},
      {"2023-11-14t17:43:20.5-04:30", "2023-11-14T22:13:20.500Z"},
      {"2023-11-14 22:13:20.1234567z", "2023-11-14T22:13:20.123456700Z"},
      {"2023-11-14T22:13:20.000000000Z", "2023-11-14T22:13:20Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"1970-01-01T00:00:00-00:01", "1970-01-01T00:01:00Z"},
      {"2000-02-29T23:59:59.999999999+23:59", "2000-02-29T00:00:59.999999999Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59-23:59", "+10000-01-01T23:58:59Z"},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    // Stops on a refused text, because the lines below dereference the result.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().describe();
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.text;
    EXPECT_LT(t->nanos, kNanosPerSecond);
  }
}

TEST(Rfc3339, RefusesMalformedTextAndImpossibleDates) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Positions are byte offsets from zero: in +0100 the sign is byte 19 and the hour bytes 20 and
  // 21, so the missing colon is reported at 22. 1900 is no leap year by the century rule, and a
  // leap second is refused.
  const Case cases[] = {
      {"", "expected a digit of the year at byte 0, found the end of the text"},
      {"2023-02-30T00:00:00Z", "day 30 out of range"},
      {"2023-02-29T00:00:00Z", "day 29 out of range"},
      {"1900-02-29T00:00:00Z", "day 29 out of range"},
      {"2023-04-31T00:00:00Z", "day 31 out of range"},
      {"2023-00-10T00:00:00Z", "month 0 out of range"},
      {"2023-13-10T00:00:00Z", "month 13 out of range"},
      {"2023-01-00T00:00:00Z", "day 0 out of range"},
      {"2023-01-01T24:00:00Z", "hour 24 out of range"},
      {"2023-01-01T23:60:00Z", "minute 60 out of range"},
      {"2023-01-01T23:59:60Z", "second 60 out of range"},
      {"2023-01-01T00:00:00+24:00", "offset hour 24 out of range"},
      {"2023-01-01T00:00:00+01:60", "offset minute 60 out of range"},
      {"2023-01-01T00:00:00", "expected 'Z' or a numeric offset at byte 19, found the end"},
      {"2023-01-01T00:00:00+0100", "expected ':' at byte 22"},
      {"2023-01-01T00:00:00.Z", "expected a digit of the fraction at byte 20, found 'Z'"},
      {"2023-01-01T00:00:00.1234567890Z", "more than 9 fraction digits at byte 29"},
      {"2023-01-01T00:00:00Z ", "unexpected text after the time zone at byte 20"},
      {" 2023-01-01T00:00:00Z", "expected a digit of the year at byte 0, found ' '"},
      {"2023-01-01_00:00:00Z", "expected 'T' between date and time at byte 10, found '_'"},
      {"2023-1-01T00:00:00Z", "expected a digit of the month at byte 6, found '-'"},
      {"+2023-01-01T00:00:00Z", "expected a digit of the year at byte 0, found '+'"},
      {"2023-01-01T00:00:00\xc2\xa0", "at byte 19, found byte 0xc2"},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_NE(t.error().describe().find(c.message), std::string::npos) << c.text << " -> " << t.error().describe();
  }
}

TEST(CivilCalendar, DayNumbersRoundTripAcrossEras) {
  EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(days_from_civil({2000, 3, 1}), 11017);
  EXPECT_EQ(days_from_civil({1, 1, 1}), -719162);
  EXPECT_EQ(days_from_civil({9999, 12, 31}), 2932896);
  // The range runs from before year 0 to beyond 9999, and the step of 997 days keeps landing on
  // different days of the year.
  for (std::int64_t d = -800'000; d <= 3'000'000; d += 997) {
    const CivilDate c = civil_from_days(d);
    ASSERT_GE(c.month, 1u);
    ASSERT_LE(c.day, days_in_month(c.year, c.month));
    ASSERT_EQ(days_from_civil(c), d);
  }
}

TEST(Rfc3339, FormattedTextParsesBackToTheSameInstant) {
  // The large samples stay within years 1 to 9999, since the parser refuses the leading plus sign
  // that format_rfc3339 writes after that.
  const Timestamp samples[] = {Timestamp::now(), {-62'135'596'800, 7}, {253'402'300'799, 999'000'000}, {42, 1000}};
  for (const Timestamp& t : samples) EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
}

TEST(Clock, NowIsUtcWithNanosInRange) {
  const Timestamp a = Timestamp::now();
  const Timestamp b = Timestamp::now();
  EXPECT_LE(a, b);
  EXPECT_LT(a.nanos, kNanosPerSecond);
  EXPECT_GT(a.seconds, 1'600'000'000);  // after 2020: the clock is the Unix epoch clock
}

}  // namespace
}  // namespace korvel::base
