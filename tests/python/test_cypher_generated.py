"""Randomly generated read queries through `cypher`, each checked against a brute-force evaluation
written here from what the query means: Cypher's three-valued logic, its equality (an integer meets an
equal float; NaN and null meet nothing), trails that walk no relationship twice within a pattern.
Every graph is checked with its data in the memtable, flushed, split between the two, and written
over an older flushed version of itself.

KORVEL_GENERATED_SEEDS raises the number of graphs (default 6); KORVEL_GENERATED_SEED_BASE moves them."""

import collections
import itertools
import math
import os
import random
import uuid

import networkx as nx
import pytest

import korvel

SEEDS = int(os.environ.get("KORVEL_GENERATED_SEEDS", "6"))
SEED_BASE = int(os.environ.get("KORVEL_GENERATED_SEED_BASE", "0"))
QUERIES_PER_GRAPH = 40
LABELS = ["A", "B"]
TYPES = ["R", "S"]
NAN = float("nan")
STRINGS = ["ab", "abc", "ba", "b", "", "cab"]


# ---------------------------------------------------------------- the graph


def make_graph(seed):
    rng = random.Random(seed)
    n = rng.randrange(4, 13)
    nodes = []
    for i in range(n):
        labels = rng.choice([["A"], ["A"], ["B"], ["B"], ["A", "B"]])
        props = {"name": f"n{i:02d}"}
        # x: integers, floats (some equal to integers), null, and now and then NaN
        x = rng.choice([rng.randrange(0, 5), float(rng.randrange(0, 5)), rng.randrange(0, 5) + 0.5, None,
                        rng.choice([NAN, None, 2])])
        # y: integers and floats, never NaN; k: small integers; s: strings
        y = rng.choice([rng.randrange(-3, 4), float(rng.randrange(-3, 4)) / 2, None])
        k = rng.choice([0, 1, 2, 3, None])
        s = rng.choice(STRINGS + [None])
        for name, v in (("x", x), ("y", y), ("k", k), ("s", s)):
            if v is not None:
                props[name] = v
        nodes.append({"id": str(uuid.UUID(int=seed * 1000 + i + 1)), "labels": labels, "props": props})
    edges = {}
    for _ in range(rng.randrange(0, 3 * n)):
        a, b = rng.randrange(n), rng.randrange(n)
        if a == b and rng.random() < 0.7:
            continue
        t = rng.choice(TYPES)
        edges[(t, a, b)] = {"w": rng.randrange(0, 4)}
    return nodes, sorted(edges.items())


def load(client, nodes, edges, placement):
    def put_nodes(part):
        for nd in part:
            client.upsert_node_with_labels(nd["labels"], nd["id"], nd["props"])

    def put_edges(part):
        for (t, a, b), props in part:
            client.upsert_edge(t, nodes[a]["id"], nodes[b]["id"], props)

    if placement == "rewritten":
        # An older version of everything flushed first: other labels and properties, extra edges and
        # nodes; the memtable then replaces it and tombstones the extras.
        rng = random.Random(len(nodes) * 31 + len(edges))
        for nd in nodes:
            client.upsert_node_with_labels(rng.choice([["A"], ["B"], ["A", "B"]]), nd["id"],
                                           {"name": "old", "k": rng.randrange(5), "s": "zz"})
        extra = [str(uuid.UUID(int=10**9 + i)) for i in range(2)]
        for i in extra:
            client.upsert_node("A", i, {"name": "gone", "k": 1})
        for (t, a, b), _ in edges:
            client.upsert_edge(t, nodes[a]["id"], nodes[b]["id"], {"w": 99})
        live = dict(edges)
        stale = [(t, rng.randrange(len(nodes)), rng.randrange(len(nodes))) for t in TYPES]
        stale = [(t, nodes[a]["id"], nodes[b]["id"]) for t, a, b in stale if (t, a, b) not in live]
        for t, a, b in stale:
            client.upsert_edge(t, a, b, {"w": 98})
        for i in extra:
            client.upsert_edge("R", nodes[0]["id"], i, {"w": 97})
        client.commit()
        client.flush()
        put_nodes(nodes)
        put_edges(edges)
        for t, a, b in stale:
            client.tombstone_edge(t, a, b)
        for i in extra:
            client.tombstone_node("A", i)
        client.commit()
    elif placement == "mixed":
        # Half of the nodes and edges flushed, the rest in the memtable; edges cross the two.
        put_nodes(nodes[::2])
        put_edges(edges[::2])
        client.commit()
        client.flush()
        put_nodes(nodes[1::2])
        put_edges(edges[1::2])
        client.commit()
    else:
        put_nodes(nodes)
        put_edges(edges)
        client.commit()
        if placement == "flushed":
            client.flush()


# ---------------------------------------------------------------- Cypher semantics, written out


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def is_nan(v):
    return isinstance(v, float) and v != v


def c_eq(a, b):
    if a is None or b is None:
        return None
    if is_num(a) and is_num(b):
        return a == b  # 1 = 1.0, NaN = anything is false
    if type(a) is not type(b):
        return False
    return a == b


def c_cmp(op, a, b):
    if a is None or b is None:
        return None
    if is_num(a) and is_num(b):
        if is_nan(a) or is_nan(b):
            return False  # an ordering comparison with NaN is false
    elif isinstance(a, str) and isinstance(b, str):
        pass
    else:
        return None
    return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def c_not(v):
    return None if v is None else not v


def c_and(a, b):
    if a is False or b is False:
        return False
    if a is None or b is None:
        return None
    return True


def c_or(a, b):
    if a is True or b is True:
        return True
    if a is None or b is None:
        return None
    return False


def c_in(v, items):
    if not items:
        return False  # even for a null v
    if v is None:
        return None
    seen_null = False
    for it in items:
        r = c_eq(v, it)
        if r is True:
            return True
        if r is None:
            seen_null = True
    return None if seen_null else False


def c_str(op, a, b):
    if not isinstance(a, str) or not isinstance(b, str):
        return None
    return {"STARTS WITH": a.startswith(b), "ENDS WITH": a.endswith(b), "CONTAINS": b in a}[op]


def lit(v):
    if v is None:
        return "null"
    if isinstance(v, str):
        return "'" + v + "'"
    if isinstance(v, list):
        return "[" + ", ".join(lit(x) for x in v) + "]"
    if is_nan(v):
        return "0.0 / 0.0"
    return repr(v)


