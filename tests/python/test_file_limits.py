"""What the file roads hold, and how soon they fail, whatever the thread count: memory
follows the pieces in flight, not the size of a file, of a gzip member, of a zstd window,
or a size that a file states, so a file read at one thread is read at eight under the same
limits; a malformed line or gzip header fails the call as soon as it is read, on a device
or on a pipe that sends nothing more too. Under an address-space limit the pool has the
threads that fit beside the calls' work, never ending the process on one that cannot
start."""
import gzip
import hashlib
import json
import os
import random
import re
import struct
import subprocess
import sys
import zlib

import pytest

from stalled_pipe import STALLED_PIPE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RANKS = os.path.join(ROOT, "data", "r50k_base.tiktoken")
PIECE_BYTES = 65536  # runs of gzip members from 16 KiB of compressed bytes apart
BIG = 192 << 20


def child(script, threads, *args):
    env = dict(os.environ, QUORVEL_NUM_THREADS=str(threads))
    r = subprocess.run([sys.executable, "-c", script, RANKS, *map(str, args)], env=env, capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


# The peak of resident memory from VmHWM: ru_maxrss also counts what the parent held when
# it forked the child.
MEMORY_CHILD = r"""
import json, sys
import quorvelin_rs as q, _quorvel_testing as hooks
_, ranks, piece, separator, *paths = sys.argv
hooks._debug_piece_bytes(int(piece))
tok = q.BPETokenizer.from_tiktoken(ranks)
rows = tok.encode_files(q.TextFileSource(paths, separator=separator.encode()))
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmHWM:"))
print(json.dumps({"rows": [list(map(int, r)) for r in rows], "peak": peak}))
"""


@pytest.fixture(scope="module")
def large_gz(tmp_path_factory):
    """A member of 192 MiB of line feeds followed by a small one, and one member of 192 MiB
    of line feeds in stored blocks (as large compressed as decoded)."""
    d = tmp_path_factory.mktemp("large")
    two = d / "two-members.txt.gz"
    two.write_bytes(gzip.compress(b"\n" * BIG, compresslevel=1) + gzip.compress(b"tail\n" * 10))
    stored = d / "stored.txt.gz"
    stored.write_bytes(gzip.compress(b"\n" * BIG + b"tail\n", compresslevel=0))
    return {"two members": two, "one stored member": stored}


@pytest.mark.parametrize("name", ["two members", "one stored member"])
def test_memory_at_eight_threads_is_that_of_one(large_gz, name):
    """Eight threads once decoded a whole run of members before handing any of it out, or
    read the whole compressed file to look for member starts: 140 MiB more at their peak
    than one thread here. Now the same rows for a few pieces more."""
    one = child(MEMORY_CHILD, 1, PIECE_BYTES, "\n", large_gz[name])
    eight = child(MEMORY_CHILD, 8, PIECE_BYTES, "\n", large_gz[name])
    assert one["rows"] == eight["rows"] and len(one["rows"]) >= 1
    assert eight["peak"] - one["peak"] < 48 << 20, (one["peak"] >> 20, eight["peak"] >> 20)


# Reads `path` serially and in parallel with `spare` MiB of address space to spare: with the
# separator, or whole when it is empty.
ADDRESS_LIMIT_CHILD = r"""
import json, os, resource, sys
import quorvelin_rs as q, _quorvel_testing as hooks
_, ranks, piece, warm, spare, separator, path = sys.argv
hooks._debug_piece_bytes(int(piece))
tok = q.BPETokenizer.from_tiktoken(ranks)
source = lambda p: q.TextFileSource([p], separator=separator.encode()) if separator else q.TextFileSource([p])
tok.encode_files(source(warm))  # the pool and its arenas exist
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (int(spare) << 20), resource.RLIM_INFINITY))
out = []
for parallel in (False, True):
    try:
        out.append(len(tok.encode_files(source(path), parallel=parallel)))
    except Exception as e:
        out.append(f"{type(e).__name__} {str(e).replace(path, 'FILE')}")
print(json.dumps(out))
"""


def test_no_room_is_reserved_from_bytes_the_file_chooses(tmp_path):
    """A valid file whose first member holds, in stored data, four bytes 0xff and then what
    looks like a member header: the room once reserved for the run before that guessed start
    came from those four bytes, up to 1,032 times the compressed run (4 GiB here), which a
    process with 1 GiB of address space to spare cannot get."""
    fake = b"\xff\xff\xff\xff" + bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3])
    crafted = tmp_path / "crafted.txt.gz"
    crafted.write_bytes(gzip.compress(b"\n" * (4 << 20) + fake + b"\n" * (4 << 20), compresslevel=0) +
                        gzip.compress(b"tail\n" * 100))
    small = tmp_path / "small.txt.gz"
    small.write_bytes(gzip.compress(b"warm\n"))
    for threads in (1, 8):
        assert child(ADDRESS_LIMIT_CHILD, threads, PIECE_BYTES, small, 1024, "\n", crafted) == [101, 101], threads


