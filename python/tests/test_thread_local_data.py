"""Thread-local data: no thread that calls into the module, or that it starts, dies for want of
memory for it.

The module is loaded after start-up. Thread-local data of the usual kind in such a library is
allocated by the C library on a thread's first use of it, and a failure there ends the process
("cannot allocate memory for thread-local data", status 127), which nothing can catch. The
module's thread-local data (the library's and that of the C++ runtime linked into it) is
instead in the static block that every thread gets at its creation.

The children run with the allocation shim preloaded (tests/support/alloc_shim.cpp, named by
$KAVORI_ALLOC_SHIM): a new thread whose first call into the module meets a total shortage,
and an open whose new pool threads fail every allocation, each end in an answer or a
MemoryError, and the process then answers as before. One child imports the module after other
compiled extension modules: the standard library's and a Debian package's."""

import json
import os
import struct
import sys

import pytest

from conftest import field, record, requires_writer, run_python, schema, write_index

SHIM = os.environ.get("KAVORI_ALLOC_SHIM")
SANITIZED = os.environ.get("KAVORI_SANITIZED") == "1"

HAVE_SHIM = not SANITIZED and bool(SHIM) and os.path.exists(SHIM)

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF and glibc only")
# The sanitizer's allocator is preloaded there and cannot be replaced by the shim.
needs_shim = pytest.mark.skipif(not HAVE_SHIM, reason="the allocation shim is not built or usable")

SCHEMA = schema(field("title"), field("body"))


def write_small_index(tmp_path):
    docs = [record((0, {"text": "apple %s w%d" % ("pear" if i % 3 == 0 else "plum", i)}),
                   (1, {"text": "body %d" % i})) for i in range(40)]
    return write_index(tmp_path / "idx", SCHEMA, [dict(docs=docs, docs_per_block=4)])


def module_path():
    import kavori_python

    return kavori_python.__file__


PT_LOAD, PT_DYNAMIC, PT_TLS = 1, 2, 7
DT_NEEDED, DT_STRTAB, DT_FLAGS = 1, 5, 30
DF_STATIC_TLS = 0x10


def elf_facts(path):
    """The PT_TLS memory size, the DT_FLAGS value and the DT_NEEDED names of a 64-bit
    little-endian ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit LE ELF"
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    tls_size, dynamic, loads = 0, None, []
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == PT_TLS:
            tls_size = p_memsz
        elif p_type == PT_DYNAMIC:
            dynamic = (p_offset, p_filesz)
        elif p_type == PT_LOAD:
            loads.append((p_vaddr, p_offset, p_filesz))
    entries = [struct.unpack_from("<qQ", data, dynamic[0] + k)
               for k in range(0, dynamic[1], 16)]
    strtab_vaddr = next(v for t, v in entries if t == DT_STRTAB)
    strtab = next(off + strtab_vaddr - va for va, off, size in loads
                  if va <= strtab_vaddr < va + size)
    needed = [data[strtab + v:data.index(b"\0", strtab + v)].decode()
              for t, v in entries if t == DT_NEEDED]
    flags = next((v for t, v in entries if t == DT_FLAGS), 0)
    return tls_size, flags, needed


@linux_only
def test_the_module_keeps_its_thread_local_data_in_the_static_block():
    tls_size, flags, needed = elf_facts(module_path())
    # Marked so that the C library places the block with the module's load, for every thread.
    assert flags & DF_STATIC_TLS, hex(flags)
    # Small beside what glibc keeps for modules loaded later (about 1.7 KiB by default, shared
    # with every other such library of the process).
    assert 0 < tls_size <= 256, tls_size
    if not SANITIZED:  # the sanitizer build keeps the shared C++ runtime
        runtimes = [n for n in needed if n.startswith(("libstdc++", "libgcc_s", "libc++"))]
        assert runtimes == [], needed


# Shared by the children: the shim, the index and the answers asked of it.
PRELUDE = r"""
import ctypes, json, sys, threading
import kavori_python
from kavori_python import KavoriIndex

shim = None
if sys.argv[1]:
    shim = ctypes.CDLL(sys.argv[1])
    assert shim.kavori_throw_through(kavori_python.__file__.encode())
    shim.kavori_stop_failing.restype = ctypes.c_int
    shim.kavori_restore_new_threads.restype = ctypes.c_size_t
    shim.kavori_new_threads_started.restype = ctypes.c_size_t
path = sys.argv[2]

def answers(index):
    out = {"num_docs": index.num_docs(),
           "term": index.search_term("title", "apple", 5),
           "boolean": index.search_boolean([("title", "apple")], None, [("title", "pear")], 100)}
    for doc in (0, 17, index.num_docs() - 1):
        out["document %d" % doc] = index.get_document(doc)
    return out

def in_new_thread(body):
    out = []
    thread = threading.Thread(target=lambda: out.append(body()))
    thread.start()
    thread.join()
    return out[0]

def still_answers():
    # Allocation restored: the same answers on this thread, on a new index and on a new thread.
    assert answers(index) == expected
    assert answers(KavoriIndex.open(path)) == expected
    assert in_new_thread(lambda: answers(KavoriIndex.open(path))) == expected
