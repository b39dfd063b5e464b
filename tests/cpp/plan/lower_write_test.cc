// Lowering of the writing clauses: which pattern elements are created, how they are named, and
// the refusals with their spans.
#include "plan_test_util.h"

namespace korvel::plan::testing {
namespace {

// The reference points into `plan`, so callers keep the plan in a named local for as long as they
// read from it. `Create` has to be the root operator, which is why these queries end in CREATE
// with no RETURN after it.
const Create& create_at_root(const LogicalPlan& plan) { return plan.as<Create>(); }

TEST(LowerWriteTest, CreateNamesNewNodesAndReferencesBoundOnes) {
  {
    const LogicalPlan plan = lowered("CREATE (:A), (:B)");
    const auto& elements = create_at_root(plan).elements_;
    ASSERT_EQ(elements.size(), 2u);
    // Unnamed nodes get generated names, numbered from 0 in the order they are written, so later
    // operators can still refer to them.
    EXPECT_EQ(std::get<CreateNode>(elements[0]).variable_, "__anon0");
    EXPECT_EQ(std::get<CreateNode>(elements[1]).variable_, "__anon1");
  }
  {
    const LogicalPlan plan = lowered("MATCH (a:Person) CREATE (a)-[:KNOWS]->(b:Person)");
    const auto& elements = create_at_root(plan).elements_;
    // `a` comes from the MATCH, so it gets no CreateNode. What remains is the new node `b` and the
    // relationship, which refers to `a` by name.
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(std::get<CreateNode>(elements[0]).variable_, "b");
    const auto& rel = std::get<CreateRelationship>(elements[1]);
    EXPECT_EQ(rel.left_, "a");
    EXPECT_EQ(rel.right_, "b");
    EXPECT_EQ(rel.direction_, Direction::kOutgoing);
  }
  {  // a loop back to the same node creates it once; an incoming arrow keeps pattern order
    const LogicalPlan plan = lowered("CREATE (a:X)<-[:R]-(b:Y)-[:S]->(a)");
    const auto& elements = create_at_root(plan).elements_;
    // Nodes come before relationships: `a` and `b` take indexes 0 and 1, the two relationships 2
    // and 3. The second `(a)` adds no element.
    ASSERT_EQ(elements.size(), 4u);
    const auto& in = std::get<CreateRelationship>(elements[2]);
    // Left and right follow the written order, not the arrow. For `(a)<-[:R]-(b)` the left end
    // stays `a`, and only the direction tells that the relationship runs from `b` to `a`.
    EXPECT_EQ(in.left_, "a");
    EXPECT_EQ(in.right_, "b");
    EXPECT_EQ(in.direction_, Direction::kIncoming);
    const auto& loop = std::get<CreateRelationship>(elements[3]);
    EXPECT_EQ(loop.left_, "b");
    EXPECT_EQ(loop.right_, "a");
  }
  {
    const LogicalPlan plan = lowered("CREATE (n:X $props)");
    const auto& node = std::get<CreateNode>(create_at_root(plan).elements_[0]);
    // A whole map given as a parameter is kept as one expression, so there are no separate key
    // entries to list.
    EXPECT_TRUE(node.properties_.entries_.empty());
    ASSERT_TRUE(node.properties_.parameter_.has_value());
    EXPECT_EQ(node.properties_.parameter_->as<Expr::Parameter>().name, "props");
  }
}

TEST(LowerWriteTest, ForeachBodyStartsFromTheScopeAndLeaksNothing) {
  const LogicalPlan plan = lowered("MATCH (n:L) FOREACH (x IN [1, 2] | CREATE (m:N {v: x})) RETURN n");
  const LogicalPlan* at = &plan;
  while (!at->is<Foreach>()) at = plan_children(*at).front();
  const auto& foreach = at->as<Foreach>();
  EXPECT_EQ(foreach.variable_, "x");
  const auto& body = foreach.body_->as<Create>();
  // The body's leaf is an Argument holding the outer row's names plus the loop variable. The
  // vectors are compared in order, so `n` must precede `x`.
  EXPECT_EQ(body.input_->as<Argument>().variables_, (std::vector<std::string>{"n", "x"}));
  EXPECT_EQ(lower_text("MATCH (n:L) FOREACH (x IN [1] | CREATE (m:N)) RETURN m"),
            "BindingNotFound: binding `m` is not in scope at [53..54)");
}

TEST(LowerWriteTest, Refusals) {
  // Spans are half-open offsets into the query text. In the first case `CREATE (a:X)` fills 0 to
  // 11, so the six characters of `-[:R]-` give [12..18).
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE (a:X)-[:R]-(b:Y)",
       "InvalidPattern: CREATE relationship must be directed (use `->` or `<-`) at [12..18)"},
      {"CREATE (a:X)-[:R|S]->(b:Y)", "InvalidPattern: CREATE relationship must have exactly one type at [12..21)"},
      {"CREATE (a:X)-->(b:Y)", "InvalidPattern: CREATE relationship must have exactly one type at [12..15)"},
      {"CREATE (a:X)-[:R*1..2]->(b:Y)", "InvalidPattern: CREATE does not accept variable-length patterns at [12..24)"},
      {"MATCH ()-[r:R]->() CREATE (a:X)-[r:R]->(b:Y)", "DoubleBinding: binding `r` is already in scope at [33..34)"},
      {"CREATE p = (a:X)", "UnsupportedFeature: path bindings inside CREATE are not yet supported at [7..16)"},
      {"MATCH (a:X) CREATE (a:Y)",
       "InvalidPattern: CREATE cannot add labels or properties to the already bound node `a`; use SET at [19..24)"},
      {"MERGE (a:X)-[:R]-(b:Y)", "InvalidPattern: MERGE relationship must be directed (use `->` or `<-`) at [11..17)"},
      {"MERGE (n)", "InvalidPattern: MERGE node must carry at least one label at [6..9)"},
      {"MATCH (n) SET x.p = 1", "BindingNotFound: binding `x` is not in scope at [14..15)"},
      {"MATCH (n) SET n.p = y", "BindingNotFound: binding `y` is not in scope at [20..21)"},
      {"MATCH (n) REMOVE x:L", "BindingNotFound: binding `x` is not in scope at [17..18)"},
      {"MATCH (n) DELETE n, y", "BindingNotFound: binding `y` is not in scope at [20..21)"},
      {"FOREACH (x IN [1] | MATCH (n:X) DELETE n)",
       "UnsupportedFeature: FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH at "
       "[20..31)"},
  };
  for (const auto& [query, error] : cases) EXPECT_EQ(lower_text(query), error) << query;
}

}  // namespace
}  // namespace korvel::plan::testing
