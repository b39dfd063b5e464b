"""Patterns through `cypher`, with exact rows on both executors (row and factorised), over data held
in the memtable or flushed: variable-length relationships as lists, named paths across a pattern,
labels and relationships bound earlier, pattern predicates inside expressions, the WHERE of WITH,
aggregates inside larger expressions."""

import collections
import uuid

import pytest

import korvel

PEOPLE = {"frank": (["Person"], 30), "ann": (["Person", "Admin"], 40), "bob": (["Person"], 35)}
EDGES = [("KNOWS", "frank", "ann", 1), ("KNOWS", "frank", "bob", 2), ("KNOWS", "ann", "bob", 1),
         ("LIKES", "ann", "bob", 1), ("LIKES", "bob", "frank", 1), ("LIKES", "bob", "ann", 2)]


def people_client(store):
    """A new client holding PEOPLE and EDGES, committed, and flushed when `store` is "flushed"."""
    c = korvel.Client(f"memory://pat{store}{uuid.uuid4().hex[:8]}")
    ids = {n: str(uuid.UUID(int=i + 1)) for i, n in enumerate(PEOPLE)}
    for n, (labels, age) in PEOPLE.items():
        c.upsert_node_with_labels(labels, ids[n], {"name": n, "age": age})
    for t, s, d, w in EDGES:
        c.upsert_edge(t, ids[s], ids[d], {"w": w})
    c.commit()
    if store == "flushed":
        c.flush()
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def people(request):
    return people_client(request.param)


def freeze(v):
    if isinstance(v, dict):
        return tuple(sorted((k, freeze(x)) for k, x in v.items()))
    if isinstance(v, list):
        return tuple(freeze(x) for x in v)
    return v


def bag(rows):
    return collections.Counter(freeze(r) for r in rows)