"""

# A new thread whose first call into the module is the call, under a total shortage: every
# allocation of the thread fails from the first that the call makes (a C++ one, or the
# thread-local block that the dynamic linker would allocate on the thread's first use).
FIRST_CALL = PRELUDE + r"""
index = KavoriIndex.open(path)
expected = answers(index)
CALLS = {
    "search_term": (lambda: index.search_term("title", "apple", 5), expected["term"]),
    "search_boolean": (lambda: index.search_boolean([("title", "apple")], None,
                                                    [("title", "pear")], 100),
                       expected["boolean"]),
    "get_document": (lambda: index.get_document(17), expected["document 17"]),
    "open": (lambda: answers(KavoriIndex.open(path)), expected),
    "reload": (lambda: (index.reload(), answers(index))[1], expected),
}

def first_call(name):
    call, right = CALLS[name]
    shim.kavori_fail_every_allocation()
    try:
        call()
        ended = "answered"
    except MemoryError:
        ended = "MemoryError"
    failed = shim.kavori_stop_failing()
    # The same thread, allocation restored.
    assert call() == right, name
    return [ended, failed]

outcomes = {name: in_new_thread(lambda name=name: first_call(name)) for name in CALLS}
still_answers()
print(json.dumps(outcomes))
"""

# An open whose new threads (the index's pool, and the process's runtime when this open is the
# first of the process) fail every allocation from their start.
POOL = PRELUDE + r"""
first = sys.argv[3] == "first"
if not first:
    index = KavoriIndex.open(path)
    expected = answers(index)
shim.kavori_fail_new_threads()
try:
    opened = KavoriIndex.open(path)
    got, ended = answers(opened), "answered"
except MemoryError:
    opened, got, ended = None, None, "MemoryError"
started = shim.kavori_new_threads_started()
failures = shim.kavori_restore_new_threads()
if first:
    index = KavoriIndex.open(path)
    expected = answers(index)
if opened is not None:
    assert got == expected
    assert answers(opened) == expected
still_answers()
print(json.dumps({"ended": ended, "started": started, "failures": failures}))
"""

# Other compiled extension modules before this one: those of the standard library that this
# interpreter has as files, and the C extension of python3-yaml (a Debian package that the
# tests install). Then searching works, and, under the shim, a new thread's first call under a
# total shortage raises MemoryError.
OTHERS = ("_decimal", "_ssl", "_sqlite3", "_ctypes", "_hashlib", "_lzma", "_bz2", "_json",
          "_asyncio", "mmap", "array", "zlib")
BESIDE_OTHERS = r"""
import importlib, sys
loaded = []
for name in %r + ("yaml._yaml",):
    try:
        module = importlib.import_module(name)
    except ImportError:
        continue
    if getattr(module, "__file__", "").endswith(".so"):
        loaded.append(name)
""" % (OTHERS,) + PRELUDE + r"""
index = KavoriIndex.open(path)
expected = answers(index)
assert expected["term"] and expected["document 17"]
outcome = None
if shim is not None:
    def first_search():
        shim.kavori_fail_every_allocation()
        try:
            index.search_term("title", "apple", 5)
            ended = "answered"
        except MemoryError:
            ended = "MemoryError"
        return [ended, shim.kavori_stop_failing()]
    outcome = in_new_thread(first_search)
still_answers()
print(json.dumps({"loaded": loaded, "first search": outcome}))
"""


def run_child(code, path, *args, shim=True):
    return run_python(code, SHIM if shim else "", path, *args,
                      env={"LD_PRELOAD": SHIM} if shim else None, timeout=300)


def last_json(done):
    # Status 127 with "cannot allocate memory for thread-local data" is the death this guards.
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


@requires_writer
@linux_only
@needs_shim
def test_first_call_of_a_new_thread_under_a_total_shortage(tmp_path):
    outcomes = last_json(run_child(FIRST_CALL, write_small_index(tmp_path)))
    assert outcomes == {name: ["MemoryError", 1] for name in outcomes}, outcomes


@requires_writer
@linux_only
@needs_shim
@pytest.mark.parametrize("when", ["first", "after opens"])
def test_open_whose_new_threads_fail_every_allocation(tmp_path, when):
    out = last_json(run_child(POOL, write_small_index(tmp_path), when))
    assert out["ended"] in ("answered", "MemoryError"), out
    # The shim reached the threads that the open started (its pool, and the runtime's workers
    # on the process's first open).
    assert out["started"] > 0, out
    # They park from their creation: an allocation of theirs would be their thread-local data.
    assert out["failures"] == 0, out


@requires_writer
@linux_only
def test_imports_beside_other_extension_modules(tmp_path):
    out = last_json(run_child(BESIDE_OTHERS, write_small_index(tmp_path), shim=HAVE_SHIM))
    if "yaml._yaml" not in out["loaded"]:
        pytest.skip("python3-yaml is not installed")
    # Some interpreters build the standard library's into themselves: enough are files here.
    assert len(out["loaded"]) >= 4, out["loaded"]
    if HAVE_SHIM:
        assert out["first search"] == ["MemoryError", 1], out
