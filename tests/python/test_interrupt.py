"""Stopping queries: Ctrl-C during a synchronous call, cancelled acypher calls, a loop closed
under a running query."""

import _thread
import asyncio
import signal
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import korvel
import pytest

# Large enough to still be running long after the interrupt arrives, small enough in memory.
SLOW = "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b WITH a, b WHERE a + b > 0 RETURN count(*) AS n"
# Far too long to wait for: an exit must stop it rather than wait.
ENDLESS = "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a, b WHERE a + b > 0 RETURN count(*) AS n"
SLOW_WRITE = "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b WITH a, b WHERE a = b CREATE (:W {a: a})"
# Seconds of work past their input: a sort on list keys, a comprehension and a quantifier over a long
# list. Cancelled once the input is built, they stop in the sort or the element loop.
LONG_SORT = (
    "UNWIND range(1, 1000000) AS x WITH x ORDER BY [x % 2, x % 3, x % 5, x % 7, x % 11, -x] RETURN count(x) AS n"
)
SLOW_ELEMENT = "reverse(toString(x) + toString(x * 3) + toString(x * 7)) CONTAINS '777'"
LONG_COMPREHENSION = f"RETURN size([x IN range(1, 5000000) WHERE {SLOW_ELEMENT}]) AS n"
LONG_QUANTIFIER = f"RETURN any(x IN range(1, 5000000) WHERE {SLOW_ELEMENT} AND x < 0) AS n"