# ---------------------------------------------------------------- predicates


def gen_atom(rng, var):
    """One condition on a node variable: (text, function of the node's properties -> True/False/None)."""
    kind = rng.randrange(8)
    if kind == 0:
        prop, op = rng.choice(["x", "y", "k"]), rng.choice(["<", "<=", ">", ">="])
        c = rng.choice([1, 2, 2.0, 1.5, 3, NAN])
        return f"{var}.{prop} {op} {lit(c)}", lambda p: c_cmp(op, p.get(prop), c)
    if kind == 1:
        prop, c = rng.choice(["x", "y", "k"]), rng.choice([0, 1, 2, 2.0, 0.5, NAN])
        if rng.random() < 0.3:
            return f"{var}.{prop} <> {lit(c)}", lambda p: c_not(c_eq(p.get(prop), c))
        return f"{var}.{prop} = {lit(c)}", lambda p: c_eq(p.get(prop), c)
    if kind == 2:
        prop = rng.choice(["x", "y", "k", "s"])
        if rng.random() < 0.5:
            return f"{var}.{prop} IS NULL", lambda p: p.get(prop) is None
        return f"{var}.{prop} IS NOT NULL", lambda p: p.get(prop) is not None
    if kind == 3:
        prop = rng.choice(["k", "x", "s"])
        items = rng.sample([0, 1, 2.0, 3, "ab", None, 0.5, NAN], rng.randrange(0, 4))
        return f"{var}.{prop} IN {lit(items)}", lambda p: c_in(p.get(prop), items)
    if kind == 4:
        op, c = rng.choice(["STARTS WITH", "ENDS WITH", "CONTAINS"]), rng.choice(["a", "b", "ab", ""])
        prop = "s" if rng.random() < 0.85 else "x"
        return f"{var}.{prop} {op} {lit(c)}", lambda p: c_str(op, p.get(prop), c)
    if kind == 5:
        op = rng.choice(["<", ">="])
        c = rng.choice(["ab", "b", "abc"])
        return f"{var}.s {op} {lit(c)}", lambda p: c_cmp(op, p.get("s"), c)
    if kind == 6:
        return f"{var}.x = {var}.y", lambda p: c_eq(p.get("x"), p.get("y"))
    return f"{var}.k < {var}.y", lambda p: c_cmp("<", p.get("k"), p.get("y"))


def gen_pred(rng, var, depth=2):
    if depth == 0 or rng.random() < 0.45:
        return gen_atom(rng, var)
    op = rng.randrange(3)
    if op == 0:
        t, f = gen_pred(rng, var, depth - 1)
        return f"NOT ({t})", lambda p: c_not(f(p))
    (t1, f1), (t2, f2) = gen_pred(rng, var, depth - 1), gen_pred(rng, var, depth - 1)
    if op == 1:
        return f"({t1}) AND ({t2})", lambda p: c_and(f1(p), f2(p))
    return f"({t1}) OR ({t2})", lambda p: c_or(f1(p), f2(p))


# ---------------------------------------------------------------- patterns


class G:
    def __init__(self, nodes, edges):
        self.nodes = nodes
        # a stored NaN reads back as null (the stored form of a float has no NaN)
        self.props = [{k: None if is_nan(v) else v for k, v in nd["props"].items()} for nd in nodes]
        self.edges = edges  # [((type, src, dst), props)]

    def has_labels(self, i, labels):
        return all(lab in self.nodes[i]["labels"] for lab in labels)

    def steps(self, i, types, direction):
        """(edge key, neighbour) pairs leaving node i; a self-loop counts once in either direction."""
        out = []
        for (t, a, b), _ in self.edges:
            if types and t not in types:
                continue
            if direction in ("out", "both") and a == i:
                out.append(((t, a, b), b))
            elif direction in ("in", "both") and b == i:
                out.append(((t, a, b), a))
        return out

    def trails(self, i, types, direction, lo, hi, used=()):
        """(end node, edges) of every trail from i of lo..hi hops that walks no edge of `used` or twice."""
        result = [(i, ())] if lo == 0 else []
        frontier = [(i, ())]
        for h in range(1, hi + 1):
            nxt = []
            for node, path in frontier:
                for key, nb in self.steps(node, types, direction):
                    if key in path or key in used:
                        continue
                    nxt.append((nb, path + (key,)))
            if h >= lo:
                result.extend(nxt)
            frontier = nxt
        return result


def lab_text(labels):
    return "".join(":" + lab for lab in labels)


def rel_text(types, direction, var="", rng_text=""):
    inner = var + ("" if not types else ":" + "|".join(types)) + rng_text
    body = f"[{inner}]" if inner else ""
    if direction == "out":
        return f"-{body}->"
    if direction == "in":
        return f"<-{body}-"
    return f"-{body}-"


def gen_labels(rng):
    return rng.choice([[], ["A"], ["B"], ["A", "B"]])


def gen_types(rng):
    return rng.choice([[], ["R"], ["S"], ["R", "S"]])


# ---------------------------------------------------------------- query forms
# Each returns (query, expected rows, sort keys or None, exact order); rows are dicts.


def q_scan(rng, g):
    labels = gen_labels(rng)
    t, f = gen_pred(rng, "n")
    cols = rng.sample(["name", "x", "y", "k", "s"], rng.randrange(1, 4))
    ids = [i for i in range(len(g.nodes)) if g.has_labels(i, labels) and f(g.props[i]) is True]
    distinct = "name" not in cols and rng.random() < 0.5
    rows = [{c: g.props[i].get(c) for c in cols} for i in ids]
    if distinct:
        rows = dedupe(rows)
    ret = ", ".join(f"n.{c} AS {c}" for c in cols)
    return f"MATCH (n{lab_text(labels)}) WHERE {t} RETURN {'DISTINCT ' if distinct else ''}{ret}", rows, None, False


def dedupe(rows):
    # DISTINCT here is structural: the integer 1 and the float 1.0 are two values
    out, seen = [], set()
    for r in rows:
        key = tuple(sorted((k, type(v).__name__, v) for k, v in r.items()))
        if key not in seen:
            seen.add(key)
            out.append(r)
    return out


