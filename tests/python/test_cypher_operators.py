"""Exact answers of the expansion, subquery and hash-join operators through `cypher`, on a small graph
held in the memtable, flushed, or split between the two."""

import collections
import uuid

import pytest

import korvel

# v: a and e hold the integer 1, b the float 1.0, c nothing, d the integer 2; e has no edges.
VALUES = {"a": 1, "b": 1.0, "c": None, "d": 2, "e": 1}
EDGES = [("T", "a", "b", 1), ("T", "b", "c", 2), ("T", "c", "a", 3), ("T", "a", "c", 4), ("T", "c", "d", 5),
         ("U", "a", "b", 9)]


@pytest.fixture(scope="module", params=["memtable", "flushed", "mixed"])
def client(request):
    c = korvel.Client(f"memory://ops{request.param}{uuid.uuid4().hex[:8]}")
    ids = {n: str(uuid.UUID(int=i + 1)) for i, n in enumerate(VALUES)}

    def put(names, edges):
        for n in names:
            c.upsert_node("P", ids[n], {"name": n} | ({} if VALUES[n] is None else {"v": VALUES[n]}))
        for t, s, d, w in edges:
            c.upsert_edge(t, ids[s], ids[d], {"w": w})
        c.commit()

    if request.param == "mixed":
        put("ace", EDGES[::2])
        c.flush()
        put("bd", EDGES[1::2])
    else:
        put(VALUES, EDGES)
        if request.param == "flushed":
            c.flush()
    return c


def bag(rows):
    return collections.Counter(tuple(sorted(r.items())) for r in rows)


ALL = [{"a": n} for n in VALUES]

