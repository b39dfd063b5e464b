// The text a value contributes to string concatenation and toString.
#pragma once

#include <string>

#include "korvel/core/runtime_value.h"

namespace korvel::exec {

// Null: empty; Bool: true / false; Integer: decimal; Float: the shortest decimal that reads back
// to the same double, never in exponent form and without a trailing ".0" (1, 0.5, -0, NaN, inf,
// -inf, 1e20 written out in full); String: itself; Date: YYYY-MM-DD; DateTime: its UTC instant
// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff]Z; every other value: its debug form.
std::string render_value_text(const core::RuntimeValue& value);
void append_value_text(std::string& out, const core::RuntimeValue& value);

// The Float rule above on its own.
void append_float_text(std::string& out, double value);

}  // namespace korvel::exec
