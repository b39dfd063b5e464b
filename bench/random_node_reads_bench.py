"""Point reads of one property of random nodes from a flushed node table, at two table sizes.

A large table must be read like a small one once its row groups have been touched: the first
reads after an open may fetch and decode, the reads after them come from the kept groups. For each
size: a namespace of N nodes (properties that make the table about the size asked), flushed; a
fresh client reads `n.p` of 100 random nodes by `_id` one query each (first), then 100 other random
nodes (after), then sets a property of 100 more by `_id` in one query (a write reads each node it
changes whole). Times are totals in ms, with the table file's size.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/random_node_reads_bench.py [--sizes 40000,200000]
"""

import argparse
import os
import random
import tempfile
import time
import uuid

import korvel


def build(path, nodes):
    c = korvel.Client(f"file://{path}?ns=b")
    rng = random.Random(7)
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(nodes)]
    for start in range(0, nodes, 20000):
        rows = [{"id": i, "p": k, "t": f"text-{k}-" + rng.randbytes(100).hex(), "u": rng.random()} for k, i in
                enumerate(ids[start:start + 20000], start)]
        c.cypher("UNWIND $rows AS r CREATE (:L {_id: r.id, p: r.p, t: r.t, u: r.u})", {"rows": rows})
        c.commit()
    c.flush()
    return ids


def table_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs if f.endswith(".parquet"))


def reads(client, ids):
    start = time.perf_counter()
    for i in ids:
        rows = client.cypher("MATCH (n:L {_id: $id}) RETURN n.p AS p", {"id": i}).rows()
        assert len(rows) == 1
    return (time.perf_counter() - start) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="40000,200000")
    args = parser.parse_args()
    print("nodes | table MiB | first 100 reads ms | next 100 reads ms | SET of 100 by _id ms")
    for nodes in (int(s) for s in args.sizes.split(",")):
        with tempfile.TemporaryDirectory() as path:
            ids = build(path, nodes)
            rng = random.Random(nodes)
            picked = rng.sample(ids, 300)
            client = korvel.Client(f"file://{path}?ns=b")
            first = reads(client, picked[:100])
            after = reads(client, picked[100:200])
            start = time.perf_counter()
            client.cypher("UNWIND $ids AS i MATCH (n:L {_id: i}) SET n.q = 1", {"ids": picked[200:]})
            written = (time.perf_counter() - start) * 1000
            print(f"{nodes} | {table_bytes(path) / 2**20:.1f} | {first:.1f} | {after:.1f} | {written:.1f}", flush=True)


if __name__ == "__main__":
    main()
