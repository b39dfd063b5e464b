"""Joins and existential filters through Cypher: korvel before and after its join passes, beside kuzu.
Persons (with an age and the name of their city), cities (with a size) and FOLLOWS edges between
persons are loaded from Parquet into an on-disk database of each system, committed and flushed
(checkpointed). Then a few queries run, each several times; the figure is the median wall time in
milliseconds. Each system runs in a child process of its own.

The join queries name two node sets and an equality between them: without the join passes korvel
runs them as a filtered cross product, so keep the sizes modest (the "before" side is quadratic).

"Before" is a korvel build without the statistics-driven passes (hash-join introduction, side
selection, decorrelation); point BEFORE_PYTHONPATH at its `python` folder. Without it only the
current build and kuzu run.

Run: PYTHONPATH=build/release/python [BEFORE_PYTHONPATH=...] .venv/bin/python bench/cypher_join_bench.py
[persons] [cities] [follows] (default 4,000 persons, 40 cities, 8 follows each).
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

REPEAT = 5
timed = functools.partial(bench_support.timed, repeat=REPEAT)
QUERIES = {
    "persons x cities on city name": "MATCH (p:Person), (c:City) WHERE p.city = c.name AND c.size > 5 "
    "RETURN count(*) AS n",
    "same city, a follows b (a older than 84)": "MATCH (a:Person), (b:Person) WHERE a.age > 84 AND a.city = b.city "
    "AND EXISTS { MATCH (a)-[:FOLLOWS]->(b) } RETURN count(*) AS n",
    "same city, following each other": "MATCH (a:Person), (b:Person) WHERE a.age > 84 AND a.city = b.city "
    "AND EXISTS { MATCH (a)-[:FOLLOWS]->(b) } AND EXISTS { MATCH (b)-[:FOLLOWS]->(a) } RETURN count(*) AS n",
    "EXISTS: follows someone over 80": "MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:FOLLOWS]->(q:Person) "
    "WHERE q.age > 80 } RETURN count(*) AS n",
    "NOT EXISTS: no follower from city c7": "MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)<-[:FOLLOWS]-(q:Person) "
    "WHERE q.city = 'c7' } RETURN count(*) AS n",
}


def write_inputs(folder: str, persons: int, cities: int, follows: int) -> None:
    """Two copies of each file: korvel's with 16-byte ids, kuzu's with integer keys."""
    rng = np.random.default_rng(7)
    k = np.arange(1, persons + 1, dtype=np.int64)
    people = {
        "age": pa.array(rng.integers(18, 90, persons, dtype=np.int64)),
        "city": pa.array([f"c{i}" for i in rng.integers(0, cities, persons)]),
    }
    pq.write_table(pa.table({"node_id": id_array(k), **people}), f"{folder}/persons_k.parquet")
    pq.write_table(pa.table({"id": k, **people}), f"{folder}/persons.parquet")
    ck = np.arange(persons + 1, persons + cities + 1, dtype=np.int64)
    places = {"name": pa.array([f"c{i}" for i in range(cities)]),
              "size": pa.array(rng.integers(0, 10, cities, dtype=np.int64))}
    pq.write_table(pa.table({"node_id": id_array(ck), **places}), f"{folder}/cities_k.parquet")
    pq.write_table(pa.table({"id": ck, **places}), f"{folder}/cities.parquet")
    src = np.repeat(k, follows)
    dst = rng.integers(1, persons + 1, len(src))
    keep = src != dst
    pairs = np.unique(np.stack([src[keep], dst[keep]], axis=1), axis=0)  # one edge per pair
    src, dst = pairs[:, 0], pairs[:, 1]
    pq.write_table(pa.table({"src": id_array(src), "dst": id_array(dst)}), f"{folder}/follows_k.parquet")
    pq.write_table(pa.table({"src": src, "dst": dst}), f"{folder}/follows.parquet")


def child_korvel(folder: str, db: str) -> dict:
    import korvel

    c = korvel.Client(f"file://{db}/korvel?ns=bench")
    c.load_parquet_nodes("Person", f"{folder}/persons_k.parquet", 1_000_000)
    c.load_parquet_nodes("City", f"{folder}/cities_k.parquet", 1_000_000)
    c.load_parquet_edges("FOLLOWS", f"{folder}/follows_k.parquet", 1_000_000)
    c.commit()
    c.flush()
    out = {}
    for name, q in QUERIES.items():
        out[name] = timed(lambda: repr([tuple(r.values()) for r in c.cypher(q).rows()]))
    return out


def child_kuzu(folder: str, db: str) -> dict:
    import kuzu

    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu"))
    conn.execute("CREATE NODE TABLE Person(id INT64, age INT64, city STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE City(id INT64, name STRING, size INT64, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person)")
    conn.execute(f"COPY Person FROM '{folder}/persons.parquet'")
    conn.execute(f"COPY City FROM '{folder}/cities.parquet'")
    conn.execute(f"COPY FOLLOWS FROM '{folder}/follows.parquet'")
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
    persons = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000
    cities = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    follows = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    base = os.environ.get("BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as folder:
        write_inputs(folder, persons, cities, follows)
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
    print(f"{persons:,} persons, {cities} cities, {follows} follows each; median of {REPEAT} runs, ms")
    labels = list(runs)
    print(f"{'query':44}" + "".join(f"{l:>15}" for l in labels) + f"{'korvel/kuzu':>13}"
          + (f"{'after/before':>14}" if "korvel before" in runs else ""))
    for name in QUERIES:
        row = f"{name:44}" + "".join(f"{runs[l][name][0]:15.1f}" for l in labels)
        row += f"{runs['korvel'][name][0] / runs['kuzu'][name][0]:13.2f}"
        if "korvel before" in runs:
            row += f"{runs['korvel'][name][0] / runs['korvel before'][name][0]:14.2f}"
            if runs["korvel"][name][1] != runs["korvel before"][name][1]:
                row += "  ANSWERS DIFFER"
        if runs["korvel"][name][1] != runs["kuzu"][name][1]:
            row += "  KUZU DIFFERS"
        print(row)
    for name in QUERIES:
        print(f"  {name}: korvel {runs['korvel'][name][1][:60]} | kuzu {runs['kuzu'][name][1][:60]}")


if __name__ == "__main__":
    main()
