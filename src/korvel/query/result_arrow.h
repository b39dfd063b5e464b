// The columns of a query result as Arrow arrays, built in C++ from the runtime values. A column
// gets exactly the array pyarrow.array would build from the column's Python values (int64,
// double, bool, string, binary, date32, timestamp[us, UTC], lists of those, null). A column
// whose values pyarrow would judge in a way not reproduced here (kinds mixed, maps, nodes,
// relationships, paths, values past Python's range) gives none: the caller builds it from the
// Python values, and pyarrow infers the type or raises its own error.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "korvel/core/runtime_value.h"

namespace arrow {
class Array;
}

namespace korvel::query {

// The cells of `column` over `rows`, a row that does not bind it giving a null.
std::shared_ptr<arrow::Array> result_column_to_arrow(std::span<const core::Row> rows, std::string_view column);

}  // namespace korvel::query
