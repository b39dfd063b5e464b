"""Label scans of flushed persons: `Client.scan_label_arrow`, `Client.scan_label` and a Cyphercount over a filtered scan, beside kuzu's `get_as_arrow` of the same columns.

Persons with a name, an age, a city and a score are loaded from Parquet into an on-disk database
of each system, committed and flushed (checkpointed); each figure is the median wall time of a few
runs. Each system runs in a child process of its own.

Run: PYTHONPATH=build/release/python BENCH_DIR=... .venv/bin/python bench/scan_label_bench.py [persons]
(default 100,000 persons). KORVEL_ONLY=1 skips kuzu (for profiling).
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
REPEAT = int(os.environ.get("REPEAT", "5"))
timed = functools.partial(bench_support.timed, repeat=REPEAT)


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
        "score": pa.array(rng.random(persons)),
    }
    pq.write_table(pa.table({"node_id": ids, **props}), f"{folder}/persons_k.parquet")
    pq.write_table(pa.table({"id": k, **props}), f"{folder}/persons.parquet")


def child_korvel(folder: str, db: str) -> dict:
    import korvel

    c = korvel.Client(f"file://{db}/korvel?ns=bench")
    c.load_parquet_nodes("Person", f"{folder}/persons_k.parquet", 1_000_000)
    c.commit()
    c.flush()
    return {
        "scan_label_arrow": timed(lambda: c.scan_label_arrow("Person").num_rows),
        "scan_label": timed(lambda: len(c.scan_label("Person"))),
        "count age > 60": timed(lambda: c.cypher("MATCH (p:Person) WHERE p.age > 60 RETURN count(*) AS c").rows()[0]["c"]),
    }


def child_kuzu(folder: str, db: str) -> dict:
    import kuzu

    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu"))
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, city STRING, score DOUBLE, PRIMARY KEY(id))")
    conn.execute(f"COPY Person FROM '{folder}/persons.parquet'")
    conn.execute("CHECKPOINT")
    q = "MATCH (p:Person) RETURN p.id, p.name, p.age, p.city, p.score"
    return {
        "scan_label_arrow": timed(lambda: conn.execute(q).get_as_arrow().num_rows),
        "count age > 60": timed(lambda: conn.execute("MATCH (p:Person) WHERE p.age > 60 RETURN count(*)").get_all()[0][0]),
    }


def main() -> None:
    if len(sys.argv) >= 4 and sys.argv[1] == "--child":
        system, folder, db = sys.argv[2], sys.argv[3], sys.argv[4]
        print(json.dumps((child_korvel if system == "korvel" else child_kuzu)(folder, db)))
        return
    persons = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    base = os.environ.get("BENCH_DIR")
    systems = ["korvel"] if os.environ.get("KORVEL_ONLY") else ["korvel", "kuzu"]
    with tempfile.TemporaryDirectory(dir=base) as folder:
        write_inputs(folder, persons)
        runs = {}
        for system in systems:
            with tempfile.TemporaryDirectory(dir=base) as db:
                done = subprocess.run([sys.executable, __file__, "--child", system, folder, db],
                                      check=True, capture_output=True, text=True)
                runs[system] = json.loads(done.stdout.strip().splitlines()[-1])
    print(f"{persons:,} persons; median of {REPEAT} runs, ms")
    for name in runs["korvel"]:
        row = f"{name:20}" + "".join(f"{s:>8} {runs[s][name][0]:10.1f}" for s in systems if name in runs[s])
        if "kuzu" in runs and name in runs["kuzu"]:
            row += f"   korvel/kuzu {runs['korvel'][name][0] / runs['kuzu'][name][0]:.2f}"
        print(row)


if __name__ == "__main__":
    main()
