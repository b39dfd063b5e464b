"""MERGE of nodes and relationship chains through `cypher`: node matching over committed and staged data by every
access path (node id, covered unique keys, the equality index, a label scan), ON MATCH / ON
CREATE, idempotence for every storable value, and its errors."""

import datetime as dt
import uuid

import pytest

import korvel


@pytest.fixture(params=["memtable", "flushed", "reopened"])
def world(request, file_uri):
    class World:
        client = korvel.Client(file_uri)

        def settle(self):
            if request.param == "flushed":
                self.client.flush()
            elif request.param == "reopened":
                self.client = korvel.Client(file_uri)

        def q(self, text, params=None):
            return self.client.cypher(text, params).rows()

        def count(self, label):
            return self.q(f"MATCH (n:{label}) RETURN count(n) AS c")[0]["c"]

    return World()


STORABLE = [
    1, 2.5, "text", True, [1, "a", None], {"k": [1, 2], "m": {"x": 1.5}}, b"\x00\x01",
    dt.date(2024, 5, 6), dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=dt.timezone.utc),
]
STORABLE_EXPRS = ["$v"] * len(STORABLE) + ["vector([0.5, -1.0, 2.0])"]


def test_merge_twice_creates_once_for_every_storable_value(world):
    cases = list(zip(STORABLE_EXPRS, STORABLE + [None]))
    for i, (expr, value) in enumerate(cases):
        world.q(f"MERGE (n:V{i} {{p: {expr}}})", {"v": value})
    world.settle()
    for i, (expr, value) in enumerate(cases):
        rows = world.q(f"MERGE (n:V{i} {{p: {expr}}}) ON CREATE SET n.created = true RETURN n.created AS c",
                       {"v": value})
        assert rows == [{"c": None}], expr
        assert world.count(f"V{i}") == 1, expr


def test_on_create_and_on_match_round_trip(world):
    q = ("MERGE (n:L {k: $k}) ON CREATE SET n.made = 1 ON MATCH SET n.seen = coalesce(n.seen, 0) + 1 "
         "RETURN n.made AS made, n.seen AS seen")
    assert world.q(q, {"k": 1}) == [{"made": 1, "seen": None}]
    world.settle()
    assert world.q(q, {"k": 1}) == [{"made": 1, "seen": 1}]
    assert world.q(q, {"k": 1.0}) == [{"made": 1, "seen": 2}]  # integers and floats compare numerically
    assert world.q(q, {"k": 2}) == [{"made": 1, "seen": None}]
    assert world.count("L") == 2


def test_on_match_set_reads_subscripts_of_the_matched_node_and_relationship(world):
    world.q("CREATE (:L {k: 1, x: 10})-[:R {w: 5}]->(:L {k: 2})")
    world.settle()
    q = "MERGE (n:L {k: 1}) ON MATCH SET n.x = n[$key] + 1 RETURN n.x AS x, n['_id'] = n._id AS same"
    assert world.q(q, {"key": "x"}) == [{"x": 11, "same": True}]
    q = ("MATCH (a:L {k: 1}), (b:L {k: 2}) MERGE (a)-[r:R]->(b) ON MATCH SET r.w = r[$key] * 2 + a[$other] "
         "RETURN r.w AS w")
    assert world.q(q, {"key": "w", "other": "x"}) == [{"w": 21}]
    world.settle()
    assert world.q("MATCH (a:L)-[r:R]->() RETURN a.x AS x, r.w AS w") == [{"x": 11, "w": 21}]


def test_a_later_row_matches_what_an_earlier_row_created(mem_client):
    rows = mem_client.cypher("UNWIND [1, 1, 2] AS k MERGE (n:L {k: k}) ON CREATE SET n.c = 'c' ON MATCH SET n.m = 'm' "
                             "RETURN k, n.c AS c, n.m AS m").rows()
    assert rows == [{"k": 1, "c": "c", "m": None}, {"k": 1, "c": "c", "m": "m"}, {"k": 2, "c": "c", "m": None}]


def test_every_matching_node_gives_a_row(world):
    world.q("UNWIND range(1, 3) AS i CREATE (:P {g: 'x', i: i}), (:P {g: 'y', i: i})")
    world.settle()
    rows = world.q("MERGE (n:P {g: 'x'}) ON MATCH SET n.hit = true RETURN n.i AS i, n.hit AS hit ORDER BY i")
    assert rows == [{"i": 1, "hit": True}, {"i": 2, "hit": True}, {"i": 3, "hit": True}]
    assert world.q("MATCH (n:P) WHERE n.hit IS NULL RETURN count(n) AS c") == [{"c": 3}]


