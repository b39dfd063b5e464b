"""Cypher over a social network: korvel beside kuzu in one run.

The data set: persons with an age, a gender and a city; cities in states, states in countries; each
person follows about `follows` others. Everything is written to Parquet first and loaded from there
into an on-disk database of each system. korvel answers every query twice: with the data still in
its memtable (committed, not flushed) and after a flush; kuzu answers after a checkpoint.

The queries: filtered aggregations (persons of an age range per city, the ten cities with the most
persons), 1-hop and 2-hop counts from 1,000 random persons, mutual follows (a cycle of two) from
the same persons, and variable-length paths `*1..3` from 20 of them. Each runs REPEAT times; the
figure is the median wall time in milliseconds. Each system runs in a child process of its own.
Every answer is compared with kuzu's. kuzu runs `*1..3` with its default walk semantics (its trail
mode is far slower); walks and trails differ only on paths that repeat an edge, which need a
mutual follow, and the answer check shows whether this data has one on the measured paths.
kuzu gets its start persons through `WHERE a.id IN $ids`: with `UNWIND ... MATCH (a {id: i})` it
is 3-25x slower on these queries and runs out of its buffer pool on `*1..3`. Its buffer pool is
fixed at KUZU_BUFFER_POOL_GIB (default 4), so that it cannot take the machine's whole memory.

Optional extra korvel builds run the same queries beside the current one: point
UNOPTIMIZED_PYTHONPATH at the `python` folder of a build whose pipeline skips the optimizer (to
compare optimizer on and off), BEFORE_PYTHONPATH at an older build.

Run: PYTHONPATH=build/release/python [UNOPTIMIZED_PYTHONPATH=...] [BEFORE_PYTHONPATH=...]
     .venv/bin/python bench/cypher_social_bench.py [persons] [follows]
(default 100,000 persons, 24 follows each). Set BENCH_DIR to put the databases on another disk.
"""

import functools
import json
import os
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

import bench_support
from bench_support import uuid_text, write_edges, write_table

REPEAT = int(os.environ.get("REPEAT", "3"))
timed = functools.partial(bench_support.timed, repeat=REPEAT)
COUNTRIES = 5
STATES_PER_COUNTRY = 6
CITIES_PER_STATE = 4
STARTS = 1_000
PATH_STARTS = 20

# Node ids: persons 1.., cities, states and countries in blocks above them.
CITY_BASE, STATE_BASE, COUNTRY_BASE = 10_000_000, 20_000_000, 30_000_000

# name -> (korvel query, kuzu query); $ids / $path_ids hold korvel's UUID texts or kuzu's keys.
QUERIES = {
    "persons aged 30-39 per city": (
        "MATCH (p:Person) WHERE p.age >= 30 AND p.age < 40 RETURN p.city AS city, count(*) AS n ORDER BY n DESC, city",
        "MATCH (p:Person) WHERE p.age >= 30 AND p.age < 40 RETURN p.city AS city, count(*) AS n ORDER BY n DESC, city",
    ),
    "women over 60 per city, avg age": (
        "MATCH (p:Person) WHERE p.gender = 'F' AND p.age > 60 RETURN p.city AS city, avg(p.age) AS a ORDER BY city",
        "MATCH (p:Person) WHERE p.gender = 'F' AND p.age > 60 RETURN p.city AS city, avg(p.age) AS a ORDER BY city",
    ),
    "top-10 cities by persons": (
        "MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name AS city, count(*) AS n ORDER BY n DESC, city LIMIT 10",
        "MATCH (p:Person)-[:LivesIn]->(c:City) RETURN c.name AS city, count(*) AS n ORDER BY n DESC, city LIMIT 10",
    ),
    "1-hop count from 1,000": (
        "UNWIND $ids AS i MATCH (a:Person {_id: i})-[:FOLLOWS]->(b:Person) RETURN count(*) AS n",
        "MATCH (a:Person)-[:Follows]->(b:Person) WHERE a.id IN $ids RETURN count(*) AS n",
    ),
    "2-hop count from 1,000": (
        "UNWIND $ids AS i MATCH (a:Person {_id: i})-[:FOLLOWS]->(:Person)-[:FOLLOWS]->(c:Person) RETURN count(*) AS n",
        "MATCH (a:Person)-[:Follows]->(:Person)-[:Follows]->(c:Person) WHERE a.id IN $ids RETURN count(*) AS n",
    ),
    "mutual follows from 1,000": (
        "UNWIND $ids AS i MATCH (a:Person {_id: i})-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(a) RETURN count(*) AS n",
        "MATCH (a:Person)-[:Follows]->(b:Person)-[:Follows]->(a) WHERE a.id IN $ids RETURN count(*) AS n",
    ),
    "*1..3 paths from 20": (
        "UNWIND $path_ids AS i MATCH (a:Person {_id: i})-[:FOLLOWS*1..3]->(b:Person) RETURN count(*) AS n",
        "MATCH (a:Person)-[:Follows*1..3]->(b:Person) WHERE a.id IN $path_ids RETURN count(*) AS n",
    ),
}


