"""Patterns that start at the node an equality names (`_id`, `id()`, anywhere in the pattern or its
WHERE, a parameter or a value of the rows before): the lookup must answer as the comparison does
for every value, on both executors, memtable and flushed. A value that is no exact id text (another
spelling, a text that is no id, a number, null, a list, a map) finds nothing and is no error."""

import pytest

import korvel
from conftest import node_id
from road_compare import answer, general_only, road_and_general

PEOPLE = 40


def build(store):
    c = korvel.Client(f"memory://lookups{store}")
    for i in range(1, PEOPLE + 1):
        c.upsert_node("P", node_id(i), {"i": i, "m": "x" if i % 7 == 0 else i})
        c.upsert_edge("F", node_id(i), node_id(i % 9 + 10), {"w": i % 4})
        if i % 3 == 0:
            c.upsert_edge("F", node_id(i), node_id(i % 5 + 2), {"w": 9})
    c.upsert_node("Q", node_id(500), {"i": 500})
    c.upsert_edge("F", node_id(500), node_id(11), {"w": 1})
    c.commit()
    if store == "flushed":
        c.flush()
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def people(request):
    return build(request.param)


def assert_same_rows_as_general(c, query, params):
    """The same rows as the general plan, in any order (the queries order nothing), or the same error."""
    fast, general = road_and_general(c, query, params)
    if isinstance(fast, str) or isinstance(general, str):
        assert fast == general, query
    else:
        assert sorted(fast, key=repr) == sorted(general, key=repr), query
    return fast


def operators(c, query, params):
    return [r["operator"] for r in c.cypher("EXPLAIN " + query, params).rows()]


TARGET = node_id(11)  # has letters: its upper-case spelling differs
VALUES = [
    pytest.param(TARGET, id="exact id"),
    pytest.param(TARGET.upper(), id="upper case"),
    pytest.param(TARGET.replace("-", ""), id="no hyphens"),
    pytest.param("{" + TARGET + "}", id="braces"),
    pytest.param(node_id(500), id="id of another label"),
    pytest.param(node_id(9999), id="id of no node"),
    pytest.param("nope", id="no id"),
    pytest.param(11, id="integer"),
    pytest.param(11.0, id="float"),
    pytest.param(None, id="null"),
    pytest.param([TARGET], id="list"),
    pytest.param({"id": TARGET}, id="map"),
]

# Each shape names one node by the value $x; its plan starts at a lookup of that node.
SHAPES = [
    "MATCH (b:P) WHERE b._id = $x RETURN b.i AS i",
    "MATCH (b:P) WHERE id(b) = $x AND b.i < 30 RETURN b.i AS i",
    "MATCH (a:P)-[:F]->(b:P {_id: $x}) RETURN a.i AS a",
    "MATCH (a:P)-[r:F]->(b) WHERE b._id = $x AND r.w < 9 RETURN a.i AS a, r.w AS w",
    "MATCH (a:P)-[:F]->(m:P)<-[:F]-(b:P) WHERE b._id = $x AND a.i <> m.i RETURN a.i AS a, m.i AS m",
    "MATCH (a:P)-[:F]->(b:P {_id: $x})-[:F]->(c) RETURN a.i AS a, c.i AS c",
    "MATCH (a)-[:F*1..2]->(b:P {_id: $x}) RETURN a.i AS a",
    "UNWIND [$x, $x] AS v MATCH (n:P) WHERE n._id = v RETURN n.i AS i",
    "UNWIND [{id: $x}] AS r MATCH (n:P) WHERE n._id = r.id RETURN n.i AS i",
    "UNWIND [$x, 'nope'] AS v OPTIONAL MATCH (n:P) WHERE n._id = v RETURN v, n.i AS i",
    "MATCH p = shortestPath((a:P)-[:F*..5]->(b:P)) WHERE a._id = $y AND b._id = $x RETURN length(p) AS l",
]


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("shape", SHAPES)
def test_lookup_answers_as_the_comparison(people, executor, shape, value):
    params = {"x": value, "y": node_id(20)}
    assert "NodeById" in operators(people, shape, params)
    rows = assert_same_rows_as_general(people, shape, params)
    assert not isinstance(rows, str), rows


def test_a_found_node_is_the_one_the_comparison_keeps(people, executor):
    rows = answer(people, "MATCH (a:P)-[:F]->(b:P {_id: $x}) RETURN a.i AS a ORDER BY a", {"x": TARGET})
    assert [r[0][1] for r in rows] == [1, 10, 19, 28, 37]


