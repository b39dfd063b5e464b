import os
import pathlib
import uuid

import duckdb
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel
from conftest import node_id

CODECS = ["snappy", "gzip", "brotli", "lz4", "zstd", "none"]
ROWS = 5000


def uid(n: int) -> bytes:
    return uuid.UUID(int=n).bytes


def common_table(rows: int = ROWS) -> pa.Table:
    """Every column type both writers can produce, with nulls sprinkled in."""
    i = list(range(rows))
    nulls = lambda values: [None if k % 7 == 3 else v for k, v in enumerate(values)]  # noqa: E731
    return pa.table(
        {
            "node_id": pa.array([uid(k + 1) for k in i], pa.binary(16)),
            "flag": pa.array(nulls([k % 2 == 0 for k in i]), pa.bool_()),
            "i8": pa.array(nulls([k % 100 - 50 for k in i]), pa.int8()),
            "i16": pa.array([k - 2000 for k in i], pa.int16()),
            "i32": pa.array(nulls([-k for k in i]), pa.int32()),
            "i64": pa.array([k * 1_000_000_007 for k in i], pa.int64()),
            "u8": pa.array([k % 256 for k in i], pa.uint8()),
            "u16": pa.array(nulls([k for k in i]), pa.uint16()),
            "u32": pa.array([4294967295 - k for k in i], pa.uint32()),
            "f32": pa.array(nulls([k / 3 for k in i]), pa.float32()),
            "f64": pa.array([k / 7 for k in i], pa.float64()),
            "day": pa.array(nulls([19000 + k for k in i]), pa.date32()),
            "ts": pa.array([1_700_000_000_000_000 + k for k in i], pa.timestamp("us")),
            "tsz": pa.array(nulls([-k for k in i]), pa.timestamp("us", tz="UTC")),
            "name": pa.array(nulls([f"n{k % 50}" for k in i]), pa.string()),
            "blob": pa.array([bytes([k % 256, 1]) for k in i], pa.binary()),
        }
    )


def expected_properties(table: pa.Table) -> dict:
    """The properties each node should carry, keyed by id text: dates as day counts, timestamps
    as microsecond counts, null cells left out."""
    as_counts = {pa.types.is_date32: pa.int32(), pa.types.is_timestamp: pa.int64()}
    for k in table.column_names:
        for test, target in as_counts.items():
            if test(table.schema.field(k).type):
                table = table.set_column(table.column_names.index(k), k, table.column(k).cast(target))
    out = {}
    for row in table.to_pylist():
        nid = str(uuid.UUID(bytes=row.pop("node_id")))
        out[nid] = {k: v for k, v in row.items() if v is not None}
    return out


def write_with_pyarrow(table: pa.Table, path, codec: str, dictionary: bool) -> None:
    pq.write_table(table, path, compression=codec, use_dictionary=dictionary, row_group_size=1500)


def write_with_duckdb(table: pa.Table, path, codec: str) -> None:
    con = duckdb.connect()
    src = table.drop_columns(["node_id"]).append_column(
        "id_text", pa.array([str(uuid.UUID(bytes=b)) for b in table.column("node_id").to_pylist()])
    )
    con.register("src", src)
    cols = ", ".join(f'"{c}"' for c in table.column_names if c != "node_id")
    codec = "uncompressed" if codec == "none" else codec
    con.execute(
        f"COPY (SELECT id_text::UUID AS node_id, {cols} FROM src ORDER BY id_text) TO '{path}' "
        f"(FORMAT parquet, COMPRESSION {codec}, ROW_GROUP_SIZE 2048)"
    )


def loaded_properties(client, label) -> dict:
    return {n["id"]: n["properties"] for n in client.scan_label(label)}


@pytest.fixture(scope="module")
def table():
    return common_table()


@pytest.fixture(scope="module")
def expected(table):
    return expected_properties(table)


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("dictionary", [True, False])
def test_pyarrow_files_load_every_type(tmp_path, table, expected, codec, dictionary):
    path = tmp_path / "n.parquet"
    write_with_pyarrow(table, path, codec, dictionary)
    assert pq.ParquetFile(path).metadata.num_row_groups > 1
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    assert c.load_parquet_nodes("P", str(path)) == ROWS
    c.commit()
    assert loaded_properties(c, "P") == expected


