"""A segment file that the index could hold no descriptor for (the process's descriptors scarce)
is opened anew for every read, and each read first checks that the file is still the one the
index opened. A writer that writes it again in place, at the same size, and then sets its
last-write time back (as `touch -d` does, or a copy that keeps times) leaves device, inode, size
and last-write time as they were: the read is refused all the same, since the file's status
changed, and the index never answers from the bytes of another file. A reload opens the file
anew and reads it as it now is."""

import json
import os
import sys

import pytest

from conftest import (field, record, requires_writer, run_python, schema, segment_id,
                      write_index, write_segments)

pytestmark = [
    requires_writer,
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts descriptors in /proc"),
]

SCHEMA = schema(field("title"))
# Segments before the one read: each holds three descriptors while the budget lasts.
BEFORE = 20

# The child: lowers the descriptor limit so that the held files' budget (half of it) is spent
# before the last segment's store, opens the index, writes that store again in place with the
# bytes of another store of the same size, sets its last-write time back and fetches.
CHILD = r"""
import json, os, resource, sys
from kavori_python import KavoriIndex

root, store, other, last = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def held(path):
    # Whether a descriptor of this process is open on `path`.
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.path.realpath("/proc/self/fd/" + fd) == path:
                return True
        except OSError:
            pass
    return False

def fetch():
    try:
        return index.get_document(last)
    except RuntimeError as e:
        return str(e)

used = len(os.listdir("/proc/self/fd"))
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (2 * used + 40, hard))
index = KavoriIndex.open(root)
report = {"held": held(os.path.realpath(store))}
was = os.stat(store)
with open(other, "rb") as f:
    replacement = f.read()
with open(store, "r+b") as f:
    f.write(replacement)
os.utime(store, ns=(was.st_atime_ns, was.st_mtime_ns))
now = os.stat(store)
report["same"] = [now.st_ino == was.st_ino, now.st_size == was.st_size,
                  now.st_mtime_ns == was.st_mtime_ns]
report["fetched"] = fetch()
index.reload()
report["reloaded"] = fetch()
print(json.dumps(report))
"""


def title(text):
    return record((0, {"text": text}))


def test_a_store_written_again_with_its_time_set_back_is_refused(tmp_path):
    segments = [[title("filler %02d" % i)] for i in range(BEFORE)] + [[title("the first text")]]
    root = write_index(tmp_path / "index", SCHEMA, segments)
    # The same document with other words of the same length, in a segment no list names.
    (other_id,) = write_segments(root, [[title("the other text")]], first_id=1000)
    store = os.path.join(root, "seg_%s.store" % segment_id(BEFORE + 1))
    other = os.path.join(root, "seg_%s.store" % other_id)
    assert os.path.getsize(store) == os.path.getsize(other)

    proc = run_python(CHILD, root, store, other, str(BEFORE), timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    result = json.loads(proc.stdout)
    assert result["held"] is False, "the store was held: no one-off read to check"
    assert result["same"] == [True, True, True]
    assert result["fetched"] == (
        "Failed to get document: IO error: %s was replaced since the index opened it"
        % store), result
    assert result["reloaded"] == {"title": "the other text"}