def zstd_frames(frames, window_log, frame_bytes=8192):
    """`frames` zstd frames of `frame_bytes` of lines of words each, that declare a window of
    2**window_log bytes and no content size (a decoder then sets the whole window aside); and
    their text."""
    zstandard = pytest.importorskip("zstandard")
    rng = random.Random(1)
    words = ["".join(rng.choice("abcdefghij") for _ in range(rng.randint(2, 9))) for _ in range(2000)]
    params = zstandard.ZstdCompressionParameters(window_log=window_log, write_content_size=False)
    compressor = zstandard.ZstdCompressor(compression_params=params)
    out, text = [], []
    for _ in range(frames):
        lines = []
        while sum(map(len, lines)) < frame_bytes:
            lines.append(" ".join(rng.choice(words) for _ in range(12)) + "\n")
        text += lines
        c = compressor.compressobj()  # a frame of unknown size keeps the window it declares
        out.append(c.compress("".join(lines).encode()) + c.flush())
    return b"".join(out), "".join(text).encode()


def gzip_with_comment(comment_bytes, data):
    """One gzip member whose header holds a comment of `comment_bytes` bytes; and its data."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    member = (bytes([0x1F, 0x8B, 8, 0x10, 0, 0, 0, 0, 0, 3]) + b"c" * comment_bytes + b"\0" + c.compress(data) +
              c.flush() + struct.pack("<II", zlib.crc32(data), len(data)))
    return member, data


# name: (file suffix, its bytes and text, MiB of address space to spare, separator, the error
# of each call, or None for its rows); pieces of 16 KiB, so runs of frames from 4 KiB.
ADDRESS_CASES = {
    # Every run of frames made its decoder when the file was opened and kept it to the end of
    # the call: 300 windows of 8 MiB, "Allocation error" at every thread count. Now a run
    # holds one only while it is read.
    "frames of large windows": (".zst", lambda: zstd_frames(300, 23), 1024, "\n", None),
    # A window that cannot be had is no fault of the file: it was an OSError.
    "a window that cannot be had": (".zst", lambda: zstd_frames(1, 27), 64, "\n", "MemoryError "),
    "a window that cannot be had, whole": (".zst", lambda: zstd_frames(1, 27), 64, "", "MemoryError "),
    # The whole-file road set aside four times the compressed size before decoding a byte.
    "a long header comment, whole": (".gz", lambda: gzip_with_comment(24 << 20, b"hello\n"), 64, "", None),
}


@pytest.mark.parametrize("name", ADDRESS_CASES)
def test_what_a_call_sets_aside_under_an_address_limit(tmp_path, name):
    suffix, content, spare, separator, error = ADDRESS_CASES[name]
    data, text = content()
    path = tmp_path / ("f.txt" + suffix)
    path.write_bytes(data)
    small = tmp_path / "small.txt"
    small.write_bytes(b"warm\n")
    rows = len([d for d in text.split(separator.encode()) if d]) if separator else 1
    want = [error or rows] * 2
    for threads in (1, 8):
        assert child(ADDRESS_LIMIT_CHILD, threads, 16384, small, spare, separator, path) == want, threads


SEP = "<|endoftext|>"


def gzip_runs(piece, runs, far):
    """A .gz file cut into `runs` runs: each a stored member of a quarter piece (so that a run
    starts at each), with `far`, followed by a member that decodes to four pieces; every
    document is empty but the last."""
    sep = SEP.encode()
    stored = gzip.compress(sep * (piece // 4 // len(sep) + 1), compresslevel=0)
    ahead = gzip.compress(sep * (4 * piece // len(sep)), compresslevel=9) if far else b""
    return (stored + ahead) * runs + gzip.compress(b"tail" + sep)


# name: (piece size, file bytes, times the path is read)
GZIP_RUN_CASES = {
    # Runs not yet known to start at a member decoded up to four pieces ahead each, a run per
    # thread after the first of each open file, uncounted: 84-92 MiB more at eight threads.
    "runs that decode ahead": (1 << 20, lambda: gzip_runs(1 << 20, 12, True), 4),
    # Every run kept its zlib state and input buffer until the call ended: 61 MiB more.
    "many runs": (32768, lambda: gzip_runs(32768, 1500, False), 1),
}


@pytest.mark.parametrize("name", GZIP_RUN_CASES)
def test_gzip_runs_hold_what_one_thread_holds(tmp_path, name):
    """Bytes decoded ahead count against the pieces in flight, and a run's decoder lives
    while the run is read: eight threads hold what one does, and a few pieces per thread."""
    piece, content, times = GZIP_RUN_CASES[name]
    path = tmp_path / "runs.txt.gz"
    path.write_bytes(content())
    one = child(MEMORY_CHILD, 1, piece, SEP, *[path] * times)
    eight = child(MEMORY_CHILD, 8, piece, SEP, *[path] * times)
    assert one["rows"] == eight["rows"] and len(one["rows"]) == times
    assert eight["peak"] - one["peak"] < (16 << 20) + 8 * piece, (one["peak"] >> 20, eight["peak"] >> 20)


FAIL_FAST_CHILD = r"""
import gzip, json, os, sys, threading, time
import quorvelin_rs as q
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
d = sys.argv[2]
""" + STALLED_PIPE + r"""
bad = b'{"text": "a"}\nnot json\n'
bad_gz = os.path.join(d, "bad.jsonl.gz")
with open(bad_gz, "wb") as f:
    f.write(gzip.compress(bad))
