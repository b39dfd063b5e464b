"""Shortest paths and triangle counts through CALL checked against networkx on random graphs; label
propagation, Louvain and FastRP against the plain models of algo_models (exact), plus Louvain's
modularity beside networkx's; and the argument errors of these procedures."""

import math
import random
import uuid

import networkx as nx
import pytest

import algo_models
from test_algorithms import PLACEMENTS, arg_error, load, make_graph


def ids_of(rows, column):
    return {r["id"]: r[column] for r in rows}


@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("seed", range(5))
def test_shortest_paths_and_triangles_match_networkx(mem_client, seed, placement):
    ids, edges = make_graph(200 + seed)
    load(mem_client, ids, edges, placement)
    g = nx.MultiDiGraph()
    g.add_nodes_from(ids)
    for (a, b), w in edges:
        g.add_edge(ids[a], ids[b], weight=w)
    nodes, adjacency = algo_models.projection(ids, edges)

    for source in random.Random(seed).sample(ids, min(3, len(ids))):
        rows = mem_client.cypher("CALL algo.shortest_path({source: $s}) YIELD node_id, distance, hops "
                                 "RETURN node_id._id AS id, distance, hops", {"s": source}).rows()
        lengths = nx.single_source_shortest_path_length(g, source)
        assert {r["id"]: (r["distance"], r["hops"]) for r in rows} == {v: (float(d), d) for v, d in lengths.items()}
        assert [(r["distance"], r["id"]) for r in rows] == sorted((r["distance"], r["id"]) for r in rows)

        rows = mem_client.cypher("CALL algo.shortest_path({source: $s, weighted: true}) YIELD node_id, distance, hops "
                                 "RETURN node_id._id AS id, distance, hops", {"s": source}).rows()
        expected = nx.single_source_dijkstra_path_length(g, source, weight="weight")
        assert ids_of(rows, "distance") == {v: float(d) for v, d in expected.items()}
        assert ids_of(rows, "hops") == dijkstra_hops(nodes, adjacency, source)

    simple = nx.Graph()
    simple.add_nodes_from(ids)
    simple.add_edges_from((ids[a], ids[b]) for (a, b), _ in edges if a != b)
    rows = mem_client.cypher("CALL algo.triangle_count() YIELD node_id, triangles, coefficient "
                             "RETURN node_id._id AS id, triangles, coefficient").rows()
    assert ids_of(rows, "triangles") == nx.triangles(simple)
    assert ids_of(rows, "coefficient") == {v: float(c) for v, c in nx.clustering(simple).items()}
    assert [(-r["triangles"], r["id"]) for r in rows] == sorted((-r["triangles"], r["id"]) for r in rows)


def dijkstra_hops(nodes, adjacency, source):
    """Hop counts of the weighted search: the path found first keeps its hops until a strictly
    shorter one; equal distances leave the heap by node id."""
    import heapq
    start = nodes.index(source)
    dist, hops, heap = {start: 0.0}, {start: 0}, [(0.0, nodes[start], start)]
    while heap:
        d, _, u = heapq.heappop(heap)
        if d > dist[u]:
            continue
        for x, w in adjacency[u]:
            nd = w + d
            if x not in dist or dist[x] > nd:
                dist[x], hops[x] = nd, hops[u] + 1
                heapq.heappush(heap, (nd, nodes[x], x))
    return {nodes[i]: h for i, h in hops.items()}


def community_rows(client, call):
    rows = client.cypher(f"CALL {call} YIELD node_id, community RETURN node_id._id AS id, community").rows()
    assert [(r["community"], r["id"]) for r in rows] == sorted((r["community"], r["id"]) for r in rows)
    return ids_of(rows, "community")


@pytest.mark.parametrize("seed", range(8))
def test_communities_and_embeddings_match_the_models(mem_client, seed):
    ids, edges = make_graph(300 + seed)
    load(mem_client, ids, edges, "mixed" if seed % 2 else "flushed")
    nodes, adjacency = algo_models.projection(ids, edges)

    for call, args in [("algo.label_propagation()", {}), ("algo.label_propagation({max_iterations: 1})",
                                                          {"max_iterations": 1})]:
        assert community_rows(mem_client, call) == dict(zip(nodes, algo_models.label_propagation(adjacency, **args)))

    for call, args in [("algo.louvain()", {}), ("algo.louvain({max_levels: 1})", {"max_levels": 1}),
                       ("algo.louvain({max_iterations: 1, tolerance: -1})", {"max_iterations": 1, "tolerance": -1.0}),
                       ("algo.louvain({tolerance: 10})", {"tolerance": 10.0})]:
        assert community_rows(mem_client, call) == dict(zip(nodes, algo_models.louvain(adjacency, **args))), call

    for call, args in [("{dimension: 16}", {"dimension": 16}),
                       ("{dimension: 8, seed: 7, normalization_strength: -0.5, iteration_weights: [0.5, 1, 2]}",
                        {"dimension": 8, "seed": 7, "normalization_strength": -0.5,
                         "iteration_weights": [0.5, 1.0, 2.0]})]:
        rows = mem_client.cypher(f"CALL algo.fastRP({call}) YIELD node_id, embedding "
                                 "RETURN node_id._id AS id, embedding").rows()
        assert [r["id"] for r in rows] == sorted(ids)
        expected = algo_models.fast_rp(adjacency, **args)
        assert {r["id"]: list(r["embedding"]) for r in rows} == {
            v: [float(x) for x in e] for v, e in zip(nodes, expected)}


