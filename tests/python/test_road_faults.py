"""Queries that the specialised roads once answered otherwise than the general operators: `_id`
read as a stored property every node lacks (label counts and top-n, chain and product aggregates,
the semi join over many outer rows), ORDER BY under LIMIT 0 evaluating its keys, and a chain's
WHERE skipping the conjuncts after a false one. Each answer, rows or error, is compared with the
same query under KORVEL_GENERAL_ONLY=1, on both executors, memtable and flushed."""

import pytest

import korvel
from conftest import node_id
from road_compare import answer, assert_same_as_general

PEOPLE = 1200  # past the outer rows from which the semi join reads whole edge lists
CITIES = 6


def build(store):
    c = korvel.Client(f"memory://faults{store}")
    # Ids whose texts do not sort as the numbers do, and integers and texts mixed in `s`.
    for i in range(1, PEOPLE + 1):
        c.upsert_node("P", node_id(i * 7919 % 100_003), {"m": i % 50, "s": f"t{i % 3}" if i % 4 else i})
    for j in range(1, CITIES + 1):
        c.upsert_node("C", node_id(200_000 + j), {"j": j})
    for i in range(1, PEOPLE + 1):
        if i % 5:
            c.upsert_edge("F", node_id(i * 7919 % 100_003), node_id((i * 31 % PEOPLE + 1) * 7919 % 100_003), {})
    c.commit()
    if store == "flushed":
        c.flush()
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def people(request):
    return build(request.param)


# Compared under NOT, which no scan takes as its own predicate.
LOW = f"'{node_id(40_000)}'"

