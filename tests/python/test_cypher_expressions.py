"""Expression semantics through `cypher`, on the row executor and the factorised one: precedence,
three-valued equality inside lists and maps, the order of values, quantifiers, slices, conversions
and integer overflow. Answers are checked against a small reference evaluator written here from
Cypher's rules."""

import functools
import itertools
import math
import random
import uuid

import pytest

import korvel

NAN = float("nan")


# ---- The reference evaluator. Values are Python values: None is null; lists and dicts hold values.

def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if is_number(v):
        return "number"
    return {str: "string", list: "list", dict: "map"}[type(v)]


def eq(a, b):
    """Three-valued equality: None for null."""
    if a is None or b is None:
        return None
    if kind(a) != kind(b):
        return False
    if isinstance(a, list):
        if len(a) != len(b):
            return False
        return and_all(eq(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return False
        return and_all(eq(a[k], b[k]) for k in a)
    return a == b


def and_all(verdicts):
    verdicts = list(verdicts)
    if False in verdicts:
        return False
    return None if None in verdicts else True


def and_(a, b):
    return and_all([a, b])


def not_(a):
    return None if a is None else not a


def compare(a, b):
    """What < <= > >= see: -1, 0, 1, 'unordered' (false) or None (null)."""
    if a is None or b is None:
        return None
    if isinstance(a, list) and isinstance(b, list):
        for x, y in zip(a, b):
            c = compare(x, y)
            if c != 0:
                return c
        return (len(a) > len(b)) - (len(a) < len(b))
    if kind(a) != kind(b) or kind(a) not in ("number", "string", "bool"):
        return None
    if is_number(a) and (math.isnan(a) or math.isnan(b)):
        return "unordered"
    return (a > b) - (a < b)


def comparison(op):
    def apply(a, b):
        c = compare(a, b)
        if c is None:
            return None
        if c == "unordered":
            return False
        return {"<": c < 0, "<=": c <= 0, ">": c > 0, ">=": c >= 0}[op]
    return apply


lt, le, gt, ge = (comparison(op) for op in ("<", "<=", ">", ">="))


def in_(x, items):
    if items is None:
        return None
    verdicts = [eq(x, item) for item in items]
    if True in verdicts:
        return True
    return None if None in verdicts else False


RANK = {"map": 0, "list": 3, "string": 9, "bool": 10, "number": 11, "null": 12}


def order(a, b):
    """The total order of ORDER BY, min and max (ascending)."""
    ka, kb = kind(a), kind(b)
    if ka != kb:
        return (RANK[ka] > RANK[kb]) - (RANK[ka] < RANK[kb])
    if ka == "null":
        return 0
    if ka == "list":
        for x, y in zip(a, b):
            c = order(x, y)
            if c:
                return c
        return (len(a) > len(b)) - (len(a) < len(b))
    if ka == "map":
        ak, bk = sorted(a), sorted(b)
        if ak != bk:
            return order(ak, bk)
        for k in ak:
            c = order(a[k], b[k])
            if c:
                return c
        return 0
    if ka == "number" and (math.isnan(a) or math.isnan(b)):
        return math.isnan(a) - math.isnan(b)
    if ka == "string":
        a, b = a.encode(), b.encode()
    return (a > b) - (a < b)


def min_max(values):
    present = [v for v in values if v is not None]
    if not present:
        return None, None
    low = high = present[0]
    for v in present[1:]:
        if order(v, low) < 0:
            low = v
        if order(v, high) >= 0:
            high = v
    return low, high


def quantifier(name, items, predicate):
    verdicts = [predicate(x) for x in items]
    trues, nulls = verdicts.count(True), verdicts.count(None)
    if name == "single":
        return False if trues >= 2 else (None if nulls else trues == 1)
    if name == "any":
        return True if trues else (None if nulls else False)
    falses = verdicts.count(False)
    if name == "all":
        return False if falses else (None if nulls else True)
    return False if trues else (None if nulls else True)  # none


def slice_(items, start, end):
    if items is None or start is None or end is None:
        return None
    n = len(items)
    start = max(start + n, 0) if start < 0 else min(start, n)
    end = max(end + n, 0) if end < 0 else min(end, n)
    return items[start:end]


def to_integer(text):
    text = text.strip()
    try:
        return int(text)
    except ValueError:
        pass
    try:
        f = float(text)
    except ValueError:
        return None
    return int(f) if math.isfinite(f) else None


# ---- Writing values as Cypher literals, and comparing answers exactly.

def literal(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "(0.0 / 0)"
        return repr(v) if math.isfinite(v) else ("(1.0 / 0)" if v > 0 else "(-1.0 / 0)")
    if isinstance(v, str):
        return "'" + v.replace("\\", "\\\\").replace("'", "\\'") + "'"
    if isinstance(v, list):
        return "[" + ", ".join(literal(x) for x in v) + "]"
    return "{" + ", ".join(f"{k}: {literal(x)}" for k, x in v.items()) + "}"


def same(a, b):
    """Exact equality of answers: kinds must agree (1 is not 1.0) and NaN matches NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


# ---- Running a query on both executors.

@pytest.fixture
def run(executor, mem_client):
    def go(query, params=None):
        return mem_client.cypher(query, params or {})
    return go


def value_of(run, expression):
    return run(f"RETURN {expression} AS v").rows()[0]["v"]


# ---- Table of cases: each expression against the reference's answer, grouped as Cypher groups it.

CASES = [
    # Precedence and associativity.
    ("false = true IS NULL", eq(False, True is None)),
    ("false = true IN [true, false]", eq(False, in_(True, [True, False]))),
    ("true = 'abc' STARTS WITH 'a'", eq(True, "abc".startswith("a"))),
    ("false = 'abc' =~ 'a.*'", eq(False, True)),
    ("1 IN [1] IS NULL", in_(1, [1]) is None),
    ("NOT 1 = 2", not_(eq(1, 2))),
    ("1 < 2 < 3", and_(lt(1, 2), lt(2, 3))),
    ("3 > 2 > 1", and_(gt(3, 2), gt(2, 1))),
    ("1 < 3 < 2", and_(lt(1, 3), lt(3, 2))),
    ("1 = 1 = 1", and_(eq(1, 1), eq(1, 1))),
    ("1 <= 1 < 2 <> 3", and_(and_(le(1, 1), lt(1, 2)), not_(eq(2, 3)))),
    ("1 < null < 0", and_(lt(1, None), lt(None, 0))),
    ("(1 < 2) = true", eq(lt(1, 2), True)),
    ("4 ^ 2 ^ 3", (4.0 ** 2) ** 3),
    ("2 ^ 3 ^ 2", (2.0 ** 3) ** 2),
    ("-3 ^ 2", (-3.0) ** 2),
    ("-(3 ^ 2)", -(3.0 ** 2)),
    ("2 ^ -1", 2.0 ** -1),
    ("2 * 3 ^ 2", 2 * 3.0 ** 2),
    # Equality inside lists and maps.
    ("[null] = [null]", eq([None], [None])),
    ("[1] = [null]", eq([1], [None])),
    ("[1, 2] = [1, null]", eq([1, 2], [1, None])),
    ("[1, 2] = [3, null]", eq([1, 2], [3, None])),
    ("{k: null} = {k: null}", eq({"k": None}, {"k": None})),
    ("{k: 1, j: null} <> {k: 2, j: null}", not_(eq({"k": 1, "j": None}, {"k": 2, "j": None}))),
    ("[1] = [1.0]", eq([1], [1.0])),
    ("[[1, null]] = [[1, 2]]", eq([[1, None]], [[1, 2]])),
    ("[1, 2] IN [[null, 2]]", in_([1, 2], [[None, 2]])),
    ("null IN []", in_(None, [])),
    ("null IN [1, 2]", in_(None, [1, 2])),
    ("2 IN [1, null]", in_(2, [1, None])),
    # Ordering comparisons.
    ("[1, 2] < [1, 2, 0]", lt([1, 2], [1, 2, 0])),
    ("[1, null] < [1, 2]", lt([1, None], [1, 2])),
    ("[2, null] > [1, 'x']", gt([2, None], [1, "x"])),
    ("['a'] < [1]", lt(["a"], [1])),
    ("(0.0 / 0) < 1", lt(NAN, 1)),
    ("(0.0 / 0) >= (0.0 / 0)", ge(NAN, NAN)),
    ("1 > 'a'", gt(1, "a")),
    # Quantifiers.
    ("single(x IN [1, 2, null] WHERE x > 0)", quantifier("single", [1, 2, None], lambda x: gt(x, 0))),
    ("single(x IN [1, null] WHERE x > 0)", quantifier("single", [1, None], lambda x: gt(x, 0))),
    ("single(x IN [0, null] WHERE x > 0)", quantifier("single", [0, None], lambda x: gt(x, 0))),
    ("single(x IN [0, 1] WHERE x > 0)", quantifier("single", [0, 1], lambda x: gt(x, 0))),
    ("all(x IN [1, null] WHERE x > 0)", quantifier("all", [1, None], lambda x: gt(x, 0))),
    ("none(x IN [null, 0] WHERE x > 0)", quantifier("none", [None, 0], lambda x: gt(x, 0))),
    ("any(x IN [[1, null]] WHERE x = [1, 2])", quantifier("any", [[1, None]], lambda x: eq(x, [1, 2]))),
    # Slices.
    ("[1, 2, 3][null..2]", slice_([1, 2, 3], None, 2)),
    ("[1, 2, 3][1..null]", slice_([1, 2, 3], 1, None)),
    ("[1, 2, 3][-2..5]", slice_([1, 2, 3], -2, 5)),
    # Conversions and arithmetic on float operands.
    ("toInteger('2.9')", to_integer("2.9")),
    ("toInteger('-2.9')", to_integer("-2.9")),
    ("toInteger(' 7 ')", to_integer(" 7 ")),
    ("toInteger('1e3')", to_integer("1e3")),
    ("toInteger('x1')", to_integer("x1")),
    ("1.0 / 0", math.inf),
    ("-1 / 0.0", -math.inf),
    ("0 / 0.0", NAN),
    ("9223372036854775807 - 1", 9223372036854775806),
    ("-9223372036854775808", -(2**63)),
    ("-9223372036854775808 + 1", -(2**63) + 1),
    ("[-9223372036854775808][0] = -9223372036854775807 - 1", True),
    # toInteger of a float: NaN and the infinities have no integer.
    ("toInteger(0.0 / 0.0)", None),
    ("toInteger(1.0 / 0.0)", None),
    ("toInteger(-1.0 / 0.0)", None),
    ("toInteger(1e300)", 2**63 - 1),
    ("toInteger(-2.5)", -2),
    # Lists of parenthesised elements are lists.
    ("[(1), 2]", [1, 2]),
    ("[(1) + 1, (2)]", [2, 2]),
]


@pytest.mark.parametrize("expression, expected", CASES, ids=[c[0] for c in CASES])
def test_expressions_answer_as_the_reference(run, expression, expected):
    got = value_of(run, expression)
    assert same(got, expected), (expression, got, expected)


# ---- Generated values: every comparison operator and IN over pairs, ORDER BY, min and max.

SCALARS = [None, 0, 1, 1.0, -2, 2.5, NAN, "", "a", "B", "ab", True, False]


def generated_values(seed, count):
    rng = random.Random(seed)

    def value(depth):
        roll = rng.random()
        if depth > 1 or roll < 0.5:
            return rng.choice(SCALARS)
        if roll < 0.8:
            return [value(depth + 1) for _ in range(rng.randrange(4))]
        return {k: value(depth + 1) for k in rng.sample("abc", rng.randrange(3))}
    return [value(0) for _ in range(count)]


OPERATORS = [("{} = {}", eq), ("{} <> {}", lambda a, b: not_(eq(a, b))), ("{} < {}", lt), ("{} <= {}", le),
             ("{} > {}", gt), ("{} >= {}", ge), ("{} IN [{}]", lambda a, b: in_(a, [b]))]


@pytest.mark.parametrize("seed", range(4))
def test_generated_comparisons_answer_as_the_reference(run, seed):
    values = generated_values(seed, 24)
    pairs = list(itertools.product(range(len(values)), repeat=2))
    random.Random(seed).shuffle(pairs)
    cases = [(values[i], values[j], OPERATORS[n % len(OPERATORS)]) for n, (i, j) in enumerate(pairs[:150])]
    items = ", ".join(text.format(literal(a), literal(b)) + f" AS c{n}" for n, (a, b, (text, _)) in enumerate(cases))
    row = run(f"RETURN {items}").rows()[0]
    for n, (a, b, (text, reference)) in enumerate(cases):
        assert same(row[f"c{n}"], reference(a, b)), (text.format(literal(a), literal(b)), row[f"c{n}"])


@pytest.mark.parametrize("seed", range(4))
def test_generated_values_sort_and_fold_by_the_total_order(run, seed):
    values = generated_values(100 + seed, 30)
    listed = literal(values)
    expected = sorted(range(len(values)), key=functools.cmp_to_key(lambda i, j: order(values[i], values[j])))
    got = [r["i"] for r in run(f"WITH {listed} AS vs UNWIND range(0, size(vs) - 1) AS i "
                                "RETURN i ORDER BY vs[i]").rows()]
    assert got == expected
    # Descending reverses the order; ties stay in input order.
    expected = sorted(range(len(values)), key=functools.cmp_to_key(lambda i, j: order(values[j], values[i])))
    got = [r["i"] for r in run(f"WITH {listed} AS vs UNWIND range(0, size(vs) - 1) AS i "
                                "RETURN i ORDER BY vs[i] DESC").rows()]
    assert got == expected
    row = run(f"UNWIND {listed} AS v RETURN min(v) AS lo, max(v) AS hi").rows()[0]
    low, high = min_max(values)
    assert same(row["lo"], low) and same(row["hi"], high), (row, low, high)


def test_the_order_of_mixed_lists(run):
    rows = run("UNWIND [[null, 1], [1, null], [1, 'a'], [1], ['a', 1], ['a'], []] AS x RETURN x ORDER BY x").rows()
    assert [r["x"] for r in rows] == [[], ["a"], ["a", 1], [1], [1, "a"], [1, None], [None, 1]]
    row = run("UNWIND [1, 'a', [1, 2], 0.2] AS x RETURN min(x) AS lo, max(x) AS hi").rows()[0]
    assert row == {"lo": [1, 2], "hi": 1}


# ---- Errors and names.

@pytest.mark.parametrize("query, message", [
    ("RETURN 9223372036854775807 + 1 AS v", "integer overflow at [7..30)"),
    ("RETURN 9223372036854775807 * 2 AS v", "integer overflow at [7..30)"),
    ("RETURN -9223372036854775807 - 2 AS v", "integer overflow at [7..31)"),
    ("WITH -9223372036854775807 - 1 AS m RETURN -m AS v", "integer overflow at [42..44)"),
    ("WITH -9223372036854775807 - 1 AS m RETURN m / -1 AS v", "integer overflow at [42..48)"),
    ("WITH -9223372036854775807 - 1 AS m RETURN m % -1 AS v", "integer overflow at [42..48)"),
    ("WITH -9223372036854775807 - 1 AS m RETURN abs(m) AS v", "integer overflow at [42..48)"),
    ("UNWIND [9223372036854775807, 9223372036854775807] AS x RETURN sum(x) AS v", "integer overflow at [66..67)"),
    ("RETURN 1 / 0 AS v", "integer division by zero at [7..12)"),
    ("RETURN 1 % 0 AS v", "integer division by zero at [7..12)"),
])
def test_integer_errors(run, query, message):
    with pytest.raises(RuntimeError) as e:
        run(query)
    assert str(e.value) == "Cypher execution error: EvalError: " + message


def test_distinct_treats_nan_as_grouping_does(run):
    nans = "UNWIND [0.0 / 0.0, 0.0 / 0.0, 1.0] AS x "
    distinct = run(nans + "RETURN DISTINCT x").rows()
    groups = run(nans + "RETURN x, count(*) AS n").rows()
    assert len(distinct) == len(groups) == 2
    assert sorted(row["n"] for row in groups) == [1, 2]
    assert len(run("UNWIND [[0.0 / 0.0], [0.0 / 0.0]] AS x RETURN DISTINCT x").rows()) == 1
    assert len(run("RETURN 0.0 / 0.0 AS x UNION RETURN 0.0 / 0.0 AS x").rows()) == 1
    assert run(nans + "RETURN count(DISTINCT x) AS n").rows() == [{"n": 2}]


def test_avg_of_large_integers_does_not_overflow(run):
    row = run("UNWIND [9223372036854775807, 9223372036854775807, 1] AS x RETURN avg(x) AS a").rows()[0]
    assert row["a"] == (2 * 9223372036854775807 + 1) / 3


@pytest.fixture(params=["memtable", "flushed"])
def graph(request):
    client = korvel.Client(f"memory://expr{request.param}{uuid.uuid4().hex[:8]}")
    for n, (labels, props) in enumerate([("A", {"k": "x", "a": 1, "b": "b"}), ("A", {"k": "y", "a": 1.0, "b": "b"}),
                                         ("B", {"k": "z", "b": "c"}), ("B", {"k": "w"})]):
        client.upsert_node(labels, str(uuid.UUID(int=n + 1)), props)
    client.commit()
    if request.param == "flushed":
        client.flush()
    return client


@pytest.mark.parametrize("factorise", [False, True])
def test_graph_values_compare_order_and_name(monkeypatch, graph, factorise):
    monkeypatch.setenv("KORVEL_FACTORIZE", "1" if factorise else "0")
    rows = graph.cypher("MATCH (n) WHERE [n.a, n.b] = [1, 'b'] RETURN n.k AS k ORDER BY k").rows()
    assert rows == [{"k": "x"}, {"k": "y"}]
    rows = graph.cypher("MATCH (n) RETURN n.k AS k, [1, 'b'] IN [[n.a, n.b], [null, 'b']] AS i ORDER BY k").rows()
    assert rows == [{"k": "w", "i": None}, {"k": "x", "i": True}, {"k": "y", "i": True}, {"k": "z", "i": None}]
    rows = graph.cypher("MATCH (n) RETURN n.k AS k ORDER BY [n.a, n.b] DESC, k").rows()
    assert [r["k"] for r in rows] == ["w", "z", "x", "y"]
    result = graph.cypher("MATCH (a) RETURN a:A, a.k AS k, a:A:B, NOT a:B AS nb ORDER BY k")
    assert result.columns == ["a:A", "k", "a:A:B", "nb"]
    assert [(r["k"], r["a:A"], r["a:A:B"], r["nb"]) for r in result.rows()] == [
        ("w", False, False, False), ("x", True, False, True), ("y", True, False, True), ("z", False, False, False)]


# ---- Subscripts on graph values, and dates as text.

@pytest.fixture(params=["memtable", "flushed"])
def pair(request):
    """Node 1 (:A {name: 'ann', n: 3}) -[:T {w: 2.5}]-> node 2 (:A {name: 'bob'})."""
    client = korvel.Client(f"memory://sub{request.param}{uuid.uuid4().hex[:8]}")
    client.cypher(f"CREATE (:A {{_id: '{uuid.UUID(int=1)}', name: 'ann', n: 3}})"
                  f"-[:T {{w: 2.5}}]->(:A {{_id: '{uuid.UUID(int=2)}', name: 'bob'}})")
    if request.param == "flushed":
        client.flush()
    return client


@pytest.mark.parametrize("expression, expected", [
    ("a['name']", "ann"),
    ("a[$k]", "ann"),
    ("a['Name']", None),
    ("a['missing']", None),
    ("a[0]", None),
    ("a[null]", None),
    ("a['_id']", str(uuid.UUID(int=1))),
    ("a['_id'] = a._id", True),
    ("a['n'] + 1", 4),
    ("r['w']", 2.5),
    ("r[$w]", 2.5),
    ("r['missing']", None),
    ("r[1]", None),
    ("r['_id']", f"{uuid.UUID(int=1)}:{uuid.UUID(int=2)}"),
    ("{name: 'm'}['name']", "m"),
    ("{name: 'm'}[$k]", "m"),
    ("{name: 'm'}['x']", None),
    ("{name: 'm'}[1]", None),
    ("properties(b)[$k]", "bob"),
    ("[a, b][1]['name']", "bob"),
])
def test_subscripts_read_properties_of_nodes_relationships_and_maps(pair, executor, expression, expected):
    query = f"MATCH (a:A {{name: 'ann'}})-[r:T]->(b) RETURN {expression} AS v"
    assert pair.cypher(query, {"k": "name", "w": "w"}).rows() == [{"v": expected}]


def test_a_subscript_filters_and_orders(pair, executor):
    rows = pair.cypher("MATCH (a:A) WHERE a[$k] STARTS WITH 'a' RETURN a[$k] AS v", {"k": "name"}).rows()
    assert rows == [{"v": "ann"}]
    rows = pair.cypher("MATCH (a:A) RETURN a.name AS v ORDER BY a[$k] DESC", {"k": "name"}).rows()
    assert rows == [{"v": "bob"}, {"v": "ann"}]


@pytest.mark.parametrize("value, text, constructor", [
    ("date('2013-03-01')", "2013-03-01", "date"),
    ("date('1969-12-31')", "1969-12-31", "date"),
    ("date('0001-01-01')", "0001-01-01", "date"),
    ("datetime('2013-03-01T10:20:30+02:00')", "2013-03-01T08:20:30Z", "datetime"),
    ("datetime('2013-03-01')", "2013-03-01T00:00:00Z", "datetime"),
    ("datetime('2013-03-01 10:20:30.25Z')", "2013-03-01T10:20:30.250Z", "datetime"),
    ("localdatetime('1969-12-31T23:59:59.999999Z')", "1969-12-31T23:59:59.999999Z", "localdatetime"),
    ("$d", "2013-03-01", "date"),
    ("$t", "2013-03-01T10:20:30.000001Z", "datetime"),
])
def test_dates_as_text_read_back_through_their_constructors(run, value, text, constructor):
    import datetime as dt
    params = {"d": dt.date(2013, 3, 1), "t": dt.datetime(2013, 3, 1, 10, 20, 30, 1, tzinfo=dt.timezone.utc)}
    row = run(f"WITH {value} AS v RETURN toString(v) AS s, {constructor}(toString(v)) = v AS same, "
              "'on ' + v AS joined, v AS v", params).rows()[0]
    assert row["s"] == text
    assert row["same"] is True
    assert row["joined"] == "on " + text
    # A date itself still comes back as a Python date or datetime.
    assert isinstance(row["v"], dt.date)
