import ast
import inspect
import os
import subprocess
import sys

import pytest

import korvel

SKIPS = ["skipped_outside_vault", "skipped_unreadable", "skipped_not_regular", "skipped_too_large"]
KEYS = [
    "notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
    "name_collisions", "aliases_registered", "notes_pruned", "links_pruned", "embeds_pruned",
    "placeholders_created", "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned",
    "subtag_edges", "subtag_edges_pruned", "commit_batches", *SKIPS,
]


def write(root, files):
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text, encoding="utf-8")


def graph(c, label="Note", edge_type="LINKS_TO"):
    """The committed graph by keys: note keys, tag names and each edge kind as (from, to) pairs."""
    notes = {n["id"]: n["properties"]["key"] for n in c.scan_label(label)}
    tags = {n["id"]: n["properties"]["name"] for n in c.scan_label("Tag")}
    names = {**notes, **tags}

    def edges(t):
        return sorted((names[e["src"]], names[e["dst"]]) for e in c.scan_edge_type(t))

    return {
        "notes": sorted(notes.values()),
        "tags": sorted(tags.values()),
        "links": edges(edge_type),
        "embeds": edges("EMBEDS"),
        "tagged": edges("TAGGED"),
        "subtags": edges("SUBTAG_OF"),
    }


VAULT = {
    "a.md": "---\ntitle: Alpha\naliases: [first]\n---\nSee [[B]] and [[nowhere]]; ![[c]]. #proj/x\n",
    "sub/b.md": "Back to [[first]] #proj\n",
    "c.md": "plain\n",
}


def test_load_builds_the_graph_and_reloads_identically(mem_client, tmp_path):
    write(tmp_path, VAULT)
    stats = mem_client.load_vault(str(tmp_path))
    assert list(stats) == KEYS and all(type(v) is int for v in stats.values())
    want = dict.fromkeys(KEYS, 0)
    want.update(notes_loaded=3, links_resolved=2, links_dangling=1, embeds_resolved=1,
                aliases_registered=1, tags_loaded=2, tag_links=2, subtag_edges=1)
    assert stats == want
    g = graph(mem_client)
    assert g == {
        "notes": ["a", "b", "c"],
        "tags": ["proj", "proj/x"],
        "links": [("a", "b"), ("b", "a")],
        "embeds": [("a", "c")],
        "tagged": [("a", "proj/x"), ("b", "proj")],
        "subtags": [("proj/x", "proj")],
    }
    alpha = next(n for n in mem_client.scan_label("Note") if n["properties"]["key"] == "a")
    assert mem_client.lookup_node("Note", alpha["id"])["properties"]["title"] == "Alpha"
    assert [e["dst"] for e in mem_client.out_edges("LINKS_TO", alpha["id"])] != []

    assert mem_client.load_vault(str(tmp_path)) == want
    assert graph(mem_client) == g


def test_the_loaded_graph_answers_cypher(mem_client, tmp_path):
    write(tmp_path, VAULT)
    mem_client.load_vault(str(tmp_path), placeholders=True)
    rows = mem_client.cypher(
        "MATCH (a:Note)-[:LINKS_TO]->(b:Note) RETURN a.key AS a, b.key AS b ORDER BY a, b").rows()
    assert rows == [{"a": "a", "b": "b"}, {"a": "a", "b": "nowhere"}, {"a": "b", "b": "a"}]
    rows = mem_client.cypher(
        "MATCH (n:Note)-[:TAGGED]->(t:Tag)-[:SUBTAG_OF*0..]->(root:Tag {name: 'proj'}) "
        "RETURN n.key AS note, t.name AS tag ORDER BY note").rows()
    assert rows == [{"note": "a", "tag": "proj/x"}, {"note": "b", "tag": "proj"}]
    rows = mem_client.cypher(
        "MATCH (n:Note) OPTIONAL MATCH (n)<-[:LINKS_TO]-(m) "
        "RETURN n.key AS note, count(m) AS inbound ORDER BY inbound DESC, note").rows()
    assert rows[:2] == [{"note": "a", "inbound": 1}, {"note": "b", "inbound": 1}]
    assert mem_client.cypher("MATCH (:Note)-[e:EMBEDS]->(c:Note) RETURN c.key AS k").rows() == [{"k": "c"}]


