/*
 * Splits counts of days or microseconds since 1970 into calendar fields and calls the datetime
 * module's classes with them. Both conversions check the year before creating a Python object, and
 * return a new reference, or null with an exception set.
 */
#include "korvel/python/calendar_py.h"

#include <string>

#include "korvel/base/time.h"
#include "korvel/python/py_ref.h"

namespace korvel::python {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Division rounding down, where C++ rounds toward zero: one is taken off when there is a remainder
// and the signs differ, so floor_div(-1, 86400) is -1 and not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool year_in_range(std::int64_t year) {
  // The range datetime itself accepts. Checking it first also makes the callers' narrowing of the
  // year to int lossless.
  if (year >= 1 && year <= 9999) return true;
  PyErr_SetString(PyExc_ValueError, ("date out of range: year " + std::to_string(year) + " is not in 1..9999").c_str());
  return false;
}

}  // namespace

PyObject* datetime_class(const char* name) {
  static PyObject* module = nullptr;
  if (module == nullptr) {
    module = PyImport_ImportModule("datetime");  // kept for the life of the process
    if (module == nullptr) return nullptr;
  }
  return PyObject_GetAttrString(module, name);  // new reference
}

PyObject* date_to_py(std::int64_t days) {
  auto civil = base::civil_from_days(days);
  if (!year_in_range(civil.year)) return nullptr;
  PyRef cls = PyRef::steal(datetime_class("date"));
  if (!cls) return nullptr;
  return PyObject_CallFunction(cls.get(), "iii", static_cast<int>(civil.year), static_cast<int>(civil.month),
                               static_cast<int>(civil.day));
}

PyObject* datetime_to_py(std::int64_t micros) {
  const std::int64_t seconds = floor_div(micros, kMicrosPerSecond);
  // Rounding down keeps both remainders non-negative before 1970: micros = -1 gives seconds -1,
  // micro 999999, days -1 and second_of_day 86399, which is 1969-12-31 23:59:59.999999.
  const std::int64_t micro = micros - seconds * kMicrosPerSecond;
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
  auto civil = base::civil_from_days(days);
  if (!year_in_range(civil.year)) return nullptr;
  PyRef cls = PyRef::steal(datetime_class("datetime"));
  PyRef tz = PyRef::steal(datetime_class("timezone"));
  if (!cls || !tz) return nullptr;
  PyRef utc = PyRef::steal(PyObject_GetAttrString(tz.get(), "utc"));
  if (!utc) return nullptr;
  // The eighth positional argument is tzinfo, so the result is timezone-aware.
  return PyObject_CallFunction(cls.get(), "iiiiiiiO", static_cast<int>(civil.year), static_cast<int>(civil.month),
                               static_cast<int>(civil.day), static_cast<int>(second_of_day / 3600),
                               static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60),
                               static_cast<int>(micro), utc.get());
}

}  // namespace korvel::python
