"""The eight methods on writer-made indexes: counts, names, documents, searches, reload, and
the RuntimeError texts of the bodies."""

import gc
import os
import shutil
import threading

import pytest

from conftest import (
    field,
    record,
    requires_writer,
    schema,
    segment_id,
    write_index,
    write_schema,
    write_segment_list,
    write_segments,
)
from kavori_python import KavoriIndex

pytestmark = requires_writer

SCHEMA = schema(
    field("title"),
    field("body"),
    field("count", "u64", indexed=False),
    field("hidden", indexed=False, stored=False),
)


def doc(title=None, body=None, count=None):
    pairs = []
    if title is not None:
        pairs.append((0, {"text": title}))
    if body is not None:
        pairs.append((1, {"text": body}))
    if count is not None:
        pairs.append((2, {"u64": count}))
    return record(*pairs)


def ids(hits):
    return [d for d, _ in hits]


# Three segments of 3, 0 and 5 documents: index-wide ids 0-2, then 3-7.
SEGMENTS = [
    [doc("apple pie", "sweet apple apple", 1), doc("pear", "green pear", 2), doc("apple", None, 3)],
    [],
    [
        doc("Apple tart", "apple", 4),
        doc("plum", "plum plum", 5),
        doc("apple apple apple", None, 6),
        doc("fig", "apple fig", 7),
        doc("kiwi", None, 8),
    ],
]


@pytest.fixture(scope="module")
def index_path(tmp_path_factory):
    return write_index(tmp_path_factory.mktemp("methods") / "index", SCHEMA, SEGMENTS)


@pytest.fixture
def index(index_path):
    return KavoriIndex.open(index_path)


def test_counts_and_names(index):
    assert index.num_segments() == 3
    assert index.num_docs() == 8
    assert index.field_names() == ["title", "body", "count", "hidden"]
    assert type(index.num_docs()) is int and type(index.num_segments()) is int


def test_open_on_the_class_and_on_an_object(index, index_path):
    other = index.open(index_path)
    third = KavoriIndex.open(path=index_path)
    assert type(other) is KavoriIndex and other is not index and third is not other
    assert other.num_docs() == third.num_docs() == index.num_docs()


@pytest.mark.parametrize(
    "doc_id, expected",
    [
        (0, {"title": "apple pie", "body": "sweet apple apple", "count": 1}),
        (2, {"title": "apple", "count": 3}),
        (3, {"title": "Apple tart", "body": "apple", "count": 4}),
        (7, {"title": "kiwi", "count": 8}),
        (8, None),
        (2**32 - 1, None),
    ],
)
def test_get_document(index, doc_id, expected):
    assert index.get_document(doc_id) == expected


def test_search_term_hits(index):
    hits = index.search_term("title", "apple", None)
    assert sorted(ids(hits)) == [0, 2, 3, 5]
    assert all(type(h) is tuple and len(h) == 2 for h in hits)
    assert all(type(d) is int and type(s) is float for d, s in hits)
    scores = [s for _, s in hits]
    assert scores == sorted(scores, reverse=True)
    assert hits[0][0] == 5  # three occurrences in the title


def test_search_term_lowercases_the_term_not_the_field(index):
    assert index.search_term("title", "APPLE", 10) == index.search_term("title", "apple", 10)
    assert index.search_term("title", "ApPlE", None) == index.search_term("title", "apple", None)
    assert index.search_term("title", "apple pie", None) == []  # one term, never split
    with pytest.raises(ValueError, match="^Field 'TITLE' not found$"):
        index.search_term("TITLE", "apple", None)


def test_search_term_limits(index):
    all_hits = index.search_term("body", "apple", 100)
    assert sorted(ids(all_hits)) == [0, 3, 6]
    assert index.search_term("body", "apple", 0) == []
    assert index.search_term("body", "apple", 1) == all_hits[:1]
    assert index.search_term("body", "apple", True) == all_hits[:1]
    assert index.search_term("body", "apple", 2**64 - 1) == all_hits
    assert index.search_term("body", "absent", None) == []
    assert index.search_term("count", "1", None) == []  # a field without postings


