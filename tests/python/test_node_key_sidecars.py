"""Reads that need no property of a node answer from the key side-car beside each node table when it
is there, and from the table itself when it is not (tables written before side-cars existed): the
answers are the same either way. A damaged side-car fails the read as a damaged table does."""

import glob
import os

import pytest

import korvel

from conftest import node_id

N = 9_000  # many blocks of the side-car

QUERIES = [
    "MATCH (a:P)-[:R]->(b:P) WHERE id(a) = $k RETURN id(b), labels(b) ORDER BY id(b)",
    "MATCH (a:P)<-[:R]-(b:P) WHERE id(a) = $k RETURN id(b) ORDER BY id(b)",
    "MATCH (a:P)-[:R]->(b:Q) WHERE id(a) = $k RETURN id(b) ORDER BY id(b)",
    "MATCH (a:P)-[:R]->(b) WHERE id(a) = $k RETURN id(b), labels(b) ORDER BY id(b)",
    "MATCH (a:P)-[:R]->(b:P)-[:R]->(c:P) WHERE id(a) = $k RETURN count(*) AS n",
    "MATCH (a:P) WHERE id(a) = $k RETURN id(a), labels(a)",
    "MATCH (a:Q) WHERE id(a) = $k RETURN id(a)",
]
STARTS = [1, 2, 7, 14, 17, 25, 34, 500, 4097, 4200, 8191, 8999, 9000, 9001]  # 14, 25: relabelled; 17, 34: deleted


def build(uri: str) -> None:
    """Three flushes: the nodes; changes over some of them (labels, deletions, new nodes); more
    changes left in the memtable."""
    c = korvel.Client(uri)
    c.cypher("UNWIND range(1, $n) AS i CREATE (:P {_id: $ids[i - 1], i: i})", {"n": N, "ids": [node_id(i) for i in range(1, N + 1)]})
    c.commit()
    for i in range(1, N + 1):
        c.upsert_edge("R", node_id(i), node_id(1 + (i * 7) % N), {})
        c.upsert_edge("R", node_id(i), node_id(1 + (i * 13 + 5) % N), {})
    c.commit()
    c.flush()
    for i in range(3, N + 1, 11):
        c.upsert_node("Q", node_id(i), {"i": i})  # relabelled in a later table
    c.cypher("MATCH (a:P) WHERE a.i % 17 = 0 DETACH DELETE a")
    c.commit()
    c.flush()
    for i in range(5, N + 1, 23):
        c.upsert_node("P", node_id(i), {"i": -i})
    c.cypher("MATCH (a:P) WHERE a.i % 19 = 0 DETACH DELETE a")
    c.commit()


def answers(uri: str) -> list:
    c = korvel.Client(uri)
    return [c.cypher(q, {"k": node_id(k)}).rows() for q in QUERIES for k in STARTS]


def key_sidecars(folder) -> list:
    return sorted(glob.glob(os.path.join(str(folder), "**", "*-nodes.keys"), recursive=True))


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keys")
    uri = f"file://{folder}?ns=g"
    build(uri)
    return folder, uri


def test_answers_are_the_same_with_and_without_key_sidecars(graph, executor):
    folder, uri = graph
    sidecars = key_sidecars(folder)
    assert len(sidecars) == 2
    with_sidecars = answers(uri)
    assert any(rows for rows in with_sidecars)
    # Some tables without: the older table's side-car gone, then both.
    kept = {}
    for path in sidecars:
        with open(path, "rb") as f:
            kept[path] = f.read()
    try:
        os.remove(sidecars[0])
        assert answers(uri) == with_sidecars
        os.remove(sidecars[1])
        assert answers(uri) == with_sidecars
    finally:
        for path, data in kept.items():
            with open(path, "wb") as f:
                f.write(data)
    assert answers(uri) == with_sidecars


@pytest.mark.parametrize("damage", ["garbage", "cut", "flipped block byte", "another table's"])
def test_a_damaged_key_sidecar_fails_the_read(graph, damage):
    folder, uri = graph
    sidecars = key_sidecars(folder)
    kept = {}
    for path in sidecars:
        with open(path, "rb") as f:
            kept[path] = f.read()
    target = sidecars[-1]
    data = bytearray(kept[target])
    if damage == "garbage":
        data = bytearray(b"not a side-car" * 10)
    elif damage == "cut":
        data = data[: len(data) // 2]
    elif damage == "flipped block byte":
        data[-5] ^= 0x01
    else:
        data = bytearray(kept[sidecars[0]])
    try:
        with open(target, "wb") as f:
            f.write(bytes(data))
        c = korvel.Client(uri)
        with pytest.raises(Exception, match=r"corrupted artefact at .*-nodes\.keys: node key side-car"):
            for k in STARTS:
                c.cypher(QUERIES[0], {"k": node_id(k)}).rows()
        # A read of properties never looks at it.
        assert c.cypher("MATCH (a:P) WHERE id(a) = $k RETURN a.i AS i", {"k": node_id(1)}).rows() == [{"i": 1}]
    finally:
        with open(target, "wb") as f:
            f.write(kept[target])
