#!/usr/bin/env python3
"""Storage-path timings from Python: what a user of kavori_python sees.

    python3 scripts/bench_storage.py [BUILD_DIR] [--cases a,b,...]

Cases (each prints one line of figures per call):
  term_10seg      search_term of a term with external postings (a few dozen) in each of
                  10 segments; the same call repeated
  doc_random      get_document of random ids, 126,236 documents in 2 segments, 8 per block,
                  a zstd dictionary
  doc_same        get_document of one id again and again (its block cached)
  open_2seg       KavoriIndex.open of the 2-segment index above
  open_10seg      KavoriIndex.open of the 10-segment index above
  reload_10seg    reload() of the 10-segment index

The index directories are written once with the test index writer (kavori-write-index) into
$KAVORI_BENCH_DIR (default /tmp/kavori-bench-storage) and reused. Each case is written as a
function of (module, paths) so that it can be folded into a larger benchmark script.
"""

import json
import os
import random
import statistics
import subprocess
import sys
import time

SCHEMA = {
    "fields": [
        {"name": "title", "field_type": "text", "indexed": True, "stored": True},
        {"name": "body", "field_type": "text", "indexed": True, "stored": True},
        {"name": "year", "field_type": "u64", "indexed": False, "stored": True},
    ],
    "name_to_field": {"title": 0, "body": 1, "year": 2},
}

DOC_COUNT = 126_236
TERM_SEGMENTS = 10
TERM_SEGMENT_DOCS = 3000
NEEDLE = "needle"
NEEDLE_PER_SEGMENT = 40


def words(rng, vocab, n):
    # A skewed draw: a few common words, a long tail of rare ones.
    return " ".join(vocab[min(int(rng.paretovariate(1.1)) - 1, len(vocab) - 1)] for _ in range(n))


def vocabulary(rng, n):
    letters = "abcdefghijklmnopqrstuvwxyz"
    seen = set()
    out = []
    while len(out) < n:
        w = "".join(rng.choice(letters) for _ in range(rng.randint(3, 9)))
        if w not in seen and w != NEEDLE:
            seen.add(w)
            out.append(w)
    return out


def record(title, body, year):
    return {"field_values": [[0, {"text": title}], [1, {"text": body}], [2, {"u64": year}]]}


def write(writer, path, description):
    os.makedirs(path, exist_ok=True)
    spec = path + ".json"
    with open(spec, "w", encoding="utf-8") as f:
        json.dump(description, f)
    subprocess.run([writer, path, spec], check=True)
    os.remove(spec)


def build_indexes(writer, root):
    rng = random.Random(12345)
    vocab = vocabulary(rng, 40_000)
    docs_path = os.path.join(root, "docs_2seg")
    term_path = os.path.join(root, "term_10seg")
    if not os.path.exists(os.path.join(docs_path, "segments.json")):
        half = DOC_COUNT // 2
        segments = []
        for s, count in enumerate((half, DOC_COUNT - half)):
            docs = [record(words(rng, vocab, 4), words(rng, vocab, 30), 1900 + (i % 120))
                    for i in range(count)]
            segments.append({"id": str(s + 1), "docs": docs, "docs_per_block": 8,
                             "dictionary": True})
        write(writer, docs_path, {"schema": SCHEMA, "segments": segments})
    if not os.path.exists(os.path.join(term_path, "segments.json")):
        segments = []
        for s in range(TERM_SEGMENTS):
            needle_at = set(rng.sample(range(TERM_SEGMENT_DOCS), NEEDLE_PER_SEGMENT))
            docs = []
            for i in range(TERM_SEGMENT_DOCS):
                body = words(rng, vocab, 30)
                if i in needle_at:
                    body += " " + NEEDLE
                docs.append(record(words(rng, vocab, 4), body, 2000))
            segments.append({"id": str(s + 1), "docs": docs})
        write(writer, term_path, {"schema": SCHEMA, "segments": segments})
    return {"docs_2seg": docs_path, "term_10seg": term_path}


def timed(fn, calls, rounds=7):
    """Median and best of `rounds` rounds, in microseconds per call of wall-clock time, and
    the median in process CPU time (user + system; steadier on a busy machine)."""
    per_call = []
    cpu = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        start_cpu = time.process_time_ns()
        for _ in range(calls):
            fn()
        cpu.append((time.process_time_ns() - start_cpu) / calls / 1000.0)
        per_call.append((time.perf_counter_ns() - start) / calls / 1000.0)
    return statistics.median(per_call), min(per_call), statistics.median(cpu)


def case_term_10seg(m, paths):
    index = m.KavoriIndex.open(paths["term_10seg"])
    hits = index.search_term("body", NEEDLE, 10)
    assert len(hits) == 10, hits
    return timed(lambda: index.search_term("body", NEEDLE, 10), 2000)


def case_doc_random(m, paths):
    index = m.KavoriIndex.open(paths["docs_2seg"])
    n = index.num_docs()
    assert n == DOC_COUNT, n
    rng = random.Random(7)
    ids = [rng.randrange(n) for _ in range(200_000)]
    it = iter(ids)
    get = index.get_document
    # Random ids over 15,780 blocks against 256 cached blocks per segment: nearly all miss.
    return timed(lambda: get(next(it)), 20_000, rounds=7)


def case_doc_same(m, paths):
    index = m.KavoriIndex.open(paths["docs_2seg"])
    index.get_document(4242)
    return timed(lambda: index.get_document(4242), 50_000)


def case_open_2seg(m, paths):
    return timed(lambda: m.KavoriIndex.open(paths["docs_2seg"]), 30)


def case_open_10seg(m, paths):
    return timed(lambda: m.KavoriIndex.open(paths["term_10seg"]), 30)


def case_reload_10seg(m, paths):
    index = m.KavoriIndex.open(paths["term_10seg"])
    return timed(index.reload, 30)


CASES = {
    "term_10seg": case_term_10seg,
    "doc_random": case_doc_random,
    "doc_same": case_doc_same,
    "open_2seg": case_open_2seg,
    "open_10seg": case_open_10seg,
    "reload_10seg": case_reload_10seg,
}


def main(argv):
    build = "build/release"
    names = list(CASES)
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--cases":
            names = args.pop(0).split(",")
        else:
            build = a
    build = os.path.abspath(build)
    sys.path.insert(0, os.path.join(build, "python"))
    import kavori_python  # noqa: E402

    writer = os.path.join(build, "core", "tests", "support", "kavori-write-index")
    root = os.environ.get("KAVORI_BENCH_DIR", "/tmp/kavori-bench-storage")
    paths = build_indexes(writer, root)
    for name in names:
        median, best, cpu = CASES[name](kavori_python, paths)
        print("%-14s median %9.2f us   best %9.2f us   cpu median %9.2f us"
              % (name, median, best, cpu), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