QUERIES = [
    # `_id` in label counts, tests, keys and groups.
    f"MATCH (n:P) WHERE NOT (n._id < {LOW}) RETURN count(*) AS n",
    f"MATCH (n:P) WHERE NOT (n._id < {LOW}) AND n.m > 10 RETURN count(n) AS n, count(n._id) AS i",
    "MATCH (n:P) RETURN count(n._id) AS a, count(DISTINCT n._id) AS d, min(n._id) AS lo, max(n._id) AS hi",
    "MATCH (n:P) WHERE n.m < 3 RETURN n._id AS id, count(*) AS c ORDER BY id LIMIT 5",
    "MATCH (n:P) RETURN n._id AS id ORDER BY n._id DESC LIMIT 1",
    "MATCH (n:P) WHERE n.m = 7 RETURN n.m AS m, n._id AS id ORDER BY n.m, n._id DESC LIMIT 4",
    "MATCH (n:P) RETURN n.m AS m ORDER BY substring(n._id, 30) DESC, n.m LIMIT 3",
    # Subscripts and functions of the node itself.
    "MATCH (n:P) RETURN n['m'] AS m ORDER BY n['m'] DESC, n._id LIMIT 2",
    "MATCH (n:P) WHERE n['m'] > 45 RETURN count(*) AS n",
    "MATCH (n:P) WHERE n.m = 1 RETURN size(keys(n)) AS k, labels(n) AS l ORDER BY n._id LIMIT 2",
    # Chains: keys, arguments and tests over `_id`.
    "MATCH (a:P)-[:F]->(b:P) RETURN b._id AS id, count(*) AS c ORDER BY c DESC, id LIMIT 5",
    "MATCH (a:P)-[:F]->(b:P) RETURN count(b._id) AS n, count(a._id) AS m",
    "MATCH (a:P)-[:F]->(b:P) WHERE b.m < 5 RETURN a.m AS m, min(b._id) AS lo, max(b._id) AS hi ORDER BY m LIMIT 4",
    f"MATCH (a:P)-[:F]->(b:P)-[:F]->(c:P) WHERE c._id < {LOW} RETURN count(*) AS n",
    "MATCH (a:P)-[:F]->(b:P) RETURN b.m AS m, collect(a._id)[0..2] AS ids ORDER BY m LIMIT 3",
    "MATCH (a:P)-[r:F]->(b:P) WHERE a.m = 3 RETURN r._id AS id ORDER BY id LIMIT 3",
    # A key that fails on a group the TopN leaves out fails the query.
    "MATCH (a:P)-[:F]->(b:P) RETURN b._id AS id, 10 / (b.m - 7) AS k, count(*) AS c ORDER BY c DESC LIMIT 2",
    "MATCH (a:P)-[:F]->(b:P) RETURN b AS b, b.m * b.s AS k, count(*) AS c ORDER BY c DESC LIMIT 2",
    # Products.
    "MATCH (a:P), (c:C) RETURN count(a._id) AS n, count(*) AS m",
    f"MATCH (a:P), (c:C) WHERE NOT (a._id >= {LOW}) RETURN c.j AS j, count(*) AS n ORDER BY j",
    # Semi joins over many outer rows, with a test of the target.
    f"MATCH (p:P) WHERE EXISTS {{ (p)-[:F]->(q:P) WHERE q._id < {LOW} }} RETURN count(*) AS n",
    f"MATCH (p:P) WHERE NOT EXISTS {{ (p)<-[:F]-(q:P) WHERE q._id >= {LOW} }} RETURN count(*) AS n",
    # Both sides fail: the inner side runs first, so its error is the one reported.
    "MATCH (p:P) WHERE p.m * 'x' > 2 AND EXISTS { (p)-[:F]->(q:P) WHERE q.s * 2 > 1 } RETURN count(*) AS n",
    # Relationships never null on a path: counted as paths.
    "MATCH (a:P)-[r:F]->(b:P) RETURN count(r) AS n, count(r._id) AS m",
    "MATCH (a:P)-[r:F*1..2]->(b:P) WHERE a.m = 3 RETURN b.m AS m, count(r) AS n ORDER BY m LIMIT 3",
    # ORDER BY under LIMIT 0: no key is evaluated, the input's Filters are.
    "MATCH (n:P) RETURN n.m AS m ORDER BY 1 / (n.m - n.m) LIMIT 0",
    "MATCH (n:P) WHERE n.s * 2 > 1 RETURN n.m AS m ORDER BY n.m LIMIT 0",
    "MATCH (n:P) RETURN n.m AS m ORDER BY 1 / (n.m - n.m) SKIP 1 LIMIT 0",
    # A WHERE evaluates every conjunct, also after a false one.
    "MATCH (a:P)-[:F]->(b:P) WHERE a.m + 0 > 100 AND toString(a.s) * 2 >= 1 RETURN count(*) AS n",
    "MATCH (a:P)-[:F]->(b:P) WHERE toString(a.s) * 2 >= 1 AND a.m + 0 > 100 RETURN count(*) AS n",
    "MATCH (a:P)-[:F]->(b:P) WHERE b.m > 100 AND b.s * 2 > 1 RETURN a.m AS m, count(*) AS n",
    "MATCH (a:P), (c:C) WHERE a.m > 100 AND a.s * 2 > 1 RETURN count(*) AS n",
    "MATCH (n:P) WHERE n.m > 100 AND n.s * 2 > 1 RETURN count(*) AS n",
]


@pytest.mark.parametrize("query", QUERIES)
def test_roads_answer_as_the_general_operators(people, executor, query):
    assert_same_as_general(people, query)


def test_the_faults_answers(people, executor):
    """What the general operators give for the faults, written out."""
    c = people
    ids = sorted(node_id(i * 7919 % 100_003) for i in range(1, PEOPLE + 1))
    assert answer(c, "MATCH (n:P) RETURN n._id AS id ORDER BY n._id DESC LIMIT 1") == [[("id", ids[-1])]]
    assert answer(c, f"MATCH (n:P) WHERE NOT (n._id < {LOW}) RETURN count(*) AS n") == [
        [("n", sum(i >= node_id(40_000) for i in ids))]]
    assert answer(c, "MATCH (n:P) RETURN n.m AS m ORDER BY 1 / (n.m - n.m) LIMIT 0") == []
    error = answer(c, "MATCH (a:P)-[:F]->(b:P) WHERE a.m + 0 > 100 AND toString(a.s) * 2 >= 1 RETURN count(*) AS n")
    assert error.startswith("error:") and "cannot apply `*` between STRING and INTEGER" in error
