"""Aggregates over the scan of one label, filtered or not, are computed from the label's ids and
coded columns, and give what aggregating the scanned rows gives: the same groups in the same order, the same values
and the same errors, after deletes, label changes and new nodes on top of flushed tables, and right
after each commit (what is kept between queries never answers for an older snapshot)."""

import math
import re

import pytest

import korvel
from conftest import node_id

# Values of `v` by i % 7: integers, floats equal to integers, texts, a NaN, and none at all.
V = [1, 2.0, "x", 2, None, float("nan"), 3.5]

# (MATCH ... WHERE ..., RETURN ...): the same query with `WITH n` between reads every node whole
# and aggregates its rows, which is what the shortcut must give.
QUERIES = [
    ("MATCH (n:L)", "count(*) AS a"),
    ("MATCH (n:L)", "count(n) AS a, count(*) AS b"),
    ("MATCH (n:L)", "count(DISTINCT n) AS a"),
    ("MATCH (n:L) WHERE n.i > 10", "count(n) AS a"),
    ("MATCH (n:L) WHERE n.v >= 2", "count(*) AS a"),
    ("MATCH (n:L) WHERE n.v IS NULL", "count(*) AS a"),
    ("MATCH (n:L) WHERE n.v IN [1, 2.0, 'x'] AND n.i < 30", "count(*) AS a, count(n) AS b"),
    ("MATCH (n:L), (m:M) WHERE m.v = 2", "count(*) AS a, count(m) AS b"),
    ("MATCH (n:L)", "n.v AS v, count(*) AS a, sum(n.i) AS s, min(n.i) AS lo, collect(n.i) AS l"),
    ("MATCH (n:L) WHERE n.i % 2 = 0", "n.g AS g, avg(n.i) AS m, max(n.v) AS hi, count(DISTINCT n.v) AS d"),
    ("MATCH (n:L) WHERE n.i > 5", "sum(n.f) AS s, avg(n.f) AS m, min(n.v) AS lo"),
    ("MATCH (n:L)", "sum(n.v) AS s"),  # a text among the values: the aggregate's error
    ("MATCH (n:L) WHERE n.i < 0", "n.g AS g, count(*) AS a"),
    # Tests no scan takes: once per distinct value or combination of values, in scan order.
    ("MATCH (n:L) WHERE n.w STARTS WITH 'a'", "count(*) AS a"),
    ("MATCH (n:L) WHERE n.i % 3 = 1 AND n.g <> 2", "n.g AS g, count(*) AS a, collect(n.w) AS l"),
    ("MATCH (n:L) WHERE n.i + n.g > 20", "count(n) AS a"),
    ("MATCH (n:L) WHERE n.v * 2 > 3", "count(*) AS a"),  # a text among the values: the filter's error
    ("MATCH (n:L) WHERE n.i > 3 AND rand() < 2", "count(*) AS a"),
]


def unshifted(answer, at, by):
    """An error's span as it stands in the query without the `by` characters inserted at `at`."""
    if not isinstance(answer, str):
        return answer

    def back(m):
        a, b = int(m.group(1)), int(m.group(2))
        return f"[{a - by if a >= at else a}..{b - by if b > at else b})"

    return re.sub(r"\[(\d+)\.\.(\d+)\)", back, answer)


def same_as_whole_rows(c, match, ret):
    """The query's answer, and the same query with `WITH *` before its RETURN, which reads whole
    rows: error spans are compared as they stand in the query itself."""
    fast = rows_or_error(c, f"{match} RETURN {ret}")
    whole = rows_or_error(c, f"{match} WITH * RETURN {ret}")
    return fast, unshifted(whole, len(match) + 1, len("WITH * "))


def rows_or_error(c, query):
    try:
        return [{k: ("nan" if isinstance(x, float) and math.isnan(x) else x) for k, x in r.items()}
                for r in c.cypher(query).rows()]
    except RuntimeError as e:
        return str(e)


# A budget of a few KiB keeps some columns while the label's ids, which give way first, are not.
BUDGETS = [None, 3000]


def loaded(name, store, budget, label_of):
    """40 nodes labelled `label_of(i)`, committed, and flushed for the flushed store."""
    c = korvel.Client(f"memory://{name}", cache_bytes=budget)
    for i in range(40):
        props = {"i": i, "g": i % 3, "f": i / 8, "w": f"a{i}" if i % 2 else "b"}
        props |= {} if V[i % 7] is None else {"v": V[i % 7]}
        c.upsert_node(label_of(i), node_id(i), props)
    c.commit()
    if store == "flushed":
        c.flush()
    return c


@pytest.mark.parametrize("budget", BUDGETS)
@pytest.mark.parametrize("store", ["memtable", "flushed"])
def test_label_aggregates_follow_every_change(executor, store, budget):
    c = loaded(f"labelagg{store}{budget or 0}", store, budget, lambda i: "L" if i % 4 else "M")
    steps = [
        "MATCH (n:L) WHERE n.i < 6 DETACH DELETE n",
        "MATCH (n:L) WHERE n.i > 30 REMOVE n:L",
        "MATCH (m:M) WHERE m.i < 20 SET m:L",
        "MATCH (n:L) WHERE n.i % 3 = 0 SET n.v = 2",
        "UNWIND range(100, 104) AS i CREATE (:L {i: i, v: i % 3, g: 'late', f: 0.1})",
        "MATCH (n:L) DETACH DELETE n",
    ]
    for step in [None, *steps]:
        if step:
            c.cypher(step)
        for match, ret in QUERIES:
            fast, whole = same_as_whole_rows(c, match, ret)
            assert fast == whole, (step, match, ret)


# (MATCH ... WHERE ..., RETURN ... ORDER BY ... SKIP/LIMIT): ranked from the columns, against the
# same with `WITH *`, which sorts whole rows.
TOPS = [
    ("MATCH (n:L)", "n.i AS i ORDER BY n.v DESC, i LIMIT 6"),  # mixed kinds, a NaN, absent values
    ("MATCH (n:L) WHERE n.g = 1", "n.w AS w, n.f AS f ORDER BY n.f SKIP 2 LIMIT 3"),
    ("MATCH (n:L)", "n.i AS i ORDER BY n.g LIMIT 7"),  # ties in scan order
    ("MATCH (n:L) WHERE n.w STARTS WITH 'a'", "n.i AS i ORDER BY n.i + n.g DESC LIMIT 3"),
    ("MATCH (n:L)", "n.i AS i ORDER BY n.v * 2 LIMIT 3"),  # a text among the values: the key's error
    ("MATCH (n:L)", "n.i AS i ORDER BY n.i SKIP 100 LIMIT 2"),
    ("MATCH (n:L)", "n.i AS i ORDER BY n.i LIMIT 0"),
]


@pytest.mark.parametrize("budget", BUDGETS)
@pytest.mark.parametrize("store", ["memtable", "flushed"])
def test_label_top_rows_follow_every_change(executor, store, budget):
    c = loaded(f"labeltop{store}{budget or 0}", store, budget, lambda i: "L")
    for step in [None, "MATCH (n:L) WHERE n.i < 6 DETACH DELETE n", "MATCH (n:L) WHERE n.i % 5 = 0 SET n.g = 9",
                 "UNWIND range(100, 104) AS i CREATE (:L {i: i, v: i % 3, g: 1, f: 0.1, w: 'a'})"]:
        if step:
            c.cypher(step)
        for match, ret in TOPS:
            fast, whole = same_as_whole_rows(c, match, ret)
            assert fast == whole, (step, match, ret)
