"""The search procedures keep what they derive from flushed tables between calls: a commit, a
tombstone or a flush between two calls must show in the second, and a cache budget too small to
hold anything must not change an answer."""

import math
import struct
import uuid

import numpy as np
import pytest

import korvel

# (cache_bytes, KORVEL_DERIVED_CACHE_BUDGET_MIB): the defaults, a table-object cache that holds
# nothing, and a budget for derived pieces that holds none of them (each call builds its own).
BUDGETS = [
    pytest.param((None, None), id="defaults"),
    pytest.param((0, None), id="no-table-cache"),
    pytest.param((None, "0"), id="no-derived-cache"),
]


def open_client(uri, budget, monkeypatch):
    cache_bytes, derived_mib = budget
    if derived_mib is not None:
        monkeypatch.setenv("KORVEL_DERIVED_CACHE_BUDGET_MIB", derived_mib)
    return korvel.Client(uri, cache_bytes=cache_bytes)


def nid(n):
    return str(uuid.UUID(int=n))


def expected_vector(model, query, k):
    """Cosine top-k of the model {id: vector} in float64, ties by ascending id."""
    q = np.asarray(query, dtype=np.float32).astype(np.float64)
    scored = []
    for key, v in model.items():
        x = np.asarray(v, dtype=np.float32).astype(np.float64)
        scored.append((-(x @ q) / (np.sqrt(x @ x) * np.sqrt(q @ q)), key))
    scored.sort()
    return [(key, -s) for s, key in scored[:k]]


def vector_top(client, query, k=8):
    rows = client.cypher(
        "CALL search.vector({label: 'Doc', property: 'v', query: $q, k: $k}) "
        "YIELD node, score RETURN node._id AS id, node.n AS n, score", {"q": query, "k": k}).rows()
    for r in rows:
        assert r["n"] == int(uuid.UUID(r["id"]))  # the whole node comes back
    return [(r["id"], r["score"]) for r in rows]


def check_vector(client, model, query):
    got = vector_top(client, query)
    want = expected_vector(model, query, 8)
    assert [g[0] for g in got] == [w[0] for w in want]
    assert [g[1] for g in got] == pytest.approx([w[1] for w in want], abs=1e-12)


@pytest.mark.parametrize("budget", BUDGETS)
def test_vector_search_sees_every_commit_and_flush(tmp_path, budget, monkeypatch):
    c = open_client(f"file://{tmp_path}?ns=g", budget, monkeypatch)
    rng = np.random.default_rng(1)
    model = {}

    def put(n, vector):
        c.upsert_node("Doc", nid(n), {"n": n, "v": [float(x) for x in vector]})
        model[nid(n)] = [float(x) for x in vector]

    for n in range(1, 41):
        put(n, rng.standard_normal(6).astype(np.float32))
    c.upsert_node("Other", nid(500), {"n": 500, "v": [1.0] * 6})  # another label is never a candidate
    c.commit()
    c.flush()
    query = [float(x) for x in rng.standard_normal(6).astype(np.float32)]
    check_vector(c, model, query)
    check_vector(c, model, query)  # from the cache

    put(7, query)  # committed over a flushed row: now the best
    c.commit()
    check_vector(c, model, query)
    assert vector_top(c, query)[0][0] == nid(7)

    c.tombstone_node("Doc", nid(7))
    del model[nid(7)]
    c.commit()
    check_vector(c, model, query)

    best = vector_top(c, query)[0][0]
    c.flush()  # a second table; the first stays behind it
    check_vector(c, model, query)
    c.tombstone_node("Doc", best)  # a tombstone in the memtable over a flushed row
    del model[best]
    c.commit()
    check_vector(c, model, query)
    put(41, [-x for x in query])
    put(42, query)
    c.commit()
    c.flush()
    check_vector(c, model, query)
    assert vector_top(c, query)[0][0] == nid(42)

    reopened = open_client(f"file://{tmp_path}?ns=g", budget, monkeypatch)
    check_vector(reopened, model, query)


