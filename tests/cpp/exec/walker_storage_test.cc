// The read executor over a real session: the same queries over data in the memtable, after a
// flush, and split between the two.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "korvel/exec/query_limits.h"
#include "korvel/exec/rows/walker_operators.h"
#include "korvel/read/read_deadline.h"
#include "walker_fixture.h"

namespace korvel::exec {
namespace {

using core::PropertyValue;
using testing::person_id;

// Where the data lies when a query runs: kMemtable flushes nothing, kFlushed flushes after both
// commits, and kMixed flushes after the first commit only.
enum class Placement { kMemtable, kFlushed, kMixed };

// The parameterised tests run once per placement against the same expected text, so a result that
// depends on where the data lives fails in at least one of them.
class WalkerStorageTest : public ::testing::TestWithParam<Placement> {
 protected:
  // The steps are ordered to make the split: persons 1 to 3 are committed and perhaps flushed
  // before anything else is written. Under kMixed that leaves dee, eve, the City node and both
  // edges in the memtable.
  void SetUp() override {
    auto p = [](std::string name, std::optional<PropertyValue> age, std::string city) {
      core::PropertyMap m{{"name", PropertyValue::str(std::move(name))}, {"city", PropertyValue::str(std::move(city))}};
      // Without an age the property is left out altogether, not stored as null; eve relies on this
      // for the IS NULL cases.
      if (age) m.emplace("age", *age);
      return m;
    };
    world_.person(1, p("ann", PropertyValue::i64(41), "Oslo"));
    world_.person(2, p("bob", PropertyValue::i64(25), "Rome"));
    world_.person(3, p("cid", PropertyValue::i64(35), "Oslo"));
    world_.commit();
    if (GetParam() != Placement::kMemtable) world_.flush();
    // The same age as cid's but stored as a double, so comparisons and ties must work across the
    // two number types, and under kMixed across the two places.
    world_.person(4, p("dee", PropertyValue::f64(35.0), "Rome"));
    world_.person(5, p("eve", std::nullopt, "Oslo"));
    // A node of another label that shares its name with a city value. It shows up in unlabelled
    // scans and must stay out of the Person ones.
    world_.upsert(person_id(9), "City", {{"name", PropertyValue::str("Oslo")}});
    auto edge = world_.session().stage_edge_upsert("KNOWS", person_id(1), person_id(2), core::EdgeWriteRecord{});
    // A fatal failure in SetUp keeps the test body from running on a graph that lacks the edge.
    ASSERT_TRUE(edge.has_value());
    edge = world_.session().stage_edge_upsert("KNOWS", person_id(2), person_id(3), core::EdgeWriteRecord{});
    ASSERT_TRUE(edge.has_value());
    world_.commit();
    if (GetParam() == Placement::kFlushed) world_.flush();
  }

