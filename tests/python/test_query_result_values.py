"""QueryResult over RETURN and UNWIND queries: every value kind through to_arrow, to_pandas and
to_polars, each compared with an independent oracle: the rows' Python values, one pyarrow.array
per column (pyarrow infers the type), then Table.from_arrays."""
import datetime
import math
import uuid

import pandas.testing
import polars
import polars.testing
import pyarrow as pa
import pytest

UTC = datetime.timezone.utc


def oracle(result):
    rows = result.rows()
    arrays = [pa.array([row.get(c) for row in rows]) for c in result.columns]
    return pa.Table.from_arrays(arrays, list(result.columns))


def plain(value):
    """A value NaN-safe for ==: NaN becomes a marker, containers are walked."""
    if isinstance(value, float) and math.isnan(value):
        return "<nan>"
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    return value


def assert_same_table(got, want):
    assert got.schema == want.schema
    assert got.num_rows == want.num_rows
    for name in want.column_names:
        assert plain(got.column(name).to_pylist()) == plain(want.column(name).to_pylist()), name


@pytest.fixture
def graph(mem_client):
    c = mem_client
    ids = [str(uuid.UUID(int=i)) for i in range(1, 4)]
    c.upsert_node("Person", ids[0], {"name": "Åsa", "age": 41})
    c.upsert_node("Person", ids[1], {"name": "Bo", "age": 7.5})
    c.upsert_node("City", ids[2], {"name": "東京"})
    c.upsert_edge("KNOWS", ids[0], ids[1], {"since": 2001})
    c.upsert_edge("LIVES_IN", ids[1], ids[2], {})
    c.commit()
    return c


NAN, INF = float("nan"), float("inf")

# (query, params): each gives one or more columns whose types pyarrow can infer.
CASES = {
    "null": ("RETURN null AS v", None),
    "nulls_unwound": ("UNWIND [null, null] AS v RETURN v", None),
    "bool": ("UNWIND [true, false, null] AS v RETURN v", None),
    "int": ("UNWIND $xs AS v RETURN v", {"xs": [0, -1, 2**63 - 1, -(2**63), None]}),
    "float": ("UNWIND $xs AS v RETURN v", {"xs": [1.5, NAN, INF, -INF, -0.0, None]}),
    "float_from_arithmetic": ("UNWIND [1.0, 0.0, -1.0] AS x RETURN x / 0.0 AS v, x * 0.5 AS h", None),
    "int_and_float": ("UNWIND [1, 2.5, null] AS v RETURN v", None),
    "int_at_double_edge_and_float": ("UNWIND $xs AS v RETURN v", {"xs": [2**53, -(2**53), 0.5]}),
    "string": ("UNWIND $xs AS v RETURN v", {"xs": ["a", "", "é", "東京", "😀", "tab\there", None]}),
    "bytes": ("UNWIND $xs AS v RETURN v", {"xs": [b"\x00\xff", b"", None]}),
    "list_of_int": ("UNWIND [[1, 2], [], null, [3, null]] AS v RETURN v", None),
    "list_of_str": ("RETURN ['x', 'ÿ'] AS v", None),
    "list_nested": ("UNWIND $xs AS v RETURN v", {"xs": [[[1], [2, 3]], [[]], None]}),
    "list_empty_only": ("UNWIND [[], []] AS v RETURN v", None),
    "list_int_float": ("UNWIND [[1], [2.5]] AS v RETURN v", None),
    "list_of_maps": ("RETURN [{a: 1}, {a: 2, b: 'x'}] AS v", None),
    "map": ("UNWIND [{a: 1, b: 'x'}, {a: 2, c: [true]}, null] AS v RETURN v", None),
    "map_nested": ("RETURN {outer: {inner: [1, 2]}, s: 'é'} AS v", None),
    "date": ("UNWIND $xs AS v RETURN v",
             {"xs": [datetime.date(2024, 2, 29), datetime.date(1, 1, 1), datetime.date(9999, 12, 31), None]}),
    "datetime": ("UNWIND $xs AS v RETURN v",
                 {"xs": [datetime.datetime(2024, 5, 1, 12, 30, 1, 250, tzinfo=UTC),
                         datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
                         datetime.datetime(2020, 1, 1, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=3)))]}),
    # Kinds mixed in ways pyarrow still accepts.
    "bytes_and_str": ("UNWIND $xs AS v RETURN v", {"xs": [b"x", "y"]}),
    "date_and_int": ("UNWIND $xs AS v RETURN v", {"xs": [datetime.date(2020, 1, 1), 3]}),
    "vector": ("UNWIND $xs AS v RETURN v", {"xs": [[0.25, -1.0, 3.5], [1e-3, NAN, 2.0]]}),
    "vector_one": ("RETURN $v AS v", {"v": [0.5] * 16}),
    "several_columns": ("UNWIND range(1, 5) AS i RETURN i, 's' + i AS s, i * 0.5 AS f, i % 2 = 0 AS even", None),
}


@pytest.mark.parametrize("name", list(CASES))
def test_value_kinds_match_the_oracle(mem_client, name):
    query, params = CASES[name]
    r = mem_client.cypher(query, params)
    want = oracle(r)
    assert_same_table(r.to_arrow(), want)
    pandas.testing.assert_frame_equal(r.to_pandas(), want.to_pandas())
    polars.testing.assert_frame_equal(r.to_polars(), polars.from_arrow(want))


