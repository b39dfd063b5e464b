"""Write queries through `cypher`: what they return, what they leave stored (read back in the
memtable, after a flush and after reopening), the errors they raise, and that a failing query
leaves the store and earlier staged writes as they were."""

import asyncio
import json
import math
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import korvel


def node_id(n: int) -> str:
    return str(uuid.UUID(int=n))


@pytest.fixture(params=["memtable", "flushed", "reopened"])
def world(request, file_uri):
    """A client and a `settle` step that moves committed data where the parameter says: left in the
    memtable, flushed into tables, or read by a client that opened the namespace afresh."""

    class World:
        client = korvel.Client(file_uri)

        def settle(self):
            if request.param == "flushed":
                self.client.flush()
            elif request.param == "reopened":
                self.client = korvel.Client(file_uri)
            return self.client

        def q(self, text, params=None):
            return self.client.cypher(text, params).rows()

    return World()


def values(client, query, params=None):
    return sorted(tuple(r.values()) for r in client.cypher(query, params).rows())


# ---- CREATE


def test_create_nodes_relationships_and_paths_are_stored(world):
    rows = world.q("CREATE (a:Person {name: 'ann', age: 41})-[r:KNOWS {since: 2020}]->(b:Person {name: 'bob'}) "
                   "RETURN a.name AS a, r.since AS since, b.name AS b")
    assert rows == [{"a": "ann", "since": 2020, "b": "bob"}]
    world.q("CREATE (c:Person:Admin $props)", {"props": {"name": "cy", "tags": ["x", None], "m": {"k": 1.5}}})
    world.q("MATCH (a:Person {name: 'ann'}), (c:Person {name: 'cy'}) CREATE (c)<-[:KNOWS]-(a)")
    c = world.settle()
    assert values(c, "MATCH (p:Person) RETURN p.name, p.age") == [("ann", 41), ("bob", None), ("cy", None)]
    assert values(c, "MATCH (a)-[r:KNOWS]->(b) RETURN a.name, b.name, r.since") == [
        ("ann", "bob", 2020), ("ann", "cy", None)]
    cy = c.cypher("MATCH (p:Admin) RETURN p.tags AS tags, p.m AS m, labels(p) AS l").rows()
    assert cy == [{"tags": ["x", None], "m": {"k": 1.5}, "l": ["Admin", "Person"]}]


def test_create_over_a_scan_runs_once_per_existing_row(mem_client):
    mem_client.cypher("UNWIND range(1, 5) AS i CREATE (:L {i: i})")
    mem_client.cypher("MATCH (n:L) CREATE (m:L {i: n.i + 100})")
    assert mem_client.cypher("MATCH (n:L) RETURN count(*) AS c").rows() == [{"c": 10}]


def test_reads_after_writes_see_them_whatever_the_join(mem_client):
    mem_client.cypher("CREATE (:Y {k: 1}), (:Y {k: 2})")
    for query in ["CREATE (a:X {k: 1}) WITH a MATCH (b:Y {k: a.k}) CREATE (a)-[:R]->(b) RETURN b.k AS k",
                  "CREATE (a:X {k: 2}) WITH a MATCH (b:Y) WHERE b.k = a.k CREATE (a)-[:R]->(b) RETURN b.k AS k",
                  "CREATE (a:X {k: 3}) WITH a MATCH (b:X) WHERE b.k = a.k RETURN b.k AS k"]:
        assert len(mem_client.cypher(query).rows()) == 1, query
    assert values(mem_client, "MATCH (a:X)-[:R]->(b:Y) RETURN a.k, b.k") == [(1, 1), (2, 2)]


def test_create_explicit_ids_and_later_reads_in_the_same_query(mem_client):
    rows = mem_client.cypher(
        "CREATE (a:X {_id: $id, v: 1}) WITH a MATCH (b:X) RETURN id(a) = id(b) AS same, b.v AS v, "
        "keys(b) AS k", {"id": node_id(7)}).rows()
    assert rows == [{"same": True, "v": 1, "k": ["v"]}]
    with pytest.raises(RuntimeError, match=f"CREATE with _id {node_id(7)} conflicts with an existing node"):
        mem_client.cypher("CREATE (:Y {_id: $id})", {"id": node_id(7)})
    with pytest.raises(RuntimeError, match="_id is not valid on a relationship CREATE"):
        mem_client.cypher("MATCH (a:X) CREATE (a)-[:R {_id: 'x'}]->(a)")


