"""PageRank, weakly connected components, triangle counts and Louvain through CALL, korvel beside
igraph on the same graph.

A random directed graph (uniform endpoints, self loops dropped, one edge per pair) is loaded from
Parquet into an on-disk korvel database and flushed, and built as an igraph Graph from the same
arrays. korvel builds its projection inside every call, so the projection is timed apart through
`algo.degree`, whose own work is one pass over the edges and one sort; igraph's graph build is
timed apart the same way. Each figure is the median of `REPEAT` runs; ratios are korvel / igraph.
korvel's first call of each procedure is also shown apart (the median leaves it out): the first
`algo.degree` call builds the projection from the tables, later calls may find it cached.
Triangles and Louvain take the edges without direction: igraph counts triangles on the collapsed
undirected graph (per-vertex counts through its local transitivity) and runs its multilevel
method on the collapsed graph whose edge weights count the edges joined, which has the modularity
of korvel's graph where a->b and b->a are two edges (igraph's multilevel method is very slow on
the multigraph itself); the modularity of both partitions is printed beside the times.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/algorithms_bench.py [nodes] [edges]
(default 1,000,000 nodes and 10,000,000 edges). Set BENCH_DIR to put the database on another disk
BENCH_REPEAT to change the number of runs per figure and BENCH_CACHE_BYTES for the client's cache
budget (default 4 GiB); BENCH_LOUVAIN=0 leaves Louvain out (igraph's run of it is long).
"""

import os
import statistics
import sys
import tempfile
import time

import igraph
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import korvel

from bench_support import id_array

REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
CACHE_BYTES = int(os.environ.get("BENCH_CACHE_BYTES", str(4 << 30)))
LOUVAIN = os.environ.get("BENCH_LOUVAIN", "1") != "0"


def make_graph(nodes: int, edges: int):
    rng = np.random.default_rng(11)
    pairs = rng.integers(0, nodes, size=(edges, 2), dtype=np.int64)
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    pairs = np.unique(pairs, axis=0)
    return pairs[:, 0], pairs[:, 1]


def median_time(fn, label=""):
    """The median over REPEAT runs, printed as soon as it is known so a long run shows progress."""
    times, out = [], None
    for _ in range(REPEAT):
        started = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - started)
    if label:
        print(f"  {label}: {statistics.median(times):.2f} s", flush=True)
    return statistics.median(times), out


def first_and_rest(fn, label):
    """The first run's time and the median of the REPEAT runs after it, printed as they are known."""
    started = time.perf_counter()
    out = fn()
    first = time.perf_counter() - started
    rest, out = median_time(fn)
    print(f"  {label}: first {first:.2f} s, then {rest:.2f} s", flush=True)
    return first, rest, out


