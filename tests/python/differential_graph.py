"""Random graphs for the differential test (test_general_only_differential.py): a Python model of
the graph, the random graph built into a client through the staging methods and Cypher, and random
write steps applied to both. After each write step the model is checked against what the client
reads back (`MATCH (n) RETURN n` and `scan_edge_type`), so a write that stores something else is
caught too; the model is then taken from the client, so one such fault does not spread.

The model keeps what the client stores: an edge is keyed by (type, source, target), so edges of
one type between two nodes are one edge and parallel edges differ by type; a node deleted without
DETACH (tombstone_node) leaves its stored edges, which count again once the node is back."""

import collections
import dataclasses
import os
import struct
import uuid

import korvel

LABELS = ("A", "B", "C", "D")
TYPES = ("R", "S", "T")
# Label sets of new nodes, often one label, some several, some none.
LABEL_SETS = [("A",), ("A",), ("B",), ("B",), ("C",), ("A", "B"), ("B", "C"), ("A", "C", "D"), ("D",), ()]
TEXTS = ["a", "ab", "abc", "b", "B", "ba", "", "zz", "é", "10", "2.5", "a b"]
# Names that `n[n.k]` reads: stored properties, one no node has, and the id.
KEYS = ["i", "s", "f", "g", "zz", "_id"]
BIG = 2**62