GRAPH_CASES = [
    "MATCH (n:Person) RETURN n ORDER BY n.name",
    "MATCH (n) RETURN n ORDER BY n.name",  # labels differ from row to row
    "MATCH ()-[r]->() RETURN r ORDER BY r.since",
    "MATCH p = (a)-[r]->(b) RETURN p ORDER BY a.name",
    "MATCH (a)-[r]->(b) RETURN a.name AS a, r, b, labels(b) AS lb ORDER BY a",
    "MATCH (n:Person) RETURN n.age AS age, [n.name, n.name] AS names ORDER BY n.name",
]


@pytest.mark.parametrize("query", GRAPH_CASES)
def test_graph_values_match_the_oracle(graph, query):
    r = graph.cypher(query)
    assert len(r) > 0
    want = oracle(r)
    assert_same_table(r.to_arrow(), want)
    pandas.testing.assert_frame_equal(r.to_pandas(), want.to_pandas())
    polars.testing.assert_frame_equal(r.to_polars(), polars.from_arrow(want))


@pytest.mark.parametrize("query, params", [
    ("UNWIND [1, 'a'] AS v RETURN v", None),
    ("UNWIND ['a', 1] AS v RETURN v", None),
    ("UNWIND [true, 1] AS v RETURN v", None),
    ("UNWIND [[1], ['a']] AS v RETURN v", None),
    ("UNWIND $xs AS v RETURN v", {"xs": [2**53 + 1, 0.5]}),  # the int has no exact double
])
def test_mixed_columns_raise_pyarrows_own_error(mem_client, query, params):
    r = mem_client.cypher(query, params)
    assert len(r.rows()) == 2  # the rows themselves convert
    with pytest.raises(pa.ArrowException) as want:
        oracle(r)
    for convert in (r.to_arrow, r.to_pandas, r.to_polars):
        with pytest.raises(pa.ArrowException) as got:
            convert()
        assert type(got.value) is type(want.value)
        assert not isinstance(got.value, RuntimeError)


def test_columns_of_real_queries(graph):
    c = graph
    # A projection that matches nothing keeps its names; each column is of Arrow's null type.
    r = c.cypher("MATCH (n:Missing) RETURN n.x AS x, n.y AS y")
    assert (r.columns, r.rows(), r.first(), len(r)) == (["x", "y"], [], None, 0)
    t = r.to_arrow()
    assert t.column_names == ["x", "y"] and all(col.type == pa.null() and len(col) == 0 for col in t.columns)
    assert r.to_polars().columns == ["x", "y"] and list(r.to_pandas().columns) == ["x", "y"]
    # Projection order, not byte order; trailing semicolons.
    r = c.cypher("RETURN 1 AS x;;")
    assert (r.columns, r.rows()) == (["x"], [{"x": 1}])
    r = c.cypher("RETURN 2 AS b, 1 AS a")
    assert r.columns == ["b", "a"] and r.to_arrow().column_names == ["b", "a"]
    # EXPLAIN answers with the plan's columns, never the query's.
    assert c.cypher("EXPLAIN RETURN 1 AS x").columns == ["depth", "operator", "details", "estimated_rows"]
    assert c.cypher("explain raw verbose RETURN 1 AS x").columns == [
        "stage", "depth", "operator", "details", "estimated_rows"]
    # A UNION takes its columns from the first row, in byte order of the names.
    r = c.cypher("RETURN 1 AS b, 2 AS a UNION ALL RETURN 3 AS b, 4 AS a")
    assert r.columns == ["a", "b"]
    assert r.to_arrow().to_pylist() == [{"a": 2, "b": 1}, {"a": 4, "b": 3}]
    r = c.cypher("MATCH (n:Missing) RETURN n.x AS x UNION MATCH (m:Missing) RETURN m.x AS x")
    assert (r.columns, repr(r), r.to_arrow().num_columns) == ([], "QueryResult(rows=0, columns=[])", 0)
    # DISTINCT and ORDER BY ... LIMIT over a projection keep its names even with no rows.
    for q in ["MATCH (n:Missing) RETURN DISTINCT n.x AS x", "MATCH (n:Missing) RETURN n.x AS x ORDER BY x LIMIT 3"]:
        assert c.cypher(q).columns == ["x"]
    # A sort key that is not projected stays out of the columns; grouping keeps its names with no rows.
    r = c.cypher("MATCH (n:Person) RETURN n.name AS name ORDER BY n.age DESC")
    assert r.to_arrow().to_pylist() == [{"name": "Åsa"}, {"name": "Bo"}]
    r = c.cypher("MATCH (n:Missing) RETURN n.x AS z, count(*) AS c")
    assert (r.columns, r.to_arrow().column_names) == (["z", "c"], ["z", "c"])


def test_first_and_len_on_real_rows(graph):
    r = graph.cypher("MATCH (n) RETURN n.name AS name ORDER BY name")
    assert len(r) == 3
    assert r.first() == {"name": "Bo"} == r.rows()[0]
    assert [row["name"] for row in r.rows()] == ["Bo", "Åsa", "東京"]
    assert repr(r) == 'QueryResult(rows=3, columns=["name"])'
    n = graph.cypher("MATCH (n:Person {name: 'Bo'}) RETURN n").first()["n"]
    assert (n["_kind"], n["properties"]) == ("node", {"name": "Bo", "age": 7.5})
