/*
 * Parses short queries with parse_query and checks the expression trees, source spans and errors
 * that come back. Most tests are tables: one helper puts RETURN in front of a bare expression and
 * renders its tree in prefix form, the other takes a whole query and renders its error, and both
 * strings are compared exactly. The tests for spans and limits build their queries or walk the
 * parse result themselves, because a rendered tree shows neither offsets nor depth.
 */
#include <string>

#include <gtest/gtest.h>

#include "korvel/cypher/parser.h"
#include "syntax_summary.h"

namespace korvel::cypher {
namespace {

using testing::summarize;

// The expression of the single RETURN item of `RETURN <text>`.
std::string parse_return_item(const std::string& text) {
  // "RETURN " is seven bytes and error spans count from the start of the whole query, so an error
  // in `text` is reported seven further on: the 19 digits of a bare 9223372036854775808 come back
  // as [7..26).
  auto statement = parse_query("RETURN " + text);
  // A failed parse becomes an ordinary string, so a row can expect an error next to rows that
  // expect trees, and the statement is not dereferenced without a value.
  if (!statement) return "error: " + summarize(statement.error());
  const auto& ret = statement->first.clauses.at(0).as<Clause::Return>();
  return summarize(ret.projection.items.at(0).expr);
}

std::string parse_error_of(const std::string& query) {
  auto statement = parse_query(query);
  // An unexpected success returns the tree under a prefix that no expected error has, so the row
  // fails and shows what was parsed.
  if (statement) return "parsed: " + summarize(*statement);
  return summarize(statement.error());
}

// One table row. What `text` holds depends on the helper the table runs through: an expression for
// parse_return_item, or a complete query for parse_error_of, whose spans are then offsets into
// `text` itself. `expected` must match the helper's output to the character.
struct Case {
  std::string text;
  std::string expected;
};

// The operator comes first and each application has its own brackets, so the expected text shows
// the grouping that the source leaves implicit. `-2 ^ 2` gives (^ (neg 2) 2): the minus binds
// tighter than the power. `(a < b) < c` beside `a < b < c` pins that parentheses keep a comparison
// from being split into an AND.
TEST(ExprParserTest, OperatorPrecedenceAndAssociativity) {
  const Case cases[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"(1 + 2) * 3", "(* (+ 1 2) 3)"},
      {"a OR b XOR c AND d", "(or a (xor b (and c d)))"},
      {"NOT a = b", "(not (= a b))"},
      {"NOT a AND b", "(and (not a) b)"},
      {"-2 ^ 2", "(^ (neg 2) 2)"},
      {"2 ^ -1", "(^ 2 (neg 1))"},
      {"-a.b ^ 2", "(^ (neg (. a b)) 2)"},
      {"-2 * 3", "(* (neg 2) 3)"},
      {"2 ^ 3 ^ 2", "(^ (^ 2 3) 2)"},
      {"2 ^ (3 ^ 2)", "(^ 2 (^ 3 2))"},
      {"2 * 3 ^ 2", "(* 2 (^ 3 2))"},
      // Comparisons chain: the middle operand is copied into the next comparison.
      {"a < b < c", "(and (< a b) (< b c))"},
      {"a = b <> c >= d", "(and (and (= a b) (<> b c)) (>= c d))"},
      {"a < b.x + 1 <= c", "(and (< a (+ (. b x) 1)) (<= (+ (. b x) 1) c))"},
      {"(a < b) < c", "(< (< a b) c)"},
      {"a < b AND c < d", "(and (< a b) (< c d))"},
      // The predicates bind tighter than the comparisons, and looser than arithmetic.
      {"a = b IN c", "(= a (in b c))"},
      {"a = b IS NULL", "(= a (is-null b))"},
      {"a < b STARTS WITH c", "(< a (starts-with b c))"},
      {"a = b =~ c", "(= a (=~ b c))"},
      {"a IN b IS NULL", "(is-null (in a b))"},
      {"a IN b + c", "(in a (+ b c))"},
      {"a =~ b IN c", "(in (=~ a b) c)"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b % c", "(% (/ a b) c)"},
      {"a <> b OR c <= d AND e >= f", "(or (<> a b) (and (<= c d) (>= e f)))"},
      {"name =~ 'A.*'", "(=~ name 'A.*')"},
      {"x IS NOT NULL", "(is-not-null x)"},
      {"x IS NULL AND y", "(and (is-null x) y)"},
      {"a + 1 IS NULL", "(is-null (+ a 1))"},
      {"name STARTS WITH 'A'", "(starts-with name 'A')"},
      {"name ENDS WITH 'z' OR name CONTAINS 'q'", "(or (ends-with name 'z') (contains name 'q'))"},
      {"x IN [1, 2] AND NOT y", "(and (in x [1, 2]) (not y))"},
      {"- - 1", "(neg (neg 1))"},
      {"NOT NOT x", "(not (not x))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_return_item(c.text), c.expected) << c.text;
}

// Several rows pin a choice between readings that begin with the same tokens. `any(x IN xs WHERE
// x)` is a quantifier but `any(1, 2)` a plain call; `(n)` is just the name n but `(n)-->(m)` a
// pattern test; `exists` with neither parenthesis nor brace after it is a plain name. A map keeps
// duplicate keys, in source order. The f in 1.5f sets a float apart from an integer in the
// rendering.
TEST(ExprParserTest, Operands) {
  const Case cases[] = {
      {"1.5", "1.5f"},
      {"'s'", "'s'"},
      {"true", "true"},
      {"FALSE", "false"},
      {"null", "null"},
      {"$p", "$p"},
      {"$props.name", "(. $props name)"},
      {"(n)", "n"},
      {"`my var`", "`my var`"},
      {"n.name.first", "(. (. n name) first)"},
      {"n.`end`", "(. n `end`)"},
      {"a.b.c(1)", "(call a.b.c 1)"},
      {"db.labels()", "(call db.labels)"},
      {"count(*)", "(call count *)"},
      {"count(DISTINCT *)", "(call count distinct *)"},
      {"count(DISTINCT n.x)", "(call count distinct (. n x))"},
      {"f()", "(call f)"},
      {"f(1, 'a', g(x))", "(call f 1 'a' (call g x))"},
      {"xs[1]", "(index xs 1)"},
      {"xs[1..]", "(slice xs 1 _)"},
      {"xs[..2]", "(slice xs _ 2)"},
      {"xs[1..2]", "(slice xs 1 2)"},
      {"xs[..]", "(slice xs _ _)"},
      {"[1, 2][0].x", "(. (index [1, 2] 0) x)"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"{name: 1, `my key`: 2, name: 3}", "{name: 1, `my key`: 2, name: 3}"},
      {"{a: {b: [1]}}", "{a: {b: [1]}}"},
      {"[x IN xs WHERE x > 1 | x * 2]", "(list-comp x xs (where (> x 1)) (| (* x 2)))"},
      {"[x IN xs | x]", "(list-comp x xs (| x))"},
      {"[x IN xs]", "(list-comp x xs)"},
      {"[(a)-->(b) | b.name]", "(pattern-comp (a)-->(b) (| (. b name)))"},
      {"[(a)-[:R]->(b) WHERE b.x | b]", "(pattern-comp (a)-[:R]->(b) (where (. b x)) (| b))"},
      {"[p = (a)-[:R*1..2]->(b) WHERE b.x | length(p)]",
       "(pattern-comp p = (a)-[:R*1..2]->(b) (where (. b x)) (| (call length p)))"},
      // "[x = (" is a list whose first element compares x with a parenthesised one when the
      // comprehension reading fails.
      {"[x = (1), 2]", "[(= x 1), 2]"},
      {"[x = (a)]", "[(= x a)]"},
      // A list whose first element is parenthesised: read as a list once the comprehension fails.
      {"[(1), 2]", "[1, 2]"},
      {"[(a)]", "[a]"},
      {"[(a) + 1, (b)]", "[(+ a 1), b]"},
      {"[(a)-->(b)]", "[(exists (a)-->(b))]"},
      {"[([(1)])]", "[[1]]"},
      {"[(a {p: [(b {p: [(c)]})]})]", "[(exists (a {p: [(exists (b {p: [c]}))]}))]"},
      {"CASE WHEN a THEN 1 END", "(case (when a 1))"},
      {"CASE x WHEN 1 THEN 'one' ELSE 'other' END", "(case x (when 1 'one') (else 'other'))"},
      {"all(x IN xs WHERE x > 0)", "(all x xs (> x 0))"},
      {"ANY(x IN xs WHERE x)", "(any x xs x)"},
      {"none(x IN xs WHERE x)", "(none x xs x)"},
      {"Single(x IN xs WHERE x)", "(single x xs x)"},
      {"any(1, 2)", "(call any 1 2)"},
      {"exists((n)-->())", "(exists (n)-->())"},
      {"EXISTS { (n)-->(m) WHERE m.x = 1 }", "(exists-subquery (n)-->(m) WHERE (= (. m x) 1))"},
      {"EXISTS { MATCH (n)-->(m) }", "(exists-subquery (n)-->(m))"},
      {"exists { (a), (b) }", "(exists-subquery (a), (b))"},
      {"exists", "exists"},
      // A node alone with labels only is a label test in parentheses.
      {"(n:Person)", "(call __label_eq n 'Person')"},
      {"(n:Person:Admin)", "(and (call __label_eq n 'Person') (call __label_eq n 'Admin'))"},
      {"(n:A|B)", "(exists (n:A|B))"},
      {"(n:Person OR n.a > 1)", "(or (call __label_eq n 'Person') (> (. n a) 1))"},
      {"(n:Person:Admin AND n.a)", "(and (and (call __label_eq n 'Person') (call __label_eq n 'Admin')) (. n a))"},
      {"(n)-->(m)", "(exists (n)-->(m))"},
      {"(:A)", "(exists (:A))"},
      {"(n {a: 1})", "(exists (n {a: 1}))"},
      {"()<--(m)", "(exists ()<--(m))"},
      {"n:Person:Admin", "(and (call __label_eq n 'Person') (call __label_eq n 'Admin'))"},
      {"n:Person", "(call __label_eq n 'Person')"},
      {"*", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_return_item(c.text), c.expected) << c.text;
}

// Each expected string holds the kind, the message, a half-open span and, where there is one, a
// hint. An error at the end of input has an empty span just past the last byte: `RETURN f(1` is
// ten bytes long and gives [10..10). A token that does not fit is reported with its own span,
// while a CASE without branches points back at the word CASE.
TEST(ExprParserTest, Errors) {
  const Case cases[] = {
      {"RETURN", "UnexpectedEof: expected expression [6..6)"},
      {"RETURN )", "UnexpectedToken: expected expression, found `)` [7..8)"},
      {"RETURN +1", "UnexpectedToken: expected expression, found `+` [7..8)"},
      {"RETURN x IS 1", "UnexpectedToken: expected `NULL`, found `integer literal` [12..13)"},
      {"RETURN name STARTS 'A'", "UnexpectedToken: expected `WITH`, found `string literal` [19..22)"},
      {"RETURN f(1,)", "UnexpectedToken: expected expression, found `)` [11..12)"},
      {"RETURN f(1", "UnexpectedEof: expected `)`, found `<eof>` [10..10) hint: while parsing function call arguments"},
      {"RETURN xs[]", "UnexpectedToken: expected expression, found `]` [10..11)"},
      // When both readings of "[(" fail, the error of the one that read further is reported.
      {"RETURN [(a)-->(b) WHERE a.x]", "UnexpectedToken: expected `|`, found `]` [27..28)"},
      {"RETURN [(1), 2", "UnexpectedEof: expected `]`, found `<eof>` [14..14) hint: while parsing list literal"},
      {"RETURN [(1) | 2]", "UnexpectedToken: expected `]`, found `|` [12..13) hint: while parsing list literal"},
      {"RETURN [(a) | 2 3]", "UnexpectedToken: expected `]`, found `integer literal` [16..17)"},
      {"RETURN [p = (a)-->(b) WHERE a.x]", "UnexpectedToken: expected `|`, found `]` [31..32)"},
      {"RETURN [1, 2", "UnexpectedEof: expected `]`, found `<eof>` [12..12) hint: while parsing list literal"},
      {"RETURN {a: 1", "UnexpectedEof: expected `}`, found `<eof>` [12..12) hint: while parsing map literal"},
      {"RETURN {'a': 1}", "UnexpectedToken: expected identifier, found `string literal` [8..11)"},
      {"RETURN {match: 1}",
       "ReservedKeyword: `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here; write it in "
       "backticks (`match`) to use it as a name [8..13) hint: quote it as `` `match` `` to use it as a label or variable name"},
      {"RETURN n.end",
       "ReservedKeyword: `END` is a reserved Cypher keyword and cannot be used as an identifier here; write it in "
       "backticks (`end`) to use it as a name [9..12) hint: quote it as `` `end` `` to use it as a label or variable name"},
      {"RETURN CASE x END", "UnexpectedToken: CASE must have at least one WHEN branch [7..11)"},
      {"RETURN CASE WHEN a THEN 1", "UnexpectedEof: expected `END`, found `<eof>` [25..25) hint: while parsing CASE expression"},
      {"RETURN ALL(1)",
       "UnexpectedToken: ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)` [7..10)"},
      {"RETURN ALL", "UnexpectedToken: expected expression, found `ALL` [7..10)"},
      {"RETURN any(x IN xs)",
       "UnexpectedToken: expected `WHERE`, found `)` [18..19) hint: while parsing list quantifier requires a WHERE predicate"},
      {"RETURN all(x IN xs WHERE x",
       "UnexpectedEof: expected `)`, found `<eof>` [26..26) hint: while parsing list quantifier"},
      {"RETURN [end IN xs]", "UnexpectedToken: expected expression, found `END` [8..11)"},
      {"RETURN exists(n.name)", "UnexpectedToken: expected `(`, found `identifier` [14..15)"},
      {"RETURN EXISTS { MATCH (n) RETURN n }", "UnexpectedToken: expected `}`, found `RETURN` [26..32)"},
      {"RETURN (n) - 1", "UnexpectedToken: expected `-`, found `integer literal` [13..14)"},
      {"RETURN n:A|B", "UnexpectedToken: expected a clause keyword, found `|` [10..11)"},
      {"MATCH (n) WHERE count { (n)-->() } RETURN n",
       "UnexpectedToken: expected a clause keyword, found `{` [22..23)"},
      {"RETURN a :: b", "UnexpectedToken: expected a clause keyword, found `::` [9..11)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error_of(c.text), c.expected) << c.text;
}

// 9223372036854775808 is an integer only behind a minus sign that applies to it alone.
TEST(ExprParserTest, SmallestIntegerLiteral) {
  // These digits are 2^63, one above the largest int64, so the value fits only once the minus is
  // folded into the literal. The minus binds tighter than `^` and `+`, so `-9223372036854775808 ^
  // 2` folds, but `.x` and `[0]` bind tighter still and take the bare digits, which overflow.
  // 9223372036854775807 fits by itself, so its minus stays a neg node.
  const Case cases[] = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"- 9223372036854775808", "-9223372036854775808"},
      {"-09223372036854775808", "-9223372036854775808"},
      {"-9223372036854775808 + 1", "(+ -9223372036854775808 1)"},
      {"-9223372036854775808 ^ 2", "(^ -9223372036854775808 2)"},
      {"[-9223372036854775808]", "[-9223372036854775808]"},
      {"- -9223372036854775808", "(neg -9223372036854775808)"},
      {"-9223372036854775807", "(neg 9223372036854775807)"},
      {"9223372036854775808", "error: InvalidNumber: `9223372036854775808` overflows i64 or is not an integer [7..26)"},
      {"1 - 9223372036854775808",
       "error: InvalidNumber: `9223372036854775808` overflows i64 or is not an integer [11..30)"},
      {"-(9223372036854775808)",
       "error: InvalidNumber: `9223372036854775808` overflows i64 or is not an integer [9..28)"},
      {"-9223372036854775808.x",
       "error: InvalidNumber: `9223372036854775808` overflows i64 or is not an integer [8..27)"},
      {"-9223372036854775808[0]",
       "error: InvalidNumber: `9223372036854775808` overflows i64 or is not an integer [8..27)"},
      {"-9223372036854775809",
       "error: InvalidNumber: `9223372036854775809` overflows i64 or is not an integer [8..27)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_return_item(c.text), c.expected) << c.text;
  // Here the digits have no minus in front. The lexer lets them through as a token, as its own
  // tests show, so the parser has to reject them for a hop count and after SKIP as well. `RETURN 1
  // SKIP ` is 14 bytes, hence [14..33).
  const Case elsewhere[] = {
      {"MATCH (a)-[*9223372036854775808]->(b) RETURN a",
       "InvalidNumber: `9223372036854775808` overflows i64 or is not an integer [12..31)"},
      {"RETURN 1 SKIP 9223372036854775808",
       "InvalidNumber: `9223372036854775808` overflows i64 or is not an integer [14..33)"},
  };
  for (const Case& c : elsewhere) EXPECT_EQ(parse_error_of(c.text), c.expected) << c.text;
  auto statement = parse_query("RETURN -9223372036854775808");
  ASSERT_TRUE(statement.has_value());
  // The folded literal covers its minus sign: 20 characters from offset 7, so the span ends at 27.
  EXPECT_EQ(statement->first.clauses[0].as<Clause::Return>().projection.items[0].expr.span, (Span{7, 27}));
}

TEST(ExprParserTest, Spans) {
  auto statement = parse_query("RETURN (1 + 2) * 3, x IS NOT NULL, n.a[0], -f(x), n:A:B");
  ASSERT_TRUE(statement.has_value());
  const auto& items = statement->first.clauses[0].as<Clause::Return>().projection.items;
  // The product starts where its left operand does, at the 1 at offset 8, and ends after the 3 at
  // 18. So the closing parenthesis at 13 lies inside the span although the opening one at 7 does
  // not.
  const Expr& mul = items[0].expr;
  EXPECT_EQ(mul.span, (Span{8, 18}));  // the parentheses make no node...
  EXPECT_EQ(mul.as<Expr::Binary>().left->span, (Span{8, 13}));  // ...the Add keeps its own span
  EXPECT_EQ(items[0].span, (Span{8, 18}));
  EXPECT_EQ(items[1].expr.span, (Span{20, 33}));
  EXPECT_EQ(items[2].expr.span, (Span{35, 41}));
  EXPECT_EQ(items[3].expr.span, (Span{43, 48}));
  // name_span covers the f alone, while the negation around the call starts at the minus sign one
  // byte earlier, at 43.
  EXPECT_EQ(items[3].expr.as<Expr::Unary>().operand->as<Expr::FunctionCall>().name_span, (Span{44, 45}));
  const auto& labels = items[4].expr.as<Expr::Binary>();
  EXPECT_EQ(items[4].expr.span, (Span{50, 55}));
  const auto& first_test = labels.left->as<Expr::FunctionCall>();
  EXPECT_EQ(first_test.args[0].span, (Span{50, 51}));  // the copied base keeps its span
  // The label argument points at the name A at 52, without the colon at 51.
  EXPECT_EQ(first_test.args[1].span, (Span{52, 53}));
}

// RETURN's item is one nesting level and each pair of parentheses another.
TEST(ExprParserTest, NestingLimit) {
  auto nested = [](int pairs) {
    return "RETURN " + std::string(pairs, '(') + "1" + std::string(pairs, ')');
  };
  // One level for the item plus 127 pairs makes 128, which is still allowed; the next call adds
  // the pair that goes over.
  EXPECT_TRUE(parse_query(nested(127)).has_value());
  auto too_deep = parse_query(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  // The 128 parentheses fill offsets 7 to 134, so the error points at the 1 at 135, the first
  // token inside the deepest pair.
  EXPECT_EQ(summarize(too_deep.error()),
            "RecursionLimit: expression nesting exceeds the limit of 128 [135..136)");

  // "^" groups to the left: a long chain is flat, while a right-nested one counts its levels.
  std::string pow = "RETURN 2";
  // 130 powers are more than the limit, so this parse would fail if each step of a flat chain
  // counted as nesting.
  for (int i = 0; i < 130; ++i) pow += " ^ 2";
  EXPECT_TRUE(parse_query(pow).has_value());
  std::string right_pow = "RETURN 2";
  for (int i = 0; i < 130; ++i) right_pow += " ^ (2";
  auto pow_error = parse_query(right_pow + std::string(130, ')'));
  ASSERT_FALSE(pow_error.has_value());
  EXPECT_EQ(pow_error.error().kind, ParseErrorKind::kRecursionLimit);

  std::string nots = "RETURN " ;
  // Prefix operators count as levels without any parentheses, so 200 of them exceed 128.
  for (int i = 0; i < 200; ++i) nots += "NOT ";
  auto not_error = parse_query(nots + "x");
  ASSERT_FALSE(not_error.has_value());
  // The message is compared because the tree height limit reports the same error kind with another
  // text.
  EXPECT_EQ(not_error.error().message, "expression nesting exceeds the limit of 128");
}

// Flat chains parse in a loop, yet the trees they build grow one level per operator: the height
// of every expression tree is bounded, whichever way it grows.
TEST(ExprParserTest, TreeHeightLimit) {
  // A chain whose operator changes at every step: each step is a level of the tree.
  auto mixed = [](int terms) {
    std::string text = "1";
    for (int i = 1; i < terms; ++i) text += i % 2 == 1 ? " + 1" : " - 1";
    return text;
  };
  // The nesting limit has the same kind, so the message is what proves that the height was
  // refused. A failure prints the first 40 characters, since these queries can run to thousands.
  auto expect_too_tall = [](const std::string& query) {
    auto result = parse_query(query);
    ASSERT_FALSE(result.has_value()) << query.substr(0, 40);
    EXPECT_EQ(result.error().kind, ParseErrorKind::kRecursionLimit);
    EXPECT_EQ(result.error().message, "expression tree exceeds the limit of 1000 levels");
  };
  EXPECT_TRUE(parse_query("RETURN " + mixed(500)).has_value());
  // 999 operators above one leaf make exactly 1000 levels, so one more term is refused.
  EXPECT_TRUE(parse_query("RETURN " + mixed(1000)).has_value());
  expect_too_tall("RETURN " + mixed(1001));
  // A chain of one operator is one level, however long (its walks follow the spine in a loop).
  std::string sum = "RETURN 1";
  for (int i = 1; i < 5000; ++i) sum += " + 1";
  EXPECT_TRUE(parse_query(sum).has_value());

  std::string props = "RETURN n";
  // n and 999 property steps make 1000 levels. `props` itself stays at the limit, so each refusal
  // below that uses it comes from a single extra level.
  for (int i = 0; i < 999; ++i) props += ".a";
  EXPECT_TRUE(parse_query(props).has_value());
  expect_too_tall(props + ".a");
  std::string labels = "RETURN n";
  for (int i = 0; i < 1000; ++i) labels += ":A";
  EXPECT_TRUE(parse_query(labels).has_value());  // a flat AND of label tests
  // substr(7) drops `RETURN `. The label test wraps the chain of 1000 levels as its argument and
  // so makes it one too tall.
  expect_too_tall("RETURN (" + props.substr(7) + "):A");

  // Siblings do not add up: a list is one level above its tallest element.
  EXPECT_TRUE(parse_query("RETURN [" + mixed(900) + ", " + mixed(900) + ", " + mixed(900) + "]").has_value());
  // A parenthesised chain used as an operand of another chain adds its height...
  expect_too_tall("RETURN (" + mixed(600) + ") * " + mixed(600));
  // ...and so does an operand that later links wrap, level upon level.
  std::string nested = "1";
  // Each round puts the earlier text inside 21 alternating operators: the `+`, the `-` and the 19
  // in mixed(20). Sixty rounds come to about 1260 levels with at most 60 parentheses open, below
  // the nesting limit of 128, so it is the height check that has to refuse this.
  for (int level = 0; level < 60; ++level) nested = "1 + (" + nested + ") - " + mixed(20);
  expect_too_tall("RETURN " + nested);
}

}  // namespace
}  // namespace korvel::cypher
