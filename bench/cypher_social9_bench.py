"""The social-network benchmark's nine queries: korvel beside kuzu in one run.

The data set: Person(id, name, gender, age), City(id, city, state, country), State(id, state,
country), Country(id, country), Interest(id, interest), and the edges Follows (Person->Person),
LivesIn (Person->City), HasInterest (Person->Interest), CityIn (City->State) and StateIn
(State->Country). It is generated deterministically, written to Parquet and loaded from there into
an on-disk database of each system. Follows are skewed (a few persons are followed by many), so
the top of q1 and q2 is well apart.

korvel answers every query in four configurations: data in the memtable (committed, not flushed)
and flushed, each with the row executor and with KORVEL_FACTORIZE=1. kuzu answers after a
checkpoint, its buffer pool fixed at KUZU_BUFFER_POOL_GIB (default 4). Per query: one warm-up run,
then the median of RUNS (default 5) timed runs, in milliseconds; every answer is compared with
kuzu's (floats rounded to 6 digits). Each configuration runs in child processes of its own: a
query that is killed (past TIMEOUT_S seconds, default 300, for warm-up and runs together) or dies
(past the address-space cap KORVEL_AS_GIB, default 6, on korvel's children) is reported as such and
the next query goes on in a new child. The peak resident memory of each child is reported after
each query (the kernel's high-water mark of the process, so it covers all queries run so far in it);
`open MiB` is the resident memory after opening the database, before the first query.

Run: PYTHONPATH=build/release/python .venv/bin/python bench/cypher_social9_bench.py [persons] [follows]
(default 100,000 persons, 23 follows each). BENCH_DIR puts the databases on another disk;
BENCH_CONFIGS picks configurations (comma-separated of mem-row, mem-fact, flushed-row,
flushed-fact, kuzu); BENCH_QUERIES picks queries (e.g. q8,q9). BENCH_KEEP names a folder that keeps
the inputs and the databases between runs: what is there already is reused, not generated or loaded
again (the load and flush times are then not reported).
"""

import contextlib
import json
import os
import resource
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pyarrow as pa

from bench_support import rss_mib, write_edges, write_table

RUNS = int(os.environ.get("RUNS", "5"))
TIMEOUT_S = float(os.environ.get("TIMEOUT_S", "300"))
KORVEL_AS_GIB = float(os.environ.get("KORVEL_AS_GIB", "6"))

PARAMS = {
    "q3": {"country": "United States"},
    "q4": {"age_lower": 30, "age_upper": 40},
    "q5": {"interest": "fine dining", "gender": "male", "city": "London", "country": "United Kingdom"},
    "q6": {"interest": "tennis", "gender": "female"},
    "q7": {"age_lower": 23, "age_upper": 30, "country": "United States", "interest": "photography"},
    "q9": {"age_1": 50, "age_2": 25},
}

QUERIES = {
    "q1": "MATCH (follower:Person)-[:Follows]->(person:Person) RETURN person.id AS personID, person.name AS name, "
          "count(follower.id) AS numFollowers ORDER BY numFollowers DESC LIMIT 3",
    "q2": "MATCH (follower:Person)-[:Follows]->(person:Person) WITH person, count(follower.id) AS numFollowers "
          "ORDER BY numFollowers DESC LIMIT 1 MATCH (person)-[:LivesIn]->(city:City) RETURN person.name AS name, "
          "numFollowers, city.city AS city, city.state AS state, city.country AS country",
    "q3": "MATCH (p:Person)-[:LivesIn]->(c:City)-[*1..2]->(co:Country) WHERE co.country = $country "
          "RETURN c.city AS city, avg(p.age) AS averageAge ORDER BY averageAge LIMIT 5",
    "q4": "MATCH (p:Person)-[:LivesIn]->(ci:City)-[*1..2]->(country:Country) WHERE p.age >= $age_lower AND "
          "p.age <= $age_upper RETURN country.country AS countries, count(country) AS personCounts "
          "ORDER BY personCounts DESC LIMIT 3",
    "q5": "MATCH (p:Person)-[:HasInterest]->(i:Interest) WHERE toLower(i.interest) = toLower($interest) AND "
          "toLower(p.gender) = toLower($gender) WITH p, i MATCH (p)-[:LivesIn]->(c:City) WHERE c.city = $city "
          "AND c.country = $country RETURN count(p) AS numPersons",
    "q6": "MATCH (p:Person)-[:HasInterest]->(i:Interest) WHERE toLower(i.interest) = toLower($interest) AND "
          "toLower(p.gender) = toLower($gender) WITH p, i MATCH (p)-[:LivesIn]->(c:City) RETURN count(p.id) AS "
          "numPersons, c.city AS city, c.country AS country ORDER BY numPersons DESC LIMIT 5",
    "q7": "MATCH (p:Person)-[:LivesIn]->(:City)-[:CityIn]->(s:State) WHERE p.age >= $age_lower AND p.age <= "
          "$age_upper AND s.country = $country WITH p, s MATCH (p)-[:HasInterest]->(i:Interest) WHERE "
          "toLower(i.interest) = toLower($interest) RETURN count(p.id) AS numPersons, s.state AS state, "
          "s.country AS country ORDER BY numPersons DESC LIMIT 1",
    "q8": "MATCH (a:Person)-[r1:Follows]->(b:Person)-[r2:Follows]->(c:Person) RETURN count(*) AS numPaths",
    "q9": "MATCH (a:Person)-[r1:Follows]->(b:Person)-[r2:Follows]->(c:Person) WHERE b.age < $age_1 AND "
          "c.age > $age_2 RETURN count(*) AS numPaths",
}