def test_limit_none_means_ten(tmp_path):
    path = write_index(tmp_path / "many", SCHEMA, [[doc("same")] * 15])
    index = KavoriIndex.open(path)
    hits = index.search_term("title", "same", None)
    assert ids(hits) == list(range(10))  # equal scores: ascending ids
    assert len(index.search_term("title", "same", 11)) == 11


def test_search_boolean(index):
    must = index.search_boolean([("title", "apple")], None, [("body", "apple")], None)
    assert sorted(ids(must)) == [2, 5]
    should = index.search_boolean(None, [("title", "pear"), ("title", "plum")], None, None)
    assert sorted(ids(should)) == [1, 4]
    both = index.search_boolean([("body", "apple")], [("title", "apple")], (), None)
    assert sorted(ids(both)) == [0, 3, 6]
    assert ids(both)[-1] == 6  # the only one the should clause does not add to
    assert index.search_boolean(None, None, None, None) == []
    assert index.search_boolean([], [], [], 10) == []
    assert index.search_boolean(None, None, [("title", "apple")], None) == []


def test_empty_index(tmp_path):
    index = KavoriIndex.open(write_index(tmp_path / "e", SCHEMA, []))
    assert (index.num_docs(), index.num_segments()) == (0, 0)
    assert index.search_term("title", "apple", None) == []
    assert index.search_boolean(None, [("title", "apple")], None, None) == []
    assert index.get_document(0) is None


def test_num_docs_wraps_at_2_to_the_32(tmp_path):
    segments = [{"docs": [doc("a")], "num_docs": 2**32 - 1}, [doc("b"), doc("c")]]
    index = KavoriIndex.open(write_index(tmp_path / "wrap", SCHEMA, segments))
    assert index.num_docs() == 1


def test_field_names_follow_the_schema_not_the_map(tmp_path):
    names = schema(field("a"), field(""), field("a", "u64", indexed=False, stored=False),
                   name_to_field={"x": 7})
    index = KavoriIndex.open(write_index(tmp_path / "names", names))
    assert index.field_names() == ["a", "", "a"]
    with pytest.raises(ValueError, match="^Field 'a' not found$"):
        index.search_term("a", "x", None)
    assert index.search_term("x", "y", None) == []  # a field id beyond the fields


def test_documents_with_repeats_unknown_fields_and_no_values(tmp_path):
    records = [
        record((0, {"text": "first"}), (1, {"text": "b"}), (0, {"text": "second"})),
        record((9, {"text": "beyond the schema"}), (2, {"u64": 5})),
        record(),
    ]
    index = KavoriIndex.open(write_index(tmp_path / "d", SCHEMA, [records]))
    assert index.get_document(0) == {"title": "second", "body": "b"}
    assert index.get_document(1) == {"count": 5}
    assert index.get_document(2) == {}


# --- merging the hits of several segments ---------------------------------------------------

MERGE_SEGMENTS = [
    [doc("apple"), doc("apple apple"), doc("pear apple"), doc("pear")],
    [doc("apple apple apple"), doc("apple"), doc("fig")],
    [doc("apple"), doc("apple apple"), doc("apple pear pear"), doc("kiwi"), doc("kiwi")],
]


def single_segment_hits(tmp_path, segments, n, limit):
    """The hits of segment n searched alone, shifted to its index-wide ids."""
    path = tmp_path / ("alone%d" % n)
    write_index(path, SCHEMA, segments[n : n + 1])
    offset = sum(len(s) for s in segments[:n])
    hits = KavoriIndex.open(str(path)).search_term("title", "apple", limit)
    return [(d + offset, s) for d, s in hits]


@pytest.mark.parametrize("limit", [0, 1, 2, 3, 100])
def test_merge_across_three_segments(tmp_path, limit):
    index = KavoriIndex.open(write_index(tmp_path / "merged", SCHEMA, MERGE_SEGMENTS))
    # Each segment contributes at most `limit` hits; the result is the best `limit` of them,
    # ties in segment order (stable sort on the score alone).
    gathered = []
    for n in range(3):
        part = single_segment_hits(tmp_path, MERGE_SEGMENTS, n, limit)
        assert len(part) <= limit
        gathered += part
    expected = sorted(gathered, key=lambda h: -h[1])[:limit]
    assert index.search_term("title", "apple", limit) == expected
    if limit == 2:
        assert len(expected) == 2 and len({d for d, _ in expected}) == 2


