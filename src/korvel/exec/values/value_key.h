// Canonical, self-delimiting texts of values and rows: the keys of DISTINCT, grouping and hash
// joins. No key is a proper prefix of another, so concatenated keys still determine their parts,
// and two values of the same kind with the same content give the same text. Keys compare values
// structurally: the integer 1 and the float 1.0 get different keys; both float zeros get one.
#pragma once

#include <string>

#include "korvel/core/runtime_value.h"

namespace korvel::exec {

// Appends the key of `value`: "Z;", "B1"/"B0", "I42;", "F<16 hex bits>;", "S2:ab", "L<n>:<keys>",
// "M<n>:<len>=<key bytes><value key>...", "N<id>;", "R<len>:<type><src>><dst>;", "D<days>;",
// "T<micros>;", "Y<n>:<hex>", "V<n>:<8 hex per element>", "W<8 hex scale>:<n>:<hex codes>",
// "P<n>:<keys>".
void value_key(const core::RuntimeValue& value, std::string& out);
std::string value_key(const core::RuntimeValue& value);

// name "=" value key ";" per binding, in name order; the empty row gives the empty key.
std::string row_key(const core::Row& row);

}  // namespace korvel::exec
