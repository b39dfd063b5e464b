// Golden plans: query text and the dump of the plan it lowers to.
#include "plan_test_util.h"

namespace korvel::plan::testing {
namespace {

// Pins the plans that query text lowers to, with one table of cases for each area of the language.
// Every test passes its table to expect_plans, which lowers each query with lower_text and
// compares the resulting dump with the expected one. A dump starts at the root and indents inputs
// below their operator, so rows flow from the bottom of the text to the top. The cases share no
// state and can be added or reordered freely.
struct GoldenCase {
  // The spelling matters, because a column without an alias is named after its expression:
  // count(*) and COUNT(*) give differently named columns.
  std::string_view query;
  // Compared character for character, with two spaces for each level and a newline after the last
  // operator. That is why the raw strings close on a line of their own. Where an operator has two
  // inputs, the left or outer one is printed first.
  std::string_view plan;
};

// The views point at string literals, which outlive the call, so the cases need no owned copies.
void expect_plans(std::initializer_list<GoldenCase> cases) {
  // EXPECT lets the remaining cases run after a mismatch, and the query is streamed out because
  // the line number is the same for every case.
  for (const GoldenCase& c : cases) EXPECT_EQ(lower_text(c.query), c.plan) << c.query;
}
// Node scans, labels, property maps, expansions and paths.
TEST(LowerGoldenTest, Patterns) {
  // A scan carries one label, so in n:A:B the B becomes a filter, and the choice A|B goes wholly
  // into a filter. Property map entries become one Filter each, the first entry innermost: name is
  // tested below age. An _id entry replaces the scan by a NodeById, and the other entries are
  // tested above it. When a pattern reaches a node that is already bound, the hop is marked
  // target_bound, as it must arrive at that node and not bind a new one. An omitted lower bound of
  // a range means 1, so *..5 prints as *1..5.
  expect_plans({
      {"MATCH (n) RETURN n",
       R"(Project n AS n
  NodeScan n
)"},
      {"MATCH (n:A:B) RETURN n",
       R"(Project n AS n
  Filter __label_eq(n, 'B')
    NodeScan n:A
)"},
      {"MATCH (n:A|B) RETURN n",
       R"(Project n AS n
  Filter (__label_eq(n, 'A') OR __label_eq(n, 'B'))
    NodeScan n
)"},
      {"MATCH (n:Person {name: 'x', age: 3}) RETURN n",
       R"(Project n AS n
  Filter (n.age = 3)
    Filter (n.name = 'x')
      NodeScan n:Person
)"},
      {"MATCH (n:Person {_id: $id, name: 'x'}) RETURN n",
       R"(Project n AS n
  Filter (n.name = 'x')
    NodeById n:Person id=$id
      Empty
)"},
      {"MATCH (a)-[:R]->(b)<-[:S]-(c) RETURN c",
       R"(Project c AS c
  Expand (b)<-[:S]-(c)
    Expand (a)-[:R]->(b)
      NodeScan a
)"},
      {"MATCH (a), (b) RETURN a, b",
       R"(Project a AS a, b AS b
  CrossProduct
    NodeScan a
    NodeScan b
)"},
      {"MATCH (a) MATCH (a)-[:R]->(b) RETURN b",
       R"(Project b AS b
  Expand (a)-[:R]->(b)
    NodeScan a
)"},
      {"MATCH (a)-[:R]->(a) RETURN a",
       R"(Project a AS a
  Expand (a)-[:R]->(a) target_bound
    NodeScan a
)"},
      {"MATCH ()-[:R]->() RETURN 1 AS one",
       R"(Project 1 AS one
  Expand (__anon0)-[:R]->(__anon1)
    NodeScan __anon0
)"},
      {"MATCH p = (a)-[:R]->() RETURN p",
       R"(Project p AS p
  Project __path(a,  anon0,  anon1) AS p (keeps input)
    Expand (a)-[ anon0:R]->( anon1)
      NodeScan a
)"},
      // A range hands the path its own stretch, so a named path spans every step of its pattern.
      {"MATCH p = (a)-[:R*1..3]->(b) RETURN p",
       R"(Project p AS p
  Project __path(a,  anon1, b) AS p (keeps input)
    Expand (a)-[ anon0:R*1..3]->(b) path= anon1
      NodeScan a
)"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[:R*..5]-(b)) RETURN p",
       R"(Project p AS p
  Expand (a)-[:R*1..5]-(b) target_bound path=p shortest
    CrossProduct
      NodeScan a
      NodeScan b
)"},
      // Endpoints first bound inside the pattern are found, with their filters, before the search.
      {"MATCH p = shortestPath((a:P {name: 'x'})-[:R*..5]->(b:P {name: 'y'})) RETURN p",
       R"(Project p AS p
  Expand (a)-[:R*1..5]->(b) target_bound path=p shortest
    Filter (b.name = 'y')
      CrossProduct
        Filter (a.name = 'x')
          NodeScan a:P
        NodeScan b:P
)"},
  });
}

// OPTIONAL MATCH never drops an input row: a plain hop from a bound node is an optional expansion, every other shape an optional apply over an Argument.
TEST(LowerGoldenTest, OptionalMatch) {
  // The WHERE has to stay inside the right input of the apply. If a has one neighbour with b.x =
  // 0, the test b.x > 1 empties that input and a still comes out with b null; the same filter
  // above the apply would drop the row. The uniqueness test of the two-hop pattern sits inside for
  // the same reason. Without earlier bindings the left input is Empty, which supplies the single
  // row that the apply keeps. A single label on the new node fits into the optional expansion, but
  // A|B needs a Filter and so the apply.
  expect_plans({
      {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) RETURN b",
       R"(Project b AS b
  OptionalExpand (a)-[:R]->(b)
    NodeScan a
)"},
      {"OPTIONAL MATCH (n:X) RETURN n",
       R"(Project n AS n
  OptionalApply
    Empty
    NodeScan n:X
)"},
      {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.x > 1 RETURN b",
       R"(Project b AS b
  OptionalApply
    NodeScan a
    Filter (b.x > 1)
      Expand (a)-[:R]->(b)
        Argument a
)"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b)-->(c) RETURN c",
       R"(Project c AS c
  OptionalApply
    NodeScan a
    Filter (__anon0 <> __anon1)
      Expand (b)-[__anon1]->(c)
        Expand (a)-[__anon0]->(b)
          Argument a
)"},
      // A new target's labels are tested by the expansion; a hop into the bound node is taken from it.
      {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b:B) RETURN b",
       R"(Project b AS b
  OptionalExpand (a)-[:R]->(b:B)
    NodeScan a
)"},
      {"MATCH (a) OPTIONAL MATCH (b:B)-[r:R]->(a) RETURN b, r",
       R"(Project b AS b, r AS r
  OptionalExpand (a)<-[r:R]-(b:B)
    NodeScan a
)"},
      // What the input binds otherwise may not be a node: the apply keeps the error it would give.
      {"WITH 1 AS a OPTIONAL MATCH (b)-[:R]->(a) RETURN b",
       R"(Project b AS b
  OptionalApply
    Project 1 AS a
      Empty
    Expand (b)-[:R]->(a) target_bound
      CrossProduct
        Argument a
        NodeScan b
)"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b:A|B) RETURN b",
       R"(Project b AS b
  OptionalApply
    NodeScan a
    Filter (__label_eq(b, 'A') OR __label_eq(b, 'B'))
      Expand (a)-[]->(b)
        Argument a
)"},
  });
}