@pytest.mark.parametrize("query", [
    "CREATE (n:P {v: 1})",
    "CREATE (:P {v: 1}) UNION CREATE (:P {v: 1})",
    "UNWIND [1, 2] AS i CREATE (:P {v: i})",
    "MATCH (n:Seed) SET n.v = 1",
    "MATCH (n:Seed) CREATE (:P {v: 1}) WITH n DELETE n",
    "MATCH (n:Seed) DETACH DELETE n",
    "MERGE (m:P {v: 1}) ON CREATE SET m.w = 2",
    "FOREACH (i IN [1, 2] | CREATE (:P {v: i}))",
    "MATCH (n:Seed) CALL { WITH n CREATE (:P {v: 1}) }",
])
def test_a_write_query_without_return_answers_nothing(mem_client, executor, query):
    mem_client.cypher("CREATE (:Seed)")
    state = "MATCH (n) RETURN count(*) AS c, collect(properties(n)) AS p"
    before = mem_client.cypher(state).rows()
    result = mem_client.cypher(query)
    assert (result.columns, result.rows(), len(result)) == ([], [], 0)
    table = result.to_arrow()
    assert (table.num_columns, table.num_rows) == (0, 0)
    assert result.to_pandas().shape == (0, 0)
    assert mem_client.cypher(state).rows() != before  # it ran all the same
    assert mem_client.cypher("CREATE (n:P {v: 1}) RETURN n.v AS v").columns == ["v"]


@pytest.mark.parametrize("query, message", [
    ("CREATE (n)", "CREATE node must carry at least one label"),
    ("CREATE (a:X)-[:R]-(b:Y)", "CREATE relationship must be directed"),
    ("CREATE (a:X)-[:R|S]->(b:Y)", "CREATE relationship must have exactly one type"),
    ("CREATE (a:X)-[:R*1..2]->(b:Y)", "CREATE does not accept variable-length patterns"),
    ("CREATE p = (a:X)", "path bindings inside CREATE are not yet supported"),
    ("MATCH (a:X) CREATE (a:Y)", "CREATE cannot add labels or properties to the already bound node `a`"),
    ("MATCH (a:X) CREATE (a {v: 1})-[:R]->(:Y)", "CREATE cannot add labels or properties"),
    ("MERGE (a:X)-[:R]-(b:Y)", "MERGE relationship must be directed"),
    ("SET x.p = 1", "this clause requires a preceding MATCH/WITH/UNWIND"),
    ("MATCH (n:X) SET m.p = 1", "binding `m` is not in scope"),
    ("MATCH (n:X) SET n.p = y", "binding `y` is not in scope"),
    ("FOREACH (x IN [1] | MATCH (n:X) DELETE n)", "FOREACH body may only contain"),
    ("FOREACH (x IN [1] | CREATE (:N {v: x})) RETURN x", "binding `x` is not in scope"),
    ("FOREACH (x IN [1] | CREATE (m:N)) RETURN m", "binding `m` is not in scope"),
])
def test_write_clauses_refused_by_lowering(mem_client, query, message):
    with pytest.raises(ValueError, match="Cypher lower error: .*" + message.replace("*", r"\*").replace("|", r"\|")):
        mem_client.cypher(query)
    assert mem_client.cypher("MATCH (n) RETURN count(*) AS c").rows() == [{"c": 0}]


# ---- SET and REMOVE


def test_set_and_remove_forms_are_stored(world):
    world.q("CREATE (:P {name: 'a', x: 1, y: 2}), (:P {name: 'b', x: 1}), (:P {name: 'c', x: 1})")
    world.q("MATCH (n:P {name: 'a'}) SET n.z = [1, null, 2.5], n.x = null, n += {y: null, w: 'w'}, n:Q:Q")
    world.q("MATCH (n:P {name: 'b'}) SET n = {name: 'b', only: true}")
    world.q("MATCH (n:P {name: 'c'}) REMOVE n.x, n:P SET n:R")
    c = world.settle()
    a = c.cypher("MATCH (n:Q) RETURN properties(n) AS p, labels(n) AS l").rows()
    assert a == [{"p": {"name": "a", "z": [1, None, 2.5], "w": "w"}, "l": ["P", "Q"]}]
    assert c.cypher("MATCH (n:P {name: 'b'}) RETURN properties(n) AS p").rows() == [{"p": {"name": "b", "only": True}}]
    assert c.cypher("MATCH (n:R) RETURN properties(n) AS p, labels(n) AS l").rows() == [{"p": {"name": "c"}, "l": ["R"]}]


def test_set_and_remove_on_relationships(world):
    world.q("CREATE (a:P {name: 'a'})-[:R {w: 1, v: 2}]->(b:P {name: 'b'})")
    rows = world.q("MATCH (:P)-[r:R]->(:P) SET r.w = 5, r += {u: 'u'} REMOVE r.v RETURN properties(r) AS p")
    assert rows == [{"p": {"w": 5, "u": "u"}}]
    c = world.settle()
    assert c.cypher("MATCH (a)-[r:R]->(b) RETURN a.name AS a, b.name AS b, properties(r) AS p").rows() == [
        {"a": "a", "b": "b", "p": {"w": 5, "u": "u"}}]