# Exact rows, compared as a multiset; the lists of the columns named in `unordered` as multisets too.
CASES = [
    # A variable-length relationship variable is the list of the path's relationships, in order.
    ("MATCH (x {name: 'frank'})-[r:KNOWS*1..2]->(y) RETURN y.name AS y, [e IN r | e.w] AS ws",
     [{"y": "ann", "ws": [1]}, {"y": "bob", "ws": [2]}, {"y": "bob", "ws": [1, 1]}]),
    ("MATCH (x {name: 'frank'})-[r:KNOWS*0..1]->(y) RETURN y.name AS y, size(r) AS n",
     [{"y": "frank", "n": 0}, {"y": "ann", "n": 1}, {"y": "bob", "n": 1}]),
    ("MATCH (x {name: 'ann'})-[r*]->(y {name: 'frank'}) RETURN [e IN r | type(e)] AS ts",
     [{"ts": ["KNOWS", "LIKES"]}, {"ts": ["LIKES", "LIKES"]}, {"ts": ["KNOWS", "LIKES", "LIKES", "LIKES"]},
      {"ts": ["LIKES", "LIKES", "KNOWS", "LIKES"]}]),
    # Every relationship of the path matches the property map.
    ("MATCH (x {name: 'frank'})-[:KNOWS*1..2 {w: 1}]->(y) RETURN y.name AS y", [{"y": "ann"}, {"y": "bob"}]),
    # Relationship uniqueness between a fixed relationship and a variable-length one of any type.
    ("MATCH (x)-[:KNOWS]->(y)-[*1..2]->(z) RETURN x.name AS x, y.name AS y, z.name AS z",
     [{"x": "frank", "y": "ann", "z": z} for z in ["bob", "bob", "frank", "ann", "frank", "ann"]]
     + [{"x": "frank", "y": "bob", "z": z} for z in ["frank", "ann", "ann", "bob", "bob"]]
     + [{"x": "ann", "y": "bob", "z": z} for z in ["frank", "ann", "ann", "bob", "bob"]]),
    ("MATCH (x {name: 'frank'})-[r1:KNOWS]->(y), (y)-[r2:KNOWS*1..2]->(z) RETURN y.name AS y, z.name AS z",
     [{"y": "ann", "z": "bob"}]),
    # A named path spans the whole pattern, whichever of its steps has a range.
    ("MATCH p = (x {name: 'frank'})-[:KNOWS]->()-[:LIKES*1..1]->() "
     "RETURN length(p) AS n, [v IN nodes(p) | v.name] AS names",
     [{"n": 2, "names": ["frank", "ann", "bob"]}, {"n": 2, "names": ["frank", "bob", "frank"]},
      {"n": 2, "names": ["frank", "bob", "ann"]}]),
    ("MATCH p = (x {name: 'bob'})-[:LIKES*0..1]->(y)-[:KNOWS]->(z) "
     "RETURN [v IN nodes(p) | v.name] AS names, [e IN relationships(p) | e.w] AS ws",
     [{"names": ["bob", "frank", "ann"], "ws": [1, 1]}, {"names": ["bob", "frank", "bob"], "ws": [1, 2]},
      {"names": ["bob", "ann", "bob"], "ws": [2, 1]}]),
    # The same inside OPTIONAL MATCH, EXISTS and pattern comprehensions.
    ("MATCH (x:Person) OPTIONAL MATCH (x)-[:LIKES]->(y)-[r:LIKES*1..1]->(z) "
     "RETURN x.name AS x, y.name AS y, z.name AS z, size(r) AS n",
     [{"x": "frank", "y": None, "z": None, "n": None}, {"x": "ann", "y": "bob", "z": "frank", "n": 1},
      {"x": "ann", "y": "bob", "z": "ann", "n": 1}, {"x": "bob", "y": "ann", "z": "bob", "n": 1}]),
    ("MATCH (x:Person) WHERE EXISTS { MATCH (x)-[:KNOWS]->()-[*1..1]->() } RETURN x.name AS x",
     [{"x": "frank"}, {"x": "ann"}]),
    ("MATCH (x {name: 'frank'}) RETURN [(x)-[:KNOWS]->()-[r*1..1]->(z) | z.name] AS zs",
     [{"zs": ["bob", "bob", "frank", "ann"]}]),
    # A zero-length hop binds the same node, with all of its properties.
    ("MATCH (x {name: 'ann'})-[:LIKES*0]->(c) RETURN c.name AS name, c.age AS age", [{"name": "ann", "age": 40}]),
    ("MATCH (x {name: 'ann'})-[:LIKES*0..1]->(c) RETURN c.name AS name, c.age AS age",
     [{"name": "ann", "age": 40}, {"name": "bob", "age": 35}]),
    # A label written on a node bound earlier filters by it, wherever the node stands.
    ("MATCH (:Person {name: 'frank'})-[:KNOWS]->(b) MATCH (x)-[:LIKES]->(b:Admin) RETURN x.name AS x", [{"x": "bob"}]),
    ("MATCH (b:Person) MATCH (x {name: 'frank'})-[:KNOWS]->(b:Admin) RETURN b.name AS b", [{"b": "ann"}]),
    # A relationship bound earlier is that relationship.
    ("MATCH ()-[r:KNOWS]->() WITH r MATCH (a)-[r]->(b) RETURN a.name AS a, b.name AS b",
     [{"a": "frank", "b": "ann"}, {"a": "frank", "b": "bob"}, {"a": "ann", "b": "bob"}]),
    ("MATCH ()-[r:KNOWS {w: 2}]->() WITH r MATCH (a)-[r]-(b) RETURN a.name AS a, b.name AS b",
     [{"a": "frank", "b": "bob"}, {"a": "bob", "b": "frank"}]),
    # Pattern predicates anywhere in an expression.
    ("MATCH (a:Person) WHERE NOT (a)-[:KNOWS]->() OR a.age > 35 RETURN a.name AS a", [{"a": "ann"}, {"a": "bob"}]),
    ("MATCH (a:Person) WHERE (a)-[:KNOWS]->() XOR (a)-[:LIKES]->() RETURN a.name AS a", [{"a": "frank"}, {"a": "bob"}]),
    ("MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:LIKES]->(b) WHERE b.age > 35 } OR a.name = 'frank' "
     "RETURN a.name AS a", [{"a": "frank"}, {"a": "bob"}]),
    ("MATCH (a:Person) RETURN a.name AS a, exists((a)-[:KNOWS]->()) AS e",
     [{"a": "frank", "e": True}, {"a": "ann", "e": True}, {"a": "bob", "e": False}]),
    ("MATCH (a:Person) RETURN a.name AS a, CASE WHEN (a)<-[:KNOWS]-(:Admin) THEN 'by admin' ELSE 'no' END AS k",
     [{"a": "frank", "k": "no"}, {"a": "ann", "k": "no"}, {"a": "bob", "k": "by admin"}]),
    ("MATCH (a:Person) WITH a, (a)-[:LIKES]->(:Admin) AS l WHERE l RETURN a.name AS a", [{"a": "bob"}]),
    ("MATCH (a:Person) RETURN count(CASE WHEN (a)-[:LIKES]->() THEN 1 END) AS n", [{"n": 2}]),
    # A parenthesised label test is a label test.
    ("MATCH (n:Person) RETURN n.name AS n, (n:Admin) AS admin",
     [{"n": "frank", "admin": False}, {"n": "ann", "admin": True}, {"n": "bob", "admin": False}]),
    ("MATCH (n:Person) WHERE (n:Admin) OR n.age < 31 RETURN n.name AS n", [{"n": "frank"}, {"n": "ann"}]),
    ("MATCH (n:Person) WHERE (n:Admin OR n.age < 31) RETURN n.name AS n", [{"n": "frank"}, {"n": "ann"}]),
    # The WHERE of a WITH reads the names bound before it.
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(c) WITH a, c WHERE r IS NULL RETURN a.name AS a, c",
     [{"a": "bob", "c": None}]),
    ("MATCH (a:Person) WITH a.name AS name WHERE a.age >= 35 RETURN name", [{"name": "ann"}, {"name": "bob"}]),
    # Aggregates inside maps, comprehensions, quantifiers and ORDER BY expressions.
    ("MATCH (a:Person) RETURN {n: count(a)} AS m", [{"m": {"n": 3}}]),
    ("MATCH (a:Person) RETURN size([x IN collect(a.age) WHERE x > 32]) AS s", [{"s": 2}]),
    ("MATCH (a:Person) RETURN all(x IN collect(a.age) WHERE x >= 30) AS ok", [{"ok": True}]),
    ("MATCH (a:Person) RETURN avg(a.age) AS m ORDER BY avg(a.age) + 1", [{"m": 35.0}]),
    # A type written twice is read once.
    ("MATCH (x {name: 'frank'})-[:KNOWS|KNOWS]->(y) RETURN y.name AS y", [{"y": "ann"}, {"y": "bob"}]),
]

