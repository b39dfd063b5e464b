"""Aggregates over chains of typed hops, computed from node weights, see the graph as it is after
deletes: edges and nodes removed in the memtable, over flushed data or over none, count no more."""

import collections
import itertools
import re

import pytest

import korvel
from conftest import node_id

FOLLOWS = [(1, 2), (1, 3), (2, 3), (3, 1), (3, 2), (4, 3), (5, 3), (5, 1), (2, 2), (6, 1), (6, 5)]
GONE_EDGES = [(5, 3), (2, 2)]
GONE_NODE = 6


def load(client, flush_first):
    for i in range(1, 7):
        client.upsert_node("P", node_id(i), {"i": i, "age": 20 + 7 * i})
    for a, b in FOLLOWS:
        client.upsert_edge("F", node_id(a), node_id(b), {})
    client.commit()
    if flush_first:
        client.flush()
    client.cypher("MATCH (a:P)-[r:F]->(b:P) WHERE [a.i, b.i] IN $gone DELETE r", {"gone": [list(e) for e in GONE_EDGES]})
    client.cypher("MATCH (n:P {i: $i}) DETACH DELETE n", {"i": GONE_NODE})


def expected():
    edges = [e for e in FOLLOWS if e not in GONE_EDGES and GONE_NODE not in e]
    age = {i: 20 + 7 * i for i in range(1, 7)}
    followers = collections.Counter(b for _, b in edges)
    # Two hops walk two different edges.
    paths = [(a, b, c) for (a, b), (b2, c) in itertools.product(edges, edges) if b == b2 and (a, b) != (b2, c)]
    return {
        "grouped": sorted((b, n) for b, n in followers.items()),
        "paths": len(paths),
        "filtered": sum(1 for a, b, c in paths if age[b] < 45 and age[c] > 30),
        "by_start": sorted(collections.Counter(a for a, _, _ in paths).items()),
        "ages": sorted((c, sum(age[a] for a, _, c2 in paths if c2 == c)) for c in {c for _, _, c in paths}),
    }


@pytest.mark.parametrize("flush_first", [False, True], ids=["memtable", "flushed"])
def test_chain_aggregates_count_only_live_edges_and_nodes(executor, flush_first):
    client = korvel.Client(f"memory://pa{int(flush_first)}{executor}")
    load(client, flush_first)
    want = expected()
    rows = client.cypher("MATCH (a:P)-[:F]->(b:P) RETURN b.i AS b, count(a.i) AS n ORDER BY b").rows()
    assert [(r["b"], r["n"]) for r in rows] == want["grouped"]
    two_hops = "MATCH (a:P)-[r1:F]->(b:P)-[r2:F]->(c:P) "
    assert client.cypher(two_hops + "RETURN count(*) AS n").rows() == [{"n": want["paths"]}]
    assert client.cypher(two_hops + "WHERE b.age < 45 AND c.age > 30 RETURN count(*) AS n").rows() == [
        {"n": want["filtered"]}]
    rows = client.cypher(two_hops + "RETURN a.i AS a, count(*) AS n ORDER BY a").rows()
    assert [(r["a"], r["n"]) for r in rows] == want["by_start"]
    rows = client.cypher(two_hops + "RETURN c.i AS c, sum(a.age) AS s ORDER BY c").rows()
    assert [(r["c"], r["s"]) for r in rows] == want["ages"]


@pytest.mark.parametrize("flush_first", [False, True], ids=["memtable", "flushed"])
def test_chain_aggregates_see_every_commit_and_flush(executor, flush_first, tmp_path):
    """Kept edge lists and property columns never answer for an older state: each query after a
    commit or a flush counts what that commit or flush left."""
    client = korvel.Client(f"file://{tmp_path}?ns=fresh")
    for i in range(1, 5):
        client.upsert_node("P", node_id(i), {"i": i, "age": 20})
    for a, b in [(1, 2), (2, 3)]:
        client.upsert_edge("F", node_id(a), node_id(b), {})
    client.commit()
    if flush_first:
        client.flush()
    count = "MATCH (a:P)-[:F]->(b:P)-[:F]->(c:P) WHERE b.age < 30 RETURN count(*) AS n"
    grouped = "MATCH (a:P)-[:F]->(b:P) RETURN b.i AS b, count(*) AS n ORDER BY b"

    def seen():
        return client.cypher(count).rows()[0]["n"], [(r["b"], r["n"]) for r in client.cypher(grouped).rows()]

    assert seen() == (1, [(2, 1), (3, 1)])
    assert seen() == (1, [(2, 1), (3, 1)])  # a second run answers alike
    client.upsert_edge("F", node_id(3), node_id(4), {})  # a new edge: 2->3->4
    client.commit()
    assert seen() == (2, [(2, 1), (3, 1), (4, 1)])
    client.upsert_node("P", node_id(3), {"i": 3, "age": 40})  # 3 no longer passes as the middle
    client.commit()
    assert seen() == (1, [(2, 1), (3, 1), (4, 1)])
    client.flush()
    assert seen() == (1, [(2, 1), (3, 1), (4, 1)])
    client.upsert_node("P", node_id(3), {"i": 30, "age": 40})  # a group key changes
    client.commit()
    assert seen() == (1, [(2, 1), (4, 1), (30, 1)])
    client.tombstone_edge("F", node_id(1), node_id(2))
    client.commit()
    assert seen() == (0, [(4, 1), (30, 1)])
    client.cypher("MATCH (n:P {i: 4}) DETACH DELETE n")
    assert seen() == (0, [(30, 1)])


