/*
 * Checks expression evaluation from query text to printed result. Each table row goes through
 * eval_text with a fixture row and fixture parameters, and the debug form of the value, or the
 * error message, is compared as a string, so Integer(1) and Float(1.0) count as different results.
 * Most tests are such tables run by expect_cases. Two tests also install scoped state, a regex
 * cache or a pattern probe, which has to stay alive while their tables run.
 */
#include "korvel/exec/expressions/evaluate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_fixture.h"
#include "korvel/exec/values/regex_match.h"

namespace korvel::exec {
namespace {

using testing::eval_text;
using testing::fixture_params;
using testing::fixture_row;

struct Case {
  std::string text;
  std::string expected;  // debug form, or "error: <message>"
};

// The row and parameters are built once per call and shared by the cases in the table. A mismatch
// is reported with its query text and the remaining cases still run.
void expect_cases(const std::vector<Case>& cases) {
  const auto row = fixture_row();
  const auto params = fixture_params();
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.text, row, params), c.expected) << c.text;
}

// A false decides AND and a true decides OR, whatever stands on the other side; otherwise a null
// operand makes the result null. XOR has no deciding operand, so null XOR anything is null. An
// operand that is not a boolean behaves like null, which is why `1 AND true` and `NOT 1` give Null
// and not a type error.
TEST(Evaluate, ThreeValuedLogic) {
  // `nothing` is bound in the fixture row to null and can be tested with IS NULL, while `y` is not
  // bound at all and is an error even beside a deciding true.
  expect_cases({
      {"null AND false", "Bool(false)"},
      {"false AND null", "Bool(false)"},
      {"null AND true", "Null"},
      {"true AND true", "Bool(true)"},
      {"null OR true", "Bool(true)"},
      {"null OR false", "Null"},
      {"false OR false", "Bool(false)"},
      {"1 AND true", "Null"},
      {"'x' OR false", "Null"},
      {"true XOR null", "Null"},
      {"true XOR false", "Bool(true)"},
      {"true XOR true", "Bool(false)"},
      {"NOT null", "Null"},
      {"NOT 1", "Null"},
      {"NOT false", "Bool(true)"},
      // No short-circuit: the right operand is evaluated and its error reported.
      {"false AND $missing", "error: parameter `$missing` not provided"},
      {"true OR y", "error: binding `y` not bound"},
      {"null IS NULL", "Bool(true)"},
      {"nothing IS NOT NULL", "Bool(false)"},
      {"1 IS NOT NULL", "Bool(true)"},
  });
}