ORDERED = [
    ("MATCH (a:Person) RETURN a.age > 32 AS old, {n: count(*)} AS m ORDER BY old",
     [{"old": False, "m": {"n": 1}}, {"old": True, "m": {"n": 2}}]),
    ("MATCH (a:Person) RETURN a.name AS a, count(*) AS n ORDER BY size(collect(a.age)) + n DESC, a LIMIT 2",
     [{"a": "ann", "n": 1}, {"a": "bob", "n": 1}]),
]


def unordered_lists(rows):
    # a pattern comprehension lists its matches in no promised order
    return [{k: sorted(v, key=repr) if k == "zs" else v for k, v in r.items()} for r in rows]


@pytest.mark.parametrize("query, expected", CASES)
def test_pattern_answers(people, executor, query, expected):
    got = people.cypher(query).rows()
    assert bag(unordered_lists(got)) == bag(unordered_lists(expected))


@pytest.mark.parametrize("query, expected", ORDERED)
def test_ordered_answers(people, executor, query, expected):
    assert people.cypher(query).rows() == expected


def test_an_unaliased_pattern_predicate_is_named_as_written(people, executor):
    result = people.cypher("MATCH (a:Person {name: 'bob'}) RETURN exists((a)-[:KNOWS]->())")
    assert result.columns == ["exists((a)-[:KNOWS]->())"]
    assert result.rows() == [{"exists((a)-[:KNOWS]->())": False}]


