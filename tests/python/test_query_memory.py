"""The per-query memory budget: a query that would need more than KORVEL_QUERY_MEMORY_MIB fails
with the budget's error, drops what it built (and a write query its writes), and leaves the client
usable with its committed data in place."""

import pytest

import korvel

BUDGET_ERROR = "query memory budget of 64 MiB exceeded; set KORVEL_QUERY_MEMORY_MIB to raise it"


@pytest.fixture(params=["memtable", "flushed"])
def client(request):
    c = korvel.Client(f"memory://budget{request.param}")
    c.cypher("UNWIND range(1, 2000) AS i CREATE (:N {i: i, pad: 'some text to make each node bigger'})")
    if request.param == "flushed":
        c.flush()
    return c


# Both executors; the cross products need about 4 million rows, several hundred MiB. (A count over
# a product of independent sides is made from the sides' counts, so the tests here join the sides.)
@pytest.mark.parametrize("factorize", ["0", "1"])
@pytest.mark.parametrize("query", [
    "MATCH (a:N), (b:N) WHERE a.i <> b.i RETURN count(*) AS n",
    "MATCH (a:N), (b:N) RETURN a.i AS i, b.i AS j ORDER BY i, j LIMIT 3",
    "MATCH (a:N), (b:N) WHERE a.i <> b.i WITH count(*) AS c CREATE (:Done {c: c})",
])
def test_a_query_over_the_budget_fails_and_leaves_the_client_usable(client, monkeypatch, factorize, query):
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_MIB", "64")
    with pytest.raises(RuntimeError) as failure:
        client.cypher(query)
    assert str(failure.value) == f"Cypher execution error: runtime: {BUDGET_ERROR}"
    # Small queries still run under the same budget; the failed write left nothing behind.
    assert client.cypher("MATCH (n:N) RETURN count(*) AS n, sum(n.i) AS s").rows() == [{"n": 2000, "s": 2001000}]
    assert client.cypher("MATCH (d:Done) RETURN count(*) AS n").rows() == [{"n": 0}]
    client.cypher("CREATE (:Done {c: 1})")
    assert client.cypher("MATCH (d:Done) RETURN d.c AS c").rows() == [{"c": 1}]


def test_the_budget_is_read_at_each_query(client, monkeypatch):
    query = "MATCH (a:N), (b:N) WHERE a.i <= 400 AND a.i <> b.i RETURN count(*) AS n"
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_MIB", "64")
    with pytest.raises(RuntimeError, match="query memory budget of 64 MiB exceeded"):
        client.cypher(query)
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_MIB", "4096")
    assert client.cypher(query).rows() == [{"n": 799_600}]
    monkeypatch.delenv("KORVEL_QUERY_MEMORY_MIB")
    assert client.cypher(query).rows() == [{"n": 799_600}]


