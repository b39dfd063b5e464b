"""Per-row cost of `=~` through Cypher: a pattern with a Unicode class, given as a literal and as a
parameter, matched against one text per row of an UNWIND. The figure is the median wall time per
row in microseconds (of REPEAT runs), the answer count beside it as a check.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/regex_bench.py [rows]
(default 2,000 rows).
"""

import functools
import sys

import korvel

import bench_support

REPEAT = 5
timed = functools.partial(bench_support.timed, repeat=REPEAT)

QUERIES = {
    "literal \\p{L}+\\d+": (
        "UNWIND range(1, $n) AS i WITH 'étoile' + toString(i) AS s WHERE s =~ '\\\\p{L}+\\\\d+' "
        "RETURN count(*) AS c",
        {},
    ),
    "parameter \\p{Lu}\\p{Ll}+\\d*": (
        "UNWIND range(1, $n) AS i WITH 'Étoile' + toString(i) AS s WHERE s =~ $p RETURN count(*) AS c",
        {"p": "\\p{Lu}\\p{Ll}+\\d*"},
    ),
}


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
    db = korvel.Client("memory://regexbench")
    print(f"{rows} rows; median of {REPEAT} runs")
    for name, (query, params) in QUERIES.items():
        ms, answer = timed(lambda: db.cypher(query, {"n": rows, **params}).first())
        print(f"{name:32s} {ms * 1000 / rows:9.2f} us/row  (count {answer['c']})")


if __name__ == "__main__":
    main()
