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
