"""Damaged indexes: seeded single-byte changes and truncations of every file of a valid
index, each opened and queried in a child interpreter. Every call must return or raise
RuntimeError; no child may crash, hang or raise anything else."""

import json
import os
import random
import subprocess
import sys

import pytest

from conftest import field, record, requires_writer, schema, write_index

pytestmark = requires_writer

SEED = 20240611
BYTE_CHANGES_PER_FILE = 20
TRUNCATIONS_PER_FILE = 8
BATCH = 40

SCHEMA = schema(
    field("title"),
    field("body", tokenizer="en_stem"),
    field("n", "u64", indexed=False),
    field("j", "json", indexed=False),
)

WORDS = "apple pear plum fig kiwi lime date".split()


def make_records(rng, count):
    records = []
    for i in range(count):
        title = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
        body = " ".join(rng.choice(WORDS + ["running", "runs"]) for _ in range(rng.randint(0, 12)))
        records.append(
            record(
                (0, {"text": title}),
                (1, {"text": body}),
                (2, {"u64": i}),
                (3, {"json": {"i": i, "tags": [title, None, 1.5]}}),
            )
        )
    return records


# Runs in the child: applies each case to the index, queries it, restores the file.
CHILD = r"""
import json, os, sys
from kavori_python import KavoriIndex

root, cases_file = sys.argv[1], sys.argv[2]
cases = json.load(open(cases_file))
TERMS = ["apple", "pear", "run", "zzz"]

def exercise(path):
    try:
        index = KavoriIndex.open(path)
    except RuntimeError:
        return
    calls = [index.num_docs, index.num_segments, index.field_names]
    for f in ("title", "body"):
        for t in TERMS:
            calls.append(lambda f=f, t=t: index.search_term(f, t, None))
    calls.append(lambda: index.search_boolean([("title", "apple")], [("body", "pear")],
                                              [("title", "fig")], 5))
    calls.append(lambda: index.search_boolean(None, [("title", t) for t in TERMS], None, 100))
    for d in list(range(12)) + [40, 2**32 - 1]:
        calls.append(lambda d=d: index.get_document(d))
    calls.append(index.reload)
    calls.append(lambda: index.search_term("title", "apple", 3))
    for call in calls:
        try:
            call()
        except RuntimeError:
            pass

for n, case in enumerate(cases):
    target = os.path.join(root, case["file"])
    with open(target, "rb") as f:
        original = f.read()
    damaged = bytearray(original)
    if case["kind"] == "byte":
        damaged[case["offset"]] = case["value"]
    else:
        del damaged[case["length"]:]
    with open(target, "wb") as f:
        f.write(damaged)
    print("case", case["id"], flush=True)
    try:
        exercise(root)
    except BaseException as e:
        print("BAD", case["id"], type(e).__name__, e, flush=True)
        sys.exit(3)
    finally:
        with open(target, "wb") as f:
            f.write(original)
print("done", flush=True)
"""


def make_cases(root):
    rng = random.Random(SEED)
    cases = []
    for name in sorted(os.listdir(root)):
        size = os.path.getsize(os.path.join(root, name))
        if size == 0:
            continue
        for _ in range(BYTE_CHANGES_PER_FILE):
            offset = rng.randrange(size)
            cases.append({"file": name, "kind": "byte", "offset": offset,
                          "value": rng.randrange(256)})
        lengths = {0, size - 1} | {rng.randrange(size) for _ in range(TRUNCATIONS_PER_FILE)}
        for length in sorted(lengths):
            cases.append({"file": name, "kind": "truncate", "length": length})
    for i, case in enumerate(cases):
        case["id"] = "%s:%s:%s" % (case["file"], case["kind"],
                                   case.get("offset", case.get("length")))
        case["n"] = i
    return cases


def test_damaged_files_never_crash(tmp_path):
    rng = random.Random(SEED)
    root = write_index(
        tmp_path / "index",
        SCHEMA,
        [
            make_records(rng, 30),
            make_records(rng, 1),
            {"docs": make_records(rng, 200), "dictionary": True, "docs_per_block": 8},
        ],
    )
    cases = make_cases(root)
    assert len(cases) > 200
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    for start in range(0, len(cases), BATCH):
        batch = cases[start : start + BATCH]
        cases_file = tmp_path / "cases.json"
        cases_file.write_text(json.dumps(batch))
        proc = subprocess.run(
            [sys.executable, str(script), root, str(cases_file)],
            capture_output=True, text=True, timeout=600,
        )
        lines = proc.stdout.splitlines()
        last = lines[-1] if lines else "(no output)"
        assert proc.returncode == 0 and last == "done", (
            "exit %d after %s\n%s" % (proc.returncode, last, proc.stderr[-3000:])
        )
