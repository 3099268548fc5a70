"""fork() while another thread is inside a batch call: the child can use every tokenizer
and every method (no borrow or lock of a vanished thread survives into it), both with
os.fork() and with multiprocessing's fork start method; only where another thread was
importing NumPy or awkward, the methods that return their arrays raise an ImportError that
says so, since that import cannot finish in the child. os.fork() itself never waits for
another thread. Each case runs in its own interpreter, so a hang is a timeout and not a
stuck test run."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import workload

TIMEOUT = 120  # seconds for a whole case; every wait inside has its own smaller bound

pytestmark = pytest.mark.skipif(not workload.available(), reason="QUORVEL_TEST_DATA with r50k and mistral is needed")


def _busy_threads(toks, docs, started, stop):
    """One thread per class running large batches until `stop`; `started` counts calls."""
    big = docs * 12

    def loop(tok):
        while not stop.is_set():
            started.append(1)
            tok.encode_batch(big)
            tok.encode_batch_list(big)

    threads = [threading.Thread(target=loop, args=(tok,), daemon=True) for tok in toks.values()]
    for t in threads:
        t.start()
    return threads


def case_os_fork(warm):
    """Forks while both classes are inside batch calls on other threads (and, cold, while
    their first calls import what they need); the child runs every method of both. A cold
    child may have been forked while NumPy or awkward was being imported: its methods that
    return arrays may then raise the ImportError that says so, the others give their ids."""
    data = workload.data_dir()
    toks = workload.tokenizers(data)
    docs = workload.documents(data)
    files = workload.write_files(tempfile.mkdtemp(), docs)
    expected = workload.serial_digests(workload.tokenizers(data), docs, files) if warm else None
    if warm:
        for tok in toks.values():
            tok.encode_batch(docs)
    started, stop = [], threading.Event()
    threads = _busy_threads(toks, docs, started, stop)
    while not started:
        time.sleep(0.001)
    children = []
    for delay in (0.02, 0.15, 0.3):
        time.sleep(delay)
        children.append(workload.fork_outcomes(toks, docs, files))
    results = [workload.child_result(pid, r, 60) for pid, r in children]
    stop.set()
    for t in threads:
        t.join(60)
    # The cold children's reference, made in the parent once it is quiet.
    expected = expected or workload.serial_digests(toks, docs, files)
    print([(code, got and workload.mismatches(got, expected)) for code, got in results])
    assert [code for code, _ in results] == [0, 0, 0]
    assert [workload.mismatches(got, expected) for _, got in results] == [[], [], []]
    if warm:  # the imports were over before any fork
        assert all(not workload.CUT_BY_FORK.match(v) for _, got in results for v in got.values())
    assert not any(t.is_alive() for t in threads)


def _pool_task(kind):
    toks, docs, files, expected = _POOL_STATE
    return [f"{kind}.{name}" for name, call in workload.methods(kind, toks[kind], docs, files)
            if workload.digest(call()) != expected[(kind, name)]]


_POOL_STATE = None


def case_multiprocessing_fork(warm):
    """A fork-start-method pool made while other threads are inside batch calls."""
    import multiprocessing

    global _POOL_STATE
    data = workload.data_dir()
    toks = workload.tokenizers(data)
    docs = workload.documents(data)
    files = workload.write_files(tempfile.mkdtemp(), docs)
    _POOL_STATE = (toks, docs, files, workload.serial_digests(workload.tokenizers(data), docs, files))
    if warm:
        for tok in toks.values():
            tok.encode_batch(docs)
    started, stop = [], threading.Event()
    threads = _busy_threads(toks, docs, started, stop)
    while not started:
        time.sleep(0.001)
    time.sleep(0.05)
    ctx = multiprocessing.get_context("fork")
    pool = ctx.Pool(4)
    try:
        bad = pool.map_async(_pool_task, ["bpe", "sp"] * 4).get(timeout=90)
    finally:
        pool.terminate()
        pool.join()
        stop.set()
        for t in threads:
            t.join(60)
    assert bad == [[]] * 8, bad


CASES = {
    "os_fork_warm": lambda: case_os_fork(True),
    "os_fork_cold": lambda: case_os_fork(False),
    "multiprocessing_fork_warm": lambda: case_multiprocessing_fork(True),
    "multiprocessing_fork_cold": lambda: case_multiprocessing_fork(False),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_fork_during_batch(case):
    try:
        proc = subprocess.run([sys.executable, __file__, case], capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{case} hung: {e.stdout}{e.stderr}")
    assert proc.returncode == 0, proc.stdout + proc.stderr


# A fresh interpreter (logging not imported: awkward's import brings it, and logging's own
# before-fork handler then holds its lock, which the rest of that import waits for) whose
# thread makes the first batch call, which imports NumPy and awkward, while the main thread
# forks once, `delay` s after `anchor` appears in sys.modules ("" for the thread's start).
# A fork that does not return ends the parent (SIGALRM), and a child that does not end in
# time is reported as hung. Prints what the test judges.
FORK_OVER_IMPORTS = r"""
import json, os, signal, sys, tempfile, threading, time
sys.path.insert(0, sys.argv[1])
import workload
anchor, delay = sys.argv[2], float(sys.argv[3])
before = sorted({"logging", "numpy", "awkward"} & set(sys.modules))
data = workload.data_dir()
toks = workload.tokenizers(data)
docs = workload.documents(data)
files = workload.write_files(tempfile.mkdtemp(), docs)
first = {}
thread = threading.Thread(target=lambda: first.update(rows=workload.digest(workload._rows(toks["bpe"].encode_batch(docs)))))
thread.start()
while anchor and anchor not in sys.modules and thread.is_alive():
    time.sleep(0.0002)