// $max and $min are the ends of the signed 64-bit range. Negating $min, or dividing it by -1,
// would give one more than $max. `$min % -1` is refused as well, although its mathematical result
// is 0, because the quotient behind it does not fit. 3037000499 is the largest integer whose
// square fits; the square of 3037000500 is 9223372037000250000, just above $max.
TEST(Evaluate, IntegerOverflowAndDivisionFailWithoutUndefinedBehaviour) {
  // Integer division truncates toward zero, so -7 / 2 is -3, but the integer remainder is never
  // negative: -7 % 3 is 2 and -1 % $min is -1 + 2^63. A float remainder keeps the sign of the left
  // operand, as in -7.5 % 2. Only an integer divided by integer zero fails; with a float on either
  // side the result is infinite or NaN. Operand types are checked before the zero, and null comes
  // out as null. Powers group from the left, so 2 ^ 3 ^ 2 is 8 ^ 2 = 64, and a leading minus binds
  // tighter than ^.
  expect_cases({
      {"9223372036854775807 + 1", "error: integer overflow"},
      {"$max + $max", "error: integer overflow"},
      {"$min - 1", "error: integer overflow"},
      {"0 - $min", "error: integer overflow"},
      {"$max * 2", "error: integer overflow"},
      {"$min * -1", "error: integer overflow"},
      {"-$min", "error: integer overflow"},
      {"$min / -1", "error: integer overflow"},
      {"$min % -1", "error: integer overflow"},
      {"$max + $min", "Integer(-1)"},
      {"$min + 0", "Integer(-9223372036854775808)"},
      {"-$max - 1", "Integer(-9223372036854775808)"},
      {"$min / 1", "Integer(-9223372036854775808)"},
      {"3037000499 * 3037000499", "Integer(9223372030926249001)"},
      {"3037000500 * 3037000500", "error: integer overflow"},
      {"$min % 3", "Integer(1)"},
      {"$min % $min", "Integer(0)"},
      {"-1 % $min", "Integer(9223372036854775807)"},
      {"$max % $min", "Integer(9223372036854775807)"},
      {"7 / 2", "Integer(3)"},
      {"-7 / 2", "Integer(-3)"},
      {"7.0 / 2", "Float(3.5)"},
      {"1 / 0", "error: integer division by zero"},
      {"1.5 / 0", "Float(inf)"},
      {"1.0 / 0", "Float(inf)"},
      {"-1.0 / 0", "Float(-inf)"},
      {"0.0 / 0", "Float(NaN)"},
      {"'a' / 0", "error: cannot apply `/` between STRING and INTEGER"},
      {"[1] / 0", "error: cannot apply `/` between LIST and INTEGER"},
      {"null / 0", "Null"},
      {"1 / 0.0", "Float(inf)"},
      {"-1 / 0.0", "Float(-inf)"},
      {"0.0 / 0.0", "Float(NaN)"},
      {"-7 % 3", "Integer(2)"},
      {"7 % -3", "Integer(1)"},
      {"-7 % -3", "Integer(2)"},
      {"7.5 % 2", "Float(1.5)"},
      {"-7.5 % 2", "Float(-1.5)"},
      {"5 % 0", "error: integer division by zero"},
      {"5.0 % 0", "Float(NaN)"},
      {"5 % 0.0", "Float(NaN)"},
      {"'a' % 0", "error: cannot apply `%` between STRING and INTEGER"},
      {"2 ^ 3", "Float(8.0)"},
      {"2 ^ 3 ^ 2", "Float(64.0)"},
      {"4 ^ 2 ^ 3", "Float(4096.0)"},
      {"-2 ^ 2", "Float(4.0)"},
      {"-3 ^ 2", "Float(9.0)"},
      {"-(3 ^ 2)", "Float(-9.0)"},
      {"2 ^ -1", "Float(0.5)"},
      {"'a' ^ 2", "error: cannot apply `^` between STRING and INTEGER"},
      {"- 1.5", "Float(-1.5)"},
      {"-(0.0)", "Float(-0.0)"},
      {"-'a'", "Null"},
      {"1 + 2.5", "Float(3.5)"},
      {"3 - 0.5", "Float(2.5)"},
      {"2 * 1.5", "Float(3.0)"},
  });
}

// For `+`, a null operand gives null, a string on either side turns the other operand into text,
// and two lists are joined. A list and an integer are refused in both orders, and the message
// names the operand types in the order they were written.
TEST(Evaluate, ConcatenationAndArithmeticTypeErrors) {
  // A whole float loses its fraction when joined to text, so 1.0 becomes `1`, while lists and maps
  // are written in their debug form. Null is looked at before the types, so `'a' - null` is Null
  // although subtracting from a string is otherwise an error.
  expect_cases({
      {"'a' + 1", "String(\"a1\")"},
      {"1 + 'a'", "String(\"1a\")"},
      {"'x' + 1.0", "String(\"x1\")"},
      {"'x' + 0.1", "String(\"x0.1\")"},
      {"'x' + true", "String(\"xtrue\")"},
      {"'x' + null", "Null"},
      {"'a' + [1, 2]", "String(\"aList([Integer(1), Integer(2)])\")"},
      {"{k: 1} + '!'", "String(\"Map({\\\"k\\\": Integer(1)})!\")"},
      {"'a' + 'b' + 'c'", "String(\"abc\")"},
      {"[1] + [2]", "List([Integer(1), Integer(2)])"},
      {"xs + xs", "List([Integer(1), Integer(2), Integer(3), Integer(1), Integer(2), Integer(3)])"},
      {"[1] + 2", "error: cannot apply `+` between LIST and INTEGER"},
      {"2 + [1]", "error: cannot apply `+` between INTEGER and LIST"},
      {"true + 1", "error: cannot apply `+` between BOOLEAN and INTEGER"},
      {"1 - 'a'", "error: cannot apply `-` between INTEGER and STRING"},
      {"{} * 2", "error: cannot apply `*` between MAP and INTEGER"},
      {"n / 2", "error: cannot apply `/` between NODE and INTEGER"},
      {"'a' - null", "Null"},
  });
}