def test_prune_after_deleting_and_renaming_notes(mem_client, tmp_path):
    write(tmp_path, VAULT)
    mem_client.load_vault(str(tmp_path), placeholders=True)
    assert "nowhere" in graph(mem_client)["notes"]
    (tmp_path / "sub" / "b.md").unlink()
    (tmp_path / "c.md").rename(tmp_path / "see.md")
    write(tmp_path, {"a.md": "![[see]] #proj/x\n"})
    stats = mem_client.load_vault(str(tmp_path), prune=True)
    assert (stats["notes_pruned"], stats["links_pruned"], stats["embeds_pruned"]) == (3, 3, 1)
    assert (stats["tags_pruned"], stats["tag_links_pruned"], stats["subtag_edges_pruned"]) == (0, 1, 0)
    assert graph(mem_client) == {
        "notes": ["a", "see"],
        "tags": ["proj", "proj/x"],
        "links": [],
        "embeds": [("a", "see")],
        "tagged": [("a", "proj/x")],
        "subtags": [("proj/x", "proj")],
    }


def test_placeholders_and_custom_names(mem_client, tmp_path):
    write(tmp_path, {"a.md": "[[ghost]]", "b.md": "[[Ghost]]"})
    stats = mem_client.load_vault(str(tmp_path), "Doc", "REFS", 1, False, True)
    assert (stats["placeholders_created"], stats["links_dangling"], stats["links_resolved"]) == (1, 2, 0)
    assert stats["commit_batches"] == 5  # three nodes and two edges, one commit each
    ghost = next(n for n in mem_client.scan_label("Doc") if n["properties"]["key"] == "ghost")
    assert ghost["properties"] == {"key": "ghost", "title": "ghost", "placeholder": True}
    assert graph(mem_client, "Doc", "REFS")["links"] == [("a", "ghost"), ("b", "ghost")]
    assert mem_client.scan_label("Note") == []


def test_earlier_staged_writes_are_committed_by_the_load(file_uri, tmp_path):
    vault = tmp_path / "vault"
    write(vault, {"a.md": "x"})
    c = korvel.Client(file_uri)
    node = "00000000-0000-0000-0000-000000000001"
    c.upsert_node("Other", node, {"n": 1})
    assert c.load_vault(str(vault), commit_every=0)["commit_batches"] == 0
    del c
    reopened = korvel.Client(file_uri)
    assert reopened.lookup_node("Other", node)["properties"] == {"n": 1}
    assert [n["properties"]["key"] for n in reopened.scan_label("Note")] == ["a"]


@pytest.mark.parametrize("name", ["nope", "file.md"])
def test_a_path_that_is_no_directory_fails_the_walk(mem_client, tmp_path, name):
    (tmp_path / "file.md").write_text("x")
    path = str(tmp_path / name)
    with pytest.raises(RuntimeError) as info:
        mem_client.load_vault(path)
    reason = "Not a directory" if name.endswith(".md") else "No such file or directory"
    assert str(info.value) == f"vault load failed: walking vault at {path}: listing {path}: {reason}"
    assert mem_client.scan_label("Note") == []


def test_a_failing_build_keeps_committed_batches_and_rolls_back_the_rest(mem_client, tmp_path):
    write(tmp_path, {"a.md": "[[b]]", "b.md": "[[a]]"})
    with pytest.raises(RuntimeError) as info:
        mem_client.load_vault(str(tmp_path), edge_type="L" * 300, commit_every=1)
    message = str(info.value)
    assert message.startswith("vault load failed: ")
    assert message.endswith("(2 batches committed before the failure stay committed; "
                            "the rest of the load was rolled back)")
    assert len(mem_client.scan_label("Note")) == 2
    assert mem_client.commit() is None  # nothing of the failed load is left pending


@pytest.mark.parametrize(
    "kwargs, exc, name",
    [
        ({"label": None}, TypeError, "label"),
        ({"edge_type": 3}, TypeError, "edge_type"),
        ({"prune": 1}, TypeError, "prune"),
        ({"placeholders": None}, TypeError, "placeholders"),
        ({"commit_every": "1"}, TypeError, "commit_every"),
        ({"commit_every": -1}, OverflowError, None),
        ({"commit_every": 2**64}, OverflowError, None),
    ],
)
def test_argument_errors_load_nothing(mem_client, tmp_path, kwargs, exc, name):
    write(tmp_path, {"a.md": "x"})
    with pytest.raises(exc) as info:
        mem_client.load_vault(str(tmp_path), **kwargs)
    if name:
        assert f"argument '{name}'" in str(info.value)
    assert mem_client.scan_label("Note") == []