def test_label_scan_keeps_only_nodes_with_every_label_and_property(mem_client):
    mem_client.cypher("CREATE (:B {v: 1}), (:B:A {v: 1}), (:B:A {v: 2}), (:B:A)")
    assert mem_client.cypher("MERGE (n:B:A {v: 1}) RETURN count(n) AS c").rows() == [{"c": 1}]
    assert mem_client.cypher("MERGE (n:B:A) RETURN count(n) AS c").rows() == [{"c": 3}]
    # A pattern null matches an absent property: nulls are never stored.
    assert mem_client.cypher("MERGE (n:B:A {w: null}) RETURN count(n) AS c").rows() == [{"c": 3}]
    assert mem_client.cypher("MERGE (n:B:A {v: 2, w: null}) RETURN count(n) AS c").rows() == [{"c": 1}]
    assert mem_client.cypher("MATCH (n:B) RETURN count(n) AS c").rows() == [{"c": 4}]


def test_merge_rows_see_every_earlier_write_of_the_query(world):
    # Without a schema index each MERGE row is answered from a key index of the label built once per
    # query: every write before the row (a key moved, a node deleted, a label removed, a node
    # created) must count as a scan of the staged view would count it.
    world.q("UNWIND range(1, 5) AS i CREATE (:K {k: i, tag: 'old'})")
    world.settle()
    rows = world.q("UNWIND [1, 1, 11, 1.0] AS x MERGE (n:K {k: x}) ON MATCH SET n.k = n.k + 10 "
                   "ON CREATE SET n.tag = 'new' RETURN x, n.k AS k, n.tag AS tag")
    assert rows == [{"x": 1, "k": 11, "tag": "old"}, {"x": 1, "k": 1, "tag": "new"},
                    {"x": 11, "k": 21, "tag": "old"}, {"x": 1.0, "k": 11, "tag": "new"}]
    rows = world.q("MATCH (d:K {k: 3}) DETACH DELETE d WITH count(*) AS c "
                   "MATCH (r:K {k: 4}) REMOVE r:K WITH count(*) AS c "
                   "UNWIND [3, 4, 3] AS x MERGE (n:K {k: x}) ON CREATE SET n.tag = 'made' "
                   "RETURN x, n.tag AS tag")
    assert rows == [{"x": 3, "tag": "made"}, {"x": 4, "tag": "made"}, {"x": 3, "tag": "made"}]
    with pytest.raises((ValueError, RuntimeError), match="storable"):
        world.q("UNWIND [5, 6] AS x MERGE (n:K {k: x}) ON CREATE SET n.bad = n")
    assert world.q("UNWIND [6, 6, 5, '5'] AS x MERGE (n:K {k: x}) RETURN count(*) AS c") == [{"c": 4}]
    assert world.q("MATCH (n:K) RETURN n.k AS k, n.tag AS tag ORDER BY k, tag") == [
        {"k": "5", "tag": None}, {"k": 2, "tag": "old"}, {"k": 3, "tag": "made"}, {"k": 4, "tag": "made"},
        {"k": 5, "tag": "old"}, {"k": 6, "tag": None}, {"k": 11, "tag": "new"}, {"k": 21, "tag": "old"}]


@pytest.mark.parametrize("label", [None, "U"])
def test_unwind_merge_over_a_thousand_keys_is_idempotent(mem_client, label):
    if label:
        mem_client.cypher("CREATE CONSTRAINT FOR (n:U) REQUIRE n.k IS UNIQUE")
    name = label or "L"
    for _ in range(2):
        mem_client.cypher(f"UNWIND range(1, 1000) AS k MERGE (:{name} {{k: k}})")
    assert mem_client.cypher(f"MATCH (n:{name}) RETURN count(n) AS c, count(DISTINCT n.k) AS d").rows() == [
        {"c": 1000, "d": 1000}]


