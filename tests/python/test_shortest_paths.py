"""shortestPath and allShortestPaths between two bound nodes, over small random graphs (three edge
types, self loops, parallel edges of different types, edges both ways, edges into and out of ids
no node has), on both executors, with the data in the memtable and flushed.

Every answer is checked against a brute-force search in Python: the lengths, and each returned path
whole (its nodes and relationships in order) among the shortest paths; allShortestPaths gives every
shortest path once. The path shortestPath picks among equals, and the order of allShortestPaths'
rows, are checked against shortest_path_answers.json: the answers the search gave before it learnt
to skip the nodes on no shortest path. `python test_shortest_paths.py --record` writes that file
again from the build on PYTHONPATH, and `--check` runs the comparison on the row executor."""

import collections
import json
import os
import pathlib
import random
import subprocess
import sys
import uuid

import pytest

import korvel

ANSWERS = pathlib.Path(__file__).with_name("shortest_path_answers.json")
SEEDS = range(10)
TYPES = ["A", "B", "C"]
EXECUTORS = {"rows": None, "factorised": "1"}


def make_graph(seed):
    """Node ids, and edges as (type, src, dst); a few edges touch ids without a node (ghosts)."""
    rng = random.Random(seed)
    n = rng.randrange(8, 16)
    ids = [str(uuid.UUID(int=(seed + 1) * 1000 + i)) for i in range(n)]
    ghosts = [str(uuid.UUID(int=(seed + 1) * 1000 + 500 + i)) for i in range(2)]
    edges = set()
    for _ in range(rng.randrange(3 * n, 5 * n)):
        a = rng.randrange(n)
        b = a if rng.random() < 0.1 else rng.randrange(n)
        edges.add((rng.choice("AAABBC"), ids[a], ids[b]))
    for ghost in ghosts:
        a, b = rng.sample(range(n), 2)
        edges.add(("A", ids[a], ghost))
        edges.add(("A", ghost, ids[b]))
    return ids, sorted(edges)


def make_queries(seed, ids):
    """(text, params, kind, direction, types, min, max) for random pairs, one of them a node with itself."""
    rng = random.Random(seed * 7 + 1)
    out = []
    for i in range(20):
        s = rng.choice(ids)
        t = s if i == 0 else rng.choice(ids)
        kind = rng.choice(["shortestPath", "allShortestPaths"])
        direction = rng.choice(["out", "in", "both"])
        types = rng.choice([None, None, ["A"], ["A", "B"], ["C", "B"]])
        lo = rng.choice([None, 0, 1])
        hi = rng.choice([1, 2, 3, 3, 4, 5, 5])
        rel = (":" + "|".join(types) if types else "") + f"*{'' if lo is None else lo}..{hi}"
        left, right = {"out": ("-", "->"), "in": ("<-", "-"), "both": ("-", "-")}[direction]
        text = (f"MATCH (a:N {{_id: $s}}), (b:N {{_id: $t}}) "
                f"MATCH p = {kind}((a){left}[{rel}]{right}(b)) RETURN p")
        out.append((text, {"s": s, "t": t}, kind, direction, types, 1 if lo is None else lo, hi))
    return out


def brute_force_paths(ids, edges, s, t, direction, types, lo, hi):
    """Every shortest path from s to t within the hop range, as tuples of (type, src, dst)."""
    if lo == 0 and s == t:
        return [()]
    if s == t:
        return []  # a walk that starts at its target has already visited it
    alive = set(ids)
    steps = collections.defaultdict(list)  # node -> [(edge, next node)]
    for e in edges:
        typ, a, b = e
        if types and typ not in types or a not in alive or b not in alive:
            continue
        if direction in ("out", "both"):
            steps[a].append((e, b))
        if direction in ("in", "both") and not (direction == "both" and a == b):
            steps[b].append((e, a))
    dist = {s: 0}
    layer = [s]
    while layer and t not in dist:
        nxt = []
        for u in layer:
            for _, v in steps[u]:
                if v not in dist:
                    dist[v] = dist[u] + 1
                    nxt.append(v)
        layer = nxt
    if t not in dist or dist[t] > hi:
        return []
    paths = []

    def walk(u, path):
        if u == t:
            paths.append(tuple(path))
            return
        for e, v in steps[u]:
            if dist.get(v) == len(path) + 1 and len(path) + 1 <= dist[t]:
                walk(v, path + [e])

    walk(s, [])
    return paths


def path_of(value, s):
    """A returned path as (type, src, dst) tuples, checking that its nodes chain its relationships."""
    nodes = value[0::2]
    rels = value[1::2]
    assert nodes[0]["id"] == s
    out = []
    for i, r in enumerate(rels):
        assert {r["src"], r["dst"]} == {nodes[i]["id"], nodes[i + 1]["id"]}, value
        out.append((r["edge_type"], r["src"], r["dst"]))
    return tuple(out)


