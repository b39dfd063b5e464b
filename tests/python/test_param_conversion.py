"""Query parameters: Python values into runtime values and back.

Queries are the only users of these conversions; the test-only module `korvel._probes` reaches
them directly: `_param_debug` (the runtime value's debug form) and `_param_roundtrip` (there and
back).
"""
import datetime as dt

import numpy as np
import pytest

from korvel import _probes

UTC = dt.timezone.utc


def tz(hours, minutes=0):
    return dt.timezone(dt.timedelta(hours=hours, minutes=minutes))


@pytest.mark.parametrize(
    "value, debug",
    [
        (None, "Null"),
        (True, "Bool(true)"),
        (np.bool_(False), "Bool(false)"),
        (7, "Integer(7)"),
        (np.int64(-3), "Integer(-3)"),
        (2**63 - 1, "Integer(9223372036854775807)"),
        (-(2**63), "Integer(-9223372036854775808)"),
        (2.5, "Float(2.5)"),
        ("é", 'String("é")'),
        (b"\x00\xff", "Bytes([0, 255])"),
        ([1, 2.5], "List([Integer(1), Float(2.5)])"),
        ([], "List([])"),
        ([1, [2, {"k": None}]], 'List([Integer(1), List([Integer(2), Map({"k": Null})])])'),
        ({"b": 1, "a": 2}, 'Map({"a": Integer(2), "b": Integer(1)})'),
        (dt.date(1969, 12, 31), "Date(-1)"),
        (dt.date(1970, 1, 1), "Date(0)"),
        # 2024-01-02T03:04:05.000006Z
        (dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC), "DateTime(1704164645000006)"),
        # the same instant written with other offsets
        (dt.datetime(2024, 1, 2, 5, 4, 5, 6, tzinfo=tz(2)), "DateTime(1704164645000006)"),
        (dt.datetime(2024, 1, 1, 21, 34, 5, 6, tzinfo=tz(-5, -30)), "DateTime(1704164645000006)"),
        (dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), "DateTime(-1)"),
    ],
)
def test_accepted_values(value, debug):
    assert _probes._param_debug(value) == debug


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ((1, 2), ValueError, "unsupported Python value for Cypher parameter: tuple"),
        ({"k": (1,)}, ValueError, "unsupported Python value for Cypher parameter: tuple"),
        ([1, {2}], ValueError, "unsupported Python value for Cypher parameter: set"),
        (bytearray(b"x"), ValueError, "unsupported Python value for Cypher parameter: bytearray"),
        ("\ud800", ValueError, "unsupported Python value for Cypher parameter: str"),
        ({1: "x"}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ([{"a": {2: 1}}], TypeError, "'int' object cannot be converted to 'PyString'"),
        # a naive datetime has no instant; it is refused rather than cut down to its date
        (dt.datetime(2024, 1, 2, 3, 4), ValueError, "unsupported Python value for Cypher parameter: datetime"),
    ],
)
def test_refused_values(value, exc, message):
    with pytest.raises(exc) as info:
        _probes._param_debug(value)
    assert str(info.value) == message


RANGE = "outside the signed 64-bit range -9223372036854775808..9223372036854775807; pass a float to mean a float"


@pytest.mark.parametrize(
    "value, shown",
    [
        (2**63, "the integer 9223372036854775808"),
        (-(2**63) - 1, "the integer -9223372036854775809"),
        ([1, 2**70], "the integer 1180591620717411303424"),
        (np.uint64(2**64 - 1), "the integer 18446744073709551615"),
        (10**400, "the integer 1" + "0" * 400),
    ],
)
def test_integers_beyond_64_bits_are_refused_not_rounded(value, shown):
    with pytest.raises(ValueError) as info:
        _probes._param_debug(value)
    assert str(info.value) == f"Cypher parameter holds {shown}, {RANGE}"


def test_an_integer_beyond_64_bits_names_its_parameter(mem_client):
    assert mem_client.cypher("RETURN $n AS n", {"n": 2**63 - 1}).rows() == [{"n": 2**63 - 1}]
    for params, name, shown in [
        ({"ok": 1, "n": 2**70}, "n", "1180591620717411303424"),
        ({"m": {"deep": [0, -(2**64)]}}, "m", "-18446744073709551616"),
    ]:
        with pytest.raises(ValueError) as info:
            mem_client.cypher("RETURN $n AS n", params)
        assert str(info.value) == f"Cypher parameter `{name}` holds the integer {shown}, {RANGE}"


