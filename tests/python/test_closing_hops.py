"""A hop whose target the rows already hold (it closes a cycle) finds the stored edges between its
two ends and no others: self-loops, edges of several types between one pair, either way for an
undirected hop, a relationship variable whose properties are returned, OPTIONAL MATCH, edges still
in the memtable and edges deleted there. Every answer is written out here, not taken from another
road, and must come out the same on both executors, with and without KORVEL_GENERAL_ONLY."""

import collections

import pytest

import korvel
from conftest import node_id

KEYS = "abcd"

# F: a->b, b->a, b->c, c->a, a->a (a self-loop), c->d; G: b->a (beside F b->a), d->c.
EDGES = [("F", "a", "b", 10), ("F", "b", "a", 11), ("F", "b", "c", 12), ("F", "c", "a", 13), ("F", "a", "a", 14),
         ("F", "c", "d", 15), ("G", "b", "a", 20), ("G", "d", "c", 21)]

MUTUAL = "MATCH (x:P)-[:F]->(y:P)-[:F]->(x) RETURN x.k AS x, y.k AS y"
NAMED = "MATCH (x:P)-[r:F]->(y:P)-[s:F]->(x) RETURN x.k AS x, y.k AS y, r.w AS r, s.w AS s"
UNDIRECTED = "MATCH (x:P)-[:F]->(y:P)-[:F|G]-(x) RETURN x.k AS x, y.k AS y"
# Another clause: nothing keeps the closing hop off the first hop's edge, and it reads no property.
UNREAD = "MATCH (x:P)-[:F]->(y:P) MATCH (y)-[:F|G]-(x) RETURN x.k AS x, y.k AS y"
OPTIONAL = "MATCH (x:P)-[:F]->(y:P) OPTIONAL MATCH (y)-[s:F]->(x) RETURN x.k AS x, y.k AS y, s.w AS s"
LOOP = "MATCH (x:P)-[s:F]->(x) RETURN x.k AS x, s.w AS s"
TRIANGLE = "MATCH (x:P)-[:F]->(y:P)-[:F]->(z:P)-[:F]->(x) RETURN x.k AS x, y.k AS y, z.k AS z"
COUNTED = "MATCH (x:P)-[:F]->(y:P)-[:F|G]->(x) RETURN count(*) AS n"

BEFORE = {
    MUTUAL: [("a", "b"), ("b", "a")],
    NAMED: [("a", "b", 10, 11), ("b", "a", 11, 10)],
    # Each F edge meets every other F or G edge between its ends, in either direction.
    UNDIRECTED: [("a", "b"), ("a", "b"), ("b", "a"), ("b", "a"), ("c", "d")],
    UNREAD: [("a", "b")] * 3 + [("b", "a")] * 3 + [("b", "c"), ("c", "a"), ("a", "a"), ("c", "d"), ("c", "d")],
    # Another clause may bind the same edge: the self-loop closes on itself.
    OPTIONAL: [("a", "b", 11), ("b", "a", 10), ("b", "c", None), ("c", "a", None), ("a", "a", 14),
               ("c", "d", None)],
    LOOP: [("a", 14)],
    # The self-loop makes three more cycles, one per rotation of a->a->b->a.
    TRIANGLE: [("a", "b", "c"), ("b", "c", "a"), ("c", "a", "b"), ("a", "a", "b"), ("a", "b", "a"),
               ("b", "a", "a")],
    COUNTED: [(4,)],
}

# After F b->a is deleted and F d->c added, both in the memtable.
AFTER = {
    MUTUAL: [("c", "d"), ("d", "c")],
    NAMED: [("c", "d", 15, 30), ("d", "c", 30, 15)],
    UNDIRECTED: [("a", "b"), ("c", "d"), ("c", "d"), ("d", "c"), ("d", "c")],
    UNREAD: [("a", "b")] * 2 + [("b", "c"), ("c", "a"), ("a", "a")] + [("c", "d")] * 3 + [("d", "c")] * 3,
    OPTIONAL: [("a", "b", None), ("b", "c", None), ("c", "a", None), ("a", "a", 14), ("c", "d", 30),
               ("d", "c", 15)],
    LOOP: [("a", 14)],
    TRIANGLE: [("a", "b", "c"), ("b", "c", "a"), ("c", "a", "b")],
    COUNTED: [(4,)],
}


def build(flushed):
    c = korvel.Client("memory://closing" + ("f" if flushed else "m"))
    for i, k in enumerate(KEYS):
        c.upsert_node("P", node_id(i + 1), {"k": k})
    for t, a, b, w in EDGES:
        c.upsert_edge(t, node_id(KEYS.index(a) + 1), node_id(KEYS.index(b) + 1), {"w": w})
    c.commit()
    if flushed:
        c.flush()
    return c


def change(c):
    c.cypher("MATCH (x:P {k: 'b'})-[r:F]->(y:P {k: 'a'}) DELETE r")
    c.cypher("MATCH (x:P {k: 'd'}), (y:P {k: 'c'}) CREATE (x)-[:F {w: 30}]->(y)")


def answers(c, query, monkeypatch):
    out = {}
    for factorised in (False, True):
        for general in (False, True):
            for name, on in (("KORVEL_FACTORIZE", factorised), ("KORVEL_GENERAL_ONLY", general)):
                if on:
                    monkeypatch.setenv(name, "1")
                else:
                    monkeypatch.delenv(name, raising=False)
            rows = c.cypher(query).rows()
            out[(factorised, general)] = collections.Counter(tuple(r.values()) for r in rows)
    return out


@pytest.mark.parametrize("flushed", [False, True], ids=["memtable", "flushed"])
def test_closing_hops_find_the_edges_between_their_ends(flushed, monkeypatch):
    c = build(flushed)
    for expected in (BEFORE, AFTER):
        if expected is AFTER:
            change(c)
        for query, rows in expected.items():
            want = collections.Counter(rows)
            for (factorised, general), got in answers(c, query, monkeypatch).items():
                assert got == want, (query, "factorised" if factorised else "rows", "general" if general else "roads")