# Errors stay where the general plan meets them: a value that fails on rows before, with and
# without a node of the label to compare it with.
ERRORS = [
    ("UNWIND [1, 2] AS r MATCH (n:P) WHERE n._id = r.id RETURN n.i AS i", {}),
    ("UNWIND [1, 2] AS r MATCH (n:Nobody) WHERE n._id = r.id RETURN n.i AS i", {}),
    ("UNWIND [1] AS r OPTIONAL MATCH (n:P) WHERE n._id = r.id RETURN n.i AS i", {}),
    ("MATCH (b:P) WHERE b._id = $x RETURN b.i AS i", {}),
    ("MATCH (b:Nobody) WHERE b._id = $x RETURN b.i AS i", {}),
    ("MATCH (a:P)-[:F]->(b:P {_id: $x}) RETURN a.i AS a", {}),
    ("MATCH (b:P) WHERE b._id = $x AND b.m * 2 > 1 RETURN b.i AS i", {"x": node_id(7)}),
]


@pytest.mark.parametrize("query, params", ERRORS)
def test_errors_as_the_general_plan(people, executor, query, params):
    assert_same_rows_as_general(people, query, params)


@pytest.mark.parametrize("store", ["memtable", "flushed"])
def test_unwind_set_by_id(store):
    """A write keyed by `_id` per row of an UNWIND, with rows of every kind of value."""
    rows = [{"id": node_id(k), "p": k} for k in (3, 5, 5, 40)]
    rows += [{"id": node_id(12).upper(), "p": -1}, {"id": "nope", "p": -2}, {"id": 3, "p": -3}, {"id": None, "p": -4}]
    query = "UNWIND $rows AS r MATCH (n:P) WHERE n._id = r.id SET n.p = r.p RETURN count(*) AS c"
    check = "MATCH (n:P) WHERE n.p IS NOT NULL RETURN n.i AS i, n.p AS p ORDER BY i"
    if store == "memtable":  # flushed, the statistics know the label is small: a hash join
        assert "NodeById" in operators(build(store), query, {"rows": rows})
    answers = []
    for general in (False, True):
        c = build(store)
        if general:
            with general_only():
                answers.append((answer(c, query, {"rows": rows}), answer(c, check)))
        else:
            answers.append((answer(c, query, {"rows": rows}), answer(c, check)))
    assert answers[0] == answers[1]
    assert answers[0][0] == [[("c", 4)]]
    assert answers[0][1] == [[("i", 3), ("p", 3)], [("i", 5), ("p", 5)], [("i", 40), ("p", 40)]]


# A hop into a node the rows already hold walks back from that node instead of scanning the label:
# the same rows as the general plan, for nodes, nulls (an OPTIONAL MATCH before), values that are
# no node (the hop's error), several hops, and a test above the hop that fails on some rows.
BOUND_ENDS = [
    ("UNWIND $ids AS i MATCH (p:P {_id: i}) OPTIONAL MATCH (f:P)-[:F]->(p) RETURN p.i AS p, count(f) AS c", True),
    ("UNWIND $ids AS i MATCH (p:P {_id: i}) OPTIONAL MATCH (f:P)-[r:F]->(p) WHERE r.w > 0 RETURN p.i, f.i, r.w", True),
    ("UNWIND $ids AS i MATCH (p:P {_id: i}) MATCH (f:P)-[:F]->(m)-[:F]->(p) RETURN p.i, f.i, m.i", True),
    ("UNWIND $ids AS i MATCH (p:P {_id: i}) WITH p MATCH (f:P)-[:F]-(p) RETURN p.i, f.i", True),
    ("UNWIND $ids AS i OPTIONAL MATCH (p:P {_id: i}) OPTIONAL MATCH (f:P)-[:F]->(p) RETURN i, f.i", True),
    ("UNWIND $ids AS i MATCH (p:P {_id: i}) OPTIONAL MATCH (f:P)-[:F]->(p) WHERE f.m * 2 > 1 RETURN p.i, f.i", True),
    ("UNWIND [1, 'a'] AS p MATCH (f:P)-[:F]->(p) RETURN f.i", False),
]


@pytest.mark.parametrize("query, walks_back", BOUND_ENDS)
def test_hop_into_a_bound_node_walks_back(people, executor, query, walks_back):
    params = {"ids": [node_id(k) for k in (11, 12, 3, 9999)] + [None, "nope"]}
    plan = operators(people, query, params)
    assert ("NodeScan" not in plan) == walks_back, plan
    assert_same_rows_as_general(people, query, params)


