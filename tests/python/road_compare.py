"""Running one query with every specialised road on and again with KORVEL_GENERAL_ONLY=1, which
sends it through the general operators only: the two answers must be the same rows (in the same
order where the query orders them) or the same error."""

import contextlib
import math
import os


@contextlib.contextmanager
def general_only():
    """KORVEL_GENERAL_ONLY=1 for the queries run inside, restored afterwards."""
    before = os.environ.get("KORVEL_GENERAL_ONLY")
    os.environ["KORVEL_GENERAL_ONLY"] = "1"
    try:
        yield
    finally:
        if before is None:
            del os.environ["KORVEL_GENERAL_ONLY"]
        else:
            os.environ["KORVEL_GENERAL_ONLY"] = before


def answer(client, query, params=None):
    """The rows as lists of (column, value) pairs, NaN made comparable, or the error's text."""
    try:
        rows = client.cypher(query, params or {}).rows()
    except RuntimeError as e:
        return f"error: {e}"
    return [[(k, "nan" if isinstance(v, float) and math.isnan(v) else v) for k, v in r.items()] for r in rows]


def road_and_general(client, query, params=None):
    """The query's answer as it runs, and its answer on the general operators only."""
    fast = answer(client, query, params)
    with general_only():
        general = answer(client, query, params)
    return fast, general


def assert_same_as_general(client, query, params=None):
    fast, general = road_and_general(client, query, params)
    assert fast == general, query
    return fast


# The executors a test compares a query across: the row executor and the factorised one with their
# roads, and the general operators alone.
EXECUTOR_MODES = [{}, {"KORVEL_FACTORIZE": "1"}, {"KORVEL_GENERAL_ONLY": "1"}]


def use_executor_mode(monkeypatch, mode):
    """Runs the test's next queries in `mode`, one of EXECUTOR_MODES."""
    for key in ("KORVEL_FACTORIZE", "KORVEL_GENERAL_ONLY"):
        monkeypatch.delenv(key, raising=False)
    for key, value in mode.items():
        monkeypatch.setenv(key, value)
