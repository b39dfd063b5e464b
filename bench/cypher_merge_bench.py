"""MERGE over a uniquely constrained key: `UNWIND range(1, N) AS k MERGE (:L {k: k})` run twice
on a fresh namespace, the first run creating every node and the second matching every one. Each
row costs unique-index probes and point lookups, never a scan, so both runs should scale
linearly with N. Each size runs in its own process.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/cypher_merge_bench.py [sizes...]
(default 10000 100000). Set BENCH_DIR to put the databases on another disk.

With `--unkeyed BASE ROWS`: a label of BASE flushed nodes and no index or constraint, then
`UNWIND $rows AS r MERGE (n:F {k: r.k}) ON CREATE SET n.v = r.v` with ROWS rows (every other key
already held), run twice: the first run matches half and creates half, the second matches all.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

QUERY = "UNWIND range(1, {n}) AS k MERGE (:L {{k: k}})"


def run(n: int, folder: str) -> dict:
    import korvel

    client = korvel.Client(f"file://{folder}?ns=bench")
    client.cypher("CREATE CONSTRAINT FOR (n:L) REQUIRE n.k IS UNIQUE")
    times = []
    for _ in range(2):
        started = time.perf_counter()
        client.cypher(QUERY.format(n=n))
        times.append(time.perf_counter() - started)
    count = client.cypher("MATCH (n:L) RETURN count(n) AS c").rows()[0]["c"]
    return {"first": times[0], "second": times[1], "count": count}


def run_unkeyed(base: int, rows: int, folder: str) -> dict:
    import korvel

    client = korvel.Client(f"file://{folder}?ns=bench")
    client.cypher(f"UNWIND range(0, {base} - 1) AS i CREATE (:F {{k: i * 2, v: 'base'}})")
    client.flush()
    params = {"rows": [{"k": i, "v": "row"} for i in range(rows)]}
    times = []
    for _ in range(2):
        started = time.perf_counter()
        client.cypher("UNWIND $rows AS r MERGE (n:F {k: r.k}) ON CREATE SET n.v = r.v", params)
        times.append(time.perf_counter() - started)
    count = client.cypher("MATCH (n:F) RETURN count(n) AS c").rows()[0]["c"]
    return {"first": times[0], "second": times[1], "count": count}


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--unkeyed":
        base, rows = int(sys.argv[2]), int(sys.argv[3])
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
            r = run_unkeyed(base, rows, folder)
        assert r["count"] == base + rows - min(base, (rows + 1) // 2), r
        print(f"{base} nodes, {rows} rows: first run {r['first']:.3f} s, second run {r['second']:.3f} s")
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
            print(json.dumps(run(int(sys.argv[2]), folder)))
        return
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 100000]
    print(f"{'rows':>8} {'first run s':>12} {'second run s':>13} {'us/row 1st':>11} {'us/row 2nd':>11}")
    for n in sizes:
        out = subprocess.run([sys.executable, __file__, "--child", str(n)], check=True, capture_output=True, text=True)
        r = json.loads(out.stdout)
        assert r["count"] == n, r
        print(f"{n:>8} {r['first']:>12.3f} {r['second']:>13.3f} {r['first'] / n * 1e6:>11.1f} "
              f"{r['second'] / n * 1e6:>11.1f}")


if __name__ == "__main__":
    main()