cut_gz = os.path.join(d, "cut.txt.gz")
with open(cut_gz, "wb") as f:
    f.write(gzip.compress(b"text" * 1000)[:-12])
bad_jsonl = os.path.join(d, "bad.jsonl")
with open(bad_jsonl, "wb") as f:
    f.write(bad)
bad_utf8 = os.path.join(d, "bad.txt")
with open(bad_utf8, "wb") as f:
    f.write(b"fine text " * 100 + b"\xff")
# A model that requires valid UTF-8: byte tokens and the word marker only.
vocab = {f"<0x{b:02X}>": b for b in range(256)}
vocab["\u2581"] = 256
sp = q.load_hf_json(json.dumps({
    "model": {"type": "BPE", "vocab": vocab, "merges": [], "byte_fallback": True},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
    "added_tokens": [], "normalizer": None}))
calls = {
    "device": lambda: tok.encode_files(q.JsonlFileSource([os.path.join(d, "random.jsonl")])),
    "device, training": lambda: q.train_bpe(q.JsonlFileSource([os.path.join(d, "random.jsonl")]), 300, []),
    "pipe": lambda: tok.encode_files(q.JsonlFileSource([pipe("p.jsonl", bad)])),
    "pipe, training": lambda: q.train_bpe(q.JsonlFileSource([pipe("t.jsonl", bad)]), 300, []),
    "gzip pipe": lambda: tok.encode_files(q.JsonlFileSource([pipe("p.jsonl.gz", gz_flushed(bad))])),
    "gzip header": lambda: tok.encode_files(q.JsonlFileSource([pipe("h.jsonl.gz", bytes([0x1F, 0x8B, 7]))])),
    # A later file being read stops once an earlier one failed.
    "training, then a pipe": lambda: q.train_bpe(q.JsonlFileSource([bad_gz, pipe("l.jsonl", bad[:14])]), 300, []),
    "whole files, then a pipe": lambda: tok.encode_files(q.TextFileSource([cut_gz, pipe("w.txt", b"text")])),
    # A later named pipe that nobody opens for writing holds up no road's first error.
    "JSON Lines, then a FIFO": lambda: tok.encode_files(q.JsonlFileSource([bad_jsonl, fifo("n1.jsonl")])),
    ".gz, then a FIFO": lambda: tok.encode_files(q.JsonlFileSource([bad_gz, fifo("n2.jsonl.gz")])),
    "lines, then a FIFO": lambda: tok.encode_files(q.TextFileSource([cut_gz, fifo("n3.txt")], separator=b"\n")),
    "whole files, then a FIFO": lambda: tok.encode_files(q.TextFileSource([cut_gz, fifo("n4.txt")])),
    "invalid UTF-8, then a FIFO": lambda: sp.encode_files(q.TextFileSource([bad_utf8, fifo("n5.txt")])),
    "training, then a FIFO": lambda: q.train_bpe(q.JsonlFileSource([bad_jsonl, fifo("n6.jsonl")]), 300, []),
}
out = {}
def report():
    print(json.dumps(out), flush=True)
    os._exit(0)
