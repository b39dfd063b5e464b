"""Randomised differential test: every specialised road against the general operators.

For each seed a random graph is built (differential_graph.py) and random read queries
(differential_queries.py) run four times: on the row executor and on the factorised one
(KORVEL_FACTORIZE), each with KORVEL_GENERAL_ONLY unset (the roads may take the query) and set
(general operators only). Both runs of an executor must give the same columns and rows (as a list
where the query's order is total, as a multiset otherwise, floats exact except float sums and
averages) or the same error, kind and text. Queries of a few simple shapes are also checked against
rows computed from a Python model of the graph, which catches a fault every road shares. Between
batches of queries random writes change the graph: staged writes committed or left staged, flushes,
DELETE and DETACH DELETE, SET and REMOVE of properties and labels, CREATE and MERGE (by id, and by
properties under either road), reopening the namespace; after each the client's graph is checked
against the model.

The seed set is fixed; `RUNS=<n>` runs n seeds from `SEED` (default 1000) instead, and
`DIFF_LOG=<file>` appends every failure found there, one per line. A failure names its seed, the
writes before it and the query, so `SEED=<seed> RUNS=1` replays it."""

import collections
import json
import math
import os
import random
import uuid

import pytest

import differential_graph as dg
from differential_queries import QueryGen

FIXED_SEEDS = list(range(22))
LARGE = 1250  # nodes, most of one label: past 1,024 outer rows of the one-hop semi join
HUGE = 4800  # past the 4,096 nodes of a label, sources of a type and keys that chain inputs handle per part


def seeds():
    runs = os.environ.get("RUNS")
    if not runs:
        return FIXED_SEEDS
    start = int(os.environ.get("SEED", "1000"))
    return list(range(start, start + int(runs)))


def graph_size(seed, rng):
    if seed % 16 == 13:
        return HUGE + rng.randint(0, 100)
    if seed % 8 == 5:
        return LARGE + rng.randint(0, 100)
    return rng.randint(12, 70)


# Outcomes and their comparison.

def canon(v, loose=False):
    """A value in a form that compares exactly (floats by their text), or within a tolerance when
    `loose` (float sums and averages)."""
    if v is None:
        return ("null",)
    if isinstance(v, bool):
        return ("bool", v)
    if isinstance(v, int):
        return ("int", v)
    if isinstance(v, float):
        return ("float~", v) if loose else ("float", repr(v))
    if isinstance(v, (str, bytes)):
        return (type(v).__name__, v)
    if isinstance(v, list):
        return ("list", tuple(canon(x) for x in v))
    if isinstance(v, dict):
        return ("map", tuple(sorted((k, canon(x)) for k, x in v.items())))
    return ("other", repr(v))


def order_class(c):
    """Values that ORDER BY places as equals (an integer and the same float) in one class."""
    if c[0] == "int":
        return ("num", float(c[1]))
    if c[0] == "float":
        return ("num", float(c[1]))
    if c[0] == "list":
        return ("list", tuple(order_class(x) for x in c[1]))
    return c


def sort_key(row):
    return repr(tuple(("float~", f"{c[1]:.6g}") if c[0] == "float~" else c for c in row))


def outcome(db, q):
    try:
        result = db.cypher(q.text, q.params)
        columns = tuple(result.columns)
        rows = [tuple(canon(r[c], c in q.loose) for c in columns) for r in result.rows()]
        return ("rows", columns, rows)
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        return ("error", type(e).__name__, str(e))


def expected_outcome(q, columns):
    rows = q.expect()
    return ("rows", columns, [tuple(canon(r.get(c)) for c in columns) for r in rows])


def same_value(a, b):
    if a[0] == "float~" and b[0] == "float~":
        return math.isclose(a[1], b[1], rel_tol=1e-9, abs_tol=1e-9)
    return a == b


def same_rows(x, y):
    return len(x) == len(y) and all(len(r) == len(s) and all(map(same_value, r, s)) for r, s in zip(x, y))


