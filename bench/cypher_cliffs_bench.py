"""Query shapes that once fell off a cliff on a flights-like graph: korvel beside kuzu in one run.

The data set is synthetic and generated here: Airline(code) 16, Airport(faa, alt) 1,462 (about
one in ten altitudes null), Plane(tailnum) 3,322 and Flight(n) 336,776, each flight with an edge
OPERATED_BY to an airline, ORIGIN and DEST to an airport and FLOWN_WITH to a plane. About one
plane in eight flies no flight. It is written to Parquet and loaded into an on-disk database of
each system; korvel's Plane.tailnum carries a unique constraint, Airport.faa an index.

The queries:
  cart3        a count over the cartesian product of three label scans;
  cart_filter  a count of a nullable property over a product with a filter on one component;
  cart_group   a count over a product grouped by one component's property;
  anti_pattern a negated pattern predicate (kuzu: NOT EXISTS);
  anti_exists  the same as NOT EXISTS { ... };
  opt_unwind   UNWIND of 1,000 keys (half of them absent) then OPTIONAL MATCH on the unique key;
  opt_with     the same after a WITH that binds the key;
  opt_index    OPTIONAL MATCH after UNWIND on an indexed (not unique) property;
  match_unwind the MATCH form of opt_unwind, for comparison.

korvel answers in four configurations: memtable (committed, not flushed) and flushed, each with
the row executor and with KORVEL_FACTORIZE=1; kuzu after a checkpoint. Per query: one warm-up run,
then the median of RUNS (default 3) timed runs in milliseconds, and the process's peak resident
memory. Each query runs in a child process of its own, under an address-space cap of
KORVEL_AS_GIB (default 5) for korvel and a TIMEOUT_S (default 120) for warm-up and runs together.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/cypher_cliffs_bench.py
BENCH_DIR puts the databases elsewhere; BENCH_CONFIGS (mem-row,mem-fact,flushed-row,flushed-fact,
kuzu) and BENCH_QUERIES pick subsets.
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

from bench_support import write_edges, write_table

RUNS = int(os.environ.get("RUNS", "3"))
TIMEOUT_S = float(os.environ.get("TIMEOUT_S", "120"))
KORVEL_AS_GIB = float(os.environ.get("KORVEL_AS_GIB", "5"))

AIRLINES, AIRPORTS, PLANES, FLIGHTS = 16, 1_462, 3_322, 336_776
AIRLINE_BASE, AIRPORT_BASE, PLANE_BASE, FLIGHT_BASE = 1_000_000, 2_000_000, 3_000_000, 10_000_000

KEYS = [f"N{i:05d}" for i in range(0, 2 * PLANES, 2)][:500] + [f"X{i:05d}" for i in range(500)]
PARAMS = {"rows": [{"t": k} for k in KEYS], "keys": [{"faa": f"A{i:04d}"} for i in range(0, 2000, 2)]}

# name -> (korvel query, kuzu query or None when kuzu does not take it)
NOT_FLOWN_KUZU = "MATCH (p:Plane) WHERE NOT EXISTS { MATCH (p)<-[:FLOWN_WITH]-() } RETURN count(p) AS n"
QUERIES = {
    "cart3": ("MATCH (a:Airport), (b:Airport), (c:Airport) RETURN count(*) AS n",) * 2,
    "cart_filter": ("MATCH (a:Airport), (b:Airport) WHERE a.alt > 1000 RETURN count(b.alt) AS n",) * 2,
    "cart_group": ("MATCH (l:Airline), (a:Airport), (b:Airport) RETURN l.code AS code, count(*) AS n ORDER BY code",) * 2,
    "anti_pattern": ("MATCH (p:Plane) WHERE NOT (p)<-[:FLOWN_WITH]-() RETURN count(p) AS n", NOT_FLOWN_KUZU),
    "anti_exists": ("MATCH (p:Plane) WHERE NOT EXISTS { (p)<-[:FLOWN_WITH]-() } RETURN count(p) AS n", NOT_FLOWN_KUZU),
    "opt_unwind": ("UNWIND $rows AS r OPTIONAL MATCH (p:Plane {tailnum: r.t}) RETURN count(p) AS n",) * 2,
    "opt_with": ("UNWIND $rows AS r WITH r.t AS k OPTIONAL MATCH (p:Plane) WHERE p.tailnum = k "
                 "RETURN count(p) AS n",) * 2,
    "opt_index": ("UNWIND $keys AS r OPTIONAL MATCH (a:Airport {faa: r.faa}) RETURN count(a.alt) AS n",) * 2,
    "match_unwind": ("UNWIND $rows AS r MATCH (p:Plane {tailnum: r.t}) RETURN count(p) AS n",) * 2,
}

NODE_TABLES = [("Airline", "airlines"), ("Airport", "airports"), ("Plane", "planes"), ("Flight", "flights")]
EDGE_TABLES = [("OPERATED_BY", "operated_by", "Flight", "Airline"), ("ORIGIN", "origin", "Flight", "Airport"),
               ("DEST", "dest", "Flight", "Airport"), ("FLOWN_WITH", "flown_with", "Flight", "Plane")]


def write_inputs(folder: str) -> None:
    rng = np.random.default_rng(47)
    airline = np.arange(AIRLINE_BASE, AIRLINE_BASE + AIRLINES, dtype=np.int64)
    airport = np.arange(AIRPORT_BASE, AIRPORT_BASE + AIRPORTS, dtype=np.int64)
    plane = np.arange(PLANE_BASE, PLANE_BASE + PLANES, dtype=np.int64)
    flight = np.arange(FLIGHT_BASE, FLIGHT_BASE + FLIGHTS, dtype=np.int64)
    write_table(folder, "airlines", airline, {"code": pa.array([f"L{i:02d}" for i in range(AIRLINES)])})
    alt = rng.integers(0, 3000, AIRPORTS)
    write_table(folder, "airports", airport, {
        "faa": pa.array([f"A{i:04d}" for i in range(AIRPORTS)]),
        "alt": pa.array(alt, mask=rng.random(AIRPORTS) < 0.1),
    })
    write_table(folder, "planes", plane, {"tailnum": pa.array([f"N{2 * i:05d}" for i in range(PLANES)])})
    write_table(folder, "flights", flight, {"n": pa.array(np.arange(FLIGHTS, dtype=np.int64))})
    flying = plane[rng.random(PLANES) >= 0.125]
    write_edges(folder, "operated_by", flight, airline[rng.integers(0, AIRLINES, FLIGHTS)])
    write_edges(folder, "origin", flight, airport[rng.integers(0, AIRPORTS, FLIGHTS)])
    write_edges(folder, "dest", flight, airport[rng.integers(0, AIRPORTS, FLIGHTS)])
    write_edges(folder, "flown_with", flight, flying[rng.integers(0, len(flying), FLIGHTS)])


def emit(record: dict) -> None:
    print(json.dumps(record), flush=True)


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(run, query: str) -> dict:
    answer = run(query)  # warm-up
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        answer = run(query)
        times.append((time.perf_counter() - start) * 1000)
    return {"ms": statistics.median(times), "answer": repr(answer), "peak MiB": peak_rss_mib()}


def child_load_korvel(folder: str, db: str) -> None:
    import korvel

    c = korvel.Client(f"file://{db}?ns=bench")
    c.cypher("CREATE CONSTRAINT FOR (p:Plane) REQUIRE p.tailnum IS UNIQUE")
    c.cypher("CREATE INDEX FOR (a:Airport) ON (a.faa)")
    for label, name in NODE_TABLES:
        c.load_parquet_nodes(label, f"{folder}/{name}_k.parquet", 1_000_000)
    for edge_type, name, _, _ in EDGE_TABLES:
        c.load_parquet_edges(edge_type, f"{folder}/{name}_k.parquet", 1_000_000)
    c.commit()
    emit({})


def child_flush_korvel(db: str) -> None:
    import korvel

    korvel.Client(f"file://{db}?ns=bench").flush()
    emit({})


def child_query_korvel(db: str, name: str) -> None:
    import korvel

    cap = int(KORVEL_AS_GIB * (1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    c = korvel.Client(f"file://{db}?ns=bench")
    emit(timed(lambda q: [list(r.values()) for r in c.cypher(q, PARAMS).rows()], QUERIES[name][0]))


def kuzu_connection(db: str):
    import kuzu

    return kuzu.Connection(kuzu.Database(db, buffer_pool_size=2 << 30))


def child_load_kuzu(folder: str, db: str) -> None:
    conn = kuzu_connection(db)
    conn.execute("CREATE NODE TABLE Airline(id INT64, code STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Airport(id INT64, faa STRING, alt INT64, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Plane(id INT64, tailnum STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Flight(id INT64, n INT64, PRIMARY KEY(id))")
    for rel, _, a, b in EDGE_TABLES:
        conn.execute(f"CREATE REL TABLE {rel}(FROM {a} TO {b})")
    for table, name in NODE_TABLES + [(rel, name) for rel, name, _, _ in EDGE_TABLES]:
        conn.execute(f"COPY {table} FROM '{folder}/{name}.parquet'")
    conn.execute("CHECKPOINT")
    emit({})


def child_query_kuzu(db: str, name: str) -> None:
    conn = kuzu_connection(db)
    query = QUERIES[name][1]
    params = {k: v for k, v in PARAMS.items() if f"${k}" in query}
    emit(timed(lambda q: conn.execute(q, params).get_all(), query))


def run_child(args: list, env: dict, timeout: float | None = None) -> dict:
    p = subprocess.Popen([sys.executable, __file__, "--child", *args], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.communicate()
        return {"failed": f"killed after {timeout:.0f} s"}
    if p.returncode != 0 or not out.strip():
        lines = err.strip().splitlines()
        return {"failed": (lines[-1][:90] if lines else f"exit {p.returncode}")}
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    if len(sys.argv) >= 3 and sys.argv[1] == "--child":
        job, rest = sys.argv[2], sys.argv[3:]
        {"load-korvel": child_load_korvel, "flush-korvel": child_flush_korvel, "query-korvel": child_query_korvel,
         "load-kuzu": child_load_kuzu, "query-kuzu": child_query_kuzu}[job](*rest)
        return
    configs = os.environ.get("BENCH_CONFIGS", "mem-row,mem-fact,flushed-row,flushed-fact,kuzu").split(",")
    names = [q for q in os.environ.get("BENCH_QUERIES", ",".join(QUERIES)).split(",") if q in QUERIES]
    base = os.environ.get("BENCH_DIR")
    env = {k: v for k, v in os.environ.items() if k != "KORVEL_FACTORIZE"}
    results = {}
    with tempfile.TemporaryDirectory(dir=base) as folder, tempfile.TemporaryDirectory(dir=base) as db:
        write_inputs(folder)
        stores = {"mem": f"{db}/mem", "flushed": f"{db}/flushed"}
        for store in ("mem", "flushed"):
            if any(c.startswith(store + "-") for c in configs):
                for r in [run_child(["load-korvel", folder, stores[store]], env)] + (
                        [run_child(["flush-korvel", stores[store]], env)] if store == "flushed" else []):
                    if "failed" in r:
                        raise RuntimeError(r["failed"])
        if "kuzu" in configs:
            r = run_child(["load-kuzu", folder, f"{db}/kuzu"], env)
            if "failed" in r:
                raise RuntimeError(r["failed"])
        for config in configs:
            for name in names:
                if config == "kuzu":
                    results[config, name] = run_child(["query-kuzu", f"{db}/kuzu", name], env, TIMEOUT_S)
                    continue
                store, executor = config.split("-")
                child_env = dict(env, **({"KORVEL_FACTORIZE": "1"} if executor == "fact" else {}))
                results[config, name] = run_child(["query-korvel", stores[store], name], child_env, TIMEOUT_S)
    print(f"{'query':<13}" + "".join(f"{c:>24}" for c in configs))
    for name in names:
        cells = []
        for config in configs:
            r = results[config, name]
            cells.append(r["failed"][:23] if "failed" in r else f"{r['ms']:.1f} ms {r['peak MiB']:.0f} MiB")
        print(f"{name:<13}" + "".join(f"{c:>24}" for c in cells))
    for name in names:
        answers = {c: results[c, name].get("answer") for c in configs if "answer" in results[c, name]}
        if len(set(answers.values())) > 1:
            print(f"answers differ for {name}: {answers}")
        elif answers:
            print(f"{name}: {next(iter(answers.values()))}")


if __name__ == "__main__":
    main()
