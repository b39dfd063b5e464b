import datetime

import pytest

import korvel
from conftest import node_id

A, B, C = node_id(1), node_id(2), node_id(3)


def test_commit_returns_last_lsn_or_none(mem_client):
    assert mem_client.commit() is None
    mem_client.upsert_node("P", A, {})
    mem_client.upsert_edge("E", A, B, {})
    mem_client.tombstone_edge("E", A, B)
    last = mem_client.commit()
    assert isinstance(last, int)
    assert mem_client.commit() is None
    mem_client.upsert_node("P", A, {})
    assert mem_client.commit() == last + 1


def test_failed_staging_takes_nothing(mem_client):
    with pytest.raises(ValueError, match=r"^invalid UUID 'nope': "):
        mem_client.upsert_node("P", "nope", {})
    with pytest.raises(TypeError, match=r"^argument 'properties': "):
        mem_client.upsert_node("P", A, None)
    assert mem_client.commit() is None


def test_keyword_arguments(mem_client):
    mem_client.upsert_edge(edge_type="E", src=A, dst=B, properties={"w": 1.5})
    with pytest.raises(TypeError, match=r"got multiple values for argument 'label'"):
        mem_client.upsert_node("P", label="Q", id=A, properties={})
    assert mem_client.commit() is not None


@pytest.mark.parametrize(
    "call, exc, match",
    [
        (lambda c: c.upsert_node(1, A, {}), TypeError, r"^argument 'label': "),
        (lambda c: c.upsert_node_with_labels("A", A, {}), TypeError, r"^argument 'labels': "),
        (lambda c: c.upsert_node_with_labels(["A", 1], A, {}), TypeError, r"^argument 'labels': "),
        (lambda c: c.upsert_edge("E", "bad", "worse", {}), ValueError, r"^invalid UUID 'bad': "),
        (lambda c: c.upsert_node("P", "", {}), ValueError, r"^invalid UUID '': "),
        (lambda c: c.upsert_node("P", A, {1: 2}), TypeError, r"cannot be converted"),
        (lambda c: c.commit(1), TypeError, r"takes no arguments"),
        (lambda c: c.tombstone_node("P"), TypeError, r"missing 1 required positional argument: 'id'"),
        (lambda c: c.tombstone_edge("E"), TypeError, r"missing 2 required positional arguments: 'src' and 'dst'"),
    ],
)
def test_argument_errors(mem_client, call, exc, match):
    with pytest.raises(exc, match=match):
        call(mem_client)
    assert mem_client.commit() is None


NUL = "a\x00b"


# Every way a label, edge type or property name gets in: a NUL byte in it is refused, and the call
# stages nothing.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.upsert_node(NUL, A, {}), "label must not contain a NUL byte"),
        (lambda c: c.upsert_node("P", A, {NUL: 1}), "property name must not contain a NUL byte"),
        (lambda c: c.upsert_node_with_labels(["P", NUL], A, {}), "labels must not contain a NUL byte"),
        (lambda c: c.upsert_node_with_labels(["P"], A, {NUL: 1}), "property name must not contain a NUL byte"),
        (lambda c: c.tombstone_node(NUL, A), "label must not contain a NUL byte"),
        (lambda c: c.upsert_edge(NUL, A, B, {}), "edge_type must not contain a NUL byte"),
        (lambda c: c.upsert_edge("E", A, B, {NUL: 1}), "property name must not contain a NUL byte"),
        (lambda c: c.tombstone_edge(NUL, A, B), "edge_type must not contain a NUL byte"),
        (lambda c: c.merge_nodes(NUL, [{"id": A}]), "label must not contain a NUL byte"),
        (lambda c: c.merge_nodes("P", [{"id": A}, {"id": B, NUL: 1}]), "property name must not contain a NUL byte"),
        (lambda c: c.merge_edges(NUL, [{"src": A, "dst": B}]), "edge_type must not contain a NUL byte"),
        (lambda c: c.merge_edges("E", [{"src": A, "dst": B, NUL: 1}]), "property name must not contain a NUL byte"),
        (lambda c: c.load_parquet_nodes(NUL, "/nowhere.parquet"), "label must not contain a NUL byte"),
        (lambda c: c.load_parquet_edges(NUL, "/nowhere.parquet"), "edge_type must not contain a NUL byte"),
        (lambda c: c.load_vault("/nowhere", label=NUL), "label must not contain a NUL byte"),
        (lambda c: c.load_vault("/nowhere", edge_type=NUL), "edge_type must not contain a NUL byte"),
        (lambda c: c.cypher("CREATE (n $p)", {"p": {NUL: 1}}),
         "Cypher parameter name or map key must not contain a NUL byte"),
        (lambda c: c.cypher("CREATE (n:P) SET n += $p", {"p": {"k": 1, NUL: 2}}),
         "Cypher parameter name or map key must not contain a NUL byte"),
        (lambda c: c.cypher("RETURN $p", {"p": [{"x": {NUL: 1}}]}),
         "Cypher parameter name or map key must not contain a NUL byte"),
        (lambda c: c.cypher("CREATE (:`a\x00b`)"),
         "Cypher parse error [UnexpectedToken]: identifier must not contain a NUL character at [11..12)"),
        (lambda c: c.cypher("CREATE (:P {`a\x00b`: 1})"),
         "Cypher parse error [UnexpectedToken]: identifier must not contain a NUL character at [14..15)"),
        (lambda c: c.cypher("CREATE (:P)-[:`a\x00b`]->(:P)"),
         "Cypher parse error [UnexpectedToken]: identifier must not contain a NUL character at [16..17)"),
    ],
)
def test_names_never_hold_nul(mem_client, call, message):
    with pytest.raises(ValueError) as info:
        call(mem_client)
    assert str(info.value) == message
    assert mem_client.commit() is None


