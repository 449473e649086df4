"""A failed allocation inside a method: MemoryError, and then the same calls answer as before.

Runs in a fresh interpreter with the allocation shim preloaded (tests/support/alloc_shim.cpp,
named by $KAVORI_ALLOC_SHIM), which fails the nth C++ allocation of the calling thread; for
each method every n is tried in turn until the call no longer reaches the nth."""

import json
import os
import subprocess
import sys

import pytest

from conftest import (
    field,
    record,
    requires_writer,
    schema,
    segment_id,
    write_index,
    write_segments,
)

SHIM = os.environ.get("KAVORI_ALLOC_SHIM")

pytestmark = [
    requires_writer,
    pytest.mark.skipif(
        os.environ.get("KAVORI_SANITIZED") == "1",
        reason="the sanitizer's allocator is preloaded and cannot be replaced by the shim",
    ),
    pytest.mark.skipif(
        not SHIM or not os.path.exists(SHIM), reason="the allocation shim is not built"
    ),
]

SCHEMA = schema(field("title"), field("body"), field("count", "u64", indexed=False))


def documents(first, count):
    # Long and short posting lists, several store blocks, a word of each document's own.
    docs = []
    for i in range(first, first + count):
        words = ["apple"] * (1 + i % 3)
        if i % 3 == 0:
            words.append("pear")
        if i % 5 == 0:
            words.append("plum")
        words.append("w%d" % i)
        docs.append(record((0, {"text": " ".join(words)}), (1, {"text": "body %d" % i}),
                           (2, {"u64": i})))
    return docs


CHILD = r"""
import ctypes, json, sys
from kavori_python import KavoriIndex

shim = ctypes.CDLL(sys.argv[1])
shim.kavori_fail_nth_allocation.argtypes = [ctypes.c_size_t]
shim.kavori_stop_failing.restype = ctypes.c_int
path, one = sys.argv[2], sys.argv[3]
both = json.dumps(json.loads(one) + [sys.argv[4]])

def write_list(text):
    with open(path + "/segments.json", "w") as f:
        f.write(text)

def answers(index):
    out = [index.num_docs(), index.num_segments(), index.field_names()]
    out.append(index.search_term("title", "apple", 5))
    out.append(index.search_term("title", "plum", None))
    out.append(index.search_boolean([("title", "apple")], None, [("title", "pear")], 100))
    out.append(index.search_boolean(None, [("title", "pear"), ("title", "plum")], None, 100))
    out.append(index.search_boolean(None, [("title", "apple"), ("title", "w7")],
                                    [("title", "plum")], 1))
    out += [index.get_document(i) for i in range(index.num_docs() + 1)]
    return out

write_list(both)
expected = answers(KavoriIndex.open(path))
write_list(one)
expected_one = answers(KavoriIndex.open(path))
write_list(both)

def sweep(name, prepare, call, right, after_failure):
    for n in range(1, 100000):
        target = prepare()
        shim.kavori_fail_nth_allocation(n)
        try:
            result, ended = call(target), False
        except MemoryError:
            result, ended = None, True
        failed = shim.kavori_stop_failing() == 1
        if not ended:
            assert right(target, result), (name, n)
        if not failed:
            return n - 1
        after_failure(target, n)

index = KavoriIndex.open(path)
def unchanged(target, n):
    if target is not None:  # the index the call failed on
        assert answers(target) == expected, n
    assert answers(index) == expected, n
    assert answers(KavoriIndex.open(path)) == expected, n

points = {}
calls = {
    "search_term": (lambda i: i.search_term("title", "apple", 5), 3),
    "search_boolean": (lambda i: i.search_boolean([("title", "apple")], None,
                                                  [("title", "pear")], 100), 5),
    "get_document": (lambda i: i.get_document(4), 8 + 4),
}
for name, (call, at) in calls.items():
    for cached in (False, True):
        prepare = (lambda: index) if cached else (lambda: KavoriIndex.open(path))
        points["%s%s" % (name, ", cached" if cached else "")] = sweep(
            name, prepare, call, lambda t, r, at=at: r == expected[at], unchanged)

def reload_prepare():
    write_list(one)
    target = KavoriIndex.open(path)
    write_list(both)
    return target

def reload_failed(target, n):
    assert answers(target) == expected_one, n
    assert target.reload() is None
    assert answers(target) == expected, n
    assert answers(KavoriIndex.open(path)) == expected, n

points["reload"] = sweep("reload", reload_prepare, lambda t: t.reload(),
                         lambda t, r: r is None and answers(t) == expected, reload_failed)
points["open"] = sweep("open", lambda: None, lambda t: KavoriIndex.open(path),
                       lambda t, r: answers(r) == expected, unchanged)
print(json.dumps(points))
"""


def test_memory_error_then_the_same_answers(tmp_path):
    path = write_index(tmp_path / "idx", SCHEMA, [{"docs": documents(0, 30), "docs_per_block": 4}])
    (second,) = write_segments(path, [{"docs": documents(30, 12), "docs_per_block": 4}], first_id=2)
    env = dict(os.environ)
    env["LD_PRELOAD"] = SHIM
    done = subprocess.run(
        [sys.executable, "-c", CHILD, SHIM, path, json.dumps([segment_id(1)]), second],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    points = json.loads(done.stdout.strip().splitlines()[-1])
    print("allocation failure points:", points)
    # Each call reached allocations of its own, so each was failed at some point.
    for name, count in points.items():
        assert count > 0, name
