import inspect
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import korvel


def test_memory_client_basics():
    c = korvel.Client("memory://acme")
    assert c.namespace_prefix() == "acme"
    assert c.store_repr() == "MemoryObjectStore"


def test_file_client_repr_and_prefix(tmp_path):
    c = korvel.Client(f"file://{tmp_path}?ns=g")
    assert c.store_repr().startswith("LocalFileObjectStore(")
    assert c.namespace_prefix() == "g"


@pytest.mark.parametrize("cache_bytes", [None, 0, 1 << 20])
def test_cache_bytes_accepted(cache_bytes):
    korvel.Client("memory://a", cache_bytes=cache_bytes)


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((b"memory://a",), {}, TypeError, "^argument 'uri': "),
        (("memory://a",), {"cache_bytes": "1"}, TypeError, "^argument 'cache_bytes': "),
        (("memory://a",), {"cache_bytes": -1}, OverflowError, None),
        (("memory://a",), {"cache_bytes": 1 << 64}, OverflowError, None),
        ((), {}, TypeError, r"^Client.__new__\(\) missing 1 required positional argument: 'uri'$"),
        (("memory://a", None, 3), {}, TypeError, r"takes from 1 to 2 positional arguments but 3 were given"),
        (("memory://a",), {"bogus": 1}, TypeError, r"got an unexpected keyword argument 'bogus'"),
        (("memory://a",), {"uri": "memory://b"}, TypeError, r"got multiple values for argument 'uri'"),
        (("ftp://x",), {}, ValueError, r"^unsupported URI scheme 'ftp://x'\. Supported: `memory://<ns>`"),
        (("memory://Bad_NS",), {}, ValueError, r"^bad namespace 'Bad_NS': "),
        (("memory://acme?endpoint=http://U:PASS@host",), {}, ValueError,
         r"^bad namespace 'acme\?endpoint=\*\*\*': invalid identifier: namespace 'acme\?endpoint=\*\*\*' contains"),
        (("file:///tmp/x",), {}, ValueError, r"^URI 'file:///tmp/x' is missing required parameter: "),
    ],
)
def test_constructor_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        korvel.Client(*args, **kwargs)


def test_method_signatures_match_text_signatures():
    expected = {
        "upsert_node": ["label", "id", "properties"],
        "upsert_node_with_labels": ["labels", "id", "properties"],
        "tombstone_node": ["label", "id"],
        "upsert_edge": ["edge_type", "src", "dst", "properties"],
        "tombstone_edge": ["edge_type", "src", "dst"],
        "commit": [],
        "flush": [],
        "lookup_node": ["label", "id"],
        "out_edges": ["edge_type", "src"],
        "in_edges": ["edge_type", "dst"],
        "scan_label": ["label"],
        "scan_edge_type": ["edge_type"],
        "merge_nodes": ["label", "rows"],
        "merge_edges": ["edge_type", "rows"],
        "cache_stats": [],
        "namespace_prefix": [],
        "store_repr": [],
    }
    for name, params in expected.items():
        sig = inspect.signature(getattr(korvel.Client, name))
        assert list(sig.parameters)[1:] == params, name


def test_wrong_self_is_a_type_error():
    with pytest.raises(TypeError):
        korvel.Client.commit(object())


CLOUD_ROOTS = ["s3://bkt", "gs://bkt", "az://acct/cont"]
PW0RD_PLACES = [
    "?ns=g&endpoint=http://U:PW0RD@127.0.0.1:9/?x=1",  # user-info and a query in the endpoint
    "?ns=g&endpoint=https://127.0.0.1:9/?sig=PW0RD",
    "?ns=g&endpoint=https://acct.blob.core.windows.net/?sv=1&token=PW0RD",
    "?ns=g&endpoint=https%3A%2F%2FU%3APW0RD%40127.0.0.1%3A9%2F",  # the same, percent-encoded
    "?ns=g&endpoint=http://127.0.0.1:9/#PW0RD",
    "?ns=BAD&token=PW0RD",  # an unknown key
    "?ns=g#PW0RD",  # the URI's own fragment
]


