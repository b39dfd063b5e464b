"""Python client costs: single upsert+commit, merge_nodes of 100,000 rows, lookup_node latency.

The per-call Python overhead is measured with a call that does no storage work (a failing
argument check), so the figures separate binding cost from engine cost.
Run: PYTHONPATH=build/release/python .venv/bin/python bench/python_client_bench.py
"""

import tempfile
import time
import uuid

import korvel


def ids(n):
    return [str(uuid.UUID(int=i + 1)) for i in range(n)]


def timed(fn, repeat=1):
    t0 = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - t0) / repeat


def main():
    for scheme in ("memory", "file"):
        uri = "memory://bench" if scheme == "memory" else f"file://{tempfile.mkdtemp()}?ns=bench"
        c = korvel.Client(uri)
        nodes = ids(100_000)

        single = timed(lambda: (c.upsert_node("P", nodes[0], {"n": 1}), c.commit()), repeat=200)
        rows = [{"id": n, "name": f"n{i}", "score": i * 0.5} for i, n in enumerate(nodes)]
        merge = timed(lambda: c.merge_nodes("P", rows))
        commit = timed(c.commit)

        probe = nodes[::1000]
        hot = timed(lambda: [c.lookup_node("P", n) for n in probe], repeat=5) / len(probe)
        c.flush()
        flushed_first = timed(lambda: [c.lookup_node("P", n) for n in probe]) / len(probe)
        flushed_hot = timed(lambda: [c.lookup_node("P", n) for n in probe], repeat=5) / len(probe)

        def overhead():
            try:
                c.lookup_node("P", "not-a-uuid")
            except ValueError:
                pass

        call = timed(overhead, repeat=20_000)
        print(f"[{scheme}] upsert_node+commit: {single * 1e6:9.1f} us/op")
        print(f"[{scheme}] merge_nodes 100k:   {merge:9.3f} s  ({100_000 / merge:,.0f} rows/s), commit {commit:.3f} s")
        print(f"[{scheme}] lookup_node memtable: {hot * 1e6:7.1f} us; flushed first {flushed_first * 1e6:7.1f} us,"
              f" hot {flushed_hot * 1e6:7.1f} us")
        print(f"[{scheme}] per-call binding overhead: {call * 1e6:.2f} us")


if __name__ == "__main__":
    main()