@pytest.mark.parametrize("seed", range(4))
def test_louvain_modularity_beside_networkx(mem_client, seed):
    rng = random.Random(seed)
    n = 120
    ids = [str(uuid.UUID(int=rng.getrandbits(120) + 1)) for _ in range(n)]
    # Planted groups, one edge per unordered pair, so networkx's undirected graph is the same graph.
    group = [i % 4 for i in range(n)]
    pairs = set()
    while len(pairs) < 600:
        a, b = rng.randrange(n), rng.randrange(n)
        if a != b and (b, a) not in pairs and (group[a] == group[b] or rng.random() < 0.2):
            pairs.add((a, b))
    edges = sorted(((a, b), rng.choice([1, 2])) for a, b in pairs)
    load(mem_client, ids, edges, "flushed")
    g = nx.Graph()
    g.add_nodes_from(ids)
    g.add_weighted_edges_from((ids[a], ids[b], w) for (a, b), w in edges)
    ours = community_rows(mem_client, "algo.louvain()")
    groups = {}
    for v, c in ours.items():
        groups.setdefault(c, set()).add(v)
    q_ours = nx.community.modularity(g, groups.values(), weight="weight")
    q_theirs = nx.community.modularity(g, nx.community.louvain_communities(g, weight="weight", seed=seed),
                                       weight="weight")
    assert q_ours >= q_theirs - 0.02, (q_ours, q_theirs)


def test_fastrp_spellings_and_shapes(mem_client):
    mem_client.merge_nodes("Person", [{"id": str(uuid.UUID(int=i))} for i in (1, 2, 3)])
    mem_client.upsert_edge("KNOWS", str(uuid.UUID(int=1)), str(uuid.UUID(int=2)), {"weight": -4})
    mem_client.commit()
    first = mem_client.cypher("CALL algo.fastRP({seed: 5}) YIELD embedding RETURN embedding").rows()
    assert [len(r["embedding"]) for r in first] == [256] * 3
    for name in ["fastrp", "fast_rp"]:
        assert mem_client.cypher(f"CALL algo.{name}({{seed: 5}}) YIELD embedding RETURN embedding").rows() == first
    # weight 0.0 for the random vectors and a node without neighbours: the zero vector.
    assert list(first[2]["embedding"]) == [0.0] * 256
    rows = mem_client.cypher("CALL algo.fastRP({iterations: 0, dimension: 3}) YIELD embedding RETURN embedding").rows()
    assert [list(r["embedding"]) for r in rows] == [[0.0] * 3] * 3
    rows = mem_client.cypher("CALL algo.fast_rp({iteration_weights: [1.0], dimension: 64}) "
                             "YIELD embedding RETURN embedding").rows()
    for r in rows:
        assert math.isclose(sum(x * x for x in r["embedding"]), 1.0, rel_tol=1e-5)
    with pytest.raises(RuntimeError) as e:
        mem_client.cypher("CALL algo.fast_rp() YIELD vector RETURN vector")
    assert str(e.value) == arg_error("procedure `algo.fast_rp` has no output column `vector` (available: node_id, embedding)")


A, B = str(uuid.UUID(int=1)), str(uuid.UUID(int=2))

