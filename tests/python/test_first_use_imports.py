"""The imports a first call makes (NumPy's C API, awkward): for NumPy only "No module
named" the package itself means "not installed", and an ImportError of awkward's import
means the results fall back to NumPy arrays (awkward is optional; it is looked up once). Any
other failure is an ImportError that names the module, says what helps and keeps the
import's own error as its cause; a KeyboardInterrupt (Ctrl-C during the import) reaches the
caller unchanged. The next call tries again. Each case runs in a fresh interpreter, where a
finder on sys.meta_path plays the failure at the exact moment of the import, a real SIGINT
lands at some moment of it, or a thread makes its first call after the main thread ended."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import sys, threading, time
    target, error, method, path, when = sys.argv[1:6]

    class Failing:
        armed = True

        def find_spec(self, name, path=None, target_=None):
            if self.armed and name == target:
                self.armed = False
                kind = {"KeyboardInterrupt": KeyboardInterrupt, "ImportError": ImportError,
                        "ModuleNotFoundError": ModuleNotFoundError,
                        "RuntimeError": RuntimeError, "LookupError": LookupError}[error]
                if issubclass(kind, ImportError):  # named as the import system names them
                    raise kind("during import of " + name, name=name)
                raise kind("during import of " + name)
            return None

    sys.meta_path.insert(0, Failing())
    import quorvelin_rs as q

    tok = q.BPETokenizer.from_tiktoken(path)
    call = {
        "encode_batch": lambda: tok.encode_batch(["hello world", "x"]),
        "encode_batch_padded": lambda: tok.encode_batch_padded(["hello world", "x"], q.PadTruncate(pad_id=0)),
    }[method]

    def said(e):
        text = type(e).__name__ + ": " + str(e)
        return text + (f" [name={e.name}]" if isinstance(e, ImportError) else "")

    def outcome():
        try:
            result = call()
        except BaseException as e:
            if e.__cause__ is None:
                return said(e)
            tb = e.__cause__.__traceback__  # where the cause was raised: its own traceback
            while tb.tb_next:
                tb = tb.tb_next
            return said(e) + " <- " + said(e.__cause__) + " in " + tb.tb_frame.f_code.co_name
        if isinstance(result, tuple):
            result = result[0]
        return type(result).__module__.split(".")[0] + " " + repr([list(map(int, r)) for r in result])

    def report():
        print(outcome())
        print(outcome())

    if when == "main":
        report()
    else:  # the first call of a thread that outlives the main thread, as a script that ends
        def late():
            while threading.main_thread().is_alive():
                time.sleep(0.01)
            report()
        threading.Thread(target=late).start()
""")

IDS = "[[31373, 995], [87]]"
PADDED = "[[31373, 995], [87, 0]]"
AT_EXIT = ("Python refuses that import once the main thread has ended: import numpy and awkward, or make the "
           "first call that returns NumPy or awkward arrays, before the main thread ends")


def alike(module):
    return f"`import {module}` fails alike in this interpreter; the cause (__cause__) shows where"


def failed(module, cause, hint, raised_in="find_spec", cause_name=None, kind="ImportError"):
    """What outcome() says of the ImportError a failed import of `module` gives: named after
    the module, but a ModuleNotFoundError keeps the name of the module that is missing."""
    named = cause + (f" [name={cause_name}]" if cause_name else "")
    name = cause_name if kind == "ModuleNotFoundError" else module
    return (f"{kind}: quorvelin_rs could not import {module}, which this call needs for its result: "
            f"{cause}. {hint} [name={name}] <- {named} in {raised_in}")


SHUT_DOWN = failed("awkward", "RuntimeError: can't register atexit after shutdown", AT_EXIT, "_register_atexit")


