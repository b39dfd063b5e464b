"""KORVEL_GENERAL_ONLY=1 sends every query through the general operators only: the optimizer leaves
out the count shortcut and the point lookups, and the executors take none of their specialised
roads (label filters, aggregates and top-n from coded columns, chain and product aggregates, the one-hop
neighbour semi join, the streamed aggregate over a CALL). The switch is read at each query. With it
on, the answers are those of the roads, on both executors, memtable and flushed."""

import pytest

import korvel
from conftest import node_id
from road_compare import answer, assert_same_as_general, general_only, road_and_general

PEOPLE = 1100  # past the outer rows from which the neighbour semi join reads whole edge lists


def operators(c, query):
    return [r["operator"] for r in c.cypher("EXPLAIN " + query).rows()]


def build(store):
    c = korvel.Client(f"memory://general{store}")
    for i in range(1, PEOPLE + 1):
        c.upsert_node("P", node_id(i), {"i": i, "g": i % 4, "s": f"s{i % 9}"})
        if i % 3:
            c.upsert_edge("K", node_id(i), node_id(i % 97 + 1), {"w": i % 5})
    for j in range(1, 6):
        c.upsert_node("C", node_id(10_000 + j), {"j": j})
    c.commit()
    if store == "flushed":
        c.flush()
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def people(request):
    return build(request.param)


def test_explain_shows_the_general_plan(people, monkeypatch):
    c = people
    count = "MATCH ()-[r:K]->() RETURN count(r) AS n"
    by_id = f"MATCH (n:P) WHERE id(n) = '{node_id(3)}' RETURN n.i AS i"
    assert "EdgeTypeCount" in operators(c, count)
    assert "NodeById" in operators(c, by_id)
    monkeypatch.setenv("KORVEL_GENERAL_ONLY", "1")
    assert "EdgeTypeCount" not in operators(c, count) and "Aggregate" in operators(c, count)
    assert operators(c, by_id)[-2:] == ["Filter", "NodeScan"]
    assert answer(c, by_id) == [[("i", 3)]]
    # Read at each query.
    monkeypatch.setenv("KORVEL_GENERAL_ONLY", "0")
    assert "EdgeTypeCount" in operators(c, count)


