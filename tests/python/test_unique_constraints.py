"""Unique properties declared in the schema, as node upserts and merges meet them.

Nothing in the Python surface declares a constraint yet, so the fixture installs a manifest version
whose schema declares Person.email unique, as a schema statement would.
"""
import json
import math
import uuid

import pytest

import korvel

A, B, C = (str(uuid.UUID(int=i + 1)) for i in range(3))


@pytest.fixture
def unique_email(tmp_path):
    uri = f"file://{tmp_path}?ns=u"
    korvel.Client(uri)  # bootstraps the namespace
    manifest = tmp_path / "u" / "manifest"
    pointer = json.loads((manifest / "current.json").read_text())
    body = json.loads((tmp_path / pointer["manifest_path"]).read_text())
    # Rewritten by hand, the body cannot keep the checksum of the text it had.
    body.pop("body_xxh3", None)
    version = pointer["version"] + 1
    body["version"] = version
    body["schema"]["labels"]["Person"] = {
        "name": "Person",
        "properties": [
            {"name": "email", "data_type": "Utf8", "nullable": True, "unique": True, "indexed": False}
        ],
    }
    body_path = f"u/manifest/v{version:016x}.json"
    (tmp_path / body_path).write_text(json.dumps(body))
    new_pointer = json.dumps({"version": version, "epoch": pointer["epoch"], "manifest_path": body_path})
    (manifest / "pointer" / f"p{version:016x}.json").write_text(new_pointer)
    (manifest / "current.json").write_text(new_pointer)
    return uri


def test_merge_nodes_checks_the_schema_before_the_batch(unique_email):
    db = korvel.Client(unique_email)
    rows = [{"id": A, "email": "a@x"}, {"id": B, "email": "a@x"}]
    with pytest.raises(ValueError) as e:
        db.merge_nodes("Person", rows)
    assert str(e.value) == 'Person.email = Str("a@x") already exists (unique constraint)'
    # The same id repeating its value is no clash.
    assert db.merge_nodes("Person", [{"id": A, "email": "a@x"}, {"id": A, "email": "a@x"}]) == 2
    db.commit()
    with pytest.raises(ValueError, match="already exists"):
        db.upsert_node("Person", C, {"email": "a@x"})


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan])
def test_non_finite_floats_are_stored_and_checked_as_null(unique_email, value):
    db = korvel.Client(unique_email)
    db.upsert_node("Person", A, {"email": value})
    db.upsert_node("Person", B, {"email": value})  # staged: no clash
    db.commit()
    assert db.lookup_node("Person", A)["properties"] == {"email": None}
    del db
    db = korvel.Client(unique_email)
    db.upsert_node("Person", C, {"email": value})  # reopened: the same answer
    db.commit()