// Containers are equal, unequal or undecided. One pair that surely differs makes the answer false,
// even beside a null: [1, 2] = [3, null] is false because 1 and 3 differ. If no pair differs but
// one is null, the answer is null. Lists of different length and maps with different keys are
// unequal without regard to nulls inside them. `<>` turns true and false around and leaves null
// alone.
TEST(Evaluate, EqualityAndOrdering) {
  // Ordering values of different kinds gives null, but NaN against a number gives false for each
  // operator tried here. List order is settled by the first unequal pair, so in [2, null] > [1,
  // 'x'] the second pair does not matter. Maps have no order. A comparison chain is the AND of its
  // links: 2 < 1 < null is false AND null, hence false. In `false = true IS NULL` the predicate is
  // taken first, which leaves false = false.
  expect_cases({
      {"1 = 1.0", "Bool(true)"},
      {"1 <> 1.0", "Bool(false)"},
      {"[1] = [1.0]", "Bool(true)"},
      {"[null] = [null]", "Null"},
      {"[1] = [null]", "Null"},
      {"[1, 2] = [1, null]", "Null"},
      {"[1, 2] = [3, null]", "Bool(false)"},
      {"[1, 2] <> [3, null]", "Bool(true)"},
      {"[1, null] <> [1, null]", "Null"},
      {"[1] = [1, null]", "Bool(false)"},
      {"[[1, null]] = [[1, 2]]", "Null"},
      {"[[1, 3]] = [[1, null]]", "Null"},
      {"[[1, 3], null] = [[1, 2], 5]", "Bool(false)"},
      {"{k: null} = {k: null}", "Null"},
      {"{k: 1, j: null} = {k: 2, j: null}", "Bool(false)"},
      {"{a: null} = {b: null}", "Bool(false)"},
      {"{a: 1} = {a: 1, b: 2}", "Bool(false)"},
      {"null = null", "Null"},
      {"null <> 1", "Null"},
      {"{a: 1} = {a: 1}", "Bool(true)"},
      {"{a: 1} = {a: 1.0}", "Bool(true)"},
      {"{a: [1]} = {a: [1.0]}", "Bool(true)"},
      {"1 = '1'", "Bool(false)"},
      {"$nan = $nan", "Bool(false)"},
      {"$nan <> $nan", "Bool(true)"},
      {"n = n", "Bool(true)"},
      {"r = r", "Bool(true)"},
      {"1 < 'a'", "Null"},
      {"'a' < 'b'", "Bool(true)"},
      {"'B' < 'a'", "Bool(true)"},
      {"'ab' <= 'abc'", "Bool(true)"},
      {"1 < 2.5", "Bool(true)"},
      {"2 >= 2.0", "Bool(true)"},
      {"2 > 2.0", "Bool(false)"},
      {"true > false", "Bool(true)"},
      {"true > 0", "Null"},
      {"$nan < 1", "Bool(false)"},
      {"1 <= $nan", "Bool(false)"},
      {"$nan >= $nan", "Bool(false)"},
      {"$nan > 1.5", "Bool(false)"},
      {"$nan < 'a'", "Null"},
      {"null < 1", "Null"},
      // Lists compare element by element, a prefix first; a null or incomparable pair that has to
      // decide makes the answer null.
      {"[1] < [2]", "Bool(true)"},
      {"[1, 2] < [1, 2, 0]", "Bool(true)"},
      {"[] < [null]", "Bool(true)"},
      {"[1, 'a'] >= [1, 'a']", "Bool(true)"},
      {"[2, null] > [1, 'x']", "Bool(true)"},
      {"[1, null] < [1, 2]", "Null"},
      {"[1, 'a'] < [1, 2]", "Null"},
      {"[[1, 2]] < [[1, 3]]", "Bool(true)"},
      {"[$nan] < [1]", "Bool(false)"},
      {"[1] < 1", "Null"},
      {"{a: 1} < {a: 2}", "Null"},
      // Comparisons chain, and the predicates bind tighter than they do.
      {"1 < 2 < 3", "Bool(true)"},
      {"3 > 2 > 1", "Bool(true)"},
      {"1 < 3 < 2", "Bool(false)"},
      {"1 < 2 <= 2 < 3", "Bool(true)"},
      {"2 < 1 < null", "Bool(false)"},
      {"1 < null < 3", "Null"},
      {"false = true IS NULL", "Bool(true)"},
      {"false = true IN [true, false]", "Bool(false)"},
      {"true = 'abc' STARTS WITH 'a'", "Bool(true)"},
  });
}