@pytest.mark.parametrize("codec", CODECS)
def test_duckdb_files_load_the_same(tmp_path, table, expected, codec):
    path = tmp_path / "n.parquet"
    write_with_duckdb(table, path, codec)
    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups > 1
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    assert c.load_parquet_nodes("P", str(path), commit_every=1000) == ROWS
    c.commit()
    assert loaded_properties(c, "P") == expected


def test_pyarrow_only_types(tmp_path):
    # Types DuckDB has no Parquet form for: vectors and the large string and binary kinds.
    table = pa.table(
        {
            "node_id": pa.array([uid(1), uid(2)], pa.binary(16)),
            "emb": pa.array([[0.1, -2.0, 3.5], None], pa.list_(pa.float32(), 3)),
            "big_text": pa.array(["é", None], pa.large_string()),
            "big_blob": pa.array([None, b"\x00\xff"], pa.large_binary()),
        }
    )
    pq.write_table(table, tmp_path / "n.parquet")
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    assert c.load_parquet_nodes("P", str(tmp_path / "n.parquet")) == 2
    c.commit()
    got = loaded_properties(c, "P")
    assert got[node_id(1)] == {"emb": [pytest.approx(0.1, rel=1e-7), -2.0, 3.5], "big_text": "é"}
    assert got[node_id(1)]["emb"][0] == float(pa.array([0.1], pa.float32())[0].as_py())
    assert got[node_id(2)] == {"big_blob": b"\x00\xff"}


def write_ids(path, n, null_at=None, extra=None):
    ids = [None if k == null_at else uid(k + 1) for k in range(n)]
    cols = {"node_id": pa.array(ids, pa.binary(16))}
    cols.update(extra or {})
    pq.write_table(pa.table(cols), path)
    return str(path)


@pytest.mark.parametrize(
    "rows, commit_every, committed",
    [
        (5, 0, 0),
        (5, 2, 4),  # batches 2, 2, 1: commits after the first two
        (20000, 10000, 20000),  # exactly every 10000 rows, though the reader's batches hold 8192
        (25000, 10000, 20000),
    ],
)
def test_commit_every_commits_after_exactly_that_many_rows(tmp_path, rows, commit_every, committed):
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    path = write_ids(tmp_path / "n.parquet", rows)
    assert c.load_parquet_nodes("P", path, commit_every) == rows
    assert len(c.scan_label("P")) == committed
    # commit() makes the rest durable and reports the last row's LSN.
    assert c.commit() == (rows if committed < rows else None)
    assert len(c.scan_label("P")) == rows


def test_null_id_in_a_later_batch_names_its_row_in_that_batch(tmp_path):
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    path = write_ids(tmp_path / "n.parquet", 6, null_at=4)
    with pytest.raises(ValueError) as e:
        c.load_parquet_nodes("P", path, 3)
    assert str(e.value) == "invalid parquet input: row 1: 'node_id' is null; null ids are not allowed"
    assert len(c.scan_label("P")) == 3  # the first batch was committed
    c.commit()
    assert len(c.scan_label("P")) == 4  # the row before the null one stayed staged


@pytest.mark.parametrize(
    "columns, message",
    [
        ({"lsn": pa.array([1, 2], pa.int64())}, "parquet column 'lsn' collides with engine-managed column"),
        ({"tombstone": pa.array([True, False])}, "parquet column 'tombstone' collides with engine-managed column"),
        ({"a\x00b": pa.array([1, 2])}, "parquet column name must not contain a NUL byte"),
        ({"u": pa.array([None, 1], pa.uint64())}, "column 'u': unsupported Arrow type UInt64"),
        ({"t": pa.array([None, 1], pa.timestamp("ms"))}, "column 't': unsupported Arrow type Timestamp(Millisecond, None)"),
        ({"v": pa.array([[1, 2], [3, 4]], pa.list_(pa.float64(), 2))}, "column 'v' FixedSizeList element must be Float32, got Float64"),
        ({"v": pa.array([[1, 2], [3, None]], pa.list_(pa.float32(), 2))}, "column 'v' row 1: FixedSizeList element 1 is null"),
    ],
)
def test_refused_columns(tmp_path, columns, message):
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    path = write_ids(tmp_path / "n.parquet", 2, extra=columns)
    with pytest.raises(ValueError) as e:
        c.load_parquet_nodes("P", path)
    assert str(e.value) == "invalid parquet input: " + message
    assert c.scan_label("P") == []


