"""Texts that name files, directories or stores are taken whole or refused, never cut short."""

import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel


def test_nul_byte_in_a_store_uri_is_refused_and_writes_nothing(tmp_path):
    with pytest.raises(ValueError, match="uri must not contain a NUL byte"):
        korvel.Client(f"file://{tmp_path}/nul\x00dir?ns=g")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("method", ["load_parquet_nodes", "load_parquet_edges"])
def test_nul_byte_in_a_parquet_path_is_refused(mem_client, tmp_path, method):
    path = tmp_path / "t.parquet"
    pq.write_table(pa.table({"id": [b"\x01" * 16]}), path)
    with pytest.raises(ValueError, match="path must not contain a NUL byte"):
        getattr(mem_client, method)("L", f"{path}\x00x")


def test_nul_byte_in_a_vault_path_is_refused(mem_client, tmp_path):
    (tmp_path / "a.md").write_text("# A\n")
    with pytest.raises(ValueError, match="path must not contain a NUL byte"):
        mem_client.load_vault(f"{tmp_path}\x00x")
    assert mem_client.cypher("MATCH (n) RETURN count(n) AS c").rows() == [{"c": 0}]