// EXISTS forms become semi-applies whose Argument imports every outer name they use.
TEST(LowerGoldenTest, ExistsAndCorrelation) {
  // Existence terms are stacked in the order they are written, the first one innermost, and
  // ordinary terms are filtered above them even when they come first in the WHERE. In the last
  // case the Argument lists b although the pattern never mentions it: the inner filter reads b.x
  // and could not be evaluated without it. Generated names keep counting across the subplans of
  // one query, hence __anon0 in the first and __anon1 in the second.
  expect_plans({
      {"MATCH (a) WHERE a.x = 1 AND EXISTS { MATCH (a)-[:R]->() } AND NOT exists((a)-[:S]->()) RETURN a",
       R"(Project a AS a
  Filter (a.x = 1)
    AntiSemiApply
      SemiApply
        NodeScan a
        Expand (a)-[:R]->(__anon0)
          Argument a
      Expand (a)-[:S]->(__anon1)
        Argument a
)"},
      {"MATCH (a), (b) WHERE exists((a)-[:R]->(b)) RETURN a",
       R"(Project a AS a
  SemiApply
    CrossProduct
      NodeScan a
      NodeScan b
    Expand (a)-[:R]->(b) target_bound
      Argument a, b
)"},
      {"MATCH (a), (b) WHERE EXISTS { MATCH (a)-->(c) WHERE c.x = b.x } RETURN a",
       R"(Project a AS a
  SemiApply
    CrossProduct
      NodeScan a
      NodeScan b
    Filter (c.x = b.x)
      Expand (a)-[]->(c)
        Argument a, b
)"},
  });
}