def test_vector_search_errors_and_filters_unchanged_by_the_cache(mem_client):
    c = mem_client
    for n in range(1, 6):
        c.upsert_node("Doc", nid(n), {"n": n, "v": [float(n), 1.0], "tag": "even" if n % 2 == 0 else "odd"})
    c.commit()
    c.flush()
    call = "CALL search.vector({label: 'Doc', property: 'v', query: $q, k: 2, filter: $f}) YIELD node RETURN node.n AS n"
    for _ in range(2):
        assert [r["n"] for r in c.cypher(call, {"q": [1.0, 0.0], "f": {"tag": "odd"}}).rows()] == [5, 3]
        with pytest.raises(RuntimeError, match=r"vector dimension mismatch \(2 vs 3\)"):
            c.cypher(call, {"q": [1.0, 0.0, 0.0], "f": {"tag": "odd"}})
    # A value that is no vector, committed over a flushed row, fails the call as a scan does.
    c.upsert_node("Doc", nid(1), {"n": 1, "v": "abc"})
    c.commit()
    with pytest.raises(RuntimeError, match=r"vector requires vectors; got "):
        c.cypher(call, {"q": [1.0, 0.0], "f": {"tag": "odd"}})
    c.flush()
    with pytest.raises(RuntimeError, match=r"vector requires vectors; got "):
        c.cypher(call, {"q": [1.0, 0.0], "f": {"tag": "odd"}})


@pytest.mark.parametrize("budget", BUDGETS)
def test_bm25_follows_commits_and_flushes_exactly(tmp_path, budget, monkeypatch):
    from test_search import QUERIES, bm25_model, make_docs

    c = open_client(f"file://{tmp_path}?ns=g", budget, monkeypatch)
    items = make_docs(23, n=90)
    docs = dict(items[:40])  # the model: what the namespace holds

    def load(part):
        c.merge_nodes("Note", [{"id": i, **props} for i, props in part])

    def check():
        for properties in (["body"], ["title", "body", "title"]):
            for query in QUERIES:
                rows = c.cypher(
                    "CALL search.bm25({label: 'Note', text_properties: $p, query: $q}) "
                    "YIELD node, score RETURN node._id AS id, score", {"p": properties, "q": query}).rows()
                assert [(r["id"], r["score"]) for r in rows] == bm25_model(list(docs.items()), properties, query), \
                    (properties, query)

    load(items[:40])
    c.commit()
    c.flush()
    check()
    check()  # from the indexes
    load(items[40:70])  # memtable beside the table
    docs.update(dict(items[40:70]))
    changed = {i: {"body": "graph database quick brown fox"} for i, _ in items[:5]}  # over flushed rows
    c.merge_nodes("Note", [{"id": i, **p} for i, p in changed.items()])
    docs.update(changed)  # an upsert replaces the properties
    for i, _ in items[5:10]:
        c.tombstone_node("Note", i)
        del docs[i]
    c.commit()
    check()
    c.flush()  # a second table
    check()
    load(items[70:])
    docs.update(dict(items[70:]))
    c.commit()
    c.flush()
    check()


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
def test_vector_search_over_a_table_scored_in_many_parts(mem_client, metric, monkeypatch):
    # Enough rows that the scoring is split over several tasks, and an odd number of groups of eight;
    # row groups of 5,000 rows, so that the matrix is built from two groups, each parsed in parts.
    monkeypatch.setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", "5000")
    rng = np.random.default_rng(5)
    matrix = rng.standard_normal((9000 + 3, 5)).astype(np.float32)
    ids = [nid(i + 1) for i in range(len(matrix))]
    mem_client.merge_nodes("Doc", [{"id": i, "n": k + 1, "v": row.tolist()} for k, (i, row) in enumerate(zip(ids, matrix))])
    mem_client.commit()
    mem_client.flush()
    x = matrix.astype(np.float64)
    for q in rng.standard_normal((3, 5)).astype(np.float32):
        qd = q.astype(np.float64)
        if metric == "dot":
            scores, order = x @ qd, np.argsort(-(x @ qd), kind="stable")
        elif metric == "euclidean":
            scores = np.sqrt(((x - qd) ** 2).sum(axis=1))
            order = np.argsort(scores, kind="stable")
        else:
            scores = (x @ qd) / (np.sqrt((x * x).sum(axis=1)) * np.sqrt(qd @ qd))
            order = np.argsort(-scores, kind="stable")
        rows = mem_client.cypher(
            "CALL search.vector({label: 'Doc', property: 'v', query: $q, metric: $m, k: 20}) "
            "YIELD node, score RETURN node._id AS id, score", {"q": q.tolist(), "m": metric}).rows()
        assert [r["id"] for r in rows] == [ids[i] for i in order[:20]]
        assert [r["score"] for r in rows] == pytest.approx([scores[i] for i in order[:20]], abs=1e-12)


