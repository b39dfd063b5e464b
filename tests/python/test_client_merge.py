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