time.sleep(delay)
signal.alarm(10)
pid, r = workload.fork_outcomes(toks, docs, files)
signal.alarm(0)
code, got = workload.child_result(pid, r, 90)
thread.join(60)
expected = workload.serial_digests(toks, docs, files)
print(json.dumps({"before": before, "child": code, "mismatches": got and workload.mismatches(got, expected),
                  "refused": got and sorted(k for k, v in got.items() if workload.CUT_BY_FORK.fullmatch(v)),
                  "first call": first.get("rows") == expected[("bpe", "encode_batch")]}))
"""

# (anchor, delay): the thread's start, then moments inside the imports of NumPy, of logging
# (the old hook's hang) and of awkward.
FORK_MOMENTS = [("", 0.0), ("numpy", 0.0), ("numpy", 0.02), ("logging", 0.0), ("logging", 0.003),
                ("logging", 0.01), ("logging", 0.03), ("awkward", 0.0), ("awkward", 0.05), ("fsspec", 0.01)]


def test_fork_over_the_first_imports():
    """os.fork() returns at any moment of another thread's first call; the child's methods give
    their ids, or for those that return arrays the ImportError saying that the fork cut an import
    short, within their time; the parent's call gives its ids. Every moment is judged first."""
    here = os.path.dirname(os.path.abspath(__file__))

    def run(moment):
        anchor, delay = moment
        try:
            proc = subprocess.run([sys.executable, "-c", FORK_OVER_IMPORTS, here, anchor, str(delay)],
                                  capture_output=True, text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return {"hung": True}
        if proc.returncode != 0:
            return {"exit": proc.returncode, "stderr": proc.stderr[-2000:]}
        return json.loads(proc.stdout.splitlines()[-1])

    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = dict(zip(FORK_MOMENTS, pool.map(run, FORK_MOMENTS)))
    good = {"before": [], "child": 0, "mismatches": [], "first call": True}
    bad = {m: r for m, r in results.items() if {k: r.get(k) for k in good} != good}
    assert not bad, bad
    # The moments inside the imports do reach a child that cannot import them.
    assert results[("numpy", 0.0)]["refused"] and results[("logging", 0.0)]["refused"], results


# A child forked by a thread other than the main one, whose forking thread is then the one
# that runs signal handlers: a call there waits on a named pipe that no writer opens, which
# only Ctrl-C ends. The module once kept the parent's main thread as the one to poll for
# signals, so nothing looked and the call waited for ever. NumPy and awkward are whole
# before the fork: else the child's call imports them first, and on a busy machine the
# signal came during that Python code, where the interpreter raises it itself (the test
# then passed 2 of 3 runs with the module's poll broken).
CHILD_OF_A_THREAD = r"""
import os, signal, sys, tempfile, threading
# A shell starts background jobs with SIGINT ignored, and children inherit that.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
import awkward, numpy  # noqa: F401
import quorvelin_rs as q
import workload
tok = q.BPETokenizer.from_tiktoken(sys.argv[2])
tok.encode_batch_list(["the parent's own calls come first"])
fifo = os.path.join(tempfile.mkdtemp(), "no-writer.jsonl")
os.mkfifo(fifo)
outcome = []

def fork():
    pid = os.fork()
    if pid == 0:
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            tok.encode_files(q.JsonlFileSource([fifo]))
            code = 1
        except KeyboardInterrupt:
            code = 0
        os._exit(code)
    outcome.append(workload.wait_child(pid, 10))

thread = threading.Thread(target=fork)
thread.start()
thread.join()
print(outcome[0])
"""


def test_ctrl_c_in_a_child_forked_by_another_thread(r50k_path):
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", CHILD_OF_A_THREAD, here, str(r50k_path)], capture_output=True,
                          text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"]


if __name__ == "__main__":
    CASES[sys.argv[1]]()