// Property names are case-sensitive, and a missing property, or a property of a value that has
// none, is null and not an error. `_id` on a node reads its id and on a relationship the two end
// ids joined by a colon, whereas on a map it is an ordinary key that may be absent.
TEST(Evaluate, PropertiesIndexesAndSlices) {
  // A negative index counts from the end: for three elements -1 means position 2, and -4 falls
  // before the start and gives null. Slices clamp instead, so -10..10 covers the whole list, and
  // the end is exclusive, so ..-1 drops the last element. A start at or past the end gives an
  // empty list. A null bound makes the slice null, but a bound of another wrong type counts as
  // left out, so 'a'..2 reads like ..2.
  expect_cases({
      {"n.name", "String(\"Ann\")"},
      {"n.missing", "Null"},
      {"n.Name", "Null"},
      {"n._id", "String(\"00000000-0000-0000-0000-00000000000a\")"},
      {"r.since", "Integer(2020)"},
      {"r._id", "String(\"00000000-0000-0000-0000-00000000000a:01234567-89ab-cdef-0123-456789abcdef\")"},
      {"m.a.b", "Integer(1)"},
      {"m.a.c", "Null"},
      {"{x: {y: 5}}.x.y", "Integer(5)"},
      {"nothing.a", "Null"},
      {"xs.a", "Null"},
      {"'abc'.length", "Null"},
      {"[1, 2, 3][-1]", "Integer(3)"},
      {"[1, 2, 3][0]", "Integer(1)"},
      {"[1, 2, 3][5]", "Null"},
      {"[1, 2, 3][-4]", "Null"},
      {"[1, 2, 3][$min]", "Null"},
      {"[1, 2, 3][1.0]", "Null"},
      {"[1, 2, 3][null]", "Null"},
      {"nothing[0]", "Null"},
      {"'abc'[0]", "Null"},
      {"m['s']", "String(\"x\")"},
      {"m['zz']", "Null"},
      {"m[0]", "Null"},
      // A subscript by text reads what the dotted form reads, on a node and a relationship too.
      {"n['name']", "String(\"Ann\")"},
      {"n['Name']", "Null"},
      {"n['missing']", "Null"},
      {"n[$key]", "String(\"Ann\")"},
      {"n['_id']", "String(\"00000000-0000-0000-0000-00000000000a\")"},
      {"n[0]", "Null"},
      {"n[null]", "Null"},
      {"n[['name']]", "Null"},
      {"r['since']", "Integer(2020)"},
      {"r['_id']", "String(\"00000000-0000-0000-0000-00000000000a:01234567-89ab-cdef-0123-456789abcdef\")"},
      {"r[1]", "Null"},
      {"m['a']['b']", "Integer(1)"},
      {"m['_id']", "Null"},
      {"{_id: 3}['_id']", "Integer(3)"},
      {"xs['a']", "Null"},
      {"nothing['a']", "Null"},
      {"[1, 2, 3][1..]", "List([Integer(2), Integer(3)])"},
      {"[1, 2, 3][-2..]", "List([Integer(2), Integer(3)])"},
      {"[1, 2, 3][..-1]", "List([Integer(1), Integer(2)])"},
      {"[1, 2, 3][2..1]", "List([])"},
      {"[1, 2, 3][null..2]", "Null"},
      {"[1, 2, 3][1..null]", "Null"},
      {"[1, 2, 3][nothing..]", "Null"},
      {"[1, 2, 3][-10..10]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"[1, 2, 3][$min..$max]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"[1, 2, 3][$max..]", "List([])"},
      {"[1, 2, 3]['a'..2]", "List([Integer(1), Integer(2)])"},
      {"[1, 2, 3][1..1]", "List([])"},
      {"'abc'[0..1]", "Null"},
  });
}

