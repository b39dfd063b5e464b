"""The graph algorithms through CALL, checked against networkx on random graphs with the data in
the memtable, flushed, and split between the two; and the argument errors of the algo procedures."""

import random
import uuid

import networkx as nx
import pytest
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

import korvel

PLACEMENTS = ["memtable", "flushed", "mixed"]


def make_graph(seed):
    """Node ids, isolated ones included, and weighted directed edges (self loops allowed)."""
    rng = random.Random(seed)
    n = rng.randrange(1, 40)
    ids = [str(uuid.UUID(int=(seed << 32) + rng.randrange(1 << 30) * 64 + i + 1)) for i in range(n)]
    edges = {}
    for _ in range(rng.randrange(0, 3 * n)):
        a, b = rng.randrange(n), rng.randrange(n)
        edges[(a, b)] = rng.choice([1, 2, 0.5, 3.25])
    return ids, sorted(edges.items())


def load(client, ids, edges, placement):
    half = len(edges) // 2 if placement == "mixed" else len(edges)
    client.merge_nodes("Person", [{"id": i} for i in ids])
    for (a, b), w in edges[:half]:
        client.upsert_edge("KNOWS", ids[a], ids[b], {"weight": w})
    client.commit()
    if placement != "memtable":
        client.flush()
    for (a, b), w in edges[half:]:
        client.upsert_edge("KNOWS", ids[a], ids[b], {"weight": w})
    client.commit()


def nx_graph(ids, edges, weighted=True):
    g = nx.DiGraph()
    g.add_nodes_from(ids)
    for (a, b), w in edges:
        g.add_edge(ids[a], ids[b], weight=w if weighted else 1)
    return g


def partition(pairs):
    groups = {}
    for node, group in pairs:
        groups.setdefault(group, set()).add(node)
    return sorted(sorted(g) for g in groups.values())


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("seed", range(6))
def test_algorithms_match_networkx(mem_client, seed, placement):
    ids, edges = make_graph(seed)
    load(mem_client, ids, edges, placement)
    g = nx_graph(ids, edges)

    rows = mem_client.cypher(
        "CALL algo.pagerank({max_iterations: 100000, tolerance: 1e-13}) YIELD node_id, score "
        "RETURN node_id._id AS id, score").rows()
    expected = _pagerank_python(g, alpha=0.85, max_iter=100000, tol=1e-15, weight="weight")
    assert {r["id"] for r in rows} == set(ids)
    for r in rows:
        assert r["score"] == pytest.approx(expected[r["id"]], abs=1e-9, rel=0)
    scores = [r["score"] for r in rows]
    assert scores == sorted(scores, reverse=True)

    for proc, oracle in [("wcc", nx.weakly_connected_components), ("scc", nx.strongly_connected_components)]:
        rows = mem_client.cypher(f"CALL algo.{proc}() YIELD node_id, component RETURN node_id._id AS id, component").rows()
        assert partition((r["id"], r["component"]) for r in rows) == sorted(sorted(c) for c in oracle(g))
        keys = [(r["component"], r["id"]) for r in rows]
        assert keys == sorted(keys)

    rows = mem_client.cypher("CALL algo.degree() YIELD node_id, in_degree, out_degree, degree "
                             "RETURN node_id._id AS id, in_degree, out_degree, degree").rows()
    assert {r["id"]: (r["in_degree"], r["out_degree"], r["degree"]) for r in rows} == {
        v: (g.in_degree(v), g.out_degree(v), g.in_degree(v) + g.out_degree(v)) for v in ids}
    assert [(-r["degree"], r["id"]) for r in rows] == sorted((-r["degree"], r["id"]) for r in rows)

    expected = nx.betweenness_centrality(nx_graph(ids, edges, weighted=False), normalized=False)
    rows = mem_client.cypher("CALL algo.betweenness() YIELD node_id, score RETURN node_id._id AS id, score").rows()
    assert {r["id"] for r in rows} == set(ids)
    for r in rows:
        assert r["score"] == pytest.approx(expected[r["id"]], abs=1e-9, rel=0)


