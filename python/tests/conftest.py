"""Shared helpers: index directories made in a temporary folder.

`schema.json` and `segments.json` are written here as text; the segment files come from the
test index writer (the `kavori-write-index` tool named by $KAVORI_WRITE_INDEX). Tests that
need segment files are skipped when the tool is not there.
"""

import json
import os
import subprocess
import sys

import pytest

WRITER = os.environ.get("KAVORI_WRITE_INDEX")

requires_writer = pytest.mark.skipif(
    not WRITER or not os.path.exists(WRITER), reason="the test index writer is not built"
)


def field(name, field_type="text", indexed=True, stored=True, tokenizer=None, **extra):
    entry = {
        "name": name,
        "field_type": field_type,
        "indexed": indexed,
        "stored": stored,
        "tokenizer": tokenizer,
    }
    entry.update(extra)
    return entry


def schema(*fields, name_to_field=None, **extra):
    """A schema of the given field entries; by default every name maps to its position."""
    if name_to_field is None:
        name_to_field = {f["name"]: i for i, f in enumerate(fields)}
    result = {"fields": list(fields), "name_to_field": name_to_field}
    result.update(extra)
    return result


def record(*pairs):
    """The JSON text of a stored document: pairs of (field id, value object or raw text)."""
    parts = []
    for field_id, value in pairs:
        text = value if isinstance(value, str) else json.dumps(value)
        parts.append("[%d, %s]" % (field_id, text))
    return '{"field_values": [%s]}' % ", ".join(parts)


def segment_id(n):
    return "%032x" % n


def run_writer(path, description):
    """Runs the test index writer on a description (see its source for the keys)."""
    os.makedirs(str(path), exist_ok=True)
    spec = os.path.join(str(path), ".writer-input.json")
    with open(spec, "w", encoding="utf-8") as f:
        json.dump(description, f)
    try:
        subprocess.run([WRITER, str(path), spec], check=True)
    finally:
        os.remove(spec)


def segment_description(segment, sid=None):
    """A segment given as a list of records, or as a dict of writer keys."""
    desc = {"docs": segment} if isinstance(segment, list) else dict(segment)
    if sid is not None:
        desc["id"] = sid
    return desc


def write_segments(path, segments, first_id=1):
    """Writes the files of more segments into an index directory (whose schema.json is
    there already) without touching segments.json; returns their ids."""
    ids = [segment_id(first_id + i) for i in range(len(segments))]
    run_writer(path, {
        "segments": [segment_description(s, sid) for s, sid in zip(segments, ids)],
        "segment_list": False,
    })
    return ids


def write_segment_list(path, ids):
    with open(os.path.join(str(path), "segments.json"), "w", encoding="utf-8") as f:
        json.dump(list(ids), f)


def write_schema(path, schema_value):
    text = schema_value if isinstance(schema_value, str) else json.dumps(schema_value)
    with open(os.path.join(str(path), "schema.json"), "w", encoding="utf-8") as f:
        f.write(text)


def write_index(path, schema_value, segments=None):
    """An index directory: schema.json and, when `segments` is given (each a list of
    document records or a dict of writer keys), the segment files and a segments.json that
    lists them in order. Returns the path as str."""
    os.makedirs(str(path), exist_ok=True)
    write_schema(path, schema_value)
    if segments is not None:
        run_writer(path, {"segments": [segment_description(s) for s in segments]})
    return str(path)


# A schema for tests that need only an open index: a text field, a second text field and a
# number field; "Title" is deliberately absent.
BASIC_SCHEMA = schema(field("title"), field("body"), field("count", "u64", indexed=False))


@pytest.fixture
def empty_index(tmp_path):
    """An index without segments (no segments.json), made without the writer."""
    from kavori_python import KavoriIndex

    return KavoriIndex.open(write_index(tmp_path / "empty", BASIC_SCHEMA))


def run_python(code, *args, env=None, timeout=120):
    """Runs `code` in a fresh interpreter with this process's environment (plus `env`), its
    `sys.argv[1:]` the `args`."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# With KAVORI_NO_SKIPS=1 (the Release stage of scripts/test) a test that skips itself fails:
# there, everything a test needs is installed, so a skip hides a test that did not run.
@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if os.environ.get("KAVORI_NO_SKIPS") == "1" and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped, but every test must run here: {reason}"
