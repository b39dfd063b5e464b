"""Aggregates over cartesian products of independent patterns, computed from each pattern alone,
give the rows the product would: counts with nulls, filters on one side, groups of one side, empty
sides; and they never build the product, so a large one fits a small memory budget."""

import itertools

import pytest

import korvel
from conftest import node_id

# Airports with a nullable altitude and a region; planes; no node has the label Nope.
AIRPORTS = [(1, 100, "n"), (2, None, "s"), (3, 300, "n"), (4, 50, "s"), (5, None, "n")]
PLANES = ["T1", "T2", "T3"]


def client_for(store):
    c = korvel.Client(f"memory://prod{store}")
    for i, alt, region in AIRPORTS:
        props = {"i": i, "region": region} | ({} if alt is None else {"alt": alt})
        c.upsert_node("Airport", node_id(i), props)
    for k, t in enumerate(PLANES):
        c.upsert_node("Plane", node_id(100 + k), {"t": t})
    c.upsert_node("Plane", node_id(200), {"t": "gone"})
    c.commit()
    if store == "flushed":
        c.flush()
    # A node deleted after the flush counts on no side.
    c.cypher("MATCH (p:Plane {t: 'gone'}) DELETE p")
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def graph(request):
    return client_for(request.param)


def product_rows():
    """Every (a, b, p) of the product, as the brute force the queries are checked against."""
    return list(itertools.product(AIRPORTS, AIRPORTS, PLANES))


def expected(query):
    rows = product_rows()
    alt = lambda a: a[1]  # noqa: E731
    if query == "count3":  # the third airport side keeps two airports
        return [{"n": len(rows) * 2}]
    if query == "filtered":
        kept = [(a, b, p) for a, b, p in rows if alt(a) is not None and alt(a) > 60]
        return [{"n": len(kept), "bx": sum(alt(b) is not None for _, b, _ in kept), "pl": len(kept)}]
    if query == "grouped":
        out = []
        for region in sorted({a[2] for a in AIRPORTS}):
            kept = [(a, b, p) for a, b, p in rows if a[2] == region]
            alts = [alt(b) for _, b, _ in kept if alt(b) is not None]
            out.append({"region": region, "n": len(kept), "bx": len(alts), "low": min(alts), "top": max(p for *_, p in kept),
                        "kinds": len(set(alts))})
        return out
    raise KeyError(query)


QUERIES = {
    "count3": "MATCH (a:Airport), (b:Airport), (c:Airport), (p:Plane) WHERE c.i > 3 RETURN count(*) AS n",
    "filtered": "MATCH (a:Airport), (b:Airport), (p:Plane) WHERE a.alt > 60 "
                "RETURN count(*) AS n, count(b.alt) AS bx, count(p) AS pl",
    "grouped": "MATCH (a:Airport), (b:Airport), (p:Plane) RETURN a.region AS region, count(*) AS n, "
               "count(b.alt) AS bx, min(b.alt) AS low, max(p.t) AS top, count(DISTINCT b.alt) AS kinds",
}


@pytest.mark.parametrize("query", QUERIES)
def test_aggregates_over_products_give_the_product_rows(graph, executor, query):
    assert graph.cypher(QUERIES[query]).rows() == expected(query)


@pytest.mark.parametrize("query, want", [
    # An empty side empties the product: one row of empty aggregates, or no group at all.
    ("MATCH (a:Airport), (z:Nope) RETURN count(*) AS n, count(a.alt) AS m, min(a.alt) AS low",
     [{"n": 0, "m": 0, "low": None}]),
    ("MATCH (a:Airport), (z:Nope) RETURN a.region AS r, count(*) AS n", []),
    ("MATCH (a:Airport), (p:Plane) WHERE p.t = 'none' RETURN count(*) AS n", [{"n": 0}]),
    # Tests across sides, and sums, are computed over the product as before.
    ("MATCH (a:Airport), (b:Airport) WHERE a.alt < b.alt RETURN count(*) AS n", [{"n": 3}]),
    ("MATCH (a:Airport), (p:Plane) RETURN sum(a.alt) AS s", [{"s": 450 * 3}]),
    # A failing argument is the product's error, as before.
    ("MATCH (a:Airport), (p:Plane) RETURN count(p.t * 2) AS n", "EvalError"),
])
def test_product_edge_cases(graph, executor, query, want):
    if want == "EvalError":
        with pytest.raises(RuntimeError, match="EvalError"):
            graph.cypher(query)
    else:
        assert graph.cypher(query).rows() == want


def test_a_large_product_is_counted_within_a_small_budget(executor, monkeypatch):
    c = korvel.Client("memory://prodbig")
    c.cypher("UNWIND range(1, 1000) AS i CREATE (:N {i: i})")
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_MIB", "16")
    rows = c.cypher("MATCH (a:N), (b:N), (d:N) WHERE d.i <= 10 RETURN a.i % 2 AS odd, count(*) AS n ORDER BY odd")
    assert rows.rows() == [{"odd": 0, "n": 500 * 1000 * 10}, {"odd": 1, "n": 500 * 1000 * 10}]
