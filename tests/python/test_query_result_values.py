"""QueryResult over RETURN and UNWIND queries: every value kind through to_arrow, to_pandas and
to_polars, each compared with an independent oracle: the rows' Python values, one pyarrow.array
per column (pyarrow infers the type), then Table.from_arrays."""
import base64
import datetime
import json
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
    # Texts beside byte strings: binary, as pyarrow makes it.
    "bytes_and_str": ("UNWIND $xs AS v RETURN v", {"xs": [b"x", "y"]}),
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


# (query, params, the column's texts): columns whose values have no one Arrow type.
MIXED = [
    ("UNWIND [1, 'a', null] AS v RETURN v", None, ["1", "a", None]),
    ("UNWIND [1, 2, 3] AS x RETURN CASE WHEN x = 1 THEN 'a' ELSE 3 END AS v", None, ["a", "3", "3"]),
    ("UNWIND [true, 1] AS v RETURN v", None, ["true", "1"]),
    ("UNWIND [1.0, 'x', 0.0 / 0.0, -1.0 / 0] AS v RETURN v", None, ["1.0", "x", "NaN", "-Infinity"]),
    ("UNWIND $xs AS v RETURN v", {"xs": [2**53 + 1, 0.5]}, ["9007199254740993", "0.5"]),  # no exact double
    ("UNWIND [[1, 'a'], 2, null] AS v RETURN v", None, ['[1,"a"]', "2", None]),
    ("UNWIND [{a: 1, b: [true, null]}, 'x'] AS v RETURN v", None, ['{"a":1,"b":[true,null]}', "x"]),
    ("UNWIND [[1], ['a']] AS v RETURN v", None, ["[1]", '["a"]']),  # lists whose elements mix kinds
    ("UNWIND [{a: 1}, {a: 'x'}] AS v RETURN v", None, ['{"a":1}', '{"a":"x"}']),  # maps mixing inside
    ("UNWIND [[[1]], [['a']]] AS v RETURN v", None, ["[[1]]", '[["a"]]']),
    ("UNWIND $xs AS v RETURN v", {"xs": [datetime.date(2020, 1, 1), 3]}, ["2020-01-01", "3"]),
    ("UNWIND $xs AS v RETURN v",
     {"xs": [datetime.date(2024, 5, 6), datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)]},
     ["2024-05-06", "2024-05-06T07:08:09.123456Z"]),
    ("UNWIND $xs AS v RETURN v", {"xs": [b"\x00\xff", 1, [b"\x01", datetime.date(1999, 1, 2)]]},
     ["AP8=", "1", '["AQ==","1999-01-02"]']),
]


def assert_text_column(result, texts):
    want = pa.table({"v": pa.array(texts, pa.string())})
    assert result.to_arrow().equals(want)
    pandas.testing.assert_frame_equal(result.to_pandas(), want.to_pandas())
    polars.testing.assert_frame_equal(result.to_polars(), polars.from_arrow(want))
    # Each text is the row's value: itself for a text, else JSON with dates, datetimes and bytes as texts.
    for row, text in zip(result.rows(), texts):
        value = row["v"]
        if value is None or isinstance(value, str):
            assert text == value
        elif isinstance(value, (bytes, datetime.date)):
            assert text == as_json_value(value)
        else:
            assert plain(json.loads(text)) == plain(as_json_value(value))


def as_json_value(value):
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    if isinstance(value, datetime.datetime):
        return value.isoformat().replace("+00:00", "Z")
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, list):
        return [as_json_value(v) for v in value]
    if isinstance(value, dict):
        return {k: as_json_value(v) for k, v in value.items()}
    return value


@pytest.mark.parametrize("query, params, texts", MIXED)
def test_mixed_columns_become_text(mem_client, query, params, texts):
    r = mem_client.cypher(query, params)
    assert len(r.rows()) == len(texts)  # the rows themselves convert
    assert_text_column(r, texts)


def test_graph_values_beside_scalars_become_text(graph):
    r = graph.cypher("MATCH (n:City) RETURN n AS v UNION ALL MATCH ()-[r:KNOWS]->() RETURN r AS v "
                     "UNION ALL RETURN 1 AS v")
    n, rel = (row["v"] for row in r.rows()[:2])
    texts = r.to_arrow().column("v").to_pylist()
    assert texts[0].startswith('{"_kind":"node","id":"') and json.loads(texts[0]) == n
    assert texts[1].startswith('{"_kind":"rel","edge_type":"KNOWS"') and json.loads(texts[1]) == rel
    assert_text_column(r, texts[:2] + ["1"])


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
