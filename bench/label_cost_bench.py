"""The cost of reading and writing one label beside many nodes of others: korvel beside kuzu.

A flights-like graph, generated here: 16 airlines, 1,462 airports, 3,322 planes and 336,776
flights, each flight with an edge to its airline, its plane and its two airports (the shape of a
public flights data set; the values are random). korvel first loads the three small labels alone
and answers the label queries ("alone"); then it loads the flights and their edges and answers
them again with everything committed but not flushed ("memtable") and after a flush ("flushed").
A label's figures should stay near its "alone" figures: the other labels' nodes must not cost it.
kuzu keeps one table per label, so it answers once, after a checkpoint.

The queries: a count and a sorted read of the airlines; a SET on the airports of one time zone; a
Cypher load batch of 1,000 new planes (`UNWIND $rows AS r CREATE`) and a batch of 1,000 MERGEs of
existing planes by tail number, which a unique constraint covers (kuzu: by primary key); a count of the flights and a filtered count of them (the big label
itself, to show it costs no more than before); `scan_label_arrow` of the airports. Each figure is
the median of REPEAT runs in milliseconds; each system runs in a child process of its own, and
every answer is compared with kuzu's.

Run: PYTHONPATH=build/release/python [BEFORE_PYTHONPATH=<older build>/python]
     .venv/bin/python bench/label_cost_bench.py [flights]
(default 336,776 flights). Set BENCH_DIR to put the databases on another disk.
"""

import functools
import json
import os
import resource
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

import bench_support
from bench_support import write_edges, write_table

REPEAT = int(os.environ.get("REPEAT", "5"))
timed = functools.partial(bench_support.timed, repeat=REPEAT)
AIRLINES, AIRPORTS, PLANES = 16, 1_462, 3_322
# Node keys: one block per label.
AIRLINE_BASE, AIRPORT_BASE, PLANE_BASE, FLIGHT_BASE, NEW_PLANE_BASE = 1_000_000, 2_000_000, 3_000_000, 10_000_000, 5_000_000
BATCH = 1_000

# name -> (korvel query, kuzu query or None); reads only, run as often as REPEAT says.
READS = {
    "count airlines": ("MATCH (a:Airline) RETURN count(a) AS n", "MATCH (a:Airline) RETURN count(a) AS n"),
    "airline names sorted": ("MATCH (a:Airline) RETURN a.name AS name ORDER BY name",
                             "MATCH (a:Airline) RETURN a.name AS name ORDER BY name"),
    "count flights": ("MATCH (f:Flight) RETURN count(f) AS n", "MATCH (f:Flight) RETURN count(f) AS n"),
    "flights over 4,000 miles": ("MATCH (f:Flight) WHERE f.distance > 4000 RETURN count(*) AS n",
                                 "MATCH (f:Flight) WHERE f.distance > 4000 RETURN count(*) AS n"),
}
SET_QUERY = "MATCH (a:Airport) WHERE a.tz = -5 SET a.visits = {v} RETURN count(*) AS n"
CREATE_BATCH = "UNWIND $rows AS r CREATE (:Plane {tailnum: r.t, seats: r.s})"
MERGE_BATCH = "UNWIND $rows AS r MERGE (p:Plane {tailnum: r.t}) RETURN count(p) AS n"
KUZU_CREATE_BATCH = "UNWIND $rows AS r CREATE (:Plane {id: r.id, tailnum: r.t, seats: r.s})"
KUZU_MERGE_BATCH = "UNWIND $rows AS r MERGE (p:Plane {id: r.id}) RETURN count(p) AS n"