CASES = [
    # A relationship variable over a range binds the list of the path's relationships; trails walk
    # no edge twice, so a->c->a->b is there but nothing reuses a->c.
    ("MATCH (a:P {name: 'a'})-[r:T*1..3]->(b) RETURN b.name AS b, [x IN r | x.w] AS ws", {},
     [{"b": "b", "ws": [1]}, {"b": "c", "ws": [4]}, {"b": "c", "ws": [1, 2]}, {"b": "a", "ws": [4, 3]},
      {"b": "d", "ws": [4, 5]}, {"b": "a", "ws": [1, 2, 3]}, {"b": "d", "ws": [1, 2, 5]}, {"b": "b", "ws": [4, 3, 1]}]),
    # The relationships of a named path carry their properties wherever the edges are stored.
    ("MATCH p = (a:P {name: 'a'})-[:T*2]->(b) RETURN [r IN relationships(p) | r.w] AS ws", {},
     [{"ws": [1, 2]}, {"ws": [4, 3]}, {"ws": [4, 5]}]),
    ("MATCH p = (a:P {name: 'c'})-[:T]->(b) RETURN [r IN relationships(p) | r.w] AS ws", {},
     [{"ws": [3]}, {"ws": [5]}]),
    # A bound above the 32-bit range means no upper bound (2^32 + 2 would wrap to 2 and give 5 rows).
    ("MATCH (a:P {name: 'a'})-[:T*$lo..$hi]->(b) RETURN count(*) AS n", {"lo": 1, "hi": 2**32 + 2}, [{"n": 12}]),
    ("MATCH (a:P {name: 'a'})-[:T*1..]->(b) RETURN count(*) AS n", {}, [{"n": 12}]),
    ("MATCH (a:P {name: 'a'})-[:T*0..0]->(b) RETURN b.name AS b", {}, [{"b": "a"}]),
    # shortestPath takes the smallest hop count not below the minimum.
    ("MATCH (a:P {name: 'a'}), (d:P {name: 'd'}) MATCH p = shortestPath((a)-[:T*3..5]->(d)) RETURN length(p) AS n",
     {}, [{"n": 3}]),
    ("MATCH (a:P {name: 'a'}), (c:P {name: 'c'}) MATCH p = allShortestPaths((a)-[*..5]-(c)) "
     "RETURN [r IN relationships(p) | r.w] AS ws", {}, [{"ws": [4]}, {"ws": [3]}]),
    # A back-referenced target that the source does not reach: the padded row under OPTIONAL.
    ("MATCH (a:P {name: 'a'}), (d:P {name: 'd'}) OPTIONAL MATCH (a)-[r:T]->(d) RETURN d.name AS d, r", {},
     [{"d": "d", "r": None}]),
    # Hash joins use Cypher equality: 1 meets 1.0, null meets nothing.
    ("MATCH (a:P), (b:P) WHERE a.v = b.v AND a.name < b.name RETURN a.name AS a, b.name AS b", {},
     [{"a": "a", "b": "b"}, {"a": "a", "b": "e"}, {"a": "b", "b": "e"}]),
    ("UNWIND [0.0 / 0.0, 2, null, 2.0] AS x MATCH (b:P) WHERE b.v = x RETURN b.name AS b", {},
     [{"b": "d"}, {"b": "d"}]),
    # Semi joins: a null key has no match; a residual that is never true leaves none either.
    ("MATCH (a:P) WHERE EXISTS { MATCH (a)-[:T]->(b) WHERE b.v = a.v } RETURN a.name AS a", {}, [{"a": "a"}]),
    ("MATCH (a:P) WHERE NOT EXISTS { MATCH (a)-[:T]->(b) WHERE b.v = a.v } RETURN a.name AS a", {},
     [{"a": n} for n in "bcde"]),
    ("MATCH (a:P) WHERE EXISTS { MATCH (a)-[:T]->(b) WHERE b.v = a.v AND b.nothing > 0 } RETURN a.name AS a", {},
     []),
    ("MATCH (a:P) WHERE NOT EXISTS { MATCH (a)-[:T]->(b) WHERE b.v = a.v AND b.nothing > 0 } RETURN a.name AS a",
     {}, ALL),
    ("MATCH (a:P) WHERE EXISTS { MATCH (q:Nobody) WHERE q.v = a.v } RETURN a.name AS a", {}, []),
    ("MATCH (a:P) WHERE NOT EXISTS { MATCH (q:Nobody) WHERE q.v = a.v } RETURN a.name AS a", {}, ALL),
    # Subqueries: no subplan rows gives an empty list, or drops the row under CALL; the subquery's
    # binding of a name wins over the outer one.
    ("MATCH (e:P {name: 'e'}) RETURN [(e)-[:T]->(x) | x.name] AS xs", {}, [{"xs": []}]),
    ("MATCH (a:P) CALL { WITH a MATCH (a)-[:T]->(x) RETURN x.name AS x } RETURN a.name AS a, x", {},
     [{"a": "a", "x": "b"}, {"a": "a", "x": "c"}, {"a": "b", "x": "c"}, {"a": "c", "x": "a"},
      {"a": "c", "x": "d"}]),
    ("MATCH (a:P {name: 'a'}) CALL { WITH a MATCH (a)-[:T]->(x) RETURN x.name AS a } RETURN a", {},
     [{"a": "b"}, {"a": "c"}]),
]


@pytest.mark.parametrize("query, params, expected", CASES)
def test_operator_answers(client, query, params, expected):
    got = client.cypher(query, params).rows()
    assert bag(freeze(got)) == bag(freeze(expected))


def freeze(rows):
    return [{k: tuple(v) if isinstance(v, list) else v for k, v in r.items()} for r in rows]


def test_two_edge_types_between_one_pair_come_in_type_order(client):
    rows = client.cypher("MATCH (a:P {name: 'a'})-[r:T|U]->(b:P {name: 'b'}) RETURN type(r) AS t").rows()
    assert rows == [{"t": "T"}, {"t": "U"}]


@pytest.mark.parametrize("query, params, message", [
    ("UNWIND [1] AS a MATCH (a)-[:T]->(b) RETURN b", {}, "Expand source `a` is not a Node"),
    ("MATCH (a:P)-[:T*$lo..$hi]->(b) RETURN b", {"lo": 2, "hi": 1}, "variable-length range resolves to *2..1 (max < min)"),
    ("MATCH (a:P)-[:T*$lo..$hi]->(b) RETURN b", {"lo": "1", "hi": 2},
     "variable-length bound `$lo` must be an integer, got STRING"),
    ("MATCH (a:P)-[:T*$lo..$hi]->(b) RETURN b", {"lo": 1}, "variable-length bound parameter `$hi` not provided"),
])
def test_expand_errors(client, query, params, message):
    with pytest.raises(RuntimeError) as e:
        client.cypher(query, params)
    assert str(e.value) == "Cypher execution error: runtime: " + message
