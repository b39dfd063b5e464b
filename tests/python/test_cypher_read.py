"""Read queries through `cypher`, checked against a brute-force evaluation of the same question
over the same random graphs, with the data in the memtable, flushed, and split between the two."""

import collections
import itertools
import random
import uuid

import networkx as nx
import pytest

import korvel

CITIES = ["Oslo", "Lima", "Pune", None]


def make_graph(seed):
    rng = random.Random(seed)
    n = rng.randrange(5, 25)
    people = []
    for i in range(n):
        age = rng.choice([rng.randrange(18, 60), rng.randrange(18, 60), float(rng.randrange(18, 60)), None])
        people.append({"id": str(uuid.UUID(int=seed * 1000 + i + 1)), "name": f"p{i:02d}", "age": age,
                       "city": rng.choice(CITIES)})
    edges = set()
    for _ in range(rng.randrange(0, 3 * n)):
        a, b = rng.randrange(n), rng.randrange(n)
        if a != b:
            edges.add((a, b))
    return people, sorted(edges)


def load(client, people, edges, placement):
    """Writes the graph; `placement` says where it ends up: memtable, flushed, or mixed."""
    half = len(people) // 2
    first = people if placement != "mixed" else people[:half]
    client.merge_nodes("Person", [{k: v for k, v in p.items() if v is not None} for p in first])
    for a, b in edges[: len(edges) // 2] if placement == "mixed" else edges:
        client.upsert_edge("FOLLOWS", people[a]["id"], people[b]["id"], {"w": a + b})
    client.commit()
    if placement in ("flushed", "mixed"):
        client.flush()
    if placement == "mixed":
        client.merge_nodes("Person", [{k: v for k, v in p.items() if v is not None} for p in people[half:]])
        for a, b in edges[len(edges) // 2:]:
            client.upsert_edge("FOLLOWS", people[a]["id"], people[b]["id"], {"w": a + b})
        client.commit()


def multiset(rows):
    return collections.Counter(tuple(sorted(r.items())) for r in rows)


def num(v):
    return v is not None and not (isinstance(v, float) and v != v)


# Each case: query text, brute-force answer (rows as dicts), and whether row order is fixed.
def cases(people, edges):
    out_of = collections.defaultdict(list)
    for a, b in edges:
        out_of[a].append(b)
    names = [p["name"] for p in people]
    ages = [p["age"] for p in people]

    yield ("MATCH (n:Person) RETURN count(*) AS c", [{"c": len(people)}], True)

    by_city = collections.Counter(p["city"] for p in people if num(p["age"]) and p["age"] > 30)
    yield ("MATCH (n:Person) WHERE n.age > 30 RETURN n.city AS city, count(*) AS c",
           [{"city": c, "c": k} for c, k in by_city.items()], False)

    ordered = sorted((p for p in people if num(p["age"])), key=lambda p: (-p["age"], p["name"]))
    yield ("MATCH (n:Person) WHERE n.age IS NOT NULL RETURN n.name AS name ORDER BY n.age DESC, n.name SKIP 2 LIMIT 5",
           [{"name": p["name"]} for p in ordered[2:7]], True)

    # A top-k whose first key leaves most rows out alone: nulls last ascending, first descending.
    def city_age(p):
        return (p["city"] is None, p["city"] or "", p["age"] is not None, -(p["age"] or 0))
    by_target = sorted(edges, key=lambda e: (*city_age(people[e[1]]), names[e[0]], names[e[1]]))
    yield ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.name AS x, b.name AS y "
           "ORDER BY b.city, b.age DESC, a.name, b.name LIMIT 4",
           [{"x": names[a], "y": names[b]} for a, b in by_target[:4]], True)

    nums = [a for a in ages if num(a)]
    if nums:
        yield ("MATCH (n:Person) RETURN min(n.age) AS lo, max(n.age) AS hi",
               [{"lo": min(nums), "hi": max(nums)}], True)

    yield ("MATCH (n:Person) RETURN DISTINCT n.city AS city",
           [{"city": c} for c in {p["city"] for p in people}], False)

    yield ("MATCH (a:Person)-[:FOLLOWS]->(b:Person) RETURN a.name AS a, b.name AS b",
           [{"a": names[a], "b": names[b]} for a, b in edges], False)

    two_hop = [(a, b, c) for a, b in edges for c in out_of[b] if (a, b) != (b, c)]
    yield ("MATCH (a:Person)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c) RETURN a.name AS a, c.name AS c",
           [{"a": names[a], "c": names[c]} for a, _, c in two_hop], False)

    mutual = [(a, b) for a, b in edges if (b, a) in set(edges)]
    yield ("MATCH (a:Person)-[:FOLLOWS]->(b:Person)-[:FOLLOWS]->(a) RETURN a.name AS a, b.name AS b",
           [{"a": names[a], "b": names[b]} for a, b in mutual], False)

    yield ("MATCH (a:Person) OPTIONAL MATCH (a)-[:FOLLOWS]->(b) RETURN a.name AS a, b.name AS b",
           [{"a": names[a], "b": names[b]} for a in range(len(people)) for b in out_of[a]]
           + [{"a": names[a], "b": None} for a in range(len(people)) if not out_of[a]], False)

    yield ("MATCH (a:Person) WHERE NOT EXISTS { (a)-[:FOLLOWS]->() } RETURN a.name AS a",
           [{"a": names[a]} for a in range(len(people)) if not out_of[a]], False)

    # A hash join on the city (null meets nothing) with an existential test on the pair.
    yield ("MATCH (a:Person), (b:Person) WHERE a.city = b.city AND EXISTS { MATCH (a)-[:FOLLOWS]->(b) } "
           "RETURN a.name AS a, b.name AS b",
           [{"a": names[a], "b": names[b]} for a, b in edges
            if people[a]["city"] is not None and people[a]["city"] == people[b]["city"]], False)

    # An existential test on one labelled node: a semi join.
    yield ("MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:FOLLOWS]->(b:Person) WHERE b.age > 30 } RETURN a.name AS a",
           [{"a": names[a]} for a in range(len(people)) if any(num(ages[b]) and ages[b] > 30 for b in out_of[a])],
           False)

    yield ("MATCH (a:Person)-[:FOLLOWS]->(b) RETURN a.name AS a, count(b) AS out, sum(b.age) AS s",
           [{"a": names[a], "out": len(out_of[a]),
             "s": sum(ages[b] for b in out_of[a] if num(ages[b])) if any(num(ages[b]) for b in out_of[a]) else None}
            for a in range(len(people)) if out_of[a]], False)

    # Trails of one or two hops: no edge used twice within a path.
    trails = [(a, b) for a, b in edges] + [(a, c) for a, b, c in two_hop]
    yield ("MATCH (a:Person)-[:FOLLOWS*1..2]->(b:Person) RETURN a.name AS a, b.name AS b",
           [{"a": names[a], "b": names[b]} for a, b in trails], False)


def normalise(rows):
    # sum over integers and floats: compare numbers by value
    return [{k: (float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else v) for k, v in r.items()}
            for r in rows]


@pytest.mark.parametrize("placement", ["memtable", "flushed", "mixed"])
def test_read_queries_match_a_brute_force_evaluation(placement):
    checked = 0
    for seed in range(12):
        people, edges = make_graph(seed)
        client = korvel.Client(f"memory://cr{placement}{seed}")
        load(client, people, edges, placement)
        for query, expected, ordered in cases(people, edges):
            got = client.cypher(query).rows()
            if ordered:
                assert normalise(got) == normalise(expected), (seed, query)
            else:
                assert multiset(normalise(got)) == multiset(normalise(expected)), (seed, query)
            checked += 1
    assert checked > 100


@pytest.mark.parametrize("query", [
    "MATCH (a:Person {name: $a}), (b:Person {name: $b}) MATCH p = shortestPath((a)-[:FOLLOWS*..20]->(b)) "
    "RETURN size(relationships(p)) AS hops",
    # Endpoints named only inside the pattern: both are found before the search, which must not
    # stop at the first node it reaches.
    "MATCH p = shortestPath((a:Person {name: $a})-[:FOLLOWS*..20]->(b:Person {name: $b})) "
    "RETURN size(relationships(p)) AS hops",
])
def test_shortest_path_lengths_agree_with_networkx(query):
    for seed in range(8):
        people, edges = make_graph(seed)
        client = korvel.Client(f"memory://sp{seed}")
        load(client, people, edges, "flushed")
        g = nx.DiGraph()
        g.add_nodes_from(range(len(people)))
        g.add_edges_from(edges)
        rng = random.Random(seed)
        for _ in range(5):
            a, b = rng.randrange(len(people)), rng.randrange(len(people))
            if a == b:
                continue
            rows = client.cypher(query, {"a": people[a]["name"], "b": people[b]["name"]}).rows()
            if nx.has_path(g, a, b):
                assert rows == [{"hops": nx.shortest_path_length(g, a, b)}], (seed, a, b)
            else:
                assert rows == [], (seed, a, b)


@pytest.mark.parametrize("query, message", [
    ("UNWIND 1 AS x RETURN x", "Cypher execution error: runtime: UNWIND requires a list; got INTEGER"),
    ("RETURN 1 LIMIT $n", "Cypher execution error: runtime: LIMIT parameter `$n` not provided"),
])
def test_execution_errors_are_runtime_errors_with_their_texts(mem_client, query, message):
    with pytest.raises(RuntimeError) as e:
        mem_client.cypher(query)
    assert str(e.value) == message


def test_parameters_and_rows_round_trip(mem_client):
    rows = mem_client.cypher("UNWIND $xs AS x WITH x WHERE x % 2 = 1 RETURN collect(x) AS odd, $m.k AS k",
                             {"xs": list(range(10)), "m": {"k": "v"}}).rows()
    assert rows == [{"odd": [1, 3, 5, 7, 9], "k": "v"}]
