"""korvel quickstart: a small graph written, committed, flushed, reopened and read back.

Runs on the embedded default store, a local directory (here a temporary one).
"""

import sys
import tempfile
import uuid

import korvel


def nid(name: str) -> str:
    # Stable ids derived from names keep the example readable.
    return str(uuid.uuid5(uuid.NAMESPACE_URL, f"korvel-demo/{name}"))


def main() -> None:
    print(f"korvel {korvel.__version__}")
    root = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="korvel-demo-")
    uri = f"file://{root}?ns=demo"

    db = korvel.Client(uri)
    people = {"ada": ("Ada Lovelace", 1815), "alan": ("Alan Turing", 1912), "grace": ("Grace Hopper", 1906)}
    places = {"london": "London", "nyc": "New York"}
    db.merge_nodes("Person", [{"id": nid(k), "name": n, "born": b} for k, (n, b) in people.items()])
    db.merge_nodes("City", [{"id": nid(k), "name": n} for k, n in places.items()])
    db.merge_edges("LIVED_IN", [
        {"src": nid("ada"), "dst": nid("london"), "years": 37},
        {"src": nid("alan"), "dst": nid("london"), "years": 20},
        {"src": nid("grace"), "dst": nid("nyc"), "years": 60},
    ])
    db.upsert_edge("INSPIRED", nid("ada"), nid("alan"), {"note": "the Analytical Engine notes"})
    print(f"committed up to LSN {db.commit()}")
    db.flush()
    print(f"flushed into level-0 tables under {root}")
    del db

    db = korvel.Client(uri)  # reopen: everything comes back from the store
    ada = db.lookup_node("Person", nid("ada"))
    print(f"\nlookup_node(Person, ada) -> {ada['properties']}")
    print("\nwho lived in London:")
    for e in db.in_edges("LIVED_IN", nid("london")):
        person = db.lookup_node("Person", e["src"])
        print(f"  {person['properties']['name']:<14} {e['properties']}")
    print("\nscan_label(Person):")
    print(f"  {'id':<38}{'name':<16}{'born':>6}")
    for node in db.scan_label("Person"):
        p = node["properties"]
        print(f"  {node['id']:<38}{p['name']:<16}{p['born']:>6}")

    # A Cypher query over the graph written above, as a pandas DataFrame (polars is an optional extra).
    print("\nwho lived where (Cypher):")
    print(db.cypher(
        "MATCH (p:Person)-[l:LIVED_IN]->(c:City) "
        "RETURN p.name AS person, c.name AS city, l.years AS years ORDER BY years DESC"
    ).to_pandas())

    # Schema statements through Cypher: committed at once, listed as a pandas DataFrame.
    db.cypher("CREATE INDEX IF NOT EXISTS FOR (p:Person) ON (p.name)")
    db.cypher("CREATE CONSTRAINT IF NOT EXISTS FOR (c:City) REQUIRE c.name IS UNIQUE")
    print("\nSHOW INDEXES:")
    print(db.cypher("SHOW INDEXES").to_pandas())
    print("\nSHOW CONSTRAINTS:")
    print(db.cypher("SHOW CONSTRAINTS").to_pandas())


if __name__ == "__main__":
    main()