# Queries each road takes; their answers must not change when the roads are off.
ROAD_QUERIES = [
    "MATCH ()-[r:K]->() RETURN count(r) AS n",
    "MATCH (n:P) WHERE n.i > 30 RETURN count(*) AS n",
    "MATCH (n:P) RETURN n.g AS g, count(*) AS c, sum(n.i) AS s, min(n.s) AS lo ORDER BY g",
    "MATCH (n:P) WHERE n.g = 1 RETURN n.i AS i, n.s AS s ORDER BY n.s DESC, n.i LIMIT 7",
    "MATCH (n:P) RETURN n.i AS i ORDER BY n.i % 10, n.i DESC SKIP 3 LIMIT 4",
    "MATCH (a:P)-[:K]->(b:P) RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE a.g = 1 RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b:P) RETURN b.i AS i, count(a) AS c, max(a.i) AS hi ORDER BY c DESC, i LIMIT 5",
    "MATCH (a:P)-[:K]->(b:P) WHERE b.g <> 2 RETURN a.g AS g, collect(b.i)[0..3] AS l, avg(b.i) AS m ORDER BY g",
    "MATCH (a:P)-[:K]->(b:P) WHERE a.i > 50 RETURN b.g AS g, count(*) AS n ORDER BY g",
    "MATCH (a:P)-[:K]->(b:P) RETURN b.i % 7 AS m, b.s AS s, count(*) AS n, sum(a.i) AS t ORDER BY m, s",
    "MATCH (a:P)-[:K]->(b:P) RETURN (b.g - 1.5) * 0.0 AS z, count(*) AS n",
    # DISTINCT over hops from more rows than one part: parts run side by side, first rows kept in order.
    "MATCH (a:P)-[:K]->(b:P) RETURN DISTINCT b.g AS g, a.s AS s",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE b.g <> 1 RETURN DISTINCT c.i % 13 AS m, a.g AS g",
    "MATCH (c:C), (a:P)-[:K]->(b:P) WHERE a.i % 7 <> 3 RETURN DISTINCT c.j AS j, b.g AS g, a.s AS s",
    # Aggregates over hops from more rows than one part: parts fold side by side, merged in order.
    "MATCH (a:P)-[:K]->(b:P) RETURN a.g * 10 + b.g AS k, count(*) AS n, collect(b.i) AS l, min(a.s) AS lo, "
    "max(b.i) AS hi, count(DISTINCT b.g) AS d, collect(DISTINCT a.s) AS cd ORDER BY k",
    "MATCH (a:P)-[:K]->(b:P) RETURN count(*) AS n, collect(a.i) AS l, max(b.s) AS m, min(a.i % 7) AS lo",
    "MATCH (a:P)-[:K]->(b:P) RETURN CASE WHEN a.i > 1050 THEN 1 / (a.i - a.i) ELSE a.g + b.g END AS k, count(*) AS n",
    "MATCH (a:P)-[:K]->(b:P) RETURN a.g + b.g AS k, min(CASE WHEN a.i > 1050 THEN 1 / (a.i - a.i) ELSE a.i END) AS m",
    "MATCH (a:P)-[:K]->(b:P) WHERE a.s >= 's5' AND a.g * 2 > 1 RETURN b.s AS s, count(*) AS n ORDER BY s",
    "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) WHERE a.none IS NULL AND a.g = 3 RETURN count(*) AS n",
    "MATCH (a:P), (c:C) WHERE c.j > 2 RETURN count(*) AS n, count(c) AS m, max(a.i) AS hi",
    "MATCH (a:P), (c:C) RETURN c.j AS j, count(*) AS n ORDER BY j",
    "MATCH (p:P) WHERE EXISTS { (p)-[:K]->() } RETURN count(*) AS n",
    "MATCH (p:P) WHERE NOT EXISTS { (p)<-[:K]-(:P) } RETURN p.i AS i ORDER BY i",
    "MATCH (p:P) WHERE EXISTS { (p)-[:K]->(q:P) WHERE q.g = 0 } RETURN count(p) AS n",
    "CALL algo.degree() YIELD node, degree RETURN count(*) AS n, sum(degree) AS d",
]


@pytest.mark.parametrize("query", ROAD_QUERIES)
def test_roads_answer_as_the_general_operators(people, executor, query):
    assert_same_as_general(people, query)


HUB_LEAVES = 6000  # one hub's hop outgrows a part many times over: its rows run on split side by side


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def hub(request):
    c = korvel.Client(f"memory://hub{request.param}")
    c.upsert_node("H", node_id(1), {"k": 1})
    for t in range(50):
        c.upsert_node("T", node_id(100_000 + t), {"k": t % 17})
    for i in range(HUB_LEAVES):
        c.upsert_node("L", node_id(10_000 + i), {"i": i, "s": f"s{i % 11}"})
        c.upsert_edge("R", node_id(1), node_id(10_000 + i), {})
        c.upsert_edge("S", node_id(10_000 + i), node_id(100_000 + i % 50), {})
    c.commit()
    if request.param == "flushed":
        c.flush()
    return c


@pytest.mark.parametrize("query", [
    "MATCH (h:H)-[:R]->(l:L)-[:S]->(t:T) RETURN t.k * 100 + l.i % 7 AS k, count(*) AS n, collect(l.i) AS c, "
    "min(l.s) AS lo, max(l.s) AS hi, count(DISTINCT l.s) AS d ORDER BY k",
    "MATCH (h:H)-[:R]->(l:L)-[:S]->(t:T) RETURN DISTINCT t.k AS k, l.s AS s",
    "MATCH (h:H)-[:R]->(l:L)-[:S]->(t:T) WHERE l.i % 3 <> 1 RETURN count(*) AS n, collect(l.i) AS c",
])
def test_a_large_hop_split_answers_as_the_general_operators(hub, query):
    assert_same_as_general(hub, query)


def test_the_general_operators_give_id_texts(people, executor):
    """Queries over `_id` on the general operators: the node's id text, as every road must give."""
    c = people
    with general_only():
        assert answer(c, "MATCH (n:P) RETURN n._id AS id ORDER BY id DESC LIMIT 1") == [[("id", node_id(PEOPLE))]]
        low = f"'{node_id(5)}'"
        assert answer(c, f"MATCH (n:P) WHERE NOT (n._id < {low}) RETURN count(*) AS n") == [[("n", PEOPLE - 4)]]
        assert answer(c, "MATCH (a:P)-[:K]->(b:P) RETURN count(a._id) AS n") == answer(
            c, "MATCH (a:P)-[:K]->(b:P) RETURN count(*) AS n")