# A Person / City / State / Country graph with the social-network benchmark's two range queries.
CITIES = {"LA": ("CA", [20, 30]), "SF": ("CA", [40]), "SD": ("CA", [35, 37]), "NYC": ("NY", [50, 10]),
          "Buffalo": ("NY", [33]), "Albany": ("NY", [60]), "London": ("ENG", [31, 39]), "Leeds": ("ENG", [45]),
          "Paris": ("IDF", [32])}
STATES = {"CA": "US", "NY": "US", "ENG": "UK", "IDF": "FR"}


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def geo(request):
    c = korvel.Client(f"memory://geo{request.param}{uuid.uuid4().hex[:8]}")
    n = iter(range(1, 1000))
    ids = {}
    for country in sorted(set(STATES.values())):
        ids[country] = str(uuid.UUID(int=next(n)))
        c.upsert_node("Country", ids[country], {"country": country})
    for state, country in STATES.items():
        ids[state] = str(uuid.UUID(int=next(n)))
        c.upsert_node("State", ids[state], {"state": state})
        c.upsert_edge("InCountry", ids[state], ids[country], {})
    people = []
    for city, (state, ages) in CITIES.items():
        ids[city] = str(uuid.UUID(int=next(n)))
        c.upsert_node("City", ids[city], {"city": city})
        c.upsert_edge("InState", ids[city], ids[state], {})
        for age in ages:
            p = str(uuid.UUID(int=next(n)))
            c.upsert_node("Person", p, {"age": age})
            c.upsert_edge("LivesIn", p, ids[city], {})
            people.append(p)
    for a, b in zip(people, people[1:]):
        c.upsert_edge("Follows", a, b, {})
    c.commit()
    if request.param == "flushed":
        c.flush()
    return c


def test_benchmark_range_queries(geo, executor):
    q3 = ("MATCH (p:Person)-[:LivesIn]->(c:City)-[*1..2]->(co:Country) WHERE co.country = $country "
          "RETURN c.city AS city, avg(p.age) AS averageAge ORDER BY averageAge LIMIT 5")
    assert geo.cypher(q3, {"country": "US"}).rows() == [
        {"city": "LA", "averageAge": 25.0}, {"city": "NYC", "averageAge": 30.0},
        {"city": "Buffalo", "averageAge": 33.0}, {"city": "SD", "averageAge": 36.0},
        {"city": "SF", "averageAge": 40.0}]
    q4 = ("MATCH (p:Person)-[:LivesIn]->(ci:City)-[*1..2]->(country:Country) "
          "WHERE p.age >= $lo AND p.age <= $hi RETURN country.country AS countries, count(country) AS personCounts "
          "ORDER BY personCounts DESC LIMIT 3")
    assert geo.cypher(q4, {"lo": 30, "hi": 40}).rows() == [
        {"countries": "US", "personCounts": 5}, {"countries": "UK", "personCounts": 2},
        {"countries": "FR", "personCounts": 1}]


# Pattern comprehensions with a path variable bind the path as a named path of MATCH does; the
# lists of the columns named "zs" are compared as multisets.
PATH_COMPREHENSIONS = [
    ("MATCH (a {name: 'frank'}) RETURN [p = (a)-[:KNOWS]->() | [v IN nodes(p) | v.name]] AS zs",
     [{"zs": [["frank", "ann"], ["frank", "bob"]]}]),
    ("MATCH (a {name: 'frank'}) RETURN [p = (a)-[:KNOWS*1..2]->(b) | length(p)] AS zs", [{"zs": [1, 1, 2]}]),
    ("MATCH (a {name: 'frank'}) RETURN [p = (a)-[:KNOWS*1..2]->(b) WHERE b.name = 'bob' "
     "| [v IN nodes(p) | v.name]] AS zs", [{"zs": [["frank", "bob"], ["frank", "ann", "bob"]]}]),
    # A zero-length stretch: the path of the start node alone.
    ("MATCH (a {name: 'ann'}) RETURN [p = (a)-[:LIKES*0..1]->() | [e IN relationships(p) | e.w]] AS zs",
     [{"zs": [[], [1]]}]),
    ("MATCH (a {name: 'ann'}) RETURN [p = (a)-[:LIKES*0]->() | [length(p), [v IN nodes(p) | v.age]]] AS zs",
     [{"zs": [[0, [40]]]}]),
    # A fixed hop after a range: the path spans both.
    ("MATCH (a {name: 'bob'}) RETURN [p = (a)-[:LIKES*1]->()-[:KNOWS]->(c) | [length(p), c.name]] AS zs",
     [{"zs": [[2, "ann"], [2, "bob"], [2, "bob"]]}]),
    # Standing deeper than a projection item, and inside a comprehension body.
    ("MATCH (a:Person) RETURN a.name AS a, size([p = (a)-[:KNOWS*1..2]->() | p]) AS n",
     [{"a": "frank", "n": 3}, {"a": "ann", "n": 1}, {"a": "bob", "n": 0}]),
    ("MATCH (a {name: 'frank'}) RETURN [x IN [a] | [p = (x)-[:KNOWS*2]->() | [v IN nodes(p) | v.name]]] AS zs",
     [{"zs": [[["frank", "ann", "bob"]]]}]),
]


