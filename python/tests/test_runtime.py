"""The process-wide runtime: created by the first index-work call that gets past its argument
checks, never by the other methods, and never torn down.

The runtime's only outward trace is its worker threads, so each test runs in a fresh
interpreter with a known worker count and counts the threads of the process."""

import os
import textwrap

import pytest

from conftest import BASIC_SCHEMA, run_python, write_index

pytestmark = pytest.mark.skipif(
    not os.path.isdir("/proc/self/task"), reason="counting threads needs /proc/self/task"
)

WORKERS = 3

PRELUDE = """
import gc, os
def threads():
    return len(os.listdir("/proc/self/task"))
"""


def run_checked(code, **paths):
    proc = run_python(
        PRELUDE + textwrap.dedent(code) % paths, env={"KAVORI_WORKER_THREADS": str(WORKERS)}
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_import_and_failed_argument_checks_start_nothing(tmp_path):
    run_checked(
        """
        base = threads()
        import kavori_python
        from kavori_python import KavoriIndex
        assert threads() == base
        for call in (lambda: KavoriIndex.open(5), lambda: KavoriIndex.open(),
                     lambda: KavoriIndex.open("a", "b"), lambda: KavoriIndex.open(pth=1)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("no TypeError")
        assert threads() == base, (threads(), base)
        """
    )


def test_first_open_creates_the_runtime_once(tmp_path):
    path = write_index(tmp_path / "index", BASIC_SCHEMA)
    run_checked(
        """
        from kavori_python import KavoriIndex
        base = threads()
        try:
            KavoriIndex.open(%(missing)r)
        except RuntimeError:
            pass
        # A failed open still created the runtime: its workers, nothing else.
        with_runtime = threads()
        assert with_runtime == base + %(workers)d, (base, with_runtime)
        first = KavoriIndex.open(%(path)r)
        with_index = threads()  # plus the index's own pool
        pool = with_index - with_runtime
        assert pool >= 1
        # The synchronous methods and a call refused for a missing field start nothing.
        first.num_docs(); first.num_segments(); first.field_names()
        try:
            first.search_term("nope", "x", None)
        except ValueError:
            pass
        assert threads() == with_index
        # Later calls reuse the runtime.
        first.search_term("title", "x", None)
        first.search_boolean(None, None, None, None)
        first.get_document(0)
        first.reload()
        second = KavoriIndex.open(%(path)r)
        assert threads() == with_index + pool
        # Dropping the indexes stops their pools; the runtime stays.
        del first, second
        gc.collect()
        assert threads() == with_runtime, (threads(), with_runtime)
        """,
        missing=str(tmp_path / "missing"),
        path=path,
        workers=WORKERS,
    )