def test_relationship_properties_read_inside_write_queries(world):
    """Every read of a relationship's property in a write query sees the stored value: a SET from
    the relationship itself, from another one, a chain of SETs, WHERE, RETURN after SET, MERGE ON
    MATCH SET and FOREACH; over data left in the memtable, flushed or reopened."""
    world.q("CREATE (:P {name: 'a'})-[:R {w: 2}]->(:P {name: 'b'})-[:R {w: 5}]->(:P {name: 'c'})")
    world.settle()
    rows = world.q("MATCH ()-[r:R]->() SET r.y = r.w * 2 RETURN r.w AS w, r.y AS y ORDER BY w")
    assert rows == [{"w": 2, "y": 4}, {"w": 5, "y": 10}]
    # Each item and each later clause sees what the one before it set.
    world.q("MATCH ()-[r:R]->() SET r.w = r.w + 1, r.z = r.w * 10 SET r.w = r.w + r.z")
    world.q("MATCH (:P {name: 'a'})-[r1:R]->(:P)-[r2:R]->(:P) SET r2.prev = r1.w, r1.next = r2.w + r1.y")
    world.q("MATCH ()-[r:R]->() WHERE r.w > 40 SET r.big = true")
    world.q("MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) MERGE (a)-[r:R]->(b) ON MATCH SET r.m = r.w + r.next")
    world.q("MATCH ()-[r:R]->() FOREACH (x IN [1, 2] | SET r.f = coalesce(r.f, r.w) + x)")
    expected = [
        {"src": "a", "p": {"w": 33, "y": 4, "z": 30, "next": 70, "m": 103, "f": 36}},
        {"src": "b", "p": {"w": 66, "y": 10, "z": 60, "prev": 33, "big": True, "f": 69}},
    ]
    query = "MATCH (a)-[r:R]->() RETURN a.name AS src, properties(r) AS p ORDER BY src"
    assert world.q(query) == expected
    c = world.settle()
    assert c.cypher(query).rows() == expected


def test_rewrites_start_from_the_staged_record_not_the_rows_copy(mem_client):
    mem_client.cypher("CREATE (:P {name: 'a'})")
    # Two rows bind the same node; each row's copy predates the other row's write.
    mem_client.cypher("MATCH (n:P) UNWIND [1, 2] AS i "
                      "SET n += CASE i WHEN 1 THEN {x: 1} ELSE {y: 2} END SET n:L")
    mem_client.cypher("MATCH (n:P) UNWIND [1, 2] AS i FOREACH (_ IN CASE i WHEN 1 THEN [1] ELSE [] END | REMOVE n.x) "
                      "SET n.z = i")
    assert mem_client.cypher("MATCH (n:L) RETURN properties(n) AS p").rows() == [{"p": {"name": "a", "y": 2, "z": 2}}]
    rows = mem_client.cypher("MATCH (n:P) SET n.k = 1 SET n.j = n.k + 1 RETURN n.j AS j, n.k AS k").rows()
    assert rows == [{"j": 2, "k": 1}]


@pytest.mark.parametrize("query, params, message", [
    ("MATCH (n:P) SET n.p = [n]", None, r"property value at `\[n\]` is NODE"),
    ("MATCH (n:P) SET n.p = $v", {"v": float("nan")}, "property `p` holds a non-finite number"),
    ("MATCH (n:P) SET n += {q: $v}", {"v": float("inf")}, "property `q` holds a non-finite number"),
    ("CREATE (:P {v: [1.0, $v]})", {"v": -math.inf}, "property `v` holds a non-finite number"),
    ("MATCH (n:P) SET n = 1", None, "SET n = requires a map, node, or relationship, got INTEGER"),
    ("MATCH (n:P) SET n += {q: $v}", {"v": [1, float("nan")]}, "property `q` holds a non-finite number"),
    ("UNWIND [1] AS k SET k.p = 1", None, "SET target `k` must be a Node or Relationship, got INTEGER"),
    ("UNWIND [1] AS k REMOVE k.p", None, r"REMOVE target `k` must be a Node or Relationship, got Some\(Integer\(1\)\)"),
    ("UNWIND [1] AS k SET k:Y", None,
     r"SET k:Label target must be a Node, got Some\(Integer\(1\)\)"),
    ("CREATE (:P {v: $m})", {"m": {"a": [1, {"b": float("nan")}]}}, "property `v` holds a non-finite number"),
])
def test_set_errors(mem_client, query, params, message):
    mem_client.cypher("CREATE (:P {name: 'a'})")
    with pytest.raises(RuntimeError, match="Cypher execution error: runtime: " + message):
        mem_client.cypher(query, params)
    assert mem_client.cypher("MATCH (n) RETURN properties(n) AS p, labels(n) AS l").rows() == [
        {"p": {"name": "a"}, "l": ["P"]}]


