"""Ctrl-C stops a long call: SIGINT during encode_batch, encode_files, train_bpe and
pretokenized_counts, in any of their phases, raises KeyboardInterrupt within a small share
of that phase (about 0.05 s on a quiet machine) instead of when it ends, and the next call
on the same object gives the ids (or merges, counts) of an uninterrupted one. So does
loading a large tokenizer.json, which lets other threads run meanwhile; so it does while a
read waits for a pipe that sends nothing more, and while other threads of the process call
the module too. Limits are shares of the call's own length in the same run (paced.py)."""
import json
import os
import subprocess
import sys

import pytest

from paced import PACED
from stalled_pipe import STALLED_PIPE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RANKS = os.path.join(ROOT, "data", "r50k_base.tiktoken")

# What the scripts share: the timer, and limits that follow the pace of the call.
COMMON = r"""
import gzip, json, os, random, re, shutil, subprocess, sys, tempfile, threading, time
import quorvelin_rs as q

def from_home(path):
    # The constructor loads $HOME/data/tokenizers/r50k_base.tiktoken: a home of its own where
    # that names `path`.
    home = tempfile.mkdtemp()
    os.makedirs(os.path.join(home, "data", "tokenizers"))
    os.symlink(path, os.path.join(home, "data", "tokenizers", "r50k_base.tiktoken"))
    def load():
        os.environ["HOME"] = home
        return q.BPETokenizer()
    return load
""" + PACED

