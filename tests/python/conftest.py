import uuid

import pytest

import korvel


@pytest.fixture
def mem_client(request):
    """A client on a fresh in-memory namespace."""
    return korvel.Client(f"memory://t{uuid.uuid4().hex[:12]}")


@pytest.fixture(params=["rows", "factorised"])
def executor(request, monkeypatch):
    """The read executor that runs the reads of the test: the row executor or the factorised one."""
    if request.param == "factorised":
        monkeypatch.setenv("KORVEL_FACTORIZE", "1")
    else:
        monkeypatch.delenv("KORVEL_FACTORIZE", raising=False)
    return request.param


@pytest.fixture
def file_uri(tmp_path):
    """The URI of a namespace in a fresh local directory; open it as often as a test needs."""
    return f"file://{tmp_path}?ns=g"


def node_id(n: int) -> str:
    return str(uuid.UUID(int=n))
