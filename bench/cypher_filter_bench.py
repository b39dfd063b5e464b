"""Filtered aggregations through Cypher: korvel before and after its optimizer, beside kuzu, in one run.
Persons with an age and a city are loaded from Parquet into an on-disk database of each system,
committed and flushed (checkpointed). Then a few filtered aggregations run, each several times;
the figure is the median wall time in milliseconds. Each system runs in a child process of its own.

"Before" is a korvel build whose pipeline runs the lowered plan as it is; point BEFORE_PYTHONPATH at
its `python` folder. Without it only the current build and kuzu run.

Run: PYTHONPATH=build/release/python [BEFORE_PYTHONPATH=...] .venv/bin/python bench/cypher_filter_bench.py [persons]
(default 200,000 persons).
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

CITIES = ["Oslo", "Lima", "Pune", "Rome", "Kyiv", "Baku", "Doha", "Riga"]
REPEAT = 5
timed = functools.partial(bench_support.timed, repeat=REPEAT)
QUERIES = {
    "count age > 60": "MATCH (p:Person) WHERE p.age > 60 RETURN count(*) AS c",
    "avg age, city = Oslo and age < 30": "MATCH (p:Person) WHERE p.city = 'Oslo' AND p.age < 30 RETURN avg(p.age) AS a",
    "count by city, age >= 40": "MATCH (p:Person) WHERE p.age >= 40 RETURN p.city AS city, count(*) AS c ORDER BY city",
    "min/max age, city IN [Lima, Rome]": "MATCH (p:Person) WHERE p.city IN ['Lima', 'Rome'] RETURN min(p.age) AS lo, max(p.age) AS hi",
}


def write_inputs(folder: str, persons: int) -> None:
    rng = np.random.default_rng(7)
    k = np.arange(1, persons + 1, dtype=np.int64)
    raw = np.zeros((persons, 16), dtype=np.uint8)
    raw[:, 8:] = k.astype(">u8").view(np.uint8).reshape(-1, 8)
    ids = pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), persons, [None, pa.py_buffer(raw.tobytes())])
    props = {
        "name": pa.array([f"person-{i}" for i in range(persons)]),
        "age": pa.array(rng.integers(18, 90, persons, dtype=np.int64)),
        "city": pa.array([CITIES[i] for i in rng.integers(0, len(CITIES), persons)]),
    }
    pq.write_table(pa.table({"node_id": ids, **props}), f"{folder}/persons_k.parquet")
    pq.write_table(pa.table({"id": k, **props}), f"{folder}/persons.parquet")


def child_korvel(folder: str, db: str) -> dict:
    import korvel

    c = korvel.Client(f"file://{db}/korvel?ns=bench")
    c.load_parquet_nodes("Person", f"{folder}/persons_k.parquet", 1_000_000)
    c.commit()
    c.flush()
    out = {}
    for name, q in QUERIES.items():
        out[name] = timed(lambda: repr([tuple(r.values()) for r in c.cypher(q).rows()]))
    return out


def child_kuzu(folder: str, db: str) -> dict:
    import kuzu

    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu"))
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, city STRING, PRIMARY KEY(id))")
    conn.execute(f"COPY Person FROM '{folder}/persons.parquet'")
    conn.execute("CHECKPOINT")
    out = {}
    for name, q in QUERIES.items():
        out[name] = timed(lambda: repr([tuple(r) for r in conn.execute(q).get_all()]))
    return out


def main() -> None:
    if len(sys.argv) >= 4 and sys.argv[1] == "--child":
        system, folder, db = sys.argv[2], sys.argv[3], sys.argv[4]
        print(json.dumps((child_korvel if system == "korvel" else child_kuzu)(folder, db)))
        return
    persons = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    base = os.environ.get("BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as folder:
        write_inputs(folder, persons)
        runs = {}
        systems = [("korvel", "korvel", os.environ.get("PYTHONPATH", "")), ("kuzu", "kuzu", os.environ.get("PYTHONPATH", ""))]
        if os.environ.get("BEFORE_PYTHONPATH"):
            systems.insert(0, ("korvel before", "korvel", os.environ["BEFORE_PYTHONPATH"]))
        for label, system, path in systems:
            with tempfile.TemporaryDirectory(dir=base) as db:
                env = dict(os.environ, PYTHONPATH=path)
                done = subprocess.run([sys.executable, __file__, "--child", system, folder, db],
                                      env=env, check=True, capture_output=True, text=True)
                runs[label] = json.loads(done.stdout.strip().splitlines()[-1])
    print(f"{persons:,} persons; median of {REPEAT} runs, ms")
    labels = list(runs)
    print(f"{'query':40}" + "".join(f"{l:>16}" for l in labels) + f"{'korvel/kuzu':>14}"
          + (f"{'after/before':>14}" if "korvel before" in runs else ""))
    for name in QUERIES:
        row = f"{name:40}" + "".join(f"{runs[l][name][0]:16.1f}" for l in labels)
        row += f"{runs['korvel'][name][0] / runs['kuzu'][name][0]:14.2f}"
        if "korvel before" in runs:
            row += f"{runs['korvel'][name][0] / runs['korvel before'][name][0]:14.2f}"
            if runs["korvel"][name][1] != runs["korvel before"][name][1]:
                row += "  ANSWERS DIFFER"
        print(row)
    for name in QUERIES:
        print(f"  {name}: korvel {runs['korvel'][name][1][:80]} | kuzu {runs['kuzu'][name][1][:80]}")


if __name__ == "__main__":
    main()
