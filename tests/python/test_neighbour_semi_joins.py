"""Pattern predicates and EXISTS over one hop from a node, plain and negated, on few outer nodes and
on many (where the hop's edge lists are read whole): exact rows on both executors, memtable and
flushed, against an evaluation written here. A neighbour counts only when it is a live node with
the hop's target labels: edges from ids that are no node, edges of deleted nodes and edges deleted
after a flush count for nothing."""

import pytest

import korvel
from conftest import node_id

PLANES = 1100  # past the number of outer rows from which edge lists are read whole
FLIGHT, GHOST, HANGAR = 100_000, 900_000, 500_000


def flown(i):
    """The flights of plane i: none for every third plane, one to three otherwise."""
    return [] if i % 3 == 0 else [FLIGHT + 10 * i + k for k in range(1 + i % 3)]


def facts():
    live_flights = {i: [f for f in flown(i) if i % 5 != 1] for i in range(1, PLANES + 1)}  # i % 5 == 1: deleted
    return {
        "flown": {i for i, fs in live_flights.items() if fs},
        "ghosted": {i for i in range(1, PLANES + 1) if i % 7 == 0},  # edges from ids that are no node
        "kept": {i for i in range(1, PLANES + 1) if i % 11 == 0},  # a KEPT_IN edge to a hangar, outgoing
        "looped": {i for i in range(1, PLANES + 1) if i % 13 == 0},  # a self-loop of type KEPT_IN
    }


def build(store):
    c = korvel.Client(f"memory://nsj{store}")
    for i in range(1, PLANES + 1):
        c.upsert_node("Plane", node_id(i), {"i": i})
        for f in flown(i):
            c.upsert_node("Flight", node_id(f), {"n": f % 4})
            c.upsert_edge("FLOWN_WITH", node_id(f), node_id(i), {})
        if i % 7 == 0:
            c.upsert_edge("FLOWN_WITH", node_id(GHOST + i), node_id(i), {})
        if i % 11 == 0:
            c.upsert_node("Hangar", node_id(HANGAR + i), {})
            c.upsert_edge("KEPT_IN", node_id(i), node_id(HANGAR + i), {})
        if i % 13 == 0:
            c.upsert_edge("KEPT_IN", node_id(i), node_id(i), {})
    # A flight no plane flew, whose `n` no arithmetic takes.
    c.upsert_node("Flight", node_id(FLIGHT - 1), {"n": "none"})
    c.commit()
    if store == "flushed":
        c.flush()
    # Deleted after the flush: the flights of every fifth plane.
    c.cypher("MATCH (f:Flight)-[:FLOWN_WITH]->(p:Plane) WHERE p.i % 5 = 1 DETACH DELETE f")
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def planes(request):
    return build(request.param)


def ids(rows):
    return [r["i"] for r in rows]


ALL = set(range(1, PLANES + 1))
CASES = [
    # (query text after MATCH (p:Plane) [WHERE <few>], the planes it keeps)
    ("NOT (p)<-[:FLOWN_WITH]-()", lambda f: ALL - f["flown"]),
    ("(p)<-[:FLOWN_WITH]-()", lambda f: f["flown"]),
    ("NOT EXISTS { (p)<-[:FLOWN_WITH]-(:Flight) }", lambda f: ALL - f["flown"]),
    ("NOT (p)<-[:FLOWN_WITH]-(:Hangar)", lambda f: ALL),
    ("(p)-[:KEPT_IN]->(:Hangar)", lambda f: f["kept"]),
    ("(p)-[:KEPT_IN]-()", lambda f: f["kept"] | f["looped"]),
    ("NOT (p)<-[:KEPT_IN]-()", lambda f: ALL - f["looped"]),
    ("NOT (p)--()", lambda f: ALL - f["flown"] - f["kept"] - f["looped"]),
]