@pytest.mark.parametrize("flush_first", [False, True], ids=["memtable", "flushed"])
def test_ranged_chain_aggregates_see_new_types_and_nodes_gone(executor, flush_first, tmp_path):
    """A ranged hop without a type walks the types a commit adds, and never through a node deleted
    under its edges; a flush between two queries changes nothing they count."""
    client = korvel.Client(f"file://{tmp_path}?ns=ranged")
    for i in range(1, 5):
        client.upsert_node("P", node_id(i), {"i": i})
    for a, b in [(1, 2), (2, 3)]:
        client.upsert_edge("F", node_id(a), node_id(b), {})
    client.commit()
    if flush_first:
        client.flush()
    ranged = "MATCH (a:P)-[*1..2]->(c:P) WHERE a.i = 1 RETURN c.i AS c, count(*) AS n ORDER BY c"

    def seen():
        return [(r["c"], r["n"]) for r in client.cypher(ranged).rows()]

    assert seen() == [(2, 1), (3, 1)]
    client.upsert_edge("G", node_id(1), node_id(3), {})  # a type no query has met: 1->3 directly
    client.commit()
    assert seen() == [(2, 1), (3, 2)]
    client.tombstone_node("P", node_id(2))  # its edges stay, but nothing walks through it
    client.commit()
    assert seen() == [(3, 1)]
    client.flush()
    assert seen() == [(3, 1)]
    client.upsert_node("P", node_id(2), {"i": 2})
    client.upsert_edge("G", node_id(3), node_id(4), {})
    client.commit()
    assert seen() == [(2, 1), (3, 2), (4, 1)]


# Persons live in cities, cities lie in states and states in countries; one city reaches a country
# through a node no pattern names a label of, one country points back at a city, and persons follow
# each other: each type leaves and enters nodes of its own labels.
GEO_LABELS = {"P": range(1, 7), "C": range(11, 14), "S": range(21, 23), "K": range(31, 33), "U": [40]}
GEO_EDGES = ([("L", p, 11 + p % 3) for p in range(1, 7)] + [("F", a, b) for a, b in [(1, 2), (2, 3), (3, 1), (4, 5)]]
             + [("I", 11, 21), ("I", 12, 21), ("I", 13, 22), ("J", 21, 31), ("J", 22, 32), ("B", 32, 12),
                ("M", 13, 40), ("N", 40, 31)])
UNTYPED_HOPS = [
    "MATCH (p:P)-[:L]->(c:C)-[*1..2]->(k:K) RETURN c.i AS c, count(*) AS n, avg(p.i) AS a ORDER BY c",
    "MATCH (p:P)-[:L]->(c:C)-[*1..2]->(k:K) WHERE p.i > 1 RETURN k.i AS k, count(k) AS n ORDER BY k",
    "MATCH (k:K)<-[*1..2]-(c:C) RETURN c.i AS c, count(*) AS n ORDER BY c",
    "MATCH (c:C)-[*2..2]->(x) RETURN x.i AS x, count(*) AS n ORDER BY x",
    "MATCH (k:K)-[*1..3]-(x:P) RETURN x.i AS x, count(*) AS n ORDER BY x",
    "MATCH (s:S)-[*1..2]-(x) WHERE s.i = 21 RETURN x.i AS x, count(*) AS n ORDER BY x",
    "MATCH (c:C)<--(p) RETURN c.i AS c, count(*) AS n ORDER BY c",
    "MATCH (p:P)-->(x:C)-->(y) RETURN y.i AS y, count(*) AS n ORDER BY y",
]


