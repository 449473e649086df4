#!/usr/bin/env python3
"""Times kavori from Python on a Zipf index, in microseconds per call.

    python3 scripts/bench.py [--build build/release] [--cache DIR] [--docs N] [--segments S]

The index (by default 1,000,000 documents in 10 segments, words "w0", "w1", ... with Zipf
weights 1/rank, so "w0" is the commonest) is written once by the test writer's tool
`kavori-zipf-index` (built with the benchmarks, core/bench/zipf_index_main.cpp) into the
cache folder, and reused by later runs with the same parameters.

Every case is one entry of `cases()`: a name and a function making one call. To add a case
on another index, add an `Index` entry to `INDEXES` (its tool arguments) and cases that use
it. Build first: cmake --build build/release -j4 --target kavori_python kavori-zipf-index
"""

import argparse
import os
import random
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Index:
    """A benchmark index: the tool's arguments, written once into the cache folder."""

    def __init__(self, name, *tool_args):
        self.name = name
        self.tool_args = list(tool_args)

    def path(self, cache, docs, segments):
        return os.path.join(cache, "%s-%d-%d" % (self.name, docs, segments))

    def ensure(self, tool, cache, docs, segments):
        path = self.path(cache, docs, segments)
        done = os.path.join(path, ".complete")
        if not os.path.exists(done):
            started = time.perf_counter()
            subprocess.run(
                [tool, path, "--docs", str(docs), "--segments", str(segments)] + self.tool_args,
                check=True,
            )
            open(done, "w").close()
            print("wrote %s in %.1f s" % (path, time.perf_counter() - started), flush=True)
        return path


INDEXES = {
    "zipf": Index("zipf"),
    # As many documents over a vocabulary of 200,000 words, whose term dictionaries have
    # large indexes to decode at open. Written only when a case that uses it runs.
    "zipf_v200k": Index("zipf-v200k", "--vocabulary", "200000"),
}


def cases(paths, num_docs):
    """(name, index name, function of the opened index making one call); `paths` maps each
    index name to its folder once the indexes are written."""
    rng = random.Random(7)
    ids = [rng.randrange(num_docs) for _ in range(4096)]
    position = [0]

    def random_document(index):
        position[0] = (position[0] + 1) % len(ids)
        return index.get_document(ids[position[0]])

    frequent, frequent2, medium, rare = "w0", "w1", "w100", "w10000"
    return [
        ("term rare (%s)" % rare, "zipf", lambda ix: ix.search_term("body", rare, 10)),
        ("term medium (%s)" % medium, "zipf", lambda ix: ix.search_term("body", medium, 10)),
        ("term frequent (%s)" % frequent, "zipf",
         lambda ix: ix.search_term("body", frequent, 10)),
        ("must %s %s" % (frequent, frequent2), "zipf",
         lambda ix: ix.search_boolean([("body", frequent), ("body", frequent2)], [], [], 10)),
        ("must %s %s" % (frequent, medium), "zipf",
         lambda ix: ix.search_boolean([("body", frequent), ("body", medium)], [], [], 10)),
        ("should %s %s" % (frequent, frequent2), "zipf",
         lambda ix: ix.search_boolean([], [("body", frequent), ("body", frequent2)], [], 10)),
        ("should %s %s" % (frequent, rare), "zipf",
         lambda ix: ix.search_boolean([], [("body", frequent), ("body", rare)], [], 10)),
        ("should %s %s %s %s" % (frequent, frequent2, medium, rare), "zipf",
         lambda ix: ix.search_boolean(
             [], [("body", t) for t in (frequent, frequent2, medium, rare)], [], 10)),
        ("must %s must-not %s" % (frequent, frequent2), "zipf",
         lambda ix: ix.search_boolean([("body", frequent)], [], [("body", frequent2)], 10)),
        ("get_document random id", "zipf", random_document),
        ("open (vocabulary 200,000)", "zipf_v200k",
         lambda ix: type(ix).open(paths["zipf_v200k"])),
    ]


def time_call(call, min_seconds):
    """Microseconds per call: the best of three runs of at least `min_seconds` each."""
    call()  # warm the caches and the runtime
    best = float("inf")
    for _ in range(3):
        n = 0
        started = time.perf_counter()
        while True:
            call()
            n += 1
            elapsed = time.perf_counter() - started
            if elapsed >= min_seconds:
                break
        best = min(best, elapsed / n)
    return best * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "kavori-bench"))
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--segments", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=0.3, help="time per run of a case")
    parser.add_argument("--filter", default="", help="run only cases whose name contains this")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    tool = os.path.join(build, "core", "bench", "kavori-zipf-index")
    if not os.path.exists(tool):
        sys.exit("bench.py: %s is missing; build the target kavori-zipf-index" % tool)
    sys.path.insert(0, os.path.join(build, "python"))
    import kavori_python  # noqa: E402 (the build folder is known only now)

    os.makedirs(args.cache, exist_ok=True)
    paths = {}
    selected = [c for c in cases(paths, args.docs) if args.filter in c[0]]
    opened = {}
    for name, index in INDEXES.items():
        if not any(c[1] == name for c in selected):
            continue
        paths[name] = index.ensure(tool, args.cache, args.docs, args.segments)
        opened[name] = kavori_python.KavoriIndex.open(paths[name])

    print("%-40s %12s %8s" % ("case", "us/call", "hits"))
    for name, index_name, call in selected:
        ix = opened[index_name]
        result = call(ix)
        hits = len(result) if isinstance(result, list) else (0 if result is None else 1)
        print("%-40s %12.1f %8d" % (name, time_call(lambda: call(ix), args.seconds), hits),
              flush=True)


if __name__ == "__main__":
    main()
