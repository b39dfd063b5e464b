"""Random read queries for the differential test (test_general_only_differential.py), in the shapes
the specialised roads take (label scans with WHERE and ORDER BY ... LIMIT, aggregates over a label,
over chains of typed hops and over cartesian products, EXISTS semi joins, counts of edges by type,
joins on ids) and general ones (OPTIONAL MATCH, WITH, DISTINCT, UNWIND), with `_id`, `n[key]` and
relationship properties in every position an expression takes.

A Query says how its rows compare: as a multiset, as a list (its ORDER BY is total: it ends with a
key unique per row), and which columns hold float sums or averages (compared with a tolerance). A
few simple shapes also carry `expect`, their rows computed from the Python model of the graph, which
catches a fault that every road shares."""

import collections
import dataclasses
import typing

from differential_graph import KEYS, LABELS, TEXTS, TYPES, rand_float

OPS = ["=", "<>", "<", "<=", ">", ">="]
HEX = "0123456789abcdef"


@dataclasses.dataclass
class Query:
    text: str
    params: dict
    ordered: bool = False  # rows compare as a list, else as a multiset
    ties: tuple = ()  # for an order that is not total: the columns it orders by (ties compare as multisets)
    loose: frozenset = frozenset()  # columns of float sums and averages
    expect: typing.Optional[typing.Callable] = None  # model -> the rows, for the brute-force check
    family: str = ""