def total_order(value):
    """The IEEE 754 total order of a double as an integer: -NaN < -inf < ... < -0.0 < +0.0 < ... < NaN."""
    bits = struct.unpack("<q", struct.pack("<d", value))[0]
    return bits ^ ((bits >> 63) & 0x7FFFFFFFFFFFFFFF)


def exact_vector_ranking(model, query, metric):
    """Each score summed in doubles in index order from -0.0, as the search sums it; ties by id."""
    ranked = []
    nq = -0.0
    for qi in query:
        nq += qi * qi
    for key, (x, _) in model.items():
        if metric == "euclidean":
            s = -0.0
            for xi, qi in zip(x, query):
                s += (xi - qi) * (xi - qi)
            score = math.sqrt(s)
        else:
            s = nx = -0.0
            for xi, qi in zip(x, query):
                s += qi * xi
                nx += xi * xi
            if metric == "cosine":
                if nx == 0.0 or nq == 0.0:
                    continue
                s = s / (math.sqrt(nx) * math.sqrt(nq))
            score = s
        ranked.append((total_order(score if metric == "euclidean" else -score), key, score))
    ranked.sort()
    return [(key, total_order(score)) for _, key, score in ranked]


def test_vector_ranking_is_exact_with_or_without_a_memtable(tmp_path):
    # Small integer components: many equal scores, equal vectors, zero vectors, negative dots and a
    # component near the float limit, over three tables in id order (one scored in several parts),
    # with tags too rare for the best few of each part to hold k of them. The same calls again after
    # each commit and flush that follows.
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    rng = np.random.default_rng(11)
    model = {}
    n = 0
    for size in (9001, 300, 4100):
        batch = []
        for _ in range(size):
            n += 1
            x = [float(v) for v in rng.integers(-2, 3, size=4)]
            if n == 5:
                x = [1.0, 2.0**127, 0.0, -1.0]  # its square overflows a float, not a double
            props = {"n": n, "tag": "rare" if n % 1999 == 0 else ("odd" if n % 2 else "even")}
            batch.append({"id": nid(n), "v": x, **props})
            model[nid(n)] = (x, props)
        c.merge_nodes("Doc", batch)
        c.commit()
        c.flush()
    call = ("CALL search.vector({label: 'Doc', property: 'v', query: $q, metric: $m, k: $k, filter: $f}) "
            "YIELD node, score RETURN node._id AS id, score")
    everything = (None, lambda p: True)
    cases = [("dot", 10, everything), ("cosine", 25, everything), ("euclidean", 7, everything),
             ("dot", 4, ({"tag": "rare"}, lambda p: p["tag"] == "rare")),
             ("cosine", 40, ({"tag": "odd"}, lambda p: p["tag"] == "odd")),
             ("euclidean", 3, ({"n": {"gt": 13000}}, lambda p: p["n"] > 13000)),
             ("dot", 0, everything), ("dot", 5000, everything)]
    queries = ([1.0, -2.0, 0.0, 2.0], [0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0], [0.5, 0.25, -1.0, 1.0])

    def rank_all():
        return [{m: exact_vector_ranking(model, q, m) for m in ("dot", "cosine", "euclidean")} for q in queries]

    def check():
        for query, ranking in zip(queries, rankings):
            for metric, k, (where, keep) in cases:
                params = {"q": query, "m": metric, "k": k, "f": where}
                rows = c.cypher(call if where else call.replace(", filter: $f", ""), params).rows()
                want = [(key, score) for key, score in ranking[metric] if keep(model[key][1])][:k]
                assert [(r["id"], total_order(r["score"])) for r in rows] == want, (query, metric, k, where)

    rankings = rank_all()
    check()
    c.upsert_node("Other", nid(10**6), {"v": [1.0] * 4})  # a memtable beside the tables
    c.commit()
    check()
    c.flush()
    check()
    props = {"n": 20000, "tag": "rare"}  # a new best, seen from the memtable, then from a fifth table
    c.upsert_node("Doc", nid(20000), {"v": [2.0, -2.0, 2.0, 2.0], **props})
    model[nid(20000)] = ([2.0, -2.0, 2.0, 2.0], props)
    rankings = rank_all()
    c.commit()
    check()
    c.flush()
    check()


