"""Reads node tables written by the engine's tests with two independent Parquet readers.

Usage: check_parquet.py <expectations.json>

The expectations file lists tables: path, row count, sum of the lsn column, column names and,
optionally, the Arrow type text of some columns and one overflow cell. pyarrow and DuckDB must
both read every table and agree with it. Prints one line per problem and exits 1 if any.
"""
import json
import sys

import duckdb
import pyarrow.parquet as pq


def check(table_spec, problems):
    path = table_spec["path"]
    table = pq.read_table(path)
    if table.num_rows != table_spec["rows"]:
        problems.append(f"{path}: pyarrow read {table.num_rows} rows, expected {table_spec['rows']}")
    if table.column_names != table_spec["columns"]:
        problems.append(f"{path}: pyarrow columns {table.column_names}, expected {table_spec['columns']}")
    lsn_sum = sum(table.column("lsn").to_pylist())
    if lsn_sum != table_spec["lsn_sum"]:
        problems.append(f"{path}: pyarrow lsn sum {lsn_sum}, expected {table_spec['lsn_sum']}")
    for name, type_text in table_spec.get("types", {}).items():
        got = str(table.schema.field(name).type)
        if got != type_text:
            problems.append(f"{path}: pyarrow type of {name} is {got}, expected {type_text}")
    if "first_overflow" in table_spec:
        got = table.column("__overflow_json")[0].as_py()
        if got != table_spec["first_overflow"]:
            problems.append(f"{path}: first overflow cell {got!r}, expected {table_spec['first_overflow']!r}")
    if table.num_rows:
        labels = table.column("__labels").to_pylist()
        if any(v is None for v in labels):
            problems.append(f"{path}: a __labels cell is null")

    con = duckdb.connect()
    rows, lsn = con.execute(
        "SELECT count(*), coalesce(sum(lsn), 0) FROM read_parquet(?)", [path]
    ).fetchone()
    if rows != table_spec["rows"] or int(lsn) != table_spec["lsn_sum"]:
        problems.append(f"{path}: duckdb read {rows} rows with lsn sum {lsn}")
    names = [d[0] for d in con.execute("SELECT * FROM read_parquet(?) LIMIT 0", [path]).description]
    if names != table_spec["columns"]:
        problems.append(f"{path}: duckdb columns {names}")
    tombstones = con.execute("SELECT count(*) FROM read_parquet(?) WHERE tombstone", [path]).fetchone()[0]
    if tombstones != table_spec.get("tombstones", 0):
        problems.append(f"{path}: duckdb counted {tombstones} tombstones")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    problems = []
    for table_spec in spec["tables"]:
        try:
            check(table_spec, problems)
        except Exception as e:  # a reader refusing the file is the failure this script looks for
            problems.append(f"{table_spec['path']}: {type(e).__name__}: {e}")
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print(f"ok: {len(spec['tables'])} tables read by pyarrow and duckdb")


if __name__ == "__main__":
    main()
