"""Peak memory of large batch outputs, measured in a fresh child process: the ids are not
held twice (spare chunk blocks, chunks waiting for their in-order copy), list rows do not
sit next to all of the ids they came from, and a large call leaves no worker copies
behind. The children read the shared test data (the `data` fixture skips without it).
"""
import json
import os
import subprocess
import sys

import pytest

# argv: form, MB of input. Prints the peak above what the process held before the call,
# and the size of the ids as u32.
CHILD = r"""
import json, os, resource, sys
import quorvelin_rs
form, mb = sys.argv[1], float(sys.argv[2])
d = os.environ["QUORVEL_TEST_DATA"]
tok = quorvelin_rs.BPETokenizer.from_tiktoken(os.path.join(d, "tiktoken/cl100k_base.tiktoken"))
text = open(os.path.join(d, "corpus/en/big.txt"), encoding="utf-8").read()
base = [text[i:i + 4096] for i in range(0, len(text), 4096)]
docs = []
for k in range(max(1, round(mb * 1e6 / len(text)))):
    docs.extend((x + " ")[:-1] for x in base)  # distinct objects, as a real batch has
del text, base
# A first, smaller call makes the per-worker encoders and imports what the outputs need,
# so that the figure below is the output's own.
warm = tok.encode_batch(docs[:4000]) if form == "awkward" else tok.encode_batch_list(docs[:4000])
del warm
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
before = max(rss(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
out = tok.encode_batch(docs) if form == "awkward" else tok.encode_batch_list(docs)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
ids = len(out.layout.content) if form == "awkward" else sum(len(r) for r in out)
print(json.dumps({"extra": peak - before, "ids_bytes": 4 * ids}))
"""


# Peaks measured at eight threads, in times the ids: awkward 1.17-1.21 (1.31-1.51 while
# every copied chunk block was kept), lists 1.75-1.78 (3.08-3.41 while the rows were
# filled next to all of the ids).
@pytest.mark.parametrize("form, bound", [("awkward", 1.3), ("list", 2.3)])
def test_peak_of_a_large_batch(form, bound, data):
    if form == "awkward":
        pytest.importorskip("awkward")
    env = dict(os.environ, QUORVEL_NUM_THREADS="8")
    run = subprocess.run([sys.executable, "-c", CHILD, form, "80"], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    r = json.loads(run.stdout)
    assert r["extra"] / r["ids_bytes"] <= bound, r


# argv: MB of input. Prints what the process holds after the call beyond what it held
# before, and the size of the ids as u32. The call makes the per-worker encoders.
LEFT_BEHIND = r"""
import json, os, sys
import awkward, quorvelin_rs
d = os.environ["QUORVEL_TEST_DATA"]
tok = quorvelin_rs.BPETokenizer.from_tiktoken(os.path.join(d, "tiktoken/cl100k_base.tiktoken"))
text = open(os.path.join(d, "corpus/en/big.txt"), encoding="utf-8").read()
base = [text[i:i + 4096] for i in range(0, len(text), 4096)]
docs = []
for k in range(max(1, round(float(sys.argv[1]) * 1e6 / len(text)))):
    docs.extend((x + " ")[:-1] for x in base)
del text, base
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
before = rss()
out = tok.encode_batch(docs)
print(json.dumps({"held": rss() - before, "ids_bytes": 4 * len(out.layout.content)}))
"""


# A call of 2^27 input bytes or more frees its eight workers' copies (a 4 MiB pretoken
# cache each) at its end. Held after a call of 140 MB, in times the ids: 1.04-1.05 freeing
# them, 1.27-1.28 keeping them.
def test_a_large_call_leaves_no_worker_copies(data):
    pytest.importorskip("awkward")
    env = dict(os.environ, QUORVEL_NUM_THREADS="8")
    run = subprocess.run([sys.executable, "-c", LEFT_BEHIND, "140"], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    r = json.loads(run.stdout)
    assert r["held"] / r["ids_bytes"] <= 1.15, r
