// Long operator chains and deeply nested values: evaluated without exhausting the stack, and
// nesting beyond the value budget refused.
#include <gtest/gtest.h>

#include <string>

#include "eval_fixture.h"
#include "korvel/exec/values/value_depth.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;
using cypher::BinaryOp;
using cypher::Expr;

// The span is one position wide and counts terms, not characters, because chain passes the term's
// index as `at`.
Expr literal(cypher::LiteralValue v, std::size_t at) { return Expr{Expr::Literal{std::move(v)}, {at, at + 1}}; }

// `first op leaf op leaf ...` with `terms` terms: left-deep, or right-deep for ^.
Expr chain(BinaryOp op, cypher::LiteralValue first, cypher::LiteralValue leaf, std::size_t terms) {
  if (op == BinaryOp::kPow) {
    Expr e = literal(leaf, terms);
    // The test reads i before lowering it, so the body runs from terms - 2 down to 0 and never
    // sees a wrapped index. With 3 terms the starting leaf is wrapped for i = 1 and then for i =
    // 0, where `first` goes in. At least one term is required, since terms - 1 would wrap for 0.
    for (std::size_t i = terms - 1; i-- > 0;) {
      e = Expr{Expr::Binary{op, literal(i == 0 ? first : leaf, i), std::move(e)}, {i, terms + 1}};
    }
    return e;
  }
  Expr e = literal(first, 0);
  // The span of each operator runs from the first term to its own right operand, so the operator
  // added at i = 1 has {0, 2} and the next one {0, 3}.
  for (std::size_t i = 1; i < terms; ++i) e = Expr{Expr::Binary{op, std::move(e), literal(leaf, i)}, {0, i + 1}};
  return e;
}

// Takes a chain apart one level at a time, so that no destructor recursion follows its length.
void dismantle(Expr e) {
  while (auto* binary = std::get_if<Expr::Binary>(&e.node)) {
    // The child is moved into a local first, because assigning it straight to e would destroy the
    // node that owns it while it is still being read.
    Expr child = std::move(binary->op == BinaryOp::kPow ? *binary->right : *binary->left);
    e = std::move(child);
  }
}

TEST(EvaluateChains, HundredThousandTermsAlongTheSpine) {
  constexpr std::size_t kTerms = 100'000;
  const core::Row row;
  const Params params;
  struct Case {
    BinaryOp op;
    cypher::LiteralValue first;
    cypher::LiteralValue leaf;
    std::string expected;
  };
  // Subtraction takes 99,999 ones from 0. AND turns null at the first null term and stays null, as
  // no false follows. The power is a float even for integer operands.
  const Case cases[] = {
      {BinaryOp::kAdd, std::int64_t{1}, std::int64_t{1}, "Integer(100000)"},
      {BinaryOp::kSub, std::int64_t{0}, std::int64_t{1}, "Integer(-99999)"},
      {BinaryOp::kOr, false, false, "Bool(false)"},
      {BinaryOp::kAnd, true, cypher::NullValue{}, "Null"},
      {BinaryOp::kXor, true, true, "Bool(false)"},  // an even number of flips after the first true
      {BinaryOp::kPow, std::int64_t{1}, std::int64_t{1}, "Float(1.0)"},
      {BinaryOp::kEq, true, true, "Bool(true)"},
  };
  for (const auto& c : cases) {
    Expr e = chain(c.op, c.first, c.leaf, kTerms);
    auto value = evaluate(e, row, params);
    ASSERT_TRUE(value.has_value()) << value.error().display();
    EXPECT_EQ(value->debug(), c.expected) << static_cast<int>(c.op);
    // Leaving e to its own destructor would recurse once per level, so the tree is taken apart
    // before the scope ends.
    dismantle(std::move(e));
  }
  // Concatenation extends the text in place rather than copying it per term.
  Expr text = chain(BinaryOp::kAdd, std::string("a"), std::string("b"), kTerms);
  auto value = evaluate(text, row, params);
  ASSERT_TRUE(value.has_value());
  // Each term adds one character, so the length equals the number of terms.
  EXPECT_EQ(value->get_if<std::string>()->size(), kTerms);
  dismantle(std::move(text));
  // An error deep in the chain carries the span of its own operator.
  Expr failing = chain(BinaryOp::kDiv, std::int64_t{1}, std::int64_t{0}, 3);
  EXPECT_EQ(evaluate(failing, row, params).error(), (EvalError{"integer division by zero", {0, 2}}));
}

