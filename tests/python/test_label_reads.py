"""Reads and writes of one label among many nodes of other labels: the answers follow every
relabel, delete and update, in the memtable, after flushes and after a reopen, on both executors."""

import korvel


class World:
    """The client and what each label should hold: the `n` of every node, by label."""

    def __init__(self, uri: str):
        self.uri = uri
        self.c = korvel.Client(uri)
        self.labels: dict[int, set[str]] = {}
        self.seen: set[int] = set()

    def q(self, query: str, params=None):
        return self.c.cypher(query, params).rows()

    def holding(self, label: str) -> list[int]:
        return sorted(n for n, labels in self.labels.items() if label in labels)

    def check(self, step: str) -> None:
        for label in ("Airline", "Flight", "Gone"):
            want = self.holding(label)
            got = [r["n"] for r in self.q(f"MATCH (x:{label}) RETURN x.n AS n ORDER BY n")]
            assert got == want, (step, label)
            assert self.q(f"MATCH (x:{label}) RETURN count(x) AS c") == [{"c": len(want)}], (step, label)
            assert sorted(r["properties"]["n"] for r in self.c.scan_label(label)) == want, (step, label)
            table = self.c.scan_label_arrow(label)
            assert sorted(table.column("n").to_pylist() if want else []) == want, (step, label)
            assert table.num_rows == len(want), (step, label)
        seen = [r["n"] for r in self.q("MATCH (a:Airline) WHERE a.seen RETURN a.n AS n ORDER BY n")]
        assert seen == sorted(n for n in self.seen if "Airline" in self.labels[n]), step


def test_one_label_among_many_follows_every_change(file_uri, executor):
    w = World(file_uri)
    w.q("UNWIND range(1, 400) AS i CREATE (:Flight {n: i})")
    w.q("UNWIND range(1001, 1005) AS i CREATE (:Airline {n: i})")
    w.labels = {n: {"Flight"} for n in range(1, 401)} | {n: {"Airline"} for n in range(1001, 1006)}
    w.check("memtable")

    w.c.flush()
    w.check("flushed")

    # Flights become airlines and an airline goes, in the memtable over the table.
    w.q("MATCH (f:Flight) WHERE f.n <= 3 REMOVE f:Flight SET f:Airline")
    w.q("MATCH (a:Airline {n: 1002}) DETACH DELETE a")
    for n in (1, 2, 3):
        w.labels[n] = {"Airline"}
    del w.labels[1002]
    w.check("relabelled over the table")

    # A write of the label alone, then a second table with a node carrying both labels.
    w.q("MATCH (a:Airline) SET a.seen = true")
    w.seen = set(w.holding("Airline"))
    w.q("MATCH (f:Flight {n: 10}) SET f:Airline")
    w.labels[10] = {"Flight", "Airline"}
    w.check("set on the label")
    w.c.flush()
    w.check("two tables")

    # Back again in the memtable, then the memtable recovered by a fresh client.
    w.q("MATCH (a:Airline) WHERE a.n = 1 REMOVE a:Airline SET a:Flight")
    w.q("MATCH (f:Flight {n: 5}) DETACH DELETE f")
    w.labels[1] = {"Flight"}
    del w.labels[5]
    w.check("relabelled over two tables")
    w.c = korvel.Client(w.uri)
    w.check("reopened")


def test_a_small_label_in_a_large_row_group_reads_as_before_the_flush(tmp_path, executor):
    """A few hundred nodes among 50,000 of another label in one row group of several pages: a
    first read after a reopen takes only the pages that hold them when they lie together, and the
    whole group when they are spread over it; either way the answers are those of the memtable."""
    from conftest import node_id

    uri = f"file://{tmp_path}?ns=t"
    c = korvel.Client(uri)
    together = set(range(30_000, 30_300))
    spread = set(range(7, 50_000, 170)) - together
    for label, ks in (("Few", together), ("Apart", spread),
                      ("Many", set(range(1, 50_001)) - together - spread)):
        c.merge_nodes(label, [{"id": node_id(k), "n": k, "name": f"node-{k}"} for k in sorted(ks)])
    c.commit()
    queries = [
        ("MATCH (x:Few) WHERE x.name = 'node-30123' RETURN x._id AS id, x.n AS n", None),
        ("MATCH (x:Few) RETURN x.n AS n, x.name AS name ORDER BY n", None),
        ("MATCH (x:Apart) WHERE x.n % 7 = 0 RETURN x._id AS id, x.n AS n ORDER BY n", None),
        ("MATCH (x:Few {_id: $id}) RETURN x.name AS name", {"id": node_id(30_001)}),
    ]
    before = [c.cypher(q, p).rows() for q, p in queries]
    assert [r["n"] for r in before[1]] == sorted(together)
    c.flush()
    for query, params in queries:
        # Each read is the first of a fresh process's client, as the reopen gives.
        assert korvel.Client(uri).cypher(query, params).rows() == before[queries.index((query, params))]
    writer = korvel.Client(uri)
    assert writer.cypher("MATCH (x:Few) SET x.n = x.n + 1 RETURN count(*) AS c").rows() == [{"c": 300}]
    writer.commit()
    assert [r["n"] for r in korvel.Client(uri).cypher(queries[1][0]).rows()] == sorted(k + 1 for k in together)
