"""Queries that name one node by `_id` away from the pattern's first node, or per row of an UNWIND:
the plan starts at a lookup of that node (and walks the pattern back from it) instead of scanning
the label. Times each query on one graph of N persons (default 300,000) with three follows each,
flushed, warm median of a few runs; run it once with the build to measure and once with another
build's python folder first on PYTHONPATH to compare.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/lookup_starts_bench.py [n]
Set KORVEL_GENERAL_ONLY=1 for the general operators' plans, BENCH_ONLY=<words> to run only the
queries whose name holds them, BENCH_REPEAT=<k> for k runs of each. BENCH_DIR puts the database
elsewhere.
"""

import os
import random
import statistics
import sys
import tempfile
import time
import uuid

import korvel

ROWS = 10_000  # rows of the UNWIND ... SET


def person_id(i: int) -> str:
    return str(uuid.UUID(int=i + 1))


def build(client, n: int) -> None:
    rng = random.Random(7)
    for start in range(0, n, 50_000):
        for i in range(start, min(n, start + 50_000)):
            client.upsert_node("Person", person_id(i), {"i": i})
        client.commit()
    for i in range(n):
        for _ in range(3):
            client.upsert_edge("Follows", person_id(i), person_id(rng.randrange(n)), {})
        if i % 50_000 == 49_999:
            client.commit()
    client.commit()
    client.flush()


def timed(client, query, params, repeat):
    times = []
    rows = None
    for _ in range(repeat):
        started = time.perf_counter()
        rows = client.cypher(query, params).rows()
        times.append((time.perf_counter() - started) * 1000)
    return statistics.median(times), rows


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
    target = person_id(n // 2)
    other = person_id(n // 3)
    rng = random.Random(11)
    rows = [{"id": person_id(rng.randrange(n)), "p": k} for k in range(ROWS)]
    queries = [
        ("end node by inline _id", "MATCH (a:Person)-[:Follows]->(b:Person {_id: $id}) RETURN count(a) AS c",
         {"id": target}, 3),
        ("end node by WHERE _id", "MATCH (a:Person)-[:Follows]->(b:Person) WHERE b._id = $id RETURN a.i AS i",
         {"id": target}, 3),
        ("single node by WHERE _id", "MATCH (b:Person) WHERE b._id = $id RETURN b.i AS i", {"id": target}, 3),
        ("middle node by _id",
         "MATCH (a:Person)-[:Follows]->(b:Person {_id: $id})-[:Follows]->(c:Person) RETURN count(*) AS c",
         {"id": target}, 3),
        ("shortest path, both ends by WHERE",
         "MATCH p = shortestPath((a:Person)-[:Follows*..8]->(b:Person)) WHERE a._id = $a AND b._id = $b "
         "RETURN length(p) AS l", {"a": target, "b": other}, 3),
        ("UNWIND 1,000 OPTIONAL MATCH by _id",
         "UNWIND $ids AS x OPTIONAL MATCH (n:Person) WHERE n._id = x RETURN count(n) AS c",
         {"ids": [r["id"] for r in rows[:1000]]}, 3),
        (f"UNWIND {ROWS:,} MATCH WHERE _id SET",
         "UNWIND $rows AS r MATCH (n:Person) WHERE n._id = r.id SET n.p = r.p", {"rows": rows}, 1),
    ]
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        client = korvel.Client(f"file://{folder}?ns=bench")
        started = time.perf_counter()
        build(client, n)
        print(f"built {n:,} persons, {3 * n:,} follows in {time.perf_counter() - started:.1f} s")
        only = os.environ.get("BENCH_ONLY", "")
        for name, query, params, repeat in queries:
            if only not in name:
                continue
            ms, answer = timed(client, query, params, int(os.environ.get("BENCH_REPEAT", repeat)))
            print(f"{name:40s} {ms:10.1f} ms   {answer[:1]}")


if __name__ == "__main__":
    main()
