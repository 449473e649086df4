"""The module and class surface: attributes, docs, signatures, what the class refuses."""

import importlib
import inspect
import sys
import textwrap
import weakref

import pytest

import kavori_python
from conftest import run_python
from kavori_python import KavoriIndex

METHODS = [
    # name, text signature, doc
    ("open", "(path)", "Open an existing index"),
    ("num_docs", "($self)", "Get the number of documents in the index"),
    ("num_segments", "($self)", "Get the number of segments"),
    ("field_names", "($self)", "Get field names"),
    ("get_document", "($self, doc_id)", "Get a document by ID"),
    ("search_term", "($self, field, term, limit)", "Search the index with a term query"),
    (
        "search_boolean",
        "($self, must, should, must_not, limit)",
        "Search with a boolean query",
    ),
    ("reload", "($self)", "Reload the index to see new segments"),
]


def test_module_attributes():
    assert kavori_python.__name__ == "kavori_python"
    assert kavori_python.__doc__ == "Python module"
    assert kavori_python.__all__ == ["KavoriIndex"]
    assert type(kavori_python.__all__) is list
    public = [n for n in vars(kavori_python) if not n.startswith("__")]
    assert public == ["KavoriIndex"]


def test_repeated_import_gives_the_same_module():
    del sys.modules["kavori_python"]
    try:
        again = importlib.import_module("kavori_python")
    finally:
        sys.modules["kavori_python"] = kavori_python
    assert again is kavori_python
    assert again.KavoriIndex is KavoriIndex
    assert again.__all__ == ["KavoriIndex"]


def test_class_identity():
    assert KavoriIndex.__name__ == "KavoriIndex"
    assert KavoriIndex.__qualname__ == "KavoriIndex"
    assert KavoriIndex.__module__ == "builtins"
    assert KavoriIndex.__doc__ == "Python wrapper for Kavori Index (read-only)"
    assert KavoriIndex.__text_signature__ is None
    assert KavoriIndex.__bases__ == (object,)
    own = [n for n in vars(KavoriIndex) if not n.startswith("__")]
    assert own == [name for name, _, _ in METHODS]


@pytest.mark.parametrize("name, signature, doc", METHODS)
def test_method_docs_and_signatures(name, signature, doc):
    method = getattr(KavoriIndex, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
    params = signature.strip("()").replace("$", "").split(", ")
    assert list(inspect.signature(method).parameters) == params


def test_open_is_static():
    assert isinstance(inspect.getattr_static(KavoriIndex, "open"), staticmethod)


def test_class_cannot_be_instantiated_or_subclassed():
    with pytest.raises(TypeError):
        KavoriIndex()
    with pytest.raises(TypeError):
        type("Sub", (KavoriIndex,), {})


def test_instances_have_no_dict_and_no_weakrefs(empty_index):
    with pytest.raises(AttributeError):
        empty_index.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(empty_index)
    assert not hasattr(empty_index, "__dict__")


def test_sub_interpreter_import_is_refused(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter runner in this interpreter")
    out = tmp_path / "sub.txt"
    inner = textwrap.dedent(
        """
        try:
            import kavori_python
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        open(%r, "w").write(result)
        """
        % str(out)
    )
    code = textwrap.dedent(
        """
        import _testcapi
        import kavori_python
        _testcapi.run_in_subinterp(%r)
        import kavori_python as again
        assert again.KavoriIndex is kavori_python.KavoriIndex
        """
        % inner
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert out.read_text() == "ImportError: kavori_python does not support sub-interpreters"
