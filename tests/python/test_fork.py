"""fork() while another thread is inside a batch call: the child can use every tokenizer
and every method (no borrow, lock or import of a vanished thread survives into it), both
with os.fork() and with multiprocessing's fork start method. Each case runs in its own
interpreter, so a hang is a timeout and not a stuck test run."""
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


def _wait_child(pid, seconds):
    """The child's exit code, or 'hung' after `seconds` (the child is then killed)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


def case_os_fork(warm):
    """Forks while both classes are inside batch calls on other threads (and, cold, while
    their first calls import what they need); the child runs every method of both."""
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
    outcomes = []
    for delay in (0.02, 0.15, 0.3):
        time.sleep(delay)
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                # Cold: the parent's reference is not there yet; the child makes its own
                # serial one first (the same calls, one at a time).
                want = expected or workload.serial_digests(toks, docs, files)
                code = 0 if not workload.run_every_method(toks, docs, files, want) else 1
            except BaseException as e:  # noqa: BLE001 - report anything as a failure
                print("child:", type(e).__name__, e, file=sys.stderr, flush=True)
            finally:
                os._exit(code)
        outcomes.append(_wait_child(pid, 60))
    stop.set()
    for t in threads:
        t.join(60)
    print(outcomes)
    if not warm:
        # The reference of the cold children, checked in the parent once it is quiet.
        assert workload.run_every_method(toks, docs, files, workload.serial_digests(toks, docs, files)) == []
    assert outcomes == [0, 0, 0], outcomes
    assert not any(t.is_alive() for t in threads)


def case_fork_during_first_import():
    """Forks while another thread's first batch call imports awkward (it is in
    sys.modules from the start of its import on): the child's own batch calls must not
    wait for that import's lock, which no thread of the child will ever release."""
    data = workload.data_dir()
    toks = workload.tokenizers(data)
    docs = workload.documents(data)
    files = workload.write_files(tempfile.mkdtemp(), docs)
    assert "awkward" not in sys.modules
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            toks["bpe"].encode_batch(["a"])

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    while "awkward" not in sys.modules:
        time.sleep(0.0005)
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            toks["bpe"].encode_batch(docs)  # first: the call that used to wait for ever
            code = 0 if not workload.run_every_method(toks, docs, files, workload.serial_digests(toks, docs, files)) else 1
        finally:
            os._exit(code)
    outcome = _wait_child(pid, 30)
    stop.set()
    thread.join(60)
    assert outcome == 0, outcome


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
    "os_fork_during_first_import": case_fork_during_first_import,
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


if __name__ == "__main__":
    CASES[sys.argv[1]]()