def load(client, ids, edges, placement):
    client.merge_nodes("N", [{"id": i} for i in ids])
    for typ, a, b in edges:
        client.upsert_edge(typ, a, b, {"k": typ + a[-3:] + b[-3:]})
    client.commit()
    if placement == "flushed":
        client.flush()


def answers_of(client, seed, ids, executor, monkeypatch=None):
    """The answers of the seed's queries, each a list of paths as lists of [type, src, dst]."""
    out = []
    for text, params, *_ in make_queries(seed, ids):
        if monkeypatch is not None:
            if EXECUTORS[executor]:
                monkeypatch.setenv("KORVEL_FACTORIZE", EXECUTORS[executor])
            else:
                monkeypatch.delenv("KORVEL_FACTORIZE", raising=False)
        rows = client.cypher(text, params).rows()
        out.append([[list(e) for e in path_of(r["p"], params["s"])] for r in rows])
    return out


@pytest.fixture(scope="module")
def recorded():
    return json.loads(ANSWERS.read_text())


def check(placement, executor, recorded, monkeypatch=None):
    checked = 0
    for seed in SEEDS:
        ids, edges = make_graph(seed)
        client = korvel.Client(f"memory://sp{placement}{executor}{seed}")
        load(client, ids, edges, placement)
        got = answers_of(client, seed, ids, executor, monkeypatch)
        for (text, params, kind, direction, types, lo, hi), paths in zip(make_queries(seed, ids), got):
            where = (seed, text, params)
            expected = brute_force_paths(ids, edges, params["s"], params["t"], direction, types, lo, hi)
            paths = [tuple(tuple(e) for e in p) for p in paths]
            if kind == "shortestPath":
                assert len(paths) == min(1, len(expected)), where
                assert set(paths) <= set(expected), where
            else:
                assert sorted(paths) == sorted(expected), where
            checked += bool(expected)
        assert got == recorded[str(seed)], seed
    assert checked > 100


@pytest.mark.parametrize("placement", ["memtable", "flushed"])
@pytest.mark.parametrize("executor", list(EXECUTORS))
def test_shortest_paths_match_brute_force_and_earlier_answers(placement, executor, recorded, monkeypatch):
    check(placement, executor, recorded, monkeypatch)


def test_the_same_answers_when_the_way_back_is_read_by_ranged_reads():
    # The adjacency cache is the process's: a fresh process with a budget too small for any
    # adjacency reads the way back from the target by ranged reads of the edge tables.
    env = dict(os.environ, KORVEL_ADJACENCY_BUDGET_MIB="0")
    env.pop("KORVEL_FACTORIZE", None)
    done = subprocess.run([sys.executable, __file__, "--check"], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]


@pytest.mark.parametrize("placement", ["memtable", "flushed"])
def test_a_null_end_matches_nothing(placement):
    ids, edges = make_graph(3)
    client = korvel.Client(f"memory://spnull{placement}")
    load(client, ids, edges, placement)
    missing = str(uuid.UUID(int=999_999))
    head = "MATCH (a:N {_id: $s}) OPTIONAL MATCH (b:N {_id: $t}) "
    for kind in ("shortestPath", "allShortestPaths"):
        for tail, expected in ((f"MATCH p = {kind}((a)-[*..4]-(b)) RETURN p", []),
                               (f"OPTIONAL MATCH p = {kind}((a)-[*..4]-(b)) RETURN p", [{"p": None}])):
            assert client.cypher(head + tail, {"s": ids[0], "t": missing}).rows() == expected, (kind, tail)


def record():
    """Writes the answers of the build on PYTHONPATH, the same on every placement and executor."""
    answers = {}
    for seed in SEEDS:
        ids, edges = make_graph(seed)
        seen = []
        for placement in ("memtable", "flushed"):
            for executor, value in EXECUTORS.items():
                if value:
                    os.environ["KORVEL_FACTORIZE"] = value
                else:
                    os.environ.pop("KORVEL_FACTORIZE", None)
                client = korvel.Client(f"memory://rec{placement}{executor}{seed}")
                load(client, ids, edges, placement)
                seen.append(answers_of(client, seed, ids, executor))
        assert all(s == seen[0] for s in seen), seed
        answers[str(seed)] = seen[0]
    ANSWERS.write_text(json.dumps(answers, indent=None, separators=(",", ":")) + "\n")


if __name__ == "__main__" and "--record" in sys.argv:
    record()
if __name__ == "__main__" and "--check" in sys.argv:
    for placement in ("memtable", "flushed"):
        check(placement, "rows", json.loads(ANSWERS.read_text()))
