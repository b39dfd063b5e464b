/*
 * Checks the scalar functions mostly through whole queries: `run_cases` walks a table,
 * `run_return` parses each `RETURN` text and evaluates its first item with the values of
 * `params()`, and the outcome is compared as debug text or as an error message. Tests that need
 * more than a table can express, such as clock readings, error spans or the vector conversion,
 * call `run_return`, `call_scalar_function` or `value_as_vector` directly. The parameter map is
 * shared and const, so the cases can run in any order.
 */
#include "korvel/exec/functions/scalar_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "korvel/base/time.h"
#include "korvel/cypher/parser.h"
#include "korvel/exec/functions/bm25.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/values/vector_value.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

RuntimeValue N() { return RuntimeValue::null(); }
RuntimeValue B(bool b) { return RuntimeValue::boolean(b); }
RuntimeValue I(std::int64_t i) { return RuntimeValue::integer(i); }
RuntimeValue F(double f) { return RuntimeValue::floating(f); }
RuntimeValue S(std::string s) { return RuntimeValue::string(std::move(s)); }
RuntimeValue L(core::RuntimeList l) { return RuntimeValue::list(std::move(l)); }

// Unwraps the parse result without a check, so it is meant for well-formed ids such as the two
// constants below.
core::NodeId id_of(std::string_view text) { return core::NodeId::parse(text).value(); }
constexpr std::string_view kA = "00000000-0000-0000-0000-00000000000a";
constexpr std::string_view kB = "00000000-0000-0000-0000-00000000000b";

// The properties are listed as name, then age, while `keys($a)` expects age before name, so the
// order written here must not show up in results.
RuntimeValue node_a() {
  return RuntimeValue::node({id_of(kA), {"A", "B"}, {{"name", S("ann")}, {"age", I(30)}}});
}
// Has no labels and no properties, which lets the cases tell an empty result from null:
// `labels($b)` is an empty list, but `labels($r)` is null.
RuntimeValue node_b() { return RuntimeValue::node({id_of(kB), {}, {}}); }
// Runs from node a to node b. The expected id texts depend on that direction.
RuntimeValue rel_ab() { return RuntimeValue::rel({"KNOWS", id_of(kA), id_of(kB), {{"since", I(2020)}}}); }