@pytest.mark.parametrize("query", [
    "MATCH (m:P) CREATE (n:N) SET n += {q: m}",
    "MATCH (m:P) CREATE (n:N) SET n = {q: m, a: 1}",
    "MATCH (m:P) CREATE (n:N) SET n += {a: 1, q: [1, m]}",
    "MATCH (m:P) CREATE (:N)-[r:R]->(:N) SET r += {q: m}",
    "MATCH (m:P) CREATE (:N)-[r:R]->(:N) SET r = {q: m}",
])
def test_a_map_set_of_an_unstorable_value_names_the_property(mem_client, query):
    mem_client.cypher("CREATE (:P {name: 'a'})")
    with pytest.raises(RuntimeError) as error:
        mem_client.cypher(query)
    assert str(error.value) == (
        "Cypher execution error: runtime: property `q` cannot round-trip: NODE is not storable "
        "(only scalars, lists, and string-keyed maps round-trip)")
    # The single-property form names the expression instead.
    with pytest.raises(RuntimeError, match="^Cypher execution error: runtime: property value at `m` is NODE — "
                                           "only scalars, lists, and string-keyed maps are storable$"):
        mem_client.cypher("MATCH (m:P) CREATE (n:N) SET n.q = m")
    assert mem_client.cypher("MATCH (n) RETURN count(*) AS c").rows() == [{"c": 1}]


def test_a_null_property_is_never_stored(world):
    rows = world.q("CREATE (n:Z {a: 1, b: null})-[r:R {w: 1, u: null}]->(m:Z $p) "
                   "RETURN keys(n) AS n, keys(r) AS r, keys(m) AS m", {"p": {"a": 2, "b": None}})
    assert rows == [{"n": ["a"], "r": ["w"], "m": ["a"]}]
    # A null in a MERGE pattern matches the property's absence, so the MERGE is idempotent.
    for _ in range(2):
        assert world.q("MERGE (n:Z {a: 3, b: null}) RETURN keys(n) AS k") == [{"k": ["a"]}]
    assert world.q("MATCH (a:Z {a: 1}) MERGE (a)-[r:S {w: 1, u: null}]->(b:Z {a: 4, c: null}) "
                   "RETURN keys(r) AS r, keys(b) AS b") == [{"r": ["w"], "b": ["a"]}]
    world.q("CREATE (:Y {k: 1, p: 1, q: 1}), (:Y {k: 2, p: 1, q: 1}), (:Y {k: 3, p: 1, q: 1})"
            "-[:T {p: 1, q: 1}]->(:Y {k: 4})")
    world.q("MATCH (n:Y {k: 1}) SET n.p = null")
    world.q("MATCH (n:Y {k: 2}) SET n += {p: null, q: 2}")
    world.q("MATCH (n:Y {k: 3})-[r:T]->() SET n = {k: 3, p: null, q: 1}, r.p = null, r += {q: null, w: 1}")
    c = world.settle()
    assert c.cypher("MATCH (n:Z) RETURN properties(n) AS p ORDER BY n.a").rows() == [
        {"p": {"a": 1}}, {"p": {"a": 2}}, {"p": {"a": 3}}, {"p": {"a": 4}}]
    assert c.cypher("MATCH ()-[r]->(:Z) RETURN type(r) AS t, keys(r) AS k ORDER BY t").rows() == [
        {"t": "R", "k": ["w"]}, {"t": "S", "k": ["w"]}]
    assert c.cypher("MATCH (n:Y) RETURN keys(n) AS k, properties(n) AS p ORDER BY n.k").rows() == [
        {"k": ["k", "q"], "p": {"k": 1, "q": 1}}, {"k": ["k", "q"], "p": {"k": 2, "q": 2}},
        {"k": ["k", "q"], "p": {"k": 3, "q": 1}}, {"k": ["k"], "p": {"k": 4}}]
    assert c.cypher("MATCH ()-[r:T]->() RETURN properties(r) AS p").rows() == [{"p": {"w": 1}}]