@pytest.mark.parametrize("flush_first", [False, True], ids=["memtable", "flushed"])
def test_untyped_hops_walk_only_the_types_met_from_one_side(executor, flush_first, tmp_path):
    """A hop without a type walks only the types met from the few nodes of one of its sides, which
    a type of other nodes' edges never joins: every answer equals the row-by-row walk's (a path
    variable takes that road), from either side, either way or both."""
    client = korvel.Client(f"file://{tmp_path}?ns=geo")
    for label, keys in GEO_LABELS.items():
        for i in keys:
            client.upsert_node(label, node_id(i), {"i": i})
    for t, a, b in GEO_EDGES:
        client.upsert_edge(t, node_id(a), node_id(b), {})
    client.commit()
    if flush_first:
        client.flush()
    for query in UNTYPED_HOPS:
        walked = query.replace("MATCH (", "MATCH path = (", 1)
        rows = client.cypher(query).rows()
        assert rows and rows == client.cypher(walked).rows(), query


def test_chain_aggregates_over_a_type_left_without_edges(executor):
    """A hop may list a type whose every edge is gone: it adds nothing, counted or collected."""
    client = korvel.Client(f"memory://gone{executor}")
    for i in range(1, 5):
        client.upsert_node("P", node_id(i), {"i": i})
    for t, a, b in [("F", 1, 2), ("F", 2, 3), ("H", 3, 4), ("H", 2, 4), ("G", 1, 4)]:
        client.upsert_edge(t, node_id(a), node_id(b), {})
    client.commit()
    client.tombstone_edge("G", node_id(1), node_id(4))
    client.commit()
    query = "MATCH (a:P)-[:F*1..2]->(b:P)-[:G|H]->(c:P) RETURN a.i AS a, collect(c.i) AS cs, count(*) AS n ORDER BY a"
    assert client.cypher(query).rows() == [{"a": 1, "cs": [4, 4], "n": 2}, {"a": 2, "cs": [4], "n": 1}]


def test_top_counts_follow_every_commit_and_flush(executor, tmp_path):
    """The most-followed node, by a TopN over counts read off kept degrees and columns, is the one
    the last commit or flush left, whether the group is the node or its unique property."""
    client = korvel.Client(f"file://{tmp_path}?ns=top")
    for i in range(1, 6):
        client.upsert_node("P", node_id(i), {"i": i})
    for a, b in [(1, 2), (3, 2)]:
        client.upsert_edge("F", node_id(a), node_id(b), {})
    client.commit()
    by_node = "MATCH (a:P)-[:F]->(b:P) WITH b, count(a.i) AS n ORDER BY n DESC LIMIT 1 RETURN b.i AS b, n"
    by_key = "MATCH (a:P)-[:F]->(b:P) RETURN b.i AS b, count(*) AS n ORDER BY n DESC LIMIT 1"

    def top():
        answers = {tuple(client.cypher(q).rows()[0].values()) for q in (by_node, by_key)}
        assert len(answers) == 1
        return answers.pop()

    assert top() == (2, 2)
    for a in (1, 2, 3):
        client.upsert_edge("F", node_id(a), node_id(4), {})
    client.commit()
    assert top() == (4, 3)
    client.flush()
    assert top() == (4, 3)
    client.tombstone_edge("F", node_id(1), node_id(4))
    client.tombstone_edge("F", node_id(2), node_id(4))
    client.commit()
    assert top() == (2, 2)
    client.upsert_node("P", node_id(2), {"i": 20})  # the top node's key changes
    client.commit()
    assert top() == (20, 2)
    client.flush()
    client.cypher("MATCH (n:P {i: 20}) DETACH DELETE n")
    assert top() == (4, 1)



# Self-loops (1, 3, 5), two-cycles (1-2, 4-5, and 1-3 across types), parallel edges of two types
# (1-2, 2-3, 3-3), a node of another label (8), one of both (4), and one deleted with its edges (9).
TRAIL_EDGES = [("R", 1, 2), ("R", 2, 1), ("R", 2, 3), ("R", 3, 3), ("R", 3, 4), ("R", 4, 2), ("R", 1, 1),
               ("R", 4, 5), ("R", 5, 4), ("R", 5, 6), ("R", 6, 9), ("R", 9, 1), ("R", 2, 8), ("R", 8, 3),
               ("S", 1, 2), ("S", 2, 3), ("S", 3, 3), ("S", 3, 1), ("S", 5, 5), ("S", 6, 5), ("S", 9, 3)]
