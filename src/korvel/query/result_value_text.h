// The text a result value has in a text column of Arrow output: the form a column takes when its
// values have no one Arrow type (an integer in one row and a text in another).
#pragma once

#include <string>

#include "korvel/core/runtime_value.h"

namespace korvel::query {

// A string is itself. A date is YYYY-MM-DD, a datetime RFC 3339 in UTC
// (2024-05-06T07:08:09.123456Z), a byte string its base64. Any other value is compact JSON of the
// Python value `rows()` gives: numbers as they are (a float always with a fraction or exponent,
// and NaN, Infinity, -Infinity where it is not finite, as Python's json module reads them),
// booleans and null as JSON's, lists, vectors and paths as arrays, maps as objects, a node as
// {"_kind":"node","id",...,"label","labels","properties"} and a relationship as
// {"_kind":"rel","edge_type","src","dst","properties"}; inside them, texts, dates, datetimes and
// byte strings are JSON strings of the forms above. `value` must not be null.
void append_result_value_text(std::string& out, const core::RuntimeValue& value);

}  // namespace korvel::query
