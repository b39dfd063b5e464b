"""The type stub: a sample program type-checks against it, and misuse is caught."""
import os
import pathlib
import subprocess
import sys
import textwrap

import korvel

GOOD = """
import asyncio
from typing import Any

import korvel

def main() -> None:
    c = korvel.Client("memory://typing", cache_bytes=1 << 20)
    c.upsert_node("Person", "00000000-0000-0000-0000-000000000001", {"name": "a"})
    last: int | None = c.commit()
    r: korvel.QueryResult = c.cypher("SHOW INDEXES", {"x": 1})
    names: list[str] = r.columns
    rows: list[dict[str, Any]] = r.rows()
    first: dict[str, Any] | None = r.first()
    n: int = len(r)
    table = r.to_arrow()
    frame = r.to_polars()

async def later(c: korvel.Client) -> korvel.QueryResult:
    return await c.acypher("SHOW CONSTRAINTS", params=None)
"""

BAD = """
import korvel

c = korvel.Client("memory://typing")
c.cypher(1)
text: str = c.cypher("SHOW INDEXES").first()
c.acypher("SHOW INDEXES").rows()
"""


def test_stub_accepts_the_sample_and_reports_misuse(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    package_root = pathlib.Path(korvel.__file__).parent.parent
    env = dict(os.environ, MYPYPATH=str(package_root))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--ignore-missing-imports",
         "--cache-dir", str(tmp_path / "cache"), "good.py", "bad.py"],
        capture_output=True, text=True, env=env, cwd=tmp_path)
    errors = [line.split(":")[:2] for line in done.stdout.splitlines() if ": error:" in line]
    # Every misuse in bad.py is caught (were the stub not found, everything would be Any), and
    # nothing in good.py is.
    assert errors == [["bad.py", "5"], ["bad.py", "6"], ["bad.py", "7"]], done.stdout + done.stderr
