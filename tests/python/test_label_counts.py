"""A count of one label's nodes, with or without tests of their properties, is read from the
label's ids and coded columns, and gives what counting the scanned rows gives: after deletes,
label changes and new nodes on top of flushed tables, and right after each commit (what is kept
between queries never answers for an older snapshot)."""

import pytest

import korvel
from conftest import node_id

# Values of `v` by i % 7: integers, floats equal to integers, texts, a NaN, and none at all.
V = [1, 2.0, "x", 2, None, float("nan"), 3.5]

COUNTS = [
    "MATCH (n:L) RETURN count(*) AS a",
    "MATCH (n:L) RETURN count(n) AS a, count(*) AS b",
    "MATCH (n:L) RETURN count(DISTINCT n) AS a",
    "MATCH (n:L) WHERE n.i > 10 RETURN count(n) AS a",
    "MATCH (n:L) WHERE n.v >= 2 RETURN count(*) AS a",
    "MATCH (n:L) WHERE n.v IS NULL RETURN count(*) AS a",
    "MATCH (n:L) WHERE n.v IN [1, 2.0, 'x'] AND n.i < 30 RETURN count(*) AS a, count(n) AS b",
    "MATCH (n:L), (m:M) WHERE m.v = 2 RETURN count(*) AS a, count(m) AS b",
]


def brute(c, query):
    """The same count from the matched rows, which no shortcut answers."""
    match = query.split(" RETURN ")[0]
    n = len(c.cypher(match + " RETURN n.i AS i, 1 AS one").rows())
    if "(m:M)" in match:
        n = len(c.cypher(match + " RETURN n.i AS i, m.i AS j").rows())
    return [{"a": n, "b": n}] if "AS b" in query else [{"a": n}]


@pytest.mark.parametrize("store", ["memtable", "flushed"])
def test_label_counts_follow_every_change(executor, store):
    c = korvel.Client(f"memory://labelcount{store}")
    for i in range(40):
        props = {"i": i} | ({} if V[i % 7] is None else {"v": V[i % 7]})
        c.upsert_node("L" if i % 4 else "M", node_id(i), props)
    c.commit()
    if store == "flushed":
        c.flush()
    steps = [
        "MATCH (n:L) WHERE n.i < 6 DETACH DELETE n",
        "MATCH (n:L) WHERE n.i > 30 REMOVE n:L",
        "MATCH (m:M) WHERE m.i < 20 SET m:L",
        "MATCH (n:L) WHERE n.i % 3 = 0 SET n.v = 2",
        "UNWIND range(100, 104) AS i CREATE (:L {i: i, v: i % 3})",
        "MATCH (n:L) DETACH DELETE n",
    ]
    for step in [None, *steps]:
        if step:
            c.cypher(step)
        for query in COUNTS:
            assert c.cypher(query).rows() == brute(c, query), (step, query)
