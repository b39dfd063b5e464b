import uuid

import pyarrow as pa
import pytest

import korvel
from conftest import node_id

A, B, C = node_id(1), node_id(2), node_id(3)
FIXED = ["id", "label", "labels", "lsn", "schema_version"]


def as_pyarrow_would(client, label) -> pa.Table:
    """The table built the slow way: scan_label's dicts, one Python list per column, pyarrow
    inferring every type."""
    views = client.scan_label(label)
    keys = sorted({k for v in views for k in v["properties"]}, key=lambda k: k.encode())
    columns = [[v[f] for v in views] for f in FIXED]
    columns += [[v["properties"].get(k) for v in views] for k in keys]
    return pa.Table.from_arrays([pa.array(c) for c in columns], FIXED + keys)


def fresh():
    return korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")


def test_unknown_label_gives_five_null_columns(mem_client):
    t = mem_client.scan_label_arrow("Nobody")
    assert t.column_names == FIXED
    assert t.num_rows == 0
    assert all(f.type == pa.null() for f in t.schema)


def test_properties_follow_the_fixed_columns_in_byte_order(mem_client):
    mem_client.upsert_node("P", B, {"y": 2, "b": "x"})
    mem_client.upsert_node("P", A, {"x": 1, "a": True, "Z": 0.5})
    mem_client.commit()
    t = mem_client.scan_label_arrow(label="P")
    assert t.column_names == FIXED + ["Z", "a", "b", "x", "y"]
    assert t.column("id").to_pylist() == [A, B]  # ascending id
    assert t.column("x").to_pylist() == [1, None]
    assert t.column("y").to_pylist() == [None, 2]
    assert t.equals(as_pyarrow_would(mem_client, "P"))


def test_label_is_the_first_in_byte_order(mem_client):
    mem_client.upsert_node_with_labels(["Person", "Admin"], A, {})
    mem_client.commit()
    row = mem_client.scan_label_arrow("Person").to_pylist()[0]
    assert row["label"] == "Admin"
    assert row["labels"] == ["Admin", "Person"]
    assert row["schema_version"] == 0


# Columns whose Arrow type must be the one pyarrow infers from the Python values, each a list of
# per-node property values (None: the node lacks the property).
TYPED_COLUMNS = {
    "ints": ([1, -2, None], pa.int64()),
    "floats": ([1.5, None, float("inf")], pa.float64()),
    "ints_and_floats": ([1, 2.5, 2**53], pa.float64()),
    "bools": ([True, None, False], pa.bool_()),
    "texts": (["a", "é", ""], pa.string()),
    "blobs": ([b"", b"\x00", None], pa.binary()),
    "vectors": ([[1.0, 2.5], [], None], pa.list_(pa.float64())),
    "empty_vectors": ([[], None, []], pa.list_(pa.null())),
    "only_absent": ([None, None, None], pa.null()),
}


def test_column_types_are_those_pyarrow_infers(mem_client):
    for i, n in enumerate([A, B, C]):
        props = {k: vals[i] for k, (vals, _) in TYPED_COLUMNS.items() if vals[i] is not None}
        mem_client.upsert_node("P", n, props)
    mem_client.commit()
    t = mem_client.scan_label_arrow("P")
    for name, (_, arrow_type) in TYPED_COLUMNS.items():
        if name == "only_absent":
            assert name not in t.column_names
            continue
        assert t.schema.field(name).type == arrow_type, name
    assert t.equals(as_pyarrow_would(mem_client, "P"))


def test_nodes_without_labels_and_flushed_tables(mem_client):
    mem_client.upsert_node_with_labels([], A, {"k": 1})
    mem_client.upsert_node("P", B, {"k": 2})
    mem_client.commit()
    mem_client.flush()
    mem_client.upsert_node("P", C, {"k": 3.5})
    mem_client.commit()
    t = mem_client.scan_label_arrow("P")
    assert t.column("id").to_pylist() == [B, C]
    assert t.schema.field("k").type == pa.float64()
    assert t.equals(as_pyarrow_would(mem_client, "P"))


