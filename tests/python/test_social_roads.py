"""The social benchmark's nine queries (bench/cypher_social9_bench.py) written with `_id` as the
person's key, on a small random social graph: every answer equals the general operators' answer
(KORVEL_GENERAL_ONLY=1), ties and their order included, on both executors, memtable and flushed."""

import random

import pytest

import korvel
from conftest import node_id
from road_compare import assert_same_as_general

PERSONS = 300
GEOGRAPHY = [
    ("United States", [("California", ["Los Angeles", "San Diego"]), ("Texas", ["Houston", "Austin"])]),
    ("United Kingdom", [("England", ["London", "Leeds"]), ("Wales", ["Cardiff"])]),
    ("Germany", [("Bavaria", ["Munich"])]),
]
INTERESTS = ["fine dining", "tennis", "photography", "hiking", "chess", "Tennis"]
CITY, STATE, COUNTRY, INTEREST = 10_000, 20_000, 30_000, 40_000

QUERIES = {
    "q1": "MATCH (follower:Person)-[:Follows]->(person:Person) RETURN person._id AS personID, person.name AS name, "
          "count(follower._id) AS numFollowers ORDER BY numFollowers DESC LIMIT 3",
    "q2": "MATCH (follower:Person)-[:Follows]->(person:Person) WITH person, count(follower._id) AS numFollowers "
          "ORDER BY numFollowers DESC LIMIT 1 MATCH (person)-[:LivesIn]->(city:City) RETURN person.name AS name, "
          "numFollowers, city.city AS city, city.state AS state, city.country AS country",
    "q3": "MATCH (p:Person)-[:LivesIn]->(c:City)-[*1..2]->(co:Country) WHERE co.country = $country "
          "RETURN c.city AS city, avg(p.age) AS averageAge ORDER BY averageAge LIMIT 5",
    "q4": "MATCH (p:Person)-[:LivesIn]->(ci:City)-[*1..2]->(country:Country) WHERE p.age >= $age_lower AND "
          "p.age <= $age_upper RETURN country.country AS countries, count(country._id) AS personCounts "
          "ORDER BY personCounts DESC LIMIT 3",
    "q5": "MATCH (p:Person)-[:HasInterest]->(i:Interest) WHERE toLower(i.interest) = toLower($interest) AND "
          "toLower(p.gender) = toLower($gender) WITH p, i MATCH (p)-[:LivesIn]->(c:City) WHERE c.city = $city "
          "AND c.country = $country RETURN count(p._id) AS numPersons",
    "q6": "MATCH (p:Person)-[:HasInterest]->(i:Interest) WHERE toLower(i.interest) = toLower($interest) AND "
          "toLower(p.gender) = toLower($gender) WITH p, i MATCH (p)-[:LivesIn]->(c:City) RETURN count(p._id) AS "
          "numPersons, c.city AS city, c.country AS country ORDER BY numPersons DESC LIMIT 5",
    "q7": "MATCH (p:Person)-[:LivesIn]->(:City)-[:CityIn]->(s:State) WHERE p.age >= $age_lower AND p.age <= "
          "$age_upper AND s.country = $country WITH p, s MATCH (p)-[:HasInterest]->(i:Interest) WHERE "
          "toLower(i.interest) = toLower($interest) RETURN count(p._id) AS numPersons, s.state AS state, "
          "s.country AS country ORDER BY numPersons DESC LIMIT 1",
    "q8": "MATCH (a:Person)-[r1:Follows]->(b:Person)-[r2:Follows]->(c:Person) RETURN count(*) AS numPaths",
    "q9": "MATCH (a:Person)-[r1:Follows]->(b:Person)-[r2:Follows]->(c:Person) WHERE b.age < $age_1 AND "
          "c.age > $age_2 RETURN count(*) AS numPaths",
    # The persons' keys themselves: grouped, ranked and tested by `_id`.
    "q10": "MATCH (follower:Person)-[:Follows]->(person:Person) WHERE follower._id < $pivot RETURN person._id AS id, "
           "count(*) AS n ORDER BY n DESC, id LIMIT 4",
    "q11": "MATCH (p:Person) WHERE p.age > 60 RETURN p._id AS id, p.name AS name ORDER BY p._id DESC LIMIT 3",
}

PARAMS = {
    "q3": {"country": "United States"},
    "q4": {"age_lower": 30, "age_upper": 40},
    "q5": {"interest": "fine dining", "gender": "male", "city": "London", "country": "United Kingdom"},
    "q6": {"interest": "tennis", "gender": "female"},
    "q7": {"age_lower": 23, "age_upper": 30, "country": "United States", "interest": "photography"},
    "q9": {"age_1": 50, "age_2": 25},
    "q10": {"pivot": node_id(150)},
}


def build(store):
    rng = random.Random(47)
    c = korvel.Client(f"memory://social{store}")
    cities, states = [], []
    for k, (country, state_list) in enumerate(GEOGRAPHY):
        c.upsert_node("Country", node_id(COUNTRY + k), {"id": COUNTRY + k, "country": country})
        for state, city_list in state_list:
            s = STATE + len(states)
            states.append(s)
            c.upsert_node("State", node_id(s), {"id": s, "state": state, "country": country})
            c.upsert_edge("StateIn", node_id(s), node_id(COUNTRY + k), {})
            for city in city_list:
                ci = CITY + len(cities)
                cities.append(ci)
                c.upsert_node("City", node_id(ci), {"id": ci, "city": city, "state": state, "country": country})
                c.upsert_edge("CityIn", node_id(ci), node_id(s), {})
    for k, interest in enumerate(INTERESTS):
        c.upsert_node("Interest", node_id(INTEREST + k), {"id": INTEREST + k, "interest": interest})
    # Ids not in the order of the persons' numbers, so that `_id` orders otherwise than `id`.
    person = [node_id((p * 7919) % 100_003) for p in range(PERSONS + 1)]
    popular = [1 + int(PERSONS * rng.random() ** 3) for _ in range(PERSONS * 6)]
    for p in range(1, PERSONS + 1):
        c.upsert_node("Person", person[p], {"id": p, "name": f"person-{p}", "age": rng.randint(18, 80),
                                            "gender": rng.choice(["male", "female", "Female"])})
        c.upsert_edge("LivesIn", person[p], node_id(rng.choice(cities)), {})
        for k in rng.sample(range(len(INTERESTS)), rng.randint(1, 3)):
            c.upsert_edge("HasInterest", person[p], node_id(INTEREST + k), {})
        for q in {rng.choice(popular) for _ in range(rng.randint(0, 6))} - {p}:
            c.upsert_edge("Follows", person[p], person[q], {})
    c.commit()
    if store == "flushed":
        c.flush()
    return c


@pytest.fixture(scope="module", params=["memtable", "flushed"])
def social(request):
    return build(request.param)


@pytest.mark.parametrize("name", list(QUERIES))
def test_social_queries_answer_as_the_general_operators(social, executor, name):
    rows = assert_same_as_general(social, QUERIES[name], PARAMS.get(name))
    assert not isinstance(rows, str), rows
