"""An expansion's targets read by position from their label's columns give the values a read of
each node gives: after writes that touch the label in the memtable on top of a flushed table (a
property set or removed, a label added or removed, a node created or deleted), with a property
missing, and with a value the columns do not code. Every case runs with both executors and with
the general operators only."""

import uuid

import pytest

import korvel
from road_compare import EXECUTOR_MODES, use_executor_mode

IDS = [str(uuid.UUID(int=i + 1)) for i in range(12)]
HUB = str(uuid.UUID(int=100))

READS = [
    "MATCH (h:H)-[:R]->(t:P) RETURN t._id AS id, t.x AS x, t.name AS name, labels(t) AS l ORDER BY id",
    "MATCH (h:H)-[:R]->(t:P) WHERE t.x > 4 RETURN count(*) AS n, sum(t.x) AS s, collect(DISTINCT t._id) AS ids",
    "MATCH (t:P)<-[:R]-(h:H) RETURN t.name AS name, count(*) AS n ORDER BY name",
    # A test of the target over two of its columns, on rows no aggregate takes.
    "MATCH (h:H)-[:R]->(t:P) WHERE t.x > 4 AND t.name <> 'n1' RETURN t._id AS id, t.x AS x ORDER BY id",
]

# Each write runs after the flush and is committed, not flushed; `None`: the flushed graph alone.
WRITES = [
    None,
    f"MATCH (t:P {{_id: '{IDS[2]}'}}) SET t.x = 40",
    f"MATCH (t:P {{_id: '{IDS[3]}'}}) REMOVE t.x",
    f"MATCH (t:P {{_id: '{IDS[4]}'}}) REMOVE t:P",
    f"MATCH (t:P {{_id: '{IDS[5]}'}}) SET t:Q",
    f"MATCH (t:P {{_id: '{IDS[6]}'}}) DETACH DELETE t",
    f"MATCH (h:H) CREATE (h)-[:R]->(:P {{name: 'new', x: 7}})",
    f"MATCH (t:P {{_id: '{IDS[7]}'}}) SET t.x = [1, 2]",
    f"MATCH (t:P {{_id: '{IDS[8]}'}}) SET t.x = 5.5",
]

MODES = EXECUTOR_MODES


def make_graph(name):
    c = korvel.Client(f"memory://{name}{uuid.uuid4().hex[:8]}")
    c.upsert_node("H", HUB, {})
    for i, node in enumerate(IDS):
        # Some nodes lack `x`; the names repeat, so a column codes them.
        props = {"name": f"n{i % 4}"} if i % 5 == 0 else {"name": f"n{i % 4}", "x": i}
        c.upsert_node("P", node, props)
        c.upsert_edge("R", HUB, node, {})
    c.commit()
    c.flush()
    return c


def answers(c, monkeypatch, mode):
    use_executor_mode(monkeypatch, mode)
    out = [c.cypher(q).rows() for q in READS]
    out[1] = [dict(r, ids=sorted(r["ids"])) for r in out[1]]
    return out


def expected(c):
    """The reads' answers from the whole target nodes, which the expansion reads node by node."""
    nodes = [r["t"] for r in c.cypher("MATCH (h:H)-[:R]->(t:P) RETURN t").rows()]
    first = sorted(({"id": n["id"], "x": n["properties"].get("x"), "name": n["properties"].get("name"),
                     "l": n["labels"]} for n in nodes), key=lambda r: r["id"])
    big = [n for n in nodes if isinstance(n["properties"].get("x"), (int, float)) and n["properties"]["x"] > 4]
    second = [{"n": len(big), "s": sum(n["properties"]["x"] for n in big), "ids": sorted(n["id"] for n in big)}]
    names = sorted({n["properties"].get("name") for n in nodes})
    third = [{"name": m, "n": sum(n["properties"].get("name") == m for n in nodes)} for m in names]
    fourth = sorted(({"id": n["id"], "x": n["properties"]["x"]} for n in big if n["properties"].get("name") != "n1"),
                    key=lambda r: r["id"])
    return [first, second, third, fourth]


@pytest.mark.parametrize("write", WRITES, ids=[w or "flushed" for w in WRITES])
def test_column_targets_read_what_a_node_read_gives(write, monkeypatch):
    c = make_graph("coltargets")
    if write:
        c.cypher(write)
        c.commit()
    want = expected(c)
    for mode in MODES:
        # Twice: the first run builds the columns, the second finds them kept.
        assert answers(c, monkeypatch, mode) == want, mode
        assert answers(c, monkeypatch, mode) == want, mode


def test_targets_of_a_flushed_label_as_stored():
    c = make_graph("colplain")
    rows = c.cypher(READS[0]).rows()
    assert [r["id"] for r in rows] == IDS
    assert [r["x"] for r in rows] == [None if i % 5 == 0 else i for i in range(12)]
    assert all(r["l"] == ["P"] for r in rows)
    (row,) = c.cypher(READS[1]).rows()
    assert (row["n"], row["s"], sorted(row["ids"])) == (5, 41, [IDS[i] for i in (6, 7, 8, 9, 11)])
