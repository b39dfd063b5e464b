"""Exact vector search and BM25 through CALL, korvel beside numpy and bm25s on the same data.

Vector: random float32 vectors are loaded from Parquet (a FixedSizeList column) into an on-disk
korvel database and flushed; `search.vector` returns the top 10 by cosine and by dot product,
and numpy computes the same brute force over an in-memory matrix (matrix product, row norms,
argpartition). korvel's first call decodes the label's vectors into a matrix kept in its derived
cache; later calls lay the memtable over it and score, numpy only multiplies.

BM25: documents of pseudo-words drawn from a Zipf distribution (lower-case ASCII words of three
letters or more, so bm25s's default tokenizer and korvel's give the same tokens). bm25s builds its
index once (timed apart) and then answers from it; korvel keeps no index and scans the label in
every call. bm25s's default scoring ("lucene") uses the same idf and k1, b as korvel and leaves out
the constant factor k1 + 1, so korvel's scores are 2.5 times bm25s's and the rankings are compared
directly.

Each time is the median over the queries; ratios are korvel / other. korvel's first call on the
data (which may build its caches) is shown apart and left out of the median.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/search_bench.py [vectors] [dim] [documents]
(default 1,000,000 vectors of dimension 384 and 100,000 documents). Set BENCH_DIR to put the
databases on another disk, BENCH_QUERIES for the number of queries (default 5) and
BENCH_CACHE_BYTES for the clients' cache budget in bytes (default: the client's own default, so the
search runs as a user who sets nothing gets it) and BENCH_PARTS to run only some parts ("vector", "bm25" or both, comma-separated; default
both).
"""

import os
import statistics
import sys
import tempfile
import time

import bm25s
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import korvel

from bench_support import id_array

QUERIES = int(os.environ.get("BENCH_QUERIES", "5"))
CHUNK = 100_000  # rows per Parquet file and load
_CACHE = os.environ.get("BENCH_CACHE_BYTES", "default")
CACHE_OPTIONS = {} if _CACHE == "default" else {"cache_bytes": int(_CACHE)}
PARTS = os.environ.get("BENCH_PARTS", "vector,bm25").split(",")


def number_of(node_id: str) -> int:
    return int(node_id.replace("-", ""), 16) - 1


def timed(fn):
    started = time.perf_counter()
    out = fn()
    return time.perf_counter() - started, out


def load_chunks(client, folder, label, total, make_columns, flush=True):
    for start in range(0, total, CHUNK):
        stop = min(start + CHUNK, total)
        path = f"{folder}/{label}-{start}.parquet"
        pq.write_table(pa.table({"node_id": id_array(np.arange(start, stop) + 1), **make_columns(start, stop)}), path)
        client.load_parquet_nodes(label, path, 0)
        client.commit()
        if flush:
            client.flush()
        os.remove(path)


def vector_part(folder, count, dim):
    rng = np.random.default_rng(3)
    matrix = rng.standard_normal((count, dim), dtype=np.float32)
    client = korvel.Client(f"file://{folder}/vec?ns=v", **CACHE_OPTIONS)

    def columns(start, stop):
        flat = pa.array(matrix[start:stop].reshape(-1))
        return {"v": pa.FixedSizeListArray.from_arrays(flat, dim)}

    load_time, _ = timed(lambda: load_chunks(client, folder, "Item", count, columns))
    print(f"vectors: {count:,} x {dim}; korvel load and flush {load_time:.1f} s")
    queries = rng.standard_normal((QUERIES, dim), dtype=np.float32)

    def numpy_top(q, metric):
        scores = matrix @ q
        if metric == "cosine":
            scores = scores / (np.sqrt(np.einsum("ij,ij->i", matrix, matrix)) * np.sqrt(q @ q))
        top = np.argpartition(-scores, 10)[:10]
        return top[np.argsort(-scores[top])]

    results = []
    first = None
    for metric in ("cosine", "dot"):
        ours, theirs, agree = [], [], 0
        for q in queries:
            t, rows = timed(lambda: client.cypher(
                "CALL search.vector({label: 'Item', property: 'v', query: $q, metric: $m, k: 10}) "
                "YIELD node, score RETURN node._id AS id, score", {"q": q.tolist(), "m": metric}).rows())
            if first is None:
                first = t
                results.append(("vector first call (cosine)", t, 0.0, "numpy", "builds korvel's caches"))
            else:
                ours.append(t)
            t, top = timed(lambda: numpy_top(q, metric))
            theirs.append(t)
            agree += len({number_of(r["id"]) for r in rows} & set(top.tolist()))
        results.append((f"vector top-10 {metric}", statistics.median(ours), statistics.median(theirs), "numpy",
                        f"{agree}/{10 * QUERIES} ids shared"))
    return results