TEST(EvaluateChains, ParsedChainsOfAHundredThousandTerms) {
  const core::Row row = testing::fixture_row();
  const Params params = testing::fixture_params();
  auto chain = [](std::string first, std::string_view op, auto term) {
    std::string text = std::move(first);
    for (int i = 1; i < 100'000; ++i) {
      text += op;
      text += term(i);
    }
    return text;
  };
  EXPECT_EQ(testing::eval_text(chain("1", " + ", [](int) { return "1"; }), row, params), "Integer(100000)");
  // The fixture's n.age is 41, so the term for i = 41 is the one that holds, and a single true
  // decides the whole OR.
  EXPECT_EQ(testing::eval_text(chain("n.age = 0", " OR ", [](int i) { return "n.age = " + std::to_string(i); }), row,
                               params),
            "Bool(true)");
  // The failing parameter stands in the last term, so the error appears only if evaluation gets to
  // the end of the chain.
  EXPECT_EQ(testing::eval_text(chain("true", " AND ", [](int i) { return i == 99'999 ? "$missing" : "true"; }), row,
                               params),
            "error: parameter `$missing` not provided");
}

TEST(EvaluateChains, TallestExpressionsTheParserAccepts) {
  const core::Row row = testing::fixture_row();
  const Params params;
  std::string properties = "m";
  for (int i = 0; i < 998; ++i) properties += ".a";
  EXPECT_EQ(testing::eval_text(properties, row, params), "Null");
  std::string subscripts = "xs";
  for (int i = 0; i < 998; ++i) subscripts += "[0]";
  // xs[0] is 1, a subscript on an integer gives null, and a subscript on null gives null again for
  // all the remaining levels.
  EXPECT_EQ(testing::eval_text(subscripts, row, params), "Null");
  std::string nested = "1";
  std::string expected = "Integer(1)";
  for (int i = 0; i < 40; ++i) {
    // Each round adds two list levels, one from the comprehension and one from its body [x], so 40
    // rounds give 80 levels, which is within the value budget of 128.
    nested = "[x IN [" + nested + "] | [x]]";
    expected = "List([List([" + expected + "])])";
  }
  EXPECT_EQ(testing::eval_text(nested, row, params), expected);
}

// The depth of the result equals `levels`; with 0 it is the bare integer.
RuntimeValue nested_list(std::size_t levels) {
  RuntimeValue v = RuntimeValue::integer(1);
  for (std::size_t i = 0; i < levels; ++i) v = RuntimeValue::list({std::move(v)});
  return v;
}

TEST(EvaluateDepth, ValuesNestedBeyondTheBudgetAreRefused) {
  // The depths below are written out for a budget of 128, so a changed budget has to stop the test
  // here.
  ASSERT_EQ(kValueDepthBudget, 128u);
  EXPECT_FALSE(value_deeper_than(nested_list(128), 128));
  EXPECT_TRUE(value_deeper_than(nested_list(129), 128));
  EXPECT_FALSE(value_deeper_than(RuntimeValue::string("x"), 0));
  // A container counts as one level even when empty, while a scalar counts as none.
  EXPECT_TRUE(value_deeper_than(RuntimeValue::map({}), 0));
  // The node is a level of its own, so a property value 128 deep makes 129.
  const auto node = RuntimeValue::node({testing::kAlice, {}, {{"p", nested_list(128)}}});
  EXPECT_TRUE(value_deeper_than(node, 128));

  core::Row row;
  row["deep"] = nested_list(128);
  // One map level over 127 lists also lands exactly on the budget.
  row["deep_map"] = RuntimeValue::map({{"k", nested_list(127)}});
  const Params params;
  const std::string refused = "error: value nested deeper than 128 levels";
  // A value already at 128 levels may be read, compared and reversed, but putting it into a new
  // list, map or path makes 129 and is refused. `[deep[0]]` takes one level off before adding one,
  // and `deep + deep` joins elements that are 127 deep under a single new list, so both stay at
  // 128.
  const std::pair<std::string, std::string> cases[] = {
      {"deep = deep", "Bool(true)"},
      {"size(deep)", "Integer(1)"},
      {"[deep]", refused},
      {"__path(deep)", refused},
      {"reverse(deep)", nested_list(128).debug()},
      {"{a: deep}", refused},
      {"[x IN [1] | deep]", refused},
      {"[deep[0]]", nested_list(128).debug()},
      {"[deep_map]", refused},
      {"deep + deep", RuntimeValue::list({nested_list(127), nested_list(127)}).debug()},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(testing::eval_text(text, row, params), expected) << text;
  }
}

}  // namespace
}  // namespace korvel::exec