def write_inputs(folder: str, flights: int) -> None:
    rng = np.random.default_rng(13)
    airlines = np.arange(AIRLINE_BASE, AIRLINE_BASE + AIRLINES, dtype=np.int64)
    airports = np.arange(AIRPORT_BASE, AIRPORT_BASE + AIRPORTS, dtype=np.int64)
    planes = np.arange(PLANE_BASE, PLANE_BASE + PLANES, dtype=np.int64)
    keys = np.arange(FLIGHT_BASE, FLIGHT_BASE + flights, dtype=np.int64)
    write_table(folder, "airlines", airlines, {
        "carrier": pa.array([f"C{i:02d}" for i in range(AIRLINES)]),
        "name": pa.array([f"Airline {i:02d}" for i in range(AIRLINES)]),
    })
    write_table(folder, "airports", airports, {
        "faa": pa.array([f"A{i:04d}" for i in range(AIRPORTS)]),
        "name": pa.array([f"Airport {i}" for i in range(AIRPORTS)]),
        "lat": pa.array(rng.random(AIRPORTS) * 50),
        "lon": pa.array(rng.random(AIRPORTS) * -120),
        "alt": pa.array(rng.integers(0, 5_000, AIRPORTS)),
        "tz": pa.array(rng.choice([-10, -9, -8, -7, -6, -5], AIRPORTS, p=[.03, .07, .3, .2, .28, .12])),
    })
    write_table(folder, "planes", planes, {
        "tailnum": pa.array([f"N{i:05d}" for i in range(PLANES)]),
        "year": pa.array(rng.integers(1960, 2014, PLANES)),
        "seats": pa.array(rng.integers(2, 400, PLANES)),
        "manufacturer": pa.array([f"maker-{i % 35}" for i in range(PLANES)]),
    })
    carrier = rng.integers(0, AIRLINES, flights)
    write_table(folder, "flights", keys, {
        "year": pa.array(np.full(flights, 2013)),
        "month": pa.array(rng.integers(1, 13, flights)),
        "day": pa.array(rng.integers(1, 29, flights)),
        "dep_time": pa.array(rng.integers(0, 2_400, flights)),
        "dep_delay": pa.array(rng.integers(-20, 300, flights)),
        "arr_delay": pa.array(rng.integers(-20, 300, flights)),
        "carrier": pa.array([f"C{i:02d}" for i in carrier]),
        "flight": pa.array(rng.integers(1, 8_000, flights)),
        "distance": pa.array(rng.integers(50, 5_000, flights)),
        "air_time": pa.array(rng.integers(20, 600, flights)),
    })
    write_edges(folder, "operated_by", keys, airlines[carrier])
    write_edges(folder, "flown_with", keys, planes[rng.integers(0, PLANES, flights)])
    write_edges(folder, "origin", keys, airports[rng.integers(0, 3, flights)])
    write_edges(folder, "dest", keys, airports[rng.integers(0, AIRPORTS, flights)])


def batch_rows(start: int, kuzu: bool) -> list:
    """1,000 planes with new keys and tail numbers from `start`."""
    rows = []
    for i in range(start, start + BATCH):
        row = {"t": f"X{i:07d}", "s": i % 300}
        if kuzu:
            row["id"] = NEW_PLANE_BASE + i
        rows.append(row)
    return rows


def merge_rows(kuzu: bool) -> list:
    """1,000 existing planes, by tail number (kuzu: by key)."""
    return [{"id": PLANE_BASE + i} if kuzu else {"t": f"N{i:05d}"} for i in range(BATCH)]


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child_korvel(folder: str, db: str) -> dict:
    import korvel

    c = korvel.Client(f"file://{db}/korvel?ns=bench")
    out = {}
    rows = lambda q, p=None: repr([tuple(r.values()) for r in c.cypher(q, p).rows()])
    batches = iter(range(0, 10_000_000, BATCH))
    sets = iter(range(1, 1_000_000))

    def run_all(state: str) -> None:
        for name, (q, _) in READS.items():
            out[f"{name} | {state}"] = timed(lambda: rows(q))
        out[f"SET on airports | {state}"] = timed(lambda: rows(SET_QUERY.format(v=next(sets))))
        # Each batch creates other planes, so the answers differ only in what they write.
        out[f"CREATE batch of 1,000 | {state}"] = timed(lambda: rows(CREATE_BATCH, {"rows": batch_rows(next(batches), False)}))
        out[f"MERGE batch of 1,000 | {state}"] = timed(lambda: rows(MERGE_BATCH, {"rows": merge_rows(False)}))
        out[f"scan_label_arrow airports | {state}"] = timed(lambda: c.scan_label_arrow("Airport").num_rows)

    # The MERGE batches find planes by tail number through the constraint's unique index, as kuzu
    # finds them by primary key.
    c.cypher("CREATE CONSTRAINT FOR (p:Plane) REQUIRE p.tailnum IS UNIQUE")
    for label, name in [("Airline", "airlines"), ("Airport", "airports"), ("Plane", "planes")]:
        c.load_parquet_nodes(label, f"{folder}/{name}_k.parquet", 1_000_000)
    c.commit()
    run_all("alone")
    t0 = time.perf_counter()
    c.load_parquet_nodes("Flight", f"{folder}/flights_k.parquet", 1_000_000)
    for edge_type, name in [("OPERATED_BY", "operated_by"), ("FLOWN_WITH", "flown_with"), ("ORIGIN", "origin"),
                            ("DEST", "dest")]:
        c.load_parquet_edges(edge_type, f"{folder}/{name}_k.parquet", 1_000_000)
    c.commit()
    out["load s"] = time.perf_counter() - t0
    run_all("memtable")
    t0 = time.perf_counter()
    c.flush()
    out["flush s"] = time.perf_counter() - t0
    run_all("flushed")
    out["peak rss MiB"] = peak_rss_mib()
    return out


