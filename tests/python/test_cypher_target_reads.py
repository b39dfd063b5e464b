"""Expand targets are read with only the properties the query looks at; every way a query can see a
target whole must still get it whole. Each query runs with a labelled and an unlabelled target, on
a graph in the memtable and flushed."""

import uuid

import pytest

import korvel

PROPS = {"a": {"name": "a", "x": 1}, "b": {"name": "b", "x": 2, "y": "t"}, "c": {"name": "c", "x": 3}}
IDS = {n: str(uuid.UUID(int=i + 1)) for i, n in enumerate(PROPS)}


def node(n):
    return {"_kind": "node", "id": IDS[n], "label": "P", "labels": ["P"], "properties": PROPS[n]}


def rel(s, d):
    return {"_kind": "rel", "edge_type": "R", "src": IDS[s], "dst": IDS[d], "properties": {}}


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def client(request):
    c = korvel.Client(f"memory://targets{request.param}{uuid.uuid4().hex[:8]}")
    for n, props in PROPS.items():
        c.upsert_node("P", IDS[n], props)
    c.upsert_edge("R", IDS["a"], IDS["b"], {})
    c.upsert_edge("R", IDS["b"], IDS["c"], {})
    c.commit()
    if request.param == "flushed":
        c.flush()
    return c


START = "MATCH (s:P {name: 'a'})-[:R]->(t{L})"
CASES = [
    (START + " RETURN *", [{"s": node("a"), "t": node("b")}]),
    ("MATCH p = (s:P {name: 'a'})-[:R]->(t{L}) RETURN p", [{"p": [node("a"), rel("a", "b"), node("b")]}]),
    ("MATCH p = (s:P {name: 'a'})-[:R]->(:P)-[:R]->(t{L}) RETURN p",
     [{"p": [node("a"), rel("a", "b"), node("b"), rel("b", "c"), node("c")]}]),
    (START + " RETURN t", [{"t": node("b")}]),
    (START + " RETURN t.y AS y", [{"y": "t"}]),
    (START + " RETURN t.x AS x, t", [{"x": 2, "t": node("b")}]),
    (START + " RETURN properties(t) AS m, keys(t) AS k", [{"m": PROPS["b"], "k": ["name", "x", "y"]}]),
    (START + " WITH collect(t) AS ts RETURN ts[0].y AS y", [{"y": "t"}]),
    (START + " WITH t AS u RETURN u.y AS y", [{"y": "t"}]),
    (START + " UNWIND [t] AS u RETURN u.y AS y", [{"y": "t"}]),
    (START + " RETURN [v IN [t] | v.y] AS ys", [{"ys": ["t"]}]),
    (START + " CALL { WITH t RETURN t.y AS y } RETURN t.x AS x, y", [{"x": 2, "y": "t"}]),
    (START + " WHERE EXISTS { MATCH (t)-[:R]->(w) WHERE w.x = 3 } RETURN t.y AS y", [{"y": "t"}]),
    ("MATCH (s:P {name: 'a'})-[:R*2]->(t{L}) RETURN t", [{"t": node("c")}]),
    (START + "-[:R]->(v) RETURN t.y AS y, v", [{"y": "t", "v": node("c")}]),
    (START + " RETURN count(*) AS n", [{"n": 1}]),
    (START + " WITH t ORDER BY t.x RETURN t", [{"t": node("b")}]),
]


@pytest.mark.parametrize("label", ["", ":P"])
@pytest.mark.parametrize("query,expected", CASES, ids=[q for q, _ in CASES])
def test_target_seen_whole_where_the_query_sees_it(client, label, query, expected):
    assert client.cypher(query.replace("{L}", label)).rows() == expected