@pytest.mark.parametrize("seed", range(4))
def test_undirected_projection_matches_networkx(mem_client, seed):
    ids, edges = make_graph(100 + seed)
    # One edge per unordered pair: the projection keeps a->b and b->a as two parallel entries
    # (two shortest paths), where networkx's undirected graph has one edge.
    pairs = {}
    for (a, b), w in edges:
        if a != b and (b, a) not in pairs:
            pairs[(a, b)] = w
    edges = sorted(pairs.items())
    load(mem_client, ids, edges, "flushed")
    g = nx_graph(ids, edges, weighted=False).to_undirected()

    rows = mem_client.cypher("CALL algo.betweenness({direction: 'UNDIRECTED'}) YIELD node_id, score "
                             "RETURN node_id._id AS id, score").rows()
    expected = nx.betweenness_centrality(g, normalized=False)
    for r in rows:
        assert r["score"] == pytest.approx(expected[r["id"]], abs=1e-9, rel=0)

    rows = mem_client.cypher("CALL algo.wcc({direction: 'undirected'}) YIELD node_id, component "
                             "RETURN node_id._id AS id, component").rows()
    assert partition((r["id"], r["component"]) for r in rows) == sorted(sorted(c) for c in nx.connected_components(g))


def test_yield_spellings_and_empty_graph(mem_client):
    assert mem_client.cypher("CALL algo.wcc() YIELD node_id RETURN node_id").rows() == []
    mem_client.merge_nodes("Person", [{"id": str(uuid.UUID(int=1))}, {"id": str(uuid.UUID(int=2))}])
    mem_client.upsert_edge("KNOWS", str(uuid.UUID(int=1)), str(uuid.UUID(int=2)), {})
    mem_client.commit()
    node = {"_kind": "node", "id": str(uuid.UUID(int=1)), "label": "", "labels": [], "properties": {}}
    # No namespace means algo; without YIELD every column is bound under its own name.
    rows = mem_client.cypher("CALL wcc()").rows()
    assert rows[0] == {"node_id": node, "component": 0}
    rows = mem_client.cypher("CALL algo.wcc() YIELD component AS c, component RETURN c, component").rows()
    assert rows == [{"c": 0, "component": 0}] * 2
    rows = mem_client.cypher("CALL algo.degree() YIELD degree AS d, node_id AS n RETURN n._id AS id, d").rows()
    assert rows == [{"id": str(uuid.UUID(int=1)), "d": 1}, {"id": str(uuid.UUID(int=2)), "d": 1}]


def arg_error(message):
    return f"Cypher execution error: EvalError: {message} at [0..0)"


UNKNOWN_ALGO = ("unknown procedure `algo.{}` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
                "algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, "
                "algo.shortest_path, algo.fastRP)")

ERRORS = [
    ("CALL Algo.wcc()", arg_error("unknown procedure namespace `Algo` (supported: `algo`, `search`, `db.index.vector`)")),
    ("CALL a.b.c()", arg_error("unknown procedure namespace `a.b` (supported: `algo`, `search`, `db.index.vector`)")),
    ("CALL algo.PageRank()", arg_error(UNKNOWN_ALGO.format("PageRank"))),
    ("CALL nope()", arg_error(UNKNOWN_ALGO.format("nope"))),
    # The projection is built before the name is checked.
    ("CALL algo.nope({labels: ['Nobody']})", arg_error("unknown label `Nobody` in algo projection (known: Person)")),
    ("CALL algo.wcc({edge_types: ['NONE']})", arg_error("unknown edge type `NONE` in algo projection (known: KNOWS)")),
    ("CALL algo.wcc({labels: []})", arg_error("algo projection `labels` must be a non-empty list of strings")),
    ("CALL algo.wcc({labels: 'Person'})", arg_error("algo projection `labels` must be a non-empty list of strings")),
    ("CALL algo.wcc({labels: ['Person', 1]})", arg_error("algo projection `labels` must be a non-empty list of strings")),
    ("CALL algo.wcc({edge_types: null})", arg_error("algo projection `edge_types` must be a non-empty list of strings")),
    ("CALL algo.wcc({direction: 'both'})",
     arg_error("algo projection `direction` must be 'natural', 'reverse', or 'undirected'")),
    ("CALL algo.wcc({direction: 1, labels: 2})", arg_error("algo projection `labels` must be a non-empty list of strings")),
    ("CALL algo.wcc(1)", arg_error("algo.wcc accepts only a projection map argument, e.g. {labels: ['Person']}")),
    ("CALL algo.scc({}, {})", arg_error("algo.scc takes at most one (map) argument")),
    ("CALL algo.degree({labels: ['Person'], k: 1})",
     arg_error("algo.degree accepts only projection options (labels, edge_types, direction); unknown option `k`")),
    ("CALL algo.betweenness({b: 1, a: 2})",
     arg_error("algo.betweenness accepts only projection options (labels, edge_types, direction); unknown option `a`")),
    # An evaluation error keeps the span of its expression.
    ("CALL algo.wcc($missing)", "Cypher execution error: EvalError: parameter `$missing` not provided at [14..22)"),
    ("CALL algo.pagerank({}, 1)", arg_error("algo.pagerank takes at most one (map) argument")),
    ("CALL algo.pagerank([1])", arg_error("algo.pagerank expects a single map argument, e.g. {damping: 0.9}")),
    ("CALL algo.pagerank({damping: 'x', tolerance: 'y'})", arg_error("algo.pagerank `damping` must be a number")),
    ("CALL algo.pagerank({max_iterations: 20.0})",
     arg_error("algo.pagerank `max_iterations` must be a non-negative integer")),
    ("CALL algo.pagerank({max_iterations: -1})",
     arg_error("algo.pagerank `max_iterations` must be a non-negative integer")),
    ("CALL algo.pagerank({tolerance: null})", arg_error("algo.pagerank `tolerance` must be a number")),
    ("CALL algo.wcc() YIELD node RETURN node",
     arg_error("procedure `algo.wcc` has no output column `node` (available: node_id, component)")),
    ("CALL algo.degree() YIELD node_id, total RETURN 1",
     arg_error("procedure `algo.degree` has no output column `total` (available: node_id, in_degree, out_degree, degree)")),
    ("CALL search.Vector({})",
     arg_error("unknown procedure `search.Vector` (supported: search.bm25, search.vector, search.hybrid)")),
    ("CALL db.index.vector.query('i', 1, [1.0])",
     arg_error("unknown procedure `db.index.vector.query` (supported: queryNodes)")),
    ("CALL search.bm25({})", arg_error("search.bm25 requires a `label` string")),
]


