"""Storage reads and writes of a social graph, korvel beside kuzu and DuckDB in one run.

Persons with about `follows` follows each (one of them to one of 1,000 hubs) are loaded from
Parquet into an on-disk database of each system, committed and flushed (checkpointed). Then:
point lookups of present and absent ids, cold (never looked up before) and warm (the same ids
again), after one flush and after 50 flushes; the first and the warm out-edges after an open and
after a one-row commit; the first point lookup, the first in-edges of a hub, the first out-edges
of the last node (whose rows sit at the end of every stream) and the first one-node Cypher
expansions (of a low-degree node, of the last node, and into a hub), each in a fresh process right
after an open (the median of FRESH_RUNS processes, 5 by default); a label scan to Arrow; and one-row commit
latency beside the fsync floor of the disk the databases live on. Each system runs in a child
process of its own so that CPU time and peak resident memory are its own. Latencies are medians;
ratios are korvel / other.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/social_graph_bench.py [persons] [follows]
(default 100,000 persons, 10 follows each). Set BENCH_DIR to put the databases on another disk.
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from bench_support import cpu_s, id_array, rss_mib

COMMIT_EVERY = 1_000_000
HUBS = 1_000
SAMPLE = 200  # ids per lookup measurement
EXPANDS = 20  # nodes per out-edge measurement
FRESH_RUNS = int(os.environ.get("FRESH_RUNS", "5"))  # fresh processes per first-read row, median taken


def write_inputs(folder: str, persons: int, follows: int) -> None:
    """Two copies of each file: korvel's with 16-byte ids, the others' with integer keys."""
    rng = np.random.default_rng(7)
    k = np.arange(1, persons + 1, dtype=np.int64)
    props = {
        "name": pa.array([f"person-{i}" for i in range(persons)]),
        "age": pa.array(rng.integers(18, 90, persons, dtype=np.int32)),
        "score": pa.array(rng.random(persons)),
    }
    pq.write_table(pa.table({"node_id": id_array(k), **props}), f"{folder}/persons_k.parquet")
    pq.write_table(pa.table({"id": k, **props}), f"{folder}/persons.parquet")
    src = np.repeat(k, follows)
    dst = rng.integers(1, persons + 1, len(src))
    dst[::follows] = rng.integers(1, min(HUBS, persons) + 1, persons)  # one hub follow each
    keep = src != dst
    src, dst = src[keep], dst[keep]
    pairs = np.unique(np.stack([src, dst], axis=1), axis=0)  # one edge per pair
    src, dst = pairs[:, 0], pairs[:, 1]
    since = rng.integers(0, 20_000, len(src), dtype=np.int64)
    pq.write_table(pa.table({"src": id_array(src), "dst": id_array(dst), "since": since}), f"{folder}/follows_k.parquet")
    pq.write_table(pa.table({"src": src, "dst": dst, "since": since}), f"{folder}/follows.parquet")


def per_call_ms(fn, args) -> float:
    """Median milliseconds of fn(a) over the arguments, each called once."""
    times = []
    for a in args:
        t0 = time.perf_counter()
        fn(a)
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def once_ms(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1e3


def fsync_floor_ms(folder: str) -> float:
    times = []
    path = f"{folder}/fsync_probe"
    with open(path, "wb") as f:
        for i in range(50):
            f.write(b"x" * 128)
            f.flush()
            t0 = time.perf_counter()
            os.fsync(f.fileno())
            times.append(time.perf_counter() - t0)
    os.unlink(path)
    return statistics.median(times) * 1e3


class Plan:
    """The ids every system measures, the same numbers for each."""

    def __init__(self, persons: int):
        rng = np.random.default_rng(11)
        ks = rng.permutation(np.arange(HUBS + 1, persons + 1))
        take = iter(np.split(ks[: 8 * SAMPLE + 4 * EXPANDS], np.cumsum([SAMPLE] * 8 + [EXPANDS] * 3)))
        self.cold1, self.cold50 = next(take).tolist(), next(take).tolist()
        for _ in range(6):
            next(take)
        self.expand_open, self.expand_commit, self.expand_warm = (next(take).tolist() for _ in range(3))
        self.absent = list(range(persons + 1, persons + 1 + SAMPLE))
        self.absent50 = list(range(persons + 10_001, persons + 10_001 + SAMPLE))
        self.fresh = persons + 100_000  # ids written by the one-row commits and the 49 flushes
        self.persons = persons


def first_in_fresh_process(system: str, db: str, kind: str, k: int) -> float:
    """Milliseconds of one read in a new process that has just opened the database."""
    out = subprocess.run(
        [sys.executable, __file__, "--first", system, db, kind, str(k)],
        capture_output=True,
        text=True,
        env=os.environ,
    )
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return float(out.stdout.strip().splitlines()[-1])


def first_read(system: str, db: str, kind: str, k: int) -> None:
    sys_ = SYSTEMS[system](db, create=False)
    fn = {"lookup": sys_.lookup, "in_hub": sys_.in_edges, "out_last": sys_.out_edges, "cypher": sys_.expand,
          "cypher_in": sys_.expand_in}[kind]
    ms = once_ms(lambda: fn(k))
    print(ms)


def measure(sys_: "System", folder: str, db: str, plan: Plan) -> dict:
    r = {}
    c0, t0 = cpu_s(), time.perf_counter()
    sys_.load(folder)
    r["load+commit+flush s"] = time.perf_counter() - t0
    r["load CPU s"] = cpu_s() - c0
    r["peak RSS MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    r["RSS after flush MiB"] = rss_mib()

    r["lookup cold, 1 flush ms"] = per_call_ms(sys_.lookup, plan.cold1)
    r["lookup warm, 1 flush ms"] = per_call_ms(sys_.lookup, plan.cold1)
    r["lookup absent, 1 flush ms"] = per_call_ms(sys_.lookup, plan.absent)

    sys_.reopen()
    r["out_edges first after open ms"] = once_ms(lambda: sys_.out_edges(plan.expand_open[0]))
    r["out_edges next after open ms"] = per_call_ms(sys_.out_edges, plan.expand_open[1:])
    r["out_edges warm ms"] = per_call_ms(sys_.out_edges, plan.expand_open[1:])
    sys_.close()
    for row, kind, k in (
        ("lookup, fresh process ms", "lookup", plan.expand_open[2]),
        ("in_edges of a hub, fresh process ms", "in_hub", 1 + plan.persons % HUBS),
        ("out_edges of the last node, fresh process ms", "out_last", plan.persons),
        ("cypher expand, fresh process ms", "cypher", plan.expand_open[1]),
        ("cypher expand of the last node, fresh process ms", "cypher", plan.persons),
        ("cypher expand into a hub, fresh process ms", "cypher_in", 1 + plan.persons % HUBS),
    ):
        r[row] = statistics.median(first_in_fresh_process(sys_.name, db, kind, k) for _ in range(FRESH_RUNS))
    sys_.reopen()
    sys_.commit_one(plan.fresh)
    r["out_edges first after commit ms"] = once_ms(lambda: sys_.out_edges(plan.expand_commit[0]))
    r["out_edges next after commit ms"] = per_call_ms(sys_.out_edges, plan.expand_commit[1:])

    r["scan to arrow s"] = once_ms(sys_.scan_arrow) / 1e3

    r["fsync floor ms"] = fsync_floor_ms(db)
    r["one-row commit ms"] = per_call_ms(sys_.commit_one, range(plan.fresh + 1, plan.fresh + 51))

    for i in range(49):
        sys_.commit_one(plan.fresh + 100 + i)
        sys_.flush()
    r["lookup cold, 50 flushes ms"] = per_call_ms(sys_.lookup, plan.cold50)
    r["lookup warm, 50 flushes ms"] = per_call_ms(sys_.lookup, plan.cold50)
    r["lookup absent, 50 flushes ms"] = per_call_ms(sys_.lookup, plan.absent50)
    r["peak RSS MiB"] = max(r["peak RSS MiB"], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
    return r


class Korvel:
    name = "korvel"

    def __init__(self, db: str, create: bool = True):
        import korvel

        self.korvel = korvel
        self.uri = f"file://{db}/korvel?ns=bench"
        self.c = korvel.Client(self.uri)

    @staticmethod
    def key(k: int) -> str:
        return str(uuid.UUID(int=int(k)))

    def load(self, folder):
        self.c.load_parquet_nodes("Person", f"{folder}/persons_k.parquet", COMMIT_EVERY)
        self.c.commit()
        self.c.load_parquet_edges("FOLLOWS", f"{folder}/follows_k.parquet", COMMIT_EVERY)
        self.c.commit()
        self.c.flush()

    def lookup(self, k):
        return self.c.lookup_node("Person", self.key(k))

    def reopen(self):
        self.c = None
        self.c = self.korvel.Client(self.uri)

    def out_edges(self, k):
        return self.c.out_edges("FOLLOWS", self.key(k))

    def in_edges(self, k):
        return self.c.in_edges("FOLLOWS", self.key(k))

    def expand(self, k):
        q = "MATCH (a:Person)-[f:FOLLOWS]->(b:Person) WHERE id(a) = $k RETURN id(b), f.since"
        return self.c.cypher(q, {"k": self.key(k)}).rows()

    def expand_in(self, k):
        q = "MATCH (a:Person)<-[f:FOLLOWS]-(b:Person) WHERE id(a) = $k RETURN id(b), f.since"
        return self.c.cypher(q, {"k": self.key(k)}).rows()

    def close(self):
        self.c = None

    def commit_one(self, k):
        self.c.upsert_node("Person", self.key(k), {"name": f"new-{k}", "age": 30, "score": 0.5})
        self.c.commit()

    def flush(self):
        self.c.flush()

    def scan_arrow(self):
        return self.c.scan_label_arrow("Person")


class Kuzu:
    name = "kuzu"

    def __init__(self, db: str, create: bool = True):
        import kuzu

        self.kuzu = kuzu
        self.path = f"{db}/kuzu"
        self.db = kuzu.Database(self.path)
        self.conn = kuzu.Connection(self.db)
        if not create:
            return
        self.conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT32, score DOUBLE, PRIMARY KEY(id))")
        self.conn.execute("CREATE REL TABLE FOLLOWS(FROM Person TO Person, since INT64)")

    def load(self, folder):
        self.conn.execute(f"COPY Person FROM '{folder}/persons.parquet'")
        self.conn.execute(f"COPY FOLLOWS FROM '{folder}/follows.parquet'")
        self.flush()

    def lookup(self, k):
        return self.conn.execute("MATCH (p:Person) WHERE p.id = $k RETURN p.*", {"k": int(k)}).get_all()

    def reopen(self):
        self.conn.close()
        self.db.close()
        self.db = self.kuzu.Database(self.path)
        self.conn = self.kuzu.Connection(self.db)

    def out_edges(self, k):
        q = "MATCH (a:Person)-[f:FOLLOWS]->(b:Person) WHERE a.id = $k RETURN b.id, f.since"
        return self.conn.execute(q, {"k": int(k)}).get_all()

    def in_edges(self, k):
        q = "MATCH (a:Person)-[f:FOLLOWS]->(b:Person) WHERE b.id = $k RETURN a.id, f.since"
        return self.conn.execute(q, {"k": int(k)}).get_all()

    expand = out_edges
    expand_in = in_edges

    def close(self):
        self.conn.close()
        self.db.close()

    def commit_one(self, k):
        self.conn.execute("CREATE (:Person {id: $k, name: $n, age: 30, score: 0.5})", {"k": int(k), "n": f"new-{k}"})

    def flush(self):
        self.conn.execute("CHECKPOINT")

    def scan_arrow(self):
        return self.conn.execute("MATCH (p:Person) RETURN p.*").get_as_arrow()


class DuckDB:
    name = "duckdb"

    def __init__(self, db: str, create: bool = True):
        import duckdb

        self.duckdb = duckdb
        self.path = f"{db}/duck.db"
        self.con = duckdb.connect(self.path)

    def load(self, folder):
        self.con.execute(f"CREATE TABLE persons AS SELECT * FROM read_parquet('{folder}/persons.parquet')")
        self.con.execute(f"CREATE TABLE follows AS SELECT * FROM read_parquet('{folder}/follows.parquet')")
        self.flush()

    def lookup(self, k):
        return self.con.execute("SELECT * FROM persons WHERE id = ?", [int(k)]).fetchall()

    def reopen(self):
        self.con.close()
        self.con = self.duckdb.connect(self.path)

    def out_edges(self, k):
        return self.con.execute("SELECT dst, since FROM follows WHERE src = ?", [int(k)]).fetchall()

    def in_edges(self, k):
        return self.con.execute("SELECT src, since FROM follows WHERE dst = ?", [int(k)]).fetchall()

    expand = out_edges
    expand_in = in_edges

    def close(self):
        self.con.close()

    def commit_one(self, k):
        self.con.execute("INSERT INTO persons VALUES (?, ?, 30, 0.5)", [int(k), f"new-{k}"])

    def flush(self):
        self.con.execute("CHECKPOINT")

    def scan_arrow(self):
        return self.con.execute("SELECT * FROM persons").to_arrow_table()


SYSTEMS = {"korvel": Korvel, "kuzu": Kuzu, "duckdb": DuckDB}


def child(system: str, folder: str, persons: int) -> None:
    base = os.environ.get("BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=base) as db:
        r = measure(SYSTEMS[system](db), folder, db, Plan(persons))
    print(json.dumps(r))


def main() -> None:
    persons = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    follows = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    only = os.environ.get("BENCH_SYSTEMS", ",".join(SYSTEMS)).split(",")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        write_inputs(folder, persons, follows)
        edges = pq.ParquetFile(f"{folder}/follows.parquet").metadata.num_rows
        results = {}
        for system in only:
            # Every system starts on a disk with nothing of the inputs or of the system before it
            # still waiting to be written back, so no load pays for another's writes.
            os.sync()
            out = subprocess.run(
                [sys.executable, __file__, "--child", system, folder, str(persons)],
                capture_output=True,
                text=True,
                env=os.environ,
            )
            if out.returncode != 0:
                print(f"{system} failed:\n{out.stderr}", file=sys.stderr)
                continue
            results[system] = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"{persons:,} persons, {edges:,} follows; korvel commits every {COMMIT_EVERY:,} rows; medians")
    others = [s for s in results if s != "korvel"]
    print(f"{'':46}" + "".join(f"{s:>11}" for s in results) + "".join(f"{'korvel/' + s:>15}" for s in others))
    rows = next(iter(results.values())).keys() if results else []
    for row in rows:
        line = f"{row:46}"
        for s in results:
            v = results[s].get(row)
            line += f"{v:11.3f}" if v is not None else f"{'-':>11}"
        k = results.get("korvel", {}).get(row)
        for s in others:
            v = results[s].get(row)
            line += f"{k / v:15.2f}" if k is not None and v else f"{'-':>15}"
        print(line)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--first":
        first_read(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