def tie_groups(rows, positions):
    groups = []
    for r in rows:
        key = tuple(order_class(r[p]) for p in positions)
        if groups and groups[-1][0] == key:
            groups[-1][1].append(r)
        else:
            groups.append((key, [r]))
    return groups


def same(a, b, q):
    if a[0] != b[0] or a[0] == "error" or a[1] != b[1]:
        return a == b
    ra, rb = a[2], b[2]
    if len(ra) != len(rb):
        return False
    if not q.ordered:
        return same_rows(sorted(ra, key=sort_key), sorted(rb, key=sort_key))
    if not q.ties:
        return same_rows(ra, rb)
    positions = [a[1].index(c) for c in q.ties]
    ga, gb = tie_groups(ra, positions), tie_groups(rb, positions)
    return len(ga) == len(gb) and all(
        ka == kb and same_rows(sorted(x, key=sort_key), sorted(y, key=sort_key)) for (ka, x), (kb, y) in zip(ga, gb))


def show(o, other=None, most=6):
    if o[0] == "error":
        return f"{o[1]}: {o[2]}"
    rows = o[2]
    text = f"{len(rows)} rows {list(o[1])}"
    if other is not None and other[0] == "rows":
        theirs = collections.Counter(map(sort_key, other[2]))
        only = []
        for r in rows:
            if theirs[sort_key(r)] > 0:
                theirs[sort_key(r)] -= 1
            else:
                only.append(r)
        if only:
            text += f", {len(only)} not in the other: {only[:most]}"
        return text
    return text + f": {rows[:most]}"


# The runs.

CONFIGS = [(factorised, general) for factorised in (False, True) for general in (False, True)]


def switch(name, on):
    if on:
        os.environ[name] = "1"
    else:
        os.environ.pop(name, None)


class Checker:
    def __init__(self, seed):
        self.seed = seed
        self.failures = []
        self.queries = 0
        self.comparisons = 0
        self.history = []  # the write steps so far

    def fail(self, what, q=None, detail=""):
        text = f"seed {self.seed}, after {len(self.history)} write steps ({'; '.join(self.history[-3:])}):\n  {what}"
        if q is not None:
            text += f"\n  query [{q.family}]: {q.text}\n  params: {q.params}"
        if detail:
            text += f"\n  {detail}"
        self.failures.append(text)
        if path := os.environ.get("DIFF_LOG"):
            with open(path, "a") as f:
                f.write(json.dumps({"seed": self.seed, "step": len(self.history), "what": what,
                                    "query": q and q.text, "params": q and q.params, "family": q and q.family,
                                    "detail": detail}, default=str) + "\n")

    def check(self, g, q):
        self.queries += 1
        results = {}
        for factorised, general in CONFIGS:
            switch("KORVEL_FACTORIZE", factorised)
            switch("KORVEL_GENERAL_ONLY", general)
            results[(factorised, general)] = outcome(g.db, q)
        for name in ("KORVEL_FACTORIZE", "KORVEL_GENERAL_ONLY"):
            switch(name, False)
        for factorised in (False, True):
            roads, general = results[(factorised, False)], results[(factorised, True)]
            self.comparisons += 1
            if not same(roads, general, q):
                executor = "factorised executor" if factorised else "row executor"
                self.fail(f"roads differ from the general operators on the {executor}", q,
                          f"roads:   {show(roads, general)}\n  general: {show(general, roads)}")
        if q.expect is not None:
            want_columns = next((o[1] for o in results.values() if o[0] == "rows"), None)
            if want_columns is None:
                self.fail("a query the model answers failed", q, show(results[(False, True)]))
                return
            want = expected_outcome(q, want_columns)
            wrong = [c for c, o in results.items() if not same(o, want, q)]
            self.comparisons += len(results)
            if wrong:
                names = ", ".join(f"{'factorised' if f else 'rows'}/{'general' if gen else 'roads'}"
                                  for f, gen in wrong)
                got = results[wrong[0]]
                self.fail(f"rows differ from the model's on {names}", q,
                          f"got:   {show(got, want)}\n  model: {show(want, got)}")

    def check_model(self, g):
        for problem in g.problems:
            self.fail(problem)
        g.problems.clear()
        got, difference = dg.model_difference(g.model, g.db)
        if difference:
            self.fail("the client's graph differs from the model", detail=difference)
            g.model = got  # go on from what the client holds