@pytest.mark.parametrize("query, expected", PATH_COMPREHENSIONS)
def test_path_comprehensions(people, executor, query, expected):
    got = people.cypher(query).rows()
    assert bag(unordered_lists(got)) == bag(unordered_lists(expected))


@pytest.mark.parametrize("name, pattern", [("ann", "(a)-[:LIKES]->()"), ("frank", "(a)-[:KNOWS*2]->()"),
                                           ("frank", "(a)-[:KNOWS*0]->()"),
                                           ("frank", "(a)-[:KNOWS]->()-[:LIKES*1..1]->(:Admin)")])
def test_a_comprehension_path_is_the_match_path(people, executor, name, pattern):
    rows = people.cypher(f"MATCH p = {pattern} WHERE a.name = $name RETURN p, [q = {pattern} | q] AS qs",
                         {"name": name}).rows()
    assert len(rows) == 1 and rows[0]["qs"] == [rows[0]["p"]]


def test_paths_compare_element_by_element(people, executor):
    rows = people.cypher(
        "MATCH p = (a {name: 'frank'})-[:KNOWS]->(b) MATCH q = (a)-[:KNOWS]->(c) "
        "RETURN b.name AS b, c.name AS c, p = q AS same, p <> q AS differ, "
        "p = [x = (a)-[:KNOWS]->(b) | x][0] AS again, p IN [q] AS found ORDER BY b, c").rows()
    assert rows and all(r["same"] == (r["b"] == r["c"]) and r["differ"] == (r["b"] != r["c"]) for r in rows)
    assert all(r["again"] is True and r["found"] == (r["b"] == r["c"]) for r in rows)


def test_an_unaliased_pattern_comprehension_is_named_as_written(people, executor):
    result = people.cypher("MATCH (a {name: 'bob'}) RETURN [p = (a)-[:KNOWS]->() | length(p)]")
    assert result.columns == ["[p = (a)-[:KNOWS]->() | length(p)]"]
    assert result.rows() == [{"[p = (a)-[:KNOWS]->() | length(p)]": []}]


