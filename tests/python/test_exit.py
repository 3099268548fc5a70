"""A process that ends while daemon threads are inside calls of the module ends as its main
thread ends it: with that thread's status, what it wrote written, and nothing else said.
At exit the interpreter ends a thread that asks for its lock (inside any call into Python,
or at the end of a window that released the lock) with pthread_exit, whose unwinding runs
through the module's frames; an entry that caught it and went on aborted the process
("FATAL: exception not rethrown", now and then a segfault) in every run whose threads were
still importing NumPy and awkward for their first calls at the exit, and a thread that made
the worker pool during the exit aborted it in a few ("pure virtual method called").

Each case runs its process several times at once; the exit comes at moments anchored on
the first calls' imports (a module appearing in sys.modules), or at a delay after the
threads started once the imports are done."""
import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RANKS = os.path.join(ROOT, "data", "r50k_base.tiktoken")
SAMPLE = os.path.join(ROOT, "data", "sample.txt")

WORKER = r"""
import json, os, sys, tempfile, threading, time
spec = json.loads(sys.argv[1])
if spec["warm"]:
    import awkward, numpy  # noqa: F401
import quorvelin_rs as q

text = open(spec["sample"], encoding="utf-8").read()
docs = [text[i:i + 1000] for i in range(0, len(text), 1000)] * 4
blob = text.encode()
path = os.path.join(tempfile.mkdtemp(), "docs.txt")
with open(path, "w", encoding="utf-8") as f:
    f.write(text)
vocab = {f"<0x{b:02X}>": b for b in range(256)}
vocab.update({"\u2581": 256, "e": 257, "t": 258, "h": 259, "th": 260, "the": 261, "\u2581the": 262})
merges = ["t h", "th e", "\u2581 the"]
toks = {
    "bpe": q.BPETokenizer.from_tiktoken(spec["ranks"]),
    "sp": q.load_hf_json(json.dumps({
        "model": {"type": "BPE", "vocab": vocab, "merges": merges, "byte_fallback": True},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
        "added_tokens": [], "normalizer": None})),
}
ids = list(range(200, 250)) * 2000


class NotedError(Exception):  # its add_note, which the module calls to name the argument, calls it again
    def add_note(self, note):
        self.tok.encode_batch(docs[:8])  # lets the lock go and asks for it back
        super().add_note(note)


class BadIndex:
    def __init__(self, tok):
        self.tok = tok

    def __index__(self):
        e = NotedError("no index")
        e.tok = self.tok
        raise e


def pad_id_that_raises(t):
    try:
        q.PadTruncate(pad_id=BadIndex(t))
    except NotedError:
        pass


class Closing:  # an iterator whose finalizer lets the lock go, as closing a file does
    def __init__(self, items):
        self.items = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.items)

    def __del__(self):
        time.sleep(0.002)


class Doc(str):
    def __del__(self):  # run by the module's decrements of the items it holds
        self.upper()


class Docs:  # a sequence that is no list, so the module iterates it; `make` gives the iterator
    def __init__(self, items, make):
        self.items, self.make = items, make

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return self.make(self.items)


class Dropped(Exception):  # a conversion error whose finalizer calls the module
    def __del__(self):
        toks["bpe"].encode_batch(docs[:8])  # lets the lock go and asks for it back


def raise_dropped(*args):
    raise Dropped()


class PathFails:  # path-like, but its reading raises
    __fspath__ = raise_dropped


class Paths(list):  # a list of paths that looks path-like: the path reading fails first
    __fspath__ = raise_dropped


class Unreadable(Docs):  # neither reading works: both raise
    __fspath__ = raise_dropped
    __getitem__ = __iter__ = raise_dropped


class Meta(type):  # str() of the type, which the message of a refused document shows
    def __repr__(cls):
        e = NotedError("no name")
        e.tok = toks["bpe"]
        raise e


class Nameless(metaclass=Meta):
    pass


class Scalar:  # a pyarrow scalar as the module tells one (a base type named so)
    @property
    def is_valid(self):
        raise Dropped()


Scalar.__name__ = "pyarrow.lib.Scalar"
ArrowScalar = type("StringScalar", (Scalar,), {})


def awkward_without_parameters_fails(items):
    import awkward
    awkward.without_parameters = raise_dropped  # the module reads an awkward input through it
    return awkward.Array(items)


def conversion_fails(call):
    def road(t):
        try:
            call(t)
        except Exception:
            pass
    return road


short_docs = [d[:3] for d in docs] * 10
ROADS = {
    "encode": lambda t: [t.encode(d) for d in docs[:40]],
    "encode_batch": lambda t: t.encode_batch(docs),
    "encode_batch_list": lambda t: t.encode_batch_list(docs),
    "encode_batch_padded": lambda t: t.encode_batch_padded(docs, q.PadTruncate(pad_id=0)),
    "encode_files": lambda t: t.encode_files([path]),
    "decode": lambda t: t.decode(ids),
    "train_bpe": lambda t: q.train_bpe(blob, 300, []),
    "pretokenized_counts": lambda t: q.pretokenized_counts(blob),
    "note_calls_the_module": pad_id_that_raises,
    "iterator_closes": lambda t: t.encode_batch_list(Docs(docs[:4], Closing)),
    "generated_str_subclass": lambda t: t.encode_batch_list(Docs(short_docs, lambda items: (Doc(d) for d in items))),
    # A conversion error whose finalizer or note calls the module, dropped or noted by it:
    # the path reading's (the list reading then works), or the list reading's (both fail);
    # kept as the cause of the message (training, the list and awkward readings); the row
    # note of a document whose type cannot say its name; a pyarrow scalar's validity.
    "files_path_reading": conversion_fails(lambda t: t.encode_files(Paths([path]))),
    "files_both_readings": conversion_fails(lambda t: t.encode_files(Unreadable(docs[:2], iter))),
    "train_path_reading": conversion_fails(lambda t: q.train_bpe(PathFails(), 300, [])),
    "list_reading": conversion_fails(lambda t: t.encode_batch(Docs(docs[:4], raise_dropped))),
    "awkward_reading": conversion_fails(lambda t: t.encode_batch(awkward_without_parameters_fails(docs[:4]))),
    "row_note": conversion_fails(lambda t: t.encode_batch([docs[0], Nameless()])),
    "arrow_scalar": conversion_fails(lambda t: t.encode_batch([docs[0], ArrowScalar()])),
}

def calls(tok, first):
    roads = spec["roads"][first:] + spec["roads"][:first]
    while True:
        for road in roads:
            try:
                ROADS[road](tok)
            except RuntimeError as e:  # encode's exclusive borrow meets another thread's
                if str(e) not in ("Already borrowed", "Already mutably borrowed"):
                    raise

k = 0
for tok in toks.values():
    for _ in range(2):
        threading.Thread(target=calls, args=(tok, k % len(spec["roads"])), daemon=True).start()
        k += 1
if spec["anchor"]:
    while spec["anchor"] not in sys.modules:
        time.sleep(0.0005)
time.sleep(spec["delay"])
print("the main thread's last line")  # to a pipe: written when the interpreter exits
kept = open(spec["out"], "w")  # flushed and left open
kept.write("the main thread's file")
kept.flush()
sys.exit(spec["status"])
"""

