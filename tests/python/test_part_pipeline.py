"""An aggregate or a DISTINCT over hops runs them over its source's rows a part at a time. The
groups, distinct rows, their order, every aggregate (collect's order too) and the first error must
be those of the whole run,
which KORVEL_GENERAL_ONLY gives: over sources of several parts, filters and projections between the
hops, optional and ranged hops, a source with no rows, and errors in the aggregate, in a hop's range
and in a test that may fail (which keeps the chain whole)."""

import uuid

import pytest

import korvel
from road_compare import EXECUTOR_MODES, use_executor_mode

PEOPLE = 2600  # over two parts of source rows
P = [str(uuid.UUID(int=i + 1)) for i in range(PEOPLE)]

QUERIES = [
    ("MATCH (a:P)-[:K]->(b:P) RETURN b.g AS g, count(*) AS n, collect(a.i)[0..5] AS first, avg(a.i * 1.5) AS f ORDER BY g", {}),
    ("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE b.g <> 1 RETURN c.s AS s, count(*) AS n, sum(a.i) AS t, avg(c.i * 0.5) AS f", {}),
    ("MATCH (a:P)-[:K]->(b:P) WITH a, b, a.i + 1 AS j MATCH (b)-[:K]->(c:P) RETURN count(*) AS n, max(j) AS m, avg(j * 0.5) AS f", {}),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P) WHERE b.g = 2 RETURN count(b) AS n, count(*) AS rows, avg(b.i * 0.5) AS f", {}),
    ("MATCH (a:P)-[:K*1..2]->(b:P) WHERE a.i < 300 RETURN b.g AS g, count(*) AS n, avg(a.i * 0.5) AS f ORDER BY g", {}),
    ("MATCH (a:P)-[:K]->(b:P)-[:K*1..$hi]->(c:P) RETURN count(*) AS n, avg(c.i * 0.5) AS f", {"hi": 2}),
    ("MATCH (a:P)-[:K]->(b:P)-[:K*1..$hi]->(c:P) RETURN count(*) AS n, avg(c.i * 0.5) AS f", {"hi": -1}),
    ("MATCH (a:P)-[:K]->(b:P) WHERE a.i > 100000 RETURN count(*) AS n, collect(b.i) AS l, avg(b.i * 0.5) AS f", {}),
    ("MATCH (a:P)-[:K]->(b:P) RETURN b.g AS g, sum(b.s) AS bad, avg(b.i * 0.5) AS f", {}),
    ("MATCH (a:P)-[:K]->(b:P) WHERE b.i / (b.i % 7) > 3 RETURN count(*) AS n, avg(b.i * 0.5) AS f", {}),
    ("MATCH (a:P)-[r:K]->(b:P) WHERE r.w > 2 RETURN avg(r.w * 1.5) AS w, count(DISTINCT b) AS d", {}),
    ("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE a.g = 1 RETURN DISTINCT c.s AS s, b.g AS g", {}),
    ("MATCH (a:P)-[:K]->(b:P) WITH DISTINCT b.g AS g, a.s AS s RETURN collect([g, s]) AS l", {}),
    ("MATCH (a:P)-[:K]->(b:P) RETURN DISTINCT b.i / (b.i % 7) AS q", {}),
    ("MATCH (a:P)-[:K]->(b:P) WHERE b.g = 3 RETURN DISTINCT a._id AS a, b._id AS b", {}),
    ("MATCH (a:P)-[:K]->(b:P) RETURN b._id AS id, count(*) AS n, avg(a.i * 0.5) AS f ORDER BY n DESC, id LIMIT 5", {}),
    # Hops joined to another pattern: each part's rows probe the join's table.
    ("MATCH (a:P)-[:K]->(b:P), (x:G) WHERE b.g = x.g AND x.name <> 'g1' "
     "RETURN x.name AS x, count(*) AS n, collect(a.i)[0..5] AS first, avg(a.i * 0.5) AS f ORDER BY x", {}),
    ("MATCH (a:P)-[:K]->(b:P), (x:G) WHERE x.g = b.g RETURN DISTINCT x.name AS x, a.s AS s", {}),
    ("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P), (x:G) WHERE c.g = x.g AND x.g < 2 RETURN count(*) AS n, sum(a.i) AS t", {}),
    ("MATCH (a:P)-[:K]->(b:P), (x:G) WHERE b.g = x.g AND x.g > 9 RETURN count(*) AS n, collect(a.i) AS l", {}),
    # ORDER BY ... LIMIT over hops keeps each part's first rows; ties keep the order of the whole run.
    ("MATCH (a:P)-[:K]->(b:P) WHERE b.g <> 2 RETURN a.i AS a, b.i AS b ORDER BY b.g DESC, a.s LIMIT 7", {}),
    ("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) RETURN a.i AS a, c.s AS s ORDER BY c.s, b.g SKIP 3 LIMIT $n", {"n": 6}),
    ("MATCH (a:P)-[:K]->(b:P) RETURN a.i AS a ORDER BY b.i / (b.i % 7) LIMIT 3", {}),
    # A plain projection over hops: every part's rows, in part order.
    ("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE a.g = 1 RETURN a.i AS a, b._id AS b, c.s AS s", {}),
    ("MATCH (a:P)-[:K]->(b:P) WITH a, b WHERE b.g = 0 RETURN a.i + b.i AS t", {}),
    ("MATCH (a:P)-[:K]->(b:P) RETURN b.i / (b.i % 7) AS q", {}),
]