ERRORS = [
    ("CALL algo.shortest_path()",
     'algo.shortest_path requires one map argument with a `source`, e.g. {source: "<uuid>"}'),
    ("CALL algo.shortest_path({}, {})",
     'algo.shortest_path requires one map argument with a `source`, e.g. {source: "<uuid>"}'),
    ("CALL algo.shortest_path('x')", 'algo.shortest_path expects a single map argument, e.g. {source: "<uuid>"}'),
    ("CALL algo.shortest_path({})", "algo.shortest_path requires a `source` (node-id string or node)"),
    ("CALL algo.shortest_path({source: 'not-a-uuid', weighted: 1})",
     "algo.shortest_path `source` is not a valid node id: not-a-uuid"),
    ("CALL algo.shortest_path({source: 42})", "algo.shortest_path `source` must be a node-id string or a node"),
    ("CALL algo.shortest_path({source: null})", "algo.shortest_path `source` must be a node-id string or a node"),
    (f"CALL algo.shortest_path({{source: '{A}', weighted: 1}})", "algo.shortest_path `weighted` must be a boolean"),
    (f"CALL algo.shortest_path({{source: '{A}', weighted: 'true'}})", "algo.shortest_path `weighted` must be a boolean"),
    (f"CALL algo.shortest_path({{source: '{A}', weighted: true}})",
     "algo.shortest_path with weighted:true does not support negative edge weights"),
    ("CALL algo.triangle_count({k: 1})",
     "algo.triangle_count accepts only projection options (labels, edge_types, direction); unknown option `k`"),
    ("CALL algo.triangle_count({}, {})", "algo.triangle_count takes at most one (map) argument"),
    ("CALL algo.label_propagation({}, {})", "algo.label_propagation takes at most one (map) argument"),
    ("CALL algo.label_propagation(3)", "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"),
    ("CALL algo.label_propagation({max_iterations: 20.0})",
     "algo.label_propagation `max_iterations` must be a non-negative integer"),
    ("CALL algo.label_propagation({max_iterations: -1})",
     "algo.label_propagation `max_iterations` must be a non-negative integer"),
    ("CALL algo.louvain({}, {})", "algo.louvain takes at most one (map) argument"),
    ("CALL algo.louvain([])", "algo.louvain expects a single map argument, e.g. {max_levels: 5}"),
    ("CALL algo.louvain({max_levels: 2.0, tolerance: 'x'})", "algo.louvain `max_levels` must be a non-negative integer"),
    ("CALL algo.louvain({max_levels: -1})", "algo.louvain `max_levels` must be a non-negative integer"),
    ("CALL algo.louvain({max_iterations: null})", "algo.louvain `max_iterations` must be a non-negative integer"),
    ("CALL algo.louvain({tolerance: 'x'})", "algo.louvain `tolerance` must be a number"),
    ("CALL algo.fastRP({}, {})", "algo.fastRP takes at most one (map) argument"),
    ("CALL algo.fastrp(1)", "algo.fastRP expects a single map argument, e.g. {dimension: 256}"),
    ("CALL algo.fastRP({dimension: 0})", "algo.fastRP `dimension` must be >= 1"),
    ("CALL algo.fastRP({dimension: 0, seed: -1})", "algo.fastRP `seed` must be a non-negative integer"),
    ("CALL algo.fastRP({dimension: 2.5})", "algo.fastRP `dimension` must be a non-negative integer"),
    ("CALL algo.fastRP({dimension: 65537})", "algo.fastRP `dimension` must be at most 65536"),
    ("CALL algo.fastRP({normalization_strength: '1'})", "algo.fastRP `normalization_strength` must be a number"),
    ("CALL algo.fastRP({iterations: -2})", "algo.fastRP `iterations` must be a non-negative integer"),
    ("CALL algo.fastRP({iterations: 4611686018427387904})", "algo.fastRP `iterations` must be at most 65536"),
    ("CALL algo.fast_rp({iteration_weights: 1})", "algo.fastRP `iteration_weights` must be a list of numbers"),
    ("CALL algo.fastRP({iteration_weights: [1, 'a']})", "algo.fastRP `iteration_weights` must be a list of numbers"),
    ("CALL algo.fastRP({iteration_weights: [], iterations: 2})", "algo.fastRP `iteration_weights` must be non-empty"),
]


@pytest.mark.parametrize("query,message", ERRORS)
def test_argument_errors(mem_client, query, message):
    mem_client.merge_nodes("Person", [{"id": A}, {"id": B}])
    mem_client.upsert_edge("KNOWS", A, B, {"weight": -1})
    mem_client.commit()
    with pytest.raises(RuntimeError) as e:
        mem_client.cypher(query)
    assert str(e.value) == arg_error(message)


def test_accepted_arguments(mem_client):
    mem_client.merge_nodes("Person", [{"id": A}, {"id": B}, {"id": str(uuid.UUID(int=3))}])
    mem_client.upsert_edge("KNOWS", A, B, {"weight": -1})
    mem_client.commit()
    # Unweighted ignores the negative weight; a node value is a source; other keys are ignored.
    rows = mem_client.cypher(f"CALL algo.shortest_path({{source: '{A}', weighted: false, foo: 1}}) "
                             "YIELD node_id, hops RETURN node_id._id AS id, hops").rows()
    assert rows == [{"id": A, "hops": 0}, {"id": B, "hops": 1}]
    # A source outside the projection (excluded by labels, or unknown) gives no rows and no error.
    assert mem_client.cypher("CALL algo.shortest_path({source: $s})", {"s": str(uuid.UUID(int=9))}).rows() == []
    for query in ["CALL algo.label_propagation({max_iterations: 3, foo: 1}) YIELD community RETURN community",
                  "CALL algo.louvain({max_levels: 0, max_iterations: 0, tolerance: 1}) YIELD community RETURN community",
                  "CALL algo.fastRP({iteration_weights: [1, 0.5], dimension: 2, direction: 'undirected'}) "
                  "YIELD embedding RETURN embedding"]:
        assert len(mem_client.cypher(query).rows()) == 3