def test_unique_keys_match_across_numeric_kinds(world):
    world.q("CREATE CONSTRAINT FOR (n:U) REQUIRE n.k IS UNIQUE")
    world.q("CREATE (:U {k: 1, tag: 'int'}), (:U {k: 2.0, tag: 'float'}), (:U {k: 9007199254740992.0, tag: 'big'})")
    world.settle()
    for k, tag in [(1.0, "int"), (2, "float"), (9007199254740992.0, "big"), (1, "int")]:
        assert world.q("MERGE (n:U {k: $k}) RETURN n.tag AS tag", {"k": k}) == [{"tag": tag}], k
    assert world.count("U") == 3


def test_a_decided_unique_key_whose_owner_differs_ends_in_the_constraint_violation(mem_client):
    mem_client.cypher("CREATE CONSTRAINT FOR (u:User) REQUIRE u.email IS UNIQUE")
    mem_client.cypher("CREATE (:User {email: 'x', name: 'A'})")
    with pytest.raises((ValueError, RuntimeError), match="unique constraint"):
        mem_client.cypher("MERGE (u:User {email: 'x', name: 'B'})")
    assert mem_client.cypher("MATCH (u:User) RETURN u.name AS n").rows() == [{"n": "A"}]


def test_composite_key_is_probed_first_and_decides(mem_client):
    mem_client.cypher("CREATE CONSTRAINT FOR (b:Book) REQUIRE b.a IS UNIQUE")
    mem_client.cypher("CREATE CONSTRAINT pair FOR (b:Book) REQUIRE (b.a, b.b) IS UNIQUE")
    mem_client.cypher("CREATE (:Book {a: 1, b: 1})")
    assert mem_client.cypher("MERGE (n:Book {a: 1.0, b: 1}) RETURN n.a AS a").rows() == [{"a": 1}]
    # The composite key has no owner, so it decides an empty result; CREATE then meets the single key.
    with pytest.raises((ValueError, RuntimeError), match="unique constraint"):
        mem_client.cypher("MERGE (n:Book {a: 1, b: 2})")
    # A key with a null part decides nothing; the single key on a does, and nothing holds 5.
    mem_client.cypher("MERGE (n:Book {a: 5, b: null})")
    assert mem_client.cypher("MATCH (n:Book) RETURN count(n) AS c").rows() == [{"c": 2}]


def test_equality_index_path_sees_committed_and_staged_nodes(world):
    world.q("CREATE INDEX FOR (p:Person) ON (p.name)")
    world.q("CREATE (:Person {name: 'ann', age: 1})")
    world.settle()
    rows = world.q("UNWIND ['ann', 'bob', 'bob'] AS n MERGE (p:Person {name: n}) RETURN p.age AS age")
    assert rows == [{"age": 1}, {"age": None}, {"age": None}]
    assert world.count("Person") == 2


def test_merge_by_id_needs_the_label(mem_client):
    nid = str(uuid.UUID(int=7))
    mem_client.cypher("CREATE (:L {_id: $id, v: 1})", {"id": nid})
    assert mem_client.cypher("MERGE (n:L {_id: $id}) RETURN n.v AS v", {"id": nid}).rows() == [{"v": 1}]
    with pytest.raises((ValueError, RuntimeError), match="conflicts with an existing node"):
        mem_client.cypher("MERGE (n:M {_id: $id})", {"id": nid})


def test_failing_on_create_item_discards_the_created_node(mem_client):
    with pytest.raises((ValueError, RuntimeError)):
        mem_client.cypher("MERGE (n:L {k: 1}) ON CREATE SET n.bad = 1 / 0")
    assert mem_client.cypher("MATCH (n:L) RETURN count(n) AS c").rows() == [{"c": 0}]


def test_merge_inside_foreach(mem_client):
    mem_client.cypher("FOREACH (k IN [1, 2, 1] | MERGE (:F {k: k}))")
    assert mem_client.cypher("MATCH (n:F) RETURN count(n) AS c").rows() == [{"c": 2}]