AGGS = [
    ("count(*)", lambda vals: len(vals), None),
    ("count(n.x)", lambda vals: sum(1 for p in vals if p.get("x") is not None), None),
    ("count(DISTINCT n.k)", lambda vals: len({p["k"] for p in vals if p.get("k") is not None}), None),
    ("count(DISTINCT n.s)", lambda vals: len({p["s"] for p in vals if p.get("s") is not None}), None),
    ("sum(n.y)", lambda vals: total([p["y"] for p in vals if p.get("y") is not None]), None),
    ("sum(DISTINCT n.k)", lambda vals: total({p["k"] for p in vals if p.get("k") is not None}), None),
    ("avg(n.y)", lambda vals: avg([p["y"] for p in vals if p.get("y") is not None]), None),
    ("min(n.y)", lambda vals: mini([p["y"] for p in vals if p.get("y") is not None], min), None),
    ("max(n.y)", lambda vals: mini([p["y"] for p in vals if p.get("y") is not None], max), None),
    ("min(n.s)", lambda vals: mini([p["s"] for p in vals if p.get("s") is not None], min), None),
    ("max(n.k)", lambda vals: mini([p["k"] for p in vals if p.get("k") is not None], max), None),
    ("collect(n.s)", lambda vals: Bag(p["s"] for p in vals if p.get("s") is not None), None),
    ("collect(DISTINCT n.k)", lambda vals: Bag({p["k"] for p in vals if p.get("k") is not None}), None),
]


def total(xs):
    # this engine's sum over no values is null, not 0
    return sum(xs) if xs else None


def avg(xs):
    return sum(xs) / len(xs) if xs else None


def mini(xs, fn):
    return fn(xs) if xs else None


class Bag:
    """A list compared as a multiset (collect gives no order)."""

    def __init__(self, items):
        self.items = list(items)


def q_aggregate(rng, g):
    labels = gen_labels(rng)
    t, f = gen_pred(rng, "n") if rng.random() < 0.7 else ("true", lambda p: True)
    aggs = rng.sample(AGGS, rng.randrange(1, 4))
    group = rng.choice([None, "k", "s"])
    members = [g.props[i] for i in range(len(g.nodes)) if g.has_labels(i, labels) and f(g.props[i]) is True]
    groups = collections.defaultdict(list)
    if group is None:
        groups[None] = members  # one row, also over no input
    else:
        for p in members:
            groups[p.get(group)].append(p)
    rows = []
    for key, vals in groups.items():
        row = {} if group is None else {"g": key}
        for j, (text, fn, _) in enumerate(aggs):
            row[f"a{j}"] = fn(vals)
        rows.append(row)
    ret = ([f"n.{group} AS g"] if group else []) + [f"{text} AS a{j}" for j, (text, _, _) in enumerate(aggs)]
    return f"MATCH (n{lab_text(labels)}) WHERE {t} RETURN {', '.join(ret)}", rows, None, False


def sort_key(v, desc):
    # nulls sort last ascending and first descending; one key holds numbers only or strings only
    return (1, 0) if v is None else (0, v)


def q_order(rng, g):
    labels = gen_labels(rng)
    t, f = gen_pred(rng, "n") if rng.random() < 0.5 else ("true", lambda p: True)
    keys = rng.sample(["k", "s", "y"], rng.randrange(1, 3))
    desc = [rng.random() < 0.5 for _ in keys]
    total = rng.random() < 0.6
    ids = [i for i in range(len(g.nodes)) if g.has_labels(i, labels) and f(g.props[i]) is True]
    rows = [{"name": g.props[i]["name"], **{c: g.props[i].get(c) for c in keys}} for i in ids]
    order = [f"{c} DESC" if d else c for c, d in zip(keys, desc)]
    sort_cols = list(keys)
    if total:
        order.append("name")
        sort_cols.append("name")
        desc.append(False)
    for c, d in reversed(list(zip(sort_cols, desc))):
        rows.sort(key=lambda r: sort_key(r[c], d), reverse=d)
    q = f"MATCH (n{lab_text(labels)}) WHERE {t} RETURN n.name AS name, " + ", ".join(f"n.{c} AS {c}" for c in keys)
    q += " ORDER BY " + ", ".join(order)
    if total and rng.random() < 0.7:
        skip, limit = rng.randrange(0, 4), rng.randrange(0, 6)
        q += f" SKIP {skip} LIMIT {limit}"
        rows = rows[skip:skip + limit]
        return q, rows, sort_cols, True
    return q, rows, sort_cols, False


def q_one_hop(rng, g):
    la, lb = gen_labels(rng), gen_labels(rng)
    types, direction = gen_types(rng), rng.choice(["out", "in", "both"])
    ta, fa = gen_pred(rng, "a", 1)
    tb, fb = gen_pred(rng, "b", 1)
    rows = []
    for a in range(len(g.nodes)):
        if not g.has_labels(a, la) or fa(g.props[a]) is not True:
            continue
        for key, b in g.steps(a, types, direction):
            if g.has_labels(b, lb) and fb(g.props[b]) is True:
                rows.append({"a": g.props[a]["name"], "b": g.props[b]["name"], "w": dict(g.edges)[key]["w"],
                             "t": key[0]})
    q = (f"MATCH (a{lab_text(la)}){rel_text(types, direction, 'r')}(b{lab_text(lb)}) WHERE ({ta}) AND ({tb}) "
         "RETURN a.name AS a, b.name AS b, r.w AS w, type(r) AS t")
    return q, rows, None, False


def q_hop_aggregate(rng, g):
    la, lb = gen_labels(rng), gen_labels(rng)
    types, direction = gen_types(rng), rng.choice(["out", "in", "both"])
    tb, fb = gen_pred(rng, "b", 1)
    groups = collections.defaultdict(list)
    for a in range(len(g.nodes)):
        if g.has_labels(a, la):
            for _, b in g.steps(a, types, direction):
                if g.has_labels(b, lb) and fb(g.props[b]) is True:
                    groups[g.props[a]["name"]].append(g.props[b])
    rows = [{"a": a, "n": len(bs), "d": len({b["name"] for b in bs}),
             "ks": Bag(b["k"] for b in bs if b.get("k") is not None),
             "hi": mini([b["y"] for b in bs if b.get("y") is not None], max)} for a, bs in groups.items()]
    q = (f"MATCH (a{lab_text(la)}){rel_text(types, direction)}(b{lab_text(lb)}) WHERE {tb} "
         "RETURN a.name AS a, count(b) AS n, count(DISTINCT b) AS d, collect(b.k) AS ks, max(b.y) AS hi")
    return q, rows, None, False


