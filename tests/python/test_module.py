import importlib
import inspect
import sys

import pytest

import korvel
from korvel import _lib


def test_module_attributes():
    assert _lib.__all__ == ["Client", "QueryResult", "__version__"]
    assert _lib.__version__ == "2.0.1"
    assert korvel.__version__ == "2.0.1"
    assert korvel.Client is _lib.Client and korvel.QueryResult is _lib.QueryResult
    # The module registers no functions: its whole surface is the two classes and the version.
    names = {n for n in vars(_lib) if not n.startswith("__") or n == "__version__"}
    assert names == {"Client", "QueryResult", "__version__"}


def test_classes_live_in_the_package():
    assert korvel.Client.__module__ == "korvel"
    assert korvel.QueryResult.__module__ == "korvel"
    assert korvel.Client.__qualname__ == "Client"


def test_client_signature_and_doc():
    assert korvel.Client.__text_signature__ == "(uri, cache_bytes=None)"
    params = inspect.signature(korvel.Client).parameters
    assert list(params) == ["uri", "cache_bytes"]
    assert params["cache_bytes"].default is None
    assert "--" not in korvel.Client.__doc__ and "namespace" in korvel.Client.__doc__
    assert "Cypher" in korvel.QueryResult.__doc__


def test_query_result_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for QueryResult$"):
        korvel.QueryResult()


def test_second_initialisation_raises_import_error():
    first = sys.modules.pop("korvel._lib")
    try:
        with pytest.raises(ImportError, match="only be initialised once"):
            importlib.import_module("korvel._lib")
    finally:
        sys.modules["korvel._lib"] = first
    # The first module object is untouched.
    assert first.__version__ == "2.0.1" and first.Client is korvel.Client
