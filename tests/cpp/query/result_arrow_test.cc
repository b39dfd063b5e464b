// Result columns as Arrow arrays: the type pyarrow would infer from the Python values, or none
// where pyarrow has to judge the values itself.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "korvel/query/result_arrow.h"

namespace korvel::query {
namespace {

using core::RuntimeValue;
using V = RuntimeValue;

// Builds rows that hold a column "c", converts that column to an Arrow array and compares its
// type, length and printed values with a table of cases. A case with a null type expects no array
// at all. The printed form is flattened to one line first, so that an expectation is a short
// string.
std::vector<core::Row> column_rows(std::vector<std::optional<V>> cells) {
  std::vector<core::Row> rows;
  for (auto& cell : cells) {
    core::Row row;
    row.emplace("other", V::integer(0));
    // An empty optional leaves the row without "c", unlike a cell that holds V::null(); both must
    // become an Arrow null. "other" gives even such a row a binding that the conversion has to
    // ignore.
    if (cell) row.emplace("c", std::move(*cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Case {
  const char* what;
  std::vector<std::optional<V>> cells;
  std::shared_ptr<arrow::DataType> type;  // null: left to pyarrow
  std::string values;                     // the array's ToString() on one line
};

// The lines of ToString() joined, without their indentation.
std::string one_line(const std::string& s) {
  std::string out;
  // Starts true so that the first line loses its indentation too. Only spaces at the start of a
  // line are dropped: "[\n  1.5,\n  -0\n]" becomes "[1.5,-0]", while the space between a date and
  // its time stays.
  bool line_start = true;
  for (char c : s) {
    if (c == '\n') {
      line_start = true;
    } else if (!(line_start && c == ' ')) {
      line_start = false;
      out += c;
    }
  }
  return out;
}

TEST(ResultArrow, EachValueKind) {
  const auto utc = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  // Some expectations need arithmetic. The vector8 case multiplies each code by the scale, so {2,
  // -1} with 0.5 reads [1,-0.5]. 2^53 + 1 is 9007199254740993, which a double cannot hold exactly,
  // so next to a float it turns the column into text, whereas 2 next to 0.5 gives float64. A
  // datetime counts microseconds, so 1500000 is 1.5 seconds after the epoch.
  const Case cases[] = {
      {"no rows", {}, arrow::null(), "0 nulls"},
      {"all unbound or null", {std::nullopt, V::null()}, arrow::null(), "2 nulls"},
      {"bool", {V::boolean(true), std::nullopt, V::boolean(false)}, arrow::boolean(), "[true,null,false]"},
      {"integer", {V::integer(-5), V::null(), V::integer(1LL << 62)}, arrow::int64(), "[-5,null,4611686018427387904]"},
      {"float", {V::floating(1.5), V::floating(-0.0)}, arrow::float64(), "[1.5,-0]"},
      {"ints with floats", {V::integer(2), V::floating(0.5)}, arrow::float64(), "[2,0.5]"},
      {"string", {V::string("a"), V::string("\xc3\xa9")}, arrow::utf8(), "[\"a\",\"\xc3\xa9\"]"},
      {"bytes", {V::bytes(core::ByteString{1, 2})}, arrow::binary(), "[0102]"},
      {"date", {V::date(0), V::date(-1)}, arrow::date32(), "[1970-01-01,1969-12-31]"},
      {"datetime", {V::datetime(1500000)}, utc, "[1970-01-01 00:00:01.500000Z]"},
      {"vectors", {V::vector({0.5f, 1.0f}), V::vector8({2, -1}, 0.5f)}, arrow::list(arrow::float64()),
       "[[0.5,1],[1,-0.5]]"},
      {"list of strings", {V::list({V::string("a"), V::null()}), V::list({})}, arrow::list(arrow::utf8()),
       "[[\"a\",null],[]]"},
      {"list of numbers", {V::list({V::integer(1), V::floating(2.5)})}, arrow::list(arrow::float64()), "[[1,2.5]]"},
      // Kinds mixed in one column: each value's text.
      {"int and string", {V::integer(1), V::string("a")}, arrow::utf8(), "[\"1\",\"a\"]"},
      {"int past 2^53 with float", {V::integer((1LL << 53) + 1), V::floating(1.0)}, arrow::utf8(),
       "[\"9007199254740993\",\"1.0\"]"},
      {"bool and int", {V::boolean(true), V::integer(1)}, arrow::utf8(), "[\"true\",\"1\"]"},
      {"list and scalar", {V::list({V::integer(1)}), V::integer(1)}, arrow::utf8(), "[\"[1]\",\"1\"]"},
      // Left to pyarrow: values it refuses or widens, nested and structured values.
      {"date past year 9999", {V::date(3000000)}, nullptr, ""},
      {"empty vectors", {V::vector({})}, nullptr, ""},
      {"empty lists only", {V::list({})}, nullptr, ""},
      {"nested lists", {V::list({V::list({V::integer(1)})})}, nullptr, ""},
      {"map", {V::map({{"a", V::integer(1)}})}, nullptr, ""},
      {"node", {V::node(core::NodeValue{})}, nullptr, ""},
      {"rel", {V::rel(core::RelValue{})}, nullptr, ""},
      {"path", {V::path({V::node(core::NodeValue{})})}, nullptr, ""},
      {"text not UTF-8", {V::string("\xff")}, nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto rows = column_rows(c.cells);
    const auto array = result_column_to_arrow(rows, "c");
    if (c.type == nullptr) {
      EXPECT_EQ(array, nullptr) << c.what;
      continue;
    }
    // Ends the test on a missing array, because the checks below dereference it.
    ASSERT_NE(array, nullptr) << c.what;
    EXPECT_TRUE(array->type()->Equals(*c.type)) << c.what << ": " << array->type()->ToString();
    EXPECT_EQ(array->length(), static_cast<std::int64_t>(c.cells.size())) << c.what;
    // Checks the array's inner consistency, such as offsets and UTF-8 content, which a matching
    // printout would not prove.
    EXPECT_TRUE(array->ValidateFull().ok()) << c.what;
    EXPECT_EQ(one_line(array->ToString()), c.values) << c.what;
  }
}

TEST(ResultArrow, ColumnNobodyBindsIsNull) {
  // The single row binds "other" and "c" but not "missing". The result is an array of one null,
  // not a null pointer, so an unbound column is not mistaken for one left to pyarrow.
  const auto rows = column_rows({V::integer(1)});
  const auto array = result_column_to_arrow(rows, "missing");
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->type_id(), arrow::Type::NA);
  EXPECT_EQ(array->length(), 1);
}

}  // namespace
}  // namespace korvel::query