def q_two_hop(rng, g):
    la, lb, lc = gen_labels(rng), gen_labels(rng), gen_labels(rng)
    t1, t2 = gen_types(rng), gen_types(rng)
    d1, d2 = rng.choice(["out", "in", "both"]), rng.choice(["out", "in", "both"])
    tc, fc = gen_pred(rng, "c", 1)
    rows = []
    for a in range(len(g.nodes)):
        if not g.has_labels(a, la):
            continue
        for k1, b in g.steps(a, t1, d1):
            if not g.has_labels(b, lb):
                continue
            for k2, c in g.steps(b, t2, d2):
                if k2 != k1 and g.has_labels(c, lc) and fc(g.props[c]) is True:
                    rows.append({"a": g.props[a]["name"], "b": g.props[b]["name"], "c": g.props[c]["name"]})
    q = (f"MATCH (a{lab_text(la)}){rel_text(t1, d1)}(b{lab_text(lb)}){rel_text(t2, d2)}(c{lab_text(lc)}) "
         f"WHERE {tc} RETURN a.name AS a, b.name AS b, c.name AS c")
    return q, rows, None, False


def q_var_length(rng, g):
    la, lb = gen_labels(rng), gen_labels(rng)
    types, direction = gen_types(rng), rng.choice(["out", "in", "both"])
    lo = rng.choice([0, 1, 1, 2])
    hi = lo + rng.randrange(0, 3)
    ta, fa = gen_pred(rng, "a", 1)
    with_path = rng.random() < 0.5
    rows = []
    for a in range(len(g.nodes)):
        if not g.has_labels(a, la) or fa(g.props[a]) is not True:
            continue
        for b, path in g.trails(a, types, direction, lo, hi):
            if g.has_labels(b, lb):
                row = {"a": g.props[a]["name"], "b": g.props[b]["name"]}
                if with_path:
                    row["n"] = len(path)
                    row["ws"] = tuple(dict(g.edges)[key]["w"] for key in path)
                rows.append(row)
    ret = "a.name AS a, b.name AS b" + (", length(p) AS n, [r IN relationships(p) | r.w] AS ws" if with_path else "")
    q = (f"MATCH {'p = ' if with_path else ''}(a{lab_text(la)}){rel_text(types, direction, '', f'*{lo}..{hi}')}"
         f"(b{lab_text(lb)}) WHERE {ta} RETURN {ret}")
    return q, rows, None, False


def q_var_length_beside_fixed(rng, g):
    """A fixed relationship then a variable-length one, in one named path: the range binds the list of
    its relationships, never walks the fixed one again, and the path spans both."""
    la, lc = gen_labels(rng), gen_labels(rng)
    t1, t2 = gen_types(rng), gen_types(rng)
    d1, d2 = rng.choice(["out", "in", "both"]), rng.choice(["out", "in", "both"])
    lo = rng.choice([0, 1, 1, 2])
    hi = lo + rng.randrange(0, 3)
    ta, fa = gen_pred(rng, "a", 1)
    rows = []
    for a in range(len(g.nodes)):
        if not g.has_labels(a, la) or fa(g.props[a]) is not True:
            continue
        for k1, b in g.steps(a, t1, d1):
            for c, path in g.trails(b, t2, d2, lo, hi, used=(k1,)):
                if g.has_labels(c, lc):
                    ws = tuple(dict(g.edges)[key]["w"] for key in path)
                    rows.append({"a": g.props[a]["name"], "b": g.props[b]["name"], "c": g.props[c]["name"],
                                 "n": len(path) + 1, "ws": ws, "w1": dict(g.edges)[k1]["w"]})
    q = (f"MATCH p = (a{lab_text(la)}){rel_text(t1, d1, 'r1')}(b){rel_text(t2, d2, 'r2', f'*{lo}..{hi}')}"
         f"(c{lab_text(lc)}) WHERE {ta} RETURN a.name AS a, b.name AS b, c.name AS c, length(p) AS n, "
         "[x IN r2 | x.w] AS ws, relationships(p)[0].w AS w1")
    return q, rows, None, False


def q_pattern_predicates(rng, g):
    """Pattern predicates under OR and NOT, beside a property test."""
    la, lb = gen_labels(rng), gen_labels(rng)
    t1, t2 = gen_types(rng), gen_types(rng)
    d1, d2 = rng.choice(["out", "in", "both"]), rng.choice(["out", "in", "both"])
    ta, fa = gen_pred(rng, "a", 1)
    neg1, neg2 = rng.random() < 0.5, rng.random() < 0.5
    lo = rng.choice([1, 2])
    rows = []
    for a in range(len(g.nodes)):
        if not g.has_labels(a, la):
            continue
        hit1 = any(g.has_labels(b, lb) for _, b in g.steps(a, t1, d1))
        hit2 = bool(g.trails(a, t2, d2, lo, lo))
        v = c_or(c_or(hit1 != neg1, hit2 != neg2), fa(g.props[a]))
        if v is True:
            rows.append({"a": g.props[a]["name"], "e": hit1})
    p1 = f"(a){rel_text(t1, d1)}({lab_text(lb)})"
    p2 = f"(a){rel_text(t2, d2, '', f'*{lo}')}()"
    q = (f"MATCH (a{lab_text(la)}) WHERE {'NOT ' if neg1 else ''}{p1} OR {'NOT ' if neg2 else ''}{p2} OR ({ta}) "
         f"RETURN a.name AS a, exists({p1}) AS e")
    return q, rows, None, False


def q_optional(rng, g):
    la, lb = gen_labels(rng), gen_labels(rng)
    types, direction = gen_types(rng), rng.choice(["out", "in", "both"])
    tb, fb = gen_pred(rng, "b", 1)
    rows = []
    for a in range(len(g.nodes)):
        if not g.has_labels(a, la):
            continue
        found = [b for _, b in g.steps(a, types, direction) if g.has_labels(b, lb) and fb(g.props[b]) is True]
        for b in found or [None]:
            rows.append({"a": g.props[a]["name"], "b": None if b is None else g.props[b]["name"],
                         "k": None if b is None else g.props[b].get("k")})
    q = (f"MATCH (a{lab_text(la)}) OPTIONAL MATCH (a){rel_text(types, direction)}(b{lab_text(lb)}) WHERE {tb} "
         "RETURN a.name AS a, b.name AS b, b.k AS k")
    return q, rows, None, False


