"""Argument binding and conversion: which exception, with which message, in which order."""

import collections

import pytest

from kavori_python import KavoriIndex

Pair = collections.namedtuple("Pair", "field term")


class Text(str):
    pass


class Index:
    """An object with an integer value through the integer-index protocol."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingIteration:
    """A sequence whose iteration raises `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.error


class NoLength:
    """A sequence whose length cannot be had: the length is only a hint."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i == 0:
            return ("title", "x")
        raise IndexError(i)


class OwnTypeError(TypeError):
    pass


def type_error_with_cause():
    error = TypeError("inner")
    error.__cause__ = KeyError("root")
    return error


M = "KavoriIndex."
# (name, call, exception type, exact message or None when the interpreter's own text counts)
CASES = [
    # binding
    ("open no args", lambda ix: KavoriIndex.open(), TypeError,
     M + "open() missing 1 required positional argument: 'path'"),
    ("search_term missing limit", lambda ix: ix.search_term("title", "x"), TypeError,
     M + "search_term() missing 1 required positional argument: 'limit'"),
    ("search_term missing all", lambda ix: ix.search_term(), TypeError,
     M + "search_term() missing 3 required positional arguments: 'field', 'term', and 'limit'"),
    ("search_boolean missing all", lambda ix: ix.search_boolean(), TypeError,
     M + "search_boolean() missing 4 required positional arguments: "
     "'must', 'should', 'must_not', and 'limit'"),
    ("search_boolean missing inner", lambda ix: ix.search_boolean(None, limit=3), TypeError,
     M + "search_boolean() missing 2 required positional arguments: 'should' and 'must_not'"),
    ("search_boolean missing two", lambda ix: ix.search_boolean(None, None), TypeError,
     M + "search_boolean() missing 2 required positional arguments: 'must_not' and 'limit'"),
    ("too many positional", lambda ix: ix.search_term("title", "x", None, 1), TypeError,
     M + "search_term() takes 3 positional arguments but 4 were given"),
    ("too many for one", lambda ix: ix.get_document(1, 2), TypeError,
     M + "get_document() takes 1 positional argument but 2 were given"),
    ("unexpected keyword", lambda ix: ix.search_term("title", "x", None, size=1), TypeError,
     M + "search_term() got an unexpected keyword argument 'size'"),
    ("multiple values", lambda ix: ix.search_term("title", "x", None, field="body"), TypeError,
     M + "search_term() got multiple values for argument 'field'"),
    ("no-argument method with one", lambda ix: ix.num_docs(1), TypeError, None),
    ("reload with keyword", lambda ix: ix.reload(x=1), TypeError, None),
    ("unbound with a foreign self", lambda ix: KavoriIndex.num_docs(5), TypeError, None),
    # text parameters
    ("path not str", lambda ix: KavoriIndex.open(5), TypeError,
     "argument 'path': 'int' object cannot be cast as 'str'"),
    ("path bytes", lambda ix: KavoriIndex.open(b"/tmp"), TypeError,
     "argument 'path': 'bytes' object cannot be cast as 'str'"),
    ("field not str", lambda ix: ix.search_term(None, "x", None), TypeError,
     "argument 'field': 'NoneType' object cannot be cast as 'str'"),
    ("term not str", lambda ix: ix.search_term("title", 1.5, None), TypeError,
     "argument 'term': 'float' object cannot be cast as 'str'"),
    ("lone surrogate", lambda ix: ix.search_term("title", "\ud800", None), UnicodeEncodeError,
     None),
    # doc_id
    ("doc_id str", lambda ix: ix.get_document("1"), TypeError,
     "argument 'doc_id': 'str' object cannot be interpreted as an integer"),
    ("doc_id float", lambda ix: ix.get_document(1.0), TypeError,
     "argument 'doc_id': 'float' object cannot be interpreted as an integer"),
    ("doc_id 2^32", lambda ix: ix.get_document(2**32), OverflowError,
     "out of range integral type conversion attempted"),
    ("doc_id 2^64-1", lambda ix: ix.get_document(2**64 - 1), OverflowError,
     "out of range integral type conversion attempted"),
    ("doc_id -1", lambda ix: ix.get_document(-1), OverflowError, None),
    ("doc_id 2^64", lambda ix: ix.get_document(2**64), OverflowError, None),
    # limit
    ("limit float", lambda ix: ix.search_term("title", "x", 2.5), TypeError,
     "argument 'limit': 'float' object cannot be interpreted as an integer"),
    ("limit -1", lambda ix: ix.search_term("title", "x", -1), OverflowError, None),
    ("limit 2^64", lambda ix: ix.search_term("title", "x", 2**64), OverflowError, None),
    ("boolean limit str", lambda ix: ix.search_boolean(None, None, None, "3"), TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    # clause lists
    ("must str", lambda ix: ix.search_boolean("title", None, None, None), TypeError,
     "argument 'must': Can't extract `str` to a list"),
    ("must list pair", lambda ix: ix.search_boolean([["title", "x"]], None, None, None),
     TypeError, "argument 'must': 'list' object cannot be cast as 'tuple'"),
    ("must triple", lambda ix: ix.search_boolean([("title", "x", "y")], None, None, None),
     ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("must single", lambda ix: ix.search_boolean([("title",)], None, None, None),
     ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ("must dict", lambda ix: ix.search_boolean({"title": "x"}, None, None, None), TypeError,
     "argument 'must': 'dict' object cannot be cast as 'Sequence'"),
    ("should set", lambda ix: ix.search_boolean(None, {("title", "x")}, None, None),
     TypeError, "argument 'should': 'set' object cannot be cast as 'Sequence'"),
    ("must_not generator",
     lambda ix: ix.search_boolean(None, None, (p for p in [("title", "x")]), None),
     TypeError, "argument 'must_not': 'generator' object cannot be cast as 'Sequence'"),
    ("must int", lambda ix: ix.search_boolean(3, None, None, None), TypeError,
     "argument 'must': 'int' object cannot be cast as 'Sequence'"),
    ("must bytes", lambda ix: ix.search_boolean(b"ab", None, None, None), TypeError,
     "argument 'must': 'int' object cannot be cast as 'tuple'"),
    ("must range", lambda ix: ix.search_boolean(range(1), None, None, None), TypeError,
     "argument 'must': 'int' object cannot be cast as 'tuple'"),
    ("term of pair not str", lambda ix: ix.search_boolean([("title", 1)], None, None, None),
     TypeError, "argument 'must': 'int' object cannot be cast as 'str'"),
    ("field of pair not str", lambda ix: ix.search_boolean(None, [(b"t", "x")], None, None),
     TypeError, "argument 'should': 'bytes' object cannot be cast as 'str'"),
    ("iteration TypeError", lambda ix: ix.search_boolean(
        FailingIteration(TypeError("boom")), None, None, None), TypeError,
     "argument 'must': boom"),
    ("iteration TypeError subclass", lambda ix: ix.search_boolean(
        FailingIteration(OwnTypeError("boom")), None, None, None), OwnTypeError, "boom"),
    ("iteration ValueError", lambda ix: ix.search_boolean(
        None, FailingIteration(ValueError("boom")), None, None), ValueError, "boom"),
    ("lone surrogate in pair",
     lambda ix: ix.search_boolean([("title", "\udfff")], None, None, None),
     UnicodeEncodeError, None),
    # field lookup: after every conversion, in must, should, must_not order
    ("unknown field", lambda ix: ix.search_term("nope", "x", None), ValueError,
     "Field 'nope' not found"),
    ("field case differs", lambda ix: ix.search_term("Title", "x", None), ValueError,
     "Field 'Title' not found"),
    ("bad limit before unknown field", lambda ix: ix.search_term("nope", "x", -1),
     OverflowError, None),
    ("bad boolean limit before unknown field",
     lambda ix: ix.search_boolean([("nope", "x")], None, None, 1.5), TypeError,
     "argument 'limit': 'float' object cannot be interpreted as an integer"),
    ("bad must_not before unknown must field",
     lambda ix: ix.search_boolean([("nope", "x")], None, "x", None), TypeError,
     "argument 'must_not': Can't extract `str` to a list"),
    ("should field reported first",
     lambda ix: ix.search_boolean([("title", "x")], [("zz", "y")], [("yy", "z")], None),
     ValueError, "Field 'zz' not found"),
    ("must_not field", lambda ix: ix.search_boolean(None, [], [("yy", "z")], None),
     ValueError, "Field 'yy' not found"),
    ("field name kept as written",
     lambda ix: ix.search_boolean([("t\x00i é", "x")], None, None, None), ValueError,
     "Field 't\x00i é' not found"),
]


@pytest.mark.parametrize("name, call, error, message", CASES, ids=[c[0] for c in CASES])
def test_argument_errors(empty_index, name, call, error, message):
    with pytest.raises(error) as info:
        call(empty_index)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    elif error is not TypeError:
        assert not str(info.value).startswith("argument '")


def test_prefixed_error_keeps_the_cause(empty_index):
    original = type_error_with_cause()
    with pytest.raises(TypeError) as info:
        empty_index.search_boolean(FailingIteration(original), None, None, None)
    assert str(info.value) == "argument 'must': inner"
    assert info.value is not original
    assert isinstance(info.value.__cause__, KeyError)
    assert info.value.__suppress_context__


ACCEPTED = [
    # (name, call) on an index without segments: every one converts and returns
    ("keywords", lambda ix: ix.search_term(field="title", term="x", limit=None)),
    ("keywords out of order", lambda ix: ix.search_term(limit=3, term="x", field="title")),
    ("str subclasses", lambda ix: ix.search_term(Text("title"), Text("X"), 1)),
    ("limit True", lambda ix: ix.search_term("title", "x", True)),
    ("limit __index__", lambda ix: ix.search_term("title", "x", Index(5))),
    ("limit 2^64-1", lambda ix: ix.search_term("title", "x", 2**64 - 1)),
    ("limit 0", lambda ix: ix.search_term("title", "x", 0)),
    ("boolean all None", lambda ix: ix.search_boolean(None, None, None, None)),
    ("boolean empty and None", lambda ix: ix.search_boolean(None, [], None, None)),
    ("boolean keywords",
     lambda ix: ix.search_boolean(must_not=(), limit=2, should=None, must=[("title", "x")])),
    ("tuple pairs of a tuple", lambda ix: ix.search_boolean((("title", "x"),), (), (), 1)),
    ("namedtuple pairs", lambda ix: ix.search_boolean([Pair("title", "x")], None, None, None)),
    ("sequence without length", lambda ix: ix.search_boolean(NoLength(), None, None, None)),
    ("every clause kind", lambda ix: ix.search_boolean(
        [("title", "a")], [("body", "b")], [("title", "c")], None)),
]


@pytest.mark.parametrize("name, call", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_accepted_arguments(empty_index, name, call):
    assert call(empty_index) == []


@pytest.mark.parametrize("doc_id", [0, 1, True, False, Index(7), 2**32 - 1])
def test_doc_id_forms(empty_index, doc_id):
    assert empty_index.get_document(doc_id) is None
    assert empty_index.get_document(doc_id=doc_id) is None


def test_failed_calls_leave_the_object_usable(empty_index):
    for call in (lambda: empty_index.search_term("nope", "x", None),
                 lambda: empty_index.get_document(-1),
                 lambda: empty_index.search_boolean("x", None, None, None)):
        with pytest.raises((ValueError, OverflowError, TypeError)):
            call()
    assert empty_index.field_names() == ["title", "body", "count"]
    assert empty_index.num_docs() == 0
