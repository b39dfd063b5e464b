"""Damage to any stored object is either harmless or reported: with one byte of one object changed,
a fresh client reads either the right answer or fails with an error that names the object.

The store holds every kind of object a namespace keeps: manifest bodies, pointers and current.json,
WAL segments, the memtable snapshot, node tables with their key, label-index and equality-index
side-cars, and edge tables of two types. Each object gets a spread of positions (every byte of a
small one); KORVEL_DAMAGE_EVERY_BYTE=1 tries every byte of every object.
"""

import json
import os
import pathlib
import shutil
import tempfile

import pytest

import korvel

from conftest import node_id

PEOPLE = 12
CITIES = ["Oslo", "Bergen", "Tromso"]
# Positions tried per object: every byte up to this size, then this many spread over it besides
# its first and last few bytes.
SPREAD = 12


def build(uri: str) -> None:
    """Flushed tables for the first writes, then a committed batch left in the WAL and the
    memtable snapshot."""
    c = korvel.Client(uri)
    c.cypher("CREATE INDEX FOR (p:Person) ON (p.city)")
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    for i in range(1, PEOPLE + 1):
        labels = ["Person", "Admin"] if i % 4 == 0 else ["Person"]
        c.upsert_node_with_labels(
            labels, node_id(i), {"name": f"p{i}", "email": f"p{i}@x", "city": CITIES[i % 3], "age": 20 + i}
        )
    for j, city in enumerate(CITIES):
        c.upsert_node("City", node_id(100 + j), {"name": city})
    for i in range(1, PEOPLE + 1):
        c.upsert_edge("KNOWS", node_id(i), node_id(1 + i % PEOPLE), {"since": 2000 + i})
        c.upsert_edge("KNOWS", node_id(i), node_id(1 + (i * 5) % PEOPLE), {"since": 1990 + i})
        c.upsert_edge("LIVES_IN", node_id(i), node_id(100 + i % 3), {})
    c.commit()
    c.flush()
    # Left unflushed: in the WAL, and in the memtable snapshot written after the commit.
    c.upsert_node("Person", node_id(50), {"name": "p50", "email": "p50@x", "city": "Oslo", "age": 70})
    c.upsert_node("Person", node_id(3), {"name": "p3b", "email": "p3@x", "city": "Bergen", "age": 23})
    c.upsert_edge("KNOWS", node_id(50), node_id(1), {"since": 2024})
    c.upsert_edge("LIVES_IN", node_id(50), node_id(100), {})
    c.tombstone_edge("KNOWS", node_id(2), node_id(3))
    c.commit()


QUERIES = [
    "MATCH (p:Person) RETURN p.name AS n, p.age AS a ORDER BY n",
    "MATCH (p:Person {city: 'Oslo'}) RETURN p.name AS n ORDER BY n",
    "MATCH (p:Admin) RETURN p.name AS n ORDER BY n",
    "MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN a.name AS a, b.name AS b, k.since AS s ORDER BY a, b",
    "MATCH (a:Person)-[:LIVES_IN]->(c:City) RETURN a.name AS a, c.name AS c ORDER BY a",
    "MATCH (c:City)<-[:LIVES_IN]-(a) RETURN c.name AS c, count(a) AS n ORDER BY c",
]


def read_everything(uri: str) -> list:
    """Every read road over the namespace: lookups, edge reads both ways, scans, Cypher."""
    c = korvel.Client(uri)
    out = []
    for i in (1, 3, 4, 7, 50):
        out.append(c.lookup_node("Person", node_id(i)))
        out.append(c.out_edges("KNOWS", node_id(i)))
        out.append(c.in_edges("KNOWS", node_id(i)))
        out.append(c.out_edges("LIVES_IN", node_id(i)))
    out.append(c.in_edges("LIVES_IN", node_id(100)))
    out.append(sorted(c.scan_label("Person"), key=lambda n: n["id"]))
    out.append(sorted(c.scan_label("City"), key=lambda n: n["id"]))
    out.append(sorted(c.scan_edge_type("KNOWS"), key=lambda e: (e["src"], e["dst"])))
    out.extend(c.cypher(q).rows() for q in QUERIES)
    return out


def stored_files(root: pathlib.Path) -> dict:
    return {p: p.read_bytes() for p in root.rglob("*") if p.is_file() and ".korvel" not in p.parts}


def restore(root: pathlib.Path, pristine: dict) -> None:
    """Back to the pristine store: an open writes a manifest version of its own, and a damaged
    object is put back."""
    for p in list(root.rglob("*")):
        if p.is_file() and ".korvel" not in p.parts and p not in pristine:
            p.unlink()
    for p, data in pristine.items():
        if p.read_bytes() != data:
            p.write_bytes(data)


def objects_read(root: pathlib.Path, files: dict) -> list:
    """The objects an open and its reads may look at: everything but the manifest versions older
    than the newest one and the WAL segments it no longer lists, which nothing reads."""
    newest = max(p for p in files if p.parent.name == "manifest" and p.name.startswith("v"))
    listed = {pathlib.PurePosixPath(d["path"]).name for d in json.loads(files[newest])["wal_segments"]}
    keep = []
    for p in sorted(files):
        if p.parent.name == "manifest" and p.name.startswith("v") and p != newest:
            continue
        if p.parent.name == "pointer" and p.name != "p" + newest.name[1:]:
            continue
        if p.suffix == ".wal" and p.name not in listed:
            continue
        keep.append(p)
    return keep