def q_exists(rng, g):
    la, lb = gen_labels(rng), gen_labels(rng)
    types, direction = gen_types(rng), rng.choice(["out", "in", "both"])
    neg = rng.random() < 0.5
    form = rng.randrange(3)
    if form == 0:
        inner, test = "", lambda a, b: True
    elif form == 1:
        tb, fb = gen_pred(rng, "b", 1)
        inner, test = f" WHERE {tb}", lambda a, b: fb(g.props[b]) is True
    else:
        # a correlated equality: the optimizer may turn it into a semi join on the key
        pa, pb = rng.choice(["k", "x", "y"]), rng.choice(["k", "x", "y"])
        inner = f" WHERE b.{pb} = a.{pa}"
        test = lambda a, b: c_eq(g.props[b].get(pb), g.props[a].get(pa)) is True
    rows = []
    for a in range(len(g.nodes)):
        if not g.has_labels(a, la):
            continue
        hit = any(g.has_labels(b, lb) and test(a, b) for _, b in g.steps(a, types, direction))
        if hit != neg:
            rows.append({"a": g.props[a]["name"]})
    q = (f"MATCH (a{lab_text(la)}) WHERE {'NOT ' if neg else ''}EXISTS {{ MATCH (a){rel_text(types, direction)}"
         f"(b{lab_text(lb)}){inner} }} RETURN a.name AS a")
    return q, rows, None, False


def q_comprehension(rng, g):
    la, lb = gen_labels(rng), gen_labels(rng)
    types, direction = gen_types(rng), rng.choice(["out", "in", "both"])
    tb, fb = gen_pred(rng, "b", 1) if rng.random() < 0.5 else (None, lambda p: True)
    rows = []
    for a in range(len(g.nodes)):
        if g.has_labels(a, la):
            vals = [g.props[b].get("k") for _, b in g.steps(a, types, direction)
                    if g.has_labels(b, lb) and fb(g.props[b]) is True]
            rows.append({"a": g.props[a]["name"], "ks": Bag(vals)})
    where = f" WHERE {tb}" if tb else ""
    q = (f"MATCH (a{lab_text(la)}) RETURN a.name AS a, "
         f"[(a){rel_text(types, direction)}(b{lab_text(lb)}){where} | b.k] AS ks")
    return q, rows, None, False


def q_join(rng, g):
    pa, pb = rng.choice(["k", "x", "y"]), rng.choice(["k", "x", "y"])
    la, lb = gen_labels(rng) or ["A"], gen_labels(rng) or ["B"]
    rows = [{"a": g.props[a]["name"], "b": g.props[b]["name"]}
            for a in range(len(g.nodes)) for b in range(len(g.nodes))
            if g.has_labels(a, la) and g.has_labels(b, lb) and c_eq(g.props[a].get(pa), g.props[b].get(pb)) is True]
    q = f"MATCH (a{lab_text(la)}), (b{lab_text(lb)}) WHERE a.{pa} = b.{pb} RETURN a.name AS a, b.name AS b"
    return q, rows, None, False


FORMS = [q_scan, q_scan, q_aggregate, q_aggregate, q_order, q_order, q_one_hop, q_hop_aggregate, q_two_hop,
         q_var_length, q_var_length, q_optional, q_exists, q_exists, q_comprehension, q_join,
         q_var_length_beside_fixed, q_var_length_beside_fixed, q_pattern_predicates, q_pattern_predicates]


# ---------------------------------------------------------------- comparing answers


def canon(v):
    """A hashable form in which numbers compare by value, NaN equals NaN and a Bag is a sorted multiset."""
    if isinstance(v, dict):
        return tuple(sorted((k, canon(x)) for k, x in v.items()))
    if isinstance(v, Bag):
        return ("bag", tuple(sorted((canon(x) for x in v.items), key=repr)))
    if isinstance(v, (list, tuple)):
        return ("list", tuple(canon(x) for x in v))
    if is_num(v):
        if is_nan(v):
            return ("nan",)
        return ("num", round(float(v), 9))
    return v


def as_expected(row, expected_row):
    # a column the oracle treats as a multiset compares as one on the engine's side too
    return {k: Bag(v) if isinstance(expected_row.get(k), Bag) and isinstance(v, list) else v for k, v in row.items()}


def check(got, expected, sort_cols, exact):
    template = expected[0] if expected else {}
    got = [as_expected(r, template) for r in got]
    if exact:
        assert [canon(r) for r in got] == [canon(r) for r in expected]
        return
    assert collections.Counter(canon(r) for r in got) == collections.Counter(canon(r) for r in expected)
    if sort_cols:
        assert [tuple(canon(r[c]) for c in sort_cols) for r in got] == \
               [tuple(canon(r[c]) for c in sort_cols) for r in expected]


def check_generated(name, placement, queries):
    """Loads each seed's graph as `placement` and checks the queries `queries(seed, g)` makes
    (query, expected rows, sort columns, exactness) against korvel's answers; returns how many ran."""
    checked = 0
    for seed in range(SEED_BASE, SEED_BASE + SEEDS):
        nodes, edges = make_graph(seed)
        g = G(nodes, edges)
        client = korvel.Client(f"memory://{name}{seed}")
        load(client, nodes, edges, placement)
        for query, expected, sort_cols, exact in queries(seed, g):
            try:
                check(client.cypher(query).rows(), expected, sort_cols, exact)
            except (AssertionError, RuntimeError, ValueError) as e:
                raise AssertionError(f"seed {seed} ({placement}): {query}\nexpected {expected}\n{e}") from e
            checked += 1
    return checked


def form_queries(form, factor, offset):
    """The queries `form(rng, g)` makes for each seed's graph, from an rng seeded by the seed."""
    def queries(seed, g):
        rng = random.Random(seed * factor + offset)
        for _ in range(QUERIES_PER_GRAPH):
            yield form(rng, g)

    return queries


@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed", "rewritten"])
def test_generated_queries_match_a_brute_force_evaluation(placement):
    def queries(seed, g):
        rng = random.Random(seed * 7919 + 1)
        for _ in range(QUERIES_PER_GRAPH):
            yield rng.choice(FORMS)(rng, g)

    assert check_generated(f"gen{placement}", placement, queries) == SEEDS * QUERIES_PER_GRAPH


