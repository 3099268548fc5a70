"""What an argument's own code raises while the module reads it. Ctrl-C (KeyboardInterrupt),
SystemExit and MemoryError reach the caller as they were raised, without a note, on every
road; so does a real SIGINT at any moment of the reading of a large pandas Series, a Python
sequence, an awkward Array or a path-like object (it came out as the TypeError of a list that
could not be read). Another exception keeps the road's own outcome: the message that names
what was expected, with the argument's exception as its __cause__; the argument's exception
itself with the note that names the parameter; or, where the module only probed the argument
for a hint, the message it gives without one."""
import os
import subprocess
import sys

import pytest

import quorvelin_rs as q

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RANKS = os.path.join(ROOT, "data", "r50k_base.tiktoken")

LIST_TEXT = "expected a list of str, a list of bytes, or an awkward Array of strings"
AWKWARD_TEXT = "awkward input must be an array of strings or bytestrings"
FILES_TEXT = "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got "
TRAIN_TEXT = "in_data must be bytes, a path, or a FileSource"


class OwnError(Exception):
    pass


class PathLike:
    def __init__(self, exc):
        self.exc = exc

    def __fspath__(self):
        raise self.exc


class Items:
    """A sequence that is no list: the module iterates it, and it raises on the way."""

    def __init__(self, exc, length=3):
        self.exc, self.length = exc, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        raise self.exc


class BadLength(Items):
    """Its length, a hint only, raises; its items are ids."""

    def __len__(self):
        raise self.exc

    def __getitem__(self, i):
        if i >= self.length:
            raise IndexError
        return 31373


class Index:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


def arrow_scalar(exc):
    """A value that reads as a pyarrow scalar (a base type named as pyarrow's), whose
    validity, asked for the message, raises."""
    scalar = type("Scalar", (), {"is_valid": property(lambda self: (_ for _ in ()).throw(exc))})
    scalar.__name__ = "pyarrow.lib.Scalar"
    return type("StringScalar", (scalar,), {})()


def awkward_reading_raises(monkeypatch, exc):
    """An awkward Array whose reading raises: the module reads it through ak.without_parameters."""
    ak = pytest.importorskip("awkward")

    def without_parameters(array):
        raise exc

    monkeypatch.setattr(ak, "without_parameters", without_parameters)
    return ak.Array(["hello", "world"])


@pytest.fixture(scope="module")
def tok():
    return q.BPETokenizer.from_tiktoken(RANKS)


def replaced(text, chained=True):
    """The road's own message in place of the argument's exception, which is its cause."""
    def check(e, exc):
        assert type(e) is TypeError and str(e) == text
        assert e.__cause__ is (exc if chained else None)
    return check


def noted(note):
    def check(e, exc):
        assert e is exc and e.__notes__[-1] == note
    return check


def probed(text, note):
    """The module's own TypeError: the argument's exception only spoiled a hint."""
    def check(e, exc):
        assert type(e) is TypeError and str(e).startswith(text) and e.__notes__ == [note]
        assert e.__cause__ is None
    return check


# (road, call(tok, exc, monkeypatch), what another exception gives)
ROADS = [
    ("list reading", lambda t, exc, mp: t.encode_batch(Items(exc)), replaced(LIST_TEXT)),
    ("list reading, list result", lambda t, exc, mp: t.encode_batch_list(Items(exc)), replaced(LIST_TEXT)),
    ("awkward reading", lambda t, exc, mp: t.encode_batch(awkward_reading_raises(mp, exc)), replaced(AWKWARD_TEXT)),
    ("path-like file", lambda t, exc, mp: t.encode_files(PathLike(exc)),
     replaced(f"{FILES_TEXT}<class '{__name__}.PathLike'>")),
    ("list of files", lambda t, exc, mp: t.encode_files(Items(exc)), replaced(f"{FILES_TEXT}<class '{__name__}.Items'>")),
    ("a path-like among the files", lambda t, exc, mp: t.encode_files([RANKS, PathLike(exc)]),
     replaced(FILES_TEXT + "<class 'list'>")),
    ("training input", lambda t, exc, mp: q.train_bpe(PathLike(exc), 300, []), replaced(TRAIN_TEXT)),
    ("tokenizer path", lambda t, exc, mp: q.BPETokenizer.from_tiktoken(PathLike(exc)), noted("while processing 'path'")),
    ("pad id", lambda t, exc, mp: q.PadTruncate(pad_id=Index(exc)), noted("while processing 'pad_id'")),
    ("file source paths", lambda t, exc, mp: q.TextFileSource(Items(exc)), noted("while processing 'paths'")),
    ("a document's path hint", lambda t, exc, mp: t.encode_batch(["a", PathLike(exc)]),
     probed("expected str or bytes, got ", "while processing inputs[1]")),
    ("a pyarrow scalar's validity", lambda t, exc, mp: t.encode_batch(["a", arrow_scalar(exc)]),
     probed("expected str or bytes, got ", "while processing inputs[1]")),
]

PASSING = [KeyboardInterrupt, SystemExit, MemoryError]


