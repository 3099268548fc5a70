"""What the file roads hold, and how soon they fail, whatever the thread count: memory
follows the pieces in flight, not the size of a file, of a gzip member, or a size that a
file states, so a file read at one thread is read at eight under the same limits; a
malformed line or gzip header fails the call as soon as it is read, on a device or on a
pipe that sends nothing more too."""
import gzip
import json
import os
import re
import subprocess
import sys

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
hooks._debug_piece_bytes(int(sys.argv[2]))
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
rows = tok.encode_files(q.TextFileSource([sys.argv[3]], separator=b"\n"))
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
    one = child(MEMORY_CHILD, 1, PIECE_BYTES, large_gz[name])
    eight = child(MEMORY_CHILD, 8, PIECE_BYTES, large_gz[name])
    assert one["rows"] == eight["rows"] and len(one["rows"]) >= 1
    assert eight["peak"] - one["peak"] < 48 << 20, (one["peak"] >> 20, eight["peak"] >> 20)


ADDRESS_LIMIT_CHILD = r"""
import json, os, resource, sys
import quorvelin_rs as q, _quorvel_testing as hooks
hooks._debug_piece_bytes(int(sys.argv[2]))
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
tok.encode_files(q.TextFileSource([sys.argv[3]], separator=b"\n"))  # the pool and its arenas exist
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
out = []
for parallel in (False, True):
    try:
        out.append(len(tok.encode_files(q.TextFileSource([sys.argv[4]], separator=b"\n"), parallel=parallel)))
    except Exception as e:
        out.append(f"{type(e).__name__} {e}")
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
        assert child(ADDRESS_LIMIT_CHILD, threads, PIECE_BYTES, small, crafted) == [101, 101], threads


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
    after an earlier one failed (a stalled pipe for ever). Now each fails within a second, at
    one thread and at eight."""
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
    }
    want = {k: v if k.startswith("device") else re.escape(v) for k, v in want.items()}
    for threads in (1, 8):
        d = tmp_path / f"t{threads}"
        d.mkdir()
        (d / "random.jsonl").symlink_to("/dev/urandom")
        got = child(FAIL_FAST_CHILD, threads, d)
        assert got.keys() == want.keys(), threads
        wrong = {k: v[0] for k, v in got.items() if not re.fullmatch(want[k], v[0])}
        assert not wrong, (threads, wrong)
        slow = {k: v[1] for k, v in got.items() if v[1] >= 1.0}
        assert not slow, (threads, slow)
