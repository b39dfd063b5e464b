"""The future `Client.acypher` returns."""

import asyncio


class QueryFuture(asyncio.Future):
    """An asyncio future whose `cancel()` is refused once the query's writes are committed, so
    a cancelled future always means that nothing was written."""

    def __init__(self, *, loop, claim):
        super().__init__(loop=loop)
        self._korvel_claim = claim

    def cancel(self, msg=None):
        # The claim stops the query before its commit, or reports that the commit came first.
        if not self.done() and not self._korvel_claim():
            return False
        return super().cancel(msg)
