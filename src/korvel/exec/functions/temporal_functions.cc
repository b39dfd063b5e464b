// date, datetime (alias localdatetime) and timestamp: the clock without arguments, strict text
// parsing with one.
#include <fmt/format.h>

#include <cstdint>

#include "korvel/base/time.h"
#include "korvel/exec/functions/scalar_function_call.h"
#include "korvel/exec/values/temporal_text.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Microseconds of the UTC wall clock; a clock set before 1970 reads as the epoch.
std::int64_t clock_micros() {
  const base::Timestamp now = base::Timestamp::now();
  if (now.seconds < 0) return 0;
  // The nanoseconds are cut to whole microseconds, not rounded: 1 second and 2,500,999 nanoseconds
  // give 1,002,500.
  return now.seconds * 1'000'000 + now.nanos / 1000;
}

ScalarResult fn_date(ScalarCall& call) {
  // The division gives whole days since 1970-01-01, so 172,800,000,001 microseconds are day 2. It
  // rounds down because clock_micros is never negative.
  if (call.count() == 0) return RuntimeValue::date(static_cast<std::int32_t>(clock_micros() / kMicrosPerDay));
  if (call.count() == 1) {
    RuntimeValue& v = call.arg(0);
    // Null and a value that is already a date pass through unchanged.
    if (v.is_null() || v.kind() == core::RuntimeKind::Date) return std::move(v);
    if (const auto* text = v.get_if<std::string>()) {
      if (const auto days = parse_date_text(*text)) return RuntimeValue::date(*days);
      return call.fail(fmt::format("date(): could not parse `{}` as YYYY-MM-DD", *text));
    }
  }
  // Reached with two or more arguments, and with a single one of another kind, such as an Integer
  // or a DateTime.
  return call.fail("date() takes no arguments or a single YYYY-MM-DD string");
}

// datetime and localdatetime alike: no local time zone is applied.
ScalarResult fn_datetime(ScalarCall& call) {
  if (call.count() == 0) return RuntimeValue::datetime(clock_micros());
  if (call.count() == 1) {
    RuntimeValue& v = call.arg(0);
    // A Date is not widened to a datetime: it falls through to the error at the end.
    if (v.is_null() || v.kind() == core::RuntimeKind::DateTime) return std::move(v);
    if (const auto* text = v.get_if<std::string>()) {
      if (const auto micros = parse_datetime_text(*text)) return RuntimeValue::datetime(*micros);
      return call.fail(fmt::format("datetime(): could not parse `{}` as an ISO-8601 datetime", *text));
    }
  }
  // Two names share this function, so the message takes the one that was called: localdatetime(1)
  // reports localdatetime().
  return call.fail(fmt::format("{}() takes no arguments or a single ISO-8601 string", call.name_));
}

// The result is a plain Integer of milliseconds since 1970: 1,234,567 microseconds give 1234.
ScalarResult fn_timestamp(ScalarCall& call) {
  if (call.count() != 0) return call.fail("timestamp() takes no arguments");
  return RuntimeValue::integer(clock_micros() / 1000);
}

// Every entry checks its own count, because a call without arguments is valid for each of them.
constexpr ScalarFunctionEntry kEntries[] = {
    {"date", ScalarArity::kOwn, fn_date},
    {"datetime", ScalarArity::kOwn, fn_datetime},
    {"localdatetime", ScalarArity::kOwn, fn_datetime},
    {"timestamp", ScalarArity::kOwn, fn_timestamp},
};

}  // namespace

std::span<const ScalarFunctionEntry> temporal_functions() { return kEntries; }

}  // namespace korvel::exec