// Property maps on relationships and on bound nodes, and relationship uniqueness within one MATCH.
TEST(LowerGoldenTest, PatternTests) {
  // A relationship gets a generated name only when something has to read it, so the plain hop
  // after the bound Person prints without one. The tests on that bound node run below the hop,
  // before any row is expanded. Uniqueness takes three forms: <> for two single relationships, NOT
  // IN for a single one against a list, and none(...) for two lists. With one R edge from x to y,
  // the pattern (a)-[:R]->(b)<-[:R]-(c) would otherwise match a = x, b = y, c = x by using that
  // edge twice.
  expect_plans({
      {"MATCH (a)-[r:R {since: 2020}]->(b) RETURN b",
       R"(Project b AS b
  Filter (r.since = 2020)
    Expand (a)-[r:R]->(b)
      NodeScan a
)"},
      {"MATCH (a)-[:R {since: 2020}]->(b) RETURN b",
       R"(Project b AS b
  Filter (__anon0.since = 2020)
    Expand (a)-[__anon0:R]->(b)
      NodeScan a
)"},
      {"MATCH (a) MATCH (a:Person {name: 'x'})-->(b) RETURN b",
       R"(Project b AS b
  Expand (a)-[]->(b)
    Filter __label_eq(a, 'Person')
      Filter (a.name = 'x')
        NodeScan a
)"},
      {"MATCH (a)-[:R*1..2 {w: 1}]->(b) RETURN b",
       R"(Project b AS b
  Filter all(__anon1 IN __anon0 WHERE (__anon1.w = 1))
    Expand (a)-[__anon0:R*1..2]->(b)
      NodeScan a
)"},
      {"MATCH (a)-[:R]->(b)<-[:R]-(c) RETURN c",
       R"(Project c AS c
  Filter (__anon0 <> __anon1)
    Expand (b)<-[__anon1:R]-(c)
      Expand (a)-[__anon0:R]->(b)
        NodeScan a
)"},
      {"MATCH (a)-[r]->(b), (c)-[s*1..2]->(d) RETURN d",
       R"(Project d AS d
  Filter NOT ((r IN s))
    Expand (c)-[s*1..2]->(d)
      CrossProduct
        Expand (a)-[r]->(b)
          NodeScan a
        NodeScan c
)"},
      {"MATCH (a)-[r*1..2]->(b), (c)-[s*1..2]->(d) RETURN d",
       R"(Project d AS d
  Filter none(__anon0 IN r WHERE (__anon0 IN s))
    Expand (c)-[s*1..2]->(d)
      CrossProduct
        Expand (a)-[r*1..2]->(b)
          NodeScan a
        NodeScan c
)"},
      {"MATCH (a)-[r]->(b), ()-->() RETURN *",
       R"(Project a AS a, b AS b, r AS r
  Filter (r <> __anon0)
    Expand (__anon1)-[__anon0]->(__anon2)
      CrossProduct
        Expand (a)-[r]->(b)
          NodeScan a
        NodeScan __anon1
)"},
  });
}