@pytest.mark.parametrize("road, call, other", ROADS, ids=[r[0] for r in ROADS])
def test_what_an_argument_raises(tok, monkeypatch, road, call, other):
    for kind in PASSING:
        exc = kind()
        with pytest.raises(kind) as info:
            call(tok, exc, monkeypatch)
        assert info.value is exc and not hasattr(exc, "__notes__") and exc.__cause__ is None, kind
    exc = OwnError("its own")
    with pytest.raises(Exception) as info:
        call(tok, exc, monkeypatch)
    other(info.value, exc)


def test_a_length_that_raises_is_only_a_lost_hint(tok):
    for kind in PASSING:
        with pytest.raises(kind):
            tok.decode(BadLength(kind()))
    assert tok.decode(BadLength(OwnError())) == b"hellohellohello"


def test_refusals_of_the_module_have_no_cause(tok):
    for call, text in [(lambda: tok.encode_batch(42), LIST_TEXT), (lambda: tok.encode_files(42), FILES_TEXT),
                       (lambda: q.train_bpe(42, 300, []), TRAIN_TEXT)]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(text) and info.value.__cause__ is None


# A real SIGINT at a random moment of each call (its length measured first), which reads a
# large argument in Python code of the argument's own. A kernel timer sends it: a thread of
# the process would wait for the lock, which the module holds while it reads a list, and
# another process may start too late on a busy machine.
SIGINT_SCRIPT = r"""
import ctypes, os, random, signal, sys, time
import quorvelin_rs as q
kind, tries = sys.argv[2], int(sys.argv[3])
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
texts = ["hello world %d" % i for i in range(300000)]

libc = ctypes.CDLL(None, use_errno=True)
class SigEvent(ctypes.Structure):  # struct sigevent: SIGEV_SIGNAL (0) with SIGINT
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("pad", ctypes.c_int * 12)]
class TimeSpec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]
timer = ctypes.c_void_p()
if libc.timer_create(1, ctypes.byref(SigEvent(None, signal.SIGINT, 0)), ctypes.byref(timer)) != 0:  # CLOCK_MONOTONIC
    raise OSError(ctypes.get_errno(), "timer_create")
def sigint_in(seconds):
    at = (TimeSpec(0, 0), TimeSpec(int(seconds), max(1, int(seconds % 1 * 1e9))))
    if libc.timer_settime(timer, 0, ctypes.byref((TimeSpec * 2)(*at)), None) != 0:
        raise OSError(ctypes.get_errno(), "timer_settime")

class Items:
    def __init__(self, items):
        self.items = items
    def __len__(self):
        return len(self.items)
    def __getitem__(self, i):
        return self.items[i]

class SlowPath:  # its reading takes a while, all of it in Python code
    def __fspath__(self):
        end = time.perf_counter() + 0.2
        while time.perf_counter() < end:
            pass
        return os.devnull

if kind == "pandas Series":
    import pandas
    call = lambda arg=pandas.Series(texts): tok.encode_batch(arg)
elif kind == "Python sequence":
    call = lambda arg=Items(texts): tok.encode_batch(arg)
elif kind == "awkward Array":
    import awkward
    call = lambda arg=awkward.Array(texts): tok.encode_batch(arg)
elif kind == "path-like file":
    call = lambda: tok.encode_files(SlowPath())
else:
    call = lambda: q.train_bpe(SlowPath(), 300, [])

def outcome():
    try:
        call()
        return "returned"
    except KeyboardInterrupt:
        return "KeyboardInterrupt"
    except BaseException as e:
        return type(e).__name__ + ": " + str(e)

def took():
    start = time.perf_counter()
    outcome()
    return time.perf_counter() - start

outcome()  # the first imports awkward and starts the pool
length = min(took(), took())  # warm: the caches hold the batch's pieces
rng = random.Random(5)
inside = 0
# A signal that comes while the module reads no Python code and polls for none shows as the
# call returning, then a KeyboardInterrupt: not lost, but not the case tried either.
for _ in range(3 * tries):
    if inside == tries:
        break
    sigint_in(rng.uniform(0, 0.7 * length))
    said = outcome()
    try:
        time.sleep(0.7 * length)  # a signal that came after the call
    except KeyboardInterrupt:
        said += ", then KeyboardInterrupt"
    inside += said == "KeyboardInterrupt"
    print("outcome:", said)
"""


@pytest.mark.parametrize("kind", ["pandas Series", "Python sequence", "awkward Array", "path-like file",
                                  "training input"])
def test_ctrl_c_while_an_argument_is_read(kind):
    needs = {"pandas Series": "pandas", "awkward Array": "awkward"}.get(kind)
    if needs:
        pytest.importorskip(needs)
    run = subprocess.run([sys.executable, "-c", SIGINT_SCRIPT, RANKS, kind, "8"], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    seen = [line[len("outcome: "):] for line in run.stdout.splitlines() if line.startswith("outcome: ")]
    assert set(seen) <= {"KeyboardInterrupt", "returned, then KeyboardInterrupt"}, seen
    assert seen.count("KeyboardInterrupt") == 8, seen
