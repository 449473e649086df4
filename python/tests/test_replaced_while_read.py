"""A writer commits by writing a complete `segments.json` or `schema.json` under another name and
moving it over the old one with `os.replace`, the usual atomic way. Every open and reload that
runs meanwhile reads one complete version or the other and succeeds: the path is given to
another file between any two steps of an open, and the file read is always a whole one.

This is a load test: a writer process replaces both files in a loop while reader processes open,
reload and search for LOAD_SECONDS, and every call of every reader must succeed. It runs where
the module runs at full speed (not under the sanitizers)."""

import json
import os
import subprocess
import sys

import pytest

from conftest import field, record, requires_writer, schema, segment_id, write_index

# How long the writer replaces the files while the readers open and reload.
LOAD_SECONDS = 30.0
READERS = 3

pytestmark = [
    requires_writer,
    pytest.mark.skipif(
        os.environ.get("KAVORI_SANITIZED") == "1",
        reason="a load test: run by the Release build, not under the sanitizers",
    ),
]

SCHEMA = schema(field("title"), field("body"), field("count", "u64", indexed=False))

# Replaces segments.json and schema.json, in turn, by complete files of other content: the list
# of one segment or of both, and the one schema written in two layouts. Prints its count.
WRITER = r"""
import json, os, sys, time
root, seconds, first, second, schema_text = sys.argv[1:6]
lists = [json.dumps([first]), json.dumps([first, second])]
schemas = [schema_text, json.dumps(json.loads(schema_text), indent=2)]
end = time.monotonic() + float(seconds)
replaced = 0
while time.monotonic() < end:
    for name, texts in (("segments.json", lists), ("schema.json", schemas)):
        fresh = os.path.join(root, name + ".writing")
        with open(fresh, "w") as f:
            f.write(texts[replaced % 2])
        os.replace(fresh, os.path.join(root, name))
        replaced += 1
print(json.dumps({"replaced": replaced}))
"""

# Opens, reloads and searches until the time is up; prints its calls and every failure.
READER = r"""
import json, sys, time
from kavori_python import KavoriIndex
root, seconds, one, both = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
index = KavoriIndex.open(root)
calls, failures = 0, []
end = time.monotonic() + seconds
def check(opened):
    if opened.num_docs() not in (one, both):
        raise AssertionError("%d documents" % opened.num_docs())
    if not opened.search_term("title", "doc", 100):
        raise AssertionError("no hit")
while time.monotonic() < end:
    for call in (lambda: check(KavoriIndex.open(root)), lambda: (index.reload(), check(index))):
        calls += 1
        try:
            call()
        except Exception as e:
            failures.append("%s: %s" % (type(e).__name__, e))
print(json.dumps({"calls": calls, "failures": failures[:20], "failed": len(failures)}))
"""


def docs(first, count):
    return [record((0, {"text": "doc %d" % i}), (1, {"text": "body"}), (2, {"u64": i}))
            for i in range(first, first + count)]


def test_every_open_and_reload_succeeds_while_a_writer_replaces_the_files(tmp_path):
    root = write_index(tmp_path / "index", SCHEMA, [docs(0, 5), docs(5, 7)])
    with open(os.path.join(root, "schema.json"), encoding="utf-8") as f:
        schema_text = f.read()

    def start(code, args):
        script = "import sys; sys.argv = ['x'] + %r\n%s" % (args, code)
        return subprocess.Popen([sys.executable, "-c", script],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    writer = start(WRITER, [root, str(LOAD_SECONDS), segment_id(1), segment_id(2), schema_text])
    readers = [start(READER, [root, str(LOAD_SECONDS), "5", "12"]) for _ in range(READERS)]
    results = []
    for proc in [writer] + readers:
        out, err = proc.communicate(timeout=LOAD_SECONDS + 120)
        assert proc.returncode == 0, out + err
        results.append(json.loads(out))
    assert results[0]["replaced"] > 0
    for result in results[1:]:
        assert result["calls"] > 0
        assert result["failed"] == 0, result["failures"]