// Names bound by earlier clauses, pattern predicates inside expressions, aggregates inside larger
// expressions.
TEST(LowerGoldenTest, PatternsOverBoundNames) {
  // A SemiApply would be wrong for the OR case: a row without an R edge but with a.x = 1 must
  // survive. The PatternList keeps every row and adds a list with one entry per match, whose size
  // the filter then tests. Where the WHERE of a WITH reads n, the lower projection carries n along
  // and the upper one removes it again, so later clauses don't see it. Aggregates are computed
  // below the expression around them: avg(x) is shared between RETURN and ORDER BY, and collect(x)
  // leaves the comprehension while y stays local to it.
  expect_plans({
      // A label on a node bound earlier is tested on the row.
      {"MATCH (b) MATCH (a)-[:R]->(b:L) RETURN a",
       R"(Project a AS a
  Filter __label_eq(b, 'L')
    Expand (a)-[:R]->(b) target_bound
      CrossProduct
        NodeScan b
        NodeScan a
)"},
      // A relationship bound earlier: a fresh name, kept where it is the same relationship.
      {"MATCH ()-[r]->() WITH r MATCH (a)-[r]->(b) RETURN a",
       R"(Project a AS a
  Filter (__anon2 = r)
    Expand (a)-[__anon2]->(b)
      CrossProduct
        Project r AS r
          Expand (__anon0)-[r]->(__anon1)
            NodeScan __anon0
        NodeScan a
)"},
      {"MATCH (a)-[:R|R]->(b) RETURN b",
       R"(Project b AS b
  Expand (a)-[:R]->(b)
    NodeScan a
)"},
      // A pattern predicate that is not an AND term of the WHERE is answered by a PatternList.
      {"MATCH (a) WHERE (a)-[:R]->() OR a.x = 1 RETURN a",
       R"(Project a AS a
  Filter ((size( exists0) > 0) OR (a.x = 1))
    PatternList TRUE AS  exists0
      NodeScan a
      Expand (a)-[:R]->(__anon0)
        Argument a
)"},
      // The WHERE of a WITH reads a name bound before it, carried through the projection.
      {"MATCH (n) WITH n.name AS name WHERE n.age > 3 RETURN name",
       R"(Project name AS name
  Project name AS name
    Filter (n.age > 3)
      Project n.name AS name, n AS n
        NodeScan n
)"},
      {"UNWIND [1] AS x RETURN avg(x) AS m ORDER BY avg(x) + 1",
       R"(Project __agg0 AS m
  TopN order=[(__agg0 + 1)] skip=0 limit=none
    Aggregate keys=[] aggregates=[avg(x) AS __agg0]
      Unwind [1] AS x
        Empty
)"},
      {"UNWIND [1] AS x RETURN size([y IN collect(x) WHERE y > 0]) AS s",
       R"(Project size([y IN __agg0 WHERE (y > 0)]) AS s
  Aggregate keys=[] aggregates=[collect(x) AS __agg0]
    Unwind [1] AS x
      Empty
)"},
  });
}