# A label's scan, or a Filter over it, answered from the coded columns: a text equality, STARTS
# WITH, ENDS WITH, CONTAINS or a regular expression picks its nodes by code (a text, a number,
# null, a missing parameter, a pattern that does not compile: the same rows or error as the
# general Filter), other tests per distinct value; the rows keep the scan's order.
LABEL_FILTERS = [
    ("MATCH (n:P) WHERE n.s = $v RETURN n.i AS i, n._id AS id", {"v": "s3"}),
    ("MATCH (n:P) WHERE $v = n.s AND n.i > 500 RETURN n.i AS i", {"v": "s3"}),
    ("MATCH (n:P) WHERE n.s = $v RETURN n.i AS i", {"v": "nope"}),
    ("MATCH (n:P) WHERE n.s = $v RETURN n.i AS i", {"v": 3}),
    ("MATCH (n:P) WHERE n.s = $v RETURN n.i AS i", {"v": None}),
    ("MATCH (n:P) WHERE n.s = $v RETURN n.i AS i", {}),
    ("MATCH (n:P) WHERE n.i = $v RETURN n.s AS s", {"v": "1"}),
    ("MATCH (n:P) WHERE n.absent = $v RETURN n.i AS i", {"v": "x"}),
    ("MATCH (n:P) WHERE n._id = $v OR n.g = $g RETURN n.i AS i", {"v": node_id(5), "g": 2}),
    ("MATCH (n:P) WHERE n.g * 2 > $g RETURN n.i AS i, n.s AS s", {"g": 3}),
    ("MATCH (n:P) WHERE n.s STARTS WITH $v RETURN n.i AS i", {"v": "s1"}),
    ("MATCH (n:P) WHERE n.s ENDS WITH $v AND n.g = 1 RETURN n.i AS i", {"v": "3"}),
    ("MATCH (n:P) WHERE n._id CONTAINS $v RETURN n.i AS i", {"v": "00001"}),
    ("MATCH (n:P) WHERE n.i STARTS WITH $v RETURN n.i AS i", {"v": "1"}),
    ("MATCH (n:P) WHERE n.s CONTAINS $v RETURN n.i AS i", {"v": 1}),
    ("MATCH (n:P) WHERE n.s STARTS WITH $v RETURN count(*) AS c, sum(n.i) AS s", {"v": "s"}),
    ("MATCH (n:P) WHERE n.s =~ $v RETURN n.i AS i", {"v": "s[1-3]"}),
    ("MATCH (n:P) WHERE n.s =~ $v RETURN n.i AS i", {"v": "s[1-"}),
    ("MATCH (n:P) WHERE n.i < 0 AND n.s =~ $v RETURN n.i AS i", {"v": "s[1-"}),
    ("MATCH (n:P) WHERE n.i =~ $v RETURN n.i AS i", {"v": "1.*"}),
    # A scan alone, and with the tests pushed into it.
    ("MATCH (n:P) RETURN n.i AS i, n.s AS s, n._id AS id", {}),
    ("MATCH (n:P) WHERE n.g = 1 AND n.i < 50 RETURN n.i AS i", {}),
    ("MATCH (n:P) WHERE n.g = 1 MATCH (n)-[:K*0..1]->(m:P) RETURN n.i AS i, m.i AS m", {}),
    # The rows carry the node's labels: a hop of none and the semi join test them.
    ("MATCH (n:P) WHERE n.g = $g MATCH (n)-[:K*0..1]->(m:P) RETURN n.i AS i, m.i AS m", {"g": 1}),
    ("MATCH (n:P) WHERE n.s = $v AND EXISTS { (n)-[:K]->() } RETURN n.i AS i", {"v": "s2"}),
]


@pytest.mark.parametrize("query, params", LABEL_FILTERS)
def test_label_filters_answer_as_the_general_operators(people, executor, query, params):
    fast, general = road_and_general(people, query, params)
    assert fast == general, query