def test_tzinfo_without_offset_counts_as_naive():
    class NoOffset(dt.tzinfo):
        def utcoffset(self, _):
            return None

    with pytest.raises(ValueError, match="^unsupported Python value for Cypher parameter: datetime$"):
        _probes._param_debug(dt.datetime(2024, 1, 1, tzinfo=NoOffset()))


def test_str_key_that_cannot_be_encoded_raises_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        _probes._param_debug({"\ud800": 1})


def test_nesting_budget_and_self_containment():
    def nested(depth):
        root = leaf = []
        for _ in range(depth - 1):
            leaf.append([])
            leaf = leaf[0]
        return root

    assert _probes._param_debug(nested(128)).count("List(") == 128
    with pytest.raises(ValueError, match="^Cypher parameter nested deeper than 128 levels$"):
        _probes._param_debug(nested(129))
    with pytest.raises(ValueError, match="^Cypher parameter nested deeper than 128 levels$"):
        _probes._param_debug(nested(100_000))

    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="^Cypher parameter contains itself: list$"):
        _probes._param_debug(loop)
    d = {"a": [1]}
    d["a"].append(d)
    with pytest.raises(ValueError, match="^Cypher parameter contains itself: dict$"):
        _probes._param_debug(d)
    # the same object twice side by side is not a cycle
    shared = [1]
    assert _probes._param_debug([shared, shared]) == "List([List([Integer(1)]), List([Integer(1)])])"


def test_containers_changed_while_converting():
    items = [0, 1, 2, 3]

    class Shrinker:
        def __index__(self):
            del items[2:]
            return 9

    items[1] = Shrinker()
    # the list is read again before each element: the conversion stops where the list now ends
    assert _probes._param_debug(items) == "List([Integer(0), Integer(9)])"

    d = {"a": 1}

    class Grower:
        def __float__(self):
            d["z"] = 1
            return 1.0

    d["b"] = Grower()
    with pytest.raises(RuntimeError, match="dictionary changed size during conversion"):
        _probes._param_debug(d)


@pytest.mark.parametrize(
    "value",
    [
        None,
        True,
        -5,
        0.25,
        "x",
        b"\x01",
        [1, [2.5, None], {"k": "v"}],
        dt.date(1, 1, 1),
        dt.date(9999, 12, 31),
        dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC),
    ],
)
def test_round_trip(value):
    back = _probes._param_roundtrip(value)
    assert back == value and type(back) is type(value)


def test_instants_are_shown_in_utc_and_out_of_range_ones_raise():
    back = _probes._param_roundtrip(dt.datetime(2024, 6, 1, 12, 0, tzinfo=tz(9)))
    assert back == dt.datetime(2024, 6, 1, 3, 0, tzinfo=UTC) and back.tzinfo is UTC
    assert _probes._param_roundtrip(dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)).isoformat() == (
        "1969-12-31T23:59:59.999999+00:00"
    )
    # 0001-01-01T00:00+01:00 is an instant in year 0, which Python cannot show
    with pytest.raises(ValueError, match="out of range"):
        _probes._param_roundtrip(dt.datetime(1, 1, 1, 0, 0, tzinfo=tz(1)))
    with pytest.raises(ValueError, match="out of range"):
        _probes._param_roundtrip([dt.datetime(9999, 12, 31, 23, 0, tzinfo=tz(-2))])


ID_A = "00000000-0000-0000-0000-00000000000a"
ID_B = "00000000-0000-0000-0000-00000000000b"


def test_result_shapes_of_nodes_relationships_and_rows():
    node = _probes._node_value_probe(ID_A.upper(), ["b", "a"], {"z": 1, "y": [dt.date(2020, 1, 2)]})
    assert list(node) == ["_kind", "id", "label", "labels", "properties"]
    assert node == {
        "_kind": "node",
        "id": ID_A,
        "label": "a",
        "labels": ["a", "b"],
        "properties": {"y": [dt.date(2020, 1, 2)], "z": 1},
    }
    assert list(node["properties"]) == ["y", "z"]
    bare = _probes._node_value_probe(ID_A, [], {})
    assert bare["label"] == "" and bare["labels"] == [] and bare["properties"] == {}

    rel = _probes._rel_value_probe("KNOWS", ID_A, ID_B, {"since": 2020})
    assert list(rel) == ["_kind", "edge_type", "src", "dst", "properties"]
    assert rel == {"_kind": "rel", "edge_type": "KNOWS", "src": ID_A, "dst": ID_B, "properties": {"since": 2020}}

    row = _probes._row_probe({"y": 2, "z": 3}, ["x", "y"])
    assert list(row.items()) == [("x", None), ("y", 2)]