SCRIPT = COMMON + r"""
import awkward as ak
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 12)))
         for _ in range(60000)]

def text(n_bytes):
    out, size = [], 0
    while size < n_bytes:
        w = rng.choice(words)
        out.append(w)
        size += len(w) + 1
    return " ".join(out)

tmp = tempfile.mkdtemp()

# Words of random letters: nearly every word of a large text is new, so the counts are
# many and so are the words that training prepares.
LETTERS = bytes(32 if b < 32 else 97 + b % 26 for b in range(256))
LETTERS_ONLY = bytes(97 + b % 26 for b in range(256))
def random_words(n_bytes):
    letters = rng.randbytes(n_bytes).translate(LETTERS)
    return b"<|endoftext|>".join(letters[i:i + 4000] for i in range(0, len(letters), 4000))

def digest(rows):
    return hash((ak.to_numpy(ak.num(rows)).tobytes(), ak.to_numpy(ak.flatten(rows)).tobytes()))

def counting_and_call(call):
    # How long the count of a call took, as it says on standard error, and the whole call.
    with tempfile.TemporaryFile() as f:
        saved = os.dup(2)
        os.dup2(f.fileno(), 2)
        try:
            took = timed(call)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        f.seek(0)
        said = re.search(r"Pretokenization took ([0-9.]+)(s|ms|µs)", f.read().decode())
    return float(said[1]) * {"s": 1, "ms": 1e-3, "µs": 1e-6}[said[2]], took

# Each case: (the call, the measure of the phase to interrupt: its start and length).
def whole(call):
    return lambda: (0.0, timed(call))

def case(name, scale):
    if name in ("encode_batch", "encode_files"):
        # Words longer than the tokenizer caches: each call encodes them anew, and the module's
        # part is nearly all of it (cached words and rows listed in Python left it an eighth,
        # so the signal came in Python's part).
        letters = rng.randbytes(scale * 1_000_000).translate(LETTERS_ONLY).decode()
        spaced = " ".join(letters[i:i + 20] for i in range(0, len(letters), 20))
        docs = [spaced[i:i + 4000] for i in range(0, len(spaced), 4000)]
        if name == "encode_batch":
            call = lambda: digest(tok.encode_batch(docs))
        else:
            path = os.path.join(tmp, f"docs{scale}.jsonl")
            with open(path, "w") as f:
                for d in docs:
                    f.write(json.dumps({"text": d}) + "\n")
            call = lambda: digest(tok.encode_files(path))
        return call, whole(call)
    if name == "pretokenized_counts":
        blob = "\n".join(text(4000) for _ in range(scale * 250)).encode()
        # Compared as a dict: a sort (Python's part, which looks at no signal) took a third
        # of a small call on a loaded machine.
        call = lambda: dict(q.pretokenized_counts(blob))
        return call, whole(call)
    if name == "train_bpe":
        # Words of random letters, so that merges do not run out as the text grows.
        letters = bytes(32 if b < 32 else 97 + b % 26 for b in rng.randbytes(scale * 40000))
        call = lambda: q.train_bpe(letters, 100_000, [])[1][-20:]
        return call, whole(call)
    if name == "encode_batch_list: the lists":
        # Many short rows: making their lists holds the interpreter lock for a while.
        short = [text(12) for _ in range(1000)]
        docs = [short[i % 1000] for i in range(scale * 125_000)]
        lists = lambda: tok.encode_batch_list(docs)
        def phase():
            # The difference of two calls' times: the least of three of each, as one alone
            # moves by a third of the phase.
            encoded = min(timed(lambda: tok.encode_batch(docs)) for _ in range(3))
            return encoded, min(timed(lists) for _ in range(3)) - encoded
        return lambda: lists()[::997], phase
    if name == "train_bpe: a file counted elsewhere":
        # The calling thread counts the small file and then waits for the large one, counted
        # on the other thread: a wait that does not look at signals is late by the rest of
        # that count. Compressed, each is one stream that one thread counts. The small one
        # takes a sixteenth of the call, so the other thread has surely taken the large one
        # by then (a file of a few words left the caller free to take the large one before
        # the other thread woke, and count it itself, polling, in some runs and not others);
        # words of a short list leave training little to do after the count.
        base = b"<|endoftext|>".join(text(4000).encode() for _ in range(250))
        small, large = os.path.join(tmp, f"small{scale}.txt.gz"), os.path.join(tmp, f"large{scale}.txt.gz")
        with gzip.open(small, "wb", compresslevel=1) as f:
            f.write(base * scale)
        with gzip.open(large, "wb", compresslevel=1) as f:
            f.write(base * (16 * scale))
        # A quarter of the call in, the caller is waiting for the large file.
        call = lambda: q.train_bpe(q.TextFileSource([small, large], b"<|endoftext|>"), 260, [])
        return call, whole(call)
    if name == "train_bpe: one compressed document":
        # A stream with no separator in it is one document, read whole and then counted:
        # both looked at nothing until they ended (the read is about 60% of the call).
        path = os.path.join(tmp, f"one{scale}.txt.gz")
        with gzip.open(path, "wb", compresslevel=1) as f:
            f.write(text(1_000_000).encode() * (8 * scale))
        call = lambda: q.train_bpe(path, 260, [])
        return call, whole(call)
    blob = random_words(scale * 7_000_000)
    if name == "pretokenized_counts: the list":
        counts = lambda: q.pretokenized_counts(blob)
        def phase():
            counting, took = counting_and_call(counts)
            return counting, took - counting
        # Millions of pairs, in no fixed order: compared by a digest.
        return lambda: (len(c := counts()), sum(map(hash, c))), phase
    call = lambda: q.train_bpe(blob, 260, [])
    if name == "train_bpe: joining the counts":
        # At two threads, joining the two parts' counts takes the last 60-65% of the count.
        def phase():
            counting, _ = counting_and_call(call)
            return 0.4 * counting, 0.6 * counting
        return call, phase
    def phase():  # preparing the words for the merges (of which there are few)
        counting, took = counting_and_call(call)
        return counting, took - counting
    return call, phase

# The cases and their largest scales (about a hundred MB of input, or 2 GB of lists, at most).
NAMES = {"encode_batch": 128, "encode_files": 128, "pretokenized_counts": 128, "train_bpe": 128,
         "encode_batch_list: the lists": 64, "pretokenized_counts: the list": 16,
         "train_bpe: joining the counts": 16, "train_bpe: preparing the words": 16,
         "train_bpe: a file counted elsewhere": 16, "train_bpe: one compressed document": 16}
out = {}
for name, largest in NAMES.items():
    # A phase too short to judge is made longer: the input doubles until the phase takes
    # 0.8 s in two measures (one alone may come as the machine is busier for a moment).
    scale = 1
    while True:
        call, phase = case(name, scale)
        want = call()  # the caches warm up, as they are when the signal comes
        start, took = phase()
        if took >= 0.8:
            start, took = min((start, took), phase(), key=lambda measure: measure[1])
        if took >= 0.8 or scale >= largest:
            break
        del call, phase, want
        scale *= 2
    # Limits of 0.1 s at least: a poll's stride and a loaded machine's wake-up.
    out[name] = dict(stop_in_time(call, phase, (start, took), floor=0.1), scale=scale, again=call() == want)
    del call, phase, want
shutil.rmtree(tmp)
print(json.dumps(out))
"""


