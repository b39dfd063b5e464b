"""A Filter right over a single hop that tests the target alone is applied by the hop once per target,
as are the build keys of a HashJoin whose probe side is such a hop; the edges of many sources are
read through one reader of the adjacency, without properties where only their identity is compared. Both must leave the rows,
their order and errors as the general operators give them: over a flushed graph with edges and nodes
written on top of it in the memtable (created, deleted, relabelled), targets without the property,
optional and undirected hops, several types, and tests that do or do not read only the target."""

import uuid

import pytest

import korvel
from road_compare import EXECUTOR_MODES, use_executor_mode

P = [str(uuid.UUID(int=i + 1)) for i in range(40)]
C = [str(uuid.UUID(int=1000 + i)) for i in range(6)]

# Row order matters: collect() keeps the order the rows come in.
QUERIES = [
    "MATCH (p:P)-[:LIVES]->(c:C) WHERE c.country = 'de' RETURN collect([p._id, c._id]) AS r",
    "MATCH (p:P)-[:LIVES]->(c:C) WHERE c.country <> 'de' OR c.country IS NULL RETURN collect([p._id, c.name]) AS r",
    "MATCH (p:P)-[:LIVES]->(c:C) WHERE c:Big RETURN collect([p._id, c._id]) AS r",
    "MATCH (p:P)-[:LIVES]->(c:C) WHERE c.size >= 2 AND c.country IN ['de', 'uk'] RETURN collect(p._id) AS r",
    "MATCH (p:P)-[:LIVES]->(c:C) WHERE c.country = $country RETURN collect(p._id) AS r",
    "MATCH (p:P)-[:LIVES]->(c:C) WHERE c.country = p.home RETURN collect(p._id) AS r",
    "MATCH (p:P) OPTIONAL MATCH (p)-[:LIVES]->(c:C) WHERE c.country = 'de' RETURN collect([p._id, c._id]) AS r",
    "MATCH (p:P)-[:KNOWS]-(q:P) WHERE q.age > 20 RETURN collect([p._id, q._id]) AS r",
    "MATCH (p:P)-[:KNOWS|LIVES]->(x) WHERE x.country = 'de' OR x.age < 10 RETURN collect([p._id, x._id]) AS r",
    "MATCH (p:P)-[r:LIVES]->(c:C) WHERE c.country = 'de' RETURN collect([p._id, r.since]) AS r",
    "MATCH (p:P)<-[:KNOWS]-(q:P) WHERE q.age >= 30 RETURN q.age AS age, count(*) AS n ORDER BY age",
    "MATCH (p:P)-[:LIVES]->(c:C) WHERE c.size / 0 > 1 RETURN count(*) AS n",
    # Hash joins whose probe side is the hop: missing and null keys, an integer key against a float
    # one, two keys, a residual, an empty build side and a probe key that fails.
    "MATCH (p:P)-[:LIVES]->(c:C), (q:P) WHERE c.size = q.age RETURN collect([p._id, q._id, c._id]) AS r",
    "MATCH (p:P)-[:LIVES]->(c:C), (q:P) WHERE c.country = q.home AND q.age < 3 RETURN collect([p._id, q._id]) AS r",
    "MATCH (p:P)-[:LIVES]->(c:C), (s:C) WHERE c.country = s.country AND c.size = s.size - 2 "
    "RETURN collect([p._id, s._id]) AS r",
    "MATCH (p:P)-[:KNOWS]->(q:P), (s:C) WHERE q.age = s.size * 1.0 RETURN collect([p._id, s._id]) AS r",
    "MATCH (p:P)-[:LIVES]->(c:C), (q:P) WHERE c.country = q.home AND q.age > p.age RETURN count(*) AS n",
    "MATCH (p:P)-[:LIVES]->(c:C), (q:P) WHERE c.country = q.home AND q.age > 100 RETURN count(*) AS n",
    "MATCH (p:P)-[:LIVES]->(c:C), (q:P) WHERE c.size / 0 = q.age RETURN count(*) AS n",
    # Relationships compared by identity alone (the uniqueness of a pattern's relationships, or =
    # and <> in WHERE), beside ones whose properties are read or that are returned whole.
    "MATCH (p:P)-[:LIVES]->(c:C)<-[:LIVES]-(q:P) RETURN count(*) AS n",
    "MATCH (p:P)-[r1:LIVES]->(c:C)<-[r2:LIVES]-(q:P) WHERE r1.since > 2010 RETURN collect([r1.since, q._id]) AS r",
    "MATCH (p:P)-[r1:LIVES]->(c:C) MATCH (q:P)-[r2:LIVES]->(c) WHERE r1 = r2 RETURN collect([p._id, r1.since]) AS r",
    "MATCH (p:P)-[r1:LIVES]->(c:C), (q:P)-[r2:LIVES]->(c) WHERE r1 <> r2 AND p.age < 3 RETURN collect(r2) AS r",
]

MODES = EXECUTOR_MODES


def make_graph():
    c = korvel.Client(f"memory://targettests{uuid.uuid4().hex[:8]}")
    countries = ["de", "fr", "de", None, "uk", "fr"]
    for i, city in enumerate(C):
        props = {"name": f"c{i}", "size": i}
        if countries[i] is not None:
            props["country"] = countries[i]
        c.upsert_node("C", city, props)
    for i, person in enumerate(P):
        c.upsert_node("P", person, {"age": i, "home": countries[i % 6] or "de"})
        c.upsert_edge("LIVES", person, C[i % 6], {"since": 2000 + i})
        if i % 3:
            c.upsert_edge("LIVES", person, C[(i + 1) % 6], {"since": 1990 + i})
        c.upsert_edge("KNOWS", person, P[(i * 7) % 40], {})
    c.commit()
    c.flush()
    # On top of the flushed tables, in the memtable: new and deleted edges, a relabelled and a
    # deleted city, a changed country.
    c.cypher(f"MATCH (p:P {{_id: '{P[1]}'}}), (c:C {{_id: '{C[4]}'}}) CREATE (p)-[:LIVES {{since: 1}}]->(c)")
    c.cypher(f"MATCH (p:P {{_id: '{P[2]}'}})-[r:LIVES]->() DELETE r")
    c.cypher(f"MATCH (c:C {{_id: '{C[0]}'}}) SET c:Big")
    c.cypher(f"MATCH (c:C {{_id: '{C[1]}'}}) SET c.country = 'de'")
    c.cypher(f"MATCH (c:C {{_id: '{C[5]}'}}) DETACH DELETE c")
    c.cypher(f"MATCH (p:P {{_id: '{P[3]}'}}), (q:P {{_id: '{P[4]}'}}) CREATE (p)-[:KNOWS]->(q)")
    c.commit()
    return c


def run(c, query, monkeypatch, mode):
    use_executor_mode(monkeypatch, mode)
    try:
        return ("rows", c.cypher(query, {"country": "uk"}).rows())
    except (RuntimeError, ValueError) as e:
        return ("error", str(e))


@pytest.fixture(scope="module")
def graph():
    return make_graph()


@pytest.mark.parametrize("query", QUERIES)
def test_filtered_hops_answer_as_the_general_operators(graph, query, monkeypatch):
    answers = [run(graph, query, monkeypatch, mode) for mode in MODES]
    assert answers[0] == answers[2], query
    assert answers[1] == answers[2], query
    # Every answer but the failing division holds rows, and some of them.
    if "/ 0" in query:
        assert answers[2][0] == "error"
    else:
        assert answers[2][0] == "rows" and answers[2][1] != [{"r": []}]
