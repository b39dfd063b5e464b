// Predicate selectivity and key distinct-value estimates.
#include <gtest/gtest.h>

#include <cmath>

#include "korvel/plan/selectivity.h"
#include "plan_test_util.h"

namespace korvel::plan::testing {
namespace {

using core::StatScalar;

// Omitted arguments leave the extremes absent and both counts at 0. With no rows counted there is
// no null share to work out, which is how n.blank reaches the default of 0.05 below.
PropertyStatistics stats(std::optional<std::uint64_t> ndv, std::optional<StatScalar> min = std::nullopt,
                         std::optional<StatScalar> max = std::nullopt, std::uint64_t nulls = 0,
                         std::uint64_t non_nulls = 0) {
  PropertyStatistics p;
  p.ndv_ = ndv;
  p.min_ = std::move(min);
  p.max_ = std::move(max);
  p.null_count_ = nulls;
  p.non_null_count_ = non_nulls;
  return p;
}

// Each property of Person drives one branch of the estimator: age has every figure, zero has a
// distinct count of 0, x has equal extremes, name has string extremes, email has only null counts
// and blank has nothing. The property k is left out on purpose, so n.k shows the defaults; adding
// it here would change those cases.
StatisticsCatalogue catalogue() {
  StatisticsCatalogue c;
  c.total_nodes_ = 1000;
  LabelStatistics& person = c.labels_["Person"];
  // Against the 1000 nodes in total this makes a Person test keep 200 / 1000 = 0.2 of the rows.
  person.node_count_ = 200;
  person.properties_["age"] = stats(50, StatScalar::int64(20), StatScalar::int64(40), 20, 180);
  person.properties_["zero"] = stats(0);
  person.properties_["x"] = stats(1, StatScalar::int64(7), StatScalar::int64(7));
  person.properties_["name"] = stats(5, StatScalar::utf8("a"), StatScalar::utf8("z"));
  person.properties_["email"] = stats(std::nullopt, std::nullopt, std::nullopt, 25, 75);
  person.properties_["blank"] = stats(std::nullopt);
  c.edge_types_["A"].edge_count_ = 10;
  return c;
}

// The keys must match the variables that expr_of declares in its query. Here m has no label, r has
// one catalogued edge type out of two, and s has none.
Bindings bindings() {
  return {{"n", BindingInfo{"Person", std::nullopt}},
          {"m", BindingInfo{}},
          {"r", BindingInfo{std::nullopt, std::vector<std::string>{"A", "B"}}},
          {"s", BindingInfo{std::nullopt, std::vector<std::string>{"C", "D"}}}};
}

// The expression as lowering leaves it in a projection (label tests become __label_eq calls).
Expr expr_of(const std::string& text) {
  // Putting the text in RETURN gives it back as one projected expression, where a WHERE would turn
  // it into plan operators. All four variables are declared so that any case may name them.
  LogicalPlan plan = lowered("MATCH (n), (m), ()-[r]->(), ()-[s]->() RETURN " + text + " AS x");
  // After a parse or lowering failure the plan is Empty, not a Project. The failure is already
  // recorded by then, so a null literal is enough to let the remaining cases run.
  if (!plan.is<Project>()) return Expr(Expr::Literal{cypher::NullValue{}}, cypher::Span{});
  return plan.as<Project>().items_.front().expr_;
}

TEST(Selectivity, PredicatesByShape) {
  const StatisticsCatalogue c = catalogue();
  const SelectivityContext context = build_selectivity_context(c, bindings());
  EXPECT_EQ(context.variables_.size(), 1u);  // only n has a catalogued label
  struct Case {
    const char* predicate;
    double expected;
  };
  // Worked rows: n.age < 25 is (25 - 20) / (40 - 20) = 0.25. A list adds up its equalities, 3 *
  // 0.02 = 0.06 for n.age, and twelve defaults of 0.1 are capped at 1. AND multiplies, 0.02 * 0.25
  // = 0.005, and OR takes off the overlap, 0.5 + 0.2 - 0.1 = 0.6.
  const Case cases[] = {
      {"true", 1.0}, {"false", 0.0}, {"null", 0.0}, {"1", 0.5}, {"-n.age", 0.5}, {"n.age + 1", 0.5},
      // Equality: 1 / ndv, else the default; parameters and null literals take the defaults.
      {"n.age = 30", 0.02}, {"n.age <> 30", 0.98}, {"n.zero = 30", 0.1}, {"n.k = 30", 0.1},
      {"n.age = $p", 0.1}, {"n.age < $p", 0.33}, {"n.age = null", 0.1}, {"n.age <> null", 0.9},
      {"m.age = 30", 0.1}, {"r.w = 30", 0.1},
      // Ranges over [min, max], mirrored when the literal stands first.
      {"n.age < 25", 0.25}, {"n.age > 25", 0.75}, {"25 > n.age", 0.25}, {"25 <= n.age", 0.75},
      {"n.age < 10", 0.0}, {"n.age < 50", 1.0}, {"n.age >= 25.0", 0.75},
      {"n.x <= 7", 1.0}, {"n.x < 7", 1.0}, {"n.x > 7", 1.0}, {"n.x >= 7", 1.0}, {"n.x > 8", 0.0},
      {"n.age < 'm'", 0.33}, {"n.name < 5", 0.33}, {"n.k < 5", 0.33},
      // IN lists.
      {"n.age IN [1, 2, 3]", 0.06}, {"n.k IN [1, 2, 3]", 0.3}, {"n.k IN []", 0.0},
      {"n.k IN [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]", 1.0}, {"n.age IN $list", 0.5},
      // Nulls.
      {"n.email IS NULL", 0.25}, {"n.email IS NOT NULL", 0.75}, {"n.blank IS NULL", 0.05},
      {"n.blank IS NOT NULL", 0.95}, {"n.k IS NULL", 0.05},
      // Strings, labels and the combinators.
      {"n.name STARTS WITH 'a'", 0.1}, {"n.name CONTAINS 'a'", 0.1}, {"n.name =~ 'a.*'", 0.5},
      {"n:Person", 0.2}, {"m:Person", 0.2}, {"n:Nope", 1.0}, {"toUpper(n.name)", 0.5},
      {"NOT (n.flag AND n:Person)", 0.9}, {"n.flag OR n:Person", 0.6}, {"n.flag XOR n:Person", 0.5},
      {"n.age = 30 AND n.email IS NULL", 0.005},
  };
  for (const Case& k : cases) {
    // The tolerance is needed because products and sums of values such as 0.1 are not exact in
    // binary.
    EXPECT_NEAR(predicate_selectivity(expr_of(k.predicate), context), k.expected, 1e-12) << k.predicate;
  }
}

// Calls built by hand reach argument shapes that the n:Person syntax does not produce. Whenever a
// figure or a usable label is lacking the answer is 1.0, so the test is taken to remove no rows.
TEST(Selectivity, LabelCallsAndRangesNeedTheirFigures) {
  const StatisticsCatalogue c = catalogue();
  const auto label_call = [](std::string name, std::vector<Expr> args) {
    return Expr(Expr::FunctionCall{{cypher::Ident{std::move(name), {}, false}}, {}, std::move(args), false}, {});
  };
  const Expr n(Expr::Variable{cypher::Ident{"n", {}, false}}, {});
  const Expr person(Expr::Literal{std::string("Person")}, {});
  const SelectivityContext full = build_selectivity_context(c, bindings());
  EXPECT_DOUBLE_EQ(predicate_selectivity(label_call("__LABEL_EQ", {n, person}), full), 0.2);
  // The second argument is a variable, not a string literal, so there is no label to look up.
  EXPECT_DOUBLE_EQ(predicate_selectivity(label_call("__label_eq", {n, n}), full), 1.0);
  EXPECT_DOUBLE_EQ(predicate_selectivity(label_call("__label_eq", {n}), full), 1.0);
  EXPECT_DOUBLE_EQ(predicate_selectivity(label_call("__label_eq", {n, person}), SelectivityContext{}), 1.0);
  StatisticsCatalogue empty_store = c;
  // A total of 0 would make the label's share a division by zero.
  empty_store.total_nodes_ = 0;
  EXPECT_DOUBLE_EQ(predicate_selectivity(label_call("__label_eq", {n, person}),
                                         build_selectivity_context(empty_store, bindings())), 1.0);

  // A NaN bound or literal gives NaN between distinct extremes, and 0 against a single value.
  const double nan = std::nan("");
  // NaN is unequal even to itself, so the result has to be checked with isnan and not by
  // comparison.
  EXPECT_TRUE(std::isnan(stats_selectivity(cypher::BinaryOp::kLt, stats(1, StatScalar::int64(1), StatScalar::int64(9)), nan)));
  EXPECT_EQ(stats_selectivity(cypher::BinaryOp::kLt, stats(1, StatScalar::int64(7), StatScalar::int64(7)), nan), 0.0);
  EXPECT_TRUE(std::isnan(stats_selectivity(cypher::BinaryOp::kGt, stats(1, StatScalar::float64(nan), StatScalar::int64(9)), 5.0)));
  // The booleans lie on the range as 0 and 1, so the share from true upwards is 1 - (1 - 0) / (1 -
  // 0) = 0.
  EXPECT_DOUBLE_EQ(stats_selectivity(cypher::BinaryOp::kGe, stats(1, StatScalar::boolean(false), StatScalar::boolean(true)), true), 0.0);
  EXPECT_DOUBLE_EQ(stats_selectivity(cypher::BinaryOp::kLt, stats(1, StatScalar::date32(0), StatScalar::date32(10)),
                                     std::int64_t{4}), 0.4);
}

// An absent result means the count is unknown, which differs from a known 0: n.zero gives 0 here,
// though an equality on it falls back to the default selectivity.
TEST(Selectivity, KeyDistinctValues) {
  const StatisticsCatalogue c = catalogue();
  const Bindings b = bindings();
  struct Case {
    const char* key;
    std::optional<double> expected;
  };
  // A bare node variable takes its label's node count, 200 for n. A relationship variable takes
  // the edge counts of its types, so r gets 10 from A while B adds nothing.
  const Case cases[] = {
      {"n.age", 50.0}, {"n.zero", 0.0}, {"n.email", std::nullopt}, {"n.k", std::nullopt}, {"m.age", std::nullopt},
      {"n", 200.0},    {"m", std::nullopt}, {"r", 10.0}, {"s", std::nullopt}, {"n.age + 1", std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(estimate_key_ndv(expr_of(k.key), c, b), k.expected) << k.key;
  // The binding of r is unchanged, so this shows that the 10 above came from the catalogue's edge
  // types.
  EXPECT_EQ(estimate_key_ndv(expr_of("r"), StatisticsCatalogue{}, b), std::nullopt);
}

}  // namespace
}  // namespace korvel::plan::testing