def make_words(rng, n):
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice(letters, rng.integers(3, 10))))
    return sorted(words)


def bm25_part(folder, count):
    rng = np.random.default_rng(5)
    vocabulary = np.array(make_words(rng, 30_000))
    lengths = rng.integers(10, 110, size=count)
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    weights = 1.0 / np.arange(1, len(vocabulary) + 1) ** 1.1
    picks = vocabulary[rng.choice(len(vocabulary), size=offsets[-1], p=weights / weights.sum())]
    corpus = [" ".join(picks[offsets[i]:offsets[i + 1]]) for i in range(count)]

    client = korvel.Client(f"file://{folder}/text?ns=t", **CACHE_OPTIONS)
    load_time, _ = timed(lambda: load_chunks(client, folder, "Doc", count,
                                             lambda a, b: {"body": pa.array(corpus[a:b])}))
    print(f"documents: {count:,}, {offsets[-1]:,} words; korvel load and flush {load_time:.1f} s")

    index_time, retriever = timed(lambda: _bm25s_index(corpus))
    # Queries of two or three words from the middle of the frequency range.
    queries = [" ".join(vocabulary[rng.integers(20, 2000, size=rng.integers(2, 4))]) for _ in range(QUERIES)]
    ours, theirs, same_order, same_set, score_gap = [], [], 0, 0, 0.0
    first = None
    for q in queries:
        t, rows = timed(lambda: client.cypher(
            "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: 10}) "
            "YIELD node, score RETURN node._id AS id, score", {"q": q}).rows())
        if first is None:
            first = t
        else:
            ours.append(t)
        t, (docs, scores) = timed(lambda: retriever.retrieve([q.split()], k=10, show_progress=False))
        theirs.append(t)
        mine = [number_of(r["id"]) for r in rows]
        other = docs[0].tolist()
        same_order += mine == other
        same_set += set(mine) == set(other)
        score_gap = max(score_gap, max(abs(r["score"] / 2.5 - s) for r, s in zip(rows, scores[0].tolist())))
    return [
        ("bm25 first call", first, statistics.median(theirs), "bm25s", "builds korvel's caches"),
        ("bm25 top-10 query (later calls)", statistics.median(ours), statistics.median(theirs), "bm25s",
         f"{same_order}/{QUERIES} same order, {same_set}/{QUERIES} same set, max score gap {score_gap:.1e}"),
        ("bm25 korvel query vs bm25s index+query", statistics.median(ours),
         index_time + statistics.median(theirs), "bm25s", "bm25s index build counted once"),
    ]


def _bm25s_index(corpus):
    retriever = bm25s.BM25(k1=1.5, b=0.75)
    retriever.index(bm25s.tokenize(corpus, stopwords=None, show_progress=False), show_progress=False)
    return retriever


def main() -> None:
    vectors = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    documents = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        rows = (vector_part(folder, vectors, dim) if "vector" in PARTS else []) + \
            (bm25_part(folder, documents) if "bm25" in PARTS else [])
    print(f"{'':40}{'korvel':>10}{'other':>10}{'ratio':>8}  notes")
    for name, ours, theirs, other, note in rows:
        ratio = f"{ours / theirs:>8.1f}" if theirs else f"{'':>8}"
        print(f"{name:40}{ours:>9.3f}s{theirs:>9.3f}s{ratio}  vs {other}; {note}")


if __name__ == "__main__":
    main()