def build_cities(store):
    """Many persons, each living in one of a few cities of a few countries: the cities of one
    country are a far narrower start than the persons."""
    c = korvel.Client(f"memory://cities{store}")
    for k in range(16):
        c.upsert_node("C", node_id(1000 + k), {"name": f"city{k}", "country": f"land{k % 8}"})
    for i in range(1, 401):
        c.upsert_node("P", node_id(i), {"i": i, "m": "x" if i % 7 == 0 else i})
        c.upsert_edge("L", node_id(i), node_id(1000 + i % 16), {"since": i % 5})
        if i % 5 == 0:  # a second city of the same country: rows that tie on the person
            c.upsert_edge("L", node_id(i), node_id(1000 + (i + 8) % 16), {"since": 9})
        c.upsert_edge("F", node_id(i), node_id(i % 400 + 1), {})
    for k in range(8):  # countries, joined to the cities by name only: no edge between them
        c.upsert_node("K", node_id(2000 + k), {"name": f"land{k}", "zone": k % 4})
    c.commit()
    c.cypher("MATCH (c:C {name: 'city1'}) SET c:Big")
    if store == "flushed":
        c.flush()
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def cities(request):
    return request.param, build_cities(request.param)


# A chain from a scan whose other end is far narrower starts there and walks back (flushed, where
# the statistics know the labels), where the order of its rows cannot reach the answer: the same
# rows as the general plan. Under an ORDER BY the rows that tie keep the order the chain from its
# scan gives them. A test of the chain that may fail, an order key that may fail, an undirected hop
# under an ORDER BY, or an answer that the rows' order shapes otherwise (collect) keeps the chain as
# written. A chain hash-joined to another pattern on its last node's properties alone starts at that
# node too, joined there first.
NARROW_ENDS = [
    ("MATCH (p:P)-[:L]->(c:C) WHERE c.country = 'land1' RETURN c.name, count(*)", True),
    ("MATCH (p:P)-[r:L]->(c:C {country: 'land2'}) WHERE p.i > 100 RETURN r.since, count(p)", True),
    ("MATCH (q:P)-[:F]->(p:P)-[:L]->(c:C) WHERE c.country = 'land3' RETURN count(DISTINCT q.i), count(*)", True),
    ("MATCH (p:P)-[:L]->(c:C:Big) WHERE c.country = 'land1' RETURN count(p)", True),
    ("MATCH (q:P) WHERE NOT EXISTS { MATCH (q)-[:L]->(c:C {country: 'land1'}) } RETURN count(*)", True),
    ("MATCH (p:P)-[:L]->(c:C) WHERE c.country = 'land1' RETURN collect(p.i)", False),
    ("MATCH (p:P)-[:L]->(c:C) WHERE c.country = 'land1' RETURN p._id, c.name ORDER BY p.i DESC LIMIT 3", True),
    ("MATCH (p:P)-[:L]->(c:C) WHERE c.country = 'land2' RETURN p.i, c.name ORDER BY c.country, p._id DESC LIMIT 9", True),
    ("MATCH (q:P)-[:F]->(p:P)-[:L]->(c:C) WHERE c.country = 'land3' RETURN q.i, p.i, c.name ORDER BY c.country LIMIT 7",
     True),
    ("MATCH (p:P)-[:L]->(c:C) WHERE c.country = 'land1' RETURN p.i, c.name ORDER BY p.m * 2 LIMIT 3", False),
    ("MATCH (p:P)-[:L]-(c:C) WHERE c.country = 'land1' RETURN p.i, c.name ORDER BY p.i LIMIT 3", False),
    ("MATCH (p:P)-[:L]->(c:C) WHERE c.country = 'land1' AND p.m * 2 > 1 RETURN count(*)", False),
    ("MATCH (p:P)-[:L]->(c:C) RETURN c.country, count(*)", False),
    # Joined to a few countries on the last node's property: the cities are joined first.
    ("MATCH (p:P)-[:L]->(c:C), (k:K) WHERE c.country = k.name AND k.zone = 1 RETURN k.name, count(*)", True),
    ("MATCH (p:P)-[:L]->(c:C), (k:K) WHERE k.name = c.country AND k.zone = 2 RETURN count(p), count(*)", True),
    ("MATCH (p:P)-[:L]->(c:C), (k:K) WHERE c.country = k.name AND k.zone = 1 RETURN collect(p.i)", False),
    ("MATCH (p:P)-[:L]->(c:C), (k:K) WHERE p.i = k.zone + 10 RETURN count(*)", False),
]


@pytest.mark.parametrize("query, walks_back", NARROW_ENDS)
def test_chain_starts_at_its_narrow_end(cities, executor, query, walks_back):
    store, c = cities
    scans = [r["details"] for r in c.cypher("EXPLAIN " + query).rows() if r["operator"] == "NodeScan"]
    assert any(s.startswith("c:C") for s in scans) == (walks_back and store == "flushed"), scans
    fast, general = road_and_general(c, query)
    assert not isinstance(general, str) or "m * 2" in query, general
    assert fast != [] or "m * 2" in query
    if "ORDER BY" in query or "collect" in query:
        assert fast == general
    else:
        assert sorted(fast, key=repr) == sorted(general, key=repr)
