"""QueryResult: rows, first, len, repr, and the Arrow, pandas and polars views.

SHOW listings are the queries that return rows here: string columns and list-of-string columns.
The Arrow view is compared with the oracle: one pyarrow.array per column over the Python values
of `rows()`.
"""
import sys

import pyarrow as pa
import pytest

import korvel

COLUMNS = ["name", "type", "entityType", "labelsOrTypes", "properties"]


@pytest.fixture
def listed(mem_client):
    c = mem_client
    for label, prop in [("Person", "email"), ("Person", "age"), ("Doc", "title")]:
        c.cypher(f"CREATE INDEX FOR (n:{label}) ON (n.{prop})")
    return c.cypher("SHOW INDEXES")


def oracle(result):
    rows = result.rows()
    return pa.Table.from_arrays([pa.array([row[c] for row in rows]) for c in result.columns], result.columns)


def test_rows_first_len_repr(listed):
    r = listed
    assert len(r) == 3
    assert r.columns == COLUMNS
    assert [row["name"] for row in r.rows()] == ["index_Doc_title", "index_Person_age", "index_Person_email"]
    assert r.first() == r.rows()[0]
    assert repr(r) == ('QueryResult(rows=3, columns=["name", "type", "entityType", "labelsOrTypes", '
                       '"properties"])')
    # Every call converts anew: changing what one call returned changes nothing else.
    a, b = r.rows(), r.rows()
    assert a == b and a is not b and a[0] is not b[0]
    a[0]["name"] = "changed"
    r.columns.append("x")
    assert r.rows() == b and r.columns == COLUMNS


def test_empty_result(mem_client):
    r = mem_client.cypher("SHOW CONSTRAINTS")
    assert (len(r), r.rows(), r.first()) == (0, [], None)
    t = r.to_arrow()
    assert t.column_names == COLUMNS
    assert all(col.type == pa.null() and len(col) == 0 for col in t.columns)
    r = mem_client.cypher("CREATE INDEX FOR (n:A) ON (n.b)")
    assert r.to_arrow().num_columns == 0


def test_arrow_pandas_polars(listed):
    t = listed.to_arrow()
    assert t.equals(oracle(listed))
    assert t.schema.field("properties").type == pa.list_(pa.string())
    df = listed.to_pandas()
    assert list(df.columns) == COLUMNS and df["name"].tolist()[0] == "index_Doc_title"
    pl = listed.to_polars()
    assert pl.columns == COLUMNS
    assert pl["labelsOrTypes"].to_list() == [["Doc"], ["Person"], ["Person"]]


def test_members_take_no_arguments_and_no_construction(listed):
    with pytest.raises(TypeError):
        listed.first(1)
    with pytest.raises(TypeError):
        listed.rows(1)
    with pytest.raises(TypeError):
        korvel.QueryResult()
    with pytest.raises(AttributeError):
        listed.columns = []


@pytest.mark.parametrize(
    "missing, expected",
    [
        (["polars"], "polars is required for QueryResult.to_polars()"),
        (["polars", "pyarrow"], "polars is required for QueryResult.to_polars()"),
        (["pyarrow"], "pyarrow is required for Arrow / pandas / polars output"),
    ],
)
def test_import_errors(listed, monkeypatch, missing, expected):
    import polars  # noqa: F401  (loaded before it is hidden)

    for name in missing:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError) as e:
        listed.to_polars()
    assert str(e.value).startswith(expected)
    assert "Original error: ModuleNotFoundError: import of " in str(e.value)
    if "pyarrow" in missing:
        for method in (listed.to_arrow, listed.to_pandas):
            with pytest.raises(ImportError, match="^pyarrow is required"):
                method()
