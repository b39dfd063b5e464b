"""A korvel namespace on each cloud store, against its local emulator: the full cycle (open,
write, commit, flush, reopen, read) and two clients racing to commit on one namespace."""
import base64
import datetime
import hashlib
import hmac
import importlib.util
import os
import threading
import urllib.request
import uuid
from pathlib import Path

import pytest

import korvel
from conftest import node_id

_spec = importlib.util.spec_from_file_location(
    "korvel_emulators", Path(__file__).resolve().parents[2] / "scripts" / "emulators.py")
emulators = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(emulators)

AZURITE_KEY = base64.b64decode(
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==")


@pytest.fixture(scope="module")
def servers():
    with emulators.running_emulators() as running:
        yield running.endpoints


def _create_azure_container(endpoint, container):
    # endpoint: http://host:port/<account>
    account = endpoint.rsplit("/", 1)[1]
    path = endpoint.split("/", 3)[3]
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%a, %d %b %Y %H:%M:%S GMT")
    to_sign = ("PUT\n\n\n\n\napplication/octet-stream\n" + "\n" * 6 + f"x-ms-date:{date}\nx-ms-version:2021-12-02\n"
               f"/{account}/{path}/{container}\nrestype:container")
    signature = base64.b64encode(hmac.new(AZURITE_KEY, to_sign.encode(), hashlib.sha256).digest()).decode()
    req = urllib.request.Request(f"{endpoint}/{container}?restype=container", data=b"", method="PUT", headers={
        "Content-Type": "application/octet-stream", "x-ms-date": date, "x-ms-version": "2021-12-02",
        "Authorization": f"SharedKey {account}:{signature}"})
    urllib.request.urlopen(req).close()


@pytest.fixture(params=["s3", "gcs", "azure"])
def cloud_uri(request, servers, monkeypatch):
    """The URI of a fresh namespace in a fresh bucket on one emulator."""
    name = request.param
    endpoint = servers.get(name)
    if endpoint is None:
        if os.environ.get("CI", "") not in ("", "false"):
            pytest.fail(f"the {name} emulator is not available")
        pytest.skip(f"the {name} emulator is not available")
    bucket = f"korvel-{uuid.uuid4().hex[:12]}"
    if name == "s3":
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
        urllib.request.urlopen(urllib.request.Request(f"{endpoint}/{bucket}", method="PUT")).close()
        return f"s3://{bucket}/data?ns=g&endpoint={endpoint}&allow_http=true"
    if name == "gcs":
        monkeypatch.setenv("GOOGLE_STORAGE_EMULATOR_HOST", endpoint)
        urllib.request.urlopen(urllib.request.Request(
            f"{endpoint}/storage/v1/b?project=test", data=f'{{"name":"{bucket}"}}'.encode(),
            headers={"content-type": "application/json"}, method="POST")).close()
        return f"gs://{bucket}/data?ns=g"
    _create_azure_container(endpoint, bucket)
    account = endpoint.rsplit("/", 1)[1]
    return f"az://{account}/{bucket}/data?ns=g&endpoint={endpoint}&allow_http=true&use_emulator=true"


A, B, C = node_id(1), node_id(2), node_id(3)


def test_full_cycle(cloud_uri):
    c = korvel.Client(cloud_uri)
    assert c.namespace_prefix().endswith("g")
    c.upsert_node("Person", A, {"name": "ada"})
    c.upsert_node("Person", B, {"name": "bob"})
    c.upsert_edge("KNOWS", A, B, {"since": 2020})
    first = c.commit()
    assert isinstance(first, int)
    c.flush()
    c.upsert_node("Person", C, {"name": "cy"})
    second = c.commit()
    assert second > first
    del c

    again = korvel.Client(cloud_uri)
    assert again.lookup_node("Person", A)["properties"]["name"] == "ada"
    assert again.lookup_node("Person", C)["properties"]["name"] == "cy"
    assert [e for e in again.out_edges("KNOWS", A)]
    again.upsert_node("Person", A, {"name": "ada2"})
    assert again.commit() > second
    assert korvel.Client(cloud_uri).lookup_node("Person", A)["properties"]["name"] == "ada2"


def test_racing_clients_never_overwrite_each_other(cloud_uri):
    """Two clients commit on one namespace at once: each commit either wins its version or is
    refused, and a reopened client sees every acknowledged write and nothing else."""
    first = korvel.Client(cloud_uri)
    second = korvel.Client(cloud_uri)  # takes the namespace over with a higher epoch
    acknowledged = {0: [], 1: []}
    refused = {0: [], 1: []}
    start = threading.Barrier(2)

    def writer(index, client):
        start.wait()
        for n in range(8):
            key = node_id(1000 * (index + 1) + n)
            client.upsert_node("Racer", key, {"by": index})
            try:
                client.commit()
                acknowledged[index].append(key)
            except RuntimeError as e:
                refused[index].append(str(e))

    threads = [threading.Thread(target=writer, args=(i, c)) for i, c in enumerate((first, second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert acknowledged[1], "the newer client must be able to commit"
    for messages in refused.values():
        # The first refusal says why; a session refused once stays refused until reopened.
        if messages:
            assert "fenced" in messages[0] or "lost" in messages[0], messages[0]
        for message in messages[1:]:
            assert "fenced" in message or "lost" in message or "poisoned" in message, message
    reader = korvel.Client(cloud_uri)
    for index in (0, 1):
        for key in acknowledged[index]:
            assert reader.lookup_node("Racer", key)["properties"]["by"] == index


def test_clients_opening_and_committing_at_once_lose_no_acknowledged_write(cloud_uri):
    """Three clients open a fresh namespace and commit at the same moment: bootstrap, takeover and
    commit races all go through create-only puts, so every acknowledged commit survives."""
    outcomes = {}
    start = threading.Barrier(3)

    def racer(index):
        start.wait()
        try:
            client = korvel.Client(cloud_uri)
            client.upsert_node("Racer", node_id(500 + index), {"by": index})
            client.commit()
            outcomes[index] = None
        except RuntimeError as e:
            outcomes[index] = str(e)

    threads = [threading.Thread(target=racer, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert any(error is None for error in outcomes.values())
    reader = korvel.Client(cloud_uri)
    for index, error in outcomes.items():
        if error is None:
            assert reader.lookup_node("Racer", node_id(500 + index))["properties"]["by"] == index
        else:
            assert "fenced" in error or "lost" in error, error


def blob_text(k):
    """Text that compresses poorly: base64 of hash digests."""
    return base64.b64encode(b"".join(hashlib.sha512(f"{k}-{j}".encode()).digest() for j in range(16))).decode()


def test_a_node_table_of_many_parts_goes_up_while_it_is_written(cloud_uri):
    """A node table of several upload parts (about 13 MB) is sent part by part as the flush writes
    it, and completed with the flush: it reads back whole after a reopen."""
    rows = 12000
    c = korvel.Client(cloud_uri)
    for k in range(rows):
        c.upsert_node("Blob", node_id(k + 1), {"n": k, "text": blob_text(k)})
    c.commit()
    c.flush()
    del c
    again = korvel.Client(cloud_uri)
    assert again.cypher("MATCH (b:Blob) RETURN count(*) AS n").rows() == [{"n": rows}]
    for k in (0, 5000, rows - 1):
        assert again.lookup_node("Blob", node_id(k + 1))["properties"] == {"n": k, "text": blob_text(k)}
