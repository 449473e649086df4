"""Files an index names that are not regular files, or too large to read whole: a FIFO would
block the open forever (with the interpreter lock held), a device such as /dev/zero would be
read until memory runs out, and a directory or a socket would let the open succeed and the
searches fail later. Each is refused at once with an error naming what it is, or, for the files
whose load failure is silent (`.vectors`, codebook and centroid files), leaves the segment
without what it holds. Every case runs in a child interpreter with a timeout, so a hang fails
the test instead of holding it. Nothing but a regular file is ever opened: on Linux an inotify
watch on the special file sees no open of it, not even one that is refused at once."""

import json
import os

import pytest

from conftest import field, record, requires_writer, run_python, schema, write_index

pytestmark = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")

LIMIT = 256 << 20  # the most a whole-file read takes
OVERSIZED = 4 << 30  # a sparse file: its size without the disk space

# The child: opens the index while every file is sound, puts the special file in place of the
# target, then reloads the open index and opens the directory anew, timing each.
CHILD = r"""
import ctypes, json, os, socket, stat, struct, sys, time
from kavori_python import KavoriIndex

root, target, kind = sys.argv[1:4]

def make_special():
    os.remove(target)
    if kind == "device":
        # The null device under the file's name: only where the test may make device nodes.
        try:
            os.mknod(target, stat.S_IFCHR | 0o600, os.makedev(1, 3))
        except PermissionError:
            print(json.dumps({"skip": "no permission to make a device node"}))
            sys.exit(0)
    elif kind == "fifo":
        os.mkfifo(target)
    elif kind == "fifo link":
        os.mkfifo(target + ".fifo")
        os.symlink(target + ".fifo", target)
    elif kind == "directory":
        os.mkdir(target)
    elif kind == "/dev/zero":
        os.symlink("/dev/zero", target)
    elif kind == "socket":
        # Bound by its name in its folder: a socket path is limited to about 100 bytes.
        here = os.getcwd()
        os.chdir(os.path.dirname(target))
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(os.path.basename(target))
        s.close()
        os.chdir(here)
    elif kind == "oversized":
        with open(target, "wb") as f:
            f.truncate(int(sys.argv[4]))

def attempt(call):
    start = time.monotonic()
    try:
        call()
        outcome = "ok"
    except RuntimeError as e:
        outcome = str(e)
    return [outcome, time.monotonic() - start]

IN_OPEN = 0x20

def watch_opens():
    # An inotify watch on the special file itself (a link is followed to it), or None where
    # there is none to have. Its events are queued by each open, so reading them afterwards
    # tells whether anything opened the file.
    if not sys.platform.startswith("linux") or kind not in WATCHED:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(target), IN_OPEN) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    return fd

def opens_seen(fd):
    if fd is None:
        return None
    n = 0
    while True:
        try:
            events = os.read(fd, 4096)
        except BlockingIOError:
            return n
        at = 0
        while at < len(events):
            _, mask, _, length = struct.unpack_from("iIII", events, at)
            n += bool(mask & IN_OPEN)
            at += 16 + length

WATCHED = ("fifo", "fifo link", "directory", "device")
index = KavoriIndex.open(root)
make_special()
watch = watch_opens()
print(json.dumps({"reload": attempt(index.reload),
                  "open": attempt(lambda: KavoriIndex.open(root)),
                  "opens": opens_seen(watch)}))
"""

# An inverted-file body that decodes both as IVF-RaBitQ and as IVF-PQ, so that the loader asks
# for the field's centroids and codebook.
IVF_BODY = {
    "config": {"dim": 4, "default_nprobe": 8, "store_raw": False, "rerank_factor": 2},
    "centroids_version": 1,
    "codebook_version": 2,
    "clusters": {"clusters": {}, "total_vectors": 0},
}

SEGMENT = "seg_%032x" % 1

# Every file an index names; True where a failure to load it is silent.
FILES = [
    ("schema.json", False),
    ("segments.json", False),
    (SEGMENT + ".meta", False),
    (SEGMENT + ".terms", False),
    (SEGMENT + ".post", False),
    (SEGMENT + ".store", False),
    (SEGMENT + ".vectors", True),
    ("pq.kbcs", True),
    ("coarse.cvch", True),
]
WHOLE_FILES = {"schema.json", "segments.json", SEGMENT + ".meta", "pq.kbcs", "coarse.cvch"}

KINDS = {
    "fifo": "a FIFO",
    "fifo link": "a FIFO",
    "directory": "a directory",
    "device": "a character device",
    "/dev/zero": "a character device",
    "socket": "a socket",
    "oversized": None,
}


def make_index(root):
    vector = {"dim": 4, "index_type": "ivf_ra_bit_q",
              "coarse_centroids_path": os.path.join(root, "coarse.cvch"),
              "pq_codebook_path": os.path.join(root, "pq.kbcs")}
    write_index(root, schema(field("title"), field("body"),
                             field("count", "u64", indexed=False),
                             field("v", "dense_vector", indexed=False, stored=False,
                                   dense_vector_config=vector)),
                [{"docs": [record((0, {"text": "a title"}), (1, {"text": "a body"}))],
                  "vectors": [{"field_id": 3, "index_type": 1, "body": IVF_BODY},
                              {"field_id": 3, "index_type": 2, "body": IVF_BODY}]}])
    # Sound codebook and centroid files are not needed: a missing one is a silent failure too.
    for name in ("pq.kbcs", "coarse.cvch"):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"not a codebook")


def cases():
    for name, silent in FILES:
        for kind in KINDS:
            if kind == "oversized" and name not in WHOLE_FILES:
                continue
            marks = []
            if kind == "/dev/zero" and not os.path.exists("/dev/zero"):
                marks.append(pytest.mark.skip(reason="no /dev/zero"))
            yield pytest.param(name, silent, kind, id="%s-%s" % (name, kind), marks=marks)


@requires_writer
@pytest.mark.parametrize("name,silent,kind", cases())
def test_every_file_an_index_names_is_opened_without_trust(tmp_path, name, silent, kind):
    root = str(tmp_path / "index")
    make_index(root)
    target = os.path.join(root, name)
    proc = run_python(
        "import sys; sys.argv = ['x', %r, %r, %r, %r]\n%s"
        % (root, target, kind, str(OVERSIZED), CHILD),
        timeout=60,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    result = json.loads(proc.stdout)
    if "skip" in result:
        pytest.skip(result["skip"])

    if kind == "oversized":
        reason = "%s exceeds the limit of %d bytes for a whole-file read" % (target, LIMIT)
    else:
        reason = "%s is %s, not a regular file" % (target, KINDS[kind])
    opened = "ok" if silent else "Failed to open index: IO error: " + reason
    # A reload reads the segment list and the segments again, never the schema.
    reloaded = "ok" if silent or name == "schema.json" else "Reload failed: IO error: " + reason
    assert result["open"][0] == opened
    assert result["reload"][0] == reloaded
    assert result["open"][1] < 1.0 and result["reload"][1] < 1.0, result
    if result["opens"] is not None:
        assert result["opens"] == 0, "%s was opened" % target
