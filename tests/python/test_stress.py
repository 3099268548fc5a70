"""Stress: threads sharing tokenizers of both classes over every method, forks during
batch calls, Ctrl-C at random points of cold and warm calls. Nothing may kill the process
or hang it; every result equals the serial one or is a clear exception (KeyboardInterrupt,
or the documented "Already borrowed" / "Already mutably borrowed" when calls of one
object overlap).

Each scenario runs in its own interpreter under a timeout. The default run is short
enough for CI; QUORVEL_STRESS_SECONDS=N keeps each scenario going for about N seconds.
Adding a scenario is one function decorated with @scenario."""
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import workload

SECONDS = float(os.environ.get("QUORVEL_STRESS_SECONDS") or 0)
CALL_TIMEOUT = 60  # no single call may take longer, however loaded the machine
THREADS = 16

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


class Setup:
    """Tokenizers, documents and files of one scenario process, and the serial digest of
    every method (made before any thread starts)."""

    def __init__(self):
        self.data = workload.data_dir()
        self.docs = workload.documents(self.data)
        self.files = workload.write_files(tempfile.mkdtemp(), self.docs)
        self.toks = workload.tokenizers(self.data)
        self.expected = workload.serial_digests(self.toks, self.docs, self.files)
        self.calls = [(kind, name, call) for kind, tok in self.toks.items()
                      for name, call in workload.methods(kind, tok, self.docs, self.files)]
        self.failures = []
        self.lock = threading.Lock()

    def check_call(self, kind, name, call):
        """One call: its digest must be the serial one, or its error a documented one."""
        try:
            got = workload.digest(call())
        except RuntimeError as e:
            if workload.allowed(name, e):
                return
            self.fail(f"{kind}.{name}: {type(e).__name__}: {e}")
            return
        except Exception as e:  # noqa: BLE001 - every other error is a failure
            self.fail(f"{kind}.{name}: {type(e).__name__}: {e}")
            return
        if got != self.expected[(kind, name)]:
            self.fail(f"{kind}.{name}: result differs from the serial one")

    def fail(self, text):
        with self.lock:
            self.failures.append(text)


def run_threads(setup, count, seconds, min_calls):
    """`count` threads calling random methods of both classes until `seconds` have passed
    and each made `min_calls` calls. A call that overruns CALL_TIMEOUT fails the run."""
    started = {}
    deadline = time.monotonic() + seconds

    def worker(k):
        rng = random.Random(k)
        made = 0
        while made < min_calls or time.monotonic() < deadline:
            kind, name, call = rng.choice(setup.calls)
            started[k] = time.monotonic()
            setup.check_call(kind, name, call)
            started.pop(k, None)
            made += 1

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(count)]
    for t in threads:
        t.start()
    return threads, started


def join_all(threads, started, limit):
    end = time.monotonic() + limit
    while any(t.is_alive() for t in threads):
        now = time.monotonic()
        late = [k for k, s in list(started.items()) if now - s > CALL_TIMEOUT]
        assert not late and now < end, f"calls of threads {late} did not return"
        time.sleep(0.05)


@scenario
def threads_share_both_classes(setup):
    threads, started = run_threads(setup, THREADS, SECONDS, min_calls=6)
    join_all(threads, started, SECONDS + 600)


@scenario
def forks_during_batches(setup):
    threads, started = run_threads(setup, THREADS // 2, SECONDS, min_calls=8)
    rng = random.Random(7)
    forks = 0
    while forks < 3 or any(t.is_alive() for t in threads):
        time.sleep(rng.uniform(0.0, 0.2))
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                code = 0 if not workload.run_every_method(setup.toks, setup.docs, setup.files, setup.expected) else 1
            finally:
                os._exit(code)
        deadline = time.monotonic() + CALL_TIMEOUT
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise AssertionError("a forked child hung")
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status) == 0, f"forked child exited with {os.waitstatus_to_exitcode(status)}"
        forks += 1
        if forks >= 50:
            break
    join_all(threads, started, SECONDS + 600)


# Truncates a file to a random length and writes it back to its full length, over and
# over, until the stop file exists or the scenario process is gone. A process of its own:
# train_bpe holds the interpreter lock for its whole call.
CHURN = """
import os, random, sys, time
path, stop = sys.argv[1], sys.argv[2]
parent = os.getppid()
content = open(path, "rb").read()
rng = random.Random(5)
while not os.path.exists(stop) and os.getppid() == parent:
    cut = rng.randrange(len(content))
    os.truncate(path, cut)
    time.sleep(rng.uniform(0, 0.01))
    with open(path, "r+b") as f:
        f.seek(cut)
        f.write(content[cut:])
    time.sleep(rng.uniform(0, 0.01))
"""