@pytest.mark.parametrize("target, error, method, when, first, second", [
    # Ctrl-C while awkward is imported: the interrupt, then awkward output.
    ("awkward", "KeyboardInterrupt", "encode_batch", "main",
     "KeyboardInterrupt: during import of awkward", f"awkward {IDS}"),
    # Any other failure names awkward and keeps its cause; the next call imports it.
    ("awkward", "RuntimeError", "encode_batch", "main",
     failed("awkward", "RuntimeError: during import of awkward", alike("awkward")), f"awkward {IDS}"),
    ("awkward", "LookupError", "encode_batch", "main",
     failed("awkward", "LookupError: during import of awkward", alike("awkward")), f"awkward {IDS}"),
    # Not installed, or installed and its import fails: the list of NumPy arrays, and
    # awkward is not looked up again.
    ("awkward", "ModuleNotFoundError", "encode_batch", "main", f"builtins {IDS}", f"builtins {IDS}"),
    ("awkward", "ImportError", "encode_batch", "main", f"builtins {IDS}", f"builtins {IDS}"),
    # Ctrl-C while NumPy's C API is first fetched: the interrupt, then the ids.
    ("numpy", "KeyboardInterrupt", "encode_batch", "main",
     "KeyboardInterrupt: during import of numpy", f"awkward {IDS}"),
    ("numpy", "KeyboardInterrupt", "encode_batch_padded", "main",
     "KeyboardInterrupt: during import of numpy", f"numpy {PADDED}"),
    # NumPy missing stays the internal error it always was; the next call tries again.
    ("numpy", "ModuleNotFoundError", "encode_batch_padded", "main",
     "InternalError: Failed to access NumPy array API capsule", f"numpy {PADDED}"),
    # NumPy's own ImportError (what `import numpy` says too) and any other failure name it.
    ("numpy", "ImportError", "encode_batch_padded", "main",
     failed("numpy", "ImportError: during import of numpy", alike("numpy"), cause_name="numpy"), f"numpy {PADDED}"),
    ("numpy", "LookupError", "encode_batch", "main",
     failed("numpy", "LookupError: during import of numpy", alike("numpy")), f"awkward {IDS}"),
    # A module that NumPy's import needs is missing: still a ModuleNotFoundError, whose name
    # is that module's, not numpy (which is installed).
    ("numpy.linalg", "ModuleNotFoundError", "encode_batch_padded", "main",
     failed("numpy", "ModuleNotFoundError: during import of numpy.linalg", alike("numpy"),
            cause_name="numpy.linalg", kind="ModuleNotFoundError"), f"numpy {PADDED}"),
    # A thread's first call after the main thread ended: Python refuses the registration
    # of an exit handler that awkward's import makes (through fsspec), at every call.
    ("", "", "encode_batch", "late", SHUT_DOWN, SHUT_DOWN),
    # There, a failure that is not such a refusal says that `import` fails alike.
    ("awkward", "LookupError", "encode_batch", "late",
     failed("awkward", "LookupError: during import of awkward", alike("awkward")), SHUT_DOWN),
])
def test_first_call_import_failures(r50k_path, target, error, method, when, first, second):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, target, error, method, str(r50k_path), when],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [first, second]