# Pattern predicates, EXISTS subqueries and pattern comprehensions where no column computed before
# the expression can answer them: in comprehension and quantifier bodies (reading the body's own
# variable), deeper in items, in UNWIND and in WHERE.
NESTED_FORMS = [
    ("MATCH p = (a {name: 'frank'})-[:KNOWS]->(b {name: 'ann'}) "
     "RETURN [x IN nodes(p) WHERE (x)-[:LIKES]->() | x.name] AS xs", [{"xs": ["ann"]}]),
    ("MATCH (a:Person) RETURN a.name AS a, any(x IN [a] WHERE exists((x)<-[:KNOWS]-())) AS k",
     [{"a": "frank", "k": False}, {"a": "ann", "k": True}, {"a": "bob", "k": True}]),
    ("MATCH (a:Person) RETURN a.name AS a, none(x IN [a] WHERE EXISTS { MATCH (x)-[:LIKES]->(y) WHERE y.age > 35 }) AS n",
     [{"a": "frank", "n": True}, {"a": "ann", "n": True}, {"a": "bob", "n": False}]),
    ("MATCH (a:Person) RETURN a.name AS a, [x IN [a] | size([(x)-[:LIKES]->(y) | y])] AS n",
     [{"a": "frank", "n": [0]}, {"a": "ann", "n": [1]}, {"a": "bob", "n": [2]}]),
    # The inner pattern reads the body's variable and an outer one.
    ("MATCH (a {name: 'frank'}) MATCH (b:Person) RETURN b.name AS b, [x IN [b] WHERE (a)-[:KNOWS]->(x) | x.name] AS xs",
     [{"b": "frank", "xs": []}, {"b": "ann", "xs": ["ann"]}, {"b": "bob", "xs": ["bob"]}]),
    ("MATCH (a:Person) WITH collect(a) AS ps RETURN size([x IN ps WHERE (x)-[:KNOWS]->()]) AS n", [{"n": 2}]),
    ("MATCH (a:Person) RETURN a.name AS a, size([(a)-[:KNOWS]->(b) | b]) + 1 AS n",
     [{"a": "frank", "n": 3}, {"a": "ann", "n": 2}, {"a": "bob", "n": 1}]),
    ("MATCH (a:Person) WHERE size([(a)-[:LIKES]->(b) | b]) = 1 RETURN a.name AS a", [{"a": "ann"}]),
    ("MATCH (a:Person) WHERE CASE WHEN a.age > 31 THEN [x IN [a] WHERE (x)-[:KNOWS]->()] <> [] ELSE false END "
     "RETURN a.name AS a", [{"a": "ann"}]),
    ("MATCH (a {name: 'frank'}) UNWIND [(a)-[:KNOWS]->(b) | b.name] AS n RETURN n", [{"n": "ann"}, {"n": "bob"}]),
    # A pattern comprehension whose WHERE holds a pattern predicate.
    ("MATCH (a {name: 'frank'}) RETURN size([(a)-[:KNOWS]->(b) WHERE (b)-[:LIKES]->(:Admin) | b]) AS n", [{"n": 1}]),
]


@pytest.mark.parametrize("query, expected", NESTED_FORMS)
def test_nested_pattern_forms(people, executor, query, expected):
    assert bag(people.cypher(query).rows()) == bag(expected)


# ORDER BY keys holding pattern forms, on a plain, a paged and a WITH projection.
ORDERED_FORMS = [
    ("MATCH (n:Person) RETURN n.name AS n ORDER BY exists((n)-[:KNOWS]->()), n",
     ["bob", "ann", "frank"]),
    ("MATCH (n:Person) RETURN n.name AS n ORDER BY size([(n)<-[:KNOWS]-(m) | m]) DESC, n",
     ["bob", "ann", "frank"]),
    ("MATCH (n:Person) RETURN n.name AS n ORDER BY [x IN [n] WHERE (x)-[:LIKES]->() | 1], n DESC LIMIT 2",
     ["frank", "bob"]),
    ("MATCH (n:Person) WITH n ORDER BY (n)-[:LIKES]->(:Admin) DESC, n.name RETURN n.name AS n",
     ["bob", "ann", "frank"]),
    ("MATCH (n:Person) WITH n, count(*) AS c ORDER BY exists((n)<-[:LIKES]-({name: 'bob'})) DESC, n.name "
     "RETURN n.name AS n", ["ann", "frank", "bob"]),
]


@pytest.mark.parametrize("query, expected", ORDERED_FORMS)
def test_pattern_forms_in_order_by(people, executor, query, expected):
    assert [r["n"] for r in people.cypher(query).rows()] == expected