MODES = EXECUTOR_MODES


def run(c, query, params, monkeypatch, mode):
    use_executor_mode(monkeypatch, mode)
    try:
        return ("rows", c.cypher(query, params).rows())
    except (RuntimeError, ValueError) as e:
        return ("error", str(e))


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def graph(request):
    c = korvel.Client(f"memory://pipeline{uuid.uuid4().hex[:8]}")
    for i, person in enumerate(P):
        c.upsert_node("P", person, {"i": i, "g": i % 4, "s": f"s{i % 5}"})
        c.upsert_edge("K", person, P[(i * 7 + 1) % PEOPLE], {"w": i % 5})
        if i % 3:
            c.upsert_edge("K", person, P[(i * 13 + 5) % PEOPLE], {"w": i % 3})
    for g in range(4):
        c.upsert_node("G", str(uuid.UUID(int=100_000 + g)), {"g": g, "name": f"g{g}"})
    c.commit()
    if request.param == "flushed":
        c.flush()
    return c


@pytest.mark.parametrize("query,params", QUERIES, ids=[q for q, _ in QUERIES])
def test_aggregates_and_distinct_over_hops_in_parts_answer_as_the_whole_run(graph, query, params, monkeypatch):
    answers = [run(graph, query, params, monkeypatch, mode) for mode in MODES]
    assert answers[0] == answers[2]
    assert answers[1] == answers[2]
    failing = "bad" in query or "-1" in str(params) or "% 7)" in query
    assert answers[2][0] == ("error" if failing else "rows")


# A few sources whose hops give more rows than one part's sink takes at once: those rows reach the
# sink in parts side by side, read where they lie.
HUBS, SPOKES = 40, 520
FAN_QUERIES = [
    "MATCH (h:H)-[:K]->(t:T) RETURN h.i AS h, t.i AS t ORDER BY t.v DESC, h.g LIMIT 25",
    "MATCH (h:H)-[:K]->(t:T) RETURN h.i AS h, t.i AS t ORDER BY t.v SKIP 40 LIMIT 30",
    "MATCH (h:H)-[:K]->(t:T) RETURN t.v % 5 AS v, count(*) AS n, collect(h.i + t.i)[0..4] AS first ORDER BY v",
    "MATCH (h:H)-[:K]->(t:T) RETURN DISTINCT t.v AS v, h.g AS g",
    "MATCH (h:H)-[:K]->(t:T) RETURN t.i AS ti ORDER BY t.i / (t.v - 7) LIMIT 3",
    "MATCH (h:H)-[:K]->(t:T) RETURN h.g AS g, sum(t.i / (t.v - 7)) AS bad",
]


@pytest.fixture(scope="module")
def fan():
    c = korvel.Client(f"memory://fan{uuid.uuid4().hex[:8]}")
    spokes = [str(uuid.UUID(int=500_000 + j)) for j in range(SPOKES)]
    for j, spoke in enumerate(spokes):
        c.upsert_node("T", spoke, {"i": j, "v": j % 13})
    for i in range(HUBS):
        hub = str(uuid.UUID(int=900_000 + i))
        c.upsert_node("H", hub, {"i": i, "g": i % 3})
        for spoke in spokes:
            c.upsert_edge("K", hub, spoke, {})
    c.commit()
    return c


@pytest.mark.parametrize("query", FAN_QUERIES)
def test_many_rows_reach_the_sink_in_parts_as_in_the_whole_run(fan, query, monkeypatch):
    answers = [run(fan, query, {}, monkeypatch, mode) for mode in MODES]
    assert answers[0] == answers[2]
    assert answers[1] == answers[2]
    assert answers[2][0] == ("error" if "- 7)" in query else "rows")
