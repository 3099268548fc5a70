"""Memory kept between calls: 20,000 calls of varied sizes over the batch, list, padded,
single-document, decode, file (plain, .gz of several members, .zst) and count methods, in a
fresh child process, under the allocator settings of tools/test.sh. Resident memory must
level off after the first calls and stay within the budget of kept memory plus what the
process needs anyway (the tokenizer, the workers' caches, the test's own documents and
last result). The child reads the shared test data (the `data` fixture skips without it).
"""
import json
import os
import subprocess
import sys

import pytest

# argv: calls, work directory. Prints the resident bytes before the first call and after
# every 500 calls.
CHILD = r"""
import gzip, json, os, random, sys
import quorvelin_rs as q
import zstandard
calls, workdir = int(sys.argv[1]), sys.argv[2]
d = os.environ["QUORVEL_TEST_DATA"]
tok = q.BPETokenizer.from_tiktoken(os.path.join(d, "tiktoken/cl100k_base.tiktoken"))
text = open(os.path.join(d, "corpus/en/big.txt"), encoding="utf-8").read()
mars = os.path.join(d, "corpus/wikipedia_mars")
for name in sorted(os.listdir(mars))[:6]:
    text += open(os.path.join(mars, name), encoding="utf-8").read()
rng = random.Random(43)
docs, at = [], 0
while at < len(text):
    n = rng.choice((60, 300, 1500, 4000, 12000))
    docs.append(text[at:at + n])
    at += n
del text
lines = "".join(json.dumps({"text": x}) + "\n" for x in docs).encode()
files = {}
for mb in (0.05, 0.5, 3):
    body = (lines * (1 + int(mb * 1e6) // len(lines)))[:int(mb * 1e6)]
    body = body[:body.rfind(b"\n") + 1]
    path = os.path.join(workdir, f"{mb}.jsonl")
    with open(path, "wb") as f:
        f.write(body)
    with open(path + ".gz", "wb") as f:  # members of 500 KB, which decode side by side
        f.write(b"".join(gzip.compress(body[i:i + 500000], 1) for i in range(0, len(body), 500000)))
    with open(path + ".zst", "wb") as f:
        f.write(zstandard.ZstdCompressor(level=1).compress(body))
    files[mb] = path
del lines
pad = q.PadTruncate(0, max_length=256, pad_to_max_length=True, truncate=True)

def batch():
    r = rng.random()
    n = 1 if r < 0.3 else rng.randint(2, 64) if r < 0.8 else rng.randint(65, 1000) if r < 0.99 else rng.randint(1000, 4000)
    s = rng.randrange(0, max(1, len(docs) - n))
    return docs[s:s + n]

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def call(i):
    m = i % 8
    if m == 0: return tok.encode_batch(batch())
    if m == 1: return tok.encode_batch_list(batch())
    if m == 2: return tok.encode_batch_padded(batch(), pad)
    if m == 3: return tok.encode(rng.choice(docs))
    if m == 4: return tok.decode(tok.encode(rng.choice(docs)))
    if m == 5: return q.pretokenized_counts("\x00".join(batch()[:64]).encode(), separator=b"\x00")
    path = files[rng.choices((0.05, 0.5, 3), (0.7, 0.25, 0.05))[0]] + rng.choice(("", ".gz", ".zst"))
    if m == 6: return tok.encode_files(q.JsonlFileSource([path]))
    return tok.encode_files(q.TextFileSource([path], separator=b"\n"))

points = [rss()]
out = None
for i in range(calls):
    out = call(i)
    if i % 500 == 499:
        points.append(rss())
print(json.dumps(points))
"""

MIB = 1 << 20


# 20,000 calls at eight threads, resident MiB: 103 before the first call; from the 500th
# call on 211-238 with the default budget (256 MiB), 203-236 with 64 MiB, 186-213 with
# none (level at 212-213 from the 3,000th call); before the one budget, 223 after 500
# calls rising to 246-267 (the id blocks' keeping had no bound in bytes). The budget under
# test is small, so that it binds.
@pytest.mark.parametrize("budget_mib", [32])
def test_resident_memory_levels_off_within_the_budget(budget_mib, data, tmp_path):
    pytest.importorskip("zstandard")
    env = dict(os.environ, QUORVEL_NUM_THREADS="8", QUORVEL_KEPT_MIB=str(budget_mib),
               MALLOC_MMAP_THRESHOLD_="1048576")
    run = subprocess.run([sys.executable, "-c", CHILD, "20000", str(tmp_path)], env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    points = json.loads(run.stdout)
    mib = [round(p / MIB) for p in points]
    before, settled, later = points[0], points[10], points[10:]
    # Levelled off: after the first 5,000 calls no point rises more than 24 MiB above the
    # highest of the first quarter's, and the last quarter stays level with the third.
    assert max(later) <= max(points[1:11]) + 24 * MIB, mib
    assert sum(points[-10:]) / 10 <= sum(points[-20:-10]) / 10 + 8 * MIB, mib
    # Within the budget plus what the process needs anyway (eight workers' caches, the
    # pool's threads, malloc's arenas and the test's last result): 110 MiB with no budget.
    assert max(later) - before <= (budget_mib + 120) * MIB, mib