@pytest.mark.parametrize("store", ["memtable", "flushed"])
def test_pattern_forms_in_write_queries(executor, store):
    c = people_client(store)
    c.cypher("MATCH (n:Person) SET n.out = size([(n)-[:KNOWS]->() | 1])")
    c.cypher("MATCH (n:Person) WHERE any(x IN [n] WHERE (x)-[:LIKES]->(:Admin)) SET n.fan = true")
    # A pattern read after a write of the same query sees it.
    c.cypher("MATCH (a {name: 'bob'}), (b {name: 'frank'}) CREATE (a)-[:KNOWS]->(b) "
             "WITH a SET a.seen = [x IN [a] | size([(x)-[:KNOWS]->(y) | y])]")
    assert c.cypher("MATCH (n:Person) RETURN n.name AS n, n.out AS o, n.fan AS f, n.seen AS s ORDER BY n").rows() == [
        {"n": "ann", "o": 1, "f": None, "s": None}, {"n": "bob", "o": 0, "f": True, "s": [1]},
        {"n": "frank", "o": 2, "f": None, "s": None}]


# A pattern form whose subplan fails reports that failure, never an internal text.
FORM_ERRORS = [
    ("RETURN any(x IN [1, 2] WHERE (x)-->()) AS a", "Expand source `x` is not a Node"),
    ("MATCH (n:Person) RETURN [x IN [n] WHERE (x)-[:KNOWS*$lo..2]->()] AS l",
     "variable-length bound parameter `$lo` not provided"),
    ("MATCH (n:Person) RETURN n ORDER BY [x IN [n] | [(x)-[r]->()-[r]->() | 1]]", "binding `r` is already in scope"),
]


@pytest.mark.parametrize("query, message", FORM_ERRORS)
def test_pattern_form_errors(people, executor, query, message):
    with pytest.raises(RuntimeError) as failure:
        people.cypher(query)
    assert message in str(failure.value)
    assert "hoisted" not in str(failure.value)


# A name may stand again as a relationship variable only when it holds one relationship: bound by a
# single-hop relationship pattern (MATCH, OPTIONAL MATCH, CREATE, MERGE), passed on by WITH, RETURN
# or a CALL subquery as it is or under another name. Anything else is bound twice.
REFUSED_RELATIONSHIP_REUSE = [
    "MATCH (a) MATCH (x)-[a]->(y) RETURN a",
    "WITH 1 AS a MATCH ()-[a]->() RETURN a",
    "MATCH p = ()-->() MATCH ()-[p]->() RETURN p",
    "UNWIND [1] AS r MATCH ()-[r]->() RETURN r",
    "MATCH ()-[r]->() UNWIND [r] AS x MATCH ()-[x]->() RETURN x",
    "MATCH ()-[r]->() WITH collect(r) AS r MATCH ()-[r]->() RETURN r",
    "MATCH (a) WITH a AS r MATCH ()-[r]->() RETURN r",
    "MATCH ()-[r*1..2]->() MATCH ()-[r]->() RETURN r",
    "MATCH ()-[r]->() MATCH ()-[r*1..2]->() RETURN r",
    "MATCH (a), (b) MATCH p = shortestPath((a)-[a*..2]->(b)) RETURN p",
    "MATCH (a) OPTIONAL MATCH (x)-[a]->(y) RETURN a",
    "MATCH (a) OPTIONAL MATCH (a)-[a]->(y) RETURN a",
    "MATCH (a) WHERE EXISTS { ()-[a]->() } RETURN a",
    "MATCH (a) WHERE ()-[a]->() RETURN a",
    "MATCH (a) RETURN [()-[a]->() | 1] AS l",
    "MATCH (a) WITH a.name AS n WHERE EXISTS { ()-[a]->() } RETURN n",
    "CALL { MATCH (a) RETURN a } MATCH ()-[a]->() RETURN a",
    "CALL { MATCH ()-[r]->() RETURN r UNION MATCH (r) RETURN r } MATCH ()-[r]->() RETURN r",
    "MATCH (a) CALL { WITH a MATCH ()-[a]->() RETURN 1 AS one } RETURN one",
]


@pytest.mark.parametrize("query", REFUSED_RELATIONSHIP_REUSE)
def test_a_name_that_holds_no_relationship_is_not_bound_again(people, query):
    with pytest.raises(ValueError) as failure:
        people.cypher(query)
    assert "Cypher lower error: " in str(failure.value)
    assert "is already in scope" in str(failure.value)