def test_set_and_remove_on_a_null_target_do_nothing(mem_client, executor):
    mem_client.cypher("CREATE (:P {name: 'a'})")
    rows = mem_client.cypher(
        "MATCH (a:P) OPTIONAL MATCH (a)-[r:Nope]->(n) "
        "SET n.p = 1, n += {q: 1}, n = {s: 1}, n:L, r.w = 1, r += {v: 1} REMOVE n.p, n:P, r.w "
        "RETURN a.name AS a, n, r").rows()
    assert rows == [{"a": "a", "n": None, "r": None}]
    assert mem_client.cypher("OPTIONAL MATCH (n:Nope) SET n.p = 1 RETURN n").rows() == [{"n": None}]
    assert mem_client.cypher("MATCH (n) RETURN properties(n) AS p, labels(n) AS l").rows() == [
        {"p": {"name": "a"}, "l": ["P"]}]
    assert mem_client.cypher("MATCH ()-[r]->() RETURN count(*) AS c").rows() == [{"c": 0}]


# ---- DELETE


def test_delete_and_detach_delete(world):
    world.q("CREATE (a:P {name: 'a'})-[:R]->(b:P {name: 'b'})-[:S]->(c:P {name: 'c'}), (b)-[:R]->(b)")
    world.q("MATCH (:P {name: 'a'})-[r:R]->() DELETE r")
    # The T relationship exists only in this query's own writes until it commits.
    world.q("MATCH (b:P {name: 'b'}), (c:P {name: 'c'}) CREATE (c)-[:T]->(b) WITH b DETACH DELETE b")
    world.q("OPTIONAL MATCH (n:Nope) DELETE n")
    c = world.settle()
    assert values(c, "MATCH (n:P) RETURN n.name") == [("a",), ("c",)]
    assert c.cypher("MATCH ()-[r]->() RETURN count(*) AS c").rows() == [{"c": 0}]
    assert c.scan_edge_type("S") == [] and c.scan_edge_type("T") == []


def test_plain_delete_refuses_other_values(mem_client):
    mem_client.cypher("CREATE (a:P {name: 'a'})-[:R]->(b:P {name: 'b'})")
    with pytest.raises(RuntimeError, match="DELETE target must be a Node, Relationship or NULL, got LIST"):
        mem_client.cypher("MATCH (n:P) DELETE [n]")
    with pytest.raises(RuntimeError, match="was deleted earlier in this query"):
        mem_client.cypher("MATCH (n:P {name: 'b'})<-[r]-() DELETE n, r CREATE (n)-[:R]->(:P {name: 'x'})")
    assert values(mem_client, "MATCH (n:P) RETURN n.name") == [("a",), ("b",)]


DANGLING = ("Cypher execution error: runtime: DELETE of node {}: it still has relationships; "
            "delete them first or use DETACH DELETE")


def test_plain_delete_of_a_node_that_keeps_a_relationship_fails_and_writes_nothing(world, executor):
    a, b, c = node_id(1), node_id(2), node_id(3)
    world.q("CREATE (a:P {_id: $a, name: 'a'})-[:R]->(b:P {_id: $b, name: 'b'}), (c:P {_id: $c, name: 'c'})",
            {"a": a, "b": b, "c": c})
    world.settle()
    world.client.upsert_edge("S", c, a, {})  # staged by an earlier call, not committed
    refused = [
        ("MATCH (n:P {name: 'a'}) DELETE n", a),            # a committed outgoing edge
        ("MATCH (n:P {name: 'b'}) DELETE n", b),            # a committed incoming edge
        ("MATCH (n:P {name: 'c'})-[s:S]->() CREATE (:Q {v: 1}) WITH n DELETE n", c),  # a staged edge
        ("MATCH (n:P {name: 'a'})-[r:R]->() DELETE r, n", a),  # still the staged S
        ("CREATE (x:Q {_id: $x})-[:R]->(:Q) DELETE x", node_id(9)),  # created in the same query
        ("MATCH (n:P {name: 'b'}) FOREACH (i IN [1] | DELETE n)", b),
        ("MATCH (n:P) WHERE n.name IN ['a', 'c'] CREATE (:Q) DELETE n", a),  # the first one deleted
    ]
    for query, culprit in refused:
        with pytest.raises(RuntimeError) as error:
            world.q(query, {"x": node_id(9)})
        assert str(error.value) == DANGLING.format(culprit), query
    c_ = world.client
    assert values(c_, "MATCH (n:P) RETURN n.name") == [("a",), ("b",), ("c",)]
    assert c_.cypher("MATCH (n:Q) RETURN count(*) AS c").rows() == [{"c": 0}]
    assert values(c_, "MATCH (x)-[r]->(y) RETURN x.name, type(r), y.name") == [("a", "R", "b")]
    # Deleting the relationships too, before or after the node and in any clause, is fine.
    world.q("MATCH (n:P {name: 'c'})-[s:S]->() DELETE n WITH s DELETE s")
    world.q("MATCH (n:P {name: 'a'})-[r:R]->(b) DELETE r DELETE n, b")
    world.q("CREATE (x:Q)-[:R]->(x) WITH x MATCH (x)-[r]->() DELETE x, r")
    c_ = world.settle()
    assert c_.cypher("MATCH (n) RETURN count(*) AS c").rows() == [{"c": 0}]
    assert c_.cypher("MATCH ()-[r]->() RETURN count(*) AS c").rows() == [{"c": 0}]


