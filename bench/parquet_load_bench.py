"""Parquet bulk loads and a label scan to Arrow, beside kuzu (COPY FROM) and DuckDB.

Loads 1,000,000 nodes and 5,000,000 edges from Parquet files into an on-disk database, then
reads every node back as one Arrow table. Each system runs in a child process of its own so that
its peak resident memory is its own. Figures are wall-clock seconds; ratios are korvel / other.
Run: PYTHONPATH=build/release/python .venv/bin/python bench/parquet_load_bench.py [nodes] [edges]
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import id_array

COMMIT_EVERY = 500_000


def write_inputs(folder: str, nodes: int, edges: int) -> None:
    rng = np.random.default_rng(7)
    k = np.arange(1, nodes + 1)
    pq.write_table(
        pa.table(
            {
                "node_id": id_array(k),
                "name": pa.array([f"person-{i}" for i in range(nodes)]),
                "age": pa.array(rng.integers(18, 90, nodes, dtype=np.int32)),
                "score": pa.array(rng.random(nodes)),
            }
        ),
        f"{folder}/nodes.parquet",
    )
    pq.write_table(
        pa.table(
            {
                "src": id_array(rng.integers(1, nodes + 1, edges)),
                "dst": id_array(rng.integers(1, nodes + 1, edges)),
                "weight": pa.array(rng.random(edges)),
                "since": pa.array(rng.integers(0, 20_000, edges, dtype=np.int64)),
            }
        ),
        f"{folder}/edges.parquet",
    )


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def run_korvel(folder: str, db: str) -> dict:
    import korvel

    c = korvel.Client(f"file://{db}?ns=bench")
    r = {}
    r["load nodes"], n = timed(lambda: (c.load_parquet_nodes("Person", f"{folder}/nodes.parquet", COMMIT_EVERY), c.commit())[0])
    r["load edges"], m = timed(lambda: (c.load_parquet_edges("KNOWS", f"{folder}/edges.parquet", COMMIT_EVERY), c.commit())[0])
    r["scan to arrow"], t = timed(lambda: c.scan_label_arrow("Person"))
    assert t.num_rows == n, (t.num_rows, n)
    r["flush"], _ = timed(c.flush)
    r["scan to arrow, flushed"], t = timed(lambda: c.scan_label_arrow("Person"))
    assert t.num_rows == n
    return r


def run_kuzu(folder: str, db: str) -> dict:
    import kuzu

    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu"))
    conn.execute("CREATE NODE TABLE Person(node_id BLOB, name STRING, age INT32, score DOUBLE, PRIMARY KEY(node_id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight DOUBLE, since INT64)")
    r = {}
    r["load nodes"], _ = timed(lambda: conn.execute(f"COPY Person FROM '{folder}/nodes.parquet'"))
    r["load edges"], _ = timed(lambda: conn.execute(f"COPY KNOWS FROM '{folder}/edges.parquet'"))
    r["scan to arrow"], t = timed(lambda: conn.execute("MATCH (p:Person) RETURN p.*").get_as_arrow())
    assert t.num_rows > 0
    return r


def run_duckdb(folder: str, db: str) -> dict:
    import duckdb

    con = duckdb.connect(f"{db}/duck.db")
    r = {}
    r["load nodes"], _ = timed(lambda: con.execute(f"CREATE TABLE nodes AS SELECT * FROM read_parquet('{folder}/nodes.parquet')"))
    r["load edges"], _ = timed(lambda: con.execute(f"CREATE TABLE edges AS SELECT * FROM read_parquet('{folder}/edges.parquet')"))
    r["scan to arrow"], t = timed(lambda: con.execute("SELECT * FROM nodes").to_arrow_table())
    assert t.num_rows > 0
    return r


RUNNERS = {"korvel": run_korvel, "kuzu": run_kuzu, "duckdb": run_duckdb}


def child(system: str, folder: str) -> None:
    with tempfile.TemporaryDirectory() as db:
        r = RUNNERS[system](folder, db)
    r["peak RSS MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(r))


def main() -> None:
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    edges = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000
    with tempfile.TemporaryDirectory() as folder:
        write_inputs(folder, nodes, edges)
        results = {}
        for system in RUNNERS:
            out = subprocess.run([sys.executable, __file__, "--child", system, folder], capture_output=True, text=True, env=os.environ)
            if out.returncode != 0:
                print(f"{system} failed:\n{out.stderr}", file=sys.stderr)
                continue
            results[system] = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"{nodes:,} nodes, {edges:,} edges; korvel commits every {COMMIT_EVERY:,} rows")
    rows = ["load nodes", "load edges", "scan to arrow", "flush", "scan to arrow, flushed", "peak RSS MiB"]
    others = [s for s in results if s != "korvel"]
    print(f"{'':24}" + "".join(f"{s:>12}" for s in results) + "".join(f"{'korvel/' + s:>15}" for s in others))
    for row in rows:
        line = f"{row:24}"
        for s in results:
            v = results[s].get(row)
            line += f"{v:12.2f}" if v is not None else f"{'-':>12}"
        k = results.get("korvel", {}).get(row)
        for s in others:
            v = results[s].get(row)
            line += f"{k / v:15.2f}" if k is not None and v else f"{'-':>15}"
        print(line)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