def test_vector_ranking_over_tables_in_id_order_with_memtable_versions_over_them(tmp_path):
    # Two tables in id order (even ids, several scan parts each), then memtable versions over them:
    # the best nodes deleted or moved out of the label, a vector removed, vectors set equal to a
    # table row's (ties on both sides by id), and new nodes between the tables' ids.
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    rng = np.random.default_rng(12)
    model = {}
    for first in (2, 9002):
        batch = []
        for n in range(first, first + 9000, 2):
            x = [float(v) for v in rng.integers(-2, 3, size=4)]
            props = {"n": n, "tag": "rare" if n % 998 == 0 else "common"}
            batch.append({"id": nid(n), "v": x, **props})
            model[nid(n)] = (x, props)
        c.merge_nodes("Doc", batch)
        c.commit()
        c.flush()
    queries = ([1.0, -2.0, 0.0, 2.0], [0.5, 0.25, -1.0, 1.0], [0.0, 0.0, 0.0, 0.0])
    cases = [("dot", 10, None), ("cosine", 25, None), ("euclidean", 7, None), ("dot", 3, {"tag": "rare"}), ("dot", 0, None)]
    call = ("CALL search.vector({label: 'Doc', property: 'v', query: $q, metric: $m, k: $k, filter: $f}) "
            "YIELD node, score RETURN node._id AS id, score")

    def check():
        for q in queries:
            for metric, k, where in cases:
                want = [(key, score) for key, score in exact_vector_ranking(model, q, metric)
                        if where is None or model[key][1]["tag"] == "rare"][:k]
                rows = c.cypher(call if where else call.replace(", filter: $f", ""),
                                {"q": q, "m": metric, "k": k, "f": where}).rows()
                assert [(r["id"], total_order(r["score"])) for r in rows] == want, (q, metric, k, where)

    number = {key: props["n"] for key, (_, props) in model.items()}
    best = [number[exact_vector_ranking(model, q, m)[0][0]] for q in queries[:2] for m in ("dot", "euclidean")]
    tie = model[nid(best[0])][0]
    c.cypher("MATCH (d:Doc {n: $n}) DETACH DELETE d", {"n": best[1]})
    c.cypher("MATCH (d:Doc {n: $n}) REMOVE d:Doc SET d:Gone", {"n": best[2]})
    c.cypher("MATCH (d:Doc {n: $n}) REMOVE d.v", {"n": best[3]})
    for n in set(best[1:]):
        model.pop(nid(n), None)
    for n in (4, 8000, 17000):
        c.cypher("MATCH (d:Doc {n: $n}) SET d.v = $v", {"n": n, "v": tie})
        model[nid(n)] = (tie, model[nid(n)][1])
    for n, x in ((3, tie), (9001, tie), (12001, [2.0, -2.0, -2.0, 2.0]), (20001, tie)):
        props = {"n": n, "tag": "rare"}
        c.upsert_node("Doc", nid(n), {"v": x, **props})
        model[nid(n)] = (x, props)
    c.commit()
    check()
    c.flush()
    check()
