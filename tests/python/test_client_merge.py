import pytest

from conftest import node_id

A, B, C = node_id(1), node_id(2), node_id(3)


def test_merge_returns_row_counts_and_commits(mem_client):
    assert mem_client.merge_nodes("P", []) == 0
    assert mem_client.commit() is None
    assert mem_client.merge_nodes("P", [{"id": A, "name": "a"}, {"id": B}, {"id": C, "src": "x"}]) == 3
    assert mem_client.merge_edges("E", [{"src": A, "dst": B, "id": 1}, {"src": B, "dst": node_id(99)}]) == 2
    first = mem_client.commit()
    mem_client.upsert_node("P", A, {})
    assert mem_client.commit() == first + 1  # five rows, five consecutive LSNs before it


@pytest.mark.parametrize(
    "rows, exc, message",
    [
        ([{"id": A}, {"id": B}, 3], ValueError, "row #2 is not a dict"),
        ([{"name": "x"}], ValueError, "row #0 is missing the required 'id' key (UUID string)"),
        ([{"id": 7}], ValueError, "row #0 'id' is not a string"),
        ([{"id": "nope"}], ValueError, None),
        ([{"id": A, 1: "x"}], TypeError, None),
        ([{"id": A, "x": {}}], ValueError, "unsupported Python value: dict"),
    ],
)
def test_merge_nodes_row_errors_stage_nothing(mem_client, rows, exc, message):
    with pytest.raises(exc) as info:
        mem_client.merge_nodes("P", rows)
    if message is not None:
        assert str(info.value) == message
    assert mem_client.commit() is None


@pytest.mark.parametrize(
    "rows, exc, message",
    [
        ([{"src": A}], ValueError, "row #0 is missing 'dst'"),
        ([{"dst": A}], ValueError, "row #0 is missing 'src'"),
        ([{"src": A, "dst": B}, "x"], ValueError, "row #1 is not a dict"),
        ([{"src": 1, "dst": B}], TypeError, None),
        ([{"src": A, "dst": "bad"}], ValueError, None),
    ],
)
def test_merge_edges_row_errors_stage_nothing(mem_client, rows, exc, message):
    with pytest.raises(exc) as info:
        mem_client.merge_edges("E", rows)
    if message is not None:
        assert str(info.value) == message
    assert mem_client.commit() is None


def test_rows_must_be_a_list(mem_client):
    with pytest.raises(TypeError, match=r"^argument 'rows': "):
        mem_client.merge_nodes("P", ({"id": A},))
    with pytest.raises(TypeError, match=r"^argument 'edge_type': "):
        mem_client.merge_edges(None, [])


def test_merges_replace_whole_nodes_and_edges_and_set_changes_some_properties(mem_client):
    c = mem_client
    c.upsert_node_with_labels(["Flight", "Late"], A, {"status": "ok", "gate": 4})
    c.upsert_node("Flight", B, {"status": "ok", "gate": 5})
    c.upsert_edge("LEG", A, B, {"km": 10, "crew": 3})
    c.commit()
    # An upsert, one row at a time: the other labels and properties go.
    c.merge_nodes("Flight", [{"id": A, "status": "late"}])
    c.merge_edges("LEG", [{"src": A, "dst": B, "km": 11}])
    c.commit()
    node = c.lookup_node("Flight", A)
    assert (node["labels"], node["properties"]) == (["Flight"], {"status": "late"})
    assert c.out_edges("LEG", A)[0]["properties"] == {"km": 11}
    # SET changes the properties it names and keeps the others; MERGE ... SET creates what is missing.
    rows = [{"id": B, "status": "late", "changes": {"gate": 6}}, {"id": C, "status": "new", "changes": {"gate": 1}}]
    c.cypher("UNWIND $rows AS r MATCH (f:Flight {_id: r.id}) SET f.status = r.status", {"rows": rows})
    c.cypher("UNWIND $rows AS r MERGE (f:Flight {_id: r.id}) SET f += r.changes", {"rows": rows})
    c.cypher("UNWIND $rows AS r MATCH (a:Flight {_id: r.src})-[e:LEG]->(b:Flight {_id: r.dst}) SET e.crew = r.crew",
             {"rows": [{"src": A, "dst": B, "crew": 2}]})
    assert c.lookup_node("Flight", B)["properties"] == {"status": "late", "gate": 6}
    assert c.lookup_node("Flight", C)["properties"] == {"gate": 1}
    assert c.out_edges("LEG", A)[0]["properties"] == {"km": 11, "crew": 2}