TRAIL_GONE_EDGE = ("R", 5, 6)
TRAIL_LABELS = {i: ["P"] for i in range(1, 10)} | {8: ["Q"], 4: ["P", "Q"]}
# Counted paths over three hops (one over four, one with a branch, one of two MATCH clauses): the
# patterns' text, and the same WHERE as a test of the nodes' numbers.
TRAIL_COUNTS = [
    ("(a:P)-[:R]->(b:P)-[:R]->(c:P)-[:R]->(d:P)", None),
    ("(a:P)-[:R]->(b:P)<-[:R]-(c:P)-[:R]->(d:P)", None),
    ("(a)<-[:R]-(b)-[:R]->(c)<-[:R]-(d)", None),
    ("(a)-[:R]->(b)<-[:R]-(c)<-[:R]-(d)", None),
    ("(a:P)<-[:R]-(b:P)<-[:R]-(c:P)-[:R]->(d:P)", None),
    ("(a)<-[:R|S]-(b)<-[:R|S]-(c)<-[:R|S]-(d)", None),
    ("(a)-[:R|S]->(b)<-[:R]-(c)-[:S]->(d)", None),
    ("(a)<-[:S]-(b)-[:R|S]->(c)<-[:S]-(d)", None),
    ("(a:P)-[:R]->(b:P)-[:S]->(c:P)-[:R]->(d:P)", None),
    ("(a)-[:R]->(b)-[:S]->(c)<-[:R]-(d)", None),
    ("(a)-[]->(b)-[]->(c)-[]->(d)", None),
    ("(a:P)-[:R]->(b:P)-[:R]->(c:P)-[:R]->(d:Q)", None),
    ("(a:P)-[:R]->(b:P)-[:R]->(c:P)-[:R]->(d:P) WHERE b.i < 4 AND d.i <> 3", lambda n: n["b"] < 4 and n["d"] != 3),
    ("(a:P)-[:R]->(b:P)-[:R]->(c:P)-[:R]->(d:P), (c)-[:S]->(x)", None),
    ("(a)-[:S]->(b)-[:R]->(c)<-[:R]-(d)-[:R]->(e)", None),
    ("(a:P)-[r0:R]->(b:P)-[r1:R]->(c:P) MATCH (c)-[r2:R]->(d:P) WHERE r0 <> r2", None),
]
NODE = re.compile(r"\((\w+)(?::(\w+))?\)")
REL = re.compile(r"(<?)-\[(\w*)(?::([\w|]+))?\]-(>?)")


def trail_count(query, test):
    """The paths of `query` by walking the live edges: its hops pairwise walk different edges within
    one MATCH clause, and r0 and r2 differ where the query says so."""
    edges = [e for e in TRAIL_EDGES if e != TRAIL_GONE_EDGE and 9 not in e[1:]]
    labels, hops, pairs = {}, [], []
    for clause in query.split(" WHERE ")[0].split(" MATCH "):
        first = len(hops)
        for part in clause.split(", "):
            at = NODE.match(part)
            while at:
                source, labels[source] = at.group(1), labels.get(at.group(1)) or at.group(2)
                rel = REL.match(part, at.end())
                if not rel:
                    break
                at = NODE.match(part, rel.end())
                hops.append((source, at.group(1), (rel.group(3) or "").split("|"), rel.group(1) == "<"))
        pairs += itertools.combinations(range(first, len(hops)), 2)
    if "r0 <> r2" in query:
        pairs.append((0, 2))

    def walks(bound, used):
        if len(used) == len(hops):
            if (test is None or test(bound)) and all(used[i] != used[j] for i, j in pairs):
                yield used
            return
        source, target, types, back = hops[len(used)]
        for e in edges:
            t, s, d = e
            start, end = (d, s) if back else (s, d)
            if start == bound[source] and (types == [""] or t in types) and (
                    labels[target] is None or labels[target] in TRAIL_LABELS[end]) and bound.get(target, end) == end:
                yield from walks(bound | {target: end}, used + [e])

    first = NODE.match(query).group(1)
    return sum(1 for n in range(1, 9) if labels[first] is None or labels[first] in TRAIL_LABELS[n]
               for _ in walks({first: n}, []))


@pytest.mark.parametrize("flush_first", [False, True], ids=["memtable", "flushed"])
def test_three_hop_counts_walk_no_relationship_twice(executor, flush_first):
    """Counts over three hops that share types, either way, through self-loops, two-cycles and
    parallel edges, equal the walks that use no relationship twice: after deletes, with node labels
    and filters, a branch, a fourth hop of another type, and uniqueness asked across clauses."""
    client = korvel.Client(f"memory://trails{int(flush_first)}{executor}")
    for i, labels in TRAIL_LABELS.items():
        client.upsert_node_with_labels(labels, node_id(i), {"i": i})
    for t, a, b in TRAIL_EDGES:
        client.upsert_edge(t, node_id(a), node_id(b), {})
    client.commit()
    if flush_first:
        client.flush()
    client.tombstone_edge(TRAIL_GONE_EDGE[0], node_id(TRAIL_GONE_EDGE[1]), node_id(TRAIL_GONE_EDGE[2]))
    client.commit()
    client.cypher("MATCH (n {i: 9}) DETACH DELETE n")
    for query, test in TRAIL_COUNTS:
        want = trail_count(query, test)
        assert want > 0, query
        assert client.cypher(f"MATCH {query} RETURN count(*) AS n").rows() == [{"n": want}], query