def child_kuzu(folder: str, db: str) -> dict:
    import kuzu

    pool = int(os.environ.get("KUZU_BUFFER_POOL_GIB", "4")) << 30
    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu", buffer_pool_size=pool))
    t0 = time.perf_counter()
    conn.execute("CREATE NODE TABLE Airline(id INT64, carrier STRING, name STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Airport(id INT64, faa STRING, name STRING, lat DOUBLE, lon DOUBLE, alt INT64, "
                 "tz INT64, visits INT64, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Plane(id INT64, tailnum STRING, year INT64, seats INT64, manufacturer STRING, "
                 "PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Flight(id INT64, year INT64, month INT64, day INT64, dep_time INT64, "
                 "dep_delay INT64, arr_delay INT64, carrier STRING, flight INT64, distance INT64, air_time INT64, "
                 "PRIMARY KEY(id))")
    for rel, dst in [("OperatedBy", "Airline"), ("FlownWith", "Plane"), ("Origin", "Airport"), ("Dest", "Airport")]:
        conn.execute(f"CREATE REL TABLE {rel}(FROM Flight TO {dst})")
    conn.execute(f"COPY Airport(id, faa, name, lat, lon, alt, tz) FROM '{folder}/airports.parquet'")
    for table, name in [("Airline", "airlines"), ("Plane", "planes"), ("Flight", "flights"),
                        ("OperatedBy", "operated_by"), ("FlownWith", "flown_with"), ("Origin", "origin"),
                        ("Dest", "dest")]:
        conn.execute(f"COPY {table} FROM '{folder}/{name}.parquet'")
    conn.execute("CHECKPOINT")
    out = {"load s": time.perf_counter() - t0}
    rows = lambda q, p=None: repr([tuple(r) for r in conn.execute(q, p or {}).get_all()])
    batches = iter(range(0, 10_000_000, BATCH))
    sets = iter(range(1, 1_000_000))
    for name, (_, q) in READS.items():
        out[f"{name} | flushed"] = timed(lambda: rows(q))
    out["SET on airports | flushed"] = timed(lambda: rows(SET_QUERY.format(v=next(sets))))
    out["CREATE batch of 1,000 | flushed"] = timed(lambda: rows(KUZU_CREATE_BATCH, {"rows": batch_rows(next(batches), True)}))
    out["MERGE batch of 1,000 | flushed"] = timed(lambda: rows(KUZU_MERGE_BATCH, {"rows": merge_rows(True)}))
    out["peak rss MiB"] = peak_rss_mib()
    return out


def main() -> None:
    if len(sys.argv) >= 5 and sys.argv[1] == "--child":
        system, folder, db = sys.argv[2], sys.argv[3], sys.argv[4]
        print(json.dumps((child_korvel if system == "korvel" else child_kuzu)(folder, db)))
        return
    flights = int(sys.argv[1]) if len(sys.argv) > 1 else 336_776
    base = os.environ.get("BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as folder:
        write_inputs(folder, flights)
        systems = bench_support.compared_systems(("korvel before", "BEFORE_PYTHONPATH"))
        runs = bench_support.run_children(__file__, systems, folder, base)
    report(runs, flights)


def report(runs: dict, flights: int) -> None:
    print(f"{flights:,} flights beside {AIRLINES} airlines, {AIRPORTS:,} airports, {PLANES:,} planes; "
          f"median of {REPEAT} runs, ms")
    labels = list(runs)
    names = list(READS) + ["SET on airports", "CREATE batch of 1,000", "MERGE batch of 1,000", "scan_label_arrow airports"]
    print(f"{'query | data':46}" + "".join(f"{l:>15}" for l in labels) + f"{'korvel/kuzu':>13}")
    for state in ("alone", "memtable", "flushed"):
        for name in names:
            key = f"{name} | {state}"
            if not any(key in runs[l] for l in labels):
                continue
            row = f"{key:46}"
            for l in labels:
                row += f"{runs[l][key][0]:15.1f}" if key in runs[l] else f"{'':>15}"
            kuzu = runs.get("kuzu", {}).get(f"{name} | flushed")
            if kuzu and key in runs.get("korvel", {}) and state != "alone":
                row += f"{runs['korvel'][key][0] / kuzu[0]:13.1f}"
                if name in list(READS) + ["SET on airports"] and runs["korvel"][key][1] != kuzu[1]:
                    row += "  ANSWERS DIFFER"
            if "korvel before" in runs and key in runs["korvel before"] and key in runs.get("korvel", {}):
                if runs["korvel before"][key][1] != runs["korvel"][key][1] and name in READS:
                    row += "  BEFORE ANSWERS DIFFER"
            print(row)
    for l in labels:
        extra = f", flush {runs[l]['flush s']:.1f} s" if "flush s" in runs[l] else ""
        print(f"  {l}: load {runs[l]['load s']:.1f} s{extra}, peak RSS {runs[l]['peak rss MiB']:,.0f} MiB")


if __name__ == "__main__":
    main()