# (country, [(state, [cities])]); London is in England in the United Kingdom.
GEOGRAPHY = [
    ("United States", [("California", ["Los Angeles", "San Francisco", "San Diego", "Sacramento"]),
                       ("New York", ["New York City", "Buffalo", "Albany"]),
                       ("Texas", ["Houston", "Austin", "Dallas", "San Antonio"]),
                       ("Illinois", ["Chicago", "Springfield"]),
                       ("Washington", ["Seattle", "Spokane"]),
                       ("Florida", ["Miami", "Orlando", "Tampa"])]),
    ("United Kingdom", [("England", ["London", "Manchester", "Birmingham", "Leeds"]),
                        ("Scotland", ["Glasgow", "Edinburgh"]),
                        ("Wales", ["Cardiff", "Swansea"])]),
    ("Canada", [("Ontario", ["Toronto", "Ottawa"]), ("Quebec", ["Montreal", "Quebec City"]),
                ("British Columbia", ["Vancouver", "Victoria"])]),
    ("Germany", [("Bavaria", ["Munich", "Nuremberg"]), ("Berlin", ["Berlin"]), ("Hesse", ["Frankfurt"])]),
    ("France", [("Ile-de-France", ["Paris"]), ("Provence", ["Marseille", "Nice"])]),
]
INTERESTS = ["fine dining", "tennis", "photography", "hiking", "cooking", "reading", "chess", "cycling",
             "running", "swimming", "painting", "gardening", "travel", "music", "movies", "yoga", "golf",
             "skiing", "surfing", "gaming", "knitting", "dancing", "fishing", "climbing", "pottery",
             "astronomy", "birdwatching", "writing", "singing", "baking", "camping", "wine tasting",
             "football", "basketball", "baseball", "volunteering", "theatre", "sailing", "coding", "poetry"]

# Node ids of each label in a block of its own, so korvel's ids never collide across labels.
INTEREST_BASE, CITY_BASE, STATE_BASE, COUNTRY_BASE = 40_000_000, 10_000_000, 20_000_000, 30_000_000
NODE_TABLES = [("Country", "countries"), ("State", "states"), ("City", "cities"), ("Interest", "interests"),
               ("Person", "persons")]
EDGE_TABLES = [("Follows", "follows", "Person", "Person"), ("LivesIn", "lives_in", "Person", "City"),
               ("HasInterest", "has_interest", "Person", "Interest"), ("CityIn", "city_in", "City", "State"),
               ("StateIn", "state_in", "State", "Country")]