def write_inputs(folder: str, persons: int, follows: int) -> dict:
    rng = np.random.default_rng(26)
    countries = np.arange(COUNTRY_BASE, COUNTRY_BASE + COUNTRIES, dtype=np.int64)
    states = np.arange(STATE_BASE, STATE_BASE + COUNTRIES * STATES_PER_COUNTRY, dtype=np.int64)
    cities = np.arange(CITY_BASE, CITY_BASE + len(states) * CITIES_PER_STATE, dtype=np.int64)
    city_names = [f"city-{i:03d}" for i in range(len(cities))]
    write_table(folder, "countries", countries, {"name": pa.array([f"country-{i}" for i in range(COUNTRIES)])})
    write_table(folder, "states", states, {"name": pa.array([f"state-{i:02d}" for i in range(len(states))])})
    write_table(folder, "cities", cities, {"name": pa.array(city_names)})
    write_edges(folder, "in_state", cities, np.repeat(states, CITIES_PER_STATE))
    write_edges(folder, "in_country", states, np.repeat(countries, STATES_PER_COUNTRY))

    k = np.arange(1, persons + 1, dtype=np.int64)
    # Skewed city sizes, so that the top ten are well apart.
    weights = 1.0 / np.arange(1, len(cities) + 1) ** 0.8
    rng.shuffle(weights)
    home = rng.choice(len(cities), persons, p=weights / weights.sum())
    write_table(folder, "persons", k, {
        "name": pa.array([f"person-{i}" for i in range(persons)]),
        "age": pa.array(rng.integers(18, 90, persons, dtype=np.int64)),
        "gender": pa.array(np.where(rng.random(persons) < 0.5, "F", "M")),
        "city": pa.array([city_names[c] for c in home]),
    })
    write_edges(folder, "lives_in", k, cities[home])

    src = np.repeat(k, follows)
    dst = rng.integers(1, persons + 1, len(src))
    keep = src != dst
    pairs = np.unique(np.stack([src[keep], dst[keep]], axis=1), axis=0)  # one edge per pair
    write_edges(folder, "follows", pairs[:, 0], pairs[:, 1])

    starts = rng.choice(k, STARTS, replace=False)
    return {"starts": starts.tolist(), "follows": int(len(pairs))}


def child_korvel(folder: str, db: str, starts: list) -> dict:
    import korvel

    c = korvel.Client(f"file://{db}/korvel?ns=bench")
    t0 = time.perf_counter()
    for label, name in [("Country", "countries"), ("State", "states"), ("City", "cities"), ("Person", "persons")]:
        c.load_parquet_nodes(label, f"{folder}/{name}_k.parquet", 1_000_000)
    for edge_type, name in [("IN_STATE", "in_state"), ("IN_COUNTRY", "in_country"), ("LIVES_IN", "lives_in"),
                            ("FOLLOWS", "follows")]:
        c.load_parquet_edges(edge_type, f"{folder}/{name}_k.parquet", 1_000_000)
    c.commit()
    out = {"load s": time.perf_counter() - t0}
    params = {"ids": [uuid_text(s) for s in starts], "path_ids": [uuid_text(s) for s in starts[:PATH_STARTS]]}

    def run_all(state: str) -> None:
        for name, (q, _) in QUERIES.items():
            out[f"{name} | {state}"] = timed(lambda: repr([tuple(r.values()) for r in c.cypher(q, params).rows()]))

    run_all("memtable")
    t0 = time.perf_counter()
    c.flush()
    out["flush s"] = time.perf_counter() - t0
    run_all("flushed")
    return out