def positions(size: int) -> list:
    if os.environ.get("KORVEL_DAMAGE_EVERY_BYTE") or size <= SPREAD:
        return list(range(size))
    # The first and last bytes (headers, footers, trailers) and a spread over the rest.
    ends = list(range(6)) + list(range(size - 6, size))
    step = max(1, size // SPREAD)
    return sorted(set(ends + list(range(3, size, step))))


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    # Every open writes a manifest version, synced: a memory file system keeps the loop short.
    shm = pathlib.Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="korvel-damage-", dir=shm))
    else:
        folder = tmp_path_factory.mktemp("damage")
    uri = f"file://{folder}?ns=g"
    mp = pytest.MonkeyPatch()
    mp.setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "1")
    try:
        build(uri)
        yield folder, uri
    finally:
        mp.undo()
        if folder.parent == shm:
            shutil.rmtree(folder, ignore_errors=True)


def test_store_holds_every_kind_of_object(store):
    folder, _ = store
    names = [p.name for p in stored_files(folder)]
    for suffix in (".parquet", ".keys", ".labelidx.bin", ".csr", ".wal", "memtable_snapshot.bin", "current.json"):
        assert any(n.endswith(suffix) for n in names), suffix
    assert any(".eqidx_city.bin" in n for n in names)


def test_one_damaged_byte_gives_the_right_answer_or_names_the_object(store):
    folder, uri = store
    pristine = stored_files(folder)
    right = read_everything(uri)
    restore(folder, pristine)
    assert right[0] is not None
    wrong = []
    for path in objects_read(folder, pristine):
        data = pristine[path]
        key = path.relative_to(folder).as_posix()
        for at in positions(len(data)):
            damaged = bytearray(data)
            damaged[at] ^= 1 << (at % 8)
            path.write_bytes(bytes(damaged))
            try:
                got = read_everything(uri)
                if got != right:
                    wrong.append(f"{key} byte {at}: a wrong answer")
            except Exception as e:  # noqa: BLE001 - any failure must name the object
                if path.name not in str(e):
                    wrong.append(f"{key} byte {at}: {type(e).__name__}: {e}")
            finally:
                restore(folder, pristine)
    assert not wrong, "\n".join(wrong[:40]) + f"\n({len(wrong)} in all)"


def newest_body(root: pathlib.Path) -> pathlib.Path:
    pointer = json.loads((root / "g" / "manifest" / "current.json").read_text())
    return root / pointer["manifest_path"]


def without_checksum(text: str) -> str:
    """The body as written before bodies carried a checksum."""
    return text[: text.rindex(',"body_xxh3":')] + "}"


def test_one_changed_label_name_is_refused(file_uri, tmp_path):
    c = korvel.Client(file_uri)
    c.upsert_node("Person", node_id(1), {"name": "a"})
    c.commit()
    del c
    body = newest_body(tmp_path)
    text = body.read_text()
    assert '"label_dict":["Person"]' in text
    body.write_text(text.replace('"label_dict":["Person"]', '"label_dict":["Persom"]'))
    with pytest.raises(RuntimeError, match=f"corrupted artefact at {body.relative_to(tmp_path).as_posix()}: "
                       "manifest body: checksum mismatch"):
        korvel.Client(file_uri)
    # The same body without its checksum, as written before it existed, reads.
    body.write_text(without_checksum(text))
    assert korvel.Client(file_uri).lookup_node("Person", node_id(1))["properties"] == {"name": "a"}


def test_a_segment_declared_older_than_the_snapshot_fails_the_open(file_uri, tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "2")
    c = korvel.Client(file_uri)
    c.upsert_node("Person", node_id(1), {})
    c.commit()
    c.upsert_node("Person", node_id(2), {})
    c.commit()  # the snapshot covers both
    for i in range(3, 53):
        c.upsert_node("Person", node_id(i), {})
    c.commit()  # the WAL alone holds these 50
    del c
    body = newest_body(tmp_path)
    manifest = json.loads(body.read_text())
    segments = manifest["wal_segments"]
    covered = segments[-2]["last_lsn"]
    # In a body written before checksums, the last segment declared below the snapshot.
    text = without_checksum(body.read_text())
    last = segments[-1]
    lowered = text.replace(f'"seq":{last["seq"]},"path":"{last["path"]}","last_lsn":{last["last_lsn"]}',
                           f'"seq":{last["seq"]},"path":"{last["path"]}","last_lsn":{covered - 1}')
    assert lowered != text
    body.write_text(lowered)
    with pytest.raises(RuntimeError, match=f"corrupted artefact at {last['path']}: wal segment {last['seq']} declared "
                       f"last_lsn={covered - 1} in manifest, not above last_lsn={covered}"):
        korvel.Client(file_uri)
    body.write_text(text)
    assert len(korvel.Client(file_uri).scan_label("Person")) == 52


def test_a_missing_newest_body_is_named_not_bootstrapped(file_uri, tmp_path):
    c = korvel.Client(file_uri)
    c.upsert_node("Person", node_id(1), {})
    c.commit()
    del c
    body = newest_body(tmp_path)
    key = body.relative_to(tmp_path).as_posix()
    body.unlink()
    with pytest.raises(RuntimeError, match=f"corrupted artefact at {key}: manifest body named by pointer "
                       "g/manifest/pointer/p[0-9a-f]{16}.json is missing"):
        korvel.Client(file_uri)