// Star expansion, aggregation, ordering and paging, pattern comprehensions.
TEST(LowerGoldenTest, Projection) {
  // TopN usually sits below the Project, so an alias in ORDER BY is replaced by its expression, c
  // by __agg0, and n.age can be sorted on without being returned. DISTINCT with a LIMIT reverses
  // this: for the names x, x, y and LIMIT 2, cutting first would leave only x, where x and y are
  // due. SKIP 0 needs no operator, but LIMIT 0 does, since it removes every row. DISTINCT is
  // dropped for min, where duplicates cannot change the result, and kept for collect.
  expect_plans({
      {"MATCH (n) RETURN n.city, count(*) ORDER BY count(*)",
       R"(Project n.city AS n.city, __agg0 AS count(*)
  TopN order=[__agg0] skip=0 limit=none
    Aggregate keys=[n.city AS n.city] aggregates=[count(*) AS __agg0]
      NodeScan n
)"},
      {"MATCH (n) RETURN n.city, count(*) ORDER BY n.city",
       R"(Project n.city AS n.city, __agg0 AS count(*)
  TopN order=[n.city] skip=0 limit=none
    Aggregate keys=[n.city AS n.city] aggregates=[count(*) AS __agg0]
      NodeScan n
)"},
      {"MATCH (n) RETURN n.city, count(*) AS c ORDER BY c DESC LIMIT 3",
       R"(Project n.city AS n.city, __agg0 AS c
  TopN order=[__agg0 DESC] skip=0 limit=3
    Aggregate keys=[n.city AS n.city] aggregates=[count(*) AS __agg0]
      NodeScan n
)"},
      {"MATCH (__anon0)-->() RETURN __anon0",
       R"(Project __anon0 AS __anon0
  Expand (__anon0)-[]->(__anon1)
    NodeScan __anon0
)"},
      {"UNWIND [1] AS x RETURN count(*), count(), COUNT(*)",
       R"(Project __agg0 AS count(*), __agg1 AS count(), __agg2 AS COUNT(*)
  Aggregate keys=[] aggregates=[count(*) AS __agg0, count(*) AS __agg1, count(*) AS __agg2]
    Unwind [1] AS x
      Empty
)"},
      {"UNWIND [1] AS x RETURN count(x) + count(x) AS c",
       R"(Project (__agg0 + __agg1) AS c
  Aggregate keys=[] aggregates=[count(x) AS __agg0, count(x) AS __agg1]
    Unwind [1] AS x
      Empty
)"},
      {"MATCH (n) RETURN n.a, n.b, count(*)",
       R"(Project n.a AS n.a, n.b AS n.b, __agg0 AS count(*)
  Aggregate keys=[n.a AS n.a, n.b AS n.b] aggregates=[count(*) AS __agg0]
    NodeScan n
)"},
      {"UNWIND [1] AS x RETURN {c: count(*)} AS m",
       R"(Project {c: __agg0} AS m
  Aggregate keys=[] aggregates=[count(*) AS __agg0]
    Unwind [1] AS x
      Empty
)"},
      {"UNWIND [1] AS x RETURN min(DISTINCT x), collect(DISTINCT x)",
       R"(Project __agg0 AS min(DISTINCT x), __agg1 AS collect(DISTINCT x)
  Aggregate keys=[] aggregates=[min(x) AS __agg0, collect(DISTINCT x) AS __agg1]
    Unwind [1] AS x
      Empty
)"},
      {"MATCH (n) RETURN n.name AS name ORDER BY name",
       R"(Project n.name AS name
  TopN order=[n.name] skip=0 limit=none
    NodeScan n
)"},
      {"MATCH (n) RETURN n.name ORDER BY n.age",
       R"(Project n.name AS n.name
  TopN order=[n.age] skip=0 limit=none
    NodeScan n
)"},
      {"MATCH (n) RETURN DISTINCT n.name AS name ORDER BY name LIMIT 2",
       R"(TopN order=[name] skip=0 limit=2
  ProjectDistinct n.name AS name
    NodeScan n
)"},
      {"MATCH (n) RETURN DISTINCT n.name AS name ORDER BY name",
       R"(ProjectDistinct n.name AS name
  TopN order=[n.name] skip=0 limit=none
    NodeScan n
)"},
      {"UNWIND [1] AS x RETURN x SKIP 0",
       R"(Project x AS x
  Unwind [1] AS x
    Empty
)"},
      {"UNWIND [1] AS x RETURN x LIMIT 0",
       R"(Project x AS x
  TopN order=[] skip=0 limit=0
    Unwind [1] AS x
      Empty
)"},
      {"UNWIND [1] AS x RETURN x SKIP $s LIMIT $l",
       R"(Project x AS x
  TopN order=[] skip=$s limit=$l
    Unwind [1] AS x
      Empty
)"},
      {"MATCH (a) RETURN [(a)-->(b) | b.name] AS names",
       R"(Project __pc0 AS names
  PatternList b.name AS __pc0
    NodeScan a
    Expand (a)-[]->(b)
      Argument a
)"},
      {"MATCH (a) RETURN [(a)-->(b) WHERE b.x > 0 | b.name]",
       R"(Project __pc0 AS [(a)-->(b) WHERE (b.x > 0) | b.name]
  PatternList b.name AS __pc0
    NodeScan a
    Filter (b.x > 0)
      Expand (a)-[]->(b)
        Argument a
)"},
      // A path variable: the `__path` projection of a named path, over the Expand carrying its stretch.
      {"MATCH (a) RETURN [p = (a)-[:K*1..2]->(b) | length(p)] AS ls",
       R"(Project __pc0 AS ls
  PatternList length(p) AS __pc0
    NodeScan a
    Project __path(a,  anon1, b) AS p (keeps input)
      Expand (a)-[ anon0:K*1..2]->(b) path= anon1
        Argument a
)"},
      {"WITH [(a)-->(b) | b] MATCH (c) RETURN [(c)-->(d) | d]",
       R"(Project __pc0 AS [(c)-->(d) | d]
  PatternList d AS __pc0
    CrossProduct
      Project __pc0 AS [(a)-->(b) | b]
        PatternList b AS __pc0
          Empty
          Expand (a)-[]->(b)
            NodeScan a
      NodeScan c
    Expand (c)-[]->(d)
      Argument c
)"},
      {"UNWIND [1] AS x RETURN x ORDER BY count(*)",
       R"(Project x AS x
  TopN order=[count(*)] skip=0 limit=none
    Unwind [1] AS x
      Empty
)"},
  });
}

