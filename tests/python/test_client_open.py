import inspect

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
