"""Stored values as Python objects: every variant of a field value and every kind of JSON
value, with exact types, float bits and key order."""

import math

import pytest

from conftest import field, record, requires_writer, schema, write_index
from kavori_python import KavoriIndex

pytestmark = requires_writer

INF = float("inf")

# (stored value as JSON text, expected Python object)
CASES = [
    ('{"text": "hello"}', "hello"),
    ('{"text": ""}', ""),
    ('{"text": "h\\u00e9 \\u0000 \\ud83d\\ude00 \\"q\\""}', 'hé \x00 😀 "q"'),
    ('{"u64": 0}', 0),
    ('{"u64": 18446744073709551615}', 18446744073709551615),
    ('{"i64": -9223372036854775808}', -9223372036854775808),
    ('{"i64": 9223372036854775807}', 9223372036854775807),
    ('{"f64": 2.5}', 2.5),
    ('{"f64": 3}', 3.0),
    ('{"f64": -0}', -0.0),
    ('{"f64": 1.7976931348623157e308}', 1.7976931348623157e308),
    ('{"bytes": [0, 255]}', b"\x00\xff"),
    ('{"bytes": []}', b""),
    ('{"sparse_vector": {"values": [0.5], "indices": [1, 7]}}', {"indices": [1, 7], "values": [0.5]}),
    ('{"sparse_vector": [[4294967295], [0.1, 0.25]]}',
     {"indices": [4294967295], "values": [0.10000000149011612, 0.25]}),
    ('{"sparse_vector": {"indices": [], "values": []}}', {"indices": [], "values": []}),
    ('{"dense_vector": [0.1]}', [0.10000000149011612]),
    ('{"dense_vector": [1, 1e39, -1e39, -0.0]}', [1.0, INF, -INF, -0.0]),
    ('{"dense_vector": []}', []),
    ('{"json": null}', None),
    ('{"json": true}', True),
    ('{"json": false}', False),
    ('{"json": 5}', 5),
    ('{"json": 5.0}', 5.0),
    ('{"json": 5e0}', 5.0),
    ('{"json": -0}', -0.0),
    ('{"json": -5}', -5),
    ('{"json": 9223372036854775807}', 9223372036854775807),
    ('{"json": 9223372036854775808}', 9223372036854775808.0),
    ('{"json": 18446744073709551615}', 18446744073709551616.0),
    ('{"json": -9223372036854775808}', -9223372036854775808),
    ('{"json": "text"}', "text"),
    ('{"json": {}}', {}),
    ('{"json": []}', []),
    ('{"json": {"b": 1, "Z": 2, "a": 3, "\\u00e9": 4}}', {"Z": 2, "a": 3, "b": 1, "é": 4}),
    ('{"json": {"a": 1, "a": 2}}', {"a": 2}),
    ('{"json": [1, [2.5, null], {"k": true}]}', [1, [2.5, None], {"k": True}]),
    ('{"json": [[[[[["deep"]]]]]]}', [[[[[["deep"]]]]]]),
]


def assert_same(got, expected, where="value"):
    """Equal, of exactly the same types all the way down, floats bit for bit (the sign of
    zero included), dict keys in the same order."""
    assert type(got) is type(expected), (where, got, expected)
    if isinstance(expected, float):
        assert got == expected or (math.isnan(got) and math.isnan(expected)), (where, got)
        assert math.copysign(1.0, got) == math.copysign(1.0, expected), (where, got)
    elif isinstance(expected, list):
        assert len(got) == len(expected), (where, got)
        for i, (g, e) in enumerate(zip(got, expected)):
            assert_same(g, e, "%s[%d]" % (where, i))
    elif isinstance(expected, dict):
        assert list(got) == list(expected), (where, got)
        for key in expected:
            assert_same(got[key], expected[key], "%s[%r]" % (where, key))
    else:
        assert got == expected, (where, got)


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    path = tmp_path_factory.mktemp("conversions") / "index"
    records = [record((0, text)) for text, _ in CASES]
    return KavoriIndex.open(
        write_index(path, schema(field("v", "json", indexed=False)), [records])
    )


@pytest.mark.parametrize("n", range(len(CASES)), ids=[c[0] for c in CASES])
def test_stored_value(index, n):
    document = index.get_document(n)
    assert list(document) == ["v"]
    assert_same(document["v"], CASES[n][1])


def test_values_are_fresh_objects(index):
    first = index.get_document(len(CASES) - 2)["v"]
    first.append("changed")
    assert index.get_document(len(CASES) - 2)["v"] == [1, [2.5, None], {"k": True}]