// The parameters the cases refer to: graph values have no literal form.
const core::RuntimeMap& params() {
  // Built once, on the first call, and then shared by the tests that look parameters up. Several
  // entries sit on an edge: date -1 is the day before the epoch, datetime 1 is one microsecond
  // after it, and the 8-bit codes 1, -2, 3 with scale 0.5 stand for 0.5, -1 and 1.5.
  static const core::RuntimeMap p = {
      {"a", node_a()},
      {"b", node_b()},
      {"r", rel_ab()},
      {"path", RuntimeValue::path({node_a(), rel_ab(), node_b()})},
      {"empty_path", RuntimeValue::path({})},
      {"v8", RuntimeValue::vector8({1, -2, 3}, 0.5f)},
      {"vec", RuntimeValue::vector({1.0f, 2.0f})},
      {"bytes", RuntimeValue::bytes({0, 255})},
      {"date", RuntimeValue::date(-1)},
      {"datetime", RuntimeValue::datetime(1)},
      {"nan", F(std::numeric_limits<double>::quiet_NaN())},
      {"inf", F(std::numeric_limits<double>::infinity())},
      {"min_int", I(std::numeric_limits<std::int64_t>::min())},
      {"max_int", I(std::numeric_limits<std::int64_t>::max())},
      {"long_a", S(std::string(40'000, 'a'))},
      {"long_b", S(std::string(30'000, 'b'))},
  };
  return p;
}

// The value of the one item of `RETURN <expression>`, evaluated against an empty row.
EvalResult run_return(std::string_view query) {
  auto statement = cypher::parse_query(query);
  // `ADD_FAILURE` records the failure but does not stop the test, so a value still has to be
  // returned. The null cannot hide the problem even from a case that expects null, because the
  // failure is already recorded.
  if (!statement) {
    ADD_FAILURE() << query << ": " << statement.error().display();
    return RuntimeValue::null();
  }
  // The text must start with a `RETURN` clause that has at least one item; `run_cases` ensures the
  // clause by adding the keyword itself.
  const auto& clause = statement->first.clauses.front();
  return evaluate(clause.as<cypher::Clause::Return>().projection.items.front().expr, {}, params());
}

struct Error {
  std::string message;
};

// One call: the expression after RETURN and the value it gives (compared by debug form, so that
// NaN, -0.0 and the Integer/Float distinction are all checked) or the message it fails with.
struct Case {
  std::string expression;
  std::variant<RuntimeValue, Error> expected;
};

// Runs every case even when some fail, since the checks used here are non-fatal. `SCOPED_TRACE`
// adds the expression to each failure message; without it a failure would not say which row of the
// table it came from.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto got = run_return("RETURN " + c.expression);
    if (const auto* error = std::get_if<Error>(&c.expected)) {
      if (got) {
        ADD_FAILURE() << "expected the error \"" << error->message << "\", got " << got->debug();
      } else {
        // Only the message is compared. Spans are left to the `ErrorsCarryTheSpanOfTheCall` test,
        // so the tables need not spell out offsets.
        EXPECT_EQ(got.error().message_, error->message);
      }
    } else if (!got) {
      ADD_FAILURE() << "unexpected error: " << got.error().message_;
    } else {
      // The variant must hold a value by now, because the `Error` alternative was handled in the
      // first branch.
      EXPECT_EQ(got->debug(), std::get<RuntimeValue>(c.expected).debug());
    }
  }
}

// Names are matched without regard to case and reported in lower case, so `my.Func(1)` is refused
// as `my.func`. An aggregate such as `count` gets the same error as an unknown name when it is
// called as a scalar function. The argument count is checked before nulls are considered:
// `Size(null, null)` is an error, while `size(null)` is null.
TEST(ScalarFunctions, DispatchByLowerCasedNameAndArgumentCount) {
  run_cases({
      {"toUpper('a')", S("A")},
      {"TOLOWER('A')", S("a")},
      {"tolower('A')", S("a")},
      {"foo()", Error{"function `foo` is not supported in v0"}},
      {"FOO(1)", Error{"function `foo` is not supported in v0"}},
      {"my.Func(1)", Error{"function `my.func` is not supported in v0"}},
      {"count(1)", Error{"function `count` is not supported in v0"}},
      {"collect(1)", Error{"function `collect` is not supported in v0"}},
      {"size()", Error{"`size` expects exactly 1 argument"}},
      {"size(1, 2)", Error{"`size` expects exactly 1 argument"}},
      {"Size(null, null)", Error{"`size` expects exactly 1 argument"}},
      {"size(null)", N()},
      {"vector(1, 2)", Error{"`vector` expects exactly 1 argument"}},
      {"toString()", Error{"`tostring` expects exactly 1 argument"}},
  });
}

// A value of the wrong kind mostly gives null here, as with `type` of a node or `keys` of a list.
// `__label_eq` follows its own rules: a null first argument gives null, a first argument that is
// not a node gives false, and a null label or a wrong argument count is an error. Labels are
// compared with their case, so `a` does not match `A`.
TEST(ScalarFunctions, ElementFunctions) {
  // The expected ids are put together from the node ids. `id` of a relationship joins start and
  // end with a colon and leaves out the type, whereas `elementId` puts the type first, in the form
  // `KNOWS-start->end`.
  const std::string a(kA), b(kB);
  // `coalesce` returns its first non-null argument, so `coalesce(null, 2, 3)` is 2; with nothing
  // left to return, or no arguments at all, it is null. Map keys come back sorted: `{b: 1, a: 2}`
  // gives a, b. `__path` accepts any values in any order, which the path cases of the next test
  // use to build irregular paths.
  run_cases({
      {"id($a)", S(a)},
      {"id($r)", S(a + ":" + b)},
      {"elementId($a)", S(a)},
      {"elementId($r)", S("KNOWS-" + a + "->" + b)},
      {"id('x')", N()},
      {"elementid(1)", N()},
      {"type($r)", S("KNOWS")},
      {"type($a)", N()},
      {"labels($a)", L({S("A"), S("B")})},
      {"labels($b)", L({})},
      {"labels($r)", N()},
      {"keys({b: 1, a: 2})", L({S("a"), S("b")})},
      {"keys($a)", L({S("age"), S("name")})},
      {"keys($r)", L({S("since")})},
      {"keys([1])", N()},
      {"properties({b: 1})", RuntimeValue::map({{"b", I(1)}})},
      {"properties($a)", RuntimeValue::map({{"age", I(30)}, {"name", S("ann")}})},
      {"properties($r)", RuntimeValue::map({{"since", I(2020)}})},
      {"properties(null)", N()},
      {"coalesce(null, null)", N()},
      {"coalesce()", N()},
      {"coalesce(null, 2, 3)", I(2)},
      {"__path($a, $r, $b)", RuntimeValue::path({node_a(), rel_ab(), node_b()})},
      {"__path()", RuntimeValue::path({})},
      {"__path(1, 'x')", RuntimeValue::path({I(1), S("x")})},
      {"__label_eq($a, 'A')", B(true)},
      {"__label_eq($a, 'a')", B(false)},
      {"__label_eq($b, 'A')", B(false)},
      {"__label_eq(null, 'A')", N()},
      {"__label_eq(1, 'A')", B(false)},
      {"__label_eq($a, null)", Error{"__label_eq expects (node, string)"}},
      {"__label_eq($a)", Error{"__label_eq expects (node, string)"}},
      {"__label_eq($a, 'A', 'B')", Error{"__label_eq expects (node, string)"}},
  });
}

// Text is measured and reversed by character, not by byte: `héllo` has size 5 although it takes 6
// bytes in UTF-8, and reversing it keeps the `é` whole. On an empty list `head` and `last` give
// null, but `tail` gives an empty list.
TEST(ScalarFunctions, ListAndPathFunctions) {
  // The `length` results equal (elements - 1) / 2 rounded down: three elements give 1, one gives
  // 0, and `__path($a, $r, $b, $r)` gives 3 / 2 = 1, although it holds two relationships. An empty
  // path has no length and gives null. `relationships` skips an element that is not a
  // relationship, such as the 1 in the last case.
  run_cases({
      {"size('héllo')", I(5)},
      {"size('')", I(0)},
      {"size([])", I(0)},
      {"size([1, null])", I(2)},
      {"size({a: 1})", I(1)},
      {"size($vec)", I(2)},
      {"size($v8)", I(3)},
      {"size($bytes)", N()},
      {"size(1)", N()},
      {"length($path)", I(1)},
      {"length($empty_path)", N()},
      {"length(__path($a))", I(0)},
      {"length(__path($a, $r, $b, $r))", I(1)},
      {"head([])", N()},
      {"head([1, 2])", I(1)},
      {"head('ab')", N()},
      {"last([1, 2])", I(2)},
      {"last([])", N()},
      {"tail([])", L({})},
      {"tail([1, 2, 3])", L({I(2), I(3)})},
      {"tail(null)", N()},
      {"reverse([1, 'a', null])", L({N(), S("a"), I(1)})},
      {"reverse('héllo')", S("olléh")},
      {"reverse('')", S("")},
      {"reverse(1)", N()},
      {"nodes($path)", L({node_a(), node_b()})},
      {"relationships($path)", L({rel_ab()})},
      {"nodes([1])", N()},
      {"relationships($empty_path)", L({})},
      {"relationships(__path($a, 1, $b, $r, $a))", L({rel_ab()})},
  });
}

// Both ends are included when the step lands on them: `range(1, 6, 2)` stops at 5 because 7 would
// pass the end. The default step is 1, so `range(5, 1)` is empty. Start and end are type-checked
// before a null decides the result, which makes `range(null, 'x')` an error. The step comes later:
// `range(null, 5, 'x')` is already null.
TEST(ScalarFunctions, Range) {
  // The cap is tested one element above its limit: `range(0, 200000000, 2)` has 200000000 / 2 + 1
  // = 100000001 elements. From the smallest to the largest int64 there are 2^64 elements, a count
  // that wraps to 0 in 64 bits, so the size check must not rely on a plain 64-bit count or that
  // case would slip under the cap.
  run_cases({
      {"range(1, 5)", L({I(1), I(2), I(3), I(4), I(5)})},
      {"range(5, 1)", L({})},
      {"range(5, 1, -2)", L({I(5), I(3), I(1)})},
      {"range(1, 6, 2)", L({I(1), I(3), I(5)})},
      {"range(1, 1)", L({I(1)})},
      {"range(1, 5, 0)", Error{"range(): step must be non-zero"}},
      {"range(null, 5)", N()},
      {"range(1, null)", N()},
      {"range(null, 5, 'x')", N()},
      {"range(1, 5, null)", N()},
      {"range(1, 'x')", Error{"range() expects an integer, got STRING"}},
      {"range(1.0, 'x')", Error{"range() expects an integer, got FLOAT"}},
      {"range(null, 'x')", Error{"range() expects an integer, got STRING"}},
      {"range(1, 5, 1.0)", Error{"range() expects an integer, got FLOAT"}},
      {"range(1)", Error{"range(start, end[, step]) expects two or three integers"}},
      {"range(1, 2, 3, 4)", Error{"range(start, end[, step]) expects two or three integers"}},
      // Generation stops before a value would overflow.
      {"range(9223372036854775807, $max_int)", L({I(std::numeric_limits<std::int64_t>::max())})},
      {"range(9223372036854775806, $max_int, 5)", L({I(9223372036854775806)})},
      {"range($min_int, $min_int, -3)", L({I(std::numeric_limits<std::int64_t>::min())})},
      // Results past the cap are refused before anything is allocated.
      {"range(1, 100000001)", Error{"range(): the result would have more than 100000000 elements"}},
      {"range($min_int, $max_int)", Error{"range(): the result would have more than 100000000 elements"}},
      {"range($max_int, $min_int, -1)", Error{"range(): the result would have more than 100000000 elements"}},
      {"range(0, 200000000, 2)", Error{"range(): the result would have more than 100000000 elements"}},
  });
}

// `abs` of the smallest int64 is an error because 2^63 does not fit, while one more than that
// value gives the largest int64. Halves round away from zero, so 2.5 becomes 3 and -0.5 becomes
// -1. `round`, `ceil` and `floor` return a Float even for an Integer, whereas `sign` returns an
// Integer even for a Float and gives 0 for NaN. Arguments that are not numbers, including booleans
// and numeric text, give null, but `sqrt(-1)` is NaN.
TEST(ScalarFunctions, NumericFunctions) {
  run_cases({
      {"abs(-3)", I(3)},
      {"abs($min_int)", Error{"integer overflow"}},
      {"abs($min_int + 1)", I(std::numeric_limits<std::int64_t>::max())},
      {"abs(-2.5)", F(2.5)},
      {"abs(-0.0)", F(0.0)},
      {"abs('x')", N()},
      {"sign(-5)", I(-1)},
      {"sign(0)", I(0)},
      {"sign(2.5)", I(1)},
      {"sign(-0.0)", I(0)},
      {"sign($nan)", I(0)},
      {"sign(-$inf)", I(-1)},
      {"sign(null)", N()},
      {"sqrt(4)", F(2.0)},
      {"sqrt(2.25)", F(1.5)},
      {"sqrt(-1)", F(std::numeric_limits<double>::quiet_NaN())},
      {"sqrt('4')", N()},
      {"round(2.5)", F(3.0)},
      {"round(-2.5)", F(-3.0)},
      {"round(-0.5)", F(-1.0)},
      {"round(2.4)", F(2.0)},
      {"round(7)", F(7.0)},
      {"ceil(1)", F(1.0)},
      {"ceil(1.1)", F(2.0)},
      {"ceil(-1.5)", F(-1.0)},
      {"floor(-1.5)", F(-2.0)},
      {"floor(1.9)", F(1.0)},
      {"floor(true)", N()},
  });
}

TEST(ScalarFunctions, Conversions) {
  // `toFloat` turns text too large for a double into infinity and text too small into 0.0. In
  // `0.0000001e-400` both the digits and the exponent make the number smaller, so it must also end
  // at zero and not be mistaken for an overflow. Booleans convert to integers but not to floats,
  // and `toBoolean` takes the integers 0 and 1 but not 2 or the float 1.0.
  run_cases({
      {"toString(null)", N()},
      {"toString(1.0)", S("1")},
      {"toString(-0.0)", S("-0")},
      {"toString(0.5)", S("0.5")},
      {"toString(-12)", S("-12")},
      {"toString(true)", S("true")},
      {"toString('é')", S("é")},
      {"toString([1])", S("List([Integer(1)])")},
      {"toString({a: 'x'})", S("Map({\"a\": String(\"x\")})")},
      {"toString($v8)", S("Vector8 { codes: [1, -2, 3], scale: 0.5 }")},
      {"toString($bytes)", S("Bytes([0, 255])")},
      {"toInteger('42')", I(42)},
      {"toInteger(' -7 ')", I(-7)},
      {"toInteger('+7')", I(7)},
      {"toInteger('\u00a07\u3000')", I(7)},
      // Decimal text truncates as the float it reads as would.
      {"toInteger('1.5')", I(1)},
      {"toInteger('2.9')", I(2)},
      {"toInteger(' -2.9 ')", I(-2)},
      {"toInteger('1e3')", I(1000)},
      {"toInteger('1e300')", I(std::numeric_limits<std::int64_t>::max())},
      {"toInteger('inf')", N()},
      {"toInteger('nan')", N()},
      {"toInteger('1.5x')", N()},
      {"toInteger('')", N()},
      {"toInteger('-')", N()},
      {"toInteger('+-1')", N()},
      {"toInteger('9223372036854775807')", I(std::numeric_limits<std::int64_t>::max())},
      {"toInteger('-9223372036854775808')", I(std::numeric_limits<std::int64_t>::min())},
      {"toInteger('9223372036854775808')", N()},
      {"toInteger('-9223372036854775809')", N()},
      {"toInteger(3.9)", I(3)},
      {"toInteger(-3.9)", I(-3)},
      {"toInteger(1e300)", I(std::numeric_limits<std::int64_t>::max())},
      {"toInteger(-1e300)", I(std::numeric_limits<std::int64_t>::min())},
      {"toInteger($nan)", N()},
      {"toInteger(0.0 / 0.0)", N()},
      {"toInteger(1.0 / 0.0)", N()},
      {"toInteger(-1.0 / 0.0)", N()},
      {"toInteger(true)", I(1)},
      {"toInteger(false)", I(0)},
      {"toInteger(5)", I(5)},
      {"toInteger([1])", N()},
      {"toFloat('1e3')", F(1000.0)},
      {"toFloat(' 2.5 ')", F(2.5)},
      {"toFloat('-.5')", F(-0.5)},
      {"toFloat('5.')", F(5.0)},
      {"toFloat('1E-2')", F(0.01)},
      {"toFloat('INF')", F(std::numeric_limits<double>::infinity())},
      {"toFloat('-Infinity')", F(-std::numeric_limits<double>::infinity())},
      {"toFloat('nan')", F(std::numeric_limits<double>::quiet_NaN())},
      {"toFloat('1e400')", F(std::numeric_limits<double>::infinity())},
      {"toFloat('-1e400')", F(-std::numeric_limits<double>::infinity())},
      {"toFloat('1e-400')", F(0.0)},
      {"toFloat('0.0000001e-400')", F(0.0)},
      {"toFloat('abc')", N()},
      {"toFloat('.')", N()},
      {"toFloat('1e')", N()},
      {"toFloat('0x10')", N()},
      {"toFloat('infinit')", N()},
      {"toFloat('')", N()},
      {"toFloat(3)", F(3.0)},
      {"toFloat(true)", N()},
      {"toBoolean(' TRUE ')", B(true)},
      {"toBoolean('False')", B(false)},
      {"toBoolean('yes')", N()},
      {"toBoolean(2)", N()},
      {"toBoolean(1)", B(true)},
      {"toBoolean(0)", B(false)},
      {"toBoolean(1.0)", N()},
      {"toBoolean(false)", B(false)},
  });
}

// Case mapping works on whole strings, not character by character. `ß` grows into `SS`, so the
// result can have more characters than the input, and the last sigma of `ΣΑΣ` takes its word-final
// form `ς` while the first becomes `σ`. `trim` removes Unicode white space such as the em space
// and the next-line character, and text made only of spaces becomes empty, not null.
TEST(ScalarFunctions, CaseMappingAndTrims) {
  run_cases({
      {"toUpper('straße')", S("STRASSE")},
      {"toLower('ÀB')", S("àb")},
      {"toUpper('ǆ')", S("Ǆ")},
      {"toLower('ΣΑΣ')", S("σας")},
      {"toUpper(1)", N()},
      {"trim(' \t a b \n')", S("a b")},
      {"trim('\u00a0\u2003x\u3000\u0085')", S("x")},
      {"trim('\u200bx')", S("\u200bx")},  // a zero-width space is not White_Space
      {"ltrim('  a  ')", S("a  ")},
      {"rtrim('  a  ')", S("  a")},
      {"trim('   ')", S("")},
      {"trim(null)", N()},
  });
}

// Lengths and offsets count characters, and offsets start at 0: `substring('héllo', 1, 2)` is
// `él`. Reaching past the end is allowed and returns what there is, so `substring('hello', 3, 10)`
// is `lo`, but negative numbers are errors.
TEST(ScalarFunctions, LeftRightAndSubstring) {
  // The order of the checks shows where several problems meet. A null string wins over a wrong
  // length type in `left(null, 'x')`. In `substring` a null string wins even over a wrong argument
  // count, as with `substring(null, 1, 2, 3)`, and a null start wins over a negative length.
  run_cases({
      {"left('héllo', 2)", S("hé")},
      {"left('abc', 0)", S("")},
      {"right('héllo', 4)", S("éllo")},
      {"right('abc', 10)", S("abc")},
      {"left('abc', -1)", Error{"left(string, length): length must be non-negative"}},
      {"right('abc', -1)", Error{"right(string, length): length must be non-negative"}},
      {"left(null, 2)", N()},
      {"left('abc', null)", N()},
      {"left(null, 'x')", N()},
      {"left(1, 2)", Error{"left(string, length) expects a string and an integer"}},
      {"left('abc')", Error{"left(string, length) expects a string and an integer"}},
      {"right('abc', 1, 2)", Error{"right(string, length) expects a string and an integer"}},
      {"left('abc', 1.5)", Error{"left(string, length) expects an integer, got FLOAT"}},
      {"substring('hello', 1, 3)", S("ell")},
      {"substring('héllo', 1, 2)", S("él")},
      {"substring('hello', 2)", S("llo")},
      {"substring('hello', 10)", S("")},
      {"substring('hello', 3, 10)", S("lo")},
      {"substring('hello', 1, 0)", S("")},
      {"substring('hello', -1)", Error{"substring(string, start[, length]): start must be non-negative"}},
      {"substring('hello', 1, -1)", Error{"substring(string, start[, length]): length must be non-negative"}},
      {"substring('hello', 'a')", Error{"substring(string, start[, length]) expects an integer, got STRING"}},
      {"substring('hello', 1, 2.0)", Error{"substring(string, start[, length]) expects an integer, got FLOAT"}},
      {"substring(null, 1)", N()},
      {"substring(null)", N()},
      {"substring(null, 1, 2, 3)", N()},
      {"substring('hello', null)", N()},
      {"substring('hello', 1, null)", N()},
      {"substring('hello', null, -1)", N()},
      {"substring('hello')", Error{"substring(string, start[, length]) expects a string and integer offsets"}},
      {"substring()", Error{"substring(string, start[, length]) expects a string and integer offsets"}},
      {"substring(1, 2)", Error{"substring(string, start[, length]) expects a string and integer offsets"}},
  });
}

// `replace` scans from the left without overlaps: in `aaa` the first two letters match `aa`, one
// `a` remains, and the result is `ba`. An empty search matches before each character and at the
// end, so two characters get three insertions and an empty text gets one. `split` keeps empty
// pieces, including the one after a trailing delimiter, but splitting an empty text by an empty
// delimiter gives no pieces.
TEST(ScalarFunctions, ReplaceAndSplit) {
  // The size limit is reached with short inputs: replacing 40,000 letters by 30,000 bytes each
  // would give 1,200,000,000 bytes, above the limit of 1,073,741,824. With an empty search there
  // are 40,001 insertions plus the original letters, 1,200,070,000 bytes in all. A null argument
  // wins over a wrong type, so `split(1, null)` is null while `split(1, ',')` is an error.
  run_cases({
      {"replace('aaa', 'aa', 'b')", S("ba")},
      {"replace('ab', '', '-')", S("-a-b-")},
      {"replace('é', '', '-')", S("-é-")},
      {"replace('', '', '-')", S("-")},
      {"replace('hello', 'l', '')", S("heo")},
      {"replace('a', null, 'b')", N()},
      {"replace(null, 1, 2)", N()},
      {"replace(1, 'a', 'b')", Error{"replace(string, search, replacement) expects three strings"}},
      {"replace('a', 'b')", Error{"replace(string, search, replacement) expects three strings"}},
      // Results that would grow past 1 GiB are refused before anything is built.
      {"replace($long_a, '', $long_b)", Error{"replace(): the result would be longer than 1073741824 bytes"}},
      {"replace($long_a, 'a', $long_b)", Error{"replace(): the result would be longer than 1073741824 bytes"}},
      {"size(replace($long_a, 'a', 'bb'))", I(80'000)},
      {"split('a,b,', ',')", L({S("a"), S("b"), S("")})},
      {"split('a,,b', ',')", L({S("a"), S(""), S("b")})},
      {"split('a::b', '::')", L({S("a"), S("b")})},
      {"split('ab', '')", L({S("a"), S("b")})},
      {"split('hé', '')", L({S("h"), S("é")})},
      {"split('', ',')", L({S("")})},
      {"split('', '')", L({})},
      {"split(null, 1)", N()},
      {"split('a', null)", N()},
      {"split(1, null)", N()},
      {"split('a', 1)", Error{"split(string, delimiter) expects two strings"}},
      {"split(1, ',')", Error{"split(string, delimiter) expects two strings"}},
      {"split('a')", Error{"split(string, delimiter) expects two strings"}},
  });
}

// Days and microseconds since the epoch of the dates used below.
constexpr std::int64_t kMicros20240101 = 1'704'067'200'000'000;

// Dates are counted in days from 1970-01-01 and datetimes in microseconds from its midnight in
// UTC. For instance, 2024-01-01 is 1,704,067,200 / 86,400 = day 19,723, and February 29 comes 59
// days later, at 19,782. Dates need exactly four, two and two digits and a day that exists, so
// 2023-02-29 is refused.
TEST(ScalarFunctions, DateAndDatetimeParsing) {
  const auto dt = [](std::int64_t micros) { return RuntimeValue::datetime(micros); };
  constexpr std::int64_t hour = 3'600'000'000;
  // The message says `datetime()` even for `localdatetime('x')`. A wrong argument type is reported
  // under the called name instead, as the `localDateTime(1)` case shows.
  const auto unparsable = [](std::string text) {
    return Error{"datetime(): could not parse `" + text + "` as an ISO-8601 datetime"};
  };
  // An offset is removed to reach UTC: 10:00 at +02:00 is 08:00, and 08:00 at -01:30 is 09:30.
  // Digits below a microsecond are dropped toward the past, so .1234567 becomes 123,456, and a
  // tenth of a microsecond before the epoch becomes -1, not 0. Text without a zone is read as UTC,
  // but a fraction or a lower-case `t` is accepted only together with a zone. Hour 24, second 60
  // and a ten-digit fraction are refused.
  run_cases({
      {"date('2024-02-29')", RuntimeValue::date(19'782)},
      {"date('1970-01-01')", RuntimeValue::date(0)},
      {"date('1969-12-31')", RuntimeValue::date(-1)},
      {"date('0000-01-01')", RuntimeValue::date(-719'528)},
      {"date('9999-12-31')", RuntimeValue::date(2'932'896)},
      {"date($date)", RuntimeValue::date(-1)},
      {"date(null)", N()},
      {"date('2024-02-30')", Error{"date(): could not parse `2024-02-30` as YYYY-MM-DD"}},
      {"date('2023-02-29')", Error{"date(): could not parse `2023-02-29` as YYYY-MM-DD"}},
      {"date('2024-1-01')", Error{"date(): could not parse `2024-1-01` as YYYY-MM-DD"}},
      {"date(' 2024-01-01')", Error{"date(): could not parse ` 2024-01-01` as YYYY-MM-DD"}},
      {"date('2024-01-01T00:00:00')", Error{"date(): could not parse `2024-01-01T00:00:00` as YYYY-MM-DD"}},
      {"date('12024-01-01')", Error{"date(): could not parse `12024-01-01` as YYYY-MM-DD"}},
      {"date('+2024-01-01')", Error{"date(): could not parse `+2024-01-01` as YYYY-MM-DD"}},
      {"date('')", Error{"date(): could not parse `` as YYYY-MM-DD"}},
      {"date(1)", Error{"date() takes no arguments or a single YYYY-MM-DD string"}},
      {"date($datetime)", Error{"date() takes no arguments or a single YYYY-MM-DD string"}},
      {"date('2024-01-01', 1)", Error{"date() takes no arguments or a single YYYY-MM-DD string"}},
      {"datetime('2024-01-01T10:00:00+02:00')", dt(kMicros20240101 + 8 * hour)},
      {"datetime('2024-01-01 08:00:00')", dt(kMicros20240101 + 8 * hour)},
      {"datetime('2024-01-01T08:00:00')", dt(kMicros20240101 + 8 * hour)},
      {"datetime('2024-01-01t08:00:00z')", dt(kMicros20240101 + 8 * hour)},
      {"datetime('2024-01-01 08:00:00-01:30')", dt(kMicros20240101 + 9 * hour + hour / 2)},
      {"datetime('2024-01-01')", dt(kMicros20240101)},
      {"datetime('2024-01-01T10:00:00.1234567Z')", dt(kMicros20240101 + 10 * hour + 123'456)},
      {"datetime('2024-01-01T00:00:00.5Z')", dt(kMicros20240101 + 500'000)},
      {"datetime('1969-12-31T23:59:59.9999999Z')", dt(-1)},
      {"localdatetime('2024-01-01')", dt(kMicros20240101)},
      {"datetime($datetime)", dt(1)},
      {"datetime(null)", N()},
      {"datetime('2024-01-01T08:00')", unparsable("2024-01-01T08:00")},
      {"datetime('2024-01-01T24:00:00')", unparsable("2024-01-01T24:00:00")},
      {"datetime('2024-01-01T23:59:60Z')", unparsable("2024-01-01T23:59:60Z")},
      {"datetime('2024-01-01T08:00:00.5')", unparsable("2024-01-01T08:00:00.5")},
      {"datetime('2024-01-01t08:00:00')", unparsable("2024-01-01t08:00:00")},
      {"datetime('2024-01-01T00:00:00.1234567890Z')", unparsable("2024-01-01T00:00:00.1234567890Z")},
      {"datetime('2024-01-01 ')", unparsable("2024-01-01 ")},
      {"localdatetime('x')", unparsable("x")},
      {"datetime(1)", Error{"datetime() takes no arguments or a single ISO-8601 string"}},
      {"localDateTime(1)", Error{"localdatetime() takes no arguments or a single ISO-8601 string"}},
      {"datetime($date)", Error{"datetime() takes no arguments or a single ISO-8601 string"}},
      {"datetime('a', 'b')", Error{"datetime() takes no arguments or a single ISO-8601 string"}},
      {"timestamp(1)", Error{"timestamp() takes no arguments"}},
  });
}

// A date or date-time as text is the ISO text its constructor reads back to the same value.
TEST(ScalarFunctions, TemporalValuesAsTextReadBackThroughTheirConstructors) {
  struct Temporal {
    std::string value;  // an expression giving the value
    std::string text;   // its toString
    // Name of the function that has to read the text back. It cannot always be taken from `value`,
    // since the last case is a bare parameter.
    std::string constructor;
  };
  // The expected texts are in UTC and end in `Z`, so the original offset is lost but the instant
  // is kept. The fraction has no digits when it is zero, three when milliseconds are enough (.5
  // becomes .500) and six otherwise.
  const Temporal cases[] = {
      {"date('2013-03-01')", "2013-03-01", "date"},
      {"date('1970-01-01')", "1970-01-01", "date"},
      {"date('1969-12-31')", "1969-12-31", "date"},
      {"date('0000-01-01')", "0000-01-01", "date"},
      {"date('9999-12-31')", "9999-12-31", "date"},
      {"datetime('2024-01-01T10:00:00+02:00')", "2024-01-01T08:00:00Z", "datetime"},
      {"datetime('2024-01-01')", "2024-01-01T00:00:00Z", "datetime"},
      {"datetime('2024-01-01T00:00:00.5Z')", "2024-01-01T00:00:00.500Z", "datetime"},
      {"datetime('2024-01-01T10:00:00.1234567Z')", "2024-01-01T10:00:00.123456Z", "datetime"},
      {"datetime('1969-12-31T23:59:59.9999999Z')", "1969-12-31T23:59:59.999999Z", "datetime"},
      {"localdatetime('0000-01-01 00:00:00')", "0000-01-01T00:00:00Z", "localdatetime"},
      {"$datetime", "1970-01-01T00:00:00.000001Z", "datetime"},
  };
  std::vector<Case> table;
  for (const Temporal& c : cases) {
    table.push_back({"toString(" + c.value + ")", S(c.text)});
    // The comparison happens inside the query, giving for example
    // `date(toString(date('1970-01-01'))) = date('1970-01-01')`, which must be true.
    table.push_back({c.constructor + "(toString(" + c.value + ")) = " + c.value, B(true)});
    // Concatenation renders the value the same way, on either side.
    table.push_back({"'at ' + " + c.value, S("at " + c.text)});
    table.push_back({c.value + " + '!'", S(c.text + "!")});
  }
  table.push_back({"toString($date)", S("1969-12-31")});
  // Inside a list a value keeps its debug form.
  table.push_back({"toString([date('1970-01-02')])", S("List([Date(1)])")});
  run_cases(table);
}

// The expected values cannot be fixed in advance, so the clock is read before and after the four
// calls and each result has to fall between the two readings. This relies on the clock not being
// set back during the test.
TEST(ScalarFunctions, ClockFunctionsReadTheUtcClock) {
  const auto micros_now = [] {
    const auto t = base::Timestamp::now();
    return t.seconds * 1'000'000 + t.nanos / 1000;
  };
  const std::int64_t before = micros_now();
  const auto date = call_scalar_function("date", {}, {});
  const auto datetime = call_scalar_function("datetime", {}, {});
  const auto local = call_scalar_function("localdatetime", {}, {});
  const auto timestamp = call_scalar_function("timestamp", {}, {});
  const std::int64_t after = micros_now();
  // Stops the test if a call failed, because the lines below dereference all four results.
  ASSERT_TRUE(date && datetime && local && timestamp);

  const std::int32_t day = date->get_if<core::DateValue>()->days_;
  // The date may belong to either reading, since midnight in UTC can pass between them.
  // 86,400,000,000 is the number of microseconds in a day.
  EXPECT_TRUE(day == before / 86'400'000'000 || day == after / 86'400'000'000);
  for (const auto* v : {&*datetime, &*local}) {
    const std::int64_t micros = v->get_if<core::DateTimeValue>()->micros_;
    EXPECT_GE(micros, before);
    EXPECT_LE(micros, after);
  }
  // `timestamp` counts milliseconds, so the bounds are cut to milliseconds too. If the clock stood
  // at 5,999 microseconds throughout, the result would be 5, and an uncut lower bound of 5.999
  // would wrongly reject it.
  const std::int64_t millis = *timestamp->get_if<std::int64_t>();
  EXPECT_GE(millis, before / 1000);
  EXPECT_LE(millis, after / 1000);
}

// The similarity functions accept lists, float vectors and 8-bit vectors, while `vector` refuses
// the 8-bit kind. A null argument wins over a wrong type in the other one, so `dot_product(null,
// 'x')` is null. Positions in the messages count from 0: in `[1, 'a']` the text is at index 1.
TEST(ScalarFunctions, Vectors) {
  const auto V = [](core::FloatVector v) { return RuntimeValue::vector(std::move(v)); };
  // The dot product of two empty vectors is -0.0, and the debug form tells it from 0.0, so a sum
  // that starts at 0.0 would fail this case. For `$v8` the codes are scaled first: 0.5, -1 and 1.5
  // times 2 add up to 1 - 2 + 3 = 2. Cosine similarity with a zero or empty vector is null, as a
  // zero length leaves nothing to divide by.
  run_cases({
      {"vector([1, 2.5])", V({1.0f, 2.5f})},
      {"vector([])", V({})},
      {"vector($vec)", V({1.0f, 2.0f})},
      {"vector(null)", N()},
      {"vector([1, 'a'])", Error{"vector() requires numeric elements; got STRING at index 1"}},
      {"vector([null])", Error{"vector() requires numeric elements; got NULL at index 0"}},
      {"vector($v8)", Error{"vector() requires a list of numbers; got VECTOR"}},
      {"vector('x')", Error{"vector() requires a list of numbers; got STRING"}},
      {"dot_product([1, 2], [3, 4])", F(11.0)},
      {"dot_product([], [])", F(-0.0)},
      {"dot_product($v8, [2, 2, 2])", F(1.0 - 2.0 + 3.0)},
      {"dot_product($vec, vector([1, 1]))", F(3.0)},
      {"euclidean_distance([0, 0], [3, 4])", F(5.0)},
      {"cosine_similarity([1, 0], [0, 0])", N()},
      {"cosine_similarity([], [])", N()},
      {"cosine_similarity([1, 0], [2, 0])", F(1.0)},
      {"cosine_similarity([1, 0], [-1, 0])", F(-1.0)},
      {"dot_product([1], [1, 2])", Error{"dot_product: vectors must have the same dimension (1 vs 2)"}},
      {"euclidean_distance([1, 2], [1])", Error{"euclidean_distance: vectors must have the same dimension (2 vs 1)"}},
      {"dot_product(null, 'x')", N()},
      {"dot_product([1], null)", N()},
      {"dot_product([1], 'x')", Error{"dot_product requires vectors; got STRING"}},
      {"cosine_similarity(1, [1])", Error{"cosine_similarity requires vectors; got INTEGER"}},
      {"dot_product([1, true], [1, 1])", Error{"dot_product: vector elements must be numeric; got BOOLEAN at index 1"}},
      {"dot_product([1])", Error{"`dot_product` expects exactly 2 vectors"}},
      {"Cosine_Similarity([1], [1], [1])", Error{"`cosine_similarity` expects exactly 2 vectors"}},
  });
}

// A null input is a success that holds no vector, which is why the first check unwraps the result
// and then compares it with `nullopt`. The codes 2 and -4 at scale 0.25 become 0.5 and -1. The
// last check shows that the caller's name opens the message and that the span is passed through.
TEST(ScalarFunctions, ValueAsVector) {
  EXPECT_EQ(value_as_vector(N(), "f").value(), std::nullopt);
  EXPECT_EQ(value_as_vector(RuntimeValue::vector8({2, -4}, 0.25f), "f").value(), (core::FloatVector{0.5f, -1.0f}));
  EXPECT_EQ(value_as_vector(L({I(1), F(0.5)}), "f").value(), (core::FloatVector{1.0f, 0.5f}));
  EXPECT_EQ(value_as_vector(S("x"), "search.vector", {3, 9}).error(),
            (EvalError{"search.vector requires vectors; got STRING", {3, 9}}));
}

// In these cases a query word found tf times in a document of n words adds tf * 2.5 / (tf + 1.5 *
// (0.25 + 0.75 * n / 120)). For one `cat` among three words that is 2.5 / 1.403125, about 1.78. A
// word repeated in the query counts once, and case and punctuation do not matter.
TEST(ScalarFunctions, Bm25) {
  // The comparison by debug text has no tolerance, so the expected formulas have to round to the
  // same double as the function does; regrouping them may break a case. No matching words gives
  // 0.0, not null, and a null argument wins over a wrong type.
  run_cases({
      {"bm25('the cat sat', 'cat cat dog')", F(2.5 / (1 + 1.5 * (0.25 + 0.75 * 3 / 120)))},
      {"bm25('cat cat dog', 'cat')", F(2 * 2.5 / (2 + 1.5 * (0.25 + 0.75 * 3 / 120)))},
      {"bm25('Cat, dog!', 'CAT dog')", F(2 * (2.5 / (1 + 1.5 * (0.25 + 0.75 * 2 / 120))))},
      {"bm25('', 'x')", F(0.0)},
      {"bm25('x', '...')", F(0.0)},
      {"bm25('x', 'y')", F(0.0)},
      {"bm25(null, 1)", N()},
      {"bm25('a', null)", N()},
      {"bm25('a', 1)", Error{"bm25(document, query) expects two strings"}},
      {"bm25('a')", Error{"bm25(document, query) expects two strings"}},
  });
}

// Spans are offsets into the query text with the end excluded. After `RETURN` and two spaces the
// call starts at 8, and its ten characters end at 18. In the nested case the error carries the
// span of the inner `foo()`, 13 to 18, and not that of `head`, which starts at 7.
TEST(ScalarFunctions, ErrorsCarryTheSpanOfTheCall) {
  const auto got = run_return("RETURN  size(1, 2)");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().span_, (cypher::Span{8, 18}));
  const auto nested = run_return("RETURN head([foo()])");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), (EvalError{"function `foo` is not supported in v0", {13, 18}}));
}

}  // namespace
}  // namespace korvel::exec