// Backslashes pass through two readers: `\\t` in the C++ source is `\t` in the query, which the
// parser turns into a tab. The debug form escapes the tab and the double quote again, but leaves
// an apostrophe as it is.
TEST(Evaluate, StringsPredicatesAndMembership) {
  // IN compares with the same three-valued equality as `=`. One true match wins even after a null;
  // without a match, an undecided element makes the answer null. [1, 2] IN [[null, 3]] is false,
  // since 2 and 3 differ whatever the null stands for. An empty list holds nothing, so even null
  // IN [] is false. String predicates are case-sensitive and give null when an operand is not a
  // string.
  expect_cases({
      {"'it\\'s'", "String(\"it's\")"},
      {"'tab\\there'", "String(\"tab\\there\")"},
      {"\"q\\\"uote\"", "String(\"q\\\"uote\")"},
      {"'caf\xc3\xa9'", "String(\"caf\xc3\xa9\")"},
      {"'abc' STARTS WITH 'ab'", "Bool(true)"},
      {"'abc' STARTS WITH 'b'", "Bool(false)"},
      {"'abc' ENDS WITH ''", "Bool(true)"},
      {"'abc' ENDS WITH 'bc'", "Bool(true)"},
      {"'abc' CONTAINS 'd'", "Bool(false)"},
      {"'ABC' CONTAINS 'b'", "Bool(false)"},
      {"'' CONTAINS ''", "Bool(true)"},
      {"'abc' STARTS WITH 1", "Null"},
      {"null CONTAINS 'a'", "Null"},
      {"1 IN [1.0]", "Bool(true)"},
      {"2 IN [1, null]", "Null"},
      {"1 IN [null, 1]", "Bool(true)"},
      {"null IN []", "Bool(false)"},
      {"null IN [1]", "Null"},
      {"[1, 2] IN [[null, 2]]", "Null"},
      {"[1, 2] IN [[null, 3]]", "Bool(false)"},
      {"[1, 2] IN [[null, 2], [1, 2]]", "Bool(true)"},
      {"{k: null} IN [{k: null}]", "Null"},
      {"3 IN []", "Bool(false)"},
      {"1 IN null", "Null"},
      {"1 IN 1", "Null"},
      {"[1] IN [[1], 2]", "Bool(true)"},
      {"[1] IN [[1.0]]", "Bool(true)"},
      {"'1' IN xs", "Bool(false)"},
  });
}

// A pattern has to match the whole text: `b` does not match 'abc', and `a|abc` does so through its
// second branch. The dot stands for one character, not one byte, and takes a newline only under
// (?s). Four backslashes in the C++ source leave two in the query and one in the pattern. The
// table is at namespace scope because two tests run it, once without a cache of their own and once
// with one.
const std::vector<Case> kRegexCases = {
      {"'abc' =~ 'b'", "Bool(false)"},
      {"'abc' =~ 'a.c'", "Bool(true)"},
      {"'abc' =~ 'a|abc'", "Bool(true)"},
      {"'ABC' =~ 'abc'", "Bool(false)"},
      {"'ABC' =~ '(?i)abc'", "Bool(true)"},
      {"'a\\nb' =~ 'a.b'", "Bool(false)"},
      {"'a\\nb' =~ '(?s)a.b'", "Bool(true)"},
      {"'a\\nb' =~ '(?m)a$.*'", "Bool(false)"},
      {"'caf\xc3\xa9' =~ 'caf.'", "Bool(true)"},
      {"'\xc3\xa9t\xc3\xa9' =~ '\\\\p{L}+'", "Bool(true)"},
      {"'abc' =~ '(?:a)(b)c'", "Bool(true)"},
      {"1 =~ 'a'", "Null"},
      {"'a' =~ null", "Null"},
      {"'abc' =~ '('", "error: invalid regular expression `(`: missing ): ("},
      // An unbalanced ")" is refused rather than closing an anchoring group.
      {"'abc' =~ 'x)|(a.*'", "error: invalid regular expression `x)|(a.*`: unexpected ): x)|(a.*"},
      {"'aaa' =~ 'a{2000}'", "error: invalid regular expression `a{2000}`: invalid repetition size: {2000}"},
      // Past the memory budget.
      {"'a' =~ '\\\\pL{1000}\\\\pL{1000}\\\\pL{1000}\\\\pL{1000}'",
       "error: invalid regular expression `\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}`: pattern too large - compile failed"},
};

