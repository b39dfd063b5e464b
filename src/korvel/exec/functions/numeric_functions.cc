// Numeric functions: abs, sign, sqrt and the three roundings.
#include <cmath>
#include <cstdint>
#include <limits>

#include "korvel/exec/functions/scalar_function_call.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// The result keeps the kind of its argument: an Integer stays an Integer and a Float a Float.
// Anything else, null included, gives null.
ScalarResult fn_abs(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  if (const auto* i = v.get_if<std::int64_t>()) {
    // The most negative integer has no positive counterpart.
    if (*i == std::numeric_limits<std::int64_t>::min()) return call.fail("integer overflow");
    return RuntimeValue::integer(*i < 0 ? -*i : *i);
  }
  if (const auto* f = v.get_if<double>()) return RuntimeValue::floating(std::fabs(*f));
  return RuntimeValue::null();
}

// The result is an Integer for a Float argument too, so -0.2 gives -1.
ScalarResult fn_sign(ScalarCall& call) {
  const RuntimeValue& v = call.arg(0);
  if (const auto* i = v.get_if<std::int64_t>()) return RuntimeValue::integer(*i > 0 ? 1 : *i < 0 ? -1 : 0);
  // NaN, 0.0 and -0.0 all give 0.
  if (const auto* f = v.get_if<double>()) return RuntimeValue::integer(*f > 0 ? 1 : *f < 0 ? -1 : 0);
  return RuntimeValue::null();
}

// An Integer argument goes through its double; a whole number rounds to itself.
template <double (*Op)(double)>
ScalarResult float_function(ScalarCall& call) {
  // The result is a Float even for an Integer, so ceil of 3 gives 3.0. Integers beyond 2^53 in
  // magnitude may be rounded when they become a double.
  const RuntimeValue& v = call.arg(0);
  if (const auto* f = v.get_if<double>()) return RuntimeValue::floating(Op(*f));
  if (const auto* i = v.get_if<std::int64_t>()) return RuntimeValue::floating(Op(static_cast<double>(*i)));
  return RuntimeValue::null();
}

// The standard functions are overloaded, so these wrappers give float_function one plain double
// function each to take as its template argument. The square root of a negative number is NaN, not
// an error.
double square_root(double x) { return std::sqrt(x); }
double round_up(double x) { return std::ceil(x); }
double round_down(double x) { return std::floor(x); }
// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double x) { return std::round(x); }
constexpr ScalarFunctionEntry kEntries[] = {
    {"abs", ScalarArity::kOne, fn_abs},
    {"sign", ScalarArity::kOne, fn_sign},
    {"sqrt", ScalarArity::kOne, float_function<square_root>},
    {"ceil", ScalarArity::kOne, float_function<round_up>},
    {"floor", ScalarArity::kOne, float_function<round_down>},
    {"round", ScalarArity::kOne, float_function<round_half_away>},
};

}  // namespace

std::span<const ScalarFunctionEntry> numeric_functions() { return kEntries; }

}  // namespace korvel::exec
