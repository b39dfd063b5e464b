"""Cypher through the client: schema statements, SHOW listings, errors and parameters."""
import datetime as dt

import pytest

import korvel

from conftest import node_id

COLUMNS = ["name", "type", "entityType", "labelsOrTypes", "properties"]


def storage_error(text):
    return "korvel storage error: precondition failed: " + text


def test_create_index_commits_and_lists_after_reopen(file_uri):
    c = korvel.Client(file_uri)
    r = c.cypher("CREATE INDEX FOR (p:Person) ON (p.email)")
    assert (r.columns, r.rows(), len(r), repr(r)) == ([], [], 0, "QueryResult(rows=0, columns=[])")
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE INDEX FOR (p:Person) ON (p.email)")
    assert str(e.value) == storage_error("an index on Person(email) already exists")
    c.cypher("CREATE INDEX IF NOT EXISTS FOR (p:Person) ON (p.email)")
    del c
    again = korvel.Client(file_uri)
    r = again.cypher("SHOW INDEXES")
    assert r.columns == COLUMNS
    assert r.rows() == [
        {"name": "index_Person_email", "type": "RANGE", "entityType": "NODE", "labelsOrTypes": ["Person"],
         "properties": ["email"]}
    ]


def test_constraint_lists_and_binds_later_writes(mem_client):
    c = mem_client
    assert c.cypher("SHOW CONSTRAINTS").rows() == []
    c.cypher("CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn IS UNIQUE")
    c.cypher("CREATE CONSTRAINT pair FOR (b:Book) REQUIRE (b.first, b.last) IS UNIQUE")
    assert [(row["name"], row["properties"]) for row in c.cypher("SHOW CONSTRAINTS").rows()] == [
        ("pair", ["first", "last"]),
        ("uniq_Book_isbn", ["isbn"]),
    ]
    c.upsert_node("Book", node_id(1), {"isbn": 7})
    with pytest.raises(ValueError, match="already exists"):
        c.upsert_node("Book", node_id(2), {"isbn": 7})


@pytest.mark.parametrize("staged_only", [False, True])
def test_constraint_refused_over_duplicates(mem_client, staged_only):
    c = mem_client
    c.upsert_node("Book", node_id(1), {"isbn": 7})
    if not staged_only:
        c.commit()
    c.upsert_node("Book", node_id(2), {"isbn": 7})
    c.upsert_node("Book", node_id(3), {"isbn": 7.0})  # a float never equals an int
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE CONSTRAINT FOR (b:Book) REQUIRE b.isbn IS UNIQUE")
    assert str(e.value) == storage_error(
        "cannot create unique constraint on Book(isbn): duplicate (isbn=I64(7)) already exists")
    assert c.cypher("SHOW CONSTRAINTS").rows() == []
    # The staged writes are still pending and commit as they were.
    assert c.commit() is not None
    assert len(c.scan_label("Book")) == 3


def test_schema_statement_keeps_staged_writes(mem_client):
    c = mem_client
    c.upsert_node("Person", node_id(1), {"age": 3})
    c.cypher("CREATE INDEX FOR (p:Person) ON (p.age)")
    assert c.scan_label("Person") == []  # still staged, not committed by the statement
    assert c.commit() is not None
    assert len(c.scan_label("Person")) == 1


@pytest.mark.parametrize(
    "query, error",
    [
        ("", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"),
        ("  // only a comment", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"),
        ("MATCH (n RETURN n", "Cypher parse error [UnexpectedToken]: expected `)`, found `RETURN` at [9..15)"),
        ("RETURN 1; RETURN 2",
         "Cypher parse error [UnexpectedToken]: expected end of input, found `RETURN` at [10..16)"),
        ("EXPLAIN", "Cypher parse error [UnexpectedEof]: query has no clauses at [7..7)"),
        # A reserved word as a name: the message says how to write it, in the spelling written.
        ("MATCH (n) RETURN n.desc",
         "Cypher parse error [ReservedKeyword]: `DESC` is a reserved Cypher keyword and cannot be used as an "
         "identifier here; write it in backticks (`desc`) to use it as a name at [19..23)"),
        ("RETURN 9223372036854775808",
         "Cypher parse error [InvalidNumber]: `9223372036854775808` overflows i64 or is not an integer at [7..26)"),
        ("RETURN 1 - 9223372036854775808",
         "Cypher parse error [InvalidNumber]: `9223372036854775808` overflows i64 or is not an integer at [11..30)"),
        ("EXPLAIN SHOW INDEXES",
         "Cypher lower error: UnsupportedFeature: SHOW CONSTRAINTS / SHOW INDEXES is a schema command and must be "
         "the sole statement; it cannot be lowered to a query plan at [8..20)"),
        ("SHOW INDEXES RETURN 1",
         "Cypher lower error: UnsupportedFeature: SHOW CONSTRAINTS / SHOW INDEXES is a schema command and must be "
         "the sole statement; it cannot be lowered to a query plan at [0..12)"),
        ("CREATE VECTOR INDEX v ON :Doc(e) METRIC cosine DIMENSION 3",
         "Cypher lower error: UnsupportedFeature: CREATE VECTOR INDEX is a schema command and must be the sole "
         "statement; it cannot be lowered to a query plan at [0..58)"),
    ],
)
def test_query_errors(mem_client, query, error):
    with pytest.raises(ValueError) as e:
        mem_client.cypher(query)
    assert str(e.value) == error


def test_reserved_property_name(mem_client):
    with pytest.raises(RuntimeError) as e:
        mem_client.cypher("CREATE INDEX FOR (n:Doc) ON (n.prop_x)")
    assert str(e.value) == ("korvel storage error: core error: schema error: property name 'prop_x' uses the "
                            "reserved 'prop_' prefix")


def test_parameters(mem_client):
    c = mem_client
    every_kind = {"n": None, "b": True, "i": 1, "f": 1.5, "s": "x", "y": b"\x00", "l": [1, 2.5], "m": {"k": [None]},
                  "d": dt.date(2024, 1, 2), "t": dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc)}
    for params in ({}, None, every_kind):
        assert c.cypher("SHOW INDEXES", params).columns == COLUMNS
    assert c.cypher("SHOW INDEXES").columns == COLUMNS
    assert c.cypher(query="SHOW INDEXES", params=None).columns == COLUMNS
    with pytest.raises(TypeError, match="params"):
        c.cypher("SHOW INDEXES", [1])
    with pytest.raises(TypeError, match="query"):
        c.cypher(b"SHOW INDEXES")
    with pytest.raises(TypeError):
        c.cypher("SHOW INDEXES", {1: 2})
    with pytest.raises(ValueError, match="^unsupported Python value for Cypher parameter: "):
        c.cypher("SHOW INDEXES", {"x": object()})