@pytest.mark.parametrize("query, message", [
    ("MATCH (a:X) MERGE (a)", "MERGE pattern must contain at least one node"),
    ("MERGE (n)", "MERGE node must carry at least one label"),
    ("MERGE (n:L {k: [1, 2][$i]}) ON CREATE SET n.v = x", "binding `x` is not in scope"),
    ("MERGE (a:X)-[:R]-(b:Y)", "MERGE relationship must be directed"),
    ("OPTIONAL MATCH (a:Missing) MERGE (a)-[:R]->(b:L)", "MERGE head `a` not found in pattern or outer scope"),
    ("WITH 1 AS b MERGE (a:Missing)-[:R]->(b)", "MERGE tail `b` not found in pattern or outer scope"),
    ("MATCH (a:X) MERGE (a)-[:R {_id: 1}]->(b:L)", "_id is not valid on a relationship MERGE"),
    ("MATCH (a:X) MERGE (a)-[:R $q]->(b:L)", "_id is not valid on a relationship MERGE"),
    ("MERGE (n:L $p)", "properties spread expects a MAP"),
])
def test_merge_errors(mem_client, query, message):
    mem_client.cypher("CREATE (:X)")
    with pytest.raises((ValueError, RuntimeError), match=message):
        mem_client.cypher(query, {"i": 0, "p": 1, "q": {"_id": 1}})


# ---- Relationship patterns


def test_relationship_merge_creates_the_whole_pattern_when_the_edge_is_missing(world):
    world.q("CREATE (:P {name: 'x'}), (:P {name: 'y'})")
    world.settle()
    q = "MERGE (a:P {name: 'x'})-[r:KNOWS]->(b:P {name: 'y'}) ON CREATE SET r.new = true RETURN r.new AS new"
    assert world.q(q) == [{"new": True}]
    assert world.count("P") == 4
    world.settle()
    assert world.q(q) == [{"new": True}]  # the new edge joins the new nodes: matched once now
    assert world.count("P") == 4


def test_bound_endpoints_match_only_an_edge_between_them(world):
    world.q("CREATE (a:N {i: 1})-[:KNOWS]->(:N {i: 2}), (:N {i: 3})")
    world.settle()
    q = ("MATCH (a:N {i: 1}), (b:N {i: $b}) MERGE (a)-[r:KNOWS]->(b) "
         "ON CREATE SET r.c = 1 ON MATCH SET r.m = 1 RETURN r.c AS c, r.m AS m")
    assert world.q(q, {"b": 2}) == [{"c": None, "m": 1}]
    assert world.q(q, {"b": 3}) == [{"c": 1, "m": None}]
    world.settle()
    assert world.q(q, {"b": 3}) == [{"c": 1, "m": 1}]
    assert world.q("MATCH (:N)-[r:KNOWS]->(:N) RETURN count(r) AS c") == [{"c": 2}]


def test_incoming_relationship_takes_sources_as_tails(mem_client):
    mem_client.cypher("CREATE (a:A)<-[:R {since: 2020.0}]-(:L {v: 1}), (a)<-[:R]-(:L {v: 2}), (a)-[:R]->(:L {v: 3})")
    rows = mem_client.cypher("MATCH (a:A) MERGE (a)<-[r:R]-(b:L) RETURN b.v AS v ORDER BY v").rows()
    assert rows == [{"v": 1}, {"v": 2}]
    # Integer and float edge properties compare numerically.
    rows = mem_client.cypher("MATCH (a:A) MERGE (a)<-[r:R {since: 2020}]-(b:L) RETURN b.v AS v").rows()
    assert rows == [{"v": 1}]
    assert mem_client.cypher("MATCH (n:L) RETURN count(n) AS c").rows() == [{"c": 3}]


def test_chain_gives_one_row_per_matching_combination(mem_client):
    mem_client.cypher("CREATE (h:H)-[:R]->(m1:M {k: 1}), (h)-[:R]->(m2:M {k: 1}), "
                      "(m1)-[:S]->(:T {k: 1}), (m1)-[:S]->(:T {k: 1}), (m2)-[:S]->(:T {k: 2})")
    rows = mem_client.cypher("MERGE (h:H)-[:R]->(m:M {k: 1})-[:S]->(t:T {k: 1}) RETURN count(*) AS c").rows()
    assert rows == [{"c": 2}]
    assert mem_client.cypher("MATCH (n:T) RETURN count(n) AS c").rows() == [{"c": 3}]


def test_unwind_relationship_merge_is_idempotent(mem_client):
    q = "UNWIND range(1, 50) AS k MERGE (a:A {k: k})-[:R {w: [k, 'x']}]->(b:B {k: k})"
    mem_client.cypher(q)
    mem_client.cypher(q)
    assert mem_client.cypher("MATCH (a:A)-[r:R]->(b:B) RETURN count(r) AS r, count(DISTINCT a) AS a").rows() == [
        {"r": 50, "a": 50}]