TEST(Evaluate, RegularExpressions) { expect_cases(kRegexCases); }

// Within a query run the compiled patterns are kept: the second pass answers from them, failures are
// never kept, and more patterns than the run keeps still answer right once it has dropped some.
TEST(Evaluate, RegularExpressionsAnswerTheSameFromTheRunsCache) {
  // Has to stay in scope for all four passes below, as the patterns are kept only while it lives.
  const ScopedRegexCache regexes;
  expect_cases(kRegexCases);
  // Patterns that were refused in the first pass have to be refused again with the same text.
  expect_cases(kRegexCases);
  std::vector<Case> many;
  // If the cache keeps N patterns, this makes 2N + 3 numbers with two distinct patterns each, 4N +
  // 6 in all, so entries have to be dropped during a pass.
  for (std::size_t i = 0; i < 2 * kRegexCacheEntries + 3; ++i) {
    const std::string n = std::to_string(i);
    many.push_back({"'x" + n + "' =~ 'x" + n + "'", "Bool(true)"});
    // The same text against a different pattern exposes a lookup that returns the wrong compiled
    // entry, which matching pairs alone would not show.
    many.push_back({"'x" + n + "' =~ 'y" + n + "'", "Bool(false)"});
  }
  expect_cases(many);
  // By now the earliest patterns of the first pass have been pushed out, so this pass covers
  // compiling them again.
  expect_cases(many);
}