# ---- FOREACH and writing subqueries


def test_foreach(world):
    world.q("CREATE (:C {name: 'c', count: 0})")
    rows = world.q("MATCH (n:C) FOREACH (i IN [1, 2, 3] | SET n.count = n.count + 1 "
                   "  FOREACH (j IN [i] | CREATE (:Item {v: j * 10}))) "
                   "FOREACH (x IN null | CREATE (:Never)) FOREACH (x IN [] | CREATE (:Never)) "
                   "RETURN n.count AS before")
    assert rows == [{"before": 0}]  # the row keeps the node as it was before the FOREACH
    with pytest.raises(RuntimeError, match="FOREACH requires a list; got MAP"):
        world.q("FOREACH (x IN {a: 1} | CREATE (:Never))")
    c = world.settle()
    assert c.cypher("MATCH (n:C) RETURN n.count AS c").rows() == [{"c": 3}]
    assert values(c, "MATCH (i:Item) RETURN i.v") == [(10,), (20,), (30,)]
    assert c.cypher("MATCH (n:Never) RETURN count(*) AS c").rows() == [{"c": 0}]


def test_writing_call_subqueries(mem_client):
    rows = mem_client.cypher("UNWIND [1, 2] AS i CALL { WITH i CREATE (n:S {v: i}) RETURN n } "
                             "RETURN i, n.v AS v ORDER BY i").rows()
    assert rows == [{"i": 1, "v": 1}, {"i": 2, "v": 2}]
    mem_client.cypher("CALL { CREATE (:S {v: 3}) }")
    assert values(mem_client, "MATCH (n:S) RETURN n.v") == [(1,), (2,), (3,)]


def test_writing_call_subqueries_that_read(mem_client, executor):
    mem_client.cypher("CREATE (:P {k: 1}), (:F {k: 1})")
    query = "MATCH (f:F) CALL { WITH f MATCH (p:P {k: f.k}) CREATE (f)-[:W]->(p) } RETURN count(*) AS c"
    assert mem_client.cypher(query).rows() == [{"c": 1}]
    assert mem_client.cypher("MATCH (:F)-[w:W]->(:P) RETURN count(w) AS c").rows() == [{"c": 1}]
    # Without RETURN the subquery keeps each outer row once, whatever it matched.
    mem_client.cypher("CREATE (:P {k: 1}), (:F {k: 2})")
    assert mem_client.cypher(query).rows() == [{"c": 2}]
    assert mem_client.cypher("MATCH (f:F)-[w:W]->(:P) RETURN f.k AS k, count(w) AS c").rows() == [{"k": 1, "c": 2}]
    # With RETURN it gives its rows, aggregates and later reads of its own writes included.
    rows = mem_client.cypher(
        "MATCH (f:F) CALL { WITH f MATCH (p:P) WHERE p.k = f.k CREATE (f)-[:V]->(p) RETURN count(*) AS made } "
        "CALL { WITH f MATCH (f)-[v:V]->() RETURN count(v) AS seen } RETURN f.k AS k, made, seen ORDER BY k").rows()
    assert rows == [{"k": 1, "made": 2, "seen": 2}, {"k": 2, "made": 0, "seen": 0}]
    rows = mem_client.cypher("UNWIND [1, 2] AS i CALL { WITH i MATCH (p:P) CREATE (s:S {v: i}) RETURN s } "
                             "RETURN i, s.v AS v ORDER BY i").rows()
    assert rows == [{"i": 1, "v": 1}, {"i": 1, "v": 1}, {"i": 2, "v": 2}, {"i": 2, "v": 2}]
    with pytest.raises(RuntimeError, match="^Cypher execution error: EvalError: integer division by zero"):
        mem_client.cypher("MATCH (f:F) CALL { WITH f MATCH (p:P) CREATE (:X) RETURN 1 / (p.k - 1) AS z } RETURN z")
    assert mem_client.cypher("MATCH (x:X) RETURN count(*) AS c").rows() == [{"c": 0}]


# ---- ORDER BY, SKIP and LIMIT after writes