def test_awkward_is_looked_up_once(r50k_path):
    script = textwrap.dedent("""
        import builtins, sys
        import awkward
        import quorvelin_rs as q
        tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
        tok.encode_batch(awkward.Array(["a"]))
        lookups = []
        plain_import = builtins.__import__

        def counting(name, *args, **kwargs):
            if name == "awkward":
                lookups.append(name)
            return plain_import(name, *args, **kwargs)

        builtins.__import__ = counting
        for _ in range(5):
            tok.encode_batch_list(["a", "b"])
            tok.encode_batch_list(awkward.Array(["a", "b"]))
        print(len(lookups))
    """)
    proc = subprocess.run([sys.executable, "-c", script, str(r50k_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"]


# Each child of this script sends itself SIGINT at one moment of its first encode_batch,
# which imports NumPy and then awkward, and reports that call, a second call, and what
# Python's own `import numpy, awkward` and the same awkward array made with awkward's own
# calls give at that point (in a fork made before the second call). The moments are spread
# over the imports' length as measured here, so that a slow (loaded) machine moves them
# along with the imports.
SIGINT_SWEEP = textwrap.dedent("""
    import json, os, random, signal, sys, threading, time
    import quorvelin_rs as q

    # A shell starts background jobs with SIGINT ignored, and children inherit that.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
    in_numpy, in_awkward, at_once = map(int, sys.argv[2:5])
    assert "numpy" not in sys.modules and "awkward" not in sys.modules

    def encode():
        return tok.encode_batch(["hello world", "x"])

    def described(e):
        frames, tb = [], e.__traceback__
        while tb:
            frames.append(tb.tb_frame.f_code.co_filename)
            tb = tb.tb_next
        # Frames of other files: it was raised by Python code under the call (the
        # import), not by the module.
        said = {"error": type(e).__name__, "text": str(e),
                "raised_below": any(f != outcome.__code__.co_filename for f in frames)}
        if e.__cause__ is not None:
            said["cause"] = described(e.__cause__)
        return said

    def outcome(call):
        try:
            rows = call()
        except BaseException as e:
            return described(e)
        if rows is None:
            return {"rows": None}
        return {"rows": type(rows).__module__.split(".")[0] + " "
                        + repr([list(map(int, r)) for r in rows])}

    def start(body):  # body() in a forked child; finish() gives its result
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                out = body()
            except BaseException as e:
                out = {"crash": repr(e)}
            with os.fdopen(w, "w") as f:
                f.write(json.dumps(out))
            os._exit(0)
        os.close(w)
        return pid, r

    def finish(child):
        pid, r = child
        with os.fdopen(r) as f:
            out = f.read()
        os.waitpid(pid, 0)
        return json.loads(out)

    def timed_imports():
        t0 = time.perf_counter()
        import numpy
        t1 = time.perf_counter()
        import awkward
        return [t1 - t0, time.perf_counter() - t0]

    def python_own(go_r, go_w):
        os.close(go_w)
        if os.read(go_r, 1) != b"y":
            return None

        def imports_and_rows():  # the awkward array of the call, made with awkward's calls
            import numpy, awkward
            offsets = awkward.index.Index64(numpy.array([0, 2, 3]))
            ids = awkward.contents.NumpyArray(numpy.array([31373, 995, 87], dtype=numpy.uint32))
            awkward.Array(awkward.contents.ListOffsetArray(offsets, ids))
        return outcome(imports_and_rows)

    def interrupted(delay):
        main = threading.get_ident()
        timer = threading.Timer(delay, signal.pthread_kill, (main, signal.SIGINT))
        first = None  # stays None if the signal came while the outcome was written down
        try:
            timer.start()
            first = outcome(encode)
            timer.join()
            signal.signal(signal.SIGINT, lambda *_: None)
        except KeyboardInterrupt:  # it came after the call
            signal.signal(signal.SIGINT, lambda *_: None)
        timer.join()
        go_r, go_w = os.pipe()
        own = start(lambda: python_own(go_r, go_w))
        second = outcome(encode)
        # Needed only when it failed, or fell back to NumPy arrays.
        os.write(go_w, b"n" if (second.get("rows") or "").startswith("awkward") else b"y")
        return {"delay": delay, "first": first, "second": second, "own": finish(own)}

    t_numpy, t_both = finish(start(timed_imports))
    delays = [(i + random.random()) / in_numpy * t_numpy for i in range(in_numpy)]
    delays += [t_numpy + (i + random.random()) / in_awkward * (t_both - t_numpy)
               for i in range(in_awkward)]
    print(json.dumps({"t_numpy": t_numpy, "t_both": t_both}))
    running = []
    for d in delays:
        running.append(start(lambda d=d: interrupted(d)))
        if len(running) == at_once:
            print(json.dumps(finish(running.pop(0))))
    for child in running:
        print(json.dumps(finish(child)))
""")


def test_sigint_at_any_moment_of_the_first_imports(r50k_path):
    """A real Ctrl-C at 16 moments of NumPy's import and 4 of awkward's. The first call
    gives the ids, the KeyboardInterrupt or the import's own error; the second gives the
    ids, or the very error Python's own code gives at that point (NumPy refuses to load its
    core twice once an interrupt cut its initialisation short; submodules left behind by
    an interrupted import can break the next one, or the package it makes). An import's own
    error comes as the cause of the ImportError that names the module. Never the module's
    InternalError."""
    proc = subprocess.run([sys.executable, "-c", SIGINT_SWEEP, str(r50k_path), "16", "4", "4"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    head, *runs = map(json.loads, proc.stdout.splitlines())
    assert len(runs) == 20, proc.stdout
    assert not [run for run in runs if "crash" in run], runs
    ids = f"awkward {IDS}"

    def error(result):
        return (result["error"], result["text"]) if result and "error" in result else None

    def own_error(result):  # what the import raised: the cause of the ImportError naming the module
        named = (result["error"] == "ImportError" and "cause" in result
                 and result["text"].startswith(("quorvelin_rs could not import numpy,",
                                                "quorvelin_rs could not import awkward,")))
        return result["cause"] if named else result

    def first_ok(first):
        if first is None:  # the signal came while its outcome was written down
            return True
        if "rows" in first:
            return first["rows"] == ids
        first = own_error(first)
        return first["error"] == "KeyboardInterrupt" or (first["raised_below"] and first["error"] != "InternalError")

    def second_ok(second, own):
        if second.get("rows") == ids or (error(own) is not None and error(own_error(second)) == error(own)):
            return True
        # awkward that Python cannot import either: the fallback of NumPy arrays.
        return (second.get("rows") == f"builtins {IDS}" and error(own) is not None
                and own["error"] in ("ImportError", "ModuleNotFoundError") and "awkward" in own["text"])

    wrong = [run for run in runs if not (first_ok(run["first"]) and second_ok(run["second"], run["own"]))]
    assert not wrong, (head, wrong)
    # The sweep did reach into the imports.
    interrupted = [run for run in runs if run["first"] is not None and "error" in run["first"]]
    assert len(interrupted) >= len(runs) // 2, (head, runs)


NEEDS_NUMPY = textwrap.dedent("""
    import json, os, resource, sys
    import quorvelin_rs as q
    tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
    call, limited = sys.argv[2], sys.argv[3] == "limit"
    if limited:  # room for all this process will take, but a limit all the same
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (6 << 30), resource.RLIM_INFINITY))
    docs = ["hello world", "x"]
    result = {
        "encode_batch_list": lambda: tok.encode_batch_list(docs),
        "encode_batch_list, serial": lambda: tok.encode_batch_list(docs, parallel=False),
        "decode": lambda: list(tok.decode([31373, 995])),
        "train_bpe": lambda: q.train_bpe(b"hello world " * 50, 260, [])[1],
        "pretokenized_counts": lambda: sorted(q.pretokenized_counts(b"hello world hello")),
        "encode_batch": lambda: tok.encode_batch(docs).to_list(),
        "encode": lambda: tok.encode(docs[0]).tolist(),
    }[call]()
    print(json.dumps({"numpy": "numpy" in sys.modules, "result": repr(result)}))
""")

NO_NUMPY_CALLS = ["encode_batch_list", "encode_batch_list, serial", "decode", "train_bpe", "pretokenized_counts"]


@pytest.mark.parametrize("call, threads, limit, imported", [
    *[(call, threads, "none", False) for call in NO_NUMPY_CALLS for threads in ("", "1")],
    ("encode_batch", "", "none", True),
    ("encode", "", "none", True),
    # Under an address-space limit the call that makes a pool of several threads imports
    # NumPy first, so that the pool's size leaves room for it; a serial call makes no pool.
    ("encode_batch_list", "", "limit", True),
    ("train_bpe", "", "limit", True),
    ("pretokenized_counts", "", "limit", True),
    ("encode_batch_list", "1", "limit", False),
    ("encode_batch_list, serial", "", "limit", False),
])
def test_numpy_is_imported_by_the_calls_that_need_it(r50k_path, call, threads, limit, imported):
    """A first call whose result needs no NumPy leaves it unimported (its import cost such a
    call 130 ms instead of a few, and under a limit of processes its BLAS ended the process),
    and gives the same result as in a process that has imported it."""
    env = dict(os.environ)
    env.pop("QUORVEL_NUM_THREADS", None)
    if threads:
        env["QUORVEL_NUM_THREADS"] = threads
    fresh = subprocess.run([sys.executable, "-c", NEEDS_NUMPY, str(r50k_path), call, limit], env=env,
                           capture_output=True, text=True, timeout=120)
    assert fresh.returncode == 0, fresh.stderr
    got = json.loads(fresh.stdout.splitlines()[-1])
    with_numpy = subprocess.run([sys.executable, "-c", "import numpy\n" + NEEDS_NUMPY, str(r50k_path), call, limit],
                                env=env, capture_output=True, text=True, timeout=120)
    assert with_numpy.returncode == 0, with_numpy.stderr
    assert got == {"numpy": imported, "result": json.loads(with_numpy.stdout.splitlines()[-1])["result"]}