// CASE with a subject compares by `=`, so 1 matches 1.0, but null does not match null and falls to
// ELSE. Without a subject only a true condition is taken; 1 and null are passed over. When nothing
// matches and there is no ELSE, the result is null. A comprehension filter likewise keeps an
// element only when its condition is true, so null > 0 drops the null.
TEST(Evaluate, CaseComprehensionsAndQuantifiers) {
  // A null condition leaves a quantifier undecided unless other elements settle it. `single` over
  // [1, null] may have one match or two, so it is null, while [1, 2, null] already has two and is
  // false. Over an empty list `all` and `none` are true, `any` and `single` false. A null in place
  // of the list gives null; any other value that is not a list is an error. In `any(x IN [1, 0]
  // WHERE 10 / x > 0)` the 1 decides, so the division by 0 is not reached.
  expect_cases({
      {"CASE 1 WHEN 1.0 THEN 'yes' END", "String(\"yes\")"},
      {"CASE null WHEN null THEN 1 ELSE 2 END", "Integer(2)"},
      {"CASE 3 WHEN 1 THEN 'a' END", "Null"},
      {"CASE WHEN false THEN 1 END", "Null"},
      {"CASE WHEN 1 THEN 'a' WHEN null THEN 'b' WHEN true THEN 'c' END", "String(\"c\")"},
      // Untaken THENs and the WHENs after the taken one are not evaluated.
      {"CASE 2 WHEN 1 THEN $missing WHEN 2 THEN 'two' WHEN $gone THEN 3 END", "String(\"two\")"},
      {"CASE WHEN false THEN 1 ELSE $missing END", "error: parameter `$missing` not provided"},
      {"[x IN [1, 2, 3] WHERE x > 1 | x * 10]", "List([Integer(20), Integer(30)])"},
      {"[x IN xs WHERE x <> 2]", "List([Integer(1), Integer(3)])"},
      {"[x IN xs | [x, n.age]]",
       "List([List([Integer(1), Integer(41)]), List([Integer(2), Integer(41)]), List([Integer(3), Integer(41)])])"},
      {"[n IN xs | n]", "List([Integer(1), Integer(2), Integer(3)])"},  // shadows n
      {"[x IN [1, 2] | [y IN [10, 20] | x + y]]",
       "List([List([Integer(11), Integer(21)]), List([Integer(12), Integer(22)])])"},
      {"[x IN null | x]", "Null"},
      {"[x IN 5 | x]", "error: list comprehension requires a list, got INTEGER"},
      {"[x IN [1, null] WHERE x > 0]", "List([Integer(1)])"},
      {"all(x IN [] WHERE x > 0)", "Bool(true)"},
      {"any(x IN [] WHERE x > 0)", "Bool(false)"},
      {"none(x IN [] WHERE x > 0)", "Bool(true)"},
      {"single(x IN [] WHERE x > 0)", "Bool(false)"},
      {"any(x IN [null, 1] WHERE x > 0)", "Bool(true)"},
      {"all(x IN [null, 1] WHERE x > 0)", "Null"},
      {"all(x IN [null, 0] WHERE x > 0)", "Bool(false)"},
      {"none(x IN [null, 0] WHERE x > 0)", "Null"},
      {"none(x IN [2, null] WHERE x > 0)", "Bool(false)"},
      {"single(x IN [1, null] WHERE x > 0)", "Null"},
      {"single(x IN [0, null] WHERE x > 0)", "Null"},
      {"single(x IN [1, 2, null] WHERE x > 0)", "Bool(false)"},
      {"single(x IN [0, 1] WHERE x > 0)", "Bool(true)"},
      {"single(x IN [1, 2] WHERE x > 0)", "Bool(false)"},
      {"any(x IN [1, 'a'] WHERE x)", "Null"},
      {"any(x IN null WHERE x)", "Null"},
      {"all(x IN 'abc' WHERE x)", "error: list quantifier requires a list, got STRING"},
      // Evaluation stops at the deciding element.
      {"any(x IN [1, 0] WHERE 10 / x > 0)", "Bool(true)"},
      {"all(x IN [0, 1] WHERE 10 / x > 5)", "error: integer division by zero"},
      {"single(x IN [1, 2, 0] WHERE 10 / x > 0)", "Bool(false)"},
  });
}

TEST(Evaluate, LiteralsVariablesAndRefusedForms) {
  // When a map literal repeats a key, the last value wins, and keys print in ascending order. An
  // unbound variable or an absent parameter is an error, unlike a missing property, which is null.
  expect_cases({
      {"{b: 1, a: 2, b: 3}", "Map({\"a\": Integer(2), \"b\": Integer(3)})"},
      {"[1, 'a', null, 2.5, true]", "List([Integer(1), String(\"a\"), Null, Float(2.5), Bool(true)])"},
      {"$s", "String(\"text\")"},
      {"xs", "List([Integer(1), Integer(2), Integer(3)])"},
      {"missing", "error: binding `missing` not bound"},
      {"$p", "error: parameter `$p` not provided"},
      // Pattern forms read the graph: outside a running query there is none.
      {"exists((n)-->())", "error: a pattern expression can only be evaluated while a query reads the graph"},
      {"[(n)-->(b) | b]", "error: a pattern expression can only be evaluated while a query reads the graph"},
  });
}

// Answers each form with the names of the row it was handed, so a case shows what the form saw.
class RowNamesProbe final : public PatternProbe {
 public:
  EvalResult answer(const cypher::Expr& form, const core::Row& row, const Params&) const override {
    // One form fails on purpose, so that a case can check that a probe's error comes back as the
    // result of the whole expression.
    if (form.is<cypher::Expr::ExistsSubquery>()) return std::unexpected(EvalError{"read failed", form.span});
    std::string names;
    // The leading `<` marks where a name starts, and the ending tells a bound null from another
    // value, so k appears as `<k>` or `<k=null>`.
    for (const auto& [name, value] : row) names += "<" + name + (value.is_null() ? "=null>" : ">");
    return core::RuntimeValue::string(names);
  }
};

