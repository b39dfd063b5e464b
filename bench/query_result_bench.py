"""QueryResult.to_arrow on a 1,000,000-row result, beside the plain Python road: rows() and one
pyarrow.array per column.

Each road runs twice, each time in a fresh process: once timed (best of three), once with tracemalloc on (which
slows Python allocation, so it is never the timed run). Peak memory is reported three ways: the Python heap (tracemalloc peak), the Arrow pool's high-water mark, and the growth
of the process's resident high-water mark over its size once the query result is held.
Run: PYTHONPATH=build/release/python .venv/bin/python bench/query_result_bench.py [rows]
"""

import json
import resource
import subprocess
import sys
import time
import tracemalloc

QUERY = "UNWIND range(1, $n) AS i RETURN i, '' + i AS s, i * 0.5 AS f"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def convert(road, result):
    import pyarrow as pa

    if road == "to_arrow":
        return result.to_arrow()
    rows = result.rows()
    cols = result.columns
    return pa.Table.from_arrays([pa.array([r[c] for r in rows]) for c in cols], cols)


def measure(road, n, traced):
    import pyarrow as pa

    import korvel

    result = korvel.Client("memory://bench").cypher(QUERY, {"n": n})
    assert len(result) == n
    pool = pa.default_memory_pool()
    pool_before = pool.max_memory() or 0
    rss_before = rss_bytes()
    if traced:
        tracemalloc.start()
    # The timed run keeps the best of three conversions: the machine may be shared.
    seconds = float("inf")
    table = None
    for _ in range(1 if traced else 3):
        table = None  # only one table alive at a time, for the resident high-water mark
        t0 = time.perf_counter()
        table = convert(road, result)
        seconds = min(seconds, time.perf_counter() - t0)
    py_peak = tracemalloc.get_traced_memory()[1] if traced else 0
    tracemalloc.stop()
    rss_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    assert table.num_rows == n
    return {
        "seconds": seconds,
        "python_peak": py_peak,
        "arrow_peak": (pool.max_memory() or 0) - pool_before,
        "rss_growth": max(0, rss_peak - rss_before),
        "table_bytes": table.nbytes,
        "schema": str(table.schema).replace("\n", "; "),
    }


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--road":
        print(json.dumps(measure(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "traced")))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"{n:,} rows: {QUERY}")
    mib = 1 << 20
    for road in ("to_arrow", "rows_then_pa_array"):
        runs = [json.loads(subprocess.run([sys.executable, __file__, "--road", road, str(n), mode], check=True,
                                          capture_output=True, text=True).stdout) for mode in ("timed", "traced")]
        m = {**runs[1], "seconds": runs[0]["seconds"], "rss_growth": runs[0]["rss_growth"]}
        print(f"  {road:20s} {m['seconds']:7.3f} s  python peak {m['python_peak'] / mib:8.1f} MiB  "
              f"arrow peak {m['arrow_peak'] / mib:7.1f} MiB  rss growth {m['rss_growth'] / mib:8.1f} MiB  "
              f"table {m['table_bytes'] / mib:6.1f} MiB")
    print(f"  schema: {m['schema']}")


if __name__ == "__main__":
    main()
