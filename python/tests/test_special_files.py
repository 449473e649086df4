"""Files an index names that are not regular files: a FIFO would block the open forever (with
the interpreter lock held), and a device such as /dev/zero would be read until memory runs
out. Each is refused at once with an error naming what it is. Every open runs in a child
interpreter, so a hang fails the test instead of holding it."""

import os

import pytest

from conftest import BASIC_SCHEMA, record, requires_writer, run_python, write_index

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")

CHILD = """
import sys
from kavori_python import KavoriIndex
try:
    KavoriIndex.open(sys.argv[1])
except RuntimeError as e:
    print(e)
else:
    print("opened")
"""


def open_in_child(path):
    proc = run_python(
        "import sys; sys.argv = ['x', %r]\n%s" % (path, CHILD), timeout=60
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.strip()


def make_special(path, kind):
    if os.path.lexists(path):
        os.remove(path)
    if kind == "fifo":
        os.mkfifo(path)
        return "a FIFO"
    os.symlink(kind, path)
    return "a character device"


KINDS = [
    "fifo",
    pytest.param("/dev/zero", marks=pytest.mark.skipif(
        not os.path.exists("/dev/zero"), reason="no /dev/zero")),
    pytest.param("/dev/urandom", marks=pytest.mark.skipif(
        not os.path.exists("/dev/urandom"), reason="no /dev/urandom")),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", ["schema.json", "segments.json"])
def test_index_files_that_are_not_regular_are_refused(tmp_path, name, kind):
    root = write_index(tmp_path / "index", BASIC_SCHEMA)
    target = os.path.join(root, name)
    what = make_special(target, kind)
    assert open_in_child(root) == (
        "Failed to open index: IO error: %s is %s, not a regular file" % (target, what)
    )


@requires_writer
@pytest.mark.parametrize("kind", KINDS)
def test_a_meta_file_that_is_not_regular_is_refused(tmp_path, kind):
    root = write_index(tmp_path / "index", BASIC_SCHEMA, [[record((0, {"text": "a"}))]])
    (meta,) = [n for n in os.listdir(root) if n.endswith(".meta")]
    target = os.path.join(root, meta)
    what = make_special(target, kind)
    assert open_in_child(root) == (
        "Failed to open index: IO error: %s is %s, not a regular file" % (target, what)
    )
