"""Projections are kept between algorithm calls on the same flushed data: a commit, a tombstone or
a flush between two calls must show in the second, and a cache budget too small to hold a
projection must not change an answer."""

import uuid

import networkx as nx
import pytest
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

import korvel
from test_algorithms import make_graph, nx_graph, partition


def check(client, ids, edges):
    g = nx_graph(ids, edges)
    rows = client.cypher("CALL algo.pagerank({max_iterations: 1000, tolerance: 1e-12}) YIELD node_id, score "
                         "RETURN node_id._id AS id, score").rows()
    expected = _pagerank_python(g, alpha=0.85, max_iter=100000, tol=1e-12, weight="weight")
    assert {r["id"]: pytest.approx(expected[r["id"]], abs=1e-7, rel=0) for r in rows} == {
        v: pytest.approx(expected[v], abs=1e-7, rel=0) for v in ids}
    rows = client.cypher("CALL algo.wcc() YIELD node_id, component RETURN node_id._id AS id, component").rows()
    assert partition((r["id"], r["component"]) for r in rows) == sorted(sorted(c) for c in nx.weakly_connected_components(g))
    rows = client.cypher("CALL algo.triangle_count({direction: 'undirected'}) YIELD node_id, triangles "
                         "RETURN node_id._id AS id, triangles").rows()
    simple = nx.Graph(g.to_undirected())
    simple.remove_edges_from(nx.selfloop_edges(simple))
    assert {r["id"]: r["triangles"] for r in rows} == nx.triangles(simple)


@pytest.mark.parametrize("budget", [None, 0])
def test_algorithms_follow_commits_and_flushes(tmp_path, budget):
    c = korvel.Client(f"file://{tmp_path}?ns=g", cache_bytes=budget)
    ids, edges = make_graph(3)
    edges = dict(edges)
    c.merge_nodes("Person", [{"id": i} for i in ids])
    for (a, b), w in edges.items():
        c.upsert_edge("KNOWS", ids[a], ids[b], {"weight": w})
    c.commit()
    c.flush()
    check(c, ids, sorted(edges.items()))
    check(c, ids, sorted(edges.items()))  # the projection from the cache

    # Edges committed over the flushed table: a new triangle and a new component joined.
    for a, b in [(0, 1), (1, 2), (2, 0), (len(ids) - 1, 0)]:
        c.upsert_edge("KNOWS", ids[a], ids[b], {"weight": 2})
        edges[(a, b)] = 2
    c.commit()
    check(c, ids, sorted(edges.items()))
    c.flush()
    check(c, ids, sorted(edges.items()))
    check(c, ids, sorted(edges.items()))

    (a, b), _ = sorted(edges.items())[0]
    c.tombstone_edge("KNOWS", ids[a], ids[b])
    del edges[(a, b)]
    c.commit()
    check(c, ids, sorted(edges.items()))
    c.flush()
    check(c, ids, sorted(edges.items()))


@pytest.mark.parametrize("budget", [None, 0])
def test_commits_over_a_kept_projection_show_in_every_direction(tmp_path, budget):
    """The kept projection of the tables with each commit laid over it: nodes added and deleted,
    edges added, reweighted and deleted, read naturally and reversed, before and after a flush."""
    c = korvel.Client(f"file://{tmp_path}?ns=g", cache_bytes=budget)
    ids, edges = make_graph(8)
    edges = dict(edges)
    c.merge_nodes("Person", [{"id": i} for i in ids])
    for (a, b), w in edges.items():
        c.upsert_edge("KNOWS", ids[a], ids[b], {"weight": w})
    c.flush()

    def check_reversed():
        g = nx_graph(ids, sorted(edges.items())).reverse()
        rows = c.cypher("CALL algo.pagerank({direction: 'reverse', max_iterations: 1000, tolerance: 1e-12}) "
                        "YIELD node_id, score RETURN node_id._id AS id, score").rows()
        expected = _pagerank_python(g, alpha=0.85, max_iter=100000, tol=1e-12, weight="weight")
        assert {r["id"]: pytest.approx(expected[r["id"]], abs=1e-7, rel=0) for r in rows} == {
            v: pytest.approx(expected[v], abs=1e-7, rel=0) for v in ids}

    check(c, ids, sorted(edges.items()))
    check_reversed()
    for step in range(3):
        new = str(uuid.UUID(int=(1 << 100) + step))
        c.merge_nodes("Person", [{"id": new}])
        ids.append(new)
        c.upsert_edge("KNOWS", new, ids[0], {"weight": 3})
        c.upsert_edge("KNOWS", ids[step + 1], new, {"weight": 1})
        edges[(len(ids) - 1, 0)] = 3
        edges[(step + 1, len(ids) - 1)] = 1
        (a, b), w = sorted(edges.items())[step]
        c.upsert_edge("KNOWS", ids[a], ids[b], {"weight": w + 2})
        edges[(a, b)] = w + 2
        (a, b), _ = sorted(edges.items())[-1]
        c.tombstone_edge("KNOWS", ids[a], ids[b])
        del edges[(a, b)]
        lonely = [i for i, v in enumerate(ids) if all(i not in e for e in edges)]
        if lonely:
            c.tombstone_node("Person", ids[lonely[0]])
            ids = ids[:lonely[0]] + ids[lonely[0] + 1:]
            edges = {(a - (a > lonely[0]), b - (b > lonely[0])): w for (a, b), w in edges.items()}
        c.commit()
        check(c, ids, sorted(edges.items()))
        check_reversed()
    c.flush()
    check(c, ids, sorted(edges.items()))
    check_reversed()


def test_a_plain_edge_table_read_in_parts_projects_as_the_memtable_does(tmp_path):
    # One unweighted table of many source keys (read by parts side by side) against the same edges
    # held in a memtable (read by the merge): the same nodes in the same order and the same answers.
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(7)
    n = 50_000
    src = rng.integers(0, n, size=150_000)
    dst = rng.integers(0, n, size=150_000)
    pairs = np.unique(np.stack([src, dst], axis=1), axis=0)
    uid = lambda k: uuid.UUID(int=int(k) * 7919 + 1)  # noqa: E731
    column = lambda ks: pa.array([uid(k).bytes for k in ks], type=pa.binary(16))  # noqa: E731
    pq.write_table(pa.table({"src": column(pairs[:, 0]), "dst": column(pairs[:, 1])}), tmp_path / "e.parquet")
    answers = []
    for flushed in (True, False):
        c = korvel.Client(f"file://{tmp_path}/{flushed}?ns=g")
        c.merge_nodes("Node", [{"id": str(uid(k))} for k in range(0, n, 3)])
        c.load_parquet_edges("LINK", str(tmp_path / "e.parquet"))
        c.commit()
        if flushed:
            c.flush()
        answers.append([c.cypher(q).rows() for q in (
            "CALL algo.degree() YIELD node_id, degree RETURN node_id._id AS id, degree",
            "CALL algo.wcc() YIELD node_id, component RETURN node_id._id AS id, component",
            "CALL algo.pagerank() YIELD node_id, score RETURN node_id._id AS id, score")])
    assert answers[0] == answers[1]