def test_signature_and_docstring():
    sig = inspect.signature(korvel.Client.load_vault)
    assert str(sig) == ("(self, /, path, label='Note', edge_type='LINKS_TO', commit_every=1000, prune=False, "
                        "placeholders=False)")
    doc = korvel.Client.load_vault.__doc__
    assert doc.startswith("Load an Obsidian-style markdown vault into this namespace as a graph.")
    assert "subtag_edges_pruned`, `placeholders_created`" in doc


def skips(stats):
    """The walk's non-zero skip counters."""
    return {k: stats[k] for k in SKIPS if stats[k]}


def paths(c):
    return sorted(n["properties"]["path"] for n in c.scan_label("Note"))


def test_links_are_followed_inside_the_vault_only(mem_client, tmp_path):
    vault, outside = tmp_path / "vault", tmp_path / "outside"
    write(vault, {"a.md": "[[secret]] [[inside]]", "real/inside.md": "in"})
    write(outside, {"secret.md": "private", "sub/far.md": "far"})
    (vault / "passwd.md").symlink_to("/etc/passwd")
    (vault / "secret.md").symlink_to(outside / "secret.md")
    (vault / "relative.md").symlink_to("../outside/secret.md")
    (vault / "out").symlink_to(outside, target_is_directory=True)
    (vault / "root").symlink_to("/", target_is_directory=True)
    (vault / "alias.md").symlink_to("a.md")
    (vault / "linked").symlink_to(vault / "real", target_is_directory=True)
    # Loops: back to the root, and a folder to itself.
    (vault / "real" / "back").symlink_to(vault, target_is_directory=True)
    (vault / "real" / "again").symlink_to(".", target_is_directory=True)
    # Not followed, so not counted: links a walk would never read or enter.
    (vault / ".hidden").symlink_to(outside, target_is_directory=True)
    (vault / "notes.txt").symlink_to(outside / "secret.md")
    stats = mem_client.load_vault(str(vault))
    # linked/inside.md and real/inside.md are one note key: the later path stands.
    assert (stats["notes_loaded"], stats["name_collisions"]) == (4, 1)
    assert paths(mem_client) == ["a.md", "alias.md", "real/inside.md"]
    assert skips(stats) == {"skipped_outside_vault": 5}
    # [[secret]], from a.md and its alias: the note behind the link out was never loaded.
    assert stats["links_dangling"] == 2

    # A vault reached through a link of its own keeps its inside links.
    entry = tmp_path / "entry"
    entry.symlink_to(vault, target_is_directory=True)
    assert mem_client.load_vault(str(entry)) == stats


def test_notes_that_cannot_be_read_are_skipped_without_blocking(tmp_path):
    write(tmp_path, {"ok.md": "fine"})
    os.mkfifo(tmp_path / "x.md")
    (tmp_path / "fifo-link.md").symlink_to(tmp_path / "x.md")
    (tmp_path / "gone.md").symlink_to(tmp_path / "missing")
    (tmp_path / "self.md").symlink_to(tmp_path / "self.md")
    (tmp_path / "huge.md").write_bytes(b"[[a]] " * ((8 << 20) // 6 + 1))
    # In a process of its own: a FIFO opened for reading would hold the load forever.
    code = "import korvel, sys; print(korvel.Client('memory://t').load_vault(sys.argv[1]))"
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                          timeout=120, check=True)
    stats = ast.literal_eval(done.stdout.strip())
    assert stats["notes_loaded"] == 1
    assert skips(stats) == {"skipped_unreadable": 2, "skipped_not_regular": 2, "skipped_too_large": 1}


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not stop the superuser from reading")
def test_a_note_or_folder_without_read_permission_is_skipped(mem_client, tmp_path):
    write(tmp_path, {"ok.md": "x", "locked.md": "secret", "private/p.md": "p"})
    locked = [tmp_path / "locked.md", tmp_path / "private"]
    for p in locked:
        p.chmod(0)
    try:
        stats = mem_client.load_vault(str(tmp_path))
    finally:
        for p in locked:
            p.chmod(0o700)
    assert paths(mem_client) == ["ok.md"]
    assert skips(stats) == {"skipped_unreadable": 2}


def test_a_note_that_is_not_utf8_fails_the_load_naming_it(mem_client, tmp_path):
    write(tmp_path, {"a.md": "# A\n"})
    (tmp_path / "bad.md").write_bytes(b"ok \xc3\x28")
    with pytest.raises(RuntimeError) as info:
        mem_client.load_vault(str(tmp_path))
    assert str(info.value) == (
        f"vault load failed: walking vault at {tmp_path}: reading {tmp_path / 'bad.md'}: "
        "stream did not contain valid UTF-8"
    )
    assert mem_client.scan_label("Note") == []
