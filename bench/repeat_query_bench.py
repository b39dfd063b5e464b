"""The same query, and the same algorithm, run again and again in one process: korvel beside kuzu.

The flights-like graph of label_cost_bench.py is loaded into one long-lived client. A read query
(flights per airline over an edge) then runs TIMES times in a row, followed by PageRank TIMES_ALGO
times; both once with the data committed but not flushed and once after a flush. A last figure is
PageRank in a fresh process opened on the flushed data. Each run's wall time and the process's CPU
time for it are recorded; the report gives the first run, the median of the first ten and of the
last ten, the slowest, and the ratio of the last ten to the first ten (it should stay near 1),
with the peak resident memory. kuzu repeats the read query the same way. Each system runs in a
child process of its own, and the answers are compared.

Run: PYTHONPATH=build/release/python [BEFORE_PYTHONPATH=<older build>/python]
     .venv/bin/python bench/repeat_query_bench.py [flights]
(default 336,776 flights; TIMES=100, TIMES_ALGO=20). Set BENCH_DIR to put the databases on
another disk.
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import bench_support
import label_cost_bench as flights_graph

TIMES = int(os.environ.get("TIMES", "100"))
TIMES_ALGO = int(os.environ.get("TIMES_ALGO", "20"))
QUERY = ("MATCH (f:Flight)-[:OPERATED_BY]->(a:Airline) RETURN a.name AS name, count(*) AS n ORDER BY n DESC, name",
         "MATCH (f:Flight)-[:OperatedBy]->(a:Airline) RETURN a.name AS name, count(*) AS n ORDER BY n DESC, name")
PAGERANK = "CALL algo.pagerank({}) YIELD node_id, score RETURN count(*) AS n, round(sum(score) * 1000) AS s"


def cpu_s() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def repeated(run, times: int) -> dict:
    """Wall and CPU milliseconds of each run, and the last answer."""
    wall, cpu, answer = [], [], None
    for _ in range(times):
        w0, c0 = time.perf_counter(), cpu_s()
        answer = run()
        wall.append((time.perf_counter() - w0) * 1000)
        cpu.append((cpu_s() - c0) * 1000)
    return {"wall": wall, "cpu": cpu, "answer": answer}


def child_korvel(folder: str, db: str) -> dict:
    import korvel

    uri = f"file://{db}/korvel?ns=bench"
    c = korvel.Client(uri)
    rows = lambda q: repr([tuple(r.values()) for r in c.cypher(q).rows()])
    for label, name in [("Airline", "airlines"), ("Airport", "airports"), ("Plane", "planes"), ("Flight", "flights")]:
        c.load_parquet_nodes(label, f"{folder}/{name}_k.parquet", 1_000_000)
    for edge_type, name in [("OPERATED_BY", "operated_by"), ("FLOWN_WITH", "flown_with"), ("ORIGIN", "origin"),
                            ("DEST", "dest")]:
        c.load_parquet_edges(edge_type, f"{folder}/{name}_k.parquet", 1_000_000)
    c.commit()
    out = {}
    for state in ("memtable", "flushed"):
        if state == "flushed":
            c.flush()
        out[f"query | {state}"] = repeated(lambda: rows(QUERY[0]), TIMES)
        out[f"pagerank | {state}"] = repeated(lambda: rows(PAGERANK), TIMES_ALGO)
    out["peak rss MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    del c
    fresh = subprocess.run([sys.executable, __file__, "--fresh", uri], capture_output=True, text=True, check=True)
    out["pagerank | fresh process"] = json.loads(fresh.stdout.strip().splitlines()[-1])
    return out


def fresh_pagerank(uri: str) -> dict:
    import korvel

    c = korvel.Client(uri)
    return repeated(lambda: repr([tuple(r.values()) for r in c.cypher(PAGERANK).rows()]), 3)


def child_kuzu(folder: str, db: str) -> dict:
    import kuzu

    pool = int(os.environ.get("KUZU_BUFFER_POOL_GIB", "4")) << 30
    conn = kuzu.Connection(kuzu.Database(f"{db}/kuzu", buffer_pool_size=pool))
    conn.execute("CREATE NODE TABLE Airline(id INT64, carrier STRING, name STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Flight(id INT64, year INT64, month INT64, day INT64, dep_time INT64, "
                 "dep_delay INT64, arr_delay INT64, carrier STRING, flight INT64, distance INT64, air_time INT64, "
                 "PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE OperatedBy(FROM Flight TO Airline)")
    for table, name in [("Airline", "airlines"), ("Flight", "flights"), ("OperatedBy", "operated_by")]:
        conn.execute(f"COPY {table} FROM '{folder}/{name}.parquet'")
    conn.execute("CHECKPOINT")
    rows = lambda q: repr([tuple(r) for r in conn.execute(q).get_all()])
    out = {"query | flushed": repeated(lambda: rows(QUERY[1]), TIMES)}
    out["peak rss MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return out


def main() -> None:
    if len(sys.argv) >= 3 and sys.argv[1] == "--fresh":
        print(json.dumps(fresh_pagerank(sys.argv[2])))
        return
    if len(sys.argv) >= 5 and sys.argv[1] == "--child":
        system, folder, db = sys.argv[2], sys.argv[3], sys.argv[4]
        print(json.dumps((child_korvel if system == "korvel" else child_kuzu)(folder, db)))
        return
    flights = int(sys.argv[1]) if len(sys.argv) > 1 else 336_776
    base = os.environ.get("BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as folder:
        flights_graph.write_inputs(folder, flights)
        systems = bench_support.compared_systems(("korvel before", "BEFORE_PYTHONPATH"))
        runs = bench_support.run_children(__file__, systems, folder, base)
    report(runs, flights)


def report(runs: dict, flights: int) -> None:
    print(f"{flights:,} flights; the query {TIMES} times, PageRank {TIMES_ALGO} times in one process; ms "
          "(wall / process CPU)")
    print(f"{'system':15}{'what':26}{'first':>14}{'med 1-10':>14}{'med last 10':>14}{'slowest':>14}{'last/first':>12}")
    answers = {}
    for label, run in runs.items():
        for key, r in run.items():
            if not isinstance(r, dict):
                continue
            wall, cpu = r["wall"], r["cpu"]
            first10, last10 = wall[:10], wall[-10:]
            cells = [f"{wall[0]:.0f}/{cpu[0]:.0f}",
                     f"{statistics.median(first10):.0f}/{statistics.median(cpu[:10]):.0f}",
                     f"{statistics.median(last10):.0f}/{statistics.median(cpu[-10:]):.0f}",
                     f"{max(wall):.0f}/{max(cpu):.0f}"]
            ratio = statistics.median(last10) / statistics.median(first10)
            cpu_ratio = statistics.median(cpu[-10:]) / max(statistics.median(cpu[:10]), 1e-9)
            print(f"{label:15}{key:26}" + "".join(f"{c:>14}" for c in cells) + f"{ratio:7.2f}/{cpu_ratio:.2f}")
            answers.setdefault(key.split(" |")[0], set()).add(r["answer"])
        print(f"{label:15}peak RSS {run['peak rss MiB']:,.0f} MiB")
    for what, seen in answers.items():
        print(f"  {what}: {'answers agree' if len(seen) == 1 else 'ANSWERS DIFFER: ' + ' | '.join(seen)}")


if __name__ == "__main__":
    main()