def run_child(script, *args):
    env = dict(os.environ, QUORVEL_NUM_THREADS="2")
    run = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True,
                         timeout=1800)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1])


def late_stops(results):
    # Seen within about 0.05 s of the signal on a quiet machine; in time (see paced.py) when
    # seen within a quarter of the phase and out of the call within half of it. Every case
    # is judged before the test fails on any.
    return {name: r for name, r in results.items() if not (r["ok"] and r["again"])}


def test_ctrl_c_stops_long_calls():
    late = late_stops(run_child(SCRIPT, RANKS))
    assert not late, late


LOAD_SCRIPT = COMMON + r"""
data = sys.argv[1]
SAMPLE = "Ctrl-C stops the load of a tokenizer.json: 12,345 tokens later, ça marche."

def loads(name):
    path = os.path.join(data, "hf", name, "tokenizer.json")
    if name == "gpt-4o":
        return lambda: q.BPETokenizer.from_hf(path)
    if name == "gemma2":
        return lambda: q.SentencePieceTokenizer.from_hf(path)
    with open(path, "rb") as f:
        contents = f.read()
    return lambda: q.load_hf_json(contents)

def others_ran(call):
    # Ticks of another thread while the call runs.
    ticks, done = [0], threading.Event()
    def tick():
        while not done.is_set():
            ticks[0] += 1
            time.sleep(0.001)
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        call()
    finally:
        done.set()
        thread.join()
    return ticks[0]

out = {}
for name in ("gpt-4o", "gemma2", "llama-3.1 as contents"):
    load = loads(name.split()[0])
    want = list(load().encode(SAMPLE))
    took = min(timed(load) for _ in range(2))
    ticks = others_ran(load)
    stop = stop_in_time(load, lambda: (0.0, min(timed(load) for _ in range(2))), (0.0, took), floor=0.2)
    out[name] = dict(stop, again=list(load().encode(SAMPLE)) == want, ticks=ticks)
print(json.dumps(out))
"""


def test_ctrl_c_stops_loading_a_large_tokenizer_json(data):
    for name in ("gpt-4o", "gemma2", "llama-3.1"):
        if not (data / "hf" / name / "tokenizer.json").exists():
            pytest.skip(f"{name}'s tokenizer.json is missing")
    results = run_child(LOAD_SCRIPT, str(data))
    # Another thread ran all along: at most every millisecond, whatever the machine.
    blocked = {name: r for name, r in results.items() if r["ticks"] < 20}
    # A load takes a third of a second or more: at least 0.2 s is allowed.
    late = late_stops(results)
    assert not blocked and not late, (blocked, late)