@pytest.mark.parametrize("predicate, keeps", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("few", [False, True], ids=["many", "few"])
def test_one_hop_predicates_keep_the_planes_with_live_neighbours(planes, executor, predicate, keeps, few):
    where = f"p.i <= 60 AND {predicate}" if few else predicate
    want = sorted(i for i in keeps(facts()) if not few or i <= 60)
    rows = planes.cypher(f"MATCH (p:Plane) WHERE {where} RETURN p.i AS i ORDER BY i").rows()
    assert ids(rows) == want
    count = planes.cypher(f"MATCH (p:Plane) WHERE {where} RETURN count(p) AS n").rows()
    assert count == [{"n": len(want)}]


def test_outer_rows_keep_their_order_and_nulls(planes, executor):
    # Rows come in the outer order (here descending); a plane that is no match of the OPTIONAL MATCH
    # has no neighbour.
    rows = planes.cypher("UNWIND [3, 2, 9999, 1] AS k OPTIONAL MATCH (p:Plane {i: k}) WITH k, p "
                         "WHERE NOT (p)<-[:FLOWN_WITH]-() RETURN k").rows()
    assert [r["k"] for r in rows] == [3, 9999, 1]


def test_explain_shows_the_anti_semi_join(planes):
    plan = planes.cypher("EXPLAIN MATCH (p:Plane) WHERE NOT (p)<-[:FLOWN_WITH]-() RETURN count(p)").rows()
    assert [r["operator"] for r in plan][2] == "AntiHashSemiJoin"


@pytest.mark.parametrize("store", ["memtable", "flushed"])
def test_kept_edge_lists_follow_commits_and_flushes(executor, store):
    # The whole edge lists a query reads are kept for the next one: a commit or a flush between two
    # queries is still seen.
    c = build(store)
    query = "MATCH (p:Plane) WHERE NOT (p)<-[:FLOWN_WITH]-() RETURN count(p) AS n"
    unflown = len(ALL - facts()["flown"])
    assert c.cypher(query).rows() == [{"n": unflown}]
    c.upsert_node("Flight", node_id(GHOST - 3), {})
    c.upsert_edge("FLOWN_WITH", node_id(GHOST - 3), node_id(3), {})  # plane 3 flew nothing before
    c.commit()
    assert c.cypher(query).rows() == [{"n": unflown - 1}]
    c.flush()
    c.cypher("MATCH (f:Flight)-[:FLOWN_WITH]->(p:Plane {i: 2}) DETACH DELETE f")
    assert c.cypher(query).rows() == [{"n": unflown}]
    c.flush()
    assert c.cypher(query).rows() == [{"n": unflown}]


def flights_with(test):
    """The planes with a live flight whose `n` passes `test`."""
    return {i for i in range(1, PLANES + 1) if i % 5 != 1 and any(test(f % 4) for f in flown(i))}


TARGET_TESTS = [
    # (the EXISTS body's test, the planes with such a flight); the first three test the flight alone.
    ("f.n = 2", flights_with(lambda n: n == 2)),
    ("f.n IN [0, 3] AND f.n <> 3", flights_with(lambda n: n == 0)),
    # Fails on the flight no plane flew: the usual join, which never meets it, answers.
    ("f.n * 2 >= 4", flights_with(lambda n: n >= 2)),
    ("f.n > p.i % 4", {i for i in range(1, PLANES + 1) if i % 5 != 1 and any(f % 4 > i % 4 for f in flown(i))}),
]


@pytest.mark.parametrize("test, flying", TARGET_TESTS, ids=[t[0] for t in TARGET_TESTS])
@pytest.mark.parametrize("negated", [False, True], ids=["exists", "not-exists"])
def test_exists_with_a_test_of_the_target(planes, executor, test, flying, negated):
    body = f"EXISTS {{ MATCH (p)<-[:FLOWN_WITH]-(f:Flight) WHERE {test} }}"
    where = f"NOT {body}" if negated else body
    want = sorted(ALL - flying if negated else flying)
    assert ids(planes.cypher(f"MATCH (p:Plane) WHERE {where} RETURN p.i AS i ORDER BY i").rows()) == want
    assert planes.cypher(f"MATCH (p:Plane) WHERE {where} RETURN count(*) AS n").rows() == [{"n": len(want)}]