def new_id(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def rand_float(rng):
    # Never a whole number: 1 and 1.0 order as equals but are distinct values, which would make an
    # ORDER BY over them less than total.
    v = round(rng.uniform(-40, 40), 2)
    return v + 0.25 if v == int(v) else v


def rand_big(rng):
    return rng.choice([BIG + rng.randint(-3, 3), -BIG - rng.randint(0, 3), 2**63 - 1 - rng.randint(0, 2)])


def rand_mixed(rng, cypher):
    """A value of the property `m`, whose kind varies from node to node."""
    kind = rng.randrange(7 if cypher else 6)
    return [
        lambda: rng.randint(-3, 9),
        lambda: rand_float(rng),
        lambda: rng.choice(TEXTS),
        lambda: rng.random() < 0.5,
        lambda: None,
        lambda: [rng.randint(0, 3) for _ in range(rng.randint(1, 3))],  # a vector when staged
        lambda: [rng.randint(0, 3), rng.choice(TEXTS), None],  # a list of mixed kinds (Cypher only)
    ][kind]()


def node_props(rng, ids, cypher=False):
    """Properties of a new node: `i` and `g` stay integers (or missing) and `s` text through every
    write, so the brute-force reference can evaluate tests of them."""
    p = {}
    maybe = lambda share: rng.random() < share  # noqa: E731
    if maybe(0.85):
        p["i"] = rng.randint(-5, 20) if maybe(0.93) else None
    if maybe(0.8):
        p["g"] = rng.randint(0, 3)
    if maybe(0.7):
        p["f"] = rand_float(rng)
    if maybe(0.75):
        p["s"] = rng.choice(TEXTS)
    if maybe(0.5):
        p["b"] = maybe(0.5)
    if maybe(0.4):
        p["big"] = rand_big(rng)
    if maybe(0.6):
        p["m"] = rand_mixed(rng, cypher)
    if maybe(0.3) and not cypher:
        p["l"] = [rng.randint(-2, 5) for _ in range(rng.randint(1, 3))]
    if maybe(0.5) and ids:
        p["other"] = rng.choice(ids)
    if maybe(0.6):
        p["k"] = rng.choice(KEYS)
    return p


def edge_props(rng):
    p = {}
    if rng.random() < 0.8:
        p["w"] = rng.randint(0, 9) if rng.random() < 0.9 else None
    if rng.random() < 0.5:
        p["x"] = rand_float(rng)
    if rng.random() < 0.4:
        p["s"] = rng.choice(TEXTS)
    if rng.random() < 0.2:
        p["big"] = rand_big(rng)
    return p


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def stored(value, staged):
    """A property value as it reads back: staged number lists become float32 vectors."""
    if staged and isinstance(value, list):
        return [f32(float(x)) for x in value]
    return value


def without_nulls(props):
    return {k: v for k, v in props.items() if v is not None}


@dataclasses.dataclass
class Model:
    nodes: dict = dataclasses.field(default_factory=dict)  # id -> (frozenset of labels, props)
    edges: dict = dataclasses.field(default_factory=dict)  # (type, src, dst) -> props

    def with_label(self, label):
        return [i for i, (labels, _) in self.nodes.items() if label in labels]

    def live_edges(self, edge_type=None):
        return [(t, s, d, p) for (t, s, d), p in self.edges.items()
                if (edge_type is None or t == edge_type) and s in self.nodes and d in self.nodes]

    def touches(self, node):
        return any(node in (s, d) for (_, s, d) in self.edges)

    def detach(self, node):
        self.nodes.pop(node, None)
        for key in [k for k in self.edges if node in (k[1], k[2])]:
            del self.edges[key]

    def label_sizes(self):
        return {label: len(self.with_label(label)) for label in LABELS}


def read_model(db):
    """The graph as the client reads it back."""
    m = Model()
    for row in db.cypher("MATCH (n) RETURN n").rows():
        n = row["n"]
        m.nodes[n["id"]] = (frozenset(n["labels"]), without_nulls(n["properties"]))
    for t in TYPES:
        for e in db.scan_edge_type(t):
            m.edges[(t, e["src"], e["dst"])] = without_nulls(e["properties"])
    return m


def model_difference(model, db):
    """The graph the client reads back, and a short description of where it differs from the model
    (None when it does not)."""
    got = read_model(db)
    lines = []
    for i in sorted(set(model.nodes) | set(got.nodes)):
        want = model.nodes.get(i)
        want = want and (want[0], without_nulls(want[1]))
        if want != got.nodes.get(i):
            lines.append(f"node {i}: model {want}, client {got.nodes.get(i)}")
    for k in sorted(set(model.edges) | set(got.edges)):
        want = model.edges.get(k)
        want = None if want is None else without_nulls(want)
        if want != got.edges.get(k):
            lines.append(f"edge {k}: model {want}, client {got.edges.get(k)}")
    return (got, "\n".join(lines[:8])) if lines else (got, None)


class Graph:
    """A client with the model of what it holds; every write goes through here."""

    def __init__(self, rng, uri, cache_bytes):
        self.rng = rng
        self.uri = uri
        self.cache_bytes = cache_bytes
        self.db = self.open()
        self.model = Model()  # what is committed
        self.pending = None  # with the staged writes, while some are not committed
        self.problems = []  # writes that failed or succeeded against the model's expectation
        self.ghosts = [new_id(rng) for _ in range(3)]  # ids of no node that some edges touch

    def open(self):
        if self.cache_bytes is None:
            return korvel.Client(self.uri)
        return korvel.Client(self.uri, cache_bytes=self.cache_bytes)

    def ids(self):
        return list(self.model.nodes)

    # Staging (committed by the caller).
    def stage_node(self, labels, node, props):
        if len(labels) == 1 and self.rng.random() < 0.5:
            self.db.upsert_node(labels[0], node, props)
        else:
            self.db.upsert_node_with_labels(list(labels), node, props)
        self.model.nodes[node] = (frozenset(labels), {k: stored(v, True) for k, v in props.items()})

    def stage_edge(self, edge_type, src, dst, props):
        self.db.upsert_edge(edge_type, src, dst, props)
        self.model.edges[(edge_type, src, dst)] = dict(props)

    def stage_tombstone_edge(self, key):
        self.db.tombstone_edge(*key)
        self.model.edges.pop(key, None)

    def stage_tombstone_node(self, node):
        labels = self.model.nodes[node][0]
        self.db.tombstone_node(sorted(labels)[0] if labels else "A", node)
        del self.model.nodes[node]  # its stored edges stay

    def create_nodes(self, rows):
        """Cypher CREATE of new nodes, all with the label set of the first: rows of (labels, id, props)."""
        labels = rows[0][0]
        text = "".join(f":{label}" for label in labels)
        if self.write(f"UNWIND $rows AS r CREATE (n{text} {{_id: r.id}}) SET n += r.p",
                      {"rows": [{"id": node, "p": props} for _, node, props in rows]}) is None:
            for labels, node, props in rows:
                self.model.nodes[node] = (frozenset(labels), dict(props))

    def commit(self):
        self.db.commit()
        if self.pending is not None:
            self.model, self.pending = self.pending, None

    def write(self, text, params=None, fails=False):
        """Runs a write query after committing what is staged; None when it succeeds, else the
        error's text. An outcome the model does not expect is noted as a problem."""
        self.commit()
        try:
            self.db.cypher(text, params)
            outcome = None
        except Exception as e:  # noqa: BLE001 - the error is the outcome
            outcome = f"{type(e).__name__}: {e}"
        if (outcome is not None) != fails:
            self.problems.append(f"write {text} {params}: expected {'an error' if fails else 'success'}, "
                                 f"got {outcome or 'success'}")
        return outcome

    def random_edge_ends(self, ids):
        rng = self.rng
        src = rng.choice(ids)
        roll = rng.random()
        if roll < 0.08:
            return src, src  # a self-loop
        if roll < 0.11:
            return rng.choice(self.ghosts), src  # from an id that is no node
        return src, rng.choice(ids)


def build_graph(rng, uri, cache_bytes, size):
    """A random graph: `size` nodes (the first label much larger when `size` is large), edges of
    every type with self-loops, 2-cycles and parallel edges of several types; written partly by
    staging and partly by Cypher, committed in parts, some of them flushed."""
    g = Graph(rng, uri, cache_bytes)
    ids = [new_id(rng) for _ in range(size)]
    big = size > 500
    by_cypher = []
    for n, node in enumerate(ids):
        labels = ("A",) if big and n % 5 != 0 else rng.choice(LABEL_SETS)
        if not big and labels and rng.random() < 0.3:
            by_cypher.append((labels, node, node_props(rng, ids, cypher=True)))
        else:
            g.stage_node(labels, node, node_props(rng, ids))
        if n == size // 2 and rng.random() < 0.6:
            g.db.commit()
            if rng.random() < 0.5:
                g.db.flush()
    g.db.commit()
    for labels in sorted({r[0] for r in by_cypher}):
        g.create_nodes([r for r in by_cypher if r[0] == labels])
    live = g.ids()
    per_type = max(3, int(size * (rng.uniform(0.6, 1.2) if big else rng.uniform(0.8, 2.2))))
    if big:
        # Nearly every node a source of R: past a few thousand nodes the chain inputs split the
        # sources of a type into parts.
        for node in live:
            if rng.random() < 0.95:
                g.stage_edge("R", node, rng.choice(live), edge_props(rng))
    for t in TYPES:
        for _ in range(per_type if t != "T" else per_type // 3):
            src, dst = g.random_edge_ends(live)
            g.stage_edge(t, src, dst, edge_props(rng))
            roll = rng.random()
            if roll < 0.12:
                g.stage_edge(t, dst, src, edge_props(rng))  # a 2-cycle
            elif roll < 0.25:
                g.stage_edge(rng.choice([x for x in TYPES if x != t]), src, dst, edge_props(rng))  # parallel
    g.db.commit()
    if rng.random() < 0.5:
        g.db.flush()
    return g


# Write steps. Each returns a line describing what it did, for the failure report.

def step_stage(g, commit=True):
    """A few staged writes, committed unless `commit` is false (the next step commits or, on a
    reopen, drops them; queries in between see only what was committed)."""
    rng = g.rng
    done = []
    if g.pending is None:
        g.pending = Model(dict(g.model.nodes), dict(g.model.edges))
    committed, g.model = g.model, g.pending  # staging writes the pending view
    try:
        for _ in range(rng.randint(1, 6)):
            ids = g.ids()
            roll = rng.random()
            if roll < 0.3 or len(ids) < 2:
                node = new_id(rng)
                g.stage_node(rng.choice(LABEL_SETS), node, node_props(rng, ids))
                done.append(f"upsert new node {node}")
            elif roll < 0.45:
                node = rng.choice(ids)
                g.stage_node(rng.choice(LABEL_SETS), node, node_props(rng, ids))
                done.append(f"upsert node {node} again")
            elif roll < 0.75:
                src, dst = g.random_edge_ends(ids)
                t = rng.choice(TYPES)
                g.stage_edge(t, src, dst, edge_props(rng))
                done.append(f"upsert edge {t} {src}->{dst}")
            elif roll < 0.9 and g.model.edges:
                key = rng.choice(sorted(g.model.edges))
                g.stage_tombstone_edge(key)
                done.append(f"tombstone edge {key}")
            else:
                node = rng.choice(ids)
                g.stage_tombstone_node(node)
                done.append(f"tombstone node {node} (its edges stay)")
    finally:
        g.pending, g.model = g.model, committed
    if commit:
        g.commit()
        done.append("commit")
    else:
        done.append("(left staged)")
    return "stage: " + "; ".join(done)


def labelled(g):
    return [(i, sorted(labels)) for i, (labels, _) in g.model.nodes.items() if labels]


def step_delete(g, detach):
    rng = g.rng
    nodes = labelled(g)
    if not nodes:
        return "delete: no labelled node"
    node, labels = rng.choice(nodes)
    label = rng.choice(labels)
    verb = "DETACH DELETE" if detach else "DELETE"
    text = f"MATCH (n:{label} {{_id: $id}}) {verb} n"
    fails = not detach and g.model.touches(node)
    outcome = g.write(text, {"id": node}, fails=fails)
    if outcome is None:
        if detach:
            g.model.detach(node)
        else:
            del g.model.nodes[node]
    return f"{text} [id={node}] -> {outcome or 'ok'}"


def step_delete_edges(g):
    rng = g.rng
    nodes = labelled(g)
    if not nodes:
        return "delete edges: no labelled node"
    node, labels = rng.choice(nodes)
    t = rng.choice(TYPES)
    text = f"MATCH (a:{rng.choice(labels)} {{_id: $id}})-[r:{t}]->(b) DELETE r"
    outcome = g.write(text, {"id": node})
    if outcome is None:
        for key in [k for k in g.model.edges if k[0] == t and k[1] == node and k[2] in g.model.nodes]:
            del g.model.edges[key]
    return f"{text} [id={node}] -> {outcome or 'ok'}"


def plus_one(value):
    return value + 1 if isinstance(value, int) and not isinstance(value, bool) else None


def minus_one(value):
    return value - 1 if isinstance(value, int) and not isinstance(value, bool) else None


def set_value(props, key, value):
    if value is None:
        props.pop(key, None)
    else:
        props[key] = value


def step_set_nodes(g):
    """SET or REMOVE of a property or a label on the nodes of a label with one `g`."""
    rng = g.rng
    label, group = rng.choice(LABELS), rng.randint(0, 3)
    ids = g.ids()
    choices = [
        ("SET n.i = n.i + 1", lambda p, _: set_value(p, "i", plus_one(p.get("i"))), {}),
        ("SET n.s = $v", None, {"v": rng.choice(TEXTS)}),
        ("SET n.f = $v", None, {"v": rand_float(rng)}),
        ("SET n.m = $v", None, {"v": rand_mixed(rng, cypher=True)}),
        ("SET n.big = n.big - 1", lambda p, _: set_value(p, "big", minus_one(p.get("big"))), {}),
        ("SET n.k = $v", None, {"v": rng.choice(KEYS)}),
        ("SET n.other = $v", None, {"v": rng.choice(ids) if ids else None}),
        ("REMOVE n.f", lambda p, _: p.pop("f", None), {}),
        ("REMOVE n.m", lambda p, _: p.pop("m", None), {}),
        ("SET n.g = $v", None, {"v": rng.randint(0, 3)}),
        (f"SET n:{rng.choice(LABELS)}", "label+", {}),
        (f"REMOVE n:{rng.choice(LABELS)}", "label-", {}),
    ]
    clause, change, params = rng.choice(choices)
    text = f"MATCH (n:{label}) WHERE n.g = $group {clause}"
    outcome = g.write(text, {"group": group, **params})
    if outcome is None:
        for node, (labels, props) in list(g.model.nodes.items()):
            if label not in labels or props.get("g") != group:
                continue
            props = dict(props)
            if change == "label+":
                labels = labels | {clause.split(":")[1]}
            elif change == "label-":
                labels = labels - {clause.split(":")[1]}
            elif change is None:
                set_value(props, clause.split(".")[1].split(" ")[0], params["v"])
            else:
                change(props, None)
            g.model.nodes[node] = (labels, props)
    return f"{text} {params} [g={group}] -> {outcome or 'ok'}"


def step_set_edges(g):
    rng = g.rng
    label, t, group = rng.choice(LABELS), rng.choice(TYPES), rng.randint(0, 3)
    clause, change, params = rng.choice([
        ("SET r.w = r.w + 1", lambda p: set_value(p, "w", plus_one(p.get("w"))), {}),
        ("SET r.x = $v", None, {"v": rand_float(rng)}),
        ("SET r.s = $v", None, {"v": rng.choice(TEXTS)}),
        ("REMOVE r.w", lambda p: p.pop("w", None), {}),
    ])
    text = f"MATCH (a:{label})-[r:{t}]->(b) WHERE a.g = $group {clause}"
    outcome = g.write(text, {"group": group, **params})
    if outcome is None:
        for (et, s, d), props in list(g.model.edges.items()):
            src = g.model.nodes.get(s)
            if et != t or d not in g.model.nodes or src is None or label not in src[0]:
                continue
            if src[1].get("g") != group:
                continue
            props = dict(props)
            if change is None:
                set_value(props, clause.split(".")[1].split(" ")[0], params["v"])
            else:
                change(props)
            g.model.edges[(et, s, d)] = props
    return f"{text} {params} [g={group}] -> {outcome or 'ok'}"


def step_create(g):
    """Cypher CREATE of new nodes, then of edges between labelled nodes (one that exists is
    replaced), and a MERGE of a node by id."""
    rng = g.rng
    labels = rng.choice([s for s in LABEL_SETS if s])
    rows = [(labels, new_id(rng), node_props(rng, g.ids(), cypher=True)) for _ in range(rng.randint(1, 3))]
    g.create_nodes(rows)
    done = [f"CREATE {len(rows)} nodes {labels}"]
    nodes = labelled(g)
    for _ in range(rng.randint(1, 3)):
        (a, la), (b, lb) = rng.choice(nodes), rng.choice(nodes)
        if rng.random() < 0.15:
            b, lb = a, la  # a self-loop
        t, props = rng.choice(TYPES), edge_props(rng)
        text = f"MATCH (a:{la[0]} {{_id: $a}}), (b:{lb[0]} {{_id: $b}}) CREATE (a)-[:{t} $p]->(b)"
        outcome = g.write(text, {"a": a, "b": b, "p": props})
        if outcome is None:
            g.model.edges[(t, a, b)] = without_nulls(props)
        done.append(f"CREATE edge {t} {a}->{b} -> {outcome or 'ok'}")
    label = rng.choice(LABELS)
    with_label = g.model.with_label(label)
    node = rng.choice(with_label) if with_label and rng.random() < 0.6 else new_id(rng)
    i, grp = rng.randint(-5, 20), rng.randint(0, 3)
    text = f"MERGE (n:{label} {{_id: $id}}) ON CREATE SET n.i = $i, n.g = $g ON MATCH SET n.i = n.i + 1"
    outcome = g.write(text, {"id": node, "i": i, "g": grp})
    if outcome is None:
        if node in g.model.nodes:
            labels, props = g.model.nodes[node]
            props = dict(props)
            set_value(props, "i", plus_one(props.get("i")))
            g.model.nodes[node] = (labels, props)
        else:
            g.model.nodes[node] = (frozenset([label]), {"i": i, "g": grp})
    done.append(f"MERGE {label} {node} -> {outcome or 'ok'}")
    return "create: " + "; ".join(done)


def step_merge_keys(g):
    """MERGE of nodes by two stored properties that no index covers: the default road keys the
    label once per query, the general operators (at random, under the switch) scan it per row. A
    row may match nodes an earlier row of the same query created."""
    rng = g.rng
    label = rng.choice(LABELS)
    rows = [{"s": rng.choice(TEXTS), "g": rng.randint(0, 3), "i": rng.randint(-5, 20)}
            for _ in range(rng.randint(1, 6))]
    text = (f"UNWIND $rows AS r MERGE (n:{label} {{s: r.s, g: r.g}}) "
            "ON CREATE SET n.i = r.i ON MATCH SET n.i = n.i + 1")
    general = rng.random() < 0.3
    if general:
        os.environ["KORVEL_GENERAL_ONLY"] = "1"
    try:
        outcome = g.write(text, {"rows": rows})
    finally:
        os.environ.pop("KORVEL_GENERAL_ONLY", None)
    if outcome is None:
        created = {}  # (s, g) -> properties of the node a row of this query created
        for r in rows:
            key = (r["s"], r["g"])
            if key in created:
                created[key]["i"] = plus_one(created[key]["i"])
                continue
            matched = [n for n, (labels, p) in g.model.nodes.items()
                       if label in labels and p.get("s") == r["s"] and p.get("g") == r["g"]]
            for node in matched:
                labels, props = g.model.nodes[node]
                props = dict(props)
                set_value(props, "i", plus_one(props.get("i")))
                g.model.nodes[node] = (labels, props)
            if not matched:
                created[key] = {"s": r["s"], "g": r["g"], "i": r["i"]}
        # The created nodes' ids are the client's: each is the one new node of its key.
        new = collections.defaultdict(list)
        for row in g.db.cypher(f"MATCH (n:{label}) RETURN n._id AS id, n.s AS s, n.g AS g").rows():
            if row["id"] not in g.model.nodes:
                new[(row["s"], row["g"])].append(row["id"])
        if sorted(new) != sorted(created) or any(len(ids) != 1 for ids in new.values()):
            g.problems.append(f"merge {text} {rows}: created {dict(new)}, expected one node for each of {sorted(created)}")
        for key, ids in new.items():
            if key in created:
                g.model.nodes[ids[0]] = (frozenset([label]), created[key])
    return f"merge by keys {label} {rows} general={general} -> {outcome or 'ok'}"


def step_flush(g):
    g.commit()
    g.db.flush()
    return "flush"


def step_reopen(g):
    """A new client on the same namespace; what was staged and not committed is lost."""
    g.pending = None
    g.db = g.open()
    return "reopen"