RANK_FILE_SCRIPT = COMMON + r"""
import base64
d = tempfile.mkdtemp()
rng = random.Random(5)
SAMPLE = "Ctrl-C stops the load of a rank file: 12,345 tokens later, ça marche."

def write(path, tokens, last=b""):
    with open(path, "wb") as f:
        f.write(b"".join(base64.b64encode(t) + b" %d\n" % k for k, t in enumerate(tokens)) + last)
    return path

# A million tokens, each merging from two earlier ones: the bytes, every pair of bytes, then
# triples (each merges to a pair and a byte). After its merges, the tokenizer is built from
# them, and that build is the phase: it looked at no signal (a stop came when it ended).
tokens = [bytes([b]) for b in range(256)] + [bytes([a, b]) for a in range(256) for b in range(256)]
tokens += [x.to_bytes(3, "big") for x in rng.sample(range(1 << 24), 1_000_000)]
many = write(os.path.join(d, "many.tiktoken"), tokens)
# The same, but for a last token made of one earlier token: the load fails there, once
# every merge is known, which is where the build starts.
cut = write(os.path.join(d, "cut.tiktoken"), tokens, base64.b64encode(b"ab") + b" %d\n" % len(tokens))
del tokens
# A line of 32 MiB after r50k's: merging its bytes is the call, and it looked at nothing.
with open(sys.argv[1], "rb") as f:
    ranks = f.read()
long_line = os.path.join(d, "long.tiktoken")
with open(long_line, "wb") as f:
    f.write(ranks + base64.b64encode(rng.randbytes(1 << 20) * 24) + b" %d\n" % ranks.count(b"\n"))

def ids(load):
    return lambda: list(load().encode(SAMPLE))

def error_text(load):
    def call():
        try:
            load()
        except RuntimeError as e:
            return str(e)
    return call

def build(load, load_cut):
    def phase():
        start = min(timed(error_text(load_cut)) for _ in range(2))
        return start, min(timed(load) for _ in range(2)) - start
    return phase

cases = {
    "from_tiktoken: the build": (ids(lambda: q.BPETokenizer.from_tiktoken(many)),
                                 build(lambda: q.BPETokenizer.from_tiktoken(many),
                                       lambda: q.BPETokenizer.from_tiktoken(cut))),
    "BPETokenizer(): the build": (ids(from_home(many)), build(from_home(many), from_home(cut))),
    "from_tiktoken: a line of 32 MiB": (error_text(lambda: q.BPETokenizer.from_tiktoken(long_line)), None),
}
out = {}
for name, (call, phase) in cases.items():
    want = call()
    if phase is None:
        phase = lambda: (0.0, min(timed(call) for _ in range(2)))
    out[name] = dict(stop_in_time(call, phase, floor=0.1), again=call() == want)
shutil.rmtree(d)
print(json.dumps(out))
"""


def test_ctrl_c_stops_loading_a_rank_file():
    """from_tiktoken and the constructor looked at signals while they read the lines and
    merged their tokens, but not while they built the tokenizer after the merges (a Ctrl-C
    a quarter into the build of an o200k load was seen when the build ended), nor inside
    the merge of one long token."""
    late = late_stops(run_child(RANK_FILE_SCRIPT, RANKS))
    assert not late, late