# Queries whose values and rows grow with what they compute, far past the budget if nothing counted
# them: each must end with the budget's error (fast: the budget is met early), whichever executor.
GROWING = [
    "RETURN size(range(1, 400000000)) AS n",
    "RETURN size([x IN range(1, 300000) | [x, x, x, x, x, x, x, x, x, x, x, x]]) AS n",
    "UNWIND range(1, 50000000) AS x RETURN collect(x) AS xs",
    "UNWIND range(1, 600000) AS x RETURN collect([x, x, x, x, x, x, x, x]) AS xs",
    # Concatenation that multiplies its list, and its text, at each step.
    "WITH range(1, 1000) AS a WITH a + a + a + a + a + a + a + a AS a WITH a + a + a + a + a + a + a + a AS a "
    "WITH a + a + a + a + a + a + a + a AS a WITH a + a + a + a + a + a + a + a AS a RETURN size(a) AS n",
    "WITH '0123456789' AS s WITH s + s + s + s + s + s + s + s + s + s AS s WITH s + s + s + s + s + s + s + s + s + s AS s "
    "WITH s + s + s + s + s + s + s + s + s + s AS s WITH s + s + s + s + s + s + s + s + s + s AS s "
    "WITH s + s + s + s + s + s + s + s + s + s AS s WITH s + s + s + s + s + s + s + s + s + s AS s "
    "WITH s + s + s + s + s + s + s + s + s + s AS s RETURN size(s) AS n",
    "UNWIND range(1, 3000000) AS x RETURN x ORDER BY x DESC LIMIT 1",
    "UNWIND range(1, 2000) AS y CALL { UNWIND range(1, 2000) AS x RETURN x } "
    "WITH x, y ORDER BY x DESC, y RETURN x, y LIMIT 1",
    "UNWIND range(1, 3000) AS y WITH y, [(a:D)-->(b:D) | [a, b, y]] AS ps RETURN ps ORDER BY y DESC LIMIT 1",
    "MATCH p = (a:D)-[*1..8]->(b:D) RETURN p ORDER BY length(p) DESC LIMIT 1",
    "MATCH (a:D)-[r*1..8]->(b:D) RETURN a.i AS i, size(r) AS n ORDER BY n DESC LIMIT 1",
    "CALL algo.fastRP({dimension: 20000}) YIELD embedding RETURN count(embedding) AS n",
]


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def dense(request):
    # A complete directed graph of 11 nodes: 10^8 paths of up to 8 hops from each node.
    c = korvel.Client(f"memory://budgetdense{request.param}")
    c.cypher("UNWIND range(0, 10) AS i CREATE (:D {i: i})")
    c.cypher("MATCH (a:D), (b:D) WHERE a.i <> b.i CREATE (a)-[:E]->(b)")
    c.cypher("UNWIND range(1, 3000) AS i CREATE (:Lone {i: i})")
    if request.param == "flushed":
        c.flush()
    return c


@pytest.mark.parametrize("factorize", ["0", "1"])
@pytest.mark.parametrize("query", GROWING)
def test_growing_values_and_rows_are_charged(dense, monkeypatch, factorize, query):
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_MIB", "64")
    with pytest.raises(RuntimeError) as failure:
        dense.cypher(query)
    assert BUDGET_ERROR in str(failure.value)
    assert dense.cypher("MATCH (d:D) RETURN count(*) AS n").rows() == [{"n": 11}]


# The same shapes well within the budget still answer; a LIMIT over a huge expansion takes its first
# rows without building the others.
@pytest.mark.parametrize("factorize", ["0", "1"])
@pytest.mark.parametrize("query, expected", [
    ("RETURN size(range(1, 100000)) AS n", [{"n": 100000}]),
    ("RETURN size([x IN range(1, 10000) | [x, x]]) AS n", [{"n": 10000}]),
    ("UNWIND range(1, 100000) AS x RETURN size(collect(x)) AS n", [{"n": 100000}]),
    ("WITH range(1, 100) AS a WITH a + a + a AS a WITH a + a AS a RETURN size(a) AS n", [{"n": 600}]),
    ("WITH 'ab' AS s WITH s + s + s AS s RETURN s", [{"s": "ababab"}]),
    ("UNWIND range(1, 100000) AS x RETURN x ORDER BY x DESC LIMIT 1", [{"x": 100000}]),
    ("UNWIND range(1, 100) AS y CALL { UNWIND range(1, 100) AS x RETURN x } "
     "WITH x, y ORDER BY x DESC, y RETURN x, y LIMIT 1", [{"x": 100, "y": 1}]),
    ("MATCH p = (a:D {i: 0})-[*1..8]->(b:D) RETURN length(p) AS n LIMIT 2", [{"n": 1}, {"n": 1}]),
    ("MATCH p = (a:D {i: 0})-[*3..8]->(b:D) RETURN length(p) AS n LIMIT 1", [{"n": 3}]),
    ("MATCH (a:D {i: 0})-[r*1..8]->(b:D) RETURN size(r) AS n LIMIT 1", [{"n": 1}]),
    ("MATCH p = (a:D)-[*1..2]->(b:D) RETURN count(p) AS n", [{"n": 1210}]),
    ("CALL algo.fastRP({dimension: 8}) YIELD embedding RETURN count(embedding) AS n", [{"n": 3011}]),
])
def test_growing_shapes_within_the_budget_answer(dense, monkeypatch, factorize, query, expected):
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_MIB", "64")
    assert dense.cypher(query).rows() == expected