@pytest.mark.parametrize(
    "values",
    [
        [1, "one"],  # int then str
        [True, 1],  # bool then int
        [2**53 + 1, 0.5],  # an int a double cannot hold beside a float
    ],
)
def test_mixed_values_raise_pyarrows_own_error(mem_client, values):
    for n, v in zip([A, B], values):
        mem_client.upsert_node("P", n, {"p": v})
    mem_client.commit()
    with pytest.raises(pa.ArrowException) as arrow_error:
        mem_client.scan_label_arrow("P")
    with pytest.raises(type(arrow_error.value)):
        pa.array(values)


def test_property_named_like_a_fixed_column_gives_a_second_column(mem_client):
    mem_client.upsert_node("P", A, {"id": 7})
    mem_client.commit()
    t = mem_client.scan_label_arrow("P")
    assert t.column_names == FIXED + ["id"]
    assert t.column(5).to_pylist() == [7]


def test_arguments(mem_client):
    with pytest.raises(TypeError, match=r"^argument 'label': "):
        mem_client.scan_label_arrow(1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'label'"):
        mem_client.scan_label_arrow()


def test_loaded_parquet_round_trips(tmp_path):
    import pyarrow.parquet as pq

    n = 3000
    ids = [uuid.UUID(int=k + 1).bytes for k in range(n)]
    src = pa.table(
        {
            "node_id": pa.array(ids, pa.binary(16)),
            "name": [f"n{k}" for k in range(n)],
            "score": pa.array([k / 4 for k in range(n)], pa.float32()),
            "emb": pa.array([[k, 0.5] for k in range(n)], pa.list_(pa.float32(), 2)),
        }
    )
    pq.write_table(src, tmp_path / "n.parquet", row_group_size=1000)
    c = fresh()
    c.load_parquet_nodes("P", str(tmp_path / "n.parquet"), commit_every=1000)
    t = c.scan_label_arrow("P")
    assert t.num_rows == n
    assert t.column("name").to_pylist() == src.column("name").to_pylist()
    assert t.column("score").to_pylist() == src.column("score").to_pylist()
    assert t.column("lsn").to_pylist() == list(range(1, n + 1))
    assert t.equals(as_pyarrow_would(c, "P"))


def test_without_pyarrow_the_scan_runs_then_import_error(mem_client, monkeypatch):
    import sys

    mem_client.upsert_node("P", A, {})
    mem_client.commit()
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError) as e:
        mem_client.scan_label_arrow("P")
    assert str(e.value).startswith(
        "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `korvel` — "
        "if you are seeing this, your environment is broken. Original error: ModuleNotFoundError: "
    )
    assert mem_client.commit() is None  # the session lock was released


def test_many_batches_tables_and_overrides_match_the_slow_way(monkeypatch):
    # Small row groups and several flushes: the scan joins many pieces decoded side by side, with
    # newer versions, tombstones and relabels in later tables and in the memtable.
    monkeypatch.setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", "700")
    c = fresh()
    n = 20_000
    for k in range(n):
        props = {"age": k % 90, "name": f"p{k}"}
        if k % 7 == 0:
            props["pair"] = [k, k % 3]  # nested values: a column pyarrow builds itself
        c.upsert_node("P", node_id(k + 1), props)
    c.commit()
    c.flush()
    for k in range(0, n, 5):
        c.upsert_node("P", node_id(k + 1), {"age": -k, "extra": 1.5})
    for k in range(1, n, 11):
        c.tombstone_node("P", node_id(k + 1))
    c.commit()
    c.flush()
    for k in range(2, n, 13):
        c.upsert_node("Q" if k % 2 else "P", node_id(k + 1), {"late": True})
    c.commit()
    got = c.scan_label_arrow("P")
    expected = as_pyarrow_would(c, "P")
    assert got.schema.equals(expected.schema)
    assert got.equals(expected)
    assert got.num_rows > 10_000
