"""The pyarrow side of node_table_bench: writes and reads the same Arrow table with the same
Parquet settings as the engine's node table writer, and prints rates and ratios.

Usage: node_table_bench.py <table.parquet> <korvel write rows/s> <korvel read rows/s>
"""
import io
import sys
import time

import pyarrow.parquet as pq


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    path, korvel_write, korvel_read = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    table = pq.read_table(path)
    rows = table.num_rows
    settings = dict(
        row_group_size=131072,
        compression="zstd",
        compression_level=6,
        use_dictionary=True,
        write_statistics=True,
        data_page_version="2.0",
        version="2.6",
        data_page_size=1048576,
        dictionary_pagesize_limit=1048576,
        write_batch_size=8192,
        use_compliant_nested_type=False,
        store_schema=True,
        write_page_index=False,
        max_rows_per_page=20000,
    )
    written = io.BytesIO()

    def write():
        written.seek(0)
        written.truncate()
        pq.write_table(table, written, **settings)

    write_s = best_of(3, write)
    data = written.getvalue()
    read_s = best_of(3, lambda: pq.read_table(io.BytesIO(data)))
    pa_write, pa_read = rows / write_s, rows / read_s
    print(f"pyarrow write {write_s:.3f} s  {pa_write:12.0f} rows/s   ({len(data)} bytes)")
    print(f"pyarrow read  {read_s:.3f} s  {pa_read:12.0f} rows/s")
    print(f"ratio korvel/pyarrow: write {korvel_write / pa_write:.2f}, read {korvel_read / pa_read:.2f}")


if __name__ == "__main__":
    main()