def test_paging_after_writes(mem_client, executor):
    mem_client.cypher("CREATE CONSTRAINT FOR (u:UU) REQUIRE u.e IS UNIQUE")
    for clause, word in [("SKIP $s", "SKIP"), ("LIMIT $s", "LIMIT"), ("ORDER BY i SKIP 1 LIMIT $s", "LIMIT")]:
        with pytest.raises(RuntimeError) as error:
            mem_client.cypher(f"UNWIND [1, 1] AS i CREATE (:UU {{e: i}}) RETURN i {clause}", {"s": -1})
        assert str(error.value) == f"Cypher execution error: runtime: {word} parameter `$s` must be non-negative"
    with pytest.raises(RuntimeError, match="integer division by zero"):
        mem_client.cypher("CREATE (n:W {v: 0}) RETURN n.v AS v ORDER BY 1 / n.v LIMIT 0")
    assert mem_client.cypher("MATCH (n) RETURN count(*) AS c").rows() == [{"c": 0}]
    rows = mem_client.cypher("UNWIND [3, 1, 2] AS i CREATE (n:W {v: i}) RETURN n.v AS v ORDER BY v DESC SKIP 1 "
                             "LIMIT $l", {"l": 1}).rows()
    assert rows == [{"v": 2}]
    # LIMIT 0 still runs its input, writes included.
    assert mem_client.cypher("MATCH (n:W) CREATE (m:W {v: n.v}) RETURN m ORDER BY m.v LIMIT 0").rows() == []
    assert mem_client.cypher("MATCH (n:W) RETURN count(*) AS c").rows() == [{"c": 6}]


# ---- Constraints and rollback


def test_constraints_checked_on_every_write(mem_client):
    mem_client.cypher("CREATE CONSTRAINT FOR (u:User) REQUIRE u.email IS UNIQUE")
    mem_client.cypher("CREATE (:User {email: 'a'}), (:User {email: 'b'})")
    cases = [
        ("CREATE (:User {email: 'a'})", re.escape('User.email = Str("a") already exists')),
        ("UNWIND [1, 2] AS i CREATE (:User {email: 'c'})", re.escape('User.email = Str("c") already exists')),
        ("MATCH (u:User {email: 'b'}) SET u.email = 'a'", "unique constraint"),
        ("MATCH (u:User {email: 'b'}) SET u += {email: 'a'}", "unique constraint"),
        ("CREATE (n:Other {email: 'a'}) SET n:User", "unique constraint"),
    ]
    for query, message in cases:
        with pytest.raises(RuntimeError, match="Cypher execution error: constraint violation: .*" + message):
            mem_client.cypher(query)
    # Deleting or un-labelling a holder frees its value within the same query.
    mem_client.cypher("MATCH (u:User {email: 'a'}) DELETE u CREATE (:User {email: 'a', n: 2})")
    mem_client.cypher("MATCH (u:User {email: 'b'}) REMOVE u:User CREATE (:User {email: 'b', n: 3})")
    assert values(mem_client, "MATCH (u:User) RETURN u.email, u.n") == [("a", 2), ("b", 3)]


def test_a_failing_write_query_leaves_earlier_staged_writes_and_the_store_as_they_were(file_uri):
    c = korvel.Client(file_uri)
    c.cypher("CREATE CONSTRAINT FOR (u:User) REQUIRE u.email IS UNIQUE")
    c.cypher("CREATE (:User {email: 'taken'})")
    c.upsert_node("User", node_id(1), {"email": "pending"})  # staged, not committed
    with pytest.raises(RuntimeError, match="already exists"):
        c.cypher("CREATE (:User {email: 'new'}) WITH 1 AS x MATCH (u:User {email: 'taken'}) "
                 "SET u.seen = true CREATE (:User {email: 'taken'})")
    # The failed query's values are free again; the earlier staged write is still pending.
    with pytest.raises(RuntimeError, match="Str\\(\"pending\"\\) already exists"):
        c.cypher("CREATE (:User {email: 'pending'})")
    c.cypher("CREATE (:User {email: 'new'})")
    for client in (c, korvel.Client(file_uri)):
        assert values(client, "MATCH (u:User) RETURN u.email, u.seen") == [
            ("new", None), ("pending", None), ("taken", None)]


def test_a_cancelled_write_query_commits_nothing(mem_client):
    mem_client.upsert_node("Keep", node_id(1), {"v": 1})

    async def run():
        task = asyncio.ensure_future(mem_client.acypher("UNWIND range(1, 3000000) AS i CREATE (:Big {i: i})"))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert mem_client.cypher("MATCH (n:Big) RETURN count(*) AS c").rows() == [{"c": 0}]
    mem_client.commit()
    assert mem_client.cypher("MATCH (n:Keep) RETURN n.v AS v").rows() == [{"v": 1}]


