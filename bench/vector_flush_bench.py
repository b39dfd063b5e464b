"""A bulk load of wide rows, then a flush, measured by time and by peak resident memory.

Writes N nodes with a 384-float vector and a few small properties to a Parquet file, loads it with
the default settings (commit_every=0) into an on-disk store and flushes (one child process), then
opens the store again and reads back exactly (another): the count, a sample of nodes by id (every
property, the vector bit for bit), and a vector search for a sample vector. Each stage reports its
wall time and the peak resident memory of its process during it (the high-water mark is reset
between stages); what stays resident after the load is the memtable it keeps.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/vector_flush_bench.py [nodes] [dim] [sample]
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import id_array

def vectors(nodes: int, dim: int) -> np.ndarray:
    # Multiples of 1/64 are exact in 32-bit floats and vary enough to compress like real data.
    rng = np.random.default_rng(11)
    return (rng.integers(-4096, 4096, size=(nodes, dim), dtype=np.int32) / 64).astype(np.float32)


def write_input(path: str, nodes: int, dim: int) -> None:
    vec = vectors(nodes, dim)
    k = np.arange(1, nodes + 1)
    table = pa.table(
        {
            "node_id": id_array(k),
            "name": pa.array([f"doc-{i}" for i in range(nodes)]),
            "n": pa.array(np.arange(nodes, dtype=np.int64)),
            "score": pa.array(np.arange(nodes, dtype=np.float64) / 7),
            "vec": pa.FixedSizeListArray.from_arrays(pa.array(vec.reshape(-1)), dim),
        }
    )
    pq.write_table(table, path, row_group_size=50_000)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def rss_mib(field: str) -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def stage(results: dict, name: str, fn):
    reset_peak()
    t0 = time.perf_counter()
    out = fn()
    results[name] = {"seconds": round(time.perf_counter() - t0, 2), "peak RSS MiB": round(rss_mib("VmHWM")),
                     "RSS after MiB": round(rss_mib("VmRSS"))}
    return out


def write(folder: str, nodes: int, dim: int, sample: int) -> dict:
    import korvel

    os.makedirs(f"{folder}/db", exist_ok=True)
    r = {"RSS at start MiB": round(rss_mib("VmRSS"))}
    c = korvel.Client(f"file://{folder}/db?ns=bench")
    stage(r, "load", lambda: c.load_parquet_nodes("Doc", f"{folder}/in.parquet"))
    stage(r, "commit", c.commit)
    stage(r, "flush", c.flush)
    r["table bytes MiB"] = round(
        sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(f"{folder}/db") for f in fs if "sst" in d) / 2**20
    )
    return r


def read(folder: str, nodes: int, dim: int, sample: int) -> dict:
    """In a process of its own, so that its figures are those of a reader of the flushed store."""
    import korvel

    r = {"RSS at start MiB": round(rss_mib("VmRSS"))}
    c = stage(r, "open", lambda: korvel.Client(f"file://{folder}/db?ns=bench"))
    count = stage(r, "count", lambda: c.cypher("MATCH (d:Doc) RETURN count(*) AS n").rows()[0]["n"])
    assert count == nodes, (count, nodes)

    vec = vectors(nodes, dim)
    picks = np.linspace(0, nodes - 1, sample, dtype=np.int64)

    def read_sample():
        for i in picks:
            got = c.lookup_node("Doc", str(uuid.UUID(int=int(i) + 1)))
            p = got["properties"]
            assert p["name"] == f"doc-{i}" and p["n"] == i and p["score"] == i / 7, (i, p)
            assert np.array_equal(np.asarray(p["vec"], dtype=np.float32), vec[i]), i

    stage(r, "point reads", read_sample)
    target = int(picks[sample // 2])
    hits = stage(
        r,
        "vector search",
        lambda: c.cypher(
            "CALL search.vector({label: 'Doc', property: 'vec', query: $q, k: 3}) YIELD node, score "
            "RETURN node.n AS n ORDER BY score DESC",
            {"q": vec[target].tolist()},
        ).rows(),
    )
    assert hits[0]["n"] == target, hits
    return r


PHASES = {"write": write, "read": read}


def main() -> None:
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    sample = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as folder:
        write_input(f"{folder}/in.parquet", nodes, dim)
        r = {}
        for phase in PHASES:
            out = subprocess.run([sys.executable, __file__, "--child", phase, folder, str(nodes), str(dim), str(sample)],
                                 capture_output=True, text=True, env=os.environ)
            if out.returncode != 0:
                print(f"korvel failed in its {phase} phase ({out.returncode}):\n{out.stderr}", file=sys.stderr)
                sys.exit(1)
            got = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{phase}: RSS at start {got.pop('RSS at start MiB')} MiB")
            r.update(got)
    floats_mib = nodes * dim * 4 / 2**20
    print(f"{nodes:,} nodes x {dim}-float vector ({floats_mib:,.0f} MiB of floats); default commit_every; "
          f"{sample} point reads")
    print(f"node table files {r.pop('table bytes MiB')} MiB")
    print(f"{'stage':16}{'seconds':>10}{'peak RSS MiB':>15}{'RSS after MiB':>15}")
    for name, v in r.items():
        print(f"{name:16}{v['seconds']:10.2f}{v['peak RSS MiB']:15}{v['RSS after MiB']:15}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(PHASES[sys.argv[2]](sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))))
    else:
        main()