def chain_paths(g, labels, types, dirs, tests):
    """Every path of the chain pattern as its node positions; the relationships of one path differ."""
    out = []

    def walk(at, nodes, keys):
        if len(nodes) == len(labels):
            out.append(nodes)
            return
        for key, nb in g.steps(at, types[len(keys)], dirs[len(keys)]):
            if key not in keys and g.has_labels(nb, labels[len(nodes)]) and tests[len(nodes)](g.props[nb]) is True:
                walk(nb, nodes + [nb], keys + [key])

    for a in range(len(g.nodes)):
        if g.has_labels(a, labels[0]) and tests[0](g.props[a]) is True:
            walk(a, [a], [])
    return out


def chain_node_filters(rng, names):
    """A predicate on each node of a chain with probability 0.4: their texts and their tests."""
    texts, tests = [], []
    for v in names:
        if rng.random() < 0.4:
            t, f = gen_pred(rng, v, 1)
            texts.append(t)
            tests.append(f)
        else:
            tests.append(lambda p: True)
    return texts, tests


def q_path_aggregate(rng, g):
    """Counts and aggregates over two- and three-hop chains, whole or grouped by the first node."""
    hops = rng.choice([2, 2, 3])
    names = ["a", "b", "c", "d"][: hops + 1]
    labels = [rng.choice([["A"], ["B"], ["A", "B"], []]) for _ in names]
    types = [rng.choice([["R"], ["R"], ["S"], ["R", "S"], []]) for _ in range(hops)]
    dirs = [rng.choice(["out", "out", "in", "both"]) for _ in range(hops)]
    texts, tests = chain_node_filters(rng, names)
    paths = chain_paths(g, labels, types, dirs, tests)
    pattern = f"({names[0]}{lab_text(labels[0])})" + "".join(
        f"{rel_text(types[i], dirs[i], f'r{i}')}({names[i + 1]}{lab_text(labels[i + 1])})" for i in range(hops))
    where = f" WHERE {' AND '.join(f'({t})' for t in texts)}" if texts else ""
    last = names[-1]
    if rng.random() < 0.6:
        ret = f"count(*) AS n, count({rng.choice(names)}) AS m"
        return f"MATCH {pattern}{where} RETURN {ret}", [{"n": len(paths), "m": len(paths)}], None, False
    groups = collections.defaultdict(list)
    for p in paths:
        groups[g.props[p[0]]["name"]].append(g.props[p[-1]])
    rows = [{"g": k, "n": len(vs), "s": total([v["y"] for v in vs if v.get("y") is not None]),
             "lo": mini([v["y"] for v in vs if v.get("y") is not None], min),
             "ks": Bag(v["k"] for v in vs if v.get("k") is not None)} for k, vs in groups.items()]
    ret = f"{names[0]}.name AS g, count(*) AS n, sum({last}.y) AS s, min({last}.y) AS lo, collect({last}.k) AS ks"
    return f"MATCH {pattern}{where} RETURN {ret}", rows, None, False


# Aggregates an engine may compute from node weights: each reads one node of the chain.
NODE_AGGS = [
    ("count(*)", None, len),
    ("count({v})", None, len),
    ("count({v}.x)", "x", lambda vals: sum(1 for v in vals if v is not None)),
    ("sum({v}.k)", "k", lambda vals: total([v for v in vals if v is not None])),
    ("avg({v}.k)", "k", lambda vals: avg([v for v in vals if v is not None])),
    ("min({v}.k)", "k", lambda vals: mini([v for v in vals if v is not None], min)),
    ("max({v}.k)", "k", lambda vals: mini([v for v in vals if v is not None], max)),
    ("min({v}.s)", "s", lambda vals: mini([v for v in vals if v is not None], min)),
    ("max({v}.s)", "s", lambda vals: mini([v for v in vals if v is not None], max)),
]


def grouped_aggregate_rows(g, members, group, aggs):
    """The rows of aggregates over `members` (tuples of node positions): `group` is None (one row,
    also over no member) or (property, index in a member); each aggregate (text, property, fn, index)
    reads that property of the member's node at the index (the count of members without one)."""
    groups = collections.defaultdict(list)
    if group is None:
        groups[None] = members
    else:
        for m in members:
            groups[g.props[m[group[1]]].get(group[0])].append(m)
    rows = []
    for key, ms in groups.items():
        row = {} if group is None else {"g": key}
        for j, (_, prop, fn, at) in enumerate(aggs):
            row[f"a{j}"] = fn([g.props[m[at]].get(prop) if prop else 1 for m in ms])
        rows.append(row)
    return rows


def q_path_node_aggregate(rng, g):
    """Aggregates of one node's property over one- to three-hop chains, grouped by another node of
    the chain (or by none); the labelled, directed hops these mostly are run over node weights."""
    hops = rng.choice([1, 2, 2, 3])
    names = ["a", "b", "c", "d"][: hops + 1]
    labels = [rng.choice([["A"], ["B"], ["A", "B"], ["A"], []]) for _ in names]
    types = [rng.choice([["R"], ["R"], ["S"], ["R", "S"]]) for _ in range(hops)]
    dirs = [rng.choice(["out", "out", "in", "both"]) for _ in range(hops)]
    texts, tests = chain_node_filters(rng, names)
    paths = chain_paths(g, labels, types, dirs, tests)
    pattern = f"({names[0]}{lab_text(labels[0])})" + "".join(
        f"{rel_text(types[i], dirs[i], f'r{i}' if rng.random() < 0.5 else '')}({names[i + 1]}{lab_text(labels[i + 1])})"
        for i in range(hops))
    where = f" WHERE {' AND '.join(f'({t})' for t in texts)}" if texts else ""
    group = rng.choice([None, ("name", rng.randrange(hops + 1)), ("k", rng.randrange(hops + 1))])
    aggs = [(text, prop, fn, rng.randrange(hops + 1)) for text, prop, fn in rng.sample(NODE_AGGS, rng.randrange(1, 4))]
    rows = grouped_aggregate_rows(g, paths, group, aggs)
    ret = ([f"{names[group[1]]}.{group[0]} AS g"] if group else []) + [
        f"{text.format(v=names[at])} AS a{j}" for j, (text, _, _, at) in enumerate(aggs)]
    return f"MATCH {pattern}{where} RETURN {', '.join(ret)}", rows, None, False