// The clause sequence: UNWIND, UNION, CALL subqueries and procedures, WITH ... WHERE.
TEST(LowerGoldenTest, Clauses) {
  // In the mixed union the Distinct stands above both unions, so it also removes duplicates that
  // UNION ALL let through earlier in the chain. A CALL subquery that imports a name becomes an
  // Apply, with an Argument handing that name in. Without an import its rows don't depend on the
  // outer row, and a CrossProduct is enough. Ordering by n.name after grouping works because n
  // itself is a grouping key and is still available above the Aggregate; a variable that is
  // neither a key nor an aggregate is not.
  expect_plans({
      {"UNWIND [1, 2] AS x RETURN x",
       R"(Project x AS x
  Unwind [1, 2] AS x
    Empty
)"},
      {"RETURN 1",
       R"(Project 1 AS 1
  Empty
)"},
      {"RETURN 1 AS a UNION ALL RETURN 2 AS a",
       R"(UnionAll
  Project 1 AS a
    Empty
  Project 2 AS a
    Empty
)"},
      {"RETURN 1 AS a UNION ALL RETURN 2 AS a UNION RETURN 3 AS a",
       R"(Distinct
  Union
    UnionAll
      Project 1 AS a
        Empty
      Project 2 AS a
        Empty
    Project 3 AS a
      Empty
)"},
      {"MATCH (a) CALL { WITH a MATCH (a)-[:R]->(b) RETURN b } RETURN a, b",
       R"(Project a AS a, b AS b
  Apply
    NodeScan a
    Project b AS b
      Expand (a)-[:R]->(b)
        Argument a
)"},
      {"MATCH (a) CALL { MATCH (x) RETURN x } RETURN a, x",
       R"(Project a AS a, x AS x
  CrossProduct
    NodeScan a
    Project x AS x
      NodeScan x
)"},
      {"CALL db.index.vector.queryNodes('idx', 3, $v) YIELD node, score AS s RETURN node, s",
       R"(Project node AS node, s AS s
  CallProcedure db.index.vector.queryNodes('idx', 3, $v) YIELD node, score AS s
)"},
      {"MATCH (n) WITH n.name AS name, n WHERE name STARTS WITH 'a' RETURN name",
       R"(Project name AS name
  Filter (name STARTS WITH 'a')
    Project n.name AS name, n AS n
      NodeScan n
)"},
      {"MATCH (n) RETURN n, count(*) ORDER BY n.name",
       R"(Project n AS n, __agg0 AS count(*)
  TopN order=[n.name] skip=0 limit=none
    Aggregate keys=[n AS n] aggregates=[count(*) AS __agg0]
      NodeScan n
)"},
      {"MATCH (a) CALL { WITH a RETURN a } RETURN a",
       R"(Project a AS a
  Apply
    NodeScan a
    Project a AS a
      Argument a
)"},
  });
}

}  // namespace
}  // namespace korvel::plan::testing
