// The columns of a query result as Arrow arrays, built in C++ from the runtime values. A column
// gets exactly the array pyarrow.array would build from the column's Python values (int64,
// double, bool, string, binary, date32, timestamp[us, UTC], lists of those, null). A column whose
// values have no one Arrow type (kinds mixed, other than integers beside floats a double holds
// exactly and texts beside byte strings; lists whose elements mix kinds) becomes a string column
// of each value's text
// (result_value_text.h), nulls staying null. A column whose values pyarrow would judge in a way
// not reproduced here (maps, nodes, relationships, paths, nested lists, values past Python's
// range) gives none: the caller builds it from the Python values, and where pyarrow finds no one
// type for those either, asks for the text column.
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

// The cells of `column` as a string column of each value's text; none when a text is not UTF-8.
std::shared_ptr<arrow::Array> result_column_to_text(std::span<const core::Row> rows, std::string_view column);

}  // namespace korvel::query
