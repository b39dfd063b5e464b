"""The README's section for Python users runs as written: its code blocks, in order, in one namespace."""
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_user_blocks() -> list[str]:
    text = README.read_text(encoding="utf-8")
    section = text.split("## For Python users", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, flags=re.S)


def test_readme_python_section_runs(monkeypatch, tmp_path):
    blocks = python_user_blocks()
    assert len(blocks) >= 6
    monkeypatch.chdir(tmp_path)
    scope: dict = {}
    for i, block in enumerate(blocks):
        exec(compile(block, f"README.md (Python block {i + 1})", "exec"), scope)
