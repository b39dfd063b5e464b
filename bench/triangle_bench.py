"""Triangle counting: korvel with and without the multiway (leapfrog) join, beside kuzu and igraph.

Two graphs: the social-network follows graph of social_graph_bench.py (persons with about ten
follows each, one of them to one of 1,000 hubs) and a uniform random graph with 1,000,000 edges,
both without self-loops or repeated pairs. korvel and kuzu count directed 3-cycles with one Cypher
query (every rotation of each cycle is one match, so the count is three times the cycles); korvel's
data is loaded from Parquet, committed and flushed first. igraph counts the triangles of the
undirected graph (`list_triangles`), the job a user would hand it. Each measurement runs in a child
process of its own, so its peak resident memory is its own; times are the median of the runs after
one warm-up run. Ratios are korvel with the multiway join / other.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/triangle_bench.py [persons] [random_nodes]
(default 100,000 persons and 100,000 random nodes). BENCH_SYSTEMS picks systems (korvel-wcoj,
korvel-expand, kuzu, igraph); BENCH_RUNS the measured runs (default 3). The Expand plan holds every
two-hop path in memory as rows, so korvel-expand runs only on graphs of at most
BENCH_EXPAND_MAX_EDGES edges (default 300,000); it runs with KORVEL_GENERAL_ONLY, which also reads
the edge tables without the cached adjacency.
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from social_graph_bench import id_array
from social_graph_bench import write_inputs as write_social

RANDOM_EDGES = 1_000_000
CYCLES = (
    "MATCH (a:Person)-[:FOLLOWS]->(b:Person) MATCH (b)-[:FOLLOWS]->(c:Person) MATCH (c)-[:FOLLOWS]->(a) "
    "RETURN count(*) AS n"
)


def write_random(folder: str, nodes: int) -> None:
    """The random graph in the social graph's file layout, without node properties."""
    rng = np.random.default_rng(5)
    k = np.arange(1, nodes + 1, dtype=np.int64)
    pq.write_table(pa.table({"node_id": id_array(k)}), f"{folder}/persons_k.parquet")
    pq.write_table(pa.table({"id": k}), f"{folder}/persons.parquet")
    pairs = np.empty((0, 2), dtype=np.int64)
    while len(pairs) < RANDOM_EDGES:
        more = rng.integers(1, nodes + 1, (RANDOM_EDGES - len(pairs), 2))
        pairs = np.unique(np.concatenate([pairs, more[more[:, 0] != more[:, 1]]]), axis=0)
    src, dst = pairs[:, 0], pairs[:, 1]
    since = np.zeros(len(src), dtype=np.int64)
    pq.write_table(pa.table({"src": id_array(src), "dst": id_array(dst), "since": since}), f"{folder}/follows_k.parquet")
    pq.write_table(pa.table({"src": src, "dst": dst, "since": since}), f"{folder}/follows.parquet")


def korvel_counter(db: str, folder: str, wcoj: bool):
    import korvel

    # The multiway join is the default plan of a cyclic pattern; the general operators alone walk
    # the chain of expansions.
    os.environ.pop("KORVEL_FACTORIZE", None)
    if wcoj:
        os.environ.pop("KORVEL_GENERAL_ONLY", None)
    else:
        os.environ["KORVEL_GENERAL_ONLY"] = "1"
    c = korvel.Client(f"file://{db}/korvel?ns=bench")
    c.load_parquet_nodes("Person", f"{folder}/persons_k.parquet", 1_000_000)
    c.commit()
    c.load_parquet_edges("FOLLOWS", f"{folder}/follows_k.parquet", 1_000_000)
    c.commit()
    c.flush()
    return lambda: c.cypher(CYCLES).rows()[0]["n"]


def kuzu_counter(db: str, folder: str):
    import kuzu

    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu"))
    conn.execute("CREATE NODE TABLE Person(id INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person, since INT64)")
    conn.execute(f"COPY Person FROM (LOAD FROM '{folder}/persons.parquet' RETURN id)")
    conn.execute(f"COPY FOLLOWS FROM '{folder}/follows.parquet'")
    q = "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)-[:FOLLOWS]->(a) RETURN count(*)"
    return lambda: conn.execute(q).get_next()[0]


def igraph_counter(folder: str):
    import igraph

    t = pq.read_table(f"{folder}/follows.parquet", columns=["src", "dst"])
    nodes = pq.ParquetFile(f"{folder}/persons.parquet").metadata.num_rows
    edges = np.stack([t["src"].to_numpy() - 1, t["dst"].to_numpy() - 1], axis=1)
    g = igraph.Graph(n=nodes, edges=edges.tolist(), directed=True).as_undirected(mode="collapse")
    return lambda: len(g.list_triangles())


def child(system: str, folder: str) -> None:
    runs = int(os.environ.get("BENCH_RUNS", "3"))
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as db:
        if system == "korvel-wcoj":
            count = korvel_counter(db, folder, True)
        elif system == "korvel-expand":
            count = korvel_counter(db, folder, False)
        elif system == "kuzu":
            count = kuzu_counter(db, folder)
        else:
            count = igraph_counter(folder)
        result = count()  # warm-up
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            assert count() == result
            times.append(time.perf_counter() - t0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"count": int(result), "s": statistics.median(times), "peak MiB": peak}))


SYSTEMS = ["korvel-wcoj", "korvel-expand", "kuzu", "igraph"]


def main() -> None:
    persons = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    random_nodes = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    only = os.environ.get("BENCH_SYSTEMS", ",".join(SYSTEMS)).split(",")
    for title, write in (("social follows", lambda f: write_social(f, persons, 10)),
                         ("random", lambda f: write_random(f, random_nodes))):
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
            write(folder)
            nodes = pq.ParquetFile(f"{folder}/persons.parquet").metadata.num_rows
            edges = pq.ParquetFile(f"{folder}/follows.parquet").metadata.num_rows
            results = {}
            expand_max = int(os.environ.get("BENCH_EXPAND_MAX_EDGES", "300000"))
            for system in only:
                if system == "korvel-expand" and edges > expand_max:
                    print(f"{title}: korvel-expand skipped ({edges:,} edges > {expand_max:,})", file=sys.stderr)
                    continue
                out = subprocess.run([sys.executable, __file__, "--child", system, folder],
                                     capture_output=True, text=True, env=os.environ)
                if out.returncode != 0:
                    print(f"{system} failed:\n{out.stderr[-2000:]}", file=sys.stderr)
                    continue
                results[system] = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"\n{title}: {nodes:,} nodes, {edges:,} edges")
        print(f"{'':15}{'count':>12}{'seconds':>10}{'peak MiB':>10}{'wcoj/this':>11}")
        base = results.get("korvel-wcoj", {}).get("s")
        for system, r in results.items():
            ratio = f"{base / r['s']:11.2f}" if base and r["s"] else f"{'-':>11}"
            print(f"{system:15}{r['count']:12,}{r['s']:10.3f}{r['peak MiB']:10.0f}{ratio}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
