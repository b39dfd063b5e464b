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


def mypy(tmp_path: pathlib.Path, source: str) -> subprocess.CompletedProcess[str]:
    program = tmp_path / "sample.py"
    program.write_text(textwrap.dedent(source))
    package_root = pathlib.Path(korvel.__file__).parent.parent
    env = dict(os.environ, MYPYPATH=str(package_root))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--ignore-missing-imports",
         "--cache-dir", str(tmp_path / "cache"), str(program)],
        capture_output=True, text=True, env=env, cwd=tmp_path)


def test_sample_program_checks(tmp_path):
    done = mypy(tmp_path, GOOD)
    assert done.returncode == 0, done.stdout + done.stderr


def test_misuse_is_reported(tmp_path):
    done = mypy(tmp_path, BAD)
    assert done.returncode == 1
    lines = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in lines] == ["5", "6", "7"], done.stdout
