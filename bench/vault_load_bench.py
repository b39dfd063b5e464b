"""Vault loads: a generated vault of 10,000 notes and 50,000 links, then a real markdown corpus.

The generated vault has five links per note to pseudo-random other notes, a tag on every tenth
note and front matter on every note. Reported: notes/s of a first load, of a second (identical)
load and of a prune load; peak resident memory of the process. The real corpus defaults to the
documentation markdown that the libbenchmark-dev package (installed by scripts/setup) ships; it
is loaded and its most-linked notes are listed.
Run: PYTHONPATH=build/release/python .venv/bin/python bench/vault_load_bench.py [CORPUS_DIR]
"""

import collections
import pathlib
import random
import resource
import sys
import tempfile
import time

import korvel

NOTES = 10_000
LINKS_PER_NOTE = 5
DEFAULT_CORPUS = "/usr/share/doc/libbenchmark-dev/benchmark"


def generate(root: pathlib.Path) -> None:
    rng = random.Random(7)
    for i in range(NOTES):
        targets = rng.sample(range(NOTES), LINKS_PER_NOTE)
        links = " ".join(f"[[note {t}]]" for t in targets)
        tag = f" #topic/t{i % 50}" if i % 10 == 0 else ""
        d = root / f"d{i % 100}"
        d.mkdir(exist_ok=True)
        (d / f"note {i}.md").write_text(
            f"---\ntitle: Note {i}\nrank: {i}\n---\n# Note {i}\n\nSome text about {i}. {links}{tag}\n",
            encoding="utf-8")


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed_load(client, path, **kwargs):
    t0 = time.perf_counter()
    stats = client.load_vault(str(path), **kwargs)
    return time.perf_counter() - t0, stats


def most_linked(client, top=10):
    keys = {n["id"]: n["properties"]["key"] for n in client.scan_label("Note")}
    counts = collections.Counter(e["dst"] for e in client.scan_edge_type("LINKS_TO"))
    return [(keys.get(node, node), n) for node, n in counts.most_common(top)]


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        vault = pathlib.Path(tmp) / "vault"
        vault.mkdir()
        generate(vault)
        for scheme in ("memory", "file"):
            uri = "memory://vault-bench" if scheme == "memory" else f"file://{tmp}/db?ns=bench"
            c = korvel.Client(uri)
            for name, kwargs in (("first", {}), ("again", {}), ("prune", {"prune": True})):
                secs, stats = timed_load(c, vault, **kwargs)
                print(f"{scheme:6} {name:5} load: {secs:6.2f} s, {NOTES / secs:8.0f} notes/s, "
                      f"links {stats['links_resolved']}, batches {stats['commit_batches']}, "
                      f"peak RSS {peak_mib():.0f} MiB")
            del c

    corpus = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_CORPUS)
    c = korvel.Client("memory://corpus")
    secs, stats = timed_load(c, corpus, placeholders=True)
    print(f"corpus {corpus}: {stats['notes_loaded']} notes in {secs:.3f} s; links resolved "
          f"{stats['links_resolved']}, dangling {stats['links_dangling']}, tags {stats['tags_loaded']}")
    for key, n in most_linked(c):
        print(f"  {n:4} <- {key}")


if __name__ == "__main__":
    main()
