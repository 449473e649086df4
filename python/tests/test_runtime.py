"""The process-wide runtime: created by the first index-work call that gets past its argument
checks, never by the other methods, and never torn down.

The runtime's only outward trace is its worker threads, so each test runs in a fresh
interpreter with a known worker count and counts the threads of the process."""

import os
import shutil
import subprocess
import sys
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


def test_an_oversized_worker_count_fails_the_runtime_creation(tmp_path):
    proc = run_python(
        textwrap.dedent(
            """
            from kavori_python import KavoriIndex
            for attempt in range(2):  # a failed creation is retried by the next call
                try:
                    KavoriIndex.open(%r)
                except SystemError as e:
                    print(e)
            """
        )
        % str(tmp_path / "missing"),
        env={"KAVORI_WORKER_THREADS": "9999999999999999999"},
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    message = (
        "failed to create the asynchronous runtime: IO error: "
        "KAVORI_WORKER_THREADS=9999999999999999999 asks for more than 4096 worker threads"
    )
    assert proc.stdout.splitlines() == [message, message]


def cpu_quota():
    """The CPU quota of the root cgroup in processors (rounded up), or None."""
    for quota_file, period_file in (
        ("/sys/fs/cgroup/cpu.max", None),
        ("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "/sys/fs/cgroup/cpu/cpu.cfs_period_us"),
    ):
        try:
            with open(quota_file) as f:
                words = f.read().split()
            if period_file:
                with open(period_file) as f:
                    words.append(f.read().strip())
        except OSError:
            continue
        if len(words) >= 2 and words[0].lstrip("-").isdigit() and int(words[0]) > 0:
            return -(-int(words[0]) // int(words[1]))
        return None
    return None


def two_processors():
    """The first two processors this process may run on, or fewer if it has fewer."""
    return sorted(os.sched_getaffinity(0))[:2] if hasattr(os, "sched_getaffinity") else []


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset (util-linux) is not installed")
@pytest.mark.skipif(
    len(two_processors()) < 2, reason="needs two processors in this process's affinity"
)
def test_one_worker_per_processor_the_process_may_run_on(tmp_path):
    # Without the override, a process limited to two processors starts two workers.
    expected = min(2, cpu_quota() or 2)
    env = {k: v for k, v in os.environ.items() if k != "KAVORI_WORKER_THREADS"}
    code = PRELUDE + textwrap.dedent(
        """
        from kavori_python import KavoriIndex
        base = threads()
        try:
            KavoriIndex.open(%r)
        except RuntimeError:
            pass
        print(threads() - base)
        """
    ) % str(tmp_path / "missing")
    proc = subprocess.run(
        ["taskset", "-c", ",".join(map(str, two_processors())), sys.executable, "-c", code],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert int(proc.stdout) == expected