STEPS = [("stage", 3), ("stage_left", 1), ("flush", 2), ("detach_delete", 1.5), ("delete", 1), ("delete_edges", 1),
         ("set_nodes", 2.5), ("set_edges", 2), ("create", 1.5), ("merge_keys", 1), ("reopen", 1)]


def write_step(g, kind, file_store):
    if kind == "reopen" and not file_store:
        kind = "flush"
    if kind not in ("stage", "stage_left", "reopen"):
        g.commit()  # a write query commits what is staged: its targets are chosen from what it will see
    return {
        "stage": lambda: dg.step_stage(g),
        "stage_left": lambda: dg.step_stage(g, commit=False),
        "flush": lambda: dg.step_flush(g),
        "detach_delete": lambda: dg.step_delete(g, detach=True),
        "delete": lambda: dg.step_delete(g, detach=False),
        "delete_edges": lambda: dg.step_delete_edges(g),
        "set_nodes": lambda: dg.step_set_nodes(g),
        "set_edges": lambda: dg.step_set_edges(g),
        "create": lambda: dg.step_create(g),
        "merge_keys": lambda: dg.step_merge_keys(g),
        "reopen": lambda: dg.step_reopen(g),
    }[kind]()


@pytest.mark.parametrize("seed", seeds(), ids=lambda s: f"seed{s}")
def test_roads_give_the_general_operators_rows(seed, tmp_path, monkeypatch):
    for name in ("KORVEL_FACTORIZE", "KORVEL_GENERAL_ONLY"):
        monkeypatch.delenv(name, raising=False)  # restored after the test; set directly in between
    rng = random.Random(seed)
    size = graph_size(seed, rng)
    file_store = seed % 2 == 1
    uri = f"file://{tmp_path}?ns=g" if file_store else f"memory://diff{seed}x{uuid.uuid4().hex[:8]}"
    cache_bytes = rng.choice([2048, 8192, 65536, 1 << 20, None])
    row_group = rng.choice([None, None, 16, 200])
    decoded_mib = rng.choice([None, None, "0", "1"])
    for name, value in (("KORVEL_NODE_SST_ROW_GROUP_ROWS", row_group), ("KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB",
                                                                        decoded_mib)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, str(value))
    phases, per_phase = (3, 10) if size >= HUGE else (4, 16) if size >= LARGE else (8, 22)

    g = dg.build_graph(rng, uri, cache_bytes, size)
    checker = Checker(seed)
    checker.check_model(g)
    gen = QueryGen(rng, g.model, big=size >= LARGE)
    for phase in range(phases):
        for _ in range(per_phase):
            gen.model = g.model
            checker.check(g, gen.next())
        if phase == phases - 1:
            break
        for _ in range(rng.randint(1, 3)):
            kind = rng.choices([k for k, _ in STEPS], weights=[w for _, w in STEPS])[0]
            checker.history.append(write_step(g, kind, file_store))
        checker.check_model(g)

    print(f"seed {seed}: {size} nodes, {'file' if file_store else 'memory'}, cache {cache_bytes}, "
          f"row groups {row_group}: {len(checker.history)} write steps, {checker.queries} queries, "
          f"{checker.comparisons} comparisons, {len(checker.failures)} failures")
    if checker.failures:
        shown = "\n\n".join(checker.failures[:10])
        pytest.fail(f"{len(checker.failures)} failures (replay with SEED={seed} RUNS=1; DIFF_LOG=<file> keeps them "
                    f"all):\n\n{shown}",
                    pytrace=False)
