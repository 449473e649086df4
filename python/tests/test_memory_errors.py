"""A failed allocation inside a method: MemoryError, and then the same calls answer as before.

Runs in a fresh interpreter with the allocation shim preloaded (tests/support/alloc_shim.cpp,
named by $KAVORI_ALLOC_SHIM), which fails the nth C++ allocation of the calling thread (zstd's
among them: it allocates for the library through the nothrow operator new); for each method
every n is tried in turn until the call no longer reaches the nth. The indexes swept are
written without compression dictionaries, with them (store and term dictionary), and with a
store block of over 256 KiB (decoded by a streamed context).

A second test fails every allocation of a new thread, malloc included, from the first one
that a search makes: the search raises MemoryError and the process lives on. A third fails
each allocation in turn of a fetch from a store whose compression dictionary is damaged: the
fetch reports the damage or raises MemoryError, and the damage is what is kept."""

import json
import os

import pytest

from conftest import (
    field,
    record,
    requires_writer,
    run_python,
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


# A document whose store block decompresses to over 256 KiB.
LARGE_DOCUMENT = record((0, {"text": " ".join(["apple"] * 60000)}), (1, {"text": "large"}),
                        (2, {"u64": 999}))

# The indexes swept: writer keys of both segments, and whether the second ends with
# LARGE_DOCUMENT.
KINDS = {
    "plain": ({}, False),
    "dictionaries": ({"dictionary": True, "term_dictionary": True}, False),
    "large_block": ({}, True),
    "dictionaries_large_block": ({"dictionary": True, "term_dictionary": True}, True),
}


def write_kind(tmp_path, kind):
    """The index of `kind` with both segments listed; returns its path, the id list of the
    first segment alone and the second segment's id."""
    keys, large = KINDS[kind]
    second_docs = documents(30, 12) + ([LARGE_DOCUMENT] if large else [])
    path = write_index(tmp_path / "idx", SCHEMA,
                       [dict(keys, docs=documents(0, 30), docs_per_block=4)])
    (second,) = write_segments(path, [dict(keys, docs=second_docs, docs_per_block=4)],
                               first_id=2)
    return path, json.dumps([segment_id(1)]), second


# Shared by both children: the shim, the index and every answer asked of it, by name.
PRELUDE = r"""
import ctypes, json, sys, threading
import kavori_python
from kavori_python import KavoriIndex

shim = ctypes.CDLL(sys.argv[1])
assert shim.kavori_throw_through(kavori_python.__file__.encode())
shim.kavori_fail_nth_allocation.argtypes = [ctypes.c_size_t]
shim.kavori_stop_failing.restype = ctypes.c_int
path, one = sys.argv[2], sys.argv[3]
both = json.dumps(json.loads(one) + [sys.argv[4]])

def write_list(text):
    with open(path + "/segments.json", "w") as f:
        f.write(text)

SEARCHES = {
    "term, top 5": lambda i: i.search_term("title", "apple", 5),
    "term, short list": lambda i: i.search_term("title", "plum", None),
    "must and must-not": lambda i: i.search_boolean([("title", "apple")], None,
                                                    [("title", "pear")], 100),
    "should": lambda i: i.search_boolean(None, [("title", "pear"), ("title", "plum")], None, 100),
    "should, must-not, top 1": lambda i: i.search_boolean(
        None, [("title", "apple"), ("title", "w7")], [("title", "plum")], 1),
}

def answers(index):
    out = {"num_docs": index.num_docs(), "num_segments": index.num_segments(),
           "field_names": index.field_names()}
    for name, search in SEARCHES.items():
        out[name] = search(index)
    for doc in range(index.num_docs() + 1):
        out["document %d" % doc] = index.get_document(doc)
    return out

write_list(both)
expected = answers(KavoriIndex.open(path))
write_list(one)
expected_one = answers(KavoriIndex.open(path))
write_list(both)
LAST = expected["num_docs"] - 1
"""

SWEEP = PRELUDE + r"""
def sweep(prepare, call, right, after_failure):
    # Returns the failure points, all and those of the nothrow forms (zstd's).
    points = {"all": 0, "nothrow": 0}
    for n in range(1, 100000):
        target = prepare()
        shim.kavori_fail_nth_allocation(n)
        try:
            result, ended = call(target), False
        except MemoryError:
            result, ended = None, True
        failed = shim.kavori_stop_failing()
        if not ended:
            assert right(target, result), n
        if failed == 0:
            return points
        points["all"] += 1
        points["nothrow"] += failed == 2
        after_failure(target, n)

index = KavoriIndex.open(path)
def unchanged(target, n):
    if target is not None:  # the index the call failed on
        assert answers(target) == expected, n
    assert answers(index) == expected, n
    assert answers(KavoriIndex.open(path)) == expected, n

# Each call, by the name of the answer it gives.
calls = {
    "term, top 5": SEARCHES["term, top 5"],
    "must and must-not": SEARCHES["must and must-not"],
    "document 4": lambda i: i.get_document(4),
    "document %d" % LAST: lambda i: i.get_document(LAST),
}
points = {}
for name, call in calls.items():
    for cached in (False, True):
        prepare = (lambda: index) if cached else (lambda: KavoriIndex.open(path))
        points["%s%s" % (name, ", cached" if cached else "")] = sweep(
            prepare, call, lambda t, r, name=name: r == expected[name], unchanged)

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

points["reload"] = sweep(reload_prepare, lambda t: t.reload(),
                         lambda t, r: r is None and answers(t) == expected, reload_failed)
points["open"] = sweep(lambda: None, lambda t: KavoriIndex.open(path),
                       lambda t, r: answers(r) == expected, unchanged)
print(json.dumps({"last": "document %d" % LAST, "points": points}))
"""


def run_child(code, *args):
    return run_python(code, SHIM, *args, env={"LD_PRELOAD": SHIM}, timeout=900)


@pytest.mark.parametrize("kind", list(KINDS))
def test_memory_error_then_the_same_answers(tmp_path, kind):
    done = run_child(SWEEP, *write_kind(tmp_path, kind))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    points = out["points"]
    print("allocation failure points (%s):" % kind, points)
    # Each call reached allocations of its own, so each was failed at some point.
    for name, count in points.items():
        assert count["all"] > 0, name
    keys, large = KINDS[kind]
    # zstd's allocations were among those failed: a fresh index digests its dictionaries on
    # first use, and the large block is decoded by a context and buffers made for it.
    if keys:
        for name in ("term, top 5", "must and must-not", "document 4"):
            assert points[name]["nothrow"] > 0, name
    if large:
        assert points[out["last"]]["nothrow"] > 0


FRESH_THREAD = PRELUDE + r"""
# Each call in a thread of its own, new, on an index opened anew: every allocation of the
# thread fails from the first C++ allocation of the call on (the shim's second mode).
def in_fresh_thread(call):
    outcome = []
    def body():
        target = KavoriIndex.open(path)
        shim.kavori_fail_every_allocation()
        try:
            call(target)
            ended = "answered"
        except MemoryError:
            ended = "MemoryError"
        failed = shim.kavori_stop_failing()
        outcome.append((ended, failed))
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome[0]

calls = {
    "search_term": SEARCHES["term, top 5"],
    "search_boolean": SEARCHES["must and must-not"],
    "get_document, the large one": lambda i: i.get_document(LAST),
    "open": lambda i: KavoriIndex.open(path),
    "reload": lambda i: i.reload(),
}
outcomes = {name: in_fresh_thread(call) for name, call in calls.items()}
# Allocation restored: the same answers, on this thread and on a new one.
assert answers(KavoriIndex.open(path)) == expected
again = []
thread = threading.Thread(target=lambda: again.append(answers(KavoriIndex.open(path))))
thread.start()
thread.join()
assert again == [expected]
print(json.dumps(outcomes))
"""


def test_every_allocation_of_a_fresh_thread_failing(tmp_path):
    done = run_child(FRESH_THREAD, *write_kind(tmp_path, "dictionaries_large_block"))
    # A thread ended by its first throw takes the process with it (status 127).
    assert done.returncode == 0, (done.returncode, done.stderr)
    outcomes = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcomes == {name: ["MemoryError", 1] for name in outcomes}, outcomes


DAMAGED_DICTIONARY = r"""
import ctypes, json, sys
import kavori_python
from kavori_python import KavoriIndex

shim = ctypes.CDLL(sys.argv[1])
assert shim.kavori_throw_through(kavori_python.__file__.encode())
shim.kavori_fail_nth_allocation.argtypes = [ctypes.c_size_t]
shim.kavori_stop_failing.restype = ctypes.c_int
path = sys.argv[2]
DAMAGE = "Failed to get document: IO error: Dictionary is corrupted"

def damage(index):
    try:
        index.get_document(0)
    except RuntimeError as e:
        return str(e)
    return "answered"

points = {"all": 0, "nothrow": 0}
for n in range(1, 100000):
    index = KavoriIndex.open(path)
    shim.kavori_fail_nth_allocation(n)
    try:
        ended = damage(index)
    except MemoryError:
        ended = "MemoryError"
    failed = shim.kavori_stop_failing()
    if failed == 0:
        assert ended == DAMAGE, (n, ended)
        break
    assert ended in ("MemoryError", DAMAGE), (n, ended)
    points["all"] += 1
    points["nothrow"] += failed == 2
    # The shortage was not kept: the same index, and a fresh one, report the damage.
    assert damage(index) == DAMAGE, n
    assert damage(KavoriIndex.open(path)) == DAMAGE, n
print(json.dumps(points))
"""


def test_damaged_compression_dictionary(tmp_path):
    from kavori_python import KavoriIndex

    # A store whose compression dictionary's entropy tables do not load.
    path = write_index(tmp_path / "idx", SCHEMA,
                       [{"docs": documents(0, 30), "docs_per_block": 4, "dictionary": True}])
    store = os.path.join(path, "seg_%s.store" % segment_id(1))
    with open(store, "r+b") as f:
        f.seek(-32, os.SEEK_END)
        footer = f.read(32)
        dict_offset = int.from_bytes(footer[8:16], "little")
        assert dict_offset and int.from_bytes(footer[20:24], "little")
        f.seek(dict_offset + 4 + 8)  # past the length, the magic and the id
        f.write(b"\xff" * 64)
    index = KavoriIndex.open(path)
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            index.get_document(0)
        assert str(info.value) == "Failed to get document: IO error: Dictionary is corrupted"
    # A shortage while the dictionary is tried: MemoryError, and never kept as its failure.
    done = run_child(DAMAGED_DICTIONARY, path)
    assert done.returncode == 0, done.stderr
    points = json.loads(done.stdout.strip().splitlines()[-1])
    print("allocation failure points (damaged dictionary):", points)
    assert points["nothrow"] > 0  # zstd's allocations for the dictionary among them