PIPE_SCRIPT = COMMON + r"""
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
d = tempfile.mkdtemp()
""" + STALLED_PIPE + r"""
lines = b'{"text": "a few words"}\n' * 100
text = b"a few words\n" * 100

roads = {
    "encode_files, JSON Lines": lambda: tok.encode_files(q.JsonlFileSource([pipe("a.jsonl", lines)])),
    "encode_files, .gz": lambda: tok.encode_files(q.JsonlFileSource([pipe("b.jsonl.gz", gz_flushed(lines))])),
    "encode_files, .zst": lambda: tok.encode_files(q.JsonlFileSource([pipe("c.jsonl.zst", zst_flushed(lines))])),
    "encode_files, whole file": lambda: tok.encode_files(q.TextFileSource([pipe("d.txt", text)])),
    "encode_files, whole .gz file": lambda: tok.encode_files(q.TextFileSource([pipe("e.txt.gz", gz_flushed(text))])),
    "train_bpe, FileSource": lambda: q.train_bpe(q.JsonlFileSource([pipe("f.jsonl", lines)]), 300, []),
    "train_bpe, a path": lambda: q.train_bpe(pipe("g.txt", text), 300, []),
    "train_bpe, a .gz path": lambda: q.train_bpe(pipe("h.txt.gz", gz_flushed(text)), 300, []),
    # Named pipes that no writer opens: the wait is the open's.
    "encode_files, JSON Lines, no writer": lambda: tok.encode_files(q.JsonlFileSource([fifo("i.jsonl")])),
    "encode_files, .gz, no writer": lambda: tok.encode_files(q.JsonlFileSource([fifo("j.jsonl.gz")])),
    "encode_files, lines, no writer": lambda: tok.encode_files(q.TextFileSource([fifo("k.txt")], separator=b"\n")),
    "encode_files, whole file, no writer": lambda: tok.encode_files(q.TextFileSource([fifo("l.txt")])),
    "train_bpe, FileSource, no writer": lambda: q.train_bpe(q.JsonlFileSource([fifo("m.jsonl")]), 300, []),
    "train_bpe, a path, no writer": lambda: q.train_bpe(fifo("n.txt"), 300, []),
    "from_hf, no writer": lambda: q.BPETokenizer.from_hf(fifo("o.json")),
    "from_tiktoken, no writer": lambda: q.BPETokenizer.from_tiktoken(fifo("p.tiktoken")),
    "BPETokenizer(), no writer": lambda: from_home(fifo("r50k_base.tiktoken"))(),
}
out = {}
def report():
    print(json.dumps(out), flush=True)
    os._exit(0)
for name, call in roads.items():
    # A call that the signal does not end is reported as such 5 s after it.
    watchdog = threading.Timer(5.5, report)
    watchdog.start()
    out[name] = interrupted(call, 0.5)
    watchdog.cancel()
report()
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_ctrl_c_stops_a_read_that_waits_on_a_pipe(tmp_path, threads):
    """A pipe that sent some data and then nothing, its writer alive: the wait for it looked
    only at the call's own cancel flag, or at nothing (the whole-file road, training), and a
    thread other than the calling one does not poll for signals; 1 of these 8 roads ended
    within 5 s of Ctrl-C. A named pipe that no writer opened held every road in open(2),
    where nothing looked. Every wait now wakes at the interrupt's stride."""
    env = dict(os.environ, QUORVEL_NUM_THREADS=str(threads))
    run = subprocess.run([sys.executable, "-c", PIPE_SCRIPT, RANKS], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    late = json.loads(run.stdout.splitlines()[-1])
    assert len(late) == 17, late  # a call that holds the interpreter lock stops the watchdog too
    # A wait wakes every 0.05 s to look: 0.05-0.07 s late, quiet or beside four busy
    # processes per CPU. One that does not look waits out the minute that the writer keeps
    # the pipe open (or for ever, on a named pipe that nobody opens), and the watchdog
    # reports it; so a fixed limit, ten such wakes.
    slow = {name: t for name, t in late.items() if t is None or t >= 0.5}
    assert not slow, slow


CONTENTION_SCRIPT = COMMON + r"""
rng = random.Random(11)
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(20000)]
lines = [json.dumps({"text": " ".join(rng.choice(words) for _ in range(600))}) for _ in range(int(sys.argv[3]))]
path = os.path.join(tempfile.mkdtemp(), "docs.jsonl.gz")
with open(path, "wb") as f:
    f.write(gzip.compress(("\n".join(lines) + "\n").encode(), 1))
call = lambda: tok.encode_files(q.JsonlFileSource([path]))
want = [a.tolist() for a in call()][-3:]
took = min(timed(call) for _ in range(2))

# Other threads call the module all along, each holding pool threads for half a second or more;
# their calls' lengths are the pace of a call among them.
stop = threading.Event()
paces = []
def other():
    while not stop.is_set():
        paces.append(timed(call))
others = [threading.Thread(target=other, daemon=True) for _ in range(int(sys.argv[2]))]
for t in others:
    t.start()
lates = []
while len(lates) < 6:
    late = interrupted(call, rng.uniform(0.2, 0.6) * took)
    if late is not None:  # else the call ended before the signal came
        lates.append(late)
stop.set()
for t in others:
    t.join()
print(json.dumps({"took": sorted(paces)[len(paces) // 2], "lates": lates,
                  "again": [a.tolist() for a in call()][-3:] == want}))
"""


def test_ctrl_c_while_other_threads_call():
    """With other threads calling at the same time, a call once found no place in the pool's
    arena: its jobs ran on other threads, and the calling thread waited (or ran another
    thread's call) without polling, so Ctrl-C was seen after a median 0.46-0.83 s and up to
    2.2 s with three or seven others. The calling thread now runs its own jobs and polls."""
    env = dict(os.environ, QUORVEL_NUM_THREADS="8")
    # 60 MB of JSON Lines: a call of 0.5-1 s, of which a delayed stop loses the rest.
    run = subprocess.run([sys.executable, "-c", CONTENTION_SCRIPT, RANKS, "3", "15000"], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    r = json.loads(run.stdout.splitlines()[-1])
    assert r["again"]
    # A caller that waits without polling stops when its jobs are done, near the end of its
    # call: so the limits are shares of a call's length among the others (their median) in
    # the same run. On a quiet machine: 0.6 s, the median stop 0.02-0.06 s late, the latest
    # 0.11-0.17; 1.2-1.6 s, 0.7-0.9 of it and 1.2-1.7 of it, when the caller did not poll.
    lates = sorted(r["lates"])
    assert lates[len(lates) // 2] < r["took"] / 3 and lates[-1] < r["took"] * 2 / 3, r
