"""A count of one label's nodes is read from their ids alone, and gives what counting the scanned
rows gives: after deletes, label changes and new nodes on top of flushed tables, and right after
each commit (what is kept between queries never answers for an older snapshot)."""

import pytest

import korvel
from conftest import node_id

COUNTS = [
    "MATCH (n:L) RETURN count(*) AS a",
    "MATCH (n:L) RETURN count(n) AS a, count(*) AS b",
    "MATCH (n:L) RETURN count(DISTINCT n) AS a",
    "MATCH (n:L), (m:M) RETURN count(*) AS a, count(m) AS b",
    "MATCH (n:L) WHERE n.i > 10 RETURN count(n) AS a",
]


def brute(c, query):
    """The same count from the labels' rows, which no shortcut answers."""
    ls = [r["i"] for r in c.cypher("MATCH (n:L) RETURN n.i AS i").rows()]
    ls = len([i for i in ls if i > 10]) if "WHERE" in query else len(ls)
    ms = len(c.cypher("MATCH (m:M) RETURN m.i AS i").rows())
    if "(m:M)" in query:
        return [{"a": ls * ms, "b": ls * ms}]
    return [{"a": ls, "b": ls}] if "AS b" in query else [{"a": ls}]


@pytest.mark.parametrize("store", ["memtable", "flushed"])
def test_label_counts_follow_every_change(executor, store):
    c = korvel.Client(f"memory://labelcount{store}")
    for i in range(40):
        c.upsert_node("L" if i % 4 else "M", node_id(i), {"i": i})
    c.commit()
    if store == "flushed":
        c.flush()
    steps = [
        "MATCH (n:L) WHERE n.i < 6 DETACH DELETE n",
        "MATCH (n:L) WHERE n.i > 30 REMOVE n:L",
        "MATCH (m:M) WHERE m.i < 20 SET m:L",
        "UNWIND range(100, 104) AS i CREATE (:L {i: i})",
        "MATCH (n:L) DETACH DELETE n",
    ]
    for step in [None, *steps]:
        if step:
            c.cypher(step)
        for query in COUNTS:
            assert c.cypher(query).rows() == brute(c, query), (step, query)
