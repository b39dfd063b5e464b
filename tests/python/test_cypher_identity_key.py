"""`x._id` in a WHERE: a node's id text and a relationship's "<src id>:<dst id>", computed from the
element, compared as any text is. Every comparison gives the rows a plain filter over the known ids
gives, on both executors, with the data in the memtable or flushed, whatever road the planner picks
(a scan, a lookup by id)."""

import uuid

import pytest

import korvel

# Ids spread over the whole range, so that ordering comparisons split them.
IDS = [str(uuid.UUID(int=(i * 0x9E3779B97F4A7C15F39CC0605CEDC834) % 2**128)) for i in range(1, 13)]
LABELS = {i: ["A"] for i in IDS[:6]} | {i: ["A", "B"] for i in IDS[6:9]} | {i: ["B"] for i in IDS[9:]}
EDGES = [(IDS[0], IDS[1]), (IDS[1], IDS[7]), (IDS[7], IDS[10]), (IDS[10], IDS[0]), (IDS[3], IDS[3])]
A_ONLY, A_AND_B, B_ONLY = IDS[2], IDS[7], IDS[10]
MID = sorted(IDS)[6]
MISSING = str(uuid.UUID(int=77))


def k_of(node_id):
    return IDS.index(node_id)


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def graph(request):
    c = korvel.Client(f"memory://idkey{request.param}{uuid.uuid4().hex[:8]}")
    for node_id, labels in LABELS.items():
        c.upsert_node_with_labels(labels, node_id, {"k": k_of(node_id)})
    for src, dst in EDGES:
        c.upsert_edge("F", src, dst, {})
    c.commit()
    if request.param == "flushed":
        c.flush()
    return c


def text_compare(op):
    # Text compares with text only; any other value makes the comparison null, which keeps no row.
    def test(value, other):
        return isinstance(other, str) and op(value, other)
    return test


eq = text_compare(lambda a, b: a == b)
lt = text_compare(lambda a, b: a < b)
le = text_compare(lambda a, b: a <= b)
gt = text_compare(lambda a, b: a > b)
ge = text_compare(lambda a, b: a >= b)
ne = text_compare(lambda a, b: a != b)

# (WHERE over `n`, parameters, which ids it keeps). Literals and parameters both: a literal may be
# answered by a lookup, a parameter is not.
NODE_CASES = [
    (f"n._id = '{A_ONLY}'", {}, lambda i: i == A_ONLY),
    (f"n._id = '{A_AND_B}'", {}, lambda i: i == A_AND_B),
    (f"n._id = '{B_ONLY}'", {}, lambda i: i == B_ONLY),
    (f"'{A_AND_B}' = n._id", {}, lambda i: i == A_AND_B),
    (f"n._id = '{MISSING}'", {}, lambda i: False),
    (f"n._id = '{A_ONLY.upper()}'", {}, lambda i: False),
    (f"n._id = '{A_ONLY.replace('-', '')}'", {}, lambda i: False),
    ("n._id = 'nope'", {}, lambda i: False),
    ("n._id = 5", {}, lambda i: False),
    ("n._id = null", {}, lambda i: False),
    ("n._id = $v", {"v": A_AND_B}, lambda i: i == A_AND_B),
    ("n._id = $v", {"v": B_ONLY}, lambda i: i == B_ONLY),
    ("n._id = $v", {"v": A_ONLY.upper()}, lambda i: False),
    ("n._id = $v", {"v": "nope"}, lambda i: False),
    ("n._id = $v", {"v": 5}, lambda i: False),
    ("n._id = $v", {"v": None}, lambda i: False),
    (f"n._id <> '{A_ONLY}'", {}, lambda i: ne(i, A_ONLY)),
    (f"n._id < '{MID}'", {}, lambda i: lt(i, MID)),
    (f"n._id <= '{MID}'", {}, lambda i: le(i, MID)),
    (f"n._id > '{MID}'", {}, lambda i: gt(i, MID)),
    (f"n._id >= '{MID}'", {}, lambda i: ge(i, MID)),
    (f"'{MID}' < n._id", {}, lambda i: gt(i, MID)),
    ("n._id < $v", {"v": MID}, lambda i: lt(i, MID)),
    ("n._id <= $v", {"v": MID}, lambda i: le(i, MID)),
    ("n._id > $v", {"v": MID}, lambda i: gt(i, MID)),
    ("n._id >= $v", {"v": MID}, lambda i: ge(i, MID)),
    ("n._id >= $v", {"v": 3}, lambda i: False),
    ("n._id < 'g'", {}, lambda i: lt(i, "g")),
    (f"n._id IN ['{A_ONLY}', '{B_ONLY}', '{MISSING}', 'nope', 1]", {},
     lambda i: i in (A_ONLY, B_ONLY)),
    ("n._id IN $v", {"v": [A_AND_B, A_ONLY.upper(), 2]}, lambda i: i == A_AND_B),
    ("n._id IN []", {}, lambda i: False),
    ("n._id IS NULL", {}, lambda i: False),
    ("n._id IS NOT NULL", {}, lambda i: True),
    (f"n._id = '{A_ONLY}' AND n.k >= 0", {}, lambda i: i == A_ONLY),
    (f"n.k >= 0 AND n._id >= '{MID}' AND n._id IS NOT NULL", {}, lambda i: ge(i, MID)),
    (f"n._id = '{A_ONLY}' OR n._id = '{B_ONLY}'", {}, lambda i: i in (A_ONLY, B_ONLY)),
    (f"n._id STARTS WITH '{A_ONLY[:2]}'", {}, lambda i: i.startswith(A_ONLY[:2])),
]