def write_inputs(folder: str, persons: int, follows: int) -> dict:
    rng = np.random.default_rng(47)
    countries, states, cities = [], [], []
    for country, state_list in GEOGRAPHY:
        countries.append(country)
        for state, city_list in state_list:
            states.append((state, country))
            cities.extend((city, state, country) for city in city_list)
    country_keys = np.arange(COUNTRY_BASE, COUNTRY_BASE + len(countries), dtype=np.int64)
    state_keys = np.arange(STATE_BASE, STATE_BASE + len(states), dtype=np.int64)
    city_keys = np.arange(CITY_BASE, CITY_BASE + len(cities), dtype=np.int64)
    interest_keys = np.arange(INTEREST_BASE, INTEREST_BASE + len(INTERESTS), dtype=np.int64)
    write_table(folder, "countries", country_keys, {"country": pa.array(countries)}, id_property=True)
    write_table(folder, "states", state_keys, {"state": pa.array([s for s, _ in states]),
                                               "country": pa.array([c for _, c in states])}, id_property=True)
    write_table(folder, "cities", city_keys, {"city": pa.array([c for c, _, _ in cities]),
                                              "state": pa.array([s for _, s, _ in cities]),
                                              "country": pa.array([c for _, _, c in cities])}, id_property=True)
    write_table(folder, "interests", interest_keys, {"interest": pa.array(INTERESTS)}, id_property=True)
    state_index = {s: i for i, (s, _) in enumerate(states)}
    write_edges(folder, "city_in", city_keys, state_keys[[state_index[s] for _, s, _ in cities]])
    write_edges(folder, "state_in", state_keys, country_keys[[countries.index(c) for _, c in states]])

    k = np.arange(1, persons + 1, dtype=np.int64)
    write_table(folder, "persons", k, {
        "name": pa.array([f"person-{i}" for i in range(1, persons + 1)]),
        "gender": pa.array(np.where(rng.random(persons) < 0.5, "female", "male")),
        "age": pa.array(rng.integers(18, 81, persons, dtype=np.int64)),
    }, id_property=True)
    # Skewed city sizes, so that the ranked answers are well apart.
    weights = 1.0 / np.arange(1, len(cities) + 1) ** 0.7
    rng.shuffle(weights)
    home = rng.choice(len(cities), persons, p=weights / weights.sum())
    write_edges(folder, "lives_in", k, city_keys[home])
    # One to five interests per person, skewed toward the first ones of a shuffled list.
    iw = 1.0 / np.arange(1, len(INTERESTS) + 1) ** 0.5
    rng.shuffle(iw)
    counts = rng.integers(1, 6, persons)
    isrc = np.repeat(k, counts)
    idst = rng.choice(len(INTERESTS), len(isrc), p=iw / iw.sum())
    pairs = np.unique(np.stack([isrc, interest_keys[idst]], axis=1), axis=0)
    write_edges(folder, "has_interest", pairs[:, 0], pairs[:, 1])
    # Follows: each person follows about `follows` others; targets drawn from a Zipf-like popularity.
    popularity = 1.0 / np.arange(1, persons + 1) ** 0.6
    rng.shuffle(popularity)
    fsrc = np.repeat(k, follows)
    fdst = rng.choice(k, len(fsrc), p=popularity / popularity.sum())
    keep = fsrc != fdst
    pairs = np.unique(np.stack([fsrc[keep], fdst[keep]], axis=1), axis=0)  # one edge per pair
    write_edges(folder, "follows", pairs[:, 0], pairs[:, 1])
    return {"follows": int(len(pairs))}


# The column each ranked query orders by: where two answers differ only in the order of rows whose
# key ties (or in which of them a LIMIT keeps), they are reported as ties, not as a difference.
ORDER_KEY = {"q1": 2, "q3": 1, "q4": 1, "q6": 0, "q7": 0}


def same_but_ties(name: str, a: str, b: str) -> bool:
    if name not in ORDER_KEY:
        return False
    import ast
    key = ORDER_KEY[name]
    return [r[key] for r in ast.literal_eval(a)] == [r[key] for r in ast.literal_eval(b)]


def normalise(rows: list) -> str:
    return repr([tuple(round(v, 6) if isinstance(v, float) else v for v in r) for r in rows])


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_query(run, name: str) -> dict:
    answer = run(QUERIES[name], PARAMS.get(name, {}))  # warm-up
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        answer = run(QUERIES[name], PARAMS.get(name, {}))
        times.append((time.perf_counter() - start) * 1000)
    return {"ms": statistics.median(times), "answer": normalise(answer), "peak MiB": peak_rss_mib()}


def emit(record: dict) -> None:
    print(json.dumps(record), flush=True)


