"""Cyclic patterns (triangles, four-cycles) give the same rows as a multiway join as on the general
operators' chain of expansions (KORVEL_GENERAL_ONLY), on both executors, over random graphs with
the data in the memtable and flushed."""

import collections
import random
import uuid

import pytest

import korvel

# Patterns over several clauses may bind one edge twice; within one clause they may not.
QUERIES = [
    # triangles, every rotation of each
    "MATCH (a:N)-[:R]->(b:N) MATCH (b)-[:R]->(c:N) MATCH (c)-[:R]->(a) RETURN a.k AS a, b.k AS b, c.k AS c",
    "MATCH (a:N)-[:R]->(b:N)-[:S]->(c:N)-[:R|S]->(a) RETURN a.k AS a, b.k AS b, c.k AS c",
    "MATCH (a:N)-[:R]->(b:N) MATCH (b)<-[:S]-(c:M) MATCH (c)-[:R|S]->(a) RETURN a.k AS a, b.k AS b, c.k AS c",
    "MATCH (a:N {g: 1})-[:R]->(b:N) MATCH (b)-[:R]->(c:N) MATCH (c)-[:R]->(a) RETURN a.k AS a, c.k AS c",
    # four-cycles, and one with a chord
    "MATCH (a:N)-[:R]->(b:N) MATCH (b)-[:R]->(c:N) MATCH (c)-[:R]->(d:N) MATCH (d)-[:R]->(a) "
    "RETURN a.k AS a, b.k AS b, c.k AS c, d.k AS d",
    "MATCH (a:N)-[:R]->(b:N)-[:S]->(c:N)<-[:T]-(d:N)-[:U]->(a) RETURN a.k AS a, b.k AS b, c.k AS c, d.k AS d",
    "MATCH (a:N)-[:R]->(b:N) MATCH (b)-[:R]->(c:N) MATCH (c)-[:R]->(d:N) MATCH (d)-[:R]->(a) MATCH (a)-[:S]->(c) "
    "RETURN a.k AS a, b.k AS b, c.k AS c, d.k AS d",
    # one clause: no two relationships may bind the same edge
    "MATCH (a:N)-[:R]->(b:N)-[:R]->(c:N)-[:R]->(a) RETURN a.k AS a, b.k AS b, c.k AS c",
    "MATCH (a:N)-[:R]->(b:N)-[:R]->(c:N)-[:R]->(d:N)-[:R]->(a) RETURN a.k AS a, b.k AS b, c.k AS c, d.k AS d",
    "MATCH (a:N)-[:R|S]->(b:N)<-[:S|R]-(c:N)-[:R|S]->(d:N)<-[:R]-(a) RETURN a.k AS a, b.k AS b, c.k AS c, d.k AS d",
    "MATCH (a:N)-[:R|S]->(b:N)-[:S|R]->(a) RETURN a.k AS a, b.k AS b",
    # counts and a self-loop
    "MATCH (a:N)-[:R]->(b:N) MATCH (b)-[:R]->(c:N) MATCH (c)-[:R]->(a) RETURN count(*) AS n",
    "MATCH (a:N)-[:S]->(a) RETURN a.k AS a",
]


def make_graph(seed):
    """Nodes of N (a few also M) and R, S, T, U edges with reciprocal pairs, self-loops and edges of
    several types between one pair."""
    rng = random.Random(seed)
    n = rng.randrange(4, 14)
    nodes = [{"id": str(uuid.UUID(int=seed * 1000 + i + 1)), "k": i, "g": i % 2,
              "labels": ["N", "M"] if i % 3 == 0 else ["N"]} for i in range(n)]
    edges = set()
    for _ in range(rng.randrange(n, 5 * n)):
        a, b = rng.randrange(n), rng.randrange(n)
        t = rng.choice("RRRSTU")
        edges.add((t, a, b))
        if rng.random() < 0.3:
            edges.add((t, b, a))
    return nodes, sorted(edges)


def load(client, nodes, edges, flushed):
    for v in nodes:
        client.upsert_node_with_labels(v["labels"], v["id"], {"k": v["k"], "g": v["g"]})
    for t, a, b in edges:
        client.upsert_edge(t, nodes[a]["id"], nodes[b]["id"], {})
    client.commit()
    if flushed:
        client.flush()


def run(client, query, monkeypatch, general_only, factorize):
    for name, on in (("KORVEL_GENERAL_ONLY", general_only), ("KORVEL_FACTORIZE", factorize)):
        if on:
            monkeypatch.setenv(name, on)
        else:
            monkeypatch.delenv(name, raising=False)
    return collections.Counter(tuple(sorted(r.items())) for r in client.cypher(query).rows())


@pytest.mark.parametrize("flushed", [False, True], ids=["memtable", "flushed"])
@pytest.mark.parametrize("seed", range(6))
def test_cyclic_patterns_match_the_general_operators(mem_client, monkeypatch, seed, flushed):
    nodes, edges = make_graph(seed)
    load(mem_client, nodes, edges, flushed)
    for query in QUERIES:
        expected = run(mem_client, query, monkeypatch, "1", None)
        assert run(mem_client, query, monkeypatch, None, None) == expected, query
        assert run(mem_client, query, monkeypatch, None, "yes") == expected, query
        assert run(mem_client, query, monkeypatch, " TRUE ", "yes") == expected, query


@pytest.mark.parametrize("flushed", [False, True], ids=["memtable", "flushed"])
def test_a_first_label_of_thousands_of_nodes(mem_client, monkeypatch, flushed):
    """Past a thousand first-level nodes the join runs over them in parts side by side."""
    rng = random.Random(7)
    n = 3000
    nodes = [{"id": str(uuid.UUID(int=500_000 + i)), "k": i, "g": i % 2, "labels": ["N"]} for i in range(n)]
    edges = set()
    for i in range(n):
        for step in (1, 2):
            edges.add((rng.choice("RRS"), i, (i + step) % n))
        if rng.random() < 0.2:
            edges.add(("R", (i + 1) % n, i))
    load(mem_client, nodes, sorted(edges), flushed)
    for query in QUERIES[:4] + QUERIES[7:]:
        expected = run(mem_client, query, monkeypatch, "1", None)
        assert run(mem_client, query, monkeypatch, None, None) == expected, query
        assert run(mem_client, query, monkeypatch, None, "yes") == expected, query


def test_triangle_rows_are_every_rotation(mem_client, monkeypatch):
    nodes, _ = make_graph(0)
    load(mem_client, nodes[:3], [("R", 0, 1), ("R", 1, 2), ("R", 2, 0)], False)
    query = QUERIES[0]
    got = run(mem_client, query, monkeypatch, None, None)
    assert got == collections.Counter([
        (("a", 0), ("b", 1), ("c", 2)), (("a", 1), ("b", 2), ("c", 0)), (("a", 2), ("b", 0), ("c", 1))])
