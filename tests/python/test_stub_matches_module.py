"""The type stub and the extension module describe the same classes: every public method and
property of `Client` and `QueryResult`, with the same parameter names, order and defaults."""
import ast
import inspect
import pathlib

import pytest

import korvel

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "korvel" / "_lib.pyi"

MISSING = object()


def stub_members(class_name):
    """name -> ("property", None) or ("method", [(parameter, default), ...]) without self."""
    tree = ast.parse(STUB.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == class_name)
    members = {}
    for node in cls.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        if any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
            members[node.name] = ("property", None)
            continue
        args = node.args.args[1:]
        defaults = [MISSING] * (len(args) - len(node.args.defaults)) + [
            ast.literal_eval(d) for d in node.args.defaults
        ]
        assert not node.args.kwonlyargs and not node.args.vararg and not node.args.kwarg, node.name
        members[node.name] = ("method", [(a.arg, d) for a, d in zip(args, defaults)])
    return members


def runtime_parameters(obj, skip_first=True):
    params = list(inspect.signature(obj).parameters.values())
    if skip_first:
        params = params[1:]
    out = []
    for p in params:
        assert p.kind in (p.POSITIONAL_OR_KEYWORD, p.POSITIONAL_ONLY), (obj, p)
        out.append((p.name, MISSING if p.default is p.empty else p.default))
    return out


def runtime_members(cls, dunders):
    members = {}
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in dunders:
            continue
        if isinstance(value, property) or inspect.isgetsetdescriptor(value):
            members[name] = ("property", None)
        else:
            members[name] = ("method", runtime_parameters(getattr(cls, name)))
    return members


@pytest.mark.parametrize("cls", [korvel.Client, korvel.QueryResult], ids=lambda c: c.__name__)
def test_stub_lists_every_member_with_its_parameters(cls):
    stub = stub_members(cls.__name__)
    stub_dunders = {name for name in stub if name.startswith("__") and name != "__init__"}
    runtime = runtime_members(cls, stub_dunders)
    if "__init__" in stub:
        # The constructor's signature is the class's own text signature.
        runtime["__init__"] = ("method", runtime_parameters(cls, skip_first=False))
    assert sorted(stub) == sorted(runtime)
    for name in stub:
        assert stub[name] == runtime[name], name


def test_client_methods_are_registered_in_table_order():
    methods = [name for name, value in vars(korvel.Client).items()
               if not name.startswith("_") and callable(value)]
    assert methods == [
        "upsert_node", "upsert_node_with_labels", "tombstone_node", "upsert_edge",
        "load_parquet_nodes", "load_parquet_edges", "tombstone_edge", "commit", "flush",
        "lookup_node", "out_edges", "in_edges", "scan_label", "scan_edge_type", "merge_nodes",
        "merge_edges", "scan_label_arrow", "load_vault", "cypher", "acypher", "cache_stats",
        "namespace_prefix", "store_repr",
    ]
