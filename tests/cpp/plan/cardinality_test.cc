// The cardinality model over hand-built plans.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/plan/cardinality.h"
#include "plan_test_util.h"

namespace korvel::plan::testing {
namespace {

using cypher::Span;

// Checks the row counts and variable bindings that estimate_cardinality derives for small plans
// against figures worked out by hand from one fixed catalogue. The helpers scan and expand build
// the plans, and rows runs the estimate and keeps the root's row count. Several labels are named
// after their size, so a plan over Ten starts from 10 rows. Most expected values are products of
// the statistics set here, so changing one of them shifts results in several tests. The catalogue
// is returned by value, which lets a test alter its own copy.
StatisticsCatalogue catalogue() {
  StatisticsCatalogue c;
  // Sizes a scan without a label. It is independent of the label counts, which add up to 1865
  // here.
  c.total_nodes_ = 1000;
  for (auto [name, count] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
           {"Person", 200}, {"Big", 1000}, {"Half", 500}, {"Hundred", 100}, {"Forty", 40},
           {"Twelve", 12}, {"Ten", 10}, {"Three", 3}, {"Zero", 0}}) {
    c.labels_[name].node_count_ = count;
  }
  PropertyStatistics& age = c.labels_["Person"].properties_["age"];
  // Gives an equality on Person.age a selectivity of 1/50, and the null counts below give IS NOT
  // NULL 180/200.
  age.ndv_ = 50;
  age.null_count_ = 20;
  age.non_null_count_ = 180;
  age.min_ = core::StatScalar::int64(20);
  age.max_ = core::StatScalar::int64(40);
  c.labels_["Big"].properties_["age"].ndv_ = 40;
  // Big.id is the join key in JoinsAndSubplans. Half has no statistics for id, so this count alone
  // supplies the divisor there.
  c.labels_["Big"].properties_["id"].ndv_ = 100;
  c.edge_types_["KNOWS"].avg_out_degree_ = 3.5;
  c.edge_types_["KNOWS"].avg_in_degree_ = 1.5;
  c.edge_types_["KNOWS"].edge_count_ = 700;
  // Only the edge count is set, so an expansion over EMPTY yields no rows while a multiway join
  // still sees 400 edges.
  c.edge_types_["EMPTY"].edge_count_ = 400;
  // Without an edge count the average is not capped: LIKES adds its full 30 to the 38.5 of an
  // expansion over all types.
  c.edge_types_["LIKES"].avg_out_degree_ = 30.0;
  // 1,000 edges from 20 nodes: 50 each from a node that has one, 5 from a Person at large.
  c.edge_types_["SPARSE"].avg_out_degree_ = 50.0;
  c.edge_types_["SPARSE"].avg_in_degree_ = 2.0;
  c.edge_types_["SPARSE"].edge_count_ = 1000;
  return c;
}

LogicalPlan scan(const std::string& alias, std::optional<std::string> label = std::nullopt) {
  return LogicalPlan(NodeScan{alias, {}, std::move(label), std::nullopt});
}

// The source is fixed to "a", so the input has to bind that name for its label to take part in the
// estimate.
LogicalPlan expand(LogicalPlan input, std::optional<std::vector<std::string>> types,
                   Direction direction = Direction::kOutgoing, bool optional = false,
                   std::optional<VarLength> length = std::nullopt) {
  Expand e;
  e.source_ = "a";
  e.target_ = "b";
  e.edge_types_ = std::move(types);
  e.direction_ = direction;
  e.optional_ = optional;
  e.var_length_ = length;
  e.input_ = std::move(input);
  return LogicalPlan(std::move(e));
}

Expr var(const std::string& name) { return Expr(Expr::Variable{cypher::Ident{name, {}, false}}, Span{}); }
Expr lit(cypher::LiteralValue v) { return Expr(Expr::Literal{std::move(v)}, Span{}); }

// The default argument is evaluated on each call, so calls without a catalogue of their own never
// share one.
double rows(const LogicalPlan& plan, const StatisticsCatalogue& c = catalogue()) {
  return estimate_cardinality(plan, c).rows_;
}

TEST(Cardinality, ScansAndExpansions) {
  EXPECT_EQ(rows(scan("a")), 1000.0);
  EXPECT_EQ(rows(scan("a", "Person")), 200.0);
  // A label the catalogue does not know counts as empty; it does not fall back to the total of
  // 1000.
  EXPECT_EQ(rows(scan("a", "Nope")), 0.0);

  struct Case {
    LogicalPlan plan;
    double expected;
  };
  // The estimate takes the longest length alone: ten rows at 3.5 edges give 10 * 3.5^3 = 428.75,
  // not a sum over lengths one to three. LIKES would reach 10 * 30^3 = 270000 and stops at 1e5,
  // the figure an unbounded length also gets.
  VarLength one_to_three;
  one_to_three.max_ = 3;
  const std::vector<std::string> knows{"KNOWS"};
  // Rows are the input times a fan-out. With a labelled source the average is held to the edge
  // count over the label's size: SPARSE outgoing is min(50, 1000 / 200) = 5, incoming min(2, 5) =
  // 2. Both directions add the averages and allow each edge two ends, so min(52, 2 * 1000 / 200) =
  // 10. Each unknown type counts 2, but only if no listed type is known: NOPE and NADA give 4,
  // KNOWS with NOPE stays at 3.5. An optional expansion never falls below its input, hence 10 rows
  // over EMPTY.
  Case cases[] = {
      {expand(scan("a", "Person"), knows), 700.0},
      {expand(scan("a", "Person"), knows, Direction::kIncoming), 300.0},
      {expand(scan("a", "Person"), knows, Direction::kBoth), 1000.0},
      {expand(scan("a", "Person"), std::vector<std::string>{"NOPE"}), 400.0},
      {expand(scan("a", "Person"), std::vector<std::string>{"NOPE", "NADA"}), 800.0},
      {expand(scan("a", "Person"), std::vector<std::string>{"KNOWS", "NOPE"}), 700.0},
      {expand(scan("a", "Person"), std::nullopt), 200.0 * 38.5},  // the sum of every type's out degree
      {expand(scan("a", "Person"), std::vector<std::string>{"SPARSE"}), 1000.0},  // the edges spread over Person
      {expand(scan("a", "Person"), std::vector<std::string>{"SPARSE"}, Direction::kIncoming), 400.0},
      {expand(scan("a", "Person"), std::vector<std::string>{"SPARSE"}, Direction::kBoth), 200.0 * 10.0},
      {expand(scan("a"), std::vector<std::string>{"SPARSE"}), 1000.0 * 50.0},  // no label: the stored average
      {expand(scan("a", "Ten"), knows, Direction::kOutgoing, false, one_to_three), 428.75},
      {expand(scan("a", "Ten"), std::vector<std::string>{"LIKES"}, Direction::kOutgoing, false, one_to_three), 1e5},
      {expand(scan("a", "Ten"), knows, Direction::kOutgoing, false, VarLength{}), 1e5},  // no upper bound
      {expand(scan("a", "Ten"), std::vector<std::string>{"EMPTY"}), 0.0},
      {expand(scan("a", "Ten"), std::vector<std::string>{"EMPTY"}, Direction::kOutgoing, true), 10.0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_DOUBLE_EQ(rows(cases[i].plan), cases[i].expected) << i;
  // No edge types known at all: every expansion doubles.
  EXPECT_EQ(rows(expand(scan("a", "Person"), std::nullopt), StatisticsCatalogue{}), 0.0);
  StatisticsCatalogue only_nodes = catalogue();
  only_nodes.edge_types_.clear();
  EXPECT_EQ(rows(expand(scan("a", "Person"), std::nullopt), only_nodes), 400.0);
  EXPECT_EQ(rows(expand(scan("a", "Person"), knows), only_nodes), 400.0);
}

TEST(Cardinality, ScanPredicatesAndFilters) {
  NodeScan s{"a", {}, "Person", std::nullopt};
  // Selectivities multiply: 200 * 1/50 * 180/200 = 3.6.
  s.predicates_.push_back(PropertyPredicate{PredicateKind::kEq, "age", core::StatScalar::int64(30), {}});
  s.predicates_.push_back(PropertyPredicate{PredicateKind::kIsNotNull, "age", std::nullopt, {}});
  EXPECT_NEAR(rows(LogicalPlan(NodeScan(s))), 3.6, 1e-9);
  // Two listed values at 1/50 each keep 200 * 2/50 = 8 rows. Both lie outside the stored range of
  // 20 to 40, which does not lower the result.
  s.predicates_ = {PropertyPredicate{PredicateKind::kIn, "age", std::nullopt,
                                     {core::StatScalar::int64(1), core::StatScalar::int64(2)}}};
  EXPECT_NEAR(rows(LogicalPlan(NodeScan(s))), 8.0, 1e-9);

  // A NaN selectivity halves the rows.
  Expr::Binary nan_range{cypher::BinaryOp::kLt, property_access_expr("a", "age"), lit(std::nan(""))};
  EXPECT_DOUBLE_EQ(rows(LogicalPlan(Filter{Expr(std::move(nan_range), Span{}), scan("a", "Person")})), 100.0);
  EXPECT_DOUBLE_EQ(rows(LogicalPlan(Filter{lit(true), scan("a", "Person")})), 200.0);
  // A null predicate keeps no row, just like false.
  EXPECT_DOUBLE_EQ(rows(LogicalPlan(Filter{lit(cypher::NullValue{}), scan("a", "Person")})), 0.0);
}

TEST(Cardinality, RowShapingOperators) {
  // Each input row is multiplied by the list's length: 10 * 3 for the literal, 0 for null, and an
  // assumed 5 for a parameter whose length is unknown.
  auto unwind = [](Expr list) { return LogicalPlan(Unwind{"x", std::move(list), scan("a", "Ten")}); };
  Expr::ListLiteral three;
  for (int i = 0; i < 3; ++i) three.items.push_back(lit(std::int64_t{i}));
  EXPECT_EQ(rows(unwind(Expr(three, Span{}))), 30.0);
  EXPECT_EQ(rows(unwind(lit(cypher::NullValue{}))), 0.0);
  EXPECT_EQ(rows(unwind(Expr(Expr::Parameter{"p"}, Span{}))), 50.0);

  // The skip is taken off first, then the limit applies: min(12 - 5, 10) = 7. A skip past the end
  // stops at zero instead of going negative. A parameter has no value at planning time, so as a
  // skip it removes nothing and as a limit it cuts nothing.
  auto top = [](const char* label, RowCount skip, RowCount limit) {
    return LogicalPlan(TopN{{}, std::move(skip), std::move(limit), scan("a", label)});
  };
  EXPECT_EQ(rows(top("Twelve", RowCount::literal(5), RowCount::literal(10))), 7.0);
  EXPECT_EQ(rows(top("Three", RowCount::literal(5), RowCount::literal(10))), 0.0);
  EXPECT_EQ(rows(top("Twelve", RowCount::literal(5), RowCount::parameter("n"))), 7.0);
  EXPECT_EQ(rows(top("Twelve", RowCount::parameter("s"), RowCount::literal(kNoLimit))), 12.0);

  EXPECT_EQ(rows(LogicalPlan(Distinct{scan("a", "Zero")})), 0.0);
  // Without a distinct count, n rows are taken to hold n^0.7 distinct ones; 1000^0.7 is about
  // 125.89.
  EXPECT_NEAR(rows(LogicalPlan(Distinct{scan("a", "Big")})), 125.89, 0.01);
  // A literal that is not a boolean halves the rows, so the Distinct sees 5 of the 10.
  EXPECT_EQ(rows(LogicalPlan(Distinct{LogicalPlan(Filter{lit(std::int64_t{1}), scan("a", "Ten")})})),
            std::pow(5.0, 0.7));
  LogicalPlan tiny(Distinct{LogicalPlan(TopN{{}, RowCount::literal(0), RowCount::literal(0), scan("a", "Ten")})});
  EXPECT_EQ(rows(tiny), 0.0);

  auto distinct_project = [](const char* label, Expr item) {
    Project p{{ProjectItem{"v", std::move(item)}}, scan("a", label), true, true};
    return LogicalPlan(std::move(p));
  };
  // A known distinct count replaces the power rule: Big.age has 40 values. The property k has no
  // statistics and falls back to 1000^0.7.
  EXPECT_EQ(rows(distinct_project("Big", property_access_expr("a", "age"))), 40.0);
  EXPECT_DOUBLE_EQ(rows(distinct_project("Big", property_access_expr("a", "k"))), std::pow(1000.0, 0.7));
  EXPECT_EQ(rows(distinct_project("Zero", property_access_expr("a", "age"))), 0.0);

  auto aggregate = [](std::vector<GroupKey> keys) {
    return LogicalPlan(Aggregate{std::move(keys), {}, scan("a", "Big")});
  };
  EXPECT_EQ(rows(aggregate({})), 1.0);
  // A grouping key without statistics counts as a single group, unlike the distinct projection
  // above, which uses the power rule for the same property.
  EXPECT_EQ(rows(aggregate({GroupKey{property_access_expr("a", "k"), "k"}})), 1.0);
  EXPECT_EQ(rows(aggregate({GroupKey{property_access_expr("a", "age"), "g"}})), 40.0);
}

TEST(Cardinality, JoinsAndSubplans) {
  // Removing duplicates drops half of the smaller input: 100 + 40 / 2 = 120. With the flag set,
  // both inputs count in full.
  EXPECT_EQ(rows(LogicalPlan(Union{scan("a", "Hundred"), scan("a", "Forty"), false})), 120.0);
  EXPECT_EQ(rows(LogicalPlan(Union{scan("a", "Hundred"), scan("a", "Forty"), true})), 140.0);
  EXPECT_EQ(rows(LogicalPlan(CrossProduct{scan("a", "Ten"), scan("b", "Forty")})), 400.0);

  auto join = [](std::optional<Expr> residual) {
    return LogicalPlan(HashJoin{{JoinKey{property_access_expr("a", "id"), property_access_expr("b", "id")}},
                                std::move(residual), scan("a", "Big"), scan("b", "Half")});
  };
  // The product of the inputs is divided by the known distinct count: 1000 * 500 / 100 = 5000.
  EXPECT_EQ(rows(join(std::nullopt)), 5000.0);  // ndv 100 on one side, unknown on the other
  EXPECT_EQ(rows(join(lit(false))), 0.0);

  // A semi join keeps the smaller of the two row counts, and the anti form keeps what remains of
  // the input: 40 - 10 = 30, and 10 - 40 is held at zero.
  auto semi = [](const char* input, const char* sub, bool anti) {
    return LogicalPlan(SemiApply{scan("a", input), scan("a", sub), anti});
  };
  EXPECT_EQ(rows(semi("Zero", "Ten", false)), 0.0);
  EXPECT_EQ(rows(semi("Zero", "Ten", true)), 0.0);
  EXPECT_EQ(rows(semi("Ten", "Forty", false)), 10.0);
  EXPECT_EQ(rows(semi("Ten", "Forty", true)), 0.0);
  EXPECT_EQ(rows(semi("Forty", "Ten", true)), 30.0);
  EXPECT_EQ(rows(LogicalPlan(HashSemiJoin{{}, std::nullopt, scan("a", "Forty"), scan("a", "Ten"), false})), 10.0);
  // An Apply multiplies input and subplan, but counts an empty subplan as one row per input row.
  // The 10 rows therefore survive here, and 10 * 40 = 400 follows.
  EXPECT_EQ(rows(LogicalPlan(Apply{scan("a", "Ten"), scan("b", "Zero"), false})), 10.0);
  EXPECT_EQ(rows(LogicalPlan(Apply{scan("a", "Ten"), scan("b", "Forty"), false})), 400.0);

  // Create and Delete hand on no rows, whereas Foreach passes its input through: the 1000 rows of
  // its body do not matter.
  EXPECT_EQ(rows(LogicalPlan(Create{{}, scan("a", "Ten")})), 0.0);
  EXPECT_EQ(rows(LogicalPlan(Delete{{var("a")}, scan("a", "Ten"), true})), 0.0);
  EXPECT_EQ(rows(LogicalPlan(Foreach{"x", lit(cypher::NullValue{}), scan("a", "Ten"), scan("b", "Big")})), 10.0);
}

TEST(Cardinality, MultiwayJoins) {
  MultiwayJoin m;
  // With no variables the product is empty, which makes one row.
  EXPECT_EQ(rows(LogicalPlan(MultiwayJoin(m))), 1.0);
  m.vars_ = {MultiwayVar{"a", {}, "Big", std::nullopt}, MultiwayVar{"b", {}, std::nullopt, std::nullopt}};
  // The unlabelled variable counts all 1000 nodes, and no edge restricts the product.
  EXPECT_EQ(rows(LogicalPlan(MultiwayJoin(m))), 1e6);
  // Two edges of 700 and 400 sharing b: no divisor applies, 280000 capped by the label counts.
  m.vars_ = {MultiwayVar{"a", {}, "Big", std::nullopt}, MultiwayVar{"b", {}, "Big", std::nullopt},
             MultiwayVar{"c", {}, "Ten", std::nullopt}};
  // The numbers are positions in vars_, so the edges run from a to b and from b to c.
  m.edges_ = {MultiwayEdge{{"KNOWS"}, 0, 1}, MultiwayEdge{{"EMPTY"}, 1, 2}};
  EXPECT_NEAR(rows(LogicalPlan(MultiwayJoin(m))), 280000.0, 1e-6);
  // Lowers the cap from 1000 * 1000 * 10 to 3 * 1000 * 3 = 9000, which is now below the 280000
  // from the edges.
  m.vars_[0].label_ = "Three";
  m.vars_[2].label_ = "Three";
  EXPECT_NEAR(rows(LogicalPlan(MultiwayJoin(m))), 9000.0, 1e-6);
  // A triangle: every variable meets two edges, so g is the square root of the sizes' product.
  m.vars_ = {MultiwayVar{"a", {}, std::nullopt, std::nullopt}, MultiwayVar{"b", {}, std::nullopt, std::nullopt},
             MultiwayVar{"c", {}, std::nullopt, std::nullopt}};
  // The unknown type NOPE enters the product as 1000 edges.
  m.edges_ = {MultiwayEdge{{"KNOWS"}, 0, 1}, MultiwayEdge{{"EMPTY"}, 1, 2}, MultiwayEdge{{"NOPE"}, 2, 0}};
  EXPECT_NEAR(rows(LogicalPlan(MultiwayJoin(m))), std::sqrt(700.0 * 400.0 * 1000.0), 1e-6);
}

TEST(Cardinality, BindingsFollowTheOperators) {
  Expand e;
  e.source_ = "a";
  e.target_ = "b";
  // Only the first label reaches the binding, so b is known as City.
  e.target_labels_ = {"City", "Town"};
  e.edge_variable_ = "r";
  e.edge_types_ = std::vector<std::string>{"LIVES_IN"};
  e.input_ = scan("a", "Person");
  const LogicalPlan expand(std::move(e));
  // The expansion is cloned because it is estimated again on its own below. Projecting the bare
  // variable carries its label over to the new name, while a property value gets an empty binding.
  Project p{{ProjectItem{"who", var("a")}, ProjectItem{"n", property_access_expr("a", "age")}}, clone_plan(expand),
            false, true};
  const PlanEstimate estimate = estimate_cardinality(LogicalPlan(std::move(p)), catalogue());
  EXPECT_EQ(estimate.operator_, "Project");
  ASSERT_EQ(estimate.children_.size(), 1u);
  EXPECT_EQ(estimate.children_[0].operator_, "Expand");
  const Bindings expanded = estimate_cardinality(expand, catalogue()).bindings_;
  EXPECT_EQ(expanded.at("a"), (BindingInfo{"Person", std::nullopt}));
  EXPECT_EQ(expanded.at("b"), (BindingInfo{"City", std::nullopt}));
  EXPECT_EQ(expanded.at("r"), (BindingInfo{std::nullopt, std::vector<std::string>{"LIVES_IN"}}));
  EXPECT_EQ(estimate.bindings_, (Bindings{{"who", BindingInfo{"Person", std::nullopt}}, {"n", BindingInfo{}}}));

  // Union keeps what both sides bind, with the first side's knowledge.
  const PlanEstimate u = estimate_cardinality(
      LogicalPlan(Union{LogicalPlan(CrossProduct{scan("a", "Ten"), scan("b", "Ten")}), scan("a", "Big"), true}),
      catalogue());
  // The name b is gone because the second input does not bind it, and a keeps Ten rather than Big.
  EXPECT_EQ(u.bindings_, (Bindings{{"a", BindingInfo{"Ten", std::nullopt}}}));
}

TEST(Cardinality, DeepPlansNeedNoRecursion) {
  LogicalPlan plan = scan("a", "Ten");
  // Each filter keeps every row, so the count stays at 10 at any depth. A walk that recursed once
  // per operator would risk exhausting the stack here.
  for (int i = 0; i < 100000; ++i) plan = LogicalPlan(Filter{lit(true), std::move(plan)});
  EXPECT_EQ(rows(plan), 10.0);
}

TEST(Cardinality, LiteralsOfScalars) {
  using core::StatScalar;
  struct Case {
    StatScalar scalar;
    cypher::LiteralValue literal;
  };
  // Integers, dates and timestamps all become 64-bit integers holding the raw value. Binary data
  // becomes a string in which the byte 0xff, invalid in UTF-8, is replaced by U+FFFD.
  const Case cases[] = {
      {StatScalar::boolean(true), true},
      {StatScalar::int32(-4), std::int64_t{-4}},
      {StatScalar::date32(19000), std::int64_t{19000}},
      {StatScalar::timestamp_micros_utc(-7), std::int64_t{-7}},
      {StatScalar::float32(1.5f), 1.5},
      {StatScalar::large_utf8("x"), std::string("x")},
      {StatScalar::binary({'o', 0xff, 'k'}), std::string("o\xEF\xBF\xBDk")},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_to_literal(c.scalar), lit(c.literal));
  EXPECT_EQ(property_access_expr("n", "_id"),
            Expr(Expr::Property{var("n"), cypher::Ident{"_id", {}, false}}, Span{}));
}

}  // namespace
}  // namespace korvel::plan::testing