@pytest.mark.parametrize("query,message", ERRORS)
def test_argument_errors(mem_client, query, message):
    mem_client.merge_nodes("Person", [{"id": str(uuid.UUID(int=1))}, {"id": str(uuid.UUID(int=2))}])
    mem_client.upsert_edge("KNOWS", str(uuid.UUID(int=1)), str(uuid.UUID(int=2)), {})
    mem_client.commit()
    with pytest.raises(RuntimeError) as e:
        mem_client.cypher(query)
    assert str(e.value) == message


def test_yield_error_on_empty_graph_and_accepted_spellings(mem_client):
    with pytest.raises(RuntimeError) as e:
        mem_client.cypher("CALL algo.wcc() YIELD node RETURN node")
    assert str(e.value) == arg_error("procedure `algo.wcc` has no output column `node` (available: node_id, component)")
    for query in ["CALL algo.wcc({direction: 'Reverse'}) YIELD component RETURN component",
                  "CALL algo.pagerank({damping: 1, tolerance: 0, max_iterations: 0, other: 'ignored'}) "
                  "YIELD score RETURN score",
                  "CALL algo.degree($opts) YIELD degree RETURN degree"]:
        assert mem_client.cypher(query, {"opts": {"direction": "undirected"}}).rows() == []


@pytest.mark.parametrize("factorize", ["0", "1"])
def test_aggregates_over_a_call_agree_with_its_rows(mem_client, monkeypatch, factorize):
    """An aggregate straight over a CALL folds the rows in batches as they are made; over more rows
    than one batch it answers as the rows the CALL returns, grouped here."""
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)
    ids = [str(uuid.UUID(int=i + 1)) for i in range(2600)]
    mem_client.merge_nodes("Person", [{"id": i} for i in ids])
    for i in range(len(ids) - 1):
        if i % 5 != 4:
            mem_client.upsert_edge("KNOWS", ids[i], ids[i + 1], {})
    mem_client.commit()
    rows = mem_client.cypher("CALL algo.wcc() YIELD node_id, component RETURN node_id._id AS id, component").rows()
    groups = {}
    for r in rows:
        groups.setdefault(r["component"], []).append(r["id"])
    grouped = mem_client.cypher("CALL algo.wcc() YIELD node_id, component "
                                "RETURN component, count(*) AS n, collect(node_id._id) AS ids").rows()
    assert len(grouped) == 520
    assert {g["component"]: g["ids"] for g in grouped} == groups
    assert all(g["n"] == 5 for g in grouped)
    degrees = mem_client.cypher("CALL algo.degree() YIELD node_id, degree RETURN node_id._id AS id, degree").rows()
    query = ("CALL algo.degree() YIELD node_id, degree {} RETURN count(DISTINCT node_id) AS d, sum(degree) AS s, "
             "count(*) AS c, max(degree) AS m, count(DISTINCT degree) AS k")
    folded = mem_client.cypher(query.format("")).rows()
    assert folded == [{"d": 2600, "s": sum(r["degree"] for r in degrees), "c": 2600, "m": 2, "k": 2}]
    assert mem_client.cypher(query.format("WITH node_id, degree WHERE true")).rows() == folded