@scenario
def files_change_during_reads(setup):
    """encode_files (both classes, both roads) and train_bpe on files that another process
    truncates and grows again: each call gives what it read, or an OSError; never a signal.
    The bytes at each offset never change, so what was read is a prefix of the file, but
    for zeros: a read racing a truncation may see the kernel clear the cut page's tail."""
    import numpy as np
    import quorvelin_rs as q

    def read_from(got, text):
        a, b = np.frombuffer(got, np.uint8), np.frombuffer(text[:len(got)], np.uint8)
        return len(got) <= len(text) and bool(np.all((a == b) | (a == 0)))

    english = "".join(d for d in setup.docs if d.isascii())[:4_000_000]
    docs = [english[i:i + 3000] for i in range(0, len(english), 3000)]
    folder = tempfile.mkdtemp()
    whole, separated = os.path.join(folder, "whole.txt"), os.path.join(folder, "separated.txt")
    sep = "<|sep|>"
    content = (english * 8).encode()
    with open(whole, "wb") as f:
        f.write(content)
    with open(separated, "w") as f:
        f.write(sep.join(docs * 8))
    separated_content = open(separated, "rb").read()
    bpe, sp = setup.toks["bpe"], setup.toks["sp"]
    stop = os.path.join(folder, "stop")
    churn = [subprocess.Popen([sys.executable, "-c", CHURN, p, stop]) for p in (whole, separated)]

    def check_whole(parallel):
        row = bpe.encode_files([whole], parallel=parallel).to_list()[0]
        assert read_from(bpe.decode(row), content), "not what the file held"

    def check_separated(parallel):
        got = bpe.encode_files(q.TextFileSource([separated], separator=sep.encode()), parallel=parallel).to_list()
        assert read_from(sep.encode().join(bpe.decode(r) for r in got), separated_content), "not what the file held"

    calls = [lambda: check_whole(True), lambda: check_whole(False), lambda: check_separated(True),
             lambda: check_separated(False), lambda: sp.encode_files([whole, separated]),
             lambda: q.train_bpe(whole, 300, [])]
    rng = random.Random(3)
    deadline = time.monotonic() + max(SECONDS, 8)
    try:
        while time.monotonic() < deadline:
            try:
                rng.choice(calls)()
            except OSError:
                pass
            except Exception as e:  # noqa: BLE001 - anything else is a failure
                setup.fail(f"{type(e).__name__}: {e}")
    finally:
        open(stop, "w").close()
        for c in churn:
            c.wait(CALL_TIMEOUT)


def interrupt_runs(setup, mode, delays):
    """Runs the interrupted worker once per delay: SIGINT that long after it said it was
    ready. It must end normally, having checked every method after the interrupt."""
    digests = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump({f"{k}.{n}": d for (k, n), d in setup.expected.items()}, digests)
    digests.close()
    for delay in delays:
        proc = subprocess.Popen([sys.executable, __file__, "--interrupted", mode, digests.name, *setup.files],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(delay)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=CALL_TIMEOUT * 2)
        except BaseException:
            proc.kill()
            proc.communicate()
            raise
        assert proc.returncode == 0, f"{mode}, SIGINT after {delay:.3f}s: exit {proc.returncode}\n{out}{err}"
        assert "checked" in out.split(), out


@scenario
def interrupts_during_cold_calls(setup):
    rng = random.Random(11)
    runs = max(4, int(SECONDS / 3))
    interrupt_runs(setup, "cold", [rng.uniform(0.0, 1.5) for _ in range(runs)])


@scenario
def interrupts_during_warm_calls(setup):
    rng = random.Random(13)
    runs = max(4, int(SECONDS / 2))
    interrupt_runs(setup, "warm", [rng.uniform(0.0, 0.5) for _ in range(runs)])


def interrupted_worker(mode, digests, files):
    """The process that gets the SIGINT. Cold: only NumPy and awkward are imported when
    it says "ready" (an interrupted import of theirs can leave them broken, which is not
    ours to mend; the module's own first-use imports are interrupted deterministically in
    test_first_use_imports), so the interrupt lands in loading the module and the
    tokenizers or in the first calls. Warm: every method has run once and background
    threads keep batches going. Either way it keeps calling until it has made every call
    once without an interrupt, then checks them."""
    import awkward  # noqa: F401
    import numpy  # noqa: F401

    # A shell starts background jobs with SIGINT ignored, and children inherit that: the
    # interrupt would then land nowhere.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if mode == "cold":
        print("ready", flush=True)
    pending = True
    interrupted = False
    background = []
    stop = threading.Event()
    toks = None
    while pending:
        try:
            if toks is None:
                # toks is set last: an interrupt before it repeats the whole setup.
                data = workload.data_dir()
                docs = workload.documents(data)
                expected = {tuple(k.split(".", 1)): v for k, v in json.load(open(digests)).items()}
                toks = workload.tokenizers(data)
            if mode == "warm" and not background:
                workload.run_every_method(toks, docs, files, expected)

                def loop(tok):
                    while not stop.is_set():
                        tok.encode_batch(docs)

                background = [threading.Thread(target=loop, args=(t,), daemon=True) for t in toks.values()]
                for t in background:
                    t.start()
                print("ready", flush=True)
                time.sleep(1.0)  # the interrupt lands while these run, or in the calls below
            bad = []
            for kind, tok in toks.items():
                for name, call in workload.methods(kind, tok, docs, files):
                    try:
                        got = workload.digest(call())
                    except RuntimeError as e:
                        if workload.allowed(name, e) and background:
                            continue
                        raise
                    if got != expected[(kind, name)]:
                        bad.append(f"{kind}.{name}")
            assert not bad, bad
            pending = False
        except KeyboardInterrupt:
            interrupted = True
    stop.set()
    for t in background:
        t.join(CALL_TIMEOUT)
    assert not any(t.is_alive() for t in background)
    print("checked", flush=True)
    if not interrupted:
        # The interrupt is still on its way: take it here, not during the exit.
        try:
            time.sleep(CALL_TIMEOUT)
        except KeyboardInterrupt:
            pass


pytestmark = pytest.mark.skipif(not workload.available(), reason="QUORVEL_TEST_DATA with r50k and mistral is needed")


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_stress(name):
    limit = SECONDS * 3 + 300
    try:
        proc = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{name} hung for {limit}s: {e.stdout}{e.stderr}")
    assert proc.returncode == 0, proc.stdout + proc.stderr


if __name__ == "__main__":
    if sys.argv[1] == "--interrupted":
        interrupted_worker(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        setup = Setup()
        SCENARIOS[sys.argv[1]](setup)
        assert not setup.failures, setup.failures[:20]
