"""OPTIONAL MATCH after UNWIND or WITH on a key with a unique constraint or an equality index looks
each key up instead of scanning the label per row; the rows are those of the scan: one per match in
the label's order, a null row for a key with none (null, missing, another type, deleted), and an
error only where the scan would meet the key."""

import pytest

import korvel
from conftest import node_id


def build(store):
    c = korvel.Client(f"memory://optlk{store}")
    c.cypher("CREATE CONSTRAINT FOR (p:Pl) REQUIRE p.t IS UNIQUE")
    c.cypher("CREATE INDEX FOR (e:Eq) ON (e.k)")
    c.cypher("CREATE INDEX FOR (z:Nope) ON (z.t)")
    for i in range(1, 7):
        c.upsert_node("Pl", node_id(i), {"t": f"T{i}", "n": i})
    # Equal keys on several nodes, written out of id order.
    for i, k in [(16, "a"), (12, "b"), (14, "a"), (11, "a"), (15, None), (13, "c")]:
        c.upsert_node("Eq", node_id(i), {"n": i} | ({} if k is None else {"k": k}))
    c.commit()
    if store == "flushed":
        c.flush()
    # Written after the flush: a deleted key, a new key and a new holder of an equal key.
    c.cypher("MATCH (p:Pl {t: 'T2'}) DELETE p")
    c.cypher("CREATE (:Pl {t: 'T7', n: 7}), (:Eq {k: 'a', n: 17})")
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def graph(request):
    return build(request.param)


ROWS = [{"t": "T3"}, {"t": "T2"}, {"t": None}, {}, {"t": "T7"}, {"t": 1}, {"t": "T3"}, {"t": "T9"}]
WANT = [("T3", 3), ("T2", None), (None, None), (None, None), ("T7", 7), (1, None), ("T3", 3), ("T9", None)]


@pytest.mark.parametrize("query", [
    "UNWIND $rows AS r OPTIONAL MATCH (p:Pl {t: r.t}) RETURN r.t AS t, p.n AS n",
    "UNWIND $rows AS r WITH r.t AS t OPTIONAL MATCH (p:Pl) WHERE p.t = t RETURN t, p.n AS n",
    "UNWIND $rows AS r OPTIONAL MATCH (p:Pl) WHERE r.t = p.t RETURN r.t AS t, p.n AS n",
])
def test_unique_key_lookups_after_unwind(graph, executor, query):
    rows = graph.cypher(query, {"rows": ROWS}).rows()
    assert [(r["t"], r["n"]) for r in rows] == WANT


def test_equality_index_lookups_keep_every_match_in_order(graph, executor):
    rows = graph.cypher("UNWIND $ks AS k OPTIONAL MATCH (e:Eq {k: k}) RETURN k, e.n AS n",
                        {"ks": ["a", "z", "c", None, "a"]}).rows()
    a = [("a", n) for n in (11, 14, 16, 17)]
    assert [(r["k"], r["n"]) for r in rows] == a + [("z", None), ("c", 13), (None, None)] + a


def test_a_key_that_fails_to_evaluate(graph, executor):
    # Over an empty label the key is never compared, so it never fails; over a filled one it does.
    rows = graph.cypher("UNWIND [1, 2] AS r OPTIONAL MATCH (z:Nope {t: r / (r - r)}) RETURN r, z").rows()
    assert rows == [{"r": 1, "z": None}, {"r": 2, "z": None}]
    with pytest.raises(RuntimeError, match="EvalError"):
        graph.cypher("UNWIND [1, 2] AS r OPTIONAL MATCH (p:Pl {t: r / (r - r)}) RETURN r, p")


def test_the_plan_looks_keys_up(graph):
    plan = graph.cypher("EXPLAIN UNWIND $rows AS r OPTIONAL MATCH (p:Pl {t: r.t}) RETURN p",
                        {"rows": ROWS}).rows()
    assert [(r["operator"], r["details"]) for r in plan][-2:] == [
        ("NodeByPropertyValue", "p:Pl t = r.t via=unique"), ("Argument", "r")]


def test_lookups_see_every_commit(executor):
    # Keys looked up once are looked up again after a commit, a change, a delete and a flush.
    c = korvel.Client(f"memory://optfresh{executor}")
    c.cypher("CREATE INDEX FOR (e:Eq) ON (e.k)")

    def put(n, k):
        c.upsert_node("Eq", node_id(n), {"k": k, "n": n})
        c.commit()

    put(1, "a")
    put(2, "b")
    query = "UNWIND ['a', 'b'] AS k OPTIONAL MATCH (e:Eq {k: k}) RETURN k, e.n AS n"
    steps = [
        (lambda: None, [("a", 1), ("b", 2)]),
        (lambda: put(3, "a"), [("a", 1), ("a", 3), ("b", 2)]),
        (lambda: put(1, "b"), [("a", 3), ("b", 1), ("b", 2)]),
        (lambda: c.cypher("MATCH (e:Eq {n: 2}) DELETE e"), [("a", 3), ("b", 1)]),
        (lambda: (c.flush(), put(4, "b")), [("a", 3), ("b", 1), ("b", 4)]),
    ]
    for write, want in steps:
        write()
        assert [(r["k"], r["n"]) for r in c.cypher(query).rows()] == want
