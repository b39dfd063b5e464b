"""A scan of whole nodes under property tests finds the few nodes that pass in the label's columns
and reads them whole by id: the rows, their order (ascending ids) and every node's labels and
properties must be those a scan of the label gives, after writes on top of a flushed table and with
a value the columns do not code. Each case runs with both executors and the general operators."""

import uuid

import pytest

import korvel
from road_compare import EXECUTOR_MODES, use_executor_mode

IDS = [str(uuid.UUID(int=(i * 7919) % 1000 + 1)) for i in range(40)]

READS = [
    "MATCH (n:P {g: 3}) RETURN n",
    "MATCH (n:P) WHERE n.name = 'n7' RETURN n",
    "MATCH (n:P {g: 3, name: 'n3'}) RETURN n",
    "MATCH (n:P) WHERE n.g = 3 RETURN n LIMIT 2",
    "MATCH (n:P {g: 99}) RETURN n",
]

WRITES = [
    None,
    f"MATCH (n:P {{_id: '{IDS[3]}'}}) SET n.g = 4, n.extra = 'x'",
    f"MATCH (n:P {{_id: '{IDS[13]}'}}) REMOVE n:P",
    f"MATCH (n:P {{_id: '{IDS[23]}'}}) SET n:Q",
    f"MATCH (n:P {{_id: '{IDS[33]}'}}) DETACH DELETE n",
    "CREATE (:P {g: 3, name: 'new'})",
    f"MATCH (n:P {{_id: '{IDS[7]}'}}) SET n.g = [3]",
]

MODES = EXECUTOR_MODES


def make_graph():
    c = korvel.Client(f"memory://wholescan{uuid.uuid4().hex[:8]}")
    for i, node in enumerate(IDS):
        c.upsert_node("P", node, {"g": i % 10, "name": f"n{i % 10}", "i": i})
    c.commit()
    c.flush()
    return c


def answers(c, monkeypatch, mode):
    use_executor_mode(monkeypatch, mode)
    return [c.cypher(q).rows() for q in READS]


@pytest.mark.parametrize("write", WRITES, ids=[w or "flushed" for w in WRITES])
def test_whole_node_scans_read_what_a_scan_gives(write, monkeypatch):
    c = make_graph()
    if write:
        c.cypher(write)
        c.commit()
    got = [answers(c, monkeypatch, mode) for mode in MODES]
    assert got[0] == got[2]
    assert got[1] == got[2]
    # The scan's own order: ascending ids.
    for rows in got[2]:
        ids = [r["n"]["id"] for r in rows]
        assert ids == sorted(ids)
    assert [r["n"]["properties"]["name"] for r in got[2][1]] == ["n7"] * len(got[2][1])
