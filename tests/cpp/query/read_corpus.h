// The read corpus the executor and optimizer oracles share: random small graphs and queries over
// them, with the rows of a result compared as multisets.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query_world.h"

namespace korvel::query::testing {

using core::PropertyValue;

enum class Placement { kMemtable, kFlushed, kMixed };

// Persons carry a unique code, an indexed name, an age that is an integer, a float equal to an
// integer, NaN, null or missing, and a small k; cities carry a name. Edges: KNOWS with a weight,
// LIVES_IN from persons to cities, and a few KNOWS edges to a node never written. Returns the
// number of those dangling edges.
inline std::int64_t build_graph(QueryWorld& w, std::uint32_t seed, Placement placement) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  const int persons = 6 + pick(8);
  const int cities = 2 + pick(3);
  const char* names[] = {"ann", "bob", "cid", "dee", "eve"};
  const char* towns[] = {"Oslo", "Rome", "Lima"};
  for (int i = 0; i < persons; ++i) {
    core::PropertyMap p{{"code", PropertyValue::str("c" + std::to_string(i))},
                        {"name", PropertyValue::str(names[pick(5)])},
                        {"k", PropertyValue::i64(pick(4))}};
    const int age = 20 + 5 * pick(4);
    switch (pick(6)) {
      case 0: p.emplace("age", PropertyValue::i64(age)); break;
      case 1: p.emplace("age", PropertyValue::f64(age)); break;
      case 2: p.emplace("age", PropertyValue::f64(age + 0.5)); break;
      case 3: p.emplace("age", PropertyValue::f64(std::numeric_limits<double>::quiet_NaN())); break;
      case 4: p.emplace("age", PropertyValue::null()); break;
      default: break;
    }
    w.stage(static_cast<std::uint8_t>(i + 1), "Person", std::move(p));
    // Half of the data before the flush, half after it, when mixed.
    if (placement == Placement::kMixed && i == persons / 2) {
      w.commit();
      w.flush();
    }
  }
  for (int c = 0; c < cities; ++c)
    w.stage(static_cast<std::uint8_t>(100 + c), "City", {{"name", PropertyValue::str(towns[c % 3])}});
  std::set<int> dangling;  // their sources: one edge per pair of ends is stored
  const int edges = persons + pick(persons);
  for (int e = 0; e < edges; ++e) {
    const auto src = static_cast<std::uint8_t>(1 + pick(persons));
    // One edge in eight points at a node id nothing wrote.
    const auto dst = static_cast<std::uint8_t>(pick(8) == 0 ? 200 : 1 + pick(persons));
    if (dst == 200) dangling.insert(src);
    w.stage_edge("KNOWS", src, dst, {{"w", pick(3) == 0 ? PropertyValue::f64(1.0) : PropertyValue::i64(pick(3))}});
  }
  for (int i = 0; i < persons; ++i)
    if (pick(3) != 0) w.stage_edge("LIVES_IN", static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(100 + pick(cities)), {});
  w.commit();
  if (placement == Placement::kFlushed) w.flush();
  return static_cast<std::int64_t>(dangling.size());
}