@pytest.mark.parametrize("factorize", ["0", "1"])
@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed", "rewritten"])
def test_generated_path_aggregates_match_a_brute_force_evaluation(placement, factorize, monkeypatch):
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)

    def queries(seed, g):
        rng = random.Random(seed * 104729 + 3)
        node_rng = random.Random(seed * 7927 + 5)
        for i in range(QUERIES_PER_GRAPH):
            form, r = (q_path_aggregate, rng) if i % 2 == 0 else (q_path_node_aggregate, node_rng)
            yield form(r, g)

    check_generated(f"gpa{placement}{factorize}", placement, queries)


def q_trail_count(rng, g):
    """Counts over three hops (now and then four) that mostly share a type and go either way, with
    few labels and filters, so that paths through self-loops, two-cycles and parallel edges of two
    types are many: none of them walks a relationship twice."""
    hops = rng.choice([3, 3, 3, 4])
    names = ["a", "b", "c", "d", "e"][: hops + 1]
    labels = [rng.choice([[], [], [], ["A"], ["B"]]) for _ in names]
    types = [rng.choice([["R"], ["R"], ["S"], ["R", "S"], []]) for _ in range(hops)]
    dirs = [rng.choice(["out", "out", "in", "in", "both"]) for _ in range(hops)]
    texts, tests = chain_node_filters(rng, names) if rng.random() < 0.3 else ([], [lambda p: True] * len(names))
    paths = chain_paths(g, labels, types, dirs, tests)
    pattern = f"({names[0]}{lab_text(labels[0])})" + "".join(
        f"{rel_text(types[i], dirs[i])}({names[i + 1]}{lab_text(labels[i + 1])})" for i in range(hops))
    where = f" WHERE {' AND '.join(f'({t})' for t in texts)}" if texts else ""
    return f"MATCH {pattern}{where} RETURN count(*) AS n", [{"n": len(paths)}], None, False


@pytest.mark.parametrize("factorize", ["0", "1"])
@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed", "rewritten"])
def test_generated_trail_counts_match_a_brute_force_evaluation(placement, factorize, monkeypatch):
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)
    check_generated(f"gtc{placement}{factorize}", placement, form_queries(q_trail_count, 6007, 17))


def q_ranged_aggregate(rng, g):
    """Aggregates over a ranged hop beside a single one (either first), typed or not, either way or
    both, grouped by one node's property or not: the trails walk no relationship twice, the single
    one included, and the nodes they pass may carry any label."""
    names = ["a", "b", "c"]
    labels = [rng.choice([["A"], ["B"], ["A", "B"], []]) for _ in names]
    t1, t2 = rng.choice([["R"], ["S"], ["R", "S"], []]), rng.choice([["R"], ["S"], ["R", "S"], [], []])
    d1, d2 = rng.choice(["out", "out", "in", "both"]), rng.choice(["out", "out", "in", "both"])
    lo, hi = rng.choice([(1, 1), (1, 2), (1, 2), (2, 2), (2, 3), (1, 3)])
    ranged_first = rng.random() < 0.3
    texts, tests = chain_node_filters(rng, names)

    def ok(i, at):
        return g.has_labels(i, labels[at]) and tests[at](g.props[i]) is True

    members = []
    for a in (a for a in range(len(g.nodes)) if ok(a, 0)):
        if ranged_first:
            for b, path in g.trails(a, t1, d1, lo, hi):
                if ok(b, 1):
                    members += [(a, b, c) for key, c in g.steps(b, t2, d2) if key not in path and ok(c, 2)]
        else:
            for key, b in g.steps(a, t1, d1):
                if ok(b, 1):
                    members += [(a, b, c) for c, _ in g.trails(b, t2, d2, lo, hi, used=(key,)) if ok(c, 2)]
    span = f"*{lo}..{hi}"
    pattern = (f"(a{lab_text(labels[0])}){rel_text(t1, d1, '', span if ranged_first else '')}"
               f"(b{lab_text(labels[1])}){rel_text(t2, d2, '', '' if ranged_first else span)}(c{lab_text(labels[2])})")
    where = f" WHERE {' AND '.join(f'({t})' for t in texts)}" if texts else ""
    group = rng.choice([None, ("name", rng.randrange(3)), ("k", rng.randrange(3))])
    aggs = [(text, prop, fn, rng.randrange(3)) for text, prop, fn in rng.sample(NODE_AGGS, rng.randrange(1, 4))]
    rows = grouped_aggregate_rows(g, members, group, aggs)
    ret = ([f"{names[group[1]]}.{group[0]} AS g"] if group else []) + [
        f"{text.format(v=names[at])} AS a{j}" for j, (text, _, _, at) in enumerate(aggs)]
    return f"MATCH {pattern}{where} RETURN {', '.join(ret)}", rows, None, False


@pytest.mark.parametrize("factorize", ["0", "1"])
@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed", "rewritten"])
def test_generated_ranged_path_aggregates_match_a_brute_force_evaluation(placement, factorize, monkeypatch):
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)
    check_generated(f"gra{placement}{factorize}", placement, form_queries(q_ranged_aggregate, 7933, 11))


@pytest.mark.parametrize("factorize", ["0", "1"])
@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed", "rewritten"])
def test_generated_collects_keep_row_order(placement, factorize, monkeypatch):
    """collect over a chain, grouped or not, lists its values in the order of the rows the pattern
    gives: the same query with a path variable (walked row by row) answers alike, order included."""
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)
    for seed in range(SEED_BASE, SEED_BASE + SEEDS):
        nodes, edges = make_graph(seed)
        client = korvel.Client(f"memory://gco{placement}{factorize}{seed}")
        load(client, nodes, edges, placement)
        rng = random.Random(seed * 6151 + 13)
        for _ in range(QUERIES_PER_GRAPH):
            hops = rng.choice([1, 2, 2, 3])
            names = ["a", "b", "c", "d"][: hops + 1]
            labels = [rng.choice([["A"], ["B"], ["A", "B"], []]) for _ in names]
            ranged = rng.randrange(hops) if rng.random() < 0.4 else None
            rels = [rel_text(rng.choice([["R"], ["S"], ["R", "S"], []]), rng.choice(["out", "out", "in", "both"]), "",
                             rng.choice(["*1..2", "*2..2", "*1..1"]) if h == ranged else "") for h in range(hops)]
            pattern = f"({names[0]}{lab_text(labels[0])})" + "".join(
                f"{rels[h]}({names[h + 1]}{lab_text(labels[h + 1])})" for h in range(hops))
            texts, _ = chain_node_filters(rng, names)
            where = f" WHERE {' AND '.join(f'({t})' for t in texts)}" if texts else ""
            group = f"{rng.choice(names)}.{rng.choice(['name', 'k'])} AS g, " if rng.random() < 0.7 else ""
            ret = f"RETURN {group}collect({rng.choice(names)}.name) AS xs, collect({rng.choice(names)}.k) AS ks"
            query = f"MATCH {pattern}{where} {ret}"
            walked = f"MATCH p = {pattern}{where} {ret}"
            assert client.cypher(query).rows() == client.cypher(walked).rows(), f"seed {seed} ({placement}): {query}"