def child_kuzu(folder: str, db: str, starts: list) -> dict:
    import kuzu

    pool = int(os.environ.get("KUZU_BUFFER_POOL_GIB", "4")) << 30
    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu", buffer_pool_size=pool))
    t0 = time.perf_counter()
    for table in ["Country", "State", "City"]:
        conn.execute(f"CREATE NODE TABLE {table}(id INT64, name STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, gender STRING, city STRING, PRIMARY KEY(id))")
    for rel, a, b in [("InState", "City", "State"), ("InCountry", "State", "Country"), ("LivesIn", "Person", "City"),
                      ("Follows", "Person", "Person")]:
        conn.execute(f"CREATE REL TABLE {rel}(FROM {a} TO {b})")
    for table, name in [("Country", "countries"), ("State", "states"), ("City", "cities"), ("Person", "persons"),
                        ("InState", "in_state"), ("InCountry", "in_country"), ("LivesIn", "lives_in"),
                        ("Follows", "follows")]:
        conn.execute(f"COPY {table} FROM '{folder}/{name}.parquet'")
    conn.execute("CHECKPOINT")
    out = {"load s": time.perf_counter() - t0}
    params = {"ids": starts, "path_ids": starts[:PATH_STARTS]}
    for name, (_, q) in QUERIES.items():
        used = {k: v for k, v in params.items() if f"${k}" in q}
        try:
            out[f"{name} | flushed"] = timed(lambda: repr([tuple(r) for r in conn.execute(q, used).get_all()]))
        except RuntimeError as failure:  # one query past kuzu's buffer pool must not hide the others
            print(f"kuzu: {name}: {failure}", file=sys.stderr)
    return out


def main() -> None:
    if len(sys.argv) >= 5 and sys.argv[1] == "--child":
        system, folder, db = sys.argv[2], sys.argv[3], sys.argv[4]
        starts = json.loads(open(f"{folder}/starts.json").read())
        print(json.dumps((child_korvel if system == "korvel" else child_kuzu)(folder, db, starts)))
        return
    persons = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    follows = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    base = os.environ.get("BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as folder:
        facts = write_inputs(folder, persons, follows)
        with open(f"{folder}/starts.json", "w") as f:
            json.dump(facts["starts"], f)
        systems = bench_support.compared_systems(("korvel no opt", "UNOPTIMIZED_PYTHONPATH"), ("korvel before", "BEFORE_PYTHONPATH"))
        runs = bench_support.run_children(__file__, systems, folder, base)
    report(runs, persons, facts["follows"])


def report(runs: dict, persons: int, follows: int) -> None:
    print(f"{persons:,} persons, {follows:,} follows; median of {REPEAT} runs, ms")
    labels = list(runs)
    keys = [f"{q} | {s}" for s in ("memtable", "flushed") for q in QUERIES]
    print(f"{'query | data':48}" + "".join(f"{l:>15}" for l in labels) + f"{'korvel/kuzu':>13}")
    for key in keys:
        row = f"{key:48}"
        for l in labels:
            row += f"{runs[l][key][0]:15.1f}" if key in runs[l] else f"{'':>15}"
        kuzu = runs.get("kuzu", {}).get(key.replace("memtable", "flushed"))
        if kuzu and key in runs.get("korvel", {}):
            row += f"{runs['korvel'][key][0] / kuzu[0]:13.1f}"
            if runs["korvel"][key][1] != kuzu[1]:
                row += "  ANSWERS DIFFER"
        for l in labels:
            if l.startswith("korvel ") and key in runs[l] and runs[l][key][1] != runs["korvel"][key][1]:
                row += f"  {l}: ANSWER DIFFERS"
        print(row)
    for l in labels:
        print(f"  {l}: load {runs[l]['load s']:.1f} s" + (f", flush {runs[l]['flush s']:.1f} s" if "flush s" in runs[l] else ""))
    for q in QUERIES:
        key = f"{q} | flushed"
        print(f"  {q}: " + " | ".join(f"{l} {runs[l][key][1][:60]}" for l in labels if key in runs[l]))


if __name__ == "__main__":
    main()
