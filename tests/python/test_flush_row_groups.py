import glob

import pyarrow.parquet as pq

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
