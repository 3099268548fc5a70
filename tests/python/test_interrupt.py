"""Ctrl-C stops a long call: SIGINT during encode_batch, encode_files, train_bpe and
pretokenized_counts raises KeyboardInterrupt within about 0.2 s instead of when the call
ends, and the next call on the same object gives the ids (or merges, counts) of an
uninterrupted one."""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RANKS = os.path.join(ROOT, "data", "r50k_base.tiktoken")

SCRIPT = r"""
import json, os, random, signal, sys, tempfile, threading, time
import quorvelin_rs as q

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

def calls(scale):
    docs = [text(4000) for _ in range(scale * 250)]
    path = os.path.join(tmp, f"docs{scale}.jsonl")
    with open(path, "w") as f:
        for d in docs:
            f.write(json.dumps({"text": d}) + "\n")
    blob = "\n".join(docs).encode()
    # Words of random letters, so that merges do not run out as the text grows.
    letters = bytes(32 if b < 32 else 97 + b % 26 for b in rng.randbytes(scale * 40000))
    return {
        "encode_batch": lambda: [a.tolist() for a in tok.encode_batch(docs)][-1],
        "encode_files": lambda: [a.tolist() for a in tok.encode_files(path)][-1],
        "pretokenized_counts": lambda: sorted(q.pretokenized_counts(blob))[:50],
        "train_bpe": lambda: q.train_bpe(letters, 100_000, [])[1][-20:],
    }

def interrupted(call, after):
    threading.Timer(after, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.perf_counter()
    try:
        call()
    except KeyboardInterrupt:
        return time.perf_counter() - start - after
    finally:
        time.sleep(0)  # let a late timer fire here, not in the next call
    return None

out = {}
for name in ("encode_batch", "encode_files", "pretokenized_counts", "train_bpe"):
    scale = 1
    while True:
        call = calls(scale)[name]
        want = call()  # the caches warm up, as they are when the signal comes
        start = time.perf_counter()
        call()
        took = time.perf_counter() - start
        if took >= 0.8 or scale >= 128:
            break
        scale *= 2
    late = interrupted(call, took / 4)
    out[name] = {"took": took, "late": late, "again": call() == want}
print(json.dumps(out))
"""


def test_ctrl_c_stops_long_calls():
    env = dict(os.environ, QUORVEL_NUM_THREADS="2")
    run = subprocess.run([sys.executable, "-c", SCRIPT, RANKS], env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    results = json.loads(run.stdout.splitlines()[-1])
    for name, r in results.items():
        assert r["took"] >= 0.4, (name, r)  # long enough for the signal to come mid-call
        # Seen within about 0.2 s of the signal; generous for a loaded machine, and well
        # before the three quarters of the call that were left.
        assert r["late"] is not None, (name, r)
        assert r["late"] < min(0.5, r["took"] / 2), (name, r)
        assert r["again"], name