@pytest.mark.parametrize("names", [["node_id", "n", "n"], ["node_id", "n", "node_id"]])
def test_duplicate_column_names_are_refused(tmp_path, names):
    ids = pa.array([uid(1), uid(2)], pa.binary(16))
    columns = {"node_id": ids, "n": pa.array([1, 2])}
    pq.write_table(pa.Table.from_arrays([columns[n] for n in names], names=names), tmp_path / "d.parquet")
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    with pytest.raises(ValueError) as e:
        c.load_parquet_nodes("P", str(tmp_path / "d.parquet"))
    assert str(e.value) == f"invalid parquet input: parquet column '{names[2]}' appears more than once"
    assert c.commit() is None


def test_columns_of_unsupported_types_that_hold_only_nulls_load(tmp_path):
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    path = write_ids(tmp_path / "n.parquet", 2, extra={"u": pa.array([None, None], pa.uint64()), "id": pa.array([1, None])})
    assert c.load_parquet_nodes("P", path) == 2
    c.commit()
    assert loaded_properties(c, "P") == {node_id(1): {"id": 1}, node_id(2): {}}


def test_edges_with_unknown_endpoints_load(tmp_path):
    table = pa.table(
        {
            "src": pa.array([uid(1), uid(2)], pa.binary(16)),
            "dst": pa.array([uid(2), uid(3)], pa.binary(16)),
            "node_id": pa.array(["x", None]),
            "w": pa.array([0.5, 1.5]),
        }
    )
    pq.write_table(table, tmp_path / "e.parquet")
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    assert c.load_parquet_edges("KNOWS", str(tmp_path / "e.parquet"), commit_every=1) == 2
    edges = c.scan_edge_type("KNOWS")
    assert [(e["src"], e["dst"], e["properties"]) for e in edges] == [
        (node_id(1), node_id(2), {"node_id": "x", "w": 0.5}),
        (node_id(2), node_id(3), {"w": 1.5}),
    ]
    assert c.scan_label("KNOWS") == []


def test_edge_file_errors(tmp_path):
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    pq.write_table(pa.table({"x": [1]}), tmp_path / "none.parquet")
    with pytest.raises(ValueError, match=r"^invalid parquet input: parquet schema is missing required 'src' column$"):
        c.load_parquet_edges("E", str(tmp_path / "none.parquet"))
    pq.write_table(pa.table({"src": pa.array([uid(1)], pa.binary(16)), "dst": pa.array([None], pa.binary(16))}), tmp_path / "n.parquet")
    with pytest.raises(ValueError, match=r"^invalid parquet input: row 0: edge 'src'/'dst' endpoints must be non-null$"):
        c.load_parquet_edges("E", str(tmp_path / "n.parquet"))


def test_files_that_cannot_be_read(tmp_path):
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    missing = str(tmp_path / "missing.parquet")
    with pytest.raises(ValueError, match=r"^invalid parquet input: open parquet file .*missing\.parquet: No such file"):
        c.load_parquet_nodes("P", missing)
    (tmp_path / "junk.parquet").write_bytes(b"PAR1 not really")
    with pytest.raises(ValueError, match=r"^invalid parquet input: open parquet reader: "):
        c.load_parquet_nodes("P", str(tmp_path / "junk.parquet"))
    # Anything but a regular file is refused at once, also behind a link: a FIFO is never waited on.
    os.mkfifo(tmp_path / "fifo.parquet")
    (tmp_path / "link.parquet").symlink_to(tmp_path / "fifo.parquet")
    for path in [tmp_path / "fifo.parquet", tmp_path / "link.parquet", tmp_path]:
        with pytest.raises(ValueError, match=r"^invalid parquet input: open parquet file .*: not a regular file$"):
            c.load_parquet_nodes("P", str(path))
    # The client stays usable after a failed load.
    assert c.commit() is None


