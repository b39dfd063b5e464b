"""Bulk write queries, korvel beside kuzu: CREATE of N nodes from one UNWIND, a SET over all of
them, then a DETACH DELETE of half, each one query that commits at its end. Run at two sizes to
show how the time scales; each engine and size runs in its own process so that its peak resident
memory (ru_maxrss) is its own.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/cypher_write_bench.py [sizes...]
(default 100000 1000000). Set BENCH_DIR to put the databases on another disk.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

QUERIES = [
    ("create", "UNWIND range(1, {n}) AS i CREATE (:P {{i: i}})"),
    ("set", "MATCH (p:P) SET p.v = p.i * 2"),
    ("detach delete half", "MATCH (p:P) WHERE p.i % 2 = 0 DETACH DELETE p"),
]
CHECK = "MATCH (p:P) RETURN count(*) AS c, sum(p.v) AS s"


def run_korvel(n: int, folder: str) -> dict:
    import korvel

    client = korvel.Client(f"file://{folder}?ns=bench")
    times = {}
    for name, query in QUERIES:
        started = time.perf_counter()
        client.cypher(query.format(n=n))
        times[name] = time.perf_counter() - started
    row = client.cypher(CHECK).rows()[0]
    return {"times": times, "count": row["c"], "sum": row["s"]}


def run_kuzu(n: int, folder: str) -> dict:
    import kuzu

    db = kuzu.Database(os.path.join(folder, "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE P(id SERIAL, i INT64, v INT64, PRIMARY KEY (id))")
    times = {}
    for name, query in QUERIES:
        started = time.perf_counter()
        conn.execute(query.format(n=n))
        times[name] = time.perf_counter() - started
    result = conn.execute(CHECK)
    c, s = result.get_next()
    return {"times": times, "count": int(c), "sum": int(s) if s is not None else None}


def child(engine: str, n: int) -> None:
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        out = (run_korvel if engine == "korvel" else run_kuzu)(n, folder)
    out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    results = {}
    for n in sizes:
        for engine in ("korvel", "kuzu"):
            done = subprocess.run([sys.executable, __file__, "--child", engine, str(n)], capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{engine} at {n:,} failed:\n{done.stderr}")
                continue
            results[(engine, n)] = json.loads(done.stdout.strip().splitlines()[-1])
    for n in sizes:
        print(f"\n{n:,} nodes")
        print(f"{'step':<20}{'korvel s':>12}{'kuzu s':>12}{'ratio':>10}")
        k, z = results.get(("korvel", n)), results.get(("kuzu", n))
        for name, _ in QUERIES:
            kt = k["times"][name] if k else float("nan")
            zt = z["times"][name] if z else float("nan")
            print(f"{name:<20}{kt:>12.2f}{zt:>12.2f}{kt / zt:>10.2f}")
        for engine, r in (("korvel", k), ("kuzu", z)):
            if r:
                print(f"{engine}: peak {r['peak_mib']:.0f} MiB, {r['count']:,} nodes left, sum(v) = {r['sum']}")
    if len(sizes) > 1:
        small, large = sizes[0], sizes[-1]
        for engine in ("korvel", "kuzu"):
            a, b = results.get((engine, small)), results.get((engine, large))
            if a and b:
                ratio = {name: b["times"][name] / a["times"][name] for name, _ in QUERIES}
                text = ", ".join(f"{name} x{r:.1f}" for name, r in ratio.items())
                print(f"{engine}: time at {large:,} over {small:,} ({large / small:.0f}x the rows): {text}")


if __name__ == "__main__":
    main()