TEST(Evaluate, PatternFormsGoToTheInstalledProbeWithTheirRow) {
  const RowNamesProbe probe;
  {
    // The probe is declared before this object and so outlives its installation, which ends with
    // the block.
    const ScopedPatternProbe installed(probe);
    ASSERT_EQ(current_pattern_probe(), &probe);
    // The third case looks for the bare prefix `<k` to rule out both endings, which works only
    // while the fixture row has no name starting with k.
    expect_cases({
        // A comprehension body's form sees the body's variable bound in the row.
        {"[k IN [1] | exists((k)-->())][0] CONTAINS '<k>'", "Bool(true)"},
        {"any(k IN [null] WHERE [(k)-->(b) | b] CONTAINS '<k=null>')", "Bool(true)"},
        {"exists((k)-->()) CONTAINS '<k'", "Bool(false)"},
        {"EXISTS { MATCH (n)-->() }", "error: read failed"},
    });
  }
  // Without this, the probe would still be installed when later tests expect pattern forms to be
  // refused.
  EXPECT_EQ(current_pattern_probe(), nullptr);
}

TEST(Evaluate, FunctionCallsGoToTheScalarFunctions) {
  // Function names are matched without regard to case, and the message for an unknown one shows it
  // in lower case. In the last case both `$missing` and `y` would fail, and the error names the
  // one written first.
  expect_cases({
      {"toUpper('abc')", "String(\"ABC\")"},
      {"TOUPPER(n.name)", "String(\"ANN\")"},
      {"size(xs) + 1", "Integer(4)"},
      {"left(n.name, 2) + right('xyz', 1)", "String(\"Anz\")"},
      {"coalesce(nothing, m.s)", "String(\"x\")"},
      {"n:Person", "Bool(true)"},
      {"n:Robot", "Bool(false)"},
      {"Foo.Bar(1)", "error: function `foo.bar` is not supported in v0"},
      // Arguments are evaluated first, in order; the first error wins.
      {"size([1, $missing, y])", "error: parameter `$missing` not provided"},
  });
}

// Spans are half-open offsets into the query text and cover the failing subexpression, not the
// whole query. In `1 + (2 / 0)` the division starts at 5 and ends before the closing bracket at
// 10. A non-list source is reported at the source itself, here the 5 at offset 6.
TEST(Evaluate, ErrorSpans) {
  const auto row = fixture_row();
  const auto params = fixture_params();
  const std::pair<std::string, std::string> cases[] = {
      {"1 + (2 / 0)", "error: integer division by zero at [5..10)"},
      {"1 + ($max + 1)", "error: integer overflow at [5..13)"},
      {"2 * -$min", "error: integer overflow at [4..9)"},
      {"[x IN 5 | x]", "error: list comprehension requires a list, got INTEGER at [6..7)"},
      {"[1] + 2", "error: cannot apply `+` between LIST and INTEGER at [0..7)"},
      {"1 + 2 + missing", "error: binding `missing` not bound at [8..15)"},
      {"'a' =~ '('", "error: invalid regular expression `(`: missing ): ( at [0..10)"},
      {"1 + nope(2)", "error: function `nope` is not supported in v0 at [4..11)"},
  };
  // The final `true` makes eval_text append the span to the error text; the other tests leave it
  // out.
  for (const auto& [text, expected] : cases) EXPECT_EQ(eval_text(text, row, params, true), expected) << text;
}

TEST(Evaluate, LeavesRowAndParametersUnchanged) {
  const auto row = fixture_row();
  const Params params = {{"s", core::RuntimeValue::string("text")}};
  auto row_copy = row;
  auto params_copy = params;
  // The first comprehension binds a name of its own and the second reuses `n`, which the row
  // already holds, so a binding left behind or overwritten would show in the comparison with the
  // originals.
  EXPECT_EQ(eval_text("[x IN xs | x + 1] + [n IN [1] | n]", row_copy, params_copy),
            "List([Integer(2), Integer(3), Integer(4), Integer(1)])");
  EXPECT_EQ(row_copy, row);
  EXPECT_EQ(params_copy, params);
}

}  // namespace
}  // namespace korvel::exec