SCANS = {"MATCH (n:A)": {"A"}, "MATCH (n:B)": {"B"}, "MATCH (n)": None, "MATCH (n:A:B)": {"A", "B"}}


@pytest.mark.parametrize("scan", SCANS)
def test_node_identity_comparisons(graph, executor, scan):
    wanted = SCANS[scan]
    for where, params, keeps in NODE_CASES:
        query = f"{scan} WHERE {where} RETURN n._id AS id, n.k AS k"
        expected = sorted((i, k_of(i)) for i in IDS if (wanted is None or wanted <= set(LABELS[i])) and keeps(i))
        got = sorted((r["id"], r["k"]) for r in graph.cypher(query, params).rows())
        assert got == expected, query


def test_identity_comparisons_past_an_expansion(graph, executor):
    cases = [
        (f"MATCH (x:A)-[:F]->(y) WHERE y._id = '{A_AND_B}' RETURN x._id AS id", [IDS[1]]),
        (f"MATCH (x:A)-[:F]->(y) WHERE y._id >= '{MID}' AND x._id < '{MID}' RETURN x._id AS id",
         sorted(s for s, d in EDGES if s in IDS[:9] and d >= MID and s < MID)),
        (f"MATCH (x:A) OPTIONAL MATCH (x)-[:F]->(y) WHERE y._id = '{B_ONLY}' RETURN x._id AS id, y._id AS y", None),
    ]
    for query, expected in cases[:2]:
        assert sorted(r["id"] for r in graph.cypher(query).rows()) == expected, query
    rows = graph.cypher(cases[2][0]).rows()
    assert sorted((r["id"], r["y"] or "") for r in rows) == sorted(
        (i, B_ONLY if (i, B_ONLY) in EDGES else "") for i in IDS[:9])


# (WHERE over `r`, parameters, which "<src>:<dst>" texts it keeps).
REL_CASES = [
    ("r._id = $v", {"v": f"{IDS[1]}:{IDS[7]}"}, lambda t: t == f"{IDS[1]}:{IDS[7]}"),
    (f"r._id = '{IDS[3]}:{IDS[3]}'", {}, lambda t: t == f"{IDS[3]}:{IDS[3]}"),
    (f"r._id = '{IDS[3]}'", {}, lambda t: False),
    (f"r._id < '{MID}'", {}, lambda t: lt(t, MID)),
    ("r._id >= $v", {"v": MID}, lambda t: ge(t, MID)),
    (f"r._id IN ['{IDS[0]}:{IDS[1]}', 'x']", {}, lambda t: t == f"{IDS[0]}:{IDS[1]}"),
    ("r._id IS NULL", {}, lambda t: False),
    ("r._id IS NOT NULL", {}, lambda t: True),
]


def test_relationship_identity_comparisons(graph, executor):
    texts = [f"{s}:{d}" for s, d in EDGES]
    for where, params, keeps in REL_CASES:
        query = f"MATCH ()-[r:F]->() WHERE {where} RETURN r._id AS id"
        got = sorted(r["id"] for r in graph.cypher(query, params).rows())
        assert got == sorted(t for t in texts if keeps(t)), query
