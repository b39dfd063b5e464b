"""With KORVEL_FACTORIZE on, read queries run on the factorised executor and answer exactly as the
row executor does: the read corpus of test_cypher_read, over memtable, flushed and mixed data."""

import random

import pytest

import korvel
from test_cypher_read import cases, load, make_graph


def both(monkeypatch, client, query, params=None):
    monkeypatch.delenv("KORVEL_FACTORIZE", raising=False)
    plain = client.cypher(query, params or {})
    monkeypatch.setenv("KORVEL_FACTORIZE", " Yes ")
    factorised = client.cypher(query, params or {})
    return plain, factorised


@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed"])
def test_the_read_corpus_gives_the_row_executors_rows(monkeypatch, placement):
    compared = 0
    for seed in range(12):
        people, edges = make_graph(seed)
        client = korvel.Client(f"memory://fz{placement}{seed}")
        load(client, people, edges, placement)
        queries = [query for query, _, _ in cases(people, edges)]
        rng = random.Random(seed)
        a, b = rng.randrange(len(people)), rng.randrange(len(people))
        queries.append("MATCH (a:Person {name: '%s'}), (b:Person {name: '%s'}) "
                       "MATCH p = shortestPath((a)-[:FOLLOWS*..20]->(b)) RETURN size(relationships(p)) AS hops"
                       % (people[a]["name"], people[b]["name"]))
        for query in queries:
            plain, factorised = both(monkeypatch, client, query)
            assert factorised.columns == plain.columns, (seed, query)
            assert factorised.rows() == plain.rows(), (seed, query)
            compared += 1
    assert compared > 100


@pytest.mark.parametrize("query", ["UNWIND 1 AS x RETURN x", "RETURN 1 LIMIT $n"])
def test_execution_errors_keep_their_texts(monkeypatch, mem_client, query):
    monkeypatch.setenv("KORVEL_FACTORIZE", "1")
    with pytest.raises(RuntimeError) as factorised:
        mem_client.cypher(query)
    monkeypatch.delenv("KORVEL_FACTORIZE")
    with pytest.raises(RuntimeError) as plain:
        mem_client.cypher(query)
    assert str(factorised.value) == str(plain.value)


def test_the_switch_is_read_at_every_query(monkeypatch, mem_client):
    # The multiway join is planned unless KORVEL_GENERAL_ONLY is on (read like KORVEL_FACTORIZE):
    # EXPLAIN shows which plan the query would run.
    query = "EXPLAIN MATCH (a:N)-[:R]->(b:N)-[:R]->(c:N)-[:R]->(a) RETURN a"
    for value, on in [("1", True), ("on", True), ("TRUE", True), ("0", False), ("2", False), ("", False)]:
        monkeypatch.setenv("KORVEL_GENERAL_ONLY", value)
        operators = [r["operator"] for r in mem_client.cypher(query).rows()]
        assert ("MultiwayJoin" in operators) != on, value


def test_limit_zero_evaluates_no_sort_key(monkeypatch, mem_client, executor):
    assert mem_client.cypher("UNWIND [1, 0] AS x RETURN x ORDER BY 1 / x LIMIT 0").rows() == []
    with pytest.raises(RuntimeError, match="integer division by zero"):
        mem_client.cypher("UNWIND [1, 0] AS x RETURN x ORDER BY 1 / x SKIP 1 LIMIT 0")