@pytest.fixture(autouse=True)
def ctrl_c_raises():
    """Python ignores Ctrl-C when started with SIGINT ignored, as a shell's background job is; these
    tests need it to raise KeyboardInterrupt however the test run was started."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupt_after(seconds):
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()
    return timer


@pytest.mark.parametrize("query", [SLOW, SLOW_WRITE], ids=["read", "write"])
def test_ctrl_c_stops_a_synchronous_query_and_drops_its_writes(mem_client, query):
    timer = interrupt_after(0.2)
    started = time.monotonic()
    returned = False
    with pytest.raises(KeyboardInterrupt):
        mem_client.cypher(query)
        returned = True
        time.sleep(30)  # where a late interrupt would land
    timer.join()
    assert not returned
    # The query stopped soon after the interrupt rather than running to its end.
    assert time.monotonic() - started < 3.0
    assert mem_client.cypher("MATCH (w:W) RETURN count(w) AS n").rows() == [{"n": 0}]
    assert mem_client.cypher("RETURN 1 AS x").rows() == [{"x": 1}]


@pytest.mark.parametrize(
    ("query", "delay"),
    [(SLOW, 0.1), (LONG_SORT, 1.0), (LONG_COMPREHENSION, 0.6), (LONG_QUANTIFIER, 0.6)],
    ids=["rows", "sort", "comprehension", "quantifier"],
)
def test_a_cancelled_acypher_stops_so_the_next_query_starts_at_once(mem_client, query, delay):
    async def main():
        fut = mem_client.acypher(query)
        await asyncio.sleep(delay)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        started = time.monotonic()
        result = await mem_client.acypher("RETURN 1 AS x")
        return result, time.monotonic() - started

    result, waited = asyncio.run(main())
    assert result.rows() == [{"x": 1}]
    assert waited < 3.0  # the slow query did not hold the session until its end


CLOSING_LOOP_SCRIPT = f"""
    import asyncio, korvel
    c = korvel.Client("memory://closing")
    loop = asyncio.new_event_loop()
    async def main():
        c.acypher({SLOW!r})
        await asyncio.sleep(0.05)
    loop.run_until_complete(main())
    loop.close()
    c.cypher("RETURN 1 AS x")  # waits for the abandoned query; its result has nowhere to go
    print("done")
    """


def test_closing_the_loop_under_a_running_query_prints_nothing():
    script = textwrap.dedent(CLOSING_LOOP_SCRIPT)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\n"
    assert out.stderr == ""


# Ways to leave the interpreter while korvel's workers still hold a query: each must exit cleanly
# however the workers' last steps interleave with the interpreter's teardown.
EXIT_SCRIPTS = {
    "closed_loop_then_sync_query": CLOSING_LOOP_SCRIPT,
    "exit_under_an_abandoned_query": f"""
        import asyncio, korvel
        c = korvel.Client("memory://leaving")
        loop = asyncio.new_event_loop()
        async def main():
            c.acypher({SLOW!r})
            c.acypher({SLOW_WRITE!r})  # queued behind the first
            await asyncio.sleep(0.05)
        loop.run_until_complete(main())
        loop.close()
        print("done")
        """,
    "exit_under_a_daemon_thread_query": f"""
        import threading, time, korvel
        c = korvel.Client("memory://daemon")
        threading.Thread(target=c.cypher, args=({ENDLESS!r},), daemon=True).start()
        time.sleep(0.05)
        print("done")
        """,
}


@pytest.mark.parametrize("script", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_exiting_while_workers_hold_a_query_is_clean(script):
    # Several at once: the load widens the window in which the exit and the workers race.
    runs = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        for _ in range(6)
    ]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert (run.returncode, out, err) == (0, "done\n", "")


def test_a_committed_acypher_write_cannot_be_cancelled(mem_client):
    async def main():
        fut = mem_client.acypher("CREATE (:X {a: 1})")
        time.sleep(0.5)  # the loop is busy while the write commits on its worker
        refused = fut.cancel()
        return refused, await fut

    refused, result = asyncio.run(main())
    assert refused is False
    assert type(result).__name__ == "QueryResult"
    assert mem_client.cypher("MATCH (x:X) RETURN count(x) AS n").rows() == [{"n": 1}]


def test_a_cancelled_acypher_write_stores_nothing(mem_client):
    async def main():
        fut = mem_client.acypher(SLOW_WRITE)
        await asyncio.sleep(0.1)
        assert fut.cancel() is True
        with pytest.raises(asyncio.CancelledError):
            await fut

    asyncio.run(main())
    assert mem_client.cypher("MATCH (w:W) RETURN count(w) AS n").rows() == [{"n": 0}]


def parquet_nodes(path, rows):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    ids = pa.FixedSizeBinaryArray.from_buffers(
        pa.binary(16), rows, [None, pa.py_buffer(np.random.default_rng(1).bytes(16 * rows))]
    )
    pq.write_table(pa.table({"node_id": ids, "v": pa.array(np.arange(rows, dtype=np.int64))}), path)


def interrupted(call):
    """Runs `call` under a Ctrl-C 0.3 s in; asserts it stopped soon after rather than finishing."""
    timer = interrupt_after(0.3)
    started = time.monotonic()
    returned = False
    with pytest.raises(KeyboardInterrupt):
        call()
        returned = True
        time.sleep(30)  # where a late interrupt would land
    timer.join()
    assert not returned
    assert time.monotonic() - started < 3.0


# Seconds of loading, stopped 0.3 s in: the rows staged since the load's last commit are gone,
# its commits and what was pending before it stay.
@pytest.mark.parametrize("commit_every", [0, 100_000])
def test_ctrl_c_stops_a_parquet_load_and_drops_what_it_left_uncommitted(mem_client, tmp_path, commit_every):
    rows = 6_000_000
    parquet_nodes(tmp_path / "n.parquet", rows)
    mem_client.upsert_node("Before", "00000000-0000-0000-0000-000000000001", {})
    interrupted(lambda: mem_client.load_parquet_nodes("L", str(tmp_path / "n.parquet"), commit_every=commit_every))
    mem_client.commit()
    loaded = mem_client.cypher("MATCH (n:L) RETURN count(n) AS n").rows()[0]["n"]
    assert loaded < rows
    assert loaded % commit_every == 0 if commit_every else loaded == 0
    assert mem_client.cypher("MATCH (n:Before) RETURN count(n) AS n").rows() == [{"n": 1}]
    assert mem_client.load_parquet_nodes("M", str(tmp_path / "n.parquet"), commit_every=commit_every) == rows


def test_ctrl_c_stops_a_vault_load_and_drops_what_it_left_uncommitted(mem_client, tmp_path):
    notes = 60_000
    for i in range(notes):
        (tmp_path / f"n{i}.md").write_text(f"---\ntags: [t{i % 50}]\n---\n[[n{(i + 1) % notes}]] [[n{i * 7 % notes}]]\n")
    interrupted(lambda: mem_client.load_vault(str(tmp_path), commit_every=0))
    assert mem_client.cypher("MATCH (n) RETURN count(n) AS n").rows() == [{"n": 0}]
    assert mem_client.load_vault(str(tmp_path), commit_every=0)["notes_loaded"] == notes


# Long queries of every kind of operator loop, each far past its cancel: cross products, semi and anti
# joins over a whole label, expansion over a dense graph, aggregation, sorting, duplicate removal and
# algorithms. The graph is small enough to build in a fraction of a second.
LONG_QUERIES = {
    "cross_product_under_filter": "MATCH (a:P), (b:P) WHERE a.x + b.x = -1 RETURN count(*) AS n",
    "cross_product_rows": "MATCH (a:P), (b:P) WHERE a.x * b.x = -1 RETURN a.x AS x",
    "anti_join": "MATCH (a:P) WHERE NOT EXISTS { MATCH (b:P) WHERE b.x > a.x + 100000 } RETURN count(*) AS n",
    "semi_join": "MATCH (a:P) WHERE EXISTS { MATCH (b:P) WHERE b.x < -a.x } RETURN count(*) AS n",
    "anti_pattern": "MATCH (a:D), (b:P) WHERE NOT (a)-[:E]->(b) RETURN count(*) AS n",
    "semi_pattern": "MATCH (a:D), (b:D) WHERE EXISTS { (a)-[:E*1..3]->(b) } RETURN count(*) AS n",
    "variable_length": "MATCH p = (a:D)-[:E*1..12]->(b:D) RETURN length(p) AS l, count(*) AS n",
    "distinct": "MATCH (a:P), (b:P) RETURN DISTINCT (a.x * b.x) % 1000003 AS k",
    "order_by": "MATCH (a:P), (b:P) RETURN a.x - b.x AS k ORDER BY k",
    "unwind_aggregate": "UNWIND range(1, 100000000) AS x RETURN x % 1000 AS g, sum(x) AS s",
    "pagerank": "CALL algo.pagerank({labels: ['D'], max_iterations: 100000000, tolerance: -1.0}) YIELD node_id RETURN count(*) AS n",
    "fast_rp": "CALL algo.fastRP({labels: ['D'], dimension: 8192, iterations: 50}) YIELD node_id RETURN count(*) AS n",
}


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def long_query_graph(request):
    """20,000 P nodes, and 600 D nodes each with an edge to the next 8."""
    client = korvel.Client(f"memory://long{uuid.uuid4().hex[:12]}")
    client.cypher("UNWIND range(1, 20000) AS i CREATE (:P {x: i})")
    client.cypher("UNWIND range(0, 599) AS i CREATE (:D {i: i})")
    client.cypher("MATCH (a:D) UNWIND range(1, 8) AS k MATCH (b:D {i: (a.i + k) % 600}) CREATE (a)-[:E]->(b)")
    client.commit()
    if request.param == "flushed":
        client.flush()
    return client


@pytest.mark.parametrize("query", LONG_QUERIES.values(), ids=LONG_QUERIES.keys())
def test_every_long_operator_stops_soon_after_a_cancel(long_query_graph, executor, query):
    client = long_query_graph

    async def main():
        fut = client.acypher(query)
        await asyncio.sleep(0.2)
        assert not fut.done()  # still at work: the cancel lands inside the operator
        cancelled = time.monotonic()
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        # The next query waits for the session the cancelled one holds until it stops.
        result = await client.acypher("RETURN 1 AS x")
        return result, time.monotonic() - cancelled

    result, waited = asyncio.run(main())
    assert result.rows() == [{"x": 1}]
    assert waited < 2.0
