"""Parquet bulk load of a social graph, phase by phase: wall, CPU and resident memory.

Loads `persons` Person nodes and `follows` FOLLOWS edges from Parquet (committing every
COMMIT_EVERY rows, as the social benchmark does), commits, flushes, and reports each phase's
wall-clock and CPU seconds, the resident memory after it, and the process's peak. The input files
are written once under BENCH_DIR and reused. With `--kuzu`, kuzu's COPY of the same data in a
child process for comparison.
Run: PYTHONPATH=build/release/python .venv/bin/python bench/bulk_load_bench.py [persons] [follows] [--kuzu]
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

# numpy's BLAS threads would otherwise spin beside the load and count in its CPU time.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import cpu_s, id_array, rss_mib

COMMIT_EVERY = 1_000_000


def inputs(folder: str, persons: int, follows: int) -> tuple[str, str, str, str]:
    names = [f"{folder}/{kind}_{persons}_{follows}.parquet" for kind in ("persons_k", "follows_k", "persons", "follows")]
    if all(os.path.exists(n) for n in names):
        return tuple(names)
    rng = np.random.default_rng(7)
    k = np.arange(1, persons + 1, dtype=np.int64)
    props = {
        "name": pa.array([f"person-{i}" for i in range(persons)]),
        "age": pa.array(rng.integers(18, 90, persons, dtype=np.int32)),
        "score": pa.array(rng.random(persons)),
    }
    pq.write_table(pa.table({"node_id": id_array(k), **props}), names[0])
    pq.write_table(pa.table({"id": k, **props}), names[2])
    src = rng.integers(1, persons + 1, follows)
    dst = rng.integers(1, persons + 1, follows)
    keep = src != dst
    pairs = np.unique(np.stack([src[keep], dst[keep]], axis=1), axis=0)
    src, dst = pairs[:, 0], pairs[:, 1]
    order = rng.permutation(len(src))  # file order unrelated to key order
    src, dst = src[order], dst[order]
    since = rng.integers(0, 20_000, len(src), dtype=np.int64)
    pq.write_table(pa.table({"src": id_array(src), "dst": id_array(dst), "since": since}), names[1])
    pq.write_table(pa.table({"src": src, "dst": dst, "since": since}), names[3])
    return tuple(names)


def phase(results: dict, name: str, fn) -> None:
    t0, c0 = time.perf_counter(), cpu_s()
    fn()
    results[name] = {"wall s": time.perf_counter() - t0, "cpu s": cpu_s() - c0, "rss after MiB": rss_mib()}


def run_korvel(persons_path: str, follows_path: str, db: str) -> dict:
    import korvel

    c = korvel.Client(f"file://{db}/korvel?ns=bench")
    r = {}
    phase(r, "load nodes", lambda: (c.load_parquet_nodes("Person", persons_path, COMMIT_EVERY), c.commit()))
    phase(r, "load edges", lambda: (c.load_parquet_edges("FOLLOWS", follows_path, COMMIT_EVERY), c.commit()))
    phase(r, "flush", c.flush)
    return r


def run_kuzu(persons_path: str, follows_path: str, db: str) -> dict:
    import kuzu

    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu"))
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT32, score DOUBLE, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person, since INT64)")
    r = {}
    phase(r, "load nodes", lambda: conn.execute(f"COPY Person FROM '{persons_path}'"))
    phase(r, "load edges", lambda: conn.execute(f"COPY FOLLOWS FROM '{follows_path}'"))
    phase(r, "flush", lambda: conn.execute("CHECKPOINT"))
    return r


def child(system: str, persons_path: str, follows_path: str, folder: str) -> None:
    with tempfile.TemporaryDirectory(dir=folder) as db:
        r = {"korvel": run_korvel, "kuzu": run_kuzu}[system](persons_path, follows_path, db)
    r["peak RSS MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(r))


def main() -> None:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    persons = int(args[0]) if args else 200_000
    follows = int(args[1]) if len(args) > 1 else 10 * persons
    folder = os.environ.get("BENCH_DIR", tempfile.gettempdir())
    os.makedirs(folder, exist_ok=True)
    pk, fk, p, f = inputs(folder, persons, follows)
    systems = {"korvel": (pk, fk)}
    if "--kuzu" in sys.argv:
        systems["kuzu"] = (p, f)
    print(f"{persons:,} persons, {follows:,} follows drawn; korvel commits every {COMMIT_EVERY:,} rows")
    for system, (a, b) in systems.items():
        out = subprocess.run([sys.executable, __file__, "--child", system, a, b, folder], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{system} failed:\n{out.stderr}", file=sys.stderr)
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        total_wall = sum(v["wall s"] for v in r.values() if isinstance(v, dict))
        total_cpu = sum(v["cpu s"] for v in r.values() if isinstance(v, dict))
        print(f"{system}: total {total_wall:.2f} s wall, {total_cpu:.2f} s CPU, peak RSS {r['peak RSS MiB']:.0f} MiB")
        for name, v in r.items():
            if isinstance(v, dict):
                print(f"  {name:12} {v['wall s']:8.2f} s wall {v['cpu s']:8.2f} s CPU {v['rss after MiB']:8.0f} MiB after")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:6])
    else:
        main()
