"""Multi-hop pattern counts through Cypher: korvel on its row executor and on its factorised one(KORVEL_FACTORIZE=1), beside kuzu, in one run.

Persons following `follows` others each, chosen uniformly (no self-follows, one edge per pair),
are loaded from Parquet into an on-disk database of each system, committed and flushed
(checkpointed). Then 2-hop and 3-hop path counts and the most followed persons run, each several
times; the figure is the median wall time in milliseconds. Each system runs in a child process of
its own. The 3-hop count of korvel walks trails (no edge twice in a path), so it may stay a little
below kuzu's where two persons follow each other.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/cypher_expand_bench.py [persons] [follows]
(default 20,000 persons, 5 follows each). Set BENCH_DIR to put the databases on another disk.

One run at the defaults (shared 8-core machine), median ms:
  2-hop count      row 6,130   factorised 4,129   kuzu 4.0    factorised/row 0.67
  3-hop count      row 36,335  factorised 18,374  kuzu 63.8   factorised/row 0.51
  top-followed     row 814     factorised 561     kuzu 31.3   factorised/row 0.69
Both korvel executors spend most of their time in per-edge node and edge reads, not in the rows.
"""

import functools
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import bench_support
from bench_support import id_array

REPEAT = 3
timed = functools.partial(bench_support.timed, repeat=REPEAT)
QUERIES = {
    "2-hop count": "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person) RETURN count(*) AS n",
    "3-hop count": "MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(c:Person)-[:FOLLOWS]->(d:Person) "
                   "RETURN count(*) AS n",
    "top-followed": "MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN b.name AS name, count(*) AS n "
                    "ORDER BY n DESC, name LIMIT 10",
}


def write_inputs(folder: str, persons: int, follows: int) -> None:
    """Two copies of each file: korvel's with 16-byte ids, kuzu's with integer keys."""
    rng = np.random.default_rng(11)
    k = np.arange(1, persons + 1, dtype=np.int64)
    names = pa.array([f"person-{i:07d}" for i in range(persons)])
    pq.write_table(pa.table({"node_id": id_array(k), "name": names}), f"{folder}/persons_k.parquet")
    pq.write_table(pa.table({"id": k, "name": names}), f"{folder}/persons.parquet")
    src = np.repeat(k, follows)
    dst = rng.integers(1, persons + 1, len(src))
    keep = src != dst
    pairs = np.unique(np.stack([src[keep], dst[keep]], axis=1), axis=0)
    src, dst = pairs[:, 0], pairs[:, 1]
    pq.write_table(pa.table({"src": id_array(src), "dst": id_array(dst)}), f"{folder}/follows_k.parquet")
    pq.write_table(pa.table({"src": src, "dst": dst}), f"{folder}/follows.parquet")


def child_korvel(folder: str, db: str) -> dict:
    import korvel

    c = korvel.Client(f"file://{db}/korvel?ns=bench")
    c.load_parquet_nodes("Person", f"{folder}/persons_k.parquet", 1_000_000)
    c.load_parquet_edges("FOLLOWS", f"{folder}/follows_k.parquet", 1_000_000)
    c.commit()
    c.flush()
    out = {}
    for mode, switch in [("korvel", "0"), ("korvel factorised", "1")]:
        # The switch is read at every query.
        os.environ["KORVEL_FACTORIZE"] = switch
        out[mode] = {name: timed(lambda: repr([tuple(r.values()) for r in c.cypher(q).rows()]))
                     for name, q in QUERIES.items()}
    return out


def child_kuzu(folder: str, db: str) -> dict:
    import kuzu

    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu"))
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person)")
    conn.execute(f"COPY Person FROM '{folder}/persons.parquet'")
    conn.execute(f"COPY FOLLOWS FROM '{folder}/follows.parquet'")
    conn.execute("CHECKPOINT")
    return {"kuzu": {name: timed(lambda: repr([tuple(r) for r in conn.execute(q).get_all()]))
                     for name, q in QUERIES.items()}}


def main() -> None:
    if len(sys.argv) >= 4 and sys.argv[1] == "--child":
        system, folder, db = sys.argv[2], sys.argv[3], sys.argv[4]
        print(json.dumps((child_korvel if system == "korvel" else child_kuzu)(folder, db)))
        return
    persons = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    follows = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    base = os.environ.get("BENCH_DIR")
    runs = {}
    with tempfile.TemporaryDirectory(dir=base) as folder:
        write_inputs(folder, persons, follows)
        for system in ["korvel", "kuzu"]:
            with tempfile.TemporaryDirectory(dir=base) as db:
                done = subprocess.run([sys.executable, __file__, "--child", system, folder, db],
                                      env=dict(os.environ), check=True, capture_output=True, text=True)
                runs.update(json.loads(done.stdout.strip().splitlines()[-1]))
    print(f"{persons:,} persons, {follows} follows each; median of {REPEAT} runs, ms")
    labels = list(runs)
    print(f"{'query':16}" + "".join(f"{l:>20}" for l in labels)
          + f"{'row/kuzu':>12}{'fact/kuzu':>12}{'fact/row':>12}")
    for name in QUERIES:
        row_ms, fact_ms, kuzu_ms = (runs[l][name][0] for l in ["korvel", "korvel factorised", "kuzu"])
        line = f"{name:16}" + "".join(f"{runs[l][name][0]:20.1f}" for l in labels)
        line += f"{row_ms / kuzu_ms:12.2f}{fact_ms / kuzu_ms:12.2f}{fact_ms / row_ms:12.2f}"
        if runs["korvel"][name][1] != runs["korvel factorised"][name][1]:
            line += "  KORVEL ANSWERS DIFFER"
        print(line)
    for name in QUERIES:
        print(f"  {name}: korvel {runs['korvel'][name][1][:70]} | kuzu {runs['kuzu'][name][1][:70]}")


if __name__ == "__main__":
    main()