def test_equal_scores_keep_segment_order(tmp_path):
    # Two identical segments: every hit of the first ties with one of the second.
    seg = [doc("pear"), doc("apple"), doc("pear")]
    index = KavoriIndex.open(write_index(tmp_path / "ties", SCHEMA, [seg, seg, seg]))
    hits = index.search_term("title", "apple", None)
    assert ids(hits) == [1, 4, 7]
    assert len({s for _, s in hits}) == 1
    assert ids(index.search_term("title", "apple", 2)) == [1, 4]
    assert ids(index.search_boolean(None, [("title", "apple")], None, 1)) == [1]


def test_boolean_limits_give_prefixes_of_one_ranking(tmp_path):
    # Skewed words over four segments: whatever the limit (and so however much the search
    # may skip), the hits are the first `limit` of the one full ranking, scores included.
    import random

    rng = random.Random(11)
    words = ["a"] * 12 + ["b"] * 6 + ["c"] * 3 + ["d"]
    segments = [
        [doc(" ".join(rng.choice(words) for _ in range(rng.randint(1, 8)))) for _ in range(n)]
        for n in (150, 0, 90, 200)
    ]
    index = KavoriIndex.open(write_index(tmp_path / "ranked", SCHEMA, segments))
    queries = [
        ([], [("title", "a"), ("title", "d")], []),
        ([], [("title", "a"), ("title", "b"), ("title", "c"), ("title", "d")], []),
        ([("title", "a")], [("title", "d")], []),
        ([("title", "a"), ("title", "b")], [], []),
        ([("title", "a")], [], [("title", "b")]),
        ([], [("title", "b"), ("title", "c")], [("title", "a")]),
    ]
    for must, should, must_not in queries:
        full = index.search_boolean(must, should, must_not, 10**6)
        assert len({d for d, _ in full}) == len(full)
        for limit in (0, 1, 3, 10, 50):
            assert index.search_boolean(must, should, must_not, limit) == full[:limit], (
                must, should, must_not, limit)


# --- errors of the bodies ---------------------------------------------------------------------


def test_open_errors(tmp_path):
    def open_error(path):
        with pytest.raises(RuntimeError) as info:
            KavoriIndex.open(str(path))
        return str(info.value)

    assert open_error(tmp_path / "missing") == (
        "Failed to open index: IO error: No such file or directory (os error 2)"
    )
    # A NUL would cut a platform path short: refused, never opened as a shorter path.
    assert open_error(str(tmp_path) + "\x00/x") == (
        "Failed to open index: IO error: path contains a NUL byte"
    )
    cases = [
        ("", "Serialization error: EOF while parsing a value at line 1 column 0"),
        ("{}", "Serialization error: missing field `fields` at line 1 column 2"),
        ('{"fields": [], "name_to_field": {}} x',
         "Serialization error: trailing characters at line 1 column 37"),
    ]
    for n, (text, message) in enumerate(cases):
        path = tmp_path / ("schema%d" % n)
        path.mkdir()
        write_schema(path, text)
        assert open_error(path) == "Failed to open index: " + message, text

    bad_ids = tmp_path / "bad_ids"
    write_index(bad_ids, SCHEMA)
    (bad_ids / "segments.json").write_text('["0x1"]')
    assert open_error(bad_ids) == "Failed to open index: Index corruption: Invalid segment ID: 0x1"
    (bad_ids / "segments.json").write_text('["1", 2]')
    assert open_error(bad_ids).startswith("Failed to open index: Serialization error: ")
    (bad_ids / "segments.json").write_text('["%s"]' % segment_id(1))
    assert open_error(bad_ids).startswith("Failed to open index: IO error: ")


def test_segment_ids_are_parsed_not_copied(tmp_path):
    path = write_index(tmp_path / "ids", SCHEMA, [[doc("apple")]])
    write_segment_list(path, ["+1", "0000000000000000000000000000000000001"])
    index = KavoriIndex.open(path)
    assert index.num_segments() == 2
    assert ids(index.search_term("title", "apple", None)) == [0, 1]


