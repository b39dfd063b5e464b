"""EXPLAIN through `cypher`: the plan in place of the rows, one row per operator top down, and
nothing run, so EXPLAIN of a write query leaves nothing staged or stored."""

from conftest import node_id

PLAIN = ["depth", "operator", "details", "estimated_rows"]
STAGED = ["stage", "depth", "operator", "details", "estimated_rows"]


def shape(result):
    return [(row.get("stage"), row["depth"], row["operator"]) for row in result.rows()]


def test_explain_shows_the_optimised_plan_top_down(mem_client):
    c = mem_client
    for i in range(1, 4):
        c.upsert_node("P", node_id(i), {"i": i})
        c.upsert_edge("R", node_id(i), node_id(1), {})
    c.commit()
    query = "MATCH (n:P)-[:R]->(m) WHERE n.i > 1 RETURN m.i AS i ORDER BY i"
    r = c.cypher("EXPLAIN " + query)
    assert r.columns == PLAIN
    assert shape(r) == [(None, 0, "Project"), (None, 1, "TopN"), (None, 2, "Expand"), (None, 3, "NodeScan")]
    rows = r.rows()
    assert rows[0]["details"] == "m.i AS i"
    assert rows[1]["details"] == "order=[m.i] skip=0 limit=none"
    assert rows[2]["details"] == "(n)-[:R]->(m)"
    assert rows[3]["details"].startswith("n:P predicates=[i > 1]")
    assert all(isinstance(row["estimated_rows"], float) and row["estimated_rows"] >= 0 for row in rows)
    assert r.to_arrow().column_names == PLAIN

    # VERBOSE: the plan as lowered (the filter still above the expansion), then the optimised one.
    v = c.cypher("EXPLAIN VERBOSE " + query)
    assert v.columns == STAGED
    assert shape(v) == [("logical", 0, "Project"), ("logical", 1, "TopN"), ("logical", 2, "Filter"),
                        ("logical", 3, "Expand"), ("logical", 4, "NodeScan")] + [
        ("optimized", depth, op) for _, depth, op in shape(r)]
    # RAW: the plan as lowered only.
    raw = c.cypher("EXPLAIN RAW " + query)
    assert raw.columns == PLAIN
    assert [(d, o) for _, d, o in shape(raw)] == [(d, o) for s, d, o in shape(v) if s == "logical"]


def test_explain_of_a_write_query_runs_nothing(mem_client):
    c = mem_client
    r = c.cypher("EXPLAIN CREATE (:X {v: 1})")
    assert r.columns == PLAIN
    assert [row["operator"] for row in r.rows()] == ["Create", "Empty"]
    assert c.cypher("MATCH (n:X) RETURN n").rows() == []
    assert c.commit() is None
    c.cypher("CREATE (:X {v: 2})")
    c.cypher("EXPLAIN MATCH (n:X) DETACH DELETE n")
    assert c.cypher("MATCH (n:X) RETURN n.v AS v").rows() == [{"v": 2}]