KILLED_WRITER = textwrap.dedent("""
    import sys, korvel
    c = korvel.Client(sys.argv[1])
    c.cypher("UNWIND range(1, 100) AS i CREATE (:Done {i: i})")
    print("committed", flush=True)
    c.cypher("UNWIND range(1, 5000000) AS i CREATE (:Half {i: i})")
    print("finished", flush=True)
""")


def test_kill_during_a_write_query_loses_only_that_query(file_uri):
    proc = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, file_uri], stdout=subprocess.PIPE,
                            env=dict(os.environ), text=True)
    assert proc.stdout.readline().strip() == "committed"
    time.sleep(0.5)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    c = korvel.Client(file_uri)
    assert c.cypher("MATCH (n:Done) RETURN count(*) AS c").rows() == [{"c": 100}]
    assert c.cypher("MATCH (n:Half) RETURN count(*) AS c").rows()[0]["c"] in (0, 5000000)


FLUSHING_WRITER = textwrap.dedent("""
    import sys, korvel
    c = korvel.Client(sys.argv[1])
    first = int(sys.argv[2])
    for i in range(first, first + 100000):
        c.cypher("CREATE (:Acked {i: $i})", {"i": i})
        print(i, flush=True)
        c.flush()
""")


def test_kill_during_flushes_and_collection_loses_nothing_acknowledged(tmp_path):
    # Every flush collects the namespace's garbage, so killing the writer at random moments lands
    # in collections too; every reopen (which collects as well) must find each acknowledged write.
    uri = f"file://{tmp_path}?ns=g"
    acked: list[int] = []
    rng = random.Random(7)
    for round_ in range(4):
        proc = subprocess.Popen([sys.executable, "-c", FLUSHING_WRITER, uri, str(round_ * 100000)],
                                stdout=subprocess.PIPE, env=dict(os.environ), text=True)
        acked.append(int(proc.stdout.readline()))
        time.sleep(rng.uniform(0.2, 0.6))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        acked += [int(line) for line in proc.stdout.read().split()]
        c = korvel.Client(uri)
        found = {r["i"] for r in c.cypher("MATCH (n:Acked) RETURN n.i AS i").rows()}
        assert set(acked) <= found
        del c
    # (A put the kill cut short leaves a "#" file, which only ages out.)
    tables = {p.name[:32] for p in (tmp_path / "g" / "sst" / "level0").iterdir() if "#" not in p.name}
    manifest_dir = tmp_path / "g" / "manifest"
    newest = max(int(p.name[1:-5], 16) for p in manifest_dir.glob("v*.json"))
    ssts = json.loads((manifest_dir / f"v{newest:016x}.json").read_text())["ssts"]
    assert tables == {d["id"].replace("-", "") for d in ssts}
    assert len(list(manifest_dir.glob("v*.json"))) <= 8


def test_set_over_many_rows_starts_each_record_from_the_staged_node(tmp_path):
    """SET over rows whose nodes lie in a flushed table, in the memtable over it, deleted, or met
    several times: each row's write starts from the node as the rows before it left it."""
    import uuid

    uri = f"file://{tmp_path}?ns=s"
    c = korvel.Client(uri)
    ids = [str(uuid.UUID(int=k)) for k in range(1, 5001)]
    c.merge_nodes("P", [{"id": i, "n": k} for k, i in enumerate(ids)])
    c.commit()
    c.flush()
    c.cypher("MATCH (p:P) WHERE p.n % 10 = 0 SET p.n = p.n + 100000")
    c.cypher("MATCH (p:P) WHERE p.n = 7 DETACH DELETE p")
    c.commit()
    rows = [{"id": ids[k], "key": key} for k, key in ((3, "a"), (10, "a"), (3, "b"), (7, "a"), (4999, "c"), (3, "c"))]
    got = c.cypher("UNWIND $rows AS r MATCH (p:P {_id: r.id}) SET p += {tag: r.key}, p.n = p.n + 1 "
                   "RETURN p.n AS n", {"rows": rows}).rows()
    assert [r["n"] for r in got] == [4, 100011, 5, 5000, 6]
    c.commit()
    again = korvel.Client(uri)
    assert again.cypher("MATCH (p:P) WHERE p.tag IS NOT NULL RETURN p.n AS n, p.tag AS tag ORDER BY n").rows() == [
        {"n": 6, "tag": "c"}, {"n": 5000, "tag": "c"}, {"n": 100011, "tag": "a"}]
    assert again.cypher("MATCH (p:P) RETURN count(*) AS c, sum(p.n) AS s").rows() == [
        {"c": 4999, "s": sum(range(5000)) - 7 + 500 * 100000 + 5}]
