// Write queries through the pipeline, under the sanitizers: every write operator, the reads that
// see the query's own writes, the NOT NULL rule, and the rollback of a failing query.
#include "query_world.h"

namespace korvel::query::testing {
namespace {

std::int64_t count(QueryWorld& w, std::string_view query) {
  const QueryOutput out = w.ok(query);
  if (out.rows.size() != 1) return -1;
  return *out.rows.front().at("c").get_if<std::int64_t>();
}

TEST(WriteQuery, EveryOperatorStagesAndCommits) {
  QueryWorld w;
  w.ok("UNWIND range(1, 4) AS i CREATE (a:P {i: i})-[:R {w: i}]->(b:Q {i: i * 10})");
  EXPECT_EQ(count(w, "MATCH (:P)-[r:R]->(:Q) RETURN count(*) AS c"), 4);
  // A read after a write in the same query sees it.
  EXPECT_EQ(count(w, "CREATE (:P {i: 5}) WITH 1 AS one MATCH (p:P) RETURN count(*) AS c"), 5);
  w.ok("MATCH (p:P) WHERE p.i <= 2 SET p.s = p.i + 100, p += {t: 't'}, p:Tagged REMOVE p.i");
  EXPECT_EQ(count(w, "MATCH (p:Tagged) WHERE p.s > 100 AND p.t = 't' AND p.i IS NULL RETURN count(*) AS c"), 2);
  w.ok("MATCH (:P)-[r:R]->(q:Q) WHERE q.i = 10 SET r.w = 99 REMOVE q:Q");
  EXPECT_EQ(count(w, "MATCH ()-[r:R {w: 99}]->() RETURN count(*) AS c"), 1);
  w.ok("MATCH (p:P) WHERE p.i = 3 DETACH DELETE p");
  w.ok("MATCH (p:P)-[r:R]->() WHERE p.i = 4 DELETE r");
  EXPECT_EQ(count(w, "MATCH ()-[r:R]->() RETURN count(*) AS c"), 2);
  w.ok("MATCH (p:P {i: 5}) FOREACH (k IN range(1, 3) | SET p.n = coalesce(p.n, 0) + k CREATE (:Item {k: k}))");
  EXPECT_EQ(count(w, "MATCH (p:P {i: 5}) RETURN p.n AS c"), 6);
  EXPECT_EQ(count(w, "MATCH (i:Item) RETURN count(*) AS c"), 3);
  w.flush();
  w.reopen();
  EXPECT_EQ(count(w, "MATCH (n) RETURN count(*) AS c"), 11);
  EXPECT_EQ(count(w, "MATCH (p:P {i: 5}) RETURN p.n AS c"), 6);
}

TEST(WriteQuery, NotNullAndRollbackToTheQuerysStart) {
  QueryWorld w;
  core::Schema schema = w.schema();
  schema.labels_["P"] = core::LabelDef{"P", {core::PropertyDefRepr{"name", core::DataType::of(core::DataTypeKind::Utf8), false}}};
  ASSERT_TRUE(w.session().commit_schema(schema).has_value());
  w.ok("CREATE (:P {name: 'a'})");
  EXPECT_EQ(w.error("MATCH (p:P) SET p.name = null"),
            "Cypher execution error: constraint violation: P.name is declared NOT NULL and cannot be set to null "
            "(not-null constraint)");
  EXPECT_EQ(w.error("MATCH (p:P) REMOVE p.name"),
            "Cypher execution error: constraint violation: P.name is declared NOT NULL and cannot be removed "
            "(not-null constraint)");
  w.stage(9, "Q", {});  // staged by an earlier call, not committed
  const std::size_t before = w.session().staged().size();
  EXPECT_NE(w.error("CREATE (:Q {v: 1}) CREATE (:P {other: 1})").find("NOT NULL"), std::string::npos);
  EXPECT_EQ(w.session().staged().size(), before);
  w.ok("CREATE (:Q {v: 2})");  // commits the earlier staged node with it
  EXPECT_EQ(count(w, "MATCH (q:Q) RETURN count(*) AS c"), 2);
  EXPECT_EQ(count(w, "MATCH (q:Q {v: 1}) RETURN count(*) AS c"), 0);
}

}  // namespace
}  // namespace korvel::query::testing