@pytest.mark.parametrize("place", PW0RD_PLACES + ["?ns=http://U:PW0RD@h"])
@pytest.mark.parametrize("root", CLOUD_ROOTS + ["memory://g"])
def test_no_credential_in_any_message(root, place, monkeypatch):
    for name in ["AWS_ACCESS_KEY_ID", "AWS_PW0RD_ACCESS_KEY", "AZURE_STORAGE_ACCOUNT_KEY", "SERVICE_ACCOUNT",
                 "GOOGLE_STORAGE_EMULATOR_HOST"]:
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(Exception) as info:
        korvel.Client(root + place)
    assert "PW0RD" not in str(info.value)
    assert "PW0RD" not in repr(info.value)


@pytest.mark.parametrize("root", CLOUD_ROOTS + ["memory://g"])
def test_user_info_never_shows(root):
    with pytest.raises(Exception) as info:
        korvel.Client(root.replace("://", "://key:PW0RD@") + "?ns=g")
    assert "PW0RD" not in str(info.value)


@pytest.fixture
def silent_port():
    """A loopback port whose accept queue is full: a new connection is never answered."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    yield port
    for filler in fillers:
        filler.close()
    listener.close()


@pytest.mark.parametrize("scheme", ["s3", "gs", "az", "s3 through the environment"])
def test_an_open_gives_up_on_a_silent_endpoint(scheme, silent_port, monkeypatch):
    endpoint = f"http://U:PW0RD@127.0.0.1:{silent_port}"
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "id")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "secret")
    monkeypatch.setenv("GOOGLE_STORAGE_EMULATOR_HOST", endpoint)
    monkeypatch.delenv("KORVEL_CONNECT_TIMEOUT_MS", raising=False)
    uri = {
        "s3": f"s3://bkt?ns=g&allow_http=1&endpoint={endpoint}&connect_timeout_ms=500",
        "gs": "gs://bkt?ns=g&connect_timeout_ms=500",
        "az": f"az://acct/cont?ns=g&use_emulator=1&allow_http=1&endpoint={endpoint}/acct&connect_timeout_ms=500",
        "s3 through the environment": f"s3://bkt?ns=g&allow_http=1&endpoint={endpoint}",
    }[scheme]
    if scheme.endswith("environment"):
        monkeypatch.setenv("KORVEL_CONNECT_TIMEOUT_MS", "500")
    start = time.monotonic()
    with pytest.raises(Exception) as info:
        korvel.Client(uri)
    assert time.monotonic() - start < 5
    assert f"cannot connect to http://127.0.0.1:{silent_port} (connect timeout 500 ms)" in str(info.value)
    assert "PW0RD" not in str(info.value)


def test_a_bad_connect_timeout_is_refused(monkeypatch):
    with pytest.raises(ValueError, match=r"^invalid URI 's3://bkt\?ns=g&connect_timeout_ms=-1': connect_timeout_ms must "
                                         r"be a whole number of milliseconds from 1 to 3600000, not '-1'$"):
        korvel.Client("s3://bkt?ns=g&connect_timeout_ms=-1")
    monkeypatch.setenv("KORVEL_CONNECT_TIMEOUT_MS", "10s")
    with pytest.raises(RuntimeError, match=r"KORVEL_CONNECT_TIMEOUT_MS must be a whole number of milliseconds from 1 "
                                           r"to 3600000, not '10s'$"):
        korvel.Client("s3://bkt?ns=g")


def test_a_child_made_by_fork_runs_calls_on_threads_of_its_own():
    # The parent has started its worker of synchronous calls; the child has none of the parent's threads.
    script = textwrap.dedent(
        """
        import os, korvel
        parent = korvel.Client("memory://p")
        assert parent.cypher("RETURN 1 AS x").rows() == [{"x": 1}]
        pid = os.fork()
        if pid == 0:
            ok = korvel.Client("memory://c").cypher("RETURN 2 AS x").rows() == [{"x": 2}]
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
