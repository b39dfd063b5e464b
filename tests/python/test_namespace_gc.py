"""Garbage collection of a file:// namespace: after flushes and at open the directory holds what
the newest manifest versions need, not the namespace's history."""
import json
import os
import pathlib
import time
import uuid

import korvel

from conftest import node_id


def namespace_files(root: pathlib.Path) -> dict[str, set[str]]:
    ns = root / "g"
    files = {str(p.relative_to(ns)) for p in ns.rglob("*") if p.is_file()}
    return {
        "bodies": {f for f in files if f.startswith("manifest/v")},
        "pointers": {f for f in files if f.startswith("manifest/pointer/")},
        "segments": {f for f in files if f.startswith("wal/")},
        "tables": {f for f in files if f.startswith("sst/")},
        "other": {f for f in files if not f.startswith(("manifest/v", "manifest/pointer/", "wal/", "sst/"))},
    }


def body(root: pathlib.Path, version: int) -> dict:
    return json.loads((root / "g" / "manifest" / f"v{version:016x}.json").read_text())


def test_commits_and_flushes_leave_only_what_the_newest_versions_need(tmp_path):
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    for i in range(100):
        c.upsert_node("P", node_id(i + 1), {"i": i})
        c.commit()
        if i % 10 == 9:
            c.flush()
    files = namespace_files(tmp_path)
    newest = max(int(f[len("manifest/v"):-len(".json")], 16) for f in files["bodies"])
    window = range(newest - 7, newest + 1)
    assert files["bodies"] == {f"manifest/v{v:016x}.json" for v in window}
    assert files["pointers"] == {f"manifest/pointer/p{v:016x}.json" for v in [0, *window]}
    listed = {f"wal/{d['seq']:016x}.wal" for v in window for d in body(tmp_path, v)["wal_segments"]}
    assert listed <= files["segments"] <= listed | {max(files["segments"])}
    ids = {d["id"].replace("-", "") for d in body(tmp_path, newest)["ssts"]}
    assert len(ids) == 10
    assert {f.split("/")[-1][:32] for f in files["tables"]} == ids
    assert files["other"] == {"manifest/current.json"}

    del c
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    assert c.cypher("MATCH (n:P) RETURN count(*) AS n, sum(n.i) AS s").rows() == [{"n": 100, "s": sum(range(100))}]
    assert len(namespace_files(tmp_path)["bodies"]) == 8


def test_temporary_files_of_a_dead_writer_go_at_the_next_open(tmp_path):
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    c.upsert_node("P", node_id(1), {})
    c.commit()
    c.flush()
    del c
    ns = tmp_path / "g"
    table = next((ns / "sst" / "level0").iterdir()).name
    left = [ns / "manifest" / "current.json#00000000deadbeef", ns / "sst" / "level0" / f"{table}#0123456789abcdef",
            ns / "wal" / "0000000000000009.wal#fedcba9876543210"]
    young = ns / "manifest" / "pointer" / "p0000000000000009.json#00000000000000aa"
    not_ours = ns / "wal" / "notes#later"
    an_hour_ago = time.time() - 3600
    for path in [*left, young, not_ours]:
        path.write_bytes(b"partial")
    for path in [*left, not_ours]:
        os.utime(path, (an_hour_ago, an_hour_ago))

    c = korvel.Client(f"file://{tmp_path}?ns=g")
    assert [p.exists() for p in left] == [False, False, False]
    assert young.exists() and not_ours.exists()
    assert c.lookup_node("P", node_id(1)) is not None
