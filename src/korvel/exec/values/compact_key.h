// Binary keys of values for hashing: DISTINCT inside aggregates and grouping. Two values get equal
// compact keys exactly when they get equal `value_key` texts, and every compact key is
// self-delimiting, so a concatenation of keys is equal exactly when its parts are. The common
// scalar kinds (null, booleans, integers, floats, dates, datetimes, strings, nodes) take a tag
// and their raw payload; the other kinds carry their `value_key` text behind a length.
//
// The keys have no useful order: where groups come out in key order, that is the order of the
// `value_key` texts, made once per group.
#pragma once

#include <string>

#include "korvel/core/runtime_value.h"

namespace korvel::exec {

void append_compact_key(const core::RuntimeValue& value, std::string& out);

}  // namespace korvel::exec
