"""A hop whose sources hold many edges expands them in ranges side by side. Its rows, their order,
aggregates that depend on that order (a float average, collect) and errors raised above the hop must
be those of the general operators: over hubs whose edges span several ranges, next to sources with
few edges or none, with and without a test of the target, with the targets flushed or in memory."""

import uuid

import pytest

import korvel
from road_compare import EXECUTOR_MODES, use_executor_mode

TARGETS = 40_000
HUBS = [str(uuid.UUID(int=10**6 + h)) for h in range(3)]
T = [str(uuid.UUID(int=i + 1)) for i in range(TARGETS)]

QUERIES = [
    "MATCH (h:H)-[:E]->(t:T) RETURN h.n AS h, t.i AS i",
    "MATCH (h:H)-[:E]->(t:T) WHERE t.g = 3 RETURN count(*) AS n, avg(t.i * 0.1) AS f, collect(t.i)[0..50] AS l",
    "MATCH (h:H)-[:E]->(t:T)-[:F]->(u:T) WHERE t.g = 1 RETURN h.n AS h, u.g AS g, count(*) AS n, "
    "avg(u.i * 0.5) AS f ORDER BY h, g",
    "MATCH (h:H)<-[:E]-(t:T) RETURN count(*) AS n",
    # Ties of the sort key keep the order of the whole run; distinct rows the order first met.
    "MATCH (h:H)-[:E]->(t:T) RETURN h.n AS h, t.i AS i ORDER BY t.g DESC LIMIT 30",
    "MATCH (h:H)-[:E]->(t:T) WHERE t.i % 2 = 0 RETURN DISTINCT t.g AS g, h.n AS h",
    "MATCH (h:H)-[:E]->(t:T) RETURN t.i / (t.i % 9) AS q",
]

MODES = EXECUTOR_MODES


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def graph(request):
    c = korvel.Client(f"memory://wide{uuid.uuid4().hex[:8]}")
    for i, t in enumerate(T):
        c.upsert_node("T", t, {"i": i, "g": i % 5})
        c.upsert_edge("F", t, T[(i * 7 + 3) % TARGETS], {})
    for h, hub in enumerate(HUBS):
        c.upsert_node("H", hub, {"n": h})
    # Two hubs of many edges (the first's spanning several ranges), one of a few.
    for i in range(0, TARGETS, 1):
        c.upsert_edge("E", HUBS[0], T[i], {})
    for i in range(0, TARGETS, 3):
        c.upsert_edge("E", HUBS[1], T[(i * 11) % TARGETS], {})
    for i in range(5):
        c.upsert_edge("E", HUBS[2], T[i], {})
    c.commit()
    if request.param == "flushed":
        c.flush()
    return c


def answer(c, query, monkeypatch, mode):
    use_executor_mode(monkeypatch, mode)
    try:
        return ("rows", c.cypher(query).rows())
    except (RuntimeError, ValueError) as e:
        return ("error", str(e))


@pytest.mark.parametrize("query", QUERIES)
def test_wide_hops_answer_as_the_general_operators(graph, query, monkeypatch):
    answers = [answer(graph, query, monkeypatch, mode) for mode in MODES]
    assert answers[0] == answers[2]
    assert answers[1] == answers[2]
    assert answers[2][0] == ("error" if "% 9)" in query else "rows")