for name, call in calls.items():
    watchdog = threading.Timer(20, report)  # a call that hangs ends the child with what it has
    watchdog.start()
    start = time.perf_counter()
    try:
        call()
        out[name] = ["no error", 0]
    except Exception as e:
        out[name] = [f"{type(e).__name__}: {str(e).replace(d + '/', '')}", time.perf_counter() - start]
    watchdog.cancel()
report()
"""


def test_a_bad_line_fails_as_soon_as_it_is_read(tmp_path):
    """/dev/urandom named as JSON Lines once ran for ever, and a pipe that sent a bad line
    failed only when its writer closed; a pipe that sent a wrong gzip header byte waited for
    the rest of the header; training, and the road of whole files, read on in a later file
    after an earlier one failed (a stalled pipe for ever); a later named pipe that no writer
    opened held every road's first error for ever, at one thread or at eight (its open waited
    for the writer, or the road of whole files read it before it looked at the UTF-8 of the
    file before it). Now each fails within a second, at one to sixteen threads."""
    prefix = "FileSource processing failed: "
    # Random bytes: the first line is almost always the error, but may be blank (skipped) or
    # start like JSON (another reason), about once in a hundred.
    device = r"ValueError: ({})random\.jsonl: line [0-9]+: .+"
    want = {
        "device": device.format(""),
        "device, training": device.format(prefix),
        "pipe": "ValueError: p.jsonl: line 2: not a JSON object",
        "pipe, training": f"ValueError: {prefix}t.jsonl: line 2: not a JSON object",
        "gzip pipe": "ValueError: p.jsonl.gz: line 2: not a JSON object",
        "gzip header": "OSError: h.jsonl.gz: invalid gzip header",
        "training, then a pipe": f"ValueError: {prefix}bad.jsonl.gz: line 2: not a JSON object",
        "whole files, then a pipe": "OSError: cut.txt.gz: unexpected end of file",
        "JSON Lines, then a FIFO": "ValueError: bad.jsonl: line 2: not a JSON object",
        ".gz, then a FIFO": "ValueError: bad.jsonl.gz: line 2: not a JSON object",
        "lines, then a FIFO": "OSError: cut.txt.gz: unexpected end of file",
        "whole files, then a FIFO": "OSError: cut.txt.gz: unexpected end of file",
        "invalid UTF-8, then a FIFO":
            "ValueError: bad.txt: invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 1000",
        "training, then a FIFO": f"ValueError: {prefix}bad.jsonl: line 2: not a JSON object",
    }
    want = {k: v if k.startswith("device") else re.escape(v) for k, v in want.items()}
    for threads in (1, 2, 8, 16):
        d = tmp_path / f"t{threads}"
        d.mkdir()
        (d / "random.jsonl").symlink_to("/dev/urandom")
        got = child(FAIL_FAST_CHILD, threads, d)
        assert got.keys() == want.keys(), threads
        wrong = {k: v[0] for k, v in got.items() if not re.fullmatch(want[k], v[0])}
        assert not wrong, (threads, wrong)
        # 0.08 s at most, quiet or beside four busy processes per CPU; a fault waits for ever
        # (the device) or the minute a pipe stays open, which the watchdog ends: a fixed limit.
        slow = {k: v[1] for k, v in got.items() if v[1] >= 1.0}
        assert not slow, (threads, slow)


# A process under an address-space limit that leaves `spare` MiB beyond Python, numpy and
# awkward (as `ulimit -v` on a shared cluster): the module is imported under it, and the
# call is made twice, its result reduced to a digest. NumPy and awkward are imported before
# the limit is set, or by the first call (then `spare` includes what they take).
POOL_LIMIT_CHILD = r"""
import hashlib, json, os, resource, sys, warnings
_, ranks, road, spare, data, imports = sys.argv
if imports == "before":
    import numpy, awkward
docs = [json.loads(line)["text"] for line in open(data + ".jsonl")] if road == "encode_batch" else None
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (int(spare) << 20), resource.RLIM_INFINITY))
import quorvelin_rs as q
tok = q.BPETokenizer.from_tiktoken(ranks)
def call():
    if road == "train_bpe":
        vocab, merges = q.train_bpe(data + ".txt", 600, ["<|endoftext|>"])
        return hashlib.sha256(repr(merges).encode()).hexdigest()
    if road == "encode_files":
        rows = tok.encode_files(q.JsonlFileSource([data + ".jsonl.gz"]))
    else:
        rows = tok.encode_batch(docs)
    import numpy as np
    digest = hashlib.sha256()
    for row in rows:
        digest.update(np.asarray(row, dtype=np.uint32).tobytes() + b"|")
    return digest.hexdigest()
