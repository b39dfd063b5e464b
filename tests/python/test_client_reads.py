import gc

import pytest

import korvel
from conftest import node_id

A, B, C, D = node_id(1), node_id(2), node_id(3), node_id(4)


def reopen_after(c, uri, flush):
    if flush:
        c.flush()
    else:
        c.commit()
    return korvel.Client(uri)


def test_reads_see_committed_data_only(mem_client):
    mem_client.upsert_node("Person", A, {"name": "Ada"})
    mem_client.upsert_edge("KNOWS", A, B, {"since": 2020})
    assert mem_client.lookup_node("Person", A) is None
    assert mem_client.scan_label("Person") == [] and mem_client.out_edges("KNOWS", A) == []
    lsn = mem_client.commit()
    node = mem_client.lookup_node("Person", A)
    assert list(node) == ["id", "label", "labels", "lsn", "schema_version", "properties"]
    assert node == {"id": A, "label": "Person", "labels": ["Person"], "lsn": lsn - 1, "schema_version": 0,
                    "properties": {"name": "Ada"}}
    edge = mem_client.in_edges("KNOWS", B)[0]
    assert list(edge) == ["edge_type", "src", "dst", "lsn", "properties"]
    assert edge == {"edge_type": "KNOWS", "src": A, "dst": B, "lsn": lsn, "properties": {"since": 2020}}


def test_label_filters_but_does_not_find(mem_client):
    mem_client.upsert_node_with_labels(["b", "a"], A, {})
    mem_client.commit()
    assert mem_client.lookup_node("b", A)["label"] == "a"
    assert mem_client.lookup_node("b", A)["labels"] == ["a", "b"]
    assert mem_client.lookup_node("B", A) is None
    assert mem_client.lookup_node("c", A) is None
    assert [n["id"] for n in mem_client.scan_label("a")] == [A]


@pytest.mark.parametrize("flush", [False, True])
def test_values_round_trip(tmp_path, flush):
    uri = f"file://{tmp_path}?ns=g"
    c = korvel.Client(uri)
    props = {"b": True, "i": -(2**63), "f": 0.5, "s": "héllo", "raw": b"\x00\xff", "vec": [1, 2.5], "none": None}
    c.upsert_node("P", A, props)
    c = reopen_after(c, uri, flush)
    got = c.lookup_node("P", A)["properties"]
    assert list(got) == sorted(props)  # ascending byte order of names
    assert got == {**props, "vec": [1.0, 2.5]}


@pytest.mark.parametrize("flush", [False, True])
def test_last_write_wins_and_tombstones(tmp_path, flush):
    uri = f"file://{tmp_path}?ns=g"
    c = korvel.Client(uri)
    for n in (C, A, B):
        c.upsert_node("P", n, {"v": 1})
    c.upsert_edge("E", A, C, {"w": 1})
    c.upsert_edge("E", A, B, {"w": 2})
    c.upsert_edge("E", A, D, {})
    c.upsert_edge("E", A, A, {})
    c = reopen_after(c, uri, flush)
    assert [n["id"] for n in c.scan_label("P")] == [A, B, C]
    assert [e["dst"] for e in c.out_edges("E", A)] == [A, B, C, D]
    assert [e["src"] for e in c.in_edges("E", A)] == [A]  # a self-loop shows on both sides
    # Newer writes on top of the (possibly flushed) state.
    c.upsert_node("Q", B, {"v": 2})  # replaces the node's whole record: it is no longer a P
    c.tombstone_node("ignored", C)
    c.upsert_edge("E", A, B, {"w": 3})
    c.tombstone_edge("E", A, D)
    c.commit()
    assert [n["id"] for n in c.scan_label("P")] == [A]
    assert c.lookup_node("Q", B)["properties"] == {"v": 2}
    assert c.lookup_node("P", C) is None
    assert [(e["dst"], e["properties"]) for e in c.out_edges("E", A)] == [(A, {}), (B, {"w": 3}), (C, {"w": 1})]
    scanned = c.scan_edge_type("E")
    assert [(e["src"], e["dst"]) for e in scanned] == [(A, A), (A, B), (A, C)]
    assert c.scan_edge_type("e") == [] and c.out_edges("E", D) == []


def test_edge_properties_survive_flush(tmp_path, monkeypatch):
    uri = f"file://{tmp_path}?ns=g"
    c = korvel.Client(uri)
    c.upsert_edge("E", A, B, {"w": 1})
    c.flush()
    for setting in (None, "0"):
        if setting is None:
            monkeypatch.delenv("KORVEL_ADJACENCY", raising=False)
        else:
            monkeypatch.setenv("KORVEL_ADJACENCY", setting)
        assert c.out_edges("E", A)[0]["properties"] == {"w": 1}
        assert c.in_edges("E", B)[0]["properties"] == {"w": 1}


