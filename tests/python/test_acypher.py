"""acypher: an asyncio future completed from the query pool, cancellation, and the lock order."""
import asyncio
import uuid

import pytest

import korvel


def test_no_running_loop(mem_client):
    with pytest.raises(RuntimeError):
        mem_client.acypher("SHOW INDEXES")


def test_many_concurrent_calls_while_the_loop_runs(mem_client):
    c = mem_client
    c.cypher("CREATE INDEX FOR (p:Person) ON (p.email)")
    expected = c.cypher("SHOW INDEXES").rows()

    async def main():
        ticks = 0
        stop = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not stop.is_set():
                ticks += 1
                await asyncio.sleep(0)

        t = asyncio.create_task(ticker())
        results = await asyncio.gather(*(c.acypher("SHOW INDEXES") for _ in range(100)))
        stop.set()
        await t
        return results, ticks

    results, ticks = asyncio.run(main())
    assert all(isinstance(r, korvel.QueryResult) and r.rows() == expected for r in results)
    assert ticks > 0


def test_errors_arrive_on_the_future(mem_client):
    async def main():
        fut = mem_client.acypher("MATCH (n RETURN n")  # the call itself does not raise
        with pytest.raises(ValueError, match=r"^Cypher parse error \[UnexpectedToken\]"):
            await fut
        with pytest.raises(RuntimeError, match="already exists"):
            await mem_client.acypher("CREATE INDEX FOR (p:P) ON (p.x)")
            await mem_client.acypher("CREATE INDEX FOR (p:P) ON (p.x)")

    asyncio.run(main())


def test_cancelled_calls_leave_nothing_and_the_next_call_runs(mem_client):
    c = mem_client

    async def main():
        futures = [c.acypher(f"CREATE INDEX FOR (p:P) ON (p.x{i})") for i in range(40)]
        # A statement that already claimed its commit refuses the cancel and answers as usual.
        cancelled = {i: futures[i].cancel() for i in range(1, 40, 2)}
        done = await asyncio.gather(*futures, return_exceptions=True)
        # The synchronous commit waits for the session lock behind any call still in flight.
        assert c.commit() is None
        after = await c.acypher("SHOW INDEXES")
        return cancelled, done, after

    cancelled, done, after = asyncio.run(main())
    for i, refused in ((i, not ok) for i, ok in cancelled.items()):
        assert isinstance(done[i], korvel.QueryResult if refused else asyncio.CancelledError)
    assert all(isinstance(d, korvel.QueryResult) for d in done[0::2])
    names = {row["name"] for row in after.rows()}
    assert {f"index_P_x{i}" for i in range(0, 40, 2)} <= names
    # A cancelled statement wrote nothing.
    assert {f"index_P_x{i}" for i in range(1, 40, 2)} & names == {f"index_P_x{i}" for i, ok in cancelled.items() if not ok}
    assert c.cypher("SHOW INDEXES").rows() == after.rows()


def test_sync_call_while_a_query_is_in_flight(mem_client):
    async def main():
        fut = mem_client.acypher("CREATE INDEX FOR (p:P) ON (p.y)")
        assert mem_client.commit() is None  # blocks this loop's thread for the lock; no deadlock
        return await fut

    assert len(asyncio.run(main())) == 0


def test_concurrent_reads_each_get_their_own_rows(mem_client):
    c = mem_client
    c.merge_nodes("N", [{"id": str(uuid.UUID(int=i + 1)), "k": i} for i in range(50)])
    c.commit()

    async def main():
        calls = [c.acypher("MATCH (n:N) WHERE n.k < $lim RETURN n.k AS k, $tag AS tag ORDER BY k",
                           {"lim": i % 50, "tag": f"t{i}"}) for i in range(100)]
        return await asyncio.gather(*calls)

    results = asyncio.run(main())
    for i, r in enumerate(results):
        assert r.columns == ["k", "tag"]
        assert r.rows() == [{"k": k, "tag": f"t{i}"} for k in range(i % 50)]


def test_cancelling_a_running_read_leaves_the_client_usable(mem_client):
    c = mem_client
    # Big enough to still be running when the cancel arrives.
    slow = "UNWIND range(1, 3000000) AS i WITH i WHERE i % 7 = 0 RETURN count(i) AS n"

    async def main():
        fut = c.acypher(slow)
        await asyncio.sleep(0.01)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        return await c.acypher("RETURN 1 AS x")

    assert asyncio.run(main()).rows() == [{"x": 1}]
    assert c.cypher("UNWIND range(1, 70) AS i WITH i WHERE i % 7 = 0 RETURN count(i) AS n").rows() == [{"n": 10}]