out = []
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for _ in range(2):
        try:
            out.append(call())
        except (MemoryError, OSError) as e:
            out.append(f"{type(e).__name__}: {e}")
print(json.dumps({"results": out, "warnings": [str(w.message) for w in caught]}))
"""


@pytest.fixture(scope="module")
def pool_data(tmp_path_factory):
    """The same text as JSON Lines in a gzip of eight members (2 MiB of text each), as plain
    JSON Lines and as plain text; the digests of each road's result, made here at this
    process's own thread count (every thread count gives the same ids); and the MiB of
    address space that importing numpy and awkward takes on this machine (numpy's BLAS
    starts a thread per CPU)."""
    import numpy as np
    import quorvelin_rs as q
    lines = open(os.path.join(ROOT, "data", "sample.txt"), encoding="utf-8-sig").read().splitlines()
    paragraphs = [" ".join(lines[i:i + 6]) for i in range(0, len(lines), 6)]
    docs = [f"{k}: {p}" for k in range(32) for p in paragraphs]
    base = str(tmp_path_factory.mktemp("pool") / "text")
    jsonl = [(json.dumps({"text": d}) + "\n").encode() for d in docs]
    with open(base + ".jsonl", "wb") as f:
        f.writelines(jsonl)
    with open(base + ".jsonl.gz", "wb") as f:
        for m in range(8):
            f.write(gzip.compress(b"".join(jsonl[m::8])))
    with open(base + ".txt", "w", encoding="utf-8") as f:
        f.write("<|endoftext|>".join(docs))
    tok = q.BPETokenizer.from_tiktoken(RANKS)

    def digest(rows):
        h = hashlib.sha256()
        for row in rows:
            h.update(np.asarray(row, dtype=np.uint32).tobytes() + b"|")
        return h.hexdigest()

    gz_docs = [json.loads(line)["text"] for m in range(8) for line in jsonl[m::8]]
    want = {
        "encode_files": digest(tok.encode_batch(gz_docs)),
        "encode_batch": digest(tok.encode_batch(docs)),
        "train_bpe": hashlib.sha256(repr(q.train_bpe(base + ".txt", 600, ["<|endoftext|>"])[1]).encode()).hexdigest(),
    }
    size = "(int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE') >> 20)"
    imports = subprocess.run([sys.executable, "-c", f"import os; a = {size}; import numpy, awkward; print({size} - a)"],
                             capture_output=True, text=True, check=True)
    return base, want, int(imports.stdout)


# name: (road, MiB of address space to spare beyond Python, numpy and awkward, whether those
# two are imported before the limit or by the first call). Sixteen threads asked: each takes
# 68 MiB of address space (its stack and malloc arena), so oneTBB once started more than fit
# and ended the process ("pthread_create has failed"), or took the room the call then lacked
# (MemoryError, in every later call too). Now the pool has the threads that leave room for
# the work: 1 with 160 MiB to spare, 3 with 512, 6 with 768. A pool made before NumPy's
# import left too little room for it: its BLAS ended the process ("OpenBLAS error: Memory
# allocation still failed"), or a KeyboardInterrupt came out of the import.
POOL_LIMIT_CASES = {
    "encode_files, room for the call at one thread": ("encode_files", 160, "before"),
    "encode_files, room for a few threads": ("encode_files", 512, "before"),
    "encode_files, room for more threads": ("encode_files", 768, "before"),
    "encode_batch, room for a few threads": ("encode_batch", 512, "before"),
    "train_bpe, room for a few threads": ("train_bpe", 512, "before"),
    "encode_files, NumPy imported by the call": ("encode_files", 512, "by the call"),
}


@pytest.mark.parametrize("name", POOL_LIMIT_CASES)
def test_threads_that_cannot_start_under_an_address_limit(pool_data, name):
    road, spare, imports = POOL_LIMIT_CASES[name]
    base, want, import_mib = pool_data
    if imports != "before":
        spare += import_mib
    env = dict(os.environ, QUORVEL_NUM_THREADS="16")
    r = subprocess.run([sys.executable, "-c", POOL_LIMIT_CHILD, RANKS, road, str(spare), base, imports], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    # The call and a later one in the same process give the ids of a process without limits.
    assert out["results"] == [want[road]] * 2, out
    # Once, the pool tells how many threads it has.
    [warning] = out["warnings"]
    threads = re.fullmatch(r"quorvelin_rs: the worker pool has ([0-9]+) of the 16 threads asked: "
                           r"more would not leave room for the work under the address-space limit", warning)
    assert threads and 1 <= int(threads[1]) < 16, warning