def main() -> None:
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    edges = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
    src, dst = make_graph(nodes, edges)
    print(f"graph: {nodes:,} nodes, {len(src):,} edges")

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        k = np.arange(nodes, dtype=np.int64)
        pq.write_table(pa.table({"node_id": id_array(k + 1)}), f"{folder}/nodes.parquet")
        pq.write_table(pa.table({"src": id_array(src + 1), "dst": id_array(dst + 1)}), f"{folder}/edges.parquet")
        client = korvel.Client(f"file://{folder}/db?ns=g", cache_bytes=CACHE_BYTES)
        started = time.perf_counter()
        client.load_parquet_nodes("Node", f"{folder}/nodes.parquet", 0)
        client.load_parquet_edges("LINK", f"{folder}/edges.parquet", 0)
        client.commit()
        client.flush()
        print(f"korvel load and flush: {time.perf_counter() - started:.2f} s")

        def korvel_call(text):
            return lambda: client.cypher(text).rows()

        f_proj, k_proj, _ = first_and_rest(korvel_call("CALL algo.degree() YIELD degree RETURN count(*) AS c"),
                                           "korvel projection")
        f_pr, k_pr, k_sum = first_and_rest(korvel_call(
            "CALL algo.pagerank({max_iterations: 100, tolerance: 1e-9}) YIELD score RETURN sum(score) AS s"),
            "korvel pagerank")
        f_wcc, k_wcc, k_comp = first_and_rest(korvel_call(
            "CALL algo.wcc() YIELD component RETURN count(DISTINCT component) AS c"), "korvel wcc")
        f_tri, k_tri, k_tris = first_and_rest(korvel_call(
            "CALL algo.triangle_count() YIELD triangles RETURN sum(triangles) AS t"), "korvel triangles")
        if LOUVAIN:
            f_louvain, k_louvain, _ = first_and_rest(korvel_call(
                "CALL algo.louvain() YIELD community RETURN count(DISTINCT community) AS c"), "korvel louvain")
            table = client.cypher("CALL algo.louvain() YIELD node_id, community "
                                  "RETURN node_id._id AS id, community").to_arrow()
            # Ids were numbered 1..n in their last 8 bytes.
            order = np.array([int(u.replace("-", "")[16:], 16) - 1 for u in table.column("id").to_pylist()])
            membership = np.empty(nodes, dtype=np.int64)
            membership[order] = table.column("community").to_numpy()

    i_build, graph = median_time(lambda: igraph.Graph(n=nodes, edges=np.stack([src, dst], axis=1), directed=True),
                                 "igraph build")
    # PRPACK, igraph's default, and ARPACK.
    i_pr, scores = median_time(lambda: graph.pagerank(damping=0.85), "igraph pagerank")
    i_pr_arpack, _ = median_time(lambda: graph.pagerank(damping=0.85, implementation="arpack"),
                                 "igraph pagerank arpack")
    i_wcc, comps = median_time(lambda: graph.connected_components(mode="weak"), "igraph wcc")
    assert k_comp[0]["c"] == len(comps), (k_comp, len(comps))
    assert abs(k_sum[0]["s"] - sum(scores)) < 1e-6

    simple = graph.as_undirected(mode="collapse")
    i_tri, local = median_time(lambda: simple.transitivity_local_undirected(mode="zero"), "igraph triangles")
    triangles = sum(round(c * d * (d - 1) / 2) for c, d in zip(local, simple.degree()))
    assert k_tris[0]["t"] == triangles, (k_tris, triangles)
    if LOUVAIN:
        graph.es["weight"] = 1
        undirected = graph.as_undirected(mode="collapse", combine_edges={"weight": "sum"})
        i_louvain, clusters = median_time(lambda: undirected.community_multilevel(weights="weight"), "igraph louvain")
        print(f"louvain modularity: korvel {undirected.modularity(membership.tolist(), weights='weight'):.4f} "
              f"({len(set(membership.tolist())):,} communities), igraph {clusters.modularity:.4f} ({len(clusters):,})")

    print(f"{'':30}{'korvel':>10}{'igraph':>10}{'ratio':>8}")
    rows = [
        ("projection first call / build", f_proj, i_build),
        ("projection / graph build", k_proj, i_build),
        ("pagerank (with projection)", k_pr, i_pr),
        ("pagerank (less projection)", k_pr - k_proj, i_pr),
        ("pagerank vs igraph ARPACK", k_pr - k_proj, i_pr_arpack),
        ("wcc (with projection)", k_wcc, i_wcc),
        ("wcc (less projection)", k_wcc - k_proj, i_wcc),
        ("triangles (with projection)", k_tri, i_tri),
        ("triangles (less projection)", k_tri - k_proj, i_tri),
    ]
    if LOUVAIN:
        rows += [("louvain (with projection)", k_louvain, i_louvain),
                 ("louvain (less projection)", k_louvain - k_proj, i_louvain)]
    for name, ours, theirs in rows:
        print(f"{name:30}{ours:>9.2f}s{theirs:>9.2f}s{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
