import glob
import uuid

import pyarrow.parquet as pq
import pytest

import korvel
from conftest import node_id

DIM = 384
N = 300


def doc(k):
    # Quarters are exact in 32-bit floats, so the vector reads back exactly.
    return {"vec": [((k * DIM + j) % 1000) / 4 for j in range(DIM)], "name": f"doc {k}", "n": k, "even": k % 2 == 0}


def node_tables(root):
    return glob.glob(f"{root}/**/*-nodes.parquet", recursive=True)


def reads(c):
    """Everything the client answers about the label, by every read path."""
    query = "MATCH (d:Doc) WHERE d.n >= 290 RETURN d.n AS n, d.name AS name, d.vec AS vec ORDER BY n"
    return {
        "scan": c.scan_label("Doc"),
        "arrow": c.scan_label_arrow("Doc"),
        "lookups": [c.lookup_node("Doc", node_id(k + 1)) for k in (0, 17, N - 1)],
        "cypher": c.cypher(query).rows(),
    }


def test_wide_rows_flush_in_row_groups_bounded_by_bytes(tmp_path, monkeypatch, executor):
    # About 4 KB a row: a row group of 64 KiB holds a dozen or so rows.
    monkeypatch.setenv("KORVEL_NODE_SST_ROW_GROUP_BYTES", "65536")
    uri = f"file://{tmp_path}?ns=g"
    c = korvel.Client(uri)
    for k in range(N):
        c.upsert_node("Doc", node_id(k + 1), doc(k))
    c.commit()
    before = reads(c)
    assert [v["properties"] for v in before["scan"]] == [doc(k) for k in range(N)]
    assert before["cypher"] == [{"n": k, "name": f"doc {k}", "vec": doc(k)["vec"]} for k in range(290, N)]

    c.flush()
    [table] = node_tables(tmp_path)
    meta = pq.ParquetFile(table).metadata
    groups = [meta.row_group(i) for i in range(meta.num_row_groups)]
    assert len(groups) > 10 and sum(g.num_rows for g in groups) == N
    # Each group closes before the row that would take it past the limit (one row is ~4 KB of
    # JSON; what the footer counts also takes in page headers and levels).
    assert max(g.total_byte_size for g in groups) < 65536 + 8192

    assert reads(c) == before
    assert reads(korvel.Client(uri)) == before  # from the table alone


def vector_table(n, dim):
    """A Parquet load's input: ids 1..n, a vector (multiples of 1/8, exact in 32-bit floats), a name,
    a count and a flag."""
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(5)
    vec = (rng.integers(-800, 800, size=(n, dim)) / 8).astype(np.float32)
    ids = np.zeros((n, 16), dtype=np.uint8)
    ids[:, 8:] = np.arange(1, n + 1).astype(">u8").view(np.uint8).reshape(-1, 8)
    table = pa.table(
        {
            "node_id": pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(ids.tobytes())]),
            "vec": pa.FixedSizeListArray.from_arrays(pa.array(vec.reshape(-1)), dim),
            "name": pa.array([f"doc {k}" for k in range(n)]),
            "n": pa.array(np.arange(n, dtype=np.int64)),
            "even": pa.array(np.arange(n) % 2 == 0),
        }
    )
    return table, vec


@pytest.mark.parametrize("store", ["memory", "file"])
def test_loaded_vectors_flush_in_many_row_groups_and_read_back_exactly(tmp_path, monkeypatch, store):
    # A row is about 2.5 KB of property text: groups of 256 KiB hold about a hundred rows. On a local
    # store the table is written into the store as it is made; elsewhere it is kept in chunks.
    monkeypatch.setenv("KORVEL_NODE_SST_ROW_GROUP_BYTES", str(256 * 1024))
    n = 3000
    table, vec = vector_table(n, DIM)
    pq.write_table(table, tmp_path / "in.parquet")
    uri = f"file://{tmp_path}?ns=g" if store == "file" else f"memory://rg{uuid.uuid4().hex[:12]}"
    c = korvel.Client(uri)
    c.load_parquet_nodes("Doc", str(tmp_path / "in.parquet"))
    c.commit()
    c.flush()

    clients = [c]
    if store == "file":
        [path] = node_tables(tmp_path)
        meta = pq.ParquetFile(path).metadata
        assert meta.num_row_groups > 10 and meta.num_rows == n
        assert not glob.glob(f"{tmp_path}/**/*#*", recursive=True)  # no temporary file left
        clients.append(korvel.Client(uri))  # from the table alone
    for client in clients:
        assert client.cypher("MATCH (d:Doc) RETURN count(*) AS n").rows() == [{"n": n}]
        for k in (0, 1, 99, 100, 1500, n - 1):
            p = client.lookup_node("Doc", node_id(k + 1))["properties"]
            assert p == {"vec": vec[k].tolist(), "name": f"doc {k}", "n": k, "even": k % 2 == 0}, k
        scanned = client.scan_label_arrow("Doc")
        assert scanned.column("id").to_pylist() == [node_id(k + 1) for k in range(n)]
        assert scanned.column("n").to_pylist() == list(range(n))
        assert scanned.column("vec").to_pylist() == vec.tolist()
        for k in (7, 2222):
            hit = client.cypher(
                "CALL search.vector({label: 'Doc', property: 'vec', query: $q, k: 1}) YIELD node "
                "RETURN node.n AS n",
                {"q": vec[k].tolist()},
            ).rows()
            assert hit == [{"n": k}]