def child_load_korvel(folder: str, db: str) -> None:
    import korvel

    c = korvel.Client(f"file://{db}?ns=bench")
    t0 = time.perf_counter()
    for label, name in NODE_TABLES:
        c.load_parquet_nodes(label, f"{folder}/{name}_k.parquet", 1_000_000)
    for edge_type, name, _, _ in EDGE_TABLES:
        c.load_parquet_edges(edge_type, f"{folder}/{name}_k.parquet", 1_000_000)
    c.commit()
    emit({"load s": time.perf_counter() - t0})


def child_flush_korvel(db: str) -> None:
    import korvel

    c = korvel.Client(f"file://{db}?ns=bench")
    t0 = time.perf_counter()
    c.flush()
    emit({"flush s": time.perf_counter() - t0})


def child_query_korvel(db: str, names: list) -> None:
    import korvel

    cap = int(KORVEL_AS_GIB * (1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    c = korvel.Client(f"file://{db}?ns=bench")
    emit({"open MiB": rss_mib()})
    for name in names:
        emit({"query": name, **run_query(lambda q, p: [tuple(r.values()) for r in c.cypher(q, p).rows()], name)})


def kuzu_connection(db: str):
    import kuzu

    pool = int(os.environ.get("KUZU_BUFFER_POOL_GIB", "4")) << 30
    return kuzu.Connection(kuzu.Database(db, buffer_pool_size=pool))


def child_load_kuzu(folder: str, db: str) -> None:
    conn = kuzu_connection(db)
    t0 = time.perf_counter()
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, gender STRING, age INT64, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE City(id INT64, city STRING, state STRING, country STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE State(id INT64, state STRING, country STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Country(id INT64, country STRING, PRIMARY KEY(id))")
    conn.execute("CREATE NODE TABLE Interest(id INT64, interest STRING, PRIMARY KEY(id))")
    for rel, _, a, b in EDGE_TABLES:
        conn.execute(f"CREATE REL TABLE {rel}(FROM {a} TO {b})")
    for table, name in NODE_TABLES + [(rel, name) for rel, name, _, _ in EDGE_TABLES]:
        conn.execute(f"COPY {table} FROM '{folder}/{name}.parquet'")
    conn.execute("CHECKPOINT")
    emit({"load s": time.perf_counter() - t0})


def child_query_kuzu(db: str, names: list) -> None:
    conn = kuzu_connection(db)
    emit({"open MiB": rss_mib()})
    for name in names:
        emit({"query": name, **run_query(lambda q, p: conn.execute(q, p).get_all(), name)})


def spawn(args: list, env: dict) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, __file__, "--child", *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def run_child(args: list, env: dict) -> dict:
    """A load or flush child, run to its end."""
    p = spawn(args, env)
    out, err = p.communicate()
    if p.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {err[-2000:]}")
    return json.loads(out.strip().splitlines()[-1])


def run_queries(args: list, names: list, env: dict) -> dict:
    """Runs the queries in children, a new child after one is killed or dies; returns name -> result."""
    results, pending = {}, list(names)
    while pending:
        p = spawn(args + [",".join(pending)], env)
        lines: queue.Queue = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in p.stdout] + [lines.put("")], daemon=True).start()
        while pending:
            try:
                line = lines.get(timeout=TIMEOUT_S)
            except queue.Empty:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                results[pending.pop(0)] = {"failed": f"killed after {TIMEOUT_S:.0f} s"}
                break
            if not line:
                p.wait()
                err = p.stderr.read().strip().splitlines()
                why = err[-1][:100] if err else f"exit {p.returncode}"
                results[pending.pop(0)] = {"failed": why}
                break
            record = json.loads(line)
            if "open MiB" in record:
                results.setdefault("open MiB", record["open MiB"])
                continue
            results[pending.pop(0)] = record
        else:
            p.wait()
    return results


def main() -> None:
    if len(sys.argv) >= 3 and sys.argv[1] == "--child":
        job, rest = sys.argv[2], sys.argv[3:]
        {"load-korvel": lambda: child_load_korvel(*rest), "flush-korvel": lambda: child_flush_korvel(*rest),
         "query-korvel": lambda: child_query_korvel(rest[0], rest[1].split(",")),
         "load-kuzu": lambda: child_load_kuzu(*rest),
         "query-kuzu": lambda: child_query_kuzu(rest[0], rest[1].split(","))}[job]()
        return
    persons = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    follows = int(sys.argv[2]) if len(sys.argv) > 2 else 23
    configs = os.environ.get("BENCH_CONFIGS", "mem-row,mem-fact,flushed-row,flushed-fact,kuzu").split(",")
    names = [q for q in os.environ.get("BENCH_QUERIES", ",".join(QUERIES)).split(",") if q in QUERIES]
    base = os.environ.get("BENCH_DIR")
    env = {k: v for k, v in os.environ.items() if k != "KORVEL_FACTORIZE"}
    runs, notes = {}, {}
    keep = os.environ.get("BENCH_KEEP")
    with contextlib.ExitStack() as stack:
        if keep:
            folder, db = f"{keep}/inputs-{persons}-{follows}", f"{keep}/db-{persons}-{follows}"
            os.makedirs(folder, exist_ok=True)
            os.makedirs(db, exist_ok=True)
        else:
            folder = stack.enter_context(tempfile.TemporaryDirectory(dir=base))
            db = stack.enter_context(tempfile.TemporaryDirectory(dir=base))
        if os.path.exists(f"{folder}/facts.json"):
            with open(f"{folder}/facts.json") as f:
                facts = json.load(f)
        else:
            facts = write_inputs(folder, persons, follows)
            with open(f"{folder}/facts.json", "w") as f:
                json.dump(facts, f)
        if any(c != "kuzu" for c in configs) and not os.path.exists(f"{db}/flushed"):
            shutil.rmtree(f"{db}/mem", ignore_errors=True)
            notes["korvel load s"] = run_child(["load-korvel", folder, f"{db}/mem"], env)["load s"]
            shutil.copytree(f"{db}/mem", f"{db}/flushed.part")
            notes["korvel flush s"] = run_child(["flush-korvel", f"{db}/flushed.part"], env)["flush s"]
            os.rename(f"{db}/flushed.part", f"{db}/flushed")
        for config in configs:
            if config == "kuzu":
                if not os.path.exists(f"{db}/kuzu.done"):
                    shutil.rmtree(f"{db}/kuzu", ignore_errors=True)
                    notes["kuzu load s"] = run_child(["load-kuzu", folder, f"{db}/kuzu"], env)["load s"]
                    open(f"{db}/kuzu.done", "w").close()
                runs[config] = run_queries(["query-kuzu", f"{db}/kuzu"], names, env)
                continue
            state, executor = config.split("-")
            cenv = dict(env, KORVEL_FACTORIZE="1") if executor == "fact" else env
            runs[config] = run_queries(["query-korvel", f"{db}/{state}"], names, cenv)
            print(f"  {config} done", file=sys.stderr, flush=True)
    report(runs, names, persons, facts["follows"], notes)


def report(runs: dict, names: list, persons: int, follows: int, notes: dict) -> None:
    print(f"{persons:,} persons, {follows:,} follows; median of {RUNS} warm runs, ms (peak RSS MiB of the child "
          f"so far in brackets)")
    labels = list(runs)
    print(f"{'query':6}" + "".join(f"{l:>24}" for l in labels))
    kuzu = runs.get("kuzu", {})
    for name in names:
        row = f"{name:6}"
        differ = []
        for l in labels:
            r = runs[l].get(name, {})
            if "ms" in r:
                ratio = f" x{r['ms'] / kuzu[name]['ms']:.1f}" if l != "kuzu" and "ms" in kuzu.get(name, {}) else ""
                row += f"{r['ms']:12.1f}{ratio:>6} [{r['peak MiB']:4.0f}]"
                if l != "kuzu" and "answer" in kuzu.get(name, {}) and r["answer"] != kuzu[name]["answer"]:
                    differ.append(l + (" (ties)" if same_but_ties(name, r["answer"], kuzu[name]["answer"]) else ""))
            else:
                row += f"{r.get('failed', '-')[:22]:>24}"
        print(row + (f"  ANSWERS DIFFER: {', '.join(differ)}" if differ else ""))
    print("  open MiB: " + ", ".join(f"{l} {runs[l].get('open MiB', 0):.0f}" for l in labels))
    print("  " + ", ".join(f"{k} {v:.1f}" for k, v in notes.items()))
    for name in names:
        answers = {l: runs[l][name].get("answer") or runs[l][name].get("failed") for l in labels if name in runs[l]}
        print(f"  {name}: " + " | ".join(f"{l} {a[:70]}" for l, a in answers.items()))


if __name__ == "__main__":
    main()