@pytest.mark.parametrize("flush", [False, True])
def test_edge_list_rows_keep_their_own_names_and_lsns(tmp_path, flush):
    # One list of edges from two commits whose rows carry different property names, more of them
    # than a list shares, and LSNs of their own: every row keeps exactly its names, values and LSN.
    uri = f"file://{tmp_path}?ns=g"
    c = korvel.Client(uri)
    written = {}
    for i in range(20):
        props = {f"p{i}": i, "shared": f"s{i}"} if i % 3 else {}
        c.upsert_edge("E", node_id(100 + i), A, props)
        written[node_id(100 + i)] = props
        if i == 9:
            first = c.commit()
    second = c.commit()
    c = reopen_after(c, uri, flush)
    got = c.in_edges("E", A)
    assert [e["src"] for e in got] == sorted(written)
    assert all(e["properties"] == written[e["src"]] and e["dst"] == A for e in got)
    lsns = [{e["src"]: e["lsn"] for e in got}[node_id(100 + i)] for i in range(20)]
    assert lsns == sorted(set(lsns)) and lsns[9] == first and lsns[19] == second


@pytest.mark.parametrize("flush", [False, True])
def test_edge_and_row_reads_leave_the_collector_as_they_found_it(tmp_path, flush):
    # The conversion holds the collector off; a switched-off collector must stay off after it.
    uri = f"file://{tmp_path}?ns=g"
    c = korvel.Client(uri)
    for i in range(800):
        c.upsert_edge("E", node_id(100 + i), A, {"w": i})
    c = reopen_after(c, uri, flush)
    try:
        for enabled in (True, False):
            gc.enable() if enabled else gc.disable()
            assert len(c.in_edges("E", A)) == 800 and gc.isenabled() == enabled
            assert len(c.out_edges("E", node_id(100))) == 1 and gc.isenabled() == enabled
            assert len(c.scan_edge_type("E")) == 800 and gc.isenabled() == enabled
            assert len(c.cypher("UNWIND range(1, 800) AS i RETURN i").rows()) == 800 and gc.isenabled() == enabled
    finally:
        gc.enable()


def test_read_argument_errors(mem_client):
    with pytest.raises(ValueError, match=r"^invalid UUID 'x': "):
        mem_client.lookup_node("P", "x")
    with pytest.raises(TypeError, match=r"^argument 'label': "):
        mem_client.lookup_node(1, A)
    with pytest.raises(TypeError, match=r"^argument 'edge_type': "):
        mem_client.scan_edge_type(None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'dst'"):
        mem_client.in_edges("E")


def test_cache_stats_count_table_reads(tmp_path):
    uri = f"file://{tmp_path}?ns=g"
    c = korvel.Client(uri)
    assert c.cache_stats() == (0, 0, 0, 0)
    c.upsert_node("P", A, {"name": "x"})
    c.flush()
    c.scan_label("P")
    # A scan of every node reads the table object again; a second label scan would answer from
    # the row group the first one decoded and kept.
    c.cypher("MATCH (n) RETURN n.name")
    hits, misses, inserts, usage = c.cache_stats()
    assert misses >= 1 and inserts >= 1 and hits >= 1 and usage > 0


FIRST_LOOKUP = """
import sys
import korvel

uri, a, b, write = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "write"
c = korvel.Client(uri)
if write:
    c.upsert_node("P", a, {"name": "x"})
    c.upsert_node("P", b, {"name": "y"})
    c.flush()
assert c.cache_stats() == (0, 0, 0, 0)
seen = [c.cache_stats()]
for read in (lambda: c.lookup_node("P", a), lambda: c.lookup_node("P", b), lambda: c.scan_label("P")):
    read()
    seen.append(c.cache_stats())
print(seen)
"""


@pytest.mark.parametrize("switch", [None, "KORVEL_SST_CACHE", "KORVEL_NODE_CACHE", "KORVEL_ADJACENCY"])
def test_the_first_lookup_in_a_flushed_table_is_one_miss_and_one_insert(file_uri, switch):
    import ast
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    if switch:
        env[switch] = "0"
    for where in ("write", "fresh process"):
        done = subprocess.run([sys.executable, "-c", FIRST_LOOKUP, file_uri, A, B, where], env=env,
                              capture_output=True, text=True, check=True)
        seen = ast.literal_eval(done.stdout.strip())
        weight = seen[1][3]
        assert weight > 0, where
        # The first fetch of the table is one miss and one insert; the second lookup and the scan
        # are answered from the row group the first lookup decoded and kept.
        assert seen[1:] == [(0, 1, 1, weight), (0, 1, 1, weight), (0, 1, 1, weight)], where


def test_threads_share_one_client_without_deadlock(mem_client):
    import threading

    errors = []

    def work(k):
        try:
            for i in range(50):
                mem_client.upsert_node("P", node_id(1000 * k + i), {"k": k})
                if i % 10 == 0:
                    mem_client.commit()
                mem_client.scan_label("P")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    mem_client.commit()
    assert len(mem_client.scan_label("P")) == 200


def test_client_dropped_while_another_thread_uses_it():
    import threading

    c = korvel.Client("memory://dropme")
    done = threading.Event()

    def work(client):
        for i in range(200):
            client.upsert_node("P", node_id(i), {})
        client.commit()
        done.set()

    t = threading.Thread(target=work, args=(c,))
    t.start()
    del c  # the thread still holds a reference: the client lives until it is done
    t.join()
    assert done.is_set()