EVERY_ROAD = ["encode_batch", "encode", "encode_batch_list", "encode_batch_padded", "encode_files", "decode",
              "train_bpe", "pretokenized_counts"]
# What the module itself says on standard error (the counting roads).
OWN_LINES = ("Using ", "Pretokenization took ")

# (name, threads, process specs): every thread starts on the awkward road (encode_batch) or
# a road after it in EVERY_ROAD, so the first calls import NumPy and awkward.
CASES = [
    ("first imports under way", 8,
     [dict(warm=False, anchor=anchor, delay=delay, status=0, roads=EVERY_ROAD)
      for anchor in ("numpy", "awkward") for delay in (0.0, 0.005, 0.02, 0.05)] * 2),
    ("first imports under way, one thread", 1,
     [dict(warm=False, anchor=anchor, delay=delay, status=0, roads=EVERY_ROAD)
      for anchor in ("numpy", "awkward") for delay in (0.0, 0.02)]),
    ("imports done", 8,
     [dict(warm=True, anchor=None, delay=delay, status=status, roads=EVERY_ROAD)
      for delay in (0.02, 0.1, 0.3) for status in (0, 3)]),
    ("imports done, one thread", 1,
     [dict(warm=True, anchor=None, delay=delay, status=3, roads=EVERY_ROAD) for delay in (0.05, 0.3)]),
    # Python code that the module runs, ended there: inside a handler (the argument's note),
    # in a decrement (the iterator it drops), or while it holds references (the items of a
    # generator, whose decrements must be skipped on a thread that lost the lock for good).
    ("Python code run by the module", 8,
     [dict(warm=True, anchor=None, delay=delay, status=0, roads=[road])
      for road in ("note_calls_the_module", "iterator_closes", "generated_str_subclass")
      for delay in (0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4)]),
    # The same in the error of an argument that cannot be read: its finalizer, run where the
    # module drops it (or where the caller drops the error it caused), or its note.
    ("conversion errors that call the module", 8,
     [dict(warm=True, anchor=None, delay=delay, status=0, roads=[road])
      for road in ("files_path_reading", "files_both_readings", "train_path_reading", "list_reading",
                   "awkward_reading", "row_note", "arrow_scalar")
      for delay in (0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4)]),
]


def run_worker(spec, threads, out):
    env = dict(os.environ, QUORVEL_NUM_THREADS=str(threads))
    full = dict(spec, ranks=RANKS, sample=SAMPLE, out=str(out))
    try:
        run = subprocess.run([sys.executable, "-c", WORKER, json.dumps(full)], env=env, capture_output=True,
                             text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return "hung"
    said = [line for line in run.stderr.splitlines() if line and not line.startswith(OWN_LINES)]
    wrote = out.exists() and out.read_text() == "the main thread's file"
    if run.returncode == spec["status"] and not said and "the main thread's last line" in run.stdout and wrote:
        return None
    return dict(status=run.returncode, stderr=said[-6:], stdout_ends=run.stdout[-80:], file_written=wrote)


@pytest.mark.parametrize("name, threads, specs", CASES, ids=[c[0] for c in CASES])
def test_exit_while_daemon_threads_are_inside_calls(tmp_path, name, threads, specs):
    with concurrent.futures.ThreadPoolExecutor(max(2, min(8, os.cpu_count() or 2))) as pool:
        results = list(pool.map(lambda k: run_worker(specs[k], threads, tmp_path / f"out{k}"), range(len(specs))))
    bad = [(spec, result) for spec, result in zip(specs, results) if result is not None]
    assert not bad, bad
