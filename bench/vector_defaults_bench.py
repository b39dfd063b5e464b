"""Vector top-10 at the client's default settings, beside numpy's brute force on the same matrix.

Builds (once, in a folder that is kept for later runs) a flushed on-disk store of N nodes, each with a
float vector and a few small properties, and the same vectors as a .npy file. Then, each in a fresh
process of its own:
- korvel: open the store with no settings at all, then the first search after the open and the warm
  searches (median), with the resident memory after the open and the peak above it;
- numpy: load the matrix and answer each query by a matrix product, the row norms for cosine, and an
  argpartition of the scores.
The top-10 ids of both are compared query by query.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/vector_defaults_bench.py
         [--nodes 500000] [--dim 384] [--dir /tmp/vec_bench] [--queries 7] [--rebuild]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import id_array

CHUNK = 100_000
SEARCH = ("CALL search.vector({label: 'Doc', property: 'vec', query: $q, metric: $m, k: 10}) "
          "YIELD node, score RETURN node._id AS id, score")


def number_of(node_id: str) -> int:
    return int(node_id.replace("-", ""), 16) - 1


def status_mib(field: str) -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def build(folder: str, nodes: int, dim: int) -> None:
    import korvel

    rng = np.random.default_rng(7)
    matrix = rng.standard_normal((nodes, dim), dtype=np.float32)
    np.save(f"{folder}/matrix.npy", matrix)
    client = korvel.Client(f"file://{folder}/db?ns=v")
    for start in range(0, nodes, CHUNK):
        stop = min(start + CHUNK, nodes)
        path = f"{folder}/chunk.parquet"
        n = np.arange(start, stop)
        pq.write_table(pa.table({
            "node_id": id_array(n + 1),
            "name": pa.array([f"doc-{i}" for i in n]),
            "n": pa.array(n, type=pa.int64()),
            "vec": pa.FixedSizeListArray.from_arrays(pa.array(matrix[start:stop].reshape(-1)), dim),
        }), path)
        client.load_parquet_nodes("Doc", path, 0)
        client.commit()
        os.remove(path)
    client.flush()


def queries(dim: int, count: int) -> np.ndarray:
    return np.random.default_rng(11).standard_normal((count, dim), dtype=np.float32)


def korvel_child(folder: str, dim: int, count: int, metric: str) -> dict:
    import korvel

    qs = queries(dim, count)
    reset_peak()
    started = time.perf_counter()
    client = korvel.Client(f"file://{folder}/db?ns=v")
    opened = time.perf_counter() - started
    at_open = status_mib("VmRSS")
    reset_peak()
    times, tops = [], []
    for q in qs:
        started = time.perf_counter()
        rows = client.cypher(SEARCH, {"q": q.tolist(), "m": metric}).rows()
        times.append(time.perf_counter() - started)
        tops.append([number_of(r["id"]) for r in rows])
    return {"open s": opened, "rss after open": at_open, "peak": status_mib("VmHWM"), "first": times[0],
            "warm": statistics.median(times[1:]), "tops": tops}


def numpy_child(folder: str, dim: int, count: int, metric: str) -> dict:
    qs = queries(dim, count)
    matrix = np.load(f"{folder}/matrix.npy")
    at_open = status_mib("VmRSS")
    reset_peak()
    times, tops = [], []
    for q in qs:
        started = time.perf_counter()
        scores = matrix @ q
        if metric == "cosine":
            scores = scores / (np.sqrt(np.einsum("ij,ij->i", matrix, matrix)) * np.sqrt(q @ q))
        top = np.argpartition(-scores, 10)[:10]
        top = top[np.argsort(-scores[top])]
        times.append(time.perf_counter() - started)
        tops.append(top.tolist())
    return {"rss after open": at_open, "peak": status_mib("VmHWM"), "first": times[0],
            "warm": statistics.median(times[1:]), "tops": tops}


CHILDREN = {"korvel": korvel_child, "numpy": numpy_child}


def run_child(name: str, args) -> dict:
    out = subprocess.run([sys.executable, __file__, "--child", name, args.dir, str(args.dim), str(args.queries),
                          args.metric], capture_output=True, text=True, env=os.environ)
    if out.returncode != 0:
        sys.exit(f"{name} failed ({out.returncode}):\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=500_000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--dir", default="/tmp/vec_bench")
    p.add_argument("--queries", type=int, default=7)
    p.add_argument("--metric", default="cosine", choices=["cosine", "dot", "euclidean"])
    p.add_argument("--rebuild", action="store_true")
    args = p.parse_args()
    marker = f"{args.dir}/built-{args.nodes}x{args.dim}"
    if args.rebuild or not os.path.exists(marker):
        subprocess.run(["rm", "-rf", args.dir], check=True)
        os.makedirs(args.dir)
        started = time.perf_counter()
        build(args.dir, args.nodes, args.dim)
        open(marker, "w").close()
        print(f"built {args.nodes:,} x {args.dim} in {time.perf_counter() - started:.0f} s under {args.dir}")
    ours, theirs = run_child("korvel", args), run_child("numpy", args)
    shared = sum(len(set(a) & set(b)) for a, b in zip(ours["tops"], theirs["tops"]))
    print(f"{args.nodes:,} x {args.dim}, top-10 {args.metric}, {args.queries} queries, default settings; "
          f"{shared}/{10 * args.queries} ids shared with numpy; korvel open {ours['open s']:.2f} s")
    print(f"{'':8}{'first ms':>10}{'warm ms':>10}{'RSS after open MiB':>20}{'peak above MiB':>16}")
    for name, r in (("korvel", ours), ("numpy", theirs)):
        print(f"{name:8}{r['first'] * 1000:10.1f}{r['warm'] * 1000:10.1f}{r['rss after open']:20.0f}"
              f"{r['peak'] - r['rss after open']:16.0f}")
    print(f"warm ratio korvel/numpy {ours['warm'] / theirs['warm']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(CHILDREN[sys.argv[2]](sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])))
    else:
        main()