def test_arguments(tmp_path):
    c = korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")
    path = write_ids(tmp_path / "n.parquet", 3)
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        c.load_parquet_nodes("P", pathlib.Path(path))
    with pytest.raises(TypeError, match=r"^argument 'commit_every': "):
        c.load_parquet_nodes("P", path, None)
    with pytest.raises(TypeError, match=r"^argument 'edge_type': "):
        c.load_parquet_edges(1, path)
    with pytest.raises(OverflowError):
        c.load_parquet_nodes("P", path, -1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'path'"):
        c.load_parquet_nodes("P")
    assert c.commit() is None  # nothing was staged by the refused calls
    # Keywords, and an empty label taken as given.
    assert c.load_parquet_nodes(label="", path=path, commit_every=2) == 3
    c.commit()
    assert len(c.scan_label("")) == 3


def test_relative_paths_and_file_stores(tmp_path, monkeypatch, file_uri):
    write_ids(tmp_path / "n.parquet", 4)
    monkeypatch.chdir(tmp_path)
    c = korvel.Client(file_uri)
    assert c.load_parquet_nodes("P", "n.parquet", commit_every=4) == 4
    del c
    # Committed by the load itself: a new client sees every row.
    assert len(korvel.Client(file_uri).scan_label("P")) == 4


def test_large_edge_loads_on_a_file_store_survive_reopening(tmp_path):
    # Enough rows that the first commit's WAL segment is written while its rows are staged; the
    # rest is committed the plain way.
    rows = 20000
    table = pa.table(
        {
            "src": pa.array([uid(k % 300 + 1) for k in range(rows)], pa.binary(16)),
            "dst": pa.array([uid(k // 300 + 1) for k in range(rows)], pa.binary(16)),
            "w": pa.array(range(rows), pa.int64()),
        }
    )
    pq.write_table(table, tmp_path / "e.parquet")
    (tmp_path / "db").mkdir()
    uri = f"file://{tmp_path}/db?ns=t"
    c = korvel.Client(uri)
    assert c.load_parquet_edges("KNOWS", str(tmp_path / "e.parquet"), commit_every=10000) == rows
    c.commit()
    del c
    edges = korvel.Client(uri).scan_edge_type("KNOWS")
    assert len(edges) == rows
    assert sorted(e["properties"]["w"] for e in edges) == list(range(rows))
    assert not [p for p in (tmp_path / "db").rglob("*") if "#" in p.name]  # no temporary files left


@pytest.mark.parametrize("rewrite", [False, True])
def test_bulk_commits_read_like_small_ones(tmp_path, rewrite):
    # Commits of many rows are kept apart from the small ones they mix with; every read answers as
    # when the same rows come in small commits, before and after later writes, flushes and reopens.
    rows = 70_000
    n = 2000
    keys = [(k * 7919) % (n * n) for k in range(rows + rows // 2)]  # distinct pairs, in no order
    # With `rewrite`, a second commit writes half of the first one's edges again: the later row wins.
    keys = keys[:rows] + ([x for pair in zip(keys[rows:], keys[: rows // 2]) for x in pair] if rewrite else [])
    edges = pa.table(
        {
            "src": pa.array([uid(k // n + 1) for k in keys], pa.binary(16)),
            "dst": pa.array([uid(k % n + 1) for k in keys], pa.binary(16)),
            "w": pa.array(range(len(keys)), pa.int64()),
        }
    )
    pq.write_table(edges, tmp_path / "e.parquet")
    nodes = pa.table({"node_id": pa.array([uid(k + 1) for k in range(n)], pa.binary(16)), "v": list(range(n))})
    pq.write_table(nodes, tmp_path / "n.parquet")
    probes = [str(uuid.UUID(bytes=uid(k))) for k in (1, 2, 57, 1500, n)]

    def reads(c):
        return (
            sorted((e["src"], e["dst"], e["properties"]["w"]) for e in c.scan_edge_type("E")),
            [[(e["dst"], e["properties"]) for e in c.out_edges("E", p)] for p in probes],
            [[(e["src"], e["properties"]) for e in c.in_edges("E", p)] for p in probes],
            [c.lookup_node("P", p) for p in probes],
            c.cypher("MATCH (a:P)-[e:E]->(b:P) RETURN count(*) AS c, sum(e.w) AS s").rows(),
        )

    def load(name, commit_every):
        (tmp_path / name).mkdir()
        uri = f"file://{tmp_path}/{name}?ns=t"
        c = korvel.Client(uri)
        c.load_parquet_nodes("P", str(tmp_path / "n.parquet"), commit_every=commit_every)
        c.load_parquet_edges("E", str(tmp_path / "e.parquet"), commit_every=commit_every)
        c.commit()
        return c, uri

    bulk, bulk_uri = load("bulk", 70_000)
    small, _ = load("small", 10_000)
    assert reads(bulk) == reads(small)
    if not rewrite:
        # Flushed straight from the bulk commits.
        flushed, _ = load("flushed", 70_000)
        flushed.flush()
        assert reads(flushed) == reads(small)
    for c in (bulk, small):
        c.upsert_edge("E", probes[0], probes[1], {"w": -1})
        c.tombstone_edge("E", probes[2], probes[3])
        c.upsert_node("P", probes[4], {"v": -1})
        c.commit()
    assert reads(bulk) == reads(small)
    expected = reads(small)
    del bulk
    assert reads(korvel.Client(bulk_uri)) == expected  # recovered from the log
    c = korvel.Client(bulk_uri)
    c.flush()
    assert reads(c) == expected


def test_a_reopen_reads_large_commits_as_before(tmp_path):
    # Large commits are replayed at open as their commits applied them (beside the tree), small
    # ones after them over them: a reopen reads exactly what the writing client read.
    n = 70_000
    persons = pa.table({"node_id": pa.array([uid(k + 1) for k in range(n)], pa.binary(16)), "v": list(range(n))})
    pq.write_table(persons, tmp_path / "p.parquet")
    # Half of the same ids again under another label: the later load wins for those.
    cities = pa.table(
        {"node_id": pa.array([uid(k + 1) for k in range(n // 2, n + n // 2)], pa.binary(16)), "c": [f"c{k}" for k in range(n)]}
    )
    pq.write_table(cities, tmp_path / "c.parquet")
    pairs = [(k % n + 1, (k * 7919) % n + 1) for k in range(n + 10_000)]  # the tail repeats pairs
    edges = pa.table(
        {
            "src": pa.array([uid(s) for s, _ in pairs], pa.binary(16)),
            "dst": pa.array([uid(d) for _, d in pairs], pa.binary(16)),
            "w": pa.array(range(len(pairs)), pa.int64()),
        }
    )
    pq.write_table(edges, tmp_path / "e.parquet")
    uri = f"file://{tmp_path}/db?ns=t"
    c = korvel.Client(uri)
    c.load_parquet_nodes("P", str(tmp_path / "p.parquet"), commit_every=n)
    c.load_parquet_nodes("C", str(tmp_path / "c.parquet"), commit_every=n)
    c.load_parquet_edges("E", str(tmp_path / "e.parquet"), commit_every=n)
    c.commit()
    probes = [str(uuid.UUID(bytes=uid(k))) for k in (1, 2, 7919 % n + 1, n // 2, n // 2 + 1, n, n + 5)]
    c.tombstone_node("P", probes[1])
    c.tombstone_edge("E", probes[0], probes[2])
    c.upsert_node_with_labels(["P", "Q"], probes[3], {"v": -1})
    c.upsert_edge("E", probes[4], probes[5], {"w": -1})
    c.commit()

    def reads(c):
        return (
            sorted(str(n["id"]) + repr(n["properties"]) for n in c.scan_label("P")),
            sorted(str(n["id"]) + repr(n["properties"]) for n in c.scan_label("C")),
            [[c.lookup_node(label, p) for p in probes] for label in ("P", "C", "Q")],
            [[(e["dst"], e["properties"]) for e in c.out_edges("E", p)] for p in probes],
            [[(e["src"], e["properties"]) for e in c.in_edges("E", p)] for p in probes],
            len(c.scan_edge_type("E")),
            c.cypher("MATCH (a:P)-[e:E]->(b:C) RETURN count(*) AS n, sum(e.w) AS s").rows(),
            c.cypher("MATCH (a:P)-[:E]->(b) RETURN count(b) AS n").rows(),
        )

    expected = reads(c)
    del c
    assert reads(korvel.Client(uri)) == expected