inline const char* const kCorpus[] = {
    // Scans and property filters, with integers, floats, null and NaN.
    "MATCH (n) RETURN n",
    "MATCH (n:Person) RETURN n.code AS c, n.age AS a",
    "MATCH (n:Person) WHERE n.age = 25 RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.age = 25.0 RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.age > 25 AND n.k <> 1 RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.age >= 25.5 OR n.k = 2 RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.age IS NULL RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.age IS NOT NULL AND n.age <> n.age RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.age < 30 AND n.age > 20 RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.age IN [20, 25.0, 30.5, null] RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.k IN [1, 3] AND NOT n.name = 'bob' RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.name STARTS WITH 'c' RETURN n.name AS name",
    "MATCH (n:Person {name: 'ann'}) RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.name = 'bob' RETURN n.code AS c, n.age AS a",
    "MATCH (n:Person) WHERE 'eve' = n.name AND n.k >= 1 RETURN n.code AS c",
    "MATCH (n:Person) WHERE n.code = 'c3' RETURN n",
    "MATCH (n:Person) WHERE n.code = $code RETURN n.name AS name",
    "MATCH (n:Person) WHERE n.code = n.name RETURN n",
    "MATCH (n:City) WHERE n.name = 'Oslo' RETURN count(*) AS c",
    "MATCH (n:Person) WHERE 1 = 2 RETURN count(*) AS c",
    // Id lookups in the forms the access-path pass knows.
    "MATCH (n) WHERE id(n) = $id RETURN n",
    "MATCH (n:Person) WHERE n._id = $id RETURN n.code AS c",
    "MATCH (n:Person {_id: $id}) RETURN n.code AS c",
    "MATCH (n:Person {_id: $id})-[:KNOWS]->(m) RETURN m.code AS m",
    "MATCH (n:City) WHERE id(n) = $id RETURN n",
    "MATCH (a:Person), (b) WHERE id(b) = $id AND a.k = 1 RETURN a.code AS a, b.name AS b",
    "MATCH (n) WHERE elementId(n) = $eid RETURN n",
    // Aggregations, with and without keys.
    "MATCH (n:Person) RETURN count(*) AS c, sum(n.k) AS s, min(n.age) AS lo, max(n.age) AS hi",
    "MATCH (n:Person) WHERE n.age > 100 RETURN count(n) AS c, collect(n.code) AS cs",
    "MATCH (n:Person) RETURN n.name AS name, count(*) AS c, avg(n.k) AS k",
    "MATCH (n:Person) WHERE n.age >= 25 RETURN n.age AS age, count(*) AS c",
    "MATCH (n:Person) RETURN n.k AS k, collect(DISTINCT n.name) AS names",
    "MATCH (n:Person) WITH n.k AS k, count(*) AS c WHERE c > 1 RETURN k, c",
    "MATCH (n:Person) RETURN DISTINCT n.name AS name",
    // Ordering, ties, SKIP and LIMIT (ties compare as multisets of what is returned).
    "MATCH (n:Person) RETURN n.age AS a ORDER BY a",
    "MATCH (n:Person) RETURN n.age AS a ORDER BY a DESC LIMIT 3",
    "MATCH (n:Person) RETURN n.k AS k ORDER BY k SKIP 2 LIMIT 3",
    "MATCH (n:Person) WHERE n.k > 0 RETURN n.code AS c ORDER BY n.code DESC SKIP 1",
    "MATCH (n:Person) RETURN n.name AS name, count(*) AS c ORDER BY c DESC, name LIMIT 2",
    // Patterns of one and two hops, optional and existential ones, variable length.
    "MATCH (a:Person)-[r:KNOWS]->(b) RETURN a.code AS a, b.code AS b, r.w AS w",
    "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE r.w = 1 AND b.k > a.k RETURN a.code AS a, b.code AS b",
    "MATCH (a)-[:KNOWS]-(b) WHERE a.name = 'ann' RETURN b.code AS b",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:LIVES_IN]->(c:City) RETURN a.code AS a, c.name AS city",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) WHERE c.name = 'Oslo' AND a.age > 20 RETURN a.code AS a",
    "MATCH (a:Person)-[:KNOWS]->(b:City) RETURN a, b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES_IN]->(c) RETURN a.code AS a, c.name AS city",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.k = 1 RETURN a.code AS a, b.code AS b",
    "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(:Person) } RETURN a.code AS a",
    "MATCH (a:Person) WHERE NOT EXISTS { MATCH (a)-[:LIVES_IN]->() } AND a.k < 3 RETURN a.code AS a",
    "MATCH (a:Person)-[:KNOWS*1..3]->(b) WHERE a.code = 'c1' RETURN b.code AS b",
    "MATCH (a:Person)-[:KNOWS*0..2]-(b:Person) WHERE a.k = 0 RETURN a.code AS a, count(b) AS c",
    // The counts the count shortcut rewrites, and ones it must not.
    "MATCH ()-[r:KNOWS]->() RETURN count(r) AS c",
    "MATCH ()-[r:LIVES_IN]->() RETURN count(*) AS c",
    "MATCH ()-[r]->() RETURN count(r) AS c",
    "MATCH (a:Person)-[r:KNOWS]->() RETURN count(r) AS c",
    "MATCH ()-[r:KNOWS]->() WHERE r.w = 1 RETURN count(r) AS c",
    // Unions.
    "MATCH (n:Person) WHERE n.k = 1 RETURN n.code AS c UNION MATCH (n:Person) WHERE n.name = 'ann' RETURN n.code AS c",
    "MATCH (n:Person) RETURN n.name AS c UNION ALL MATCH (n:City) RETURN n.name AS c",
    // Later clauses over earlier bindings.
    "MATCH (n:Person) WITH n WHERE n.age > 20 MATCH (n)-[:KNOWS]->(m) WHERE m.code = 'c2' RETURN n.code AS n",
    "UNWIND [1, 2, 2.0, null] AS x MATCH (n:Person) WHERE n.k = x RETURN x, count(n) AS c",
    // Equalities across a cross product become hash joins: integers meet equal floats, null and
    // NaN meet nothing, and the other conjuncts stay with the join.
    "MATCH (a:Person), (b:Person) WHERE a.name = b.name AND a.code < b.code RETURN a.code AS a, b.code AS b",
    "MATCH (a:Person), (b:Person) WHERE a.age = b.age RETURN a.code AS a, b.code AS b",
    "MATCH (a:Person), (b:Person) WHERE a.age = b.k * 5 + 20 RETURN a.code AS a, b.code AS b",
    "MATCH (a:Person), (c:City) WHERE a.name = c.name OR a.k = 1 RETURN a.code AS a, c.name AS c",
    "MATCH (a:Person), (b:Person), (c:City) WHERE a.k = b.k AND b.name <> c.name RETURN count(*) AS n",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City), (b:Person)-[:LIVES_IN]->(d:City) WHERE c.name = d.name AND (a)-[:KNOWS]->(b) RETURN a.code AS a, b.code AS b",
    "MATCH (a:Person) WITH a, a.k AS k MATCH (b:Person) WHERE b.k = k + 1 RETURN a.code AS a, b.code AS b",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City), (d:City) WHERE c.name = d.name RETURN a.code AS a, d.name AS d",
    // An empty side: nothing is joined, so no key is computed (a.name - 1 would fail).
    "MATCH (a:Person), (c:Town) WHERE a.name - 1 = c.k RETURN a.code AS a",
    "MATCH (c:Town), (a:Person) WHERE c.k = a.name - 1 RETURN a.code AS a",
    // Existential tests on one labelled node run once as semi joins.
    "MATCH (a:Person) WHERE (a)-[:KNOWS]->() RETURN a.code AS a",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE (a)-[:LIVES_IN]->() RETURN a.code AS a, b.code AS b",
    "MATCH (a:Person) WHERE NOT (a)<-[:KNOWS]-(:Person {k: 1}) RETURN a.code AS a",
    "MATCH (a)-[:LIVES_IN]->(c:City) WHERE (c)<-[:LIVES_IN]-(:Person {k: 0}) RETURN a.code AS a, c.name AS c",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:LIVES_IN]->(c:City) WITH p, c WHERE NOT (c)<-[:LIVES_IN]-(:Person {k: 3}) RETURN p.code AS p",
    "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[r:KNOWS]->(b:Person) WHERE r.w = 1 AND b.age > 20 } RETURN a.code AS a",
    // A name rebound to a value that is not the scanned node fails the expansion either way.
    "MATCH (a:Person) WITH a.code AS a WHERE NOT (a)-[:KNOWS]->() RETURN a",
    "MATCH (x:Person) WITH x AS a, x.code AS x WHERE (a)-[:KNOWS]->() RETURN x",
    // Pattern forms the executor's probe answers: in comprehension bodies, quantifiers and ORDER BY.
    "MATCH (a:Person) RETURN a.code AS a, [x IN [a] WHERE (x)-[:KNOWS]->(:Person {k: 1}) | x.k] AS ks",
    "MATCH (a:Person) WHERE any(x IN [a] WHERE EXISTS { MATCH (x)-[r:KNOWS]->() WHERE r.w = 1 }) RETURN a.code AS a",
    "MATCH (a:Person) RETURN a.code AS a ORDER BY size([(a)-[:KNOWS]->(b) | b]), a LIMIT 4",
    "MATCH (a:Person) RETURN a.code AS a, [p = (a)-[:KNOWS*0..2]->(b:Person) WHERE b.k < 2 | length(p)] AS ls",
};

// A row as text, its names in order; the rows of a result sorted, so that results compare as
// multisets.
inline std::vector<std::string> row_multiset(const std::vector<core::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string text;
    for (const auto& [name, value] : row) text += name + "=" + value.debug() + " ";
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvel::query::testing