# Found while the query runs: a pattern inside a comprehension body is lowered for the row at hand.
@pytest.mark.parametrize("query", [
    "MATCH (n:Person) RETURN [x IN [n] | [()-[x]->() | 1]] AS l",
    "MATCH p = (:Person)-[:KNOWS]->() RETURN [x IN [p] | [()-[x]->() | 1]] AS l",
])
def test_a_row_value_that_is_no_relationship_is_not_bound_again(people, executor, query):
    with pytest.raises(RuntimeError, match="binding `x` is already in scope"):
        people.cypher(query)


ACCEPTED_RELATIONSHIP_REUSE = [
    ("MATCH ()-[r]->() WITH r MATCH ()-[r]->() RETURN count(*) AS c", [{"c": 6}]),
    ("MATCH ()-[r:KNOWS]->() WITH r AS x MATCH (a)-[x]->(b) RETURN a.name AS a, b.name AS b",
     [{"a": "frank", "b": "ann"}, {"a": "frank", "b": "bob"}, {"a": "ann", "b": "bob"}]),
    ("MATCH ()-[r:KNOWS]->() WITH r, count(*) AS n MATCH ()-[r]->() RETURN count(*) AS c", [{"c": 3}]),
    ("MATCH ()-[r:KNOWS]->() OPTIONAL MATCH (a)-[r]->(b:Admin) RETURN a.name AS a", [{"a": "frank"}] + [{"a": None}] * 2),
    ("MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(:Admin) WITH a, r MATCH ()-[r]->() RETURN a.name AS a",
     [{"a": "frank"}]),
    ("MATCH ()-[r:KNOWS]->() WITH r WHERE EXISTS { ()-[r]->(:Admin) } RETURN r.w AS w", [{"w": 1}]),
    ("MATCH ()-[r:KNOWS]->() WITH r.w AS w WHERE EXISTS { ()-[r]->(:Admin) } RETURN w", [{"w": 1}]),
    ("MATCH ()-[r:KNOWS]->() RETURN [x IN [1] | size([()-[r]->(:Admin) | 1])] AS l", [{"l": [1]}] + [{"l": [0]}] * 2),
    ("MATCH ()-[r:KNOWS]->() RETURN [x IN [r] | size([()-[x]->(:Admin) | 1])] AS l", [{"l": [1]}] + [{"l": [0]}] * 2),
    ("CALL { MATCH ()-[r:LIKES]->() RETURN r } MATCH (a)-[r]->(b) RETURN count(*) AS c", [{"c": 3}]),
    ("MATCH (a {name: 'ann'}) CALL { WITH a MATCH (a)-[r]->() RETURN r } MATCH ()-[r]->(b) RETURN b.name AS b",
     [{"b": "bob"}] * 2),
    ("MATCH ()-[r:KNOWS]->() CALL { WITH r MATCH ()-[r]->(b:Admin) RETURN b } RETURN b.name AS b", [{"b": "ann"}]),
    ("CALL { MATCH ()-[r:KNOWS]->() RETURN r UNION MATCH ()-[r:LIKES]->() RETURN r } MATCH ()-[r]->() "
     "RETURN count(*) AS c", [{"c": 6}]),
]


@pytest.mark.parametrize("query, expected", ACCEPTED_RELATIONSHIP_REUSE)
def test_a_relationship_bound_earlier_is_that_relationship(people, executor, query, expected):
    assert bag(people.cypher(query).rows()) == bag(expected)


def test_a_created_or_merged_relationship_is_that_relationship(executor):
    c = people_client("memtable")
    rows = c.cypher("MATCH (a {name: 'bob'}), (b {name: 'ann'}) CREATE (a)-[r:T]->(b) WITH r "
                    "MATCH (x)-[r]->(y) RETURN x.name AS x, y.name AS y").rows()
    assert rows == [{"x": "bob", "y": "ann"}]
    rows = c.cypher("MATCH (a {name: 'ann'}), (b {name: 'frank'}) MERGE (a)-[r:U]->(b) WITH r "
                    "MATCH (x)-[r]->(y) RETURN x.name AS x, y.name AS y").rows()
    assert rows == [{"x": "ann", "y": "frank"}]