@pytest.mark.parametrize(
    "text",
    [
        "00000000-0000-0000-0000-00000000000A",
        "{00000000-0000-0000-0000-00000000000a}",
        "urn:uuid:00000000-0000-0000-0000-00000000000a",
        "0000000000000000000000000000000a",
    ],
)
def test_uuid_shapes_accepted(mem_client, text):
    mem_client.upsert_node("P", text, {})


@pytest.mark.parametrize(
    "text, reason",
    [
        ("", "invalid length: expected length 32 for simple format, found 0"),
        ("00000000-0000-0000-0000-00000000000g", "invalid character: found `g` at 36"),
        ("00000000-0000-0000-000000000000000a", "invalid group count: expected 5, found 4"),
        ("0000000-00000-0000-0000-00000000000a", "invalid group length in group 0: expected 8, found 7"),
    ],
)
def test_uuid_errors(mem_client, text, reason):
    with pytest.raises(ValueError) as info:
        mem_client.upsert_node("P", text, {})
    assert str(info.value) == f"invalid UUID '{text}': {reason}"


@pytest.mark.parametrize(
    "value, message",
    [
        (10**400, "unsupported Python value: int"),
        (["a"], "unsupported Python value: list"),
        ({"a": 1}, "unsupported Python value: dict"),
        (datetime.date(2024, 1, 1), "unsupported Python value: date"),
        ("\ud800", "unsupported Python value: str"),
        ({1, 2}, "unsupported Python value: set"),
    ],
)
def test_unsupported_property_values(mem_client, value, message):
    with pytest.raises(ValueError) as info:
        mem_client.upsert_node("P", A, {"x": value})
    assert str(info.value) == message


def test_supported_property_values_stage(mem_client):
    props = {
        "b": True, "i": -(2**63), "big": 2**63, "f": 1.5, "s": "héllo", "raw": b"\x00\x01",
        "vec": [1, 2.5], "tup": (1, 2), "rng": range(3), "empty": [], "none": None,
    }
    mem_client.upsert_node("P", A, props)
    assert mem_client.commit() is not None


def test_committed_writes_survive_reopen(file_uri):
    c = korvel.Client(file_uri)
    c.upsert_node("P", A, {"name": "Ada"})
    first = c.commit()
    del c
    c = korvel.Client(file_uri)
    c.upsert_node("P", B, {})
    assert c.commit() > first


@pytest.mark.parametrize("hint_afterwards", ["removed", "stale"])
def test_a_commit_whose_hint_cannot_be_written_succeeds(tmp_path, hint_afterwards):
    import os
    import shutil

    uri = f"file://{tmp_path}?ns=g"
    hint = tmp_path / "g" / "manifest" / "current.json"
    c = korvel.Client(uri)
    c.upsert_node("P", A, {})
    c.commit()
    stale = hint.read_bytes()
    # A directory in its place makes every overwrite of the hint fail.
    hint.unlink()
    os.mkdir(hint)
    c.upsert_node("P", B, {})
    first = c.commit()
    c.upsert_node("P", A, {"n": 2})
    assert c.commit() > first
    del c
    shutil.rmtree(hint)
    if hint_afterwards == "stale":
        hint.write_bytes(stale)
    c = korvel.Client(uri)
    assert sorted(n["id"] for n in c.scan_label("P")) == [A, B]
    assert c.lookup_node("P", A)["properties"] == {"n": 2}


def test_uncommitted_writes_are_lost_on_drop(file_uri):
    c = korvel.Client(file_uri)
    c.upsert_node("P", A, {})
    c.commit()
    c.upsert_node("P", B, {})
    del c
    c = korvel.Client(file_uri)
    assert c.commit() is None


def test_second_client_fences_the_first(file_uri):
    first = korvel.Client(file_uri)
    second = korvel.Client(file_uri)
    first.upsert_node("P", A, {})
    with pytest.raises(RuntimeError, match=r"^korvel storage error: "):
        first.commit()
    second.upsert_node("P", B, {})
    assert second.commit() is not None


def test_flush_commits_staged_writes_first(file_uri):
    c = korvel.Client(file_uri)
    assert c.flush() is None  # nothing staged: nothing to write
    c.upsert_node("P", A, {"name": "Ada", "v": [1.0, 2.0]})
    c.upsert_edge("E", A, B, {"w": 1})
    assert c.flush() is None
    assert c.commit() is None  # the flush committed the batch
    del c
    c = korvel.Client(file_uri)
    c.upsert_node("P", C, {})
    assert c.commit() == 3  # two writes before the flush, durable across the reopen