  testing::WalkerWorld world_;
};

// Above 30 are ann (41) and cid (35) in Oslo and dee (35.0) in Rome; bob is 25, and eve's missing
// age makes the comparison null, which drops her. Cells print in name order, not RETURN order, so
// c comes before city.
TEST_P(WalkerStorageTest, FilteredAggregationOrderedAndLimited) {
  EXPECT_EQ(world_.run("MATCH (n:Person) WHERE n.age > 30 RETURN n.city AS city, count(*) AS c "
                       "ORDER BY c DESC, city LIMIT 10"),
            "c=Integer(2) city=String(\"Oslo\") | c=Integer(1) city=String(\"Rome\")");
}

TEST_P(WalkerStorageTest, ScansFiltersAndOrders) {
  // Nulls first when descending; 35 and 35.0 tie and the name decides.
  EXPECT_EQ(world_.run("MATCH (n:Person) RETURN n.name AS name ORDER BY n.age DESC, n.name LIMIT 3"),
            "name=String(\"eve\") | name=String(\"ann\") | name=String(\"cid\")");
  EXPECT_EQ(world_.run("MATCH (n:Person) WHERE n.age = 35 RETURN n.name AS name ORDER BY name"),
            "name=String(\"cid\") | name=String(\"dee\")");
  // Five persons and the City node.
  EXPECT_EQ(world_.run("MATCH (n) RETURN count(*) AS c"), "c=Integer(6)");
  // Predicates the scan may take over: the rows must not depend on where the data lives.
  const std::pair<const char*, const char*> filters[] = {
      {"n.age IN [25, 41]", "ann bob"},
      {"n.age IS NULL", "eve"},
      {"n.age IS NOT NULL AND n.age >= 35.0", "ann cid dee"},
      {"n.age < 35", "bob"},
      {"n.age <= 35 AND n.city = 'Rome'", "bob dee"},
      {"n.name STARTS WITH 'c' OR n.age = 41", "ann cid"},
  };
  // Turns the short form into the rendered list: "ann bob" becomes names=List([String("ann"),
  // String("bob")]).
  for (const auto& [where, names] : filters) {
    std::string expected = "names=List([";
    std::string_view rest = names;
    for (bool first = true; !rest.empty(); first = false) {
      // The last name has no space after it, so find returns npos and the minimum cuts it back to
      // the remaining length.
      const std::size_t end = std::min(rest.find(' '), rest.size());
      expected += (first ? "String(\"" : ", String(\"") + std::string(rest.substr(0, end)) + "\")";
      // Also drops the space, if there is one. For "ann bob" this removes 4 characters, then
      // min(4, 3) = 3; removing more than the view holds would be undefined.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    expected += "])";
    // The collected names have no ORDER BY, so the expected lists follow the scan's ascending ids.
    EXPECT_EQ(world_.run(std::string("MATCH (n:Person) WHERE ") + where + " RETURN collect(n.name) AS names"), expected)
        << where;
  }
  // An unknown label gives no rows, not an error.
  EXPECT_EQ(world_.run("MATCH (n:Nobody) RETURN n"), "");
  // A LIMIT without ORDER BY takes the first nodes in scan order (ascending ids).
  EXPECT_EQ(world_.run("MATCH (n:Person) RETURN n.name AS name SKIP 1 LIMIT 2"),
            "name=String(\"bob\") | name=String(\"cid\")");
  EXPECT_EQ(world_.run("MATCH (n:Person) RETURN DISTINCT n.city AS city ORDER BY city"),
            "city=String(\"Oslo\") | city=String(\"Rome\")");
}

// Builds the scans by hand, so the predicates reach the scan operator directly with no Filter
// above to hide a row it should have dropped.
TEST_P(WalkerStorageTest, NodeScanTakesPushedPredicatesAndProjection) {
  using plan::PredicateKind;
  using S = core::StatScalar;
  // Of a predicate's last two fields, kIn fills the list and leaves the single value empty, the
  // comparisons do the reverse, and kIsNull uses neither.
  auto scan = [&](std::vector<plan::PropertyPredicate> predicates,
                  std::optional<std::vector<std::string>> projection = std::nullopt) {
    plan::NodeScan op{"n", std::move(predicates), "Person", std::move(projection)};
    return world_.run_plan(plan::LogicalPlan(std::move(op)));
  };
  EXPECT_EQ(scan({{PredicateKind::kIn, "age", std::nullopt, {S::int64(25), S::int64(41)}}}),
            "n=(String(\"ann\")) | n=(String(\"bob\"))");
  // Both predicates must hold: the age bound keeps ann, cid and dee, and the city then leaves dee.
  EXPECT_EQ(scan({{PredicateKind::kGe, "age", S::float64(35.0), {}}, {PredicateKind::kEq, "city", S::utf8("Rome"), {}}}),
            "n=(String(\"dee\"))");
  EXPECT_EQ(scan({{PredicateKind::kIsNull, "age", std::nullopt, {}}}), "n=(String(\"eve\"))");
  // With a projection only the listed properties are read into the node.
  plan::NodeScan projected{"n", {{PredicateKind::kEq, "age", S::int64(41), {}}}, "Person", std::vector<std::string>{"age"}};
  auto snap = world_.snapshot();
  // Reads the rows directly, because the text form shows a node by its name, which this projection
  // leaves out.
  auto rows = walker::box_execute(plan::LogicalPlan(std::move(projected)), *snap, {});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const core::NodeValue* node = rows->front().at("n").node_if();
  // Fatal, since the checks below dereference the pointer.
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->id_, person_id(1));
  EXPECT_EQ(node->labels_, std::vector<std::string>{"Person"});
  // Compares the whole map, so a stored name or city that slipped through the projection would
  // fail here. The id and labels are present although the projection does not list them.
  EXPECT_EQ(node->properties_, (core::RuntimeMap{{"age", core::RuntimeValue::integer(41)}}));
}

// The last field of the operator chooses between returning all matching nodes (true) and at most
// one per lookup (false).
TEST_P(WalkerStorageTest, NodeByPropertyValueKeepsWhatTheFilterKeeps) {
  auto lookup = [&](const std::string& value, bool equality) {
    plan::NodeByPropertyValue op{"Person", "n", "age", testing::expr_of(value), plan::LogicalPlan(plan::Empty{}),
                                 equality};
    return world_.run_plan(plan::LogicalPlan(std::move(op)), {{"nan", core::RuntimeValue::floating(std::nan(""))}});
  };
  // With at most one match both modes must agree. The number 25.0 finds the integer 25, but the
  // string '25' does not, and null does not find eve's missing age.
  for (bool equality : {true, false}) {
    SCOPED_TRACE(equality);
    EXPECT_EQ(lookup("25.0", equality), "n=(String(\"bob\"))");
    EXPECT_EQ(lookup("null", equality), "");
    EXPECT_EQ(lookup("$nan", equality), "");
    EXPECT_EQ(lookup("'25'", equality), "");
  }
  EXPECT_EQ(lookup("35", true), "n=(String(\"cid\")) | n=(String(\"dee\"))");
  // Both cid and dee match 35, and the single-match mode returns cid, the one with the lower id.
  EXPECT_EQ(lookup("35", false), "n=(String(\"cid\"))");
  plan::NodeByPropertyValue by_name{"Person", "n", "name", testing::expr_of("'dee'"),
                                    plan::LogicalPlan(plan::Empty{}), true};
  EXPECT_EQ(world_.run_plan(plan::LogicalPlan(std::move(by_name))), "n=(String(\"dee\"))");
}

TEST_P(WalkerStorageTest, NodeByIdAndItsRefusals) {
  auto by_id = [&](const std::string& id, std::optional<std::string> label) {
    plan::NodeById op{"n", std::move(label), testing::expr_of("$id"), plan::LogicalPlan(plan::Empty{})};
    Params params{{"id", core::RuntimeValue::string(id)}};
    return world_.run_plan(plan::LogicalPlan(std::move(op)), params);
  };
  const std::string cid = person_id(3).to_string();
  std::string upper = cid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(by_id(upper, std::nullopt), "n=(String(\"cid\"))");
  EXPECT_EQ(by_id(cid, "Person"), "n=(String(\"cid\"))");
  // The node exists but has another label, which gives no rows, just as an unknown id does.
  EXPECT_EQ(by_id(cid, "City"), "");
  EXPECT_EQ(by_id(person_id(77).to_string(), std::nullopt), "");
  // Text that is no id is an error, unlike a valid id that matches nothing. Only the start of the
  // message is compared; the reason after it is left open.
  EXPECT_TRUE(by_id("zzz", std::nullopt).starts_with("error: EvalError: invalid NodeId `zzz`: ")) << by_id("zzz", {});

  plan::NodeById null_id{"n", std::nullopt, testing::expr_of("null"), plan::LogicalPlan(plan::Empty{})};
  // The span comes from the helper's text "RETURN null": the prefix takes 7 characters, so null
  // covers 7 up to 11.
  EXPECT_EQ(world_.run_plan(plan::LogicalPlan(std::move(null_id))),
            "error: EvalError: NodeId must be a UUID string or Node, got NULL at [7..11)");
}

TEST_P(WalkerStorageTest, EdgeTypeCount) {
  auto count = [&](std::vector<std::string> types) {
    return world_.run_plan(plan::LogicalPlan(plan::EdgeTypeCount{std::move(types), "c"}));
  };
  EXPECT_EQ(count({"KNOWS"}), "c=Integer(2)");
  // The list is summed entry by entry without removing duplicates: 2 + 0 + 2 = 4. A caller that
  // wants each type counted once must pass it once.
  EXPECT_EQ(count({"KNOWS", "LIKES", "KNOWS"}), "c=Integer(4)");
  EXPECT_EQ(count({"LIKES"}), "c=Integer(0)");
  // An empty list means no types, not all of them, and still gives one row.
  EXPECT_EQ(count({}), "c=Integer(0)");
}

// A table read that meets the deadline: the read executors report the query timeout from either
// lookup; the write executor's labelled lookup returns the storage error itself.
TEST(NodeByIdDeadline, OnlyTheWriteExecutorsLabelledLookupKeepsTheStorageError) {
  testing::WalkerWorld world;
  world.person(3, {{"name", PropertyValue::str("cid")}});
  world.commit();
  world.flush();
  const Params params{{"id", core::RuntimeValue::string(person_id(3).to_string())}};
  // A fresh snapshot each time, so that no lookup is answered from an earlier one's memo.
  auto by_id = [&](std::optional<std::string> label, NodeByIdDeadline deadline) {
    plan::NodeById op{"n", std::move(label), testing::expr_of("$id"), plan::LogicalPlan(plan::Empty{})};
    auto snap = world.snapshot();
    // The lookup runs for the rows it is given, so one empty row asks for the node once.
    return testing::rows_text(nodes_by_id({core::Row{}}, op, *snap, params, deadline));
  };
  // Runs before the deadline is set, to show that the lookup itself finds the node and that the
  // later errors come from the deadline alone.
  EXPECT_EQ(by_id("Person", NodeByIdDeadline::kTimeout), "n=(String(\"cid\"))");
  // Already reached when set, and in force until the test ends, so the commit, the flush and the
  // successful lookup have to come first.
  read::ScopedReadDeadline passed(read::ReadClock::now());
  const std::string timeout = "error: query exceeded the configured timeout";
  EXPECT_EQ(by_id(std::nullopt, NodeByIdDeadline::kTimeout), timeout);
  EXPECT_EQ(by_id("Person", NodeByIdDeadline::kTimeout), timeout);
  EXPECT_EQ(by_id(std::nullopt, NodeByIdDeadline::kTimeoutUnlabelledOnly), timeout);
  EXPECT_EQ(by_id("Person", NodeByIdDeadline::kTimeoutUnlabelledOnly), "error: storage: read query exceeded its deadline");
}

// Without this the parameterised tests would not run. A new placement has to be listed here as
// well as in the enum.
INSTANTIATE_TEST_SUITE_P(Placements, WalkerStorageTest,
                         ::testing::Values(Placement::kMemtable, Placement::kFlushed, Placement::kMixed));

}  // namespace
}  // namespace korvel::exec