def compare(a, op, b):
    """Cypher's comparison of two integers or two texts, null when either is null."""
    if a is None or b is None:
        return None
    return {"=": a == b, "<>": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def both(x, y):
    if x is False or y is False:
        return False
    return None if x is None or y is None else True


def either(x, y):
    if x is True or y is True:
        return True
    return None if x is None or y is None else False


def negate(x):
    return None if x is None else not x


class QueryGen:
    def __init__(self, rng, model, big):
        self.rng = rng
        self.model = model
        self.big = big  # a graph with a label of more than a thousand nodes: products stay small

    # Pieces.
    def label(self, none_share=0.0):
        if self.rng.random() < none_share:
            return None
        return self.rng.choices(LABELS, weights=[5, 3, 2, 1])[0]

    def some_ids(self, label=None, n=3):
        pool = self.model.with_label(label) if label else list(self.model.nodes)
        picked = [self.rng.choice(pool) for _ in range(min(n, len(pool)))] if pool else []
        return picked + [self.rng.choice(TEXTS)]  # and one text that is no id

    def one_id(self, label=None):
        pool = self.model.with_label(label) if label else list(self.model.nodes)
        return self.rng.choice(pool) if pool else "00000000-0000-4000-8000-000000000000"

    def id_bound(self):
        """A literal that `_id` is compared with: a prefix of ids, or a whole id."""
        if self.rng.random() < 0.3:
            return self.one_id()
        return "".join(self.rng.choice(HEX) for _ in range(self.rng.randint(1, 2)))

    def value(self, v, params, numeric=False):
        """An expression reading node `v`."""
        rng = self.rng
        if numeric:
            key = rng.choice(["i", "g", "f", "big"])
            params.setdefault("kn", key)
            return rng.choice([f"{v}.i", f"{v}.g", f"{v}.f", f"{v}.big", f"{v}.m", f"{v}[$kn]", f"{v}['i']",
                               f"{v}.i * 2", f"{v}.f + {v}.g", f"{v}.i"])
        params.setdefault("k", rng.choice(KEYS))
        return rng.choice([f"{v}.i", f"{v}.f", f"{v}.s", f"{v}.b", f"{v}.g", f"{v}.big", f"{v}.m", f"{v}._id",
                           f"{v}._id", f"id({v})", f"{v}[$k]", f"{v}['g']", f"{v}['_id']", f"{v}[{v}.k]",
                           f"{v}.other", f"{v}.l", f"{v}.nope", f"toString({v}.i)", f"{v}.i + {v}.g",
                           f"size({v}.s)", f"{v}.i", f"{v}.m * 2"])  # the last fails on some nodes

    def atom(self, v, params, id_share=0.3):
        """A test of node `v`: of its id (`id_share` of them) or of its properties and labels."""
        rng = self.rng
        op = rng.choice(OPS)
        params.setdefault("k", rng.choice(KEYS))
        pid = f"id_{v}"
        of_id = [
            lambda: f"{v}._id {op} '{self.id_bound()}'",
            lambda: params.setdefault(f"b_{v}", self.id_bound()) and f"{v}._id {op} $b_{v}",
            lambda: params.setdefault(pid, self.one_id()) and f"{v}._id = ${pid}",
            lambda: params.setdefault(f"ids_{v}", self.some_ids()) and f"{v}._id IN $ids_{v}",
            lambda: f"id({v}) IN ['{self.one_id()}', '{self.one_id()}']",
            lambda: f"{v}['_id'] {op} '{self.id_bound()}'",
            lambda: f"{v}._id IS {rng.choice(['', 'NOT '])}NULL",
            lambda: f"id({v}) = '{self.id_bound()}'",  # a whole id, or a text that is no id
        ]
        of_properties = [
            lambda: f"{v}.i {op} {rng.randint(-3, 15)}",
            lambda: f"{v}.f {op} {rand_float(rng)}",
            lambda: f"{v}.s {op} '{rng.choice(TEXTS)}'",
            lambda: f"{v}.s STARTS WITH 'a'",
            lambda: f"{v}.g IN [0, 2]",
            lambda: f"{v}.i IN [1, 2, 3, 4, 5]",
            lambda: f"{v}.{rng.choice(['i', 'f', 's', 'm', 'big', 'other'])} IS NULL",
            lambda: f"{v}.{rng.choice(['i', 'f', 's', 'm', 'big', 'other'])} IS NOT NULL",
            lambda: f"{v}[$k] IS NOT NULL",
            lambda: f"{v}[$k] {op} {rng.randint(0, 9)}",
            lambda: f"{v}['i'] {op} {rng.randint(0, 9)}",
            lambda: f"{v}.b",
            lambda: f"{v}.b = false",
            lambda: f"{v}.m * 2 >= 1",  # fails on a text, a boolean or a list
            lambda: f"{v}.big > 4611686018427387900",
            lambda: f"({v}:{self.label()})",  # bare, `(v:L OR ...)` is read as a pattern
            lambda: params.setdefault(pid, self.one_id()) and f"{v}.other = ${pid}",
            lambda: f"{v}[{v}.k] IS NULL",
        ]
        return rng.choice(of_id if rng.random() < id_share else of_properties)()

    def predicate(self, v, params, depth=0, id_share=0.3):
        rng = self.rng
        roll = rng.random()
        if depth < 1 and roll < 0.15:
            return f"NOT ({self.predicate(v, params, depth + 1, id_share)})"
        if depth < 1 and roll < 0.35:
            return f"{self.atom(v, params, id_share)} AND {self.atom(v, params, id_share)}"
        if depth < 1 and roll < 0.45:
            return f"({self.atom(v, params, id_share)} OR {self.atom(v, params, id_share)})"
        return self.atom(v, params, id_share)

    def where(self, names, params, share=0.7, fail_share=0.15):
        parts = [self.predicate(v, params) for v in names if self.rng.random() < share]
        if parts and self.rng.random() < fail_share:
            # A conjunct that fails on some rows, before or after the others.
            failing = f"{self.rng.choice(names)}.m * 2 >= 1"
            parts = [failing] + parts if self.rng.random() < 0.5 else parts + [failing]
        return f" WHERE {' AND '.join(parts)}" if parts else ""

    def aggregates(self, names, params, loose):
        """One to three aggregates, each over one of `names`."""
        rng = self.rng
        out = []
        for n in range(rng.randint(1, 3)):
            v = rng.choice(names)
            alias = f"a{n}"
            kind = rng.choice(["count*", "countv", "count", "count", "sum", "avg", "min", "max", "collect",
                               "countd", "mind", "sumd"])
            if kind == "count*":
                out.append(f"count(*) AS {alias}")
            elif kind == "countv":
                out.append(f"count({v}) AS {alias}")
            elif kind == "count":
                out.append(f"count({rng.choice([f'{v}._id', self.value(v, params)])}) AS {alias}")
            elif kind in ("sum", "avg", "sumd"):
                distinct = "DISTINCT " if kind == "sumd" else ""
                out.append(f"{'avg' if kind == 'avg' else 'sum'}({distinct}{self.value(v, params, numeric=True)}) "
                           f"AS {alias}")
                loose.add(alias)
            elif kind in ("min", "max"):
                out.append(f"{kind}({self.value(v, params)}) AS {alias}")
            elif kind == "mind":
                out.append(f"{rng.choice(['min', 'max'])}({v}._id) AS {alias}")
            elif kind == "collect":
                out.append(f"collect({self.value(v, params)}) AS {alias}")
            else:
                out.append(f"count(DISTINCT {self.value(v, params)}) AS {alias}")
        return out

    def grouped(self, match, names, params, group_names=None):
        """RETURN [a group key over one node,] aggregates, ordered by the key (unique per row) or not."""
        rng = self.rng
        loose = set()
        aggs = self.aggregates(names, params, loose)
        keys = []
        if rng.random() < 0.6:
            g = rng.choice(group_names or names)
            keys = [rng.choice([g, f"{g}._id", f"{g}._id", self.value(g, params)]) + " AS g"]
        text = f"{match} RETURN {', '.join(keys + aggs)}"
        ordered = False
        if keys and rng.random() < 0.5:
            text += f" ORDER BY g {rng.choice(['', 'DESC'])}".rstrip()
            ordered = True  # groups differ in g, but 1 and 1.0 order as equals
            if rng.random() < 0.4:
                text += f" LIMIT {rng.choice([0, 1, 3])}"
        return Query(text, params, ordered=ordered, ties=("g",) if ordered else (), loose=frozenset(loose))

    # Families.
    def label_rows(self):
        rng = self.rng
        params = {}
        label = self.label(0.1)
        pattern = f"(n:{label})" if label else "(n)"
        items = [f"{self.value('n', params)} AS c{i}" for i in range(rng.randint(1, 3))]
        text = f"MATCH {pattern}{self.where(['n'], params, 0.8)} RETURN {', '.join(items)}"
        if rng.random() < 0.6:
            # Some keys fail on some nodes: under LIMIT 0 no key is evaluated.
            keys = [f"{self.value('n', params) if rng.random() < 0.85 else 'n.m * 2'} {rng.choice(['', 'DESC'])}"
                    .rstrip() for _ in range(rng.randint(0, 2))]
            keys.append(f"n._id {rng.choice(['', 'DESC'])}".rstrip())
            text += f" ORDER BY {', '.join(keys)}"
            if rng.random() < 0.3:
                text += f" SKIP {rng.randint(0, 4)}"
            if rng.random() < 0.8:
                text += f" LIMIT {rng.choice([0, 1, 2, 5, 20])}"
            return Query(text, params, ordered=True)
        return Query(text, params)

    def label_aggregate(self):
        params = {}
        label = self.label(0.1)
        pattern = f"(n:{label})" if label else "(n)"
        return self.grouped(f"MATCH {pattern}{self.where(['n'], params)}", ["n"], params)

    def chain(self):
        """A chain of one to three hops, typed (sometimes several types, none, or a short range),
        directed, between nodes labelled mostly."""
        rng = self.rng
        hops = rng.choice([1, 1, 2, 2, 3]) if not self.big else rng.choice([1, 1, 2])
        names = [f"v{i}" for i in range(hops + 1)]
        text = f"({names[0]}:{self.label()})"
        rels = []
        for h in range(hops):
            label = self.label(0.2)
            roll = rng.random()
            types = rng.choice(TYPES)
            if roll < 0.1:
                types = f"{rng.choice(TYPES)}|{rng.choice(TYPES)}"
            elif roll < 0.15 and hops == 1:
                types = ""
            rel = f"r{h}" if rng.random() < 0.3 else ""
            if rel:
                rels.append(rel)
            spec = f"{rel}:{types}" if types else rel
            if roll > 0.93 and not rel and not self.big:
                spec += rng.choice(["*1..2", "*2..3", "*0..1"])
            body = f"[{spec}]"
            node = f"({names[h + 1]}:{label})" if label else f"({names[h + 1]})"
            text += (f"-{body}->" if rng.random() < 0.7 else f"<-{body}-") + node
        return text, names, rels

    def chain_aggregate(self):
        rng = self.rng
        params = {}
        pattern, names, rels = self.chain()
        if rng.random() < 0.1:
            # A branch off the chain.
            pattern += f", ({rng.choice(names)})-[:{rng.choice(TYPES)}]->(x:{self.label()})"
        where = self.where(names, params, 0.4, fail_share=0.3)
        if rels and rng.random() < 0.5:
            test = f"{rels[0]}.w > {rng.randint(0, 8)}"
            where = f"{where} AND {test}" if where else f" WHERE {test}"
        q = self.grouped(f"MATCH {pattern}{where}", names, params)
        if rels and rng.random() < 0.3:
            r = rels[0]
            q.text = q.text.replace(" RETURN ", f" RETURN count({r}) AS cr, sum({r}.w) AS sw, ", 1)
        return q

    def product_aggregate(self):
        rng = self.rng
        params = {}
        sizes = self.model.label_sizes()
        labels = [self.label() for _ in range(rng.choice([2, 2, 3]))]
        total = 1
        for label in labels:
            total *= max(1, sizes[label])
        if total > 60000:
            labels = [label for label in LABELS if sizes[label] < 300][:2] or ["D", "D"]
        names = [f"p{i}" for i in range(len(labels))]
        match = "MATCH " + ", ".join(f"({v}:{label})" for v, label in zip(names, labels))
        return self.grouped(match + self.where(names, params, 0.5), names, params, group_names=names[:1])

    def semi_join(self):
        rng = self.rng
        params = {}
        # On a large graph mostly its large label: the join reads whole edge lists past 1,024 outer rows.
        label = "A" if self.big and rng.random() < 0.7 else self.label()
        t, target = rng.choice(TYPES), self.label(0.4)
        arrow = rng.choice(["-[:{t}]->", "<-[:{t}]-", "-[:{t}]-"]).format(t=t)
        node = f"(:{target})" if target else "()"
        form = rng.random()
        if form < 0.3:
            test = f"EXISTS {{ (a){arrow}{node} }}"
        elif form < 0.5:
            test = f"(a){arrow}{node}"
        else:
            tl = target or self.label()
            # A test of the target alone is read once per target node: of its id often.
            test = f"EXISTS {{ MATCH (a){arrow}(b:{tl}) WHERE {self.predicate('b', params, id_share=0.5)} }}"
        if rng.random() < 0.45:
            test = f"NOT {test}"
        extra = self.where(["a"], params, 0.3)
        where = f"{extra} AND {test}" if extra else f" WHERE {test}"
        match = f"MATCH (a:{label}){where}"
        if rng.random() < 0.5:
            return self.grouped(match, ["a"], params)
        return Query(f"{match} RETURN a._id AS id, {self.value('a', params)} AS v", params)

    def edge_count(self):
        rng = self.rng
        t = rng.choice(TYPES + (f"{TYPES[0]}|{TYPES[1]}",))
        pattern = rng.choice([f"()-[r:{t}]->()", f"()<-[r:{t}]-()", f"(a)-[r:{t}]->(b)"])
        ret = rng.choice(["count(r)", "count(*)", "count(r.w)", "sum(r.w)", "min(r._id)", "count(DISTINCT r._id)"])
        return Query(f"MATCH {pattern} RETURN {ret} AS c", {})

    def join(self):
        rng = self.rng
        params = {"k": rng.choice(KEYS)}
        la, lb = self.label(), self.label()
        cond = rng.choice(["a._id = b.other", "b.other = a._id", "id(a) = b.other", "a[$k] = b.other",
                           "a._id = b.other AND a.i < b.i", "a.other = b._id", "a._id = b._id"])
        match = f"MATCH (a:{la}), (b:{lb}) WHERE {cond}"
        if rng.random() < 0.3:
            # A chain joined to another pattern: its probe side runs in parts under an aggregate,
            # a DISTINCT, an ORDER BY ... LIMIT or a plain projection.
            match = f"MATCH (x:{self.label()})-[:{rng.choice(TYPES)}]->(a:{la}), (b:{lb}) WHERE {cond}"
            if rng.random() < 0.3:
                return Query(f"{match} RETURN x._id AS x, a._id AS a, b._id AS b ORDER BY b._id, a._id, x._id "
                             f"LIMIT {rng.choice([1, 5])}", params, ordered=True)
        if rng.random() < 0.5:
            return Query(f"{match} RETURN a._id AS a, b._id AS b, b.i AS i", params)
        return self.grouped(match, ["a", "b"], params)

    def general(self):
        rng = self.rng
        params = {"k": rng.choice(KEYS)}
        la, lb, t = self.label(), self.label(), rng.choice(TYPES)
        v = lambda n: self.value(n, params)  # noqa: E731
        shapes = [
            lambda: Query(f"MATCH (a:{la}) OPTIONAL MATCH (a)-[r:{t}]->(b:{lb}) "
                          f"RETURN a._id AS a, r.w AS w, r._id AS rid, {v('b')} AS b", params),
            lambda: Query(f"MATCH (a:{la}) OPTIONAL MATCH (a)-[:{t}]->(b) RETURN a._id AS a, count(b) AS c", params),
            lambda: self.grouped(f"MATCH (a:{la}) WITH a, {v('a')} AS x{self.where(['a'], params, 0.5)}",
                                 ["a"], params),
            lambda: Query(f"MATCH (a:{la})-[r:{t}]->(b) RETURN DISTINCT {v('b')} AS x", params),
            lambda: Query(f"MATCH (n:{la}) RETURN DISTINCT {v('n')} AS x ORDER BY x", params, ordered=True,
                          ties=("x",)),
            lambda: Query(f"UNWIND $ids AS x MATCH (n:{la}) WHERE n._id = x RETURN x, {v('n')} AS v",
                          {**params, "ids": self.some_ids(la)}),
            lambda: Query(f"UNWIND $ids AS x OPTIONAL MATCH (n:{la} {{_id: x}}) RETURN x, n._id AS id",
                          {**params, "ids": self.some_ids(la)[:-1]}),
            lambda: Query(f"MATCH (a)-[r:{t}]->(b){self.where(['a'], params, 0.3)} "
                          f"RETURN r._id AS id, r.w AS w, r[$k] AS v, r.x AS x, type(r) AS t", params),
            lambda: Query(f"MATCH (a:{la})-[r]->(b) WHERE r.w {rng.choice(OPS)} {rng.randint(0, 9)} "
                          f"RETURN type(r) AS t, count(*) AS c ORDER BY t", params, ordered=True),
            lambda: Query(f"MATCH (n:{la}) WITH n ORDER BY {v('n')}, n._id DESC LIMIT {rng.randint(0, 6)} "
                          f"RETURN n._id AS id", params, ordered=True),
            lambda: Query(f"MATCH (a:{la})-[:{t}]->(b:{lb}) WHERE a._id < b._id RETURN a._id AS a, b._id AS b",
                          params),
            lambda: Query(f"MATCH p = (a:{la})-[:{t}*1..2]->(b) RETURN count(p) AS c, count(DISTINCT b) AS d",
                          params),
            lambda: Query(f"MATCH (a:{la})-[r:{t}]-(b) RETURN a._id AS a, b._id AS b, r.w AS w", params),
            lambda: Query(f"MATCH (a:{la}) RETURN a._id AS id, [(a)-[:{t}]->(b) | b._id] AS l", params),
            lambda: Query(f"MATCH (a:{la}) WHERE a._id IN $ids RETURN a._id AS id ORDER BY id DESC",
                          {**params, "ids": self.some_ids(la)}, ordered=True),
            lambda: Query(f"MATCH (a:{la})-[r:{t}]->(b) WHERE r._id {rng.choice(OPS)} '{self.id_bound()}' "
                          f"RETURN r._id AS id, r.w AS w ORDER BY r._id {rng.choice(['', 'DESC'])} "
                          f"LIMIT {rng.randint(0, 5)}", params, ordered=True),
            # Whole nodes of a label under property tests few of them pass.
            lambda: Query(f"MATCH (n:{la} {{i: $i}}) RETURN n, n._id AS id",
                          {**params, "i": rng.randint(-5, 20)}),
            lambda: Query(f"MATCH (n:{la}) WHERE n.s = $s AND n.i > $i RETURN n",
                          {**params, "s": rng.choice(TEXTS), "i": rng.randint(-5, 10)}),
        ]
        if self.big:
            del shapes[12:14]  # no undirected rows or comprehensions per row on a thousand nodes
        return rng.choice(shapes)()

    def id_value(self, label=None):
        """A value `_id` is compared with by parameter: an id of the label, of any node, another spelling
        of one, a text that is no id, a number, null, a list or a map."""
        rng = self.rng
        one = self.one_id(label)
        return rng.choice([one, one, one, self.one_id(), one.upper(), one.replace("-", ""), "{" + one + "}",
                           rng.choice(TEXTS), rng.randint(0, 9), None, [one], {"id": one}])

    def lookup(self):
        """A chain or a product where one node is named by `_id` or id() with a runtime value, away from
        the first node, in the pattern or its WHERE, or per row of an UNWIND: plans that start at that
        node and walk the chain back."""
        rng = self.rng
        pattern, names, rels = self.chain()
        target = rng.choice(names[1:] if len(names) > 1 and rng.random() < 0.8 else names)
        params = {"x": self.id_value()}
        test = rng.choice([f"{target}._id = $x", f"$x = {target}._id", f"id({target}) = $x"])
        where = self.where(names, params, 0.3)
        where = f"{where} AND {test}" if where else f" WHERE {test}"
        la = self.label()
        shapes = [
            lambda: self.grouped(f"MATCH {pattern}{where}", names, params),
            lambda: Query(f"MATCH {pattern}{where} RETURN {', '.join(f'{v}._id AS {v}' for v in names + rels)}",
                          params),
            lambda: Query(f"UNWIND $xs AS x MATCH (n:{la}) WHERE n._id = x RETURN x, n._id AS id, n.i AS i",
                          {"xs": [self.id_value(la) for _ in range(rng.randint(0, 4))]}),
            lambda: Query(f"UNWIND $rs AS r MATCH (n:{la}) WHERE n._id = r.id RETURN n._id AS id, r.k AS k",
                          {"rs": [{"id": self.id_value(la), "k": k} for k in range(rng.randint(0, 4))]}),
            lambda: Query(f"UNWIND $xs AS x OPTIONAL MATCH (n:{la})-[:{rng.choice(TYPES)}]->(m) WHERE n._id = x "
                          f"RETURN x, count(m) AS c", {"xs": [self.id_value(la) for _ in range(rng.randint(0, 3))]}),
        ]
        return rng.choice(shapes)()

    def cycle(self):
        """A cyclic pattern: a multiway join, or a chain of expansions whose last hop closes it."""
        rng = self.rng
        params = {}
        n = rng.choice([3, 3, 4]) if not self.big else 3
        names = [f"c{i}" for i in range(n)]
        text = "".join(f"({v}:{self.label()})-[:{rng.choice(TYPES)}]->" for v in names) + f"({names[0]})"
        match = f"MATCH {text}{self.where(names, params, 0.3)}"
        if rng.random() < 0.5:
            return Query(f"{match} RETURN {', '.join(f'{v}._id AS {v}' for v in names)}", params)
        return self.grouped(match, names, params)

    def procedure(self):
        """Aggregates straight over a procedure's rows (folded as the procedure streams them)."""
        rng = self.rng
        label = self.label()
        options = rng.choice(["", f"{{labels: ['{label}']}}", f"{{edge_types: ['{rng.choice(TYPES)}']}}"])
        call, loose = rng.choice([
            (f"CALL algo.degree({options}) YIELD node_id, degree, out_degree RETURN out_degree AS g, count(*) AS a0, "
             f"sum(degree) AS a1, max(node_id._id) AS a2, collect(id(node_id)) AS a3", ()),
            (f"CALL algo.degree({options}) YIELD node_id, degree RETURN count(*) AS a0, min(node_id._id) AS a1, "
             f"count(DISTINCT degree) AS a2", ()),
            (f"CALL algo.wcc({options}) YIELD node_id, component RETURN count(DISTINCT component) AS a0, "
             f"count(node_id._id) AS a1", ()),
            (f"CALL algo.pagerank({options}) YIELD node_id, score RETURN count(*) AS a0, sum(score) AS a1, "
             f"max(node_id._id) AS a2", ("a1",)),
        ])
        return Query(call, {}, loose=frozenset(loose))

    FAMILIES = [("label_rows", 5), ("label_aggregate", 4), ("chain_aggregate", 6), ("product_aggregate", 3),
                ("semi_join", 4), ("edge_count", 1), ("join", 2), ("general", 4), ("reference", 4), ("cycle", 1.5),
                ("procedure", 0.7), ("lookup", 3)]

    def next(self):
        names = [f for f, _ in self.FAMILIES]
        # Few queries run on a large graph: more of them are semi joins (whose strategy changes there)
        # and checked against the model.
        weights = [w * 2 if self.big and f in ("reference", "semi_join") else w for f, w in self.FAMILIES]
        family = self.rng.choices(names, weights=weights)[0]
        q = getattr(self, family)()
        q.family = family
        return q

    # The brute-force reference: simple shapes whose rows the model gives.
    def ref_atom(self, v, params):
        """(text, test of a node's (id, props))"""
        rng = self.rng
        op = rng.choice(OPS)
        kind = rng.randrange(8)
        if kind == 0:
            bound = self.id_bound()
            return f"{v}._id {op} '{bound}'", lambda i, p: compare(i, op, bound)
        name = f"r{len(params)}"  # each atom its own parameter
        if kind == 1:
            node = self.one_id()
            params[name] = node
            return f"{v}._id = ${name}", lambda i, p: i == node
        if kind == 2:
            ids = self.some_ids()
            params[name] = ids
            return f"{v}._id IN ${name}", lambda i, p: i in ids
        if kind == 3:
            c = rng.randint(-3, 15)
            return f"{v}.i {op} {c}", lambda i, p: compare(p.get("i"), op, c)
        if kind == 4:
            c = rng.randint(-3, 15)
            params["ki"] = "i"
            return f"{v}[$ki] {op} {c}", lambda i, p: compare(p.get("i"), op, c)
        if kind == 5:
            s = rng.choice(TEXTS)
            return f"{v}.s {op} '{s}'", lambda i, p: compare(p.get("s"), op, s)
        if kind == 6:
            return f"{v}.g IS NULL", lambda i, p: p.get("g") is None
        bound = rng.choice(HEX)
        return f"{v}['_id'] {op} '{bound}'", lambda i, p: compare(i, op, bound)

    def ref_predicate(self, v, params):
        rng = self.rng
        text, test = self.ref_atom(v, params)
        roll = rng.random()
        if roll < 0.2:
            return f"NOT ({text})", lambda i, p: negate(test(i, p))
        if roll < 0.4:
            t2, f2 = self.ref_predicate(v, params)
            return f"{text} AND {t2}", lambda i, p: both(test(i, p), f2(i, p))
        if roll < 0.5:
            t2, f2 = self.ref_predicate(v, params)
            return f"({text} OR {t2})", lambda i, p: either(test(i, p), f2(i, p))
        return text, test

    def reference(self):
        rng = self.rng
        params = {}
        la, lb, t = self.label(), self.label(), rng.choice(TYPES)
        pa, fa = self.ref_predicate("a", params)
        pb, fb = self.ref_predicate("b", params)
        m = self.model

        def passing(label, test):
            return [i for i in m.with_label(label) if test(i, m.nodes[i][1]) is True]

        def hops(model):
            return [(s, d) for (_, s, d, _) in model.live_edges(t)
                    if la in model.nodes[s][0] and lb in model.nodes[d][0]]

        limit = rng.randint(0, 4)
        desc = rng.random() < 0.5
        params["ki"] = "i"
        shapes = [
            (f"MATCH (a:{la}) WHERE {pa} RETURN a._id AS id, a.i AS i, a[$ki] AS k",
             lambda: [{"id": i, "i": m.nodes[i][1].get("i"), "k": m.nodes[i][1].get("i")}
                      for i in passing(la, fa)], False),
            (f"MATCH (a:{la}) WHERE {pa} RETURN count(*) AS c, count(a._id) AS d",
             lambda: [{"c": len(passing(la, fa)), "d": len(passing(la, fa))}], False),
            (f"MATCH (a:{la}) WHERE {pa} RETURN a._id AS id ORDER BY a._id {'DESC' if desc else ''} LIMIT {limit}",
             lambda: [{"id": i} for i in sorted(passing(la, fa), reverse=desc)[:limit]], True),
            (f"MATCH (a:{la})-[:{t}]->(b:{lb}) RETURN count(*) AS c",
             lambda: [{"c": len(hops(m))}], False),
            (f"MATCH (a:{la})-[:{t}]->(b:{lb}) WHERE {pa} RETURN b._id AS g, count(a) AS c",
             lambda: [{"g": g, "c": c} for g, c in collections.Counter(
                 d for s, d in hops(m) if fa(s, m.nodes[s][1]) is True).items()], False),
            (f"MATCH (a:{la})-[:{t}]->(b:{lb}) RETURN a._id AS g, count(b._id) AS c",
             lambda: [{"g": g, "c": c} for g, c in collections.Counter(s for s, _ in hops(m)).items()], False),
            (f"MATCH ()-[r:{t}]->() RETURN count(r) AS c", lambda: [{"c": len(m.live_edges(t))}], False),
            (f"MATCH (a:{la}) OPTIONAL MATCH (a)-[:{t}]->(b:{lb}) RETURN a._id AS a, b._id AS b",
             lambda: [{"a": a, "b": b} for a in m.with_label(la)
                      for b in ([d for s, d in hops(m) if s == a] or [None])], False),
            (f"MATCH (b:{lb}) OPTIONAL MATCH (a:{la})-[:{t}]->(b) RETURN b._id AS b, count(a) AS c",
             lambda: [{"b": b, "c": sum(1 for _, d in hops(m) if d == b)} for b in m.with_label(lb)], False),
            (f"MATCH (a:{la}), (b:{lb}) WHERE {pa} AND {pb} RETURN count(*) AS c",
             lambda: [{"c": len(passing(la, fa)) * len(passing(lb, fb))}], False),
            (f"MATCH (a:{la}) WHERE EXISTS {{ (a)-[:{t}]->(:{lb}) }} RETURN a._id AS id",
             lambda: [{"id": i} for i in sorted({s for s, _ in hops(m)})], False),
            (f"MATCH (a:{la}) WHERE NOT EXISTS {{ (a)-[:{t}]->(:{lb}) }} RETURN count(*) AS c",
             lambda: [{"c": len(set(m.with_label(la)) - {s for s, _ in hops(m)})}], False),
            (f"MATCH (a:{la}) WHERE {'NOT ' if desc else ''}EXISTS {{ MATCH (a)-[:{t}]->(b:{lb}) WHERE {pb} }} "
             f"RETURN count(*) AS c",
             lambda: [{"c": sum(1 for a in m.with_label(la) if (a in {s for s, d in hops(m)
                                                                     if fb(d, m.nodes[d][1]) is True}) != desc)}],
             False),
            (f"MATCH (a:{la}), (b:{lb}) WHERE a._id = b.other RETURN count(*) AS c",
             lambda: [{"c": sum(1 for b in m.with_label(lb) if la in m.nodes.get(m.nodes[b][1].get("other"),
                                                                                    ((), {}))[0])}], False),
        ]
        text, expect, ordered = rng.choice(shapes)
        return Query(text, params, ordered=ordered, expect=expect)
