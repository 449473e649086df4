"""The block caches of an index share its one memory budget in one least-recently-used order:
the blocks of a cache that fills the budget and then goes idle give way to a busy one, so no
cache is starved by another.

A block served from a cache reads nothing; a miss reads its block from the file. The tests
count the bytes the process reads (`rchar` of /proc/self/io, Linux): after their first
round, repeated lookups read nothing, as on a fresh open.
"""

import os
import random

import pytest

from conftest import field, requires_writer, schema, write_index

IO = "/proc/self/io"

pytestmark = [
    requires_writer,
    pytest.mark.skipif(not os.path.exists(IO), reason="no /proc/self/io to count reads"),
]

SCHEMA = schema(field("title"), field("blob", indexed=False))


def bytes_read():
    with open(IO, encoding="ascii") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar in " + IO)


def reads_of(action):
    """The bytes the process read while `action` ran, less those of reading the counter."""
    before = bytes_read()
    action()
    after = bytes_read()
    return after - before - (bytes_read() - after)


def words(count):
    """Distinct 16-letter words whose sorted neighbours share few letters."""
    rng = random.Random(7)
    found = set()
    while len(found) < count:
        found.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(16)))
    return sorted(found)


def stored_segment(count, size):
    """`count` documents of about `size` bytes each, one per store block."""
    docs = [{"field_values": [[0, {"text": "stored"}], [1, {"text": chr(97 + d % 26) * size}]]}
            for d in range(count)]
    return {"docs": docs, "docs_per_block": 1}


def word_segment(all_words):
    """The words in documents of 128 words each (64 terms to a dictionary block)."""
    docs = [{"field_values": [[0, {"text": " ".join(all_words[i:i + 128])}]]}
            for i in range(0, len(all_words), 128)]
    return {"docs": docs}


def test_stored_blocks_give_way_to_term_lookups(tmp_path):
    # Three stores of 200 blocks of 128 KiB fill the 64 MiB budget; the fourth segment's
    # dictionary has 200 blocks, more than the bytes the stores leave free would hold.
    from kavori_python import KavoriIndex

    all_words = words(200 * 64)
    walk = all_words[::64]
    path = write_index(tmp_path / "index", SCHEMA,
                       [stored_segment(200, 128 << 10)] * 3 + [word_segment(all_words)])

    def lookups():
        for w in walk:
            assert len(index.search_term("title", w, None)) == 1

    index = KavoriIndex.open(path)
    assert reads_of(lookups) > 0
    assert reads_of(lookups) == 0  # a fresh open: every block cached after the first walk

    index = KavoriIndex.open(path)
    for d in range(600):
        assert index.get_document(d)["title"] == "stored"
    assert reads_of(lookups) > 0
    for _ in range(3):
        assert reads_of(lookups) == 0
    # The stores gave way from their least recently used end.
    assert reads_of(lambda: index.get_document(599)) == 0
    assert reads_of(lambda: index.get_document(0)) > 0