# Aggregates that keep their value over a product of independent patterns, or multiply with it.
PRODUCT_AGGS = NODE_AGGS[:4] + NODE_AGGS[6:] + [
    ("count(DISTINCT {v}.k)", "k", lambda vals: len({v for v in vals if v is not None})),
]


def q_product_aggregate(rng, g):
    """Aggregates over a cartesian product of two or three node patterns (one of them now and then a
    hop), each filtered on its own, grouped by a property of one of them (or not); a label no node
    has empties the product."""
    sides = []  # per side: its pattern text, its variables and the tuples of node positions it matches
    names = iter("abcdef")
    for _ in range(rng.choice([2, 2, 3])):
        labels = rng.choice([["A"], ["B"], ["A", "B"], [], ["A"], ["C"]])
        # One hop at most: two would walk distinct relationships, which ties the sides together.
        if rng.random() < 0.25 and all(len(vs) == 1 for _, vs, _, _ in sides):
            v, w = next(names), next(names)
            types, direction = rng.choice([["R"], ["S"]]), rng.choice(["out", "in"])
            texts, tests = chain_node_filters(rng, [v, w])
            other = rng.choice([["A"], ["B"], []])
            members = chain_paths(g, [labels, other], [types], [direction], tests)
            sides.append((f"({v}{lab_text(labels)}){rel_text(types, direction)}({w}{lab_text(other)})", [v, w],
                          texts, members))
        else:
            v = next(names)
            texts, tests = chain_node_filters(rng, [v])
            members = [[i] for i in range(len(g.nodes)) if g.has_labels(i, labels) and tests[0](g.props[i]) is True]
            sides.append((f"({v}{lab_text(labels)})", [v], texts, members))
    variables = [v for _, vs, _, _ in sides for v in vs]
    rows_of = [tuple(x for m in combo for x in m) for combo in itertools.product(*(m for *_, m in sides))]
    group = rng.choice([None, ("name", rng.choice(variables)), ("k", rng.choice(variables))])
    aggs = [(text, prop, fn, rng.choice(variables)) for text, prop, fn in rng.sample(PRODUCT_AGGS, rng.randrange(1, 4))]
    rows = grouped_aggregate_rows(g, rows_of, group and (group[0], variables.index(group[1])),
                                  [(text, prop, fn, variables.index(v)) for text, prop, fn, v in aggs])
    texts = [t for _, _, ts, _ in sides for t in ts]
    where = f" WHERE {' AND '.join(f'({t})' for t in texts)}" if texts else ""
    ret = ([f"{group[1]}.{group[0]} AS g"] if group else []) + [
        f"{text.format(v=v)} AS a{j}" for j, (text, _, _, v) in enumerate(aggs)]
    return f"MATCH {', '.join(p for p, *_ in sides)}{where} RETURN {', '.join(ret)}", rows, None, False


@pytest.mark.parametrize("factorize", ["0", "1"])
@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed", "rewritten"])
def test_generated_product_aggregates_match_a_brute_force_evaluation(placement, factorize, monkeypatch):
    monkeypatch.setenv("KORVEL_FACTORIZE", factorize)
    check_generated(f"gpr{placement}{factorize}", placement, form_queries(q_product_aggregate, 15485863, 7))


def path_count(g, a, b, types, direction):
    """Number of shortest trails from a to b counted by relationship, with their hop count."""
    dg = nx.MultiDiGraph()
    dg.add_nodes_from(range(len(g.nodes)))
    for (t, s, d), _ in g.edges:
        if not types or t in types:
            if direction == "out":
                dg.add_edge(s, d)
            elif direction == "in":
                dg.add_edge(d, s)
            else:
                dg.add_edge(s, d)
                if s != d:
                    dg.add_edge(d, s)
    if not nx.has_path(dg, a, b):
        return None, 0
    total = 0
    for nodes in nx.all_shortest_paths(dg, a, b):
        total += math.prod(dg.number_of_edges(u, v) for u, v in itertools.pairwise(nodes))
    return nx.shortest_path_length(dg, a, b), total


@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed", "rewritten"])
def test_shortest_paths_match_networkx(placement):
    for seed in range(SEED_BASE, SEED_BASE + SEEDS):
        nodes, edges = make_graph(seed)
        g = G(nodes, edges)
        client = korvel.Client(f"memory://gsp{placement}{seed}")
        load(client, nodes, edges, placement)
        rng = random.Random(seed)
        for _ in range(6):
            a, b = rng.sample(range(len(nodes)), 2)
            types, direction = gen_types(rng), rng.choice(["out", "in", "both"])
            hops, count = path_count(g, a, b, types, direction)
            params = {"a": g.props[a]["name"], "b": g.props[b]["name"]}
            rel = rel_text(types, direction, "", "*..20")
            one = f"MATCH (a {{name: $a}}), (b {{name: $b}}) MATCH p = shortestPath((a){rel}(b)) RETURN length(p) AS n"
            every = (f"MATCH (a {{name: $a}}), (b {{name: $b}}) MATCH p = allShortestPaths((a){rel}(b)) "
                     "RETURN length(p) AS n")
            where = f"seed {seed} ({placement}) {a}->{b} {types} {direction}"
            assert client.cypher(one, params).rows() == ([] if hops is None else [{"n": hops}]), where
            assert client.cypher(every, params).rows() == [{"n": hops}] * count, where