def test_search_error_from_a_later_segment(tmp_path):
    path = write_index(tmp_path / "broken", SCHEMA, [[doc("apple")], [doc("apple")]])
    index = KavoriIndex.open(path)
    assert ids(index.search_term("title", "apple", None)) == [0, 1]
    # Damage the blocks of the second term dictionary (the open reads only its tail).
    terms = os.path.join(path, "seg_%s.terms" % segment_id(2))
    with open(terms, "r+b") as f:
        f.write(b"\xff" * 8)
    damaged = KavoriIndex.open(path)
    for limit in (None, 0):  # every segment is searched, whatever the limit
        with pytest.raises(RuntimeError) as info:
            damaged.search_term("title", "apple", limit)
        assert str(info.value).startswith("Search failed: IO error: ")
    with pytest.raises(RuntimeError, match="^Search failed: IO error: "):
        damaged.search_boolean(None, [("title", "apple")], None, 1)


def test_get_document_error(tmp_path):
    path = write_index(tmp_path / "baddoc", SCHEMA, [[doc("ok"), "{}"]])
    index = KavoriIndex.open(path)
    assert index.get_document(0) == {"title": "ok"}
    with pytest.raises(RuntimeError) as info:
        index.get_document(1)
    assert str(info.value) == (
        "Failed to get document: IO error: missing field `field_values` at line 1 column 2"
    )


# --- reload -----------------------------------------------------------------------------------


def test_reload_adds_segments_and_ignores_the_schema(tmp_path):
    path = write_index(tmp_path / "grow", SCHEMA, [[doc("apple"), doc("pear")]])
    index = KavoriIndex.open(path)
    before = index.search_term("title", "apple", None)
    new_ids = write_segments(path, [[doc("apple apple")]], first_id=2)
    write_segment_list(path, [segment_id(1)] + new_ids)
    write_schema(path, schema(field("other")))
    assert index.num_segments() == 1  # nothing changes before the reload
    assert index.reload() is None
    assert (index.num_segments(), index.num_docs()) == (2, 3)
    assert index.field_names() == ["title", "body", "count", "hidden"]
    assert sorted(ids(index.search_term("title", "apple", None))) == [0, 2]
    assert index.get_document(2) == {"title": "apple apple"}
    assert ids(before) == [0]


def test_failed_reload_keeps_the_previous_segments(tmp_path):
    path = write_index(tmp_path / "shrink", SCHEMA, [[doc("apple")], [doc("apple")]])
    index = KavoriIndex.open(path)
    os.remove(os.path.join(path, "seg_%s.meta" % segment_id(2)))
    with pytest.raises(RuntimeError) as info:
        index.reload()
    assert str(info.value).startswith("Reload failed: IO error: ")
    assert index.num_segments() == 2
    assert ids(index.search_term("title", "apple", None)) == [0, 1]
    write_segment_list(path, [segment_id(1)])
    index.reload()
    assert index.num_segments() == 1


# --- lifetimes and threads ----------------------------------------------------------------------


def test_results_outlive_the_index(index_path, tmp_path):
    copy = shutil.copytree(index_path, tmp_path / "copy")
    index = KavoriIndex.open(str(copy))
    hits = index.search_term("title", "apple", None)
    document = index.get_document(0)
    names = index.field_names()
    del index
    gc.collect()
    shutil.rmtree(copy)
    assert len(hits) == 4 and document["title"] == "apple pie" and names[0] == "title"


def test_an_index_works_after_its_siblings_are_gone(index_path):
    first = KavoriIndex.open(index_path)
    second = KavoriIndex.open(index_path)
    expected = first.search_term("title", "apple", None)
    del first
    gc.collect()
    assert second.search_term("title", "apple", None) == expected


def test_threads_share_an_index(index_path):
    shared = KavoriIndex.open(index_path)
    expected = (
        shared.search_term("title", "apple", None),
        shared.search_boolean([("body", "apple")], [("title", "apple")], None, 5),
        [shared.get_document(i) for i in range(9)],
    )
    failures = []

    def work():
        own = KavoriIndex.open(index_path)
        try:
            for n in range(30):
                ix = shared if n % 2 else own
                got = (
                    ix.search_term("title", "apple", None),
                    ix.search_boolean([("body", "apple")], [("title", "apple")], None, 5),
                    [ix.get_document(i) for i in range(9)],
                )
                if got != expected or ix.num_docs() != 8:
                    failures.append(got)
                if n % 10 == 0:
                    ix.reload()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
