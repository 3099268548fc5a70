"""Bounds of file reading: peak memory, Ctrl-C on stalled pipes, time to a training error,
and Ctrl-C latency under contention, for one build of the module.

Every figure comes from a fresh child process (so its peak RSS and its signals are its own)
that imports the module from the directory given, so the same script measures two builds:

    .venv/bin/python bench/bench_bounds.py BUILD_DIR [--only memory,whole,pipes,training,contention]
        [--scale 1.0] [--dir TMP] [--json out.json] [--trials 10] [--limit-mib 4096] [--jobs 1]

Sections:
  memory      peak RSS (the child's VmHWM) of encode_files(TextFileSource([f], separator=b"\\n"))
              with r50k at QUORVEL_NUM_THREADS=1, 8, 16: (a) .zst files of 64, 768 and
              2,048 frames of 1 MiB, (b) 512 frames that each declare an 8 MiB window and
              no content size, (c) a .gz of 40 members 1 MiB apart that decode to 20 MiB
              each, read once, 8 and 16 times in one source. The 16-thread rows, and all of
              (b), run under RLIMIT_AS (--limit-mib); a row that fails under it runs again
              without it, for the peak it takes.
  whole       a 1.1 GB .gz that decodes to 6 bytes (a 1.1 GB comment in its header), read
              as one document and with separator=b"\\n", under RLIMIT_AS.
  pipes       a named pipe whose writer sends good data and then stalls (alive) for 30 s,
              or that no writer opens; SIGINT 1.5 s into the call; the time from the
              signal to KeyboardInterrupt, or "lost" when the call has not ended 5 s after it.
  training    train_bpe(JsonlFileSource([a, b]), 300, []) where a ends in a bad line and b
              is a large .jsonl.gz (or a stalled pipe, or a named pipe that no writer
              opens): the time to the error, capped at 10 s ("hung"); encode_files on the
              same for comparison.
  contention  SIGINT latency of encode_files on a 300 MB .jsonl.gz (one member) and on an
              8-frame .jsonl.zst (default thread count) while 0, 3 or 7 other threads of
              the process call, in a loop, encode_files on a 20 MB .jsonl (even ones) or
              encode_batch on 4,000 of its documents (odd ones); signal 0.3-1.0 s into the
              call (at most 0.8 of an uninterrupted call's length).

The frames and members of memory and whole are built to weigh on the reader, not on the
result: their content is mostly newlines (empty lines give no row), held in zstd raw blocks
and deflate stored blocks (a .gz member: its first MiB stored, the other 19 deflated), so a
frame or member is 1 MiB compressed while the ids stay a few MB. Compressed random text
would do as much for the reader but r50k gives about 4 MB of ids per MiB of it, which
would swamp the figures. The JSON Lines files are lines of the shared corpus (--corpus) or
generated words. Everything is seeded; files go to a temporary directory (or --dir) and are
deleted at the end. --scale shrinks sizes and counts (--scale 0.05 --jobs 4 runs in about
two minutes); the pipe and signal timings do not scale. Each row carries the 1-minute
load average when it started: the machine may be shared.
"""
import argparse
import base64
import concurrent.futures
import json
import os
import random
import resource
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1 << 20
SECTIONS = ("memory", "whole", "pipes", "training", "contention")

# ---------------------------------------------------------------------------------------
# The child: one measurement, reported as JSON lines on a descriptor of its own (train_bpe
# prints progress on standard output).

CHILD = r"""
import json, os, random, signal, subprocess, sys, threading, time
spec = json.loads(sys.argv[1])
sys.path.insert(0, spec["module"])
# A shell starts background jobs with SIGINT ignored, and children inherit that.
signal.signal(signal.SIGINT, signal.default_int_handler)
import quorvelin_rs as q
try:
    import awkward  # encode_files imports it anyway: count it in the baseline
except ImportError:
    pass

out = os.fdopen(spec["fd"], "w")
def say(**kw):
    out.write(json.dumps(kw) + "\n")
    out.flush()

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return None

def failure(e):
    text = str(e).replace("\n", " ")
    return f"{type(e).__name__}: {text[:150]}"

def source(s):
    if s["kind"] == "text":
        sep = None if s.get("sep") is None else bytes.fromhex(s["sep"])
        return q.TextFileSource(s["paths"], separator=sep)
    if s["kind"] == "jsonl":
        return q.JsonlFileSource(s["paths"])
    return s["paths"][0]  # a path given directly

tok = q.BPETokenizer.from_tiktoken(spec["ranks"])
def call(c):
    if c["fn"] == "encode_files":
        return lambda: len(tok.encode_files(source(c["source"])))
    return lambda: len(q.train_bpe(source(c["source"]), 300, [])[1])

# The timer is a process of its own: a thread of this one could not send the signal while
# a call holds the interpreter lock.
TIMER = '''
import os, signal, sys, time
for line in sys.stdin:
    time.sleep(max(0.0, float(line) - time.monotonic()))
    os.kill(int(sys.argv[1]), signal.SIGINT)
'''
def start_timer():
    return subprocess.Popen([sys.executable, "-c", TIMER, str(os.getpid())], stdin=subprocess.PIPE, text=True)

def arm(timer, deadline):
    timer.stdin.write(f"{deadline!r}\n")
    timer.stdin.flush()

def settle(deadline):
    # A signal due after the call ended is taken here, not in what follows.
    try:
        time.sleep(max(0.0, deadline - time.monotonic()) + 0.1)
    except KeyboardInterrupt:
        pass

def start_writer(w):
    if w is None:
        return None
    os.mkfifo(w["fifo"])
    if w["kind"] == "nobody":  # a named pipe that no writer opens
        return None
    return subprocess.Popen([sys.executable, "-c", spec["writer_code"], json.dumps(w)])

mode = spec["mode"]
if mode == "memory":
    fn = call(spec["call"])
    base = status("VmHWM")
    t0 = time.perf_counter()
    try:
        outcome = f"ok, {fn()} rows"
    except BaseException as e:
        outcome = failure(e)
    say(result=dict(outcome=outcome, seconds=time.perf_counter() - t0, peak_mib=status("VmHWM"),
                    base_mib=base, vm_peak_mib=status("VmPeak")))

elif mode in ("signal", "error"):
    # signal: SIGINT `after` s into the call, the lateness of KeyboardInterrupt.
    # error: the time until the call fails.
    fn = call(spec["call"])
    writers = [start_writer(w) for w in spec.get("writers", [])]
    timer = start_timer() if mode == "signal" else None
    start = time.monotonic()
    deadline = start + spec.get("after", 0.0)
    if timer:
        arm(timer, deadline)
    say(armed=deadline if timer else start)
    late = None
    try:
        outcome = f"returned, {fn()}"
    except KeyboardInterrupt:
        late = time.monotonic() - deadline
        outcome = "KeyboardInterrupt"
    except BaseException as e:
        outcome = failure(e)
    took = time.monotonic() - start
    if timer and late is None:
        settle(deadline)
    for w in writers:
        if w:
            w.kill()
    say(result=dict(outcome=outcome, late=late, took=took))

elif mode == "contention":
    path = spec["path"]
    fn = lambda: len(tok.encode_files(path))
    with open(spec["other"], "rb") as f:
        docs = [json.loads(line)["text"] for _, line in zip(range(4000), f)]
    stop = threading.Event()
    calls, errors = [0], []
    def loop(i):
        while not stop.is_set():
            try:
                if i % 2 == 0:
                    tok.encode_files(spec["other"])
                else:
                    tok.encode_batch(docs)
                calls[0] += 1
            except BaseException as e:
                errors.append(failure(e))
    others = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(spec["others"])]
    for t in others:
        t.start()
    fn()  # warm
    t0 = time.monotonic()
    fn()  # the length of an uninterrupted call under the same load
    took = time.monotonic() - t0
    lo, hi = min(0.3, 0.4 * took), min(1.0, 0.8 * took)
    timer = start_timer()
    rng = random.Random(spec["seed"])
    lates, missed = [], 0
    for _ in range(spec["trials"]):
        deadline = time.monotonic() + rng.uniform(lo, hi)
        arm(timer, deadline)
        try:
            fn()
            missed += 1  # ended before the signal
            settle(deadline)
        except KeyboardInterrupt:
            lates.append(time.monotonic() - deadline)
    stop.set()
    for t in others:
        t.join()
    say(result=dict(lates=lates, missed=missed, took=took, window=[lo, hi], other_calls=calls[0],
                    other_errors=errors[:3]))
"""

# A writer of a named pipe: good data, flushed, then alive and silent for `stall` s.
WRITER = r"""
import json, os, random, sys, time, zlib
w = json.loads(sys.argv[1])
rng = random.Random(w["seed"])
words = ["alpha", "beta", "gamma", "delta", "mars", "orbit", "crater", "dust", "valley", "ice"]
lines = [" ".join(rng.choice(words) for _ in range(rng.randint(5, 40))) for _ in range(3000)]
if w["kind"] == "jsonl":
    data = "".join(json.dumps({"text": t}) + "\n" for t in lines).encode()
else:
    data = "\n".join(lines).encode() + b"\n"
if w["compress"] == "gz":
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    data = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
elif w["compress"] == "zst":
    import zstandard
    c = zstandard.ZstdCompressor().compressobj()
    data = c.compress(data) + c.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
with open(w["fifo"], "wb") as f:
    f.write(data)
    f.flush()
    time.sleep(w["stall"])
"""


class Runner:
    def __init__(self, args):
        self.args = args
        self.module = os.path.abspath(args.module)

    def run(self, spec, threads=None, limit_mib=None, cap=None, budget=3600.0):
        """Runs one child; returns its result, or {"outcome": "lost"} when it has not
        reported `cap` s after it armed its measure (then the child's process group is killed)."""
        rfd, wfd = os.pipe()
        spec = dict(spec, module=self.module, ranks=self.args.ranks, fd=wfd, writer_code=WRITER)
        env = dict(os.environ)
        env.pop("QUORVEL_NUM_THREADS", None)
        if threads:
            env["QUORVEL_NUM_THREADS"] = str(threads)
        limit = None if limit_mib is None else limit_mib * MiB

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        load = os.getloadavg()[0]
        with tempfile.TemporaryFile() as err:
            p = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(spec)], stdin=subprocess.DEVNULL,
                                 stdout=err, stderr=err, env=env, pass_fds=(wfd,), preexec_fn=limit_memory if limit else None,
                                 start_new_session=True)
            os.close(wfd)
            buf, armed, result = b"", None, None
            end = time.monotonic() + budget
            while result is None:
                stop = end if armed is None else min(end, armed + cap)
                now = time.monotonic()
                if now >= stop:
                    break
                ready, _, _ = select.select([rfd], [], [], stop - now)
                if not ready:
                    continue
                chunk = os.read(rfd, 1 << 16)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    msg = json.loads(line)
                    if "armed" in msg:
                        armed = msg["armed"] if cap is not None else None
                    if "result" in msg:
                        result = msg["result"]
            os.close(rfd)
            if result is None and p.poll() is None:
                result = {"outcome": "lost" if armed is not None else "timed out"}
                kill_group(p)
            elif result is None:
                p.wait()
                err.seek(0)
                tail = err.read().decode(errors="replace").strip().splitlines()[-3:]
                result = {"outcome": f"died (exit {p.returncode}): " + " | ".join(tail)[:300]}
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            kill_group(p)
        result["load"] = load
        result["threads"] = threads
        result["limit_mib"] = limit_mib
        return result


def kill_group(p):
    # The child, its timer and its pipe writer: the process group made for this child.
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait()


# ---------------------------------------------------------------------------------------
# Files.

def mostly_newlines(size, rng, every=64 << 10):
    """`size` bytes of newlines with a 64-character line of random base64 every `every`
    bytes: few rows and few ids, whatever the size."""
    out = bytearray(b"\n" * size)
    for at in range(0, max(0, size - 80), every):
        out[at:at + 64] = base64.b64encode(rng.randbytes(48))
    return bytes(out)


ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
ZSTD_BLOCK = 128 << 10


def zstd_raw_frame(content, window_log=None):
    """A zstd frame of raw blocks: as long compressed as decoded. Without `window_log`, a
    single-segment frame stating its content size (as the zstd tool writes a small input);
    with it, a frame that declares that window and no content size."""
    if window_log is None:
        header = ZSTD_MAGIC + bytes([0xA0]) + struct.pack("<I", len(content))
    else:
        header = ZSTD_MAGIC + bytes([0x00, (window_log - 10) << 3])
    parts = [header]
    for at in range(0, len(content), ZSTD_BLOCK):
        piece = content[at:at + ZSTD_BLOCK]
        last = at + ZSTD_BLOCK >= len(content)
        parts.append(struct.pack("<I", (len(piece) << 3) | last)[:3] + piece)
    return b"".join(parts)


def gzip_member(stored, packed, comment=None):
    """A gzip member whose deflate stream holds `stored` in stored blocks (as long
    compressed as decoded) and then `packed`, compressed."""
    flags = 0x10 if comment is not None else 0
    out = [b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\x00\xff"]
    if comment is not None:
        out.append(comment + b"\0")
    for at in range(0, len(stored), 0xFFFF):
        piece = stored[at:at + 0xFFFF]
        out.append(b"\x00" + struct.pack("<HH", len(piece), len(piece) ^ 0xFFFF) + piece)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    out.append(c.compress(packed) + c.flush())
    crc = zlib.crc32(packed, zlib.crc32(stored))
    out.append(struct.pack("<II", crc, (len(stored) + len(packed)) & 0xFFFFFFFF))
    return b"".join(out)


def check_builders():
    """The hand-made frames and members decode, with python's readers, to what they hold."""
    import gzip
    rng = random.Random(0)
    content = mostly_newlines(300_000, rng, every=1000)
    try:
        import zstandard
        frame = zstd_raw_frame(content)
        assert zstandard.ZstdDecompressor().decompress(frame) == content
        framed = zstd_raw_frame(content, 23)
        params = zstandard.get_frame_parameters(framed)
        assert params.window_size == 8 * MiB and params.content_size == zstandard.CONTENTSIZE_UNKNOWN
        assert zstandard.ZstdDecompressor().decompressobj().decompress(framed) == content
    except ImportError:
        pass
    member = gzip_member(content[:150_000], content[150_000:])
    assert gzip.decompress(member + member) == content + content
    assert gzip.decompress(gzip_member(b"", b"hello\n", comment=b"x" * 1000)) == b"hello\n"


def write_repeated(path, unit, count):
    with open(path, "wb") as f:
        for _ in range(count):
            f.write(unit)
    return os.path.getsize(path)


def corpus_lines(corpus_dir, rng):
    """JSON Lines records (bytes, each ending in a newline) of the corpus's non-empty
    lines, shuffled; generated words when there is no corpus."""
    texts = []
    if corpus_dir and os.path.isdir(corpus_dir):
        for sub in ("en", "wikipedia_mars", "ja"):
            d = os.path.join(corpus_dir, sub)
            if not os.path.isdir(d):
                continue
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    texts += [t.strip() for t in f.read().decode("utf-8", "replace").splitlines() if t.strip()]
    if not texts:
        words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
                 for _ in range(20000)]
        texts = [" ".join(rng.choice(words) for _ in range(rng.randint(5, 80))) for _ in range(100000)]
    rng.shuffle(texts)
    return [(json.dumps({"text": t}, ensure_ascii=False) + "\n").encode() for t in texts]


def jsonl_bytes(lines, size, rng):
    """About `size` bytes of JSON Lines: passes over the lines, each pass in a new order."""
    out, total = [], 0
    order = list(lines)
    while total < size:
        rng.shuffle(order)
        for line in order:
            out.append(line)
            total += len(line)
            if total >= size:
                break
    return b"".join(out)


class Files:
    """Builds each file once, on first use, in `root`."""

    def __init__(self, root, args):
        self.root, self.args, self.made = root, args, {}
        self._lines = None

    def path(self, name):
        return os.path.join(self.root, name)

    def lines(self):
        if self._lines is None:
            self._lines = corpus_lines(self.args.corpus, random.Random(11))
        return self._lines

    def once(self, name, build):
        if name not in self.made:
            t0 = time.monotonic()
            path = self.path(name)
            build(path)
            self.made[name] = os.path.getsize(path)
            log(f"  made {name}: {self.made[name] / MiB:,.0f} MiB in {time.monotonic() - t0:.1f} s")
        return self.path(name)

    def zst_frames(self, frames):
        frame = zstd_raw_frame(mostly_newlines(MiB, random.Random(1)))
        return self.once(f"frames{frames}.zst", lambda p: write_repeated(p, frame, frames))

    def zst_windows(self, frames):
        frame = zstd_raw_frame(mostly_newlines(MiB, random.Random(2)), window_log=23)
        return self.once(f"windows{frames}.zst", lambda p: write_repeated(p, frame, frames))

    def gz_members(self, members):
        content = mostly_newlines(20 * MiB, random.Random(3))
        stored = MiB - 64 * 1024  # with the compressed rest, the member is about 1 MiB
        member = gzip_member(content[:stored], content[stored:])
        return self.once(f"members{members}.gz", lambda p: write_repeated(p, member, members))

    def gz_comment(self, size):
        def build(path):
            with open(path, "wb") as f:
                member = gzip_member(b"", b"hello\n", comment=b"")
                f.write(member[:10])  # the header up to the comment
                chunk = b"x" * (16 * MiB)
                left = size
                while left > 0:
                    f.write(chunk[:min(left, len(chunk))])
                    left -= len(chunk)
                f.write(member[10:])  # the comment's end, the body, the trailer
        return self.once(f"comment{size}.txt.gz", build)

    def jsonl_gz(self, name, size, seed):
        def build(path):
            data = jsonl_bytes(self.lines(), size, random.Random(seed))
            with open(path, "wb") as f:
                c = zlib.compressobj(1, zlib.DEFLATED, 31)
                for at in range(0, len(data), 64 * MiB):
                    f.write(c.compress(data[at:at + 64 * MiB]))
                f.write(c.flush())
        return self.once(name, build)

    def jsonl_zst(self, name, size, seed, frames):
        import zstandard

        def build(path):
            data = jsonl_bytes(self.lines(), size, random.Random(seed))
            cut = [0]
            for i in range(1, frames):  # frames end at line ends
                cut.append(data.index(b"\n", len(data) * i // frames) + 1)
            cut.append(len(data))
            cctx = zstandard.ZstdCompressor(level=3)
            with open(path, "wb") as f:
                for a, b in zip(cut, cut[1:]):
                    f.write(cctx.compress(data[a:b]))
        return self.once(name, build)

    def jsonl(self, name, size, seed):
        def build(path):
            with open(path, "wb") as f:
                f.write(jsonl_bytes(self.lines(), size, random.Random(seed)))
        return self.once(name, build)

    def bad_last_line(self):
        def build(path):
            data = jsonl_bytes(self.lines(), 64 * 1024, random.Random(5)) + b"this line is not JSON\n"
            with open(path, "wb") as f:
                f.write(gzip_bytes(data))
        return self.once("bad_last.jsonl.gz", build)


def gzip_bytes(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def scaled(n, scale, least=1):
    return max(least, int(round(n * scale)))


# ---------------------------------------------------------------------------------------
# Sections. Each returns rows (dicts) and prints them as they come.

def memory_rows(runner, files, args):
    rows = []
    threads = (1, 8, 16)

    def measure(case, path, repeat, thread_list, limited):
        for t in thread_list:
            spec = {"mode": "memory", "call": {"fn": "encode_files", "source": {
                "kind": "text", "paths": [path] * repeat, "sep": b"\n".hex()}}}
            limit = args.limit_mib if limited(t) else None
            r = runner.run(spec, threads=t, limit_mib=limit)
            rows.append(dict(r, case=case))
            show_memory(rows[-1])
            if limit is not None and not r["outcome"].startswith("ok"):
                # The peak it would take, without the limit.
                r = runner.run(spec, threads=t)
                rows.append(dict(r, case=case))
                show_memory(rows[-1])

    for frames in (64, 768, 2048):
        n = scaled(frames, args.scale, 2)
        path = files.zst_frames(n)
        measure(f"(a) .zst {n} frames of 1 MiB", path, 1, threads, lambda t: t == 16)
    n = scaled(512, args.scale, 2)
    path = files.zst_windows(n)
    measure(f"(b) .zst {n} frames, 8 MiB window, no size", path, 1, threads, lambda t: True)
    n = scaled(40, args.scale, 2)
    path = files.gz_members(n)
    for repeat in (1, 8, 16):
        measure(f"(c) .gz {n} members of 20 MiB x{repeat}", path, repeat, threads, lambda t: t == 16)
    return rows


def show_memory(r):
    limit = f"AS {r['limit_mib']} MiB" if r["limit_mib"] else "-"
    log(f"  {r['case']:<44} {r['threads']:>3} {limit:>12}  peak {r.get('peak_mib') or 0:>8,.0f} MiB"
        f"  base {r.get('base_mib') or 0:>5,.0f}  {r.get('seconds') or 0:>6.1f} s  load {r['load']:.1f}  "
        f"{r['outcome']}")


def whole_rows(runner, files, args):
    rows = []
    size = scaled(1_100_000_000, args.scale, MiB)
    path = files.gz_comment(size)
    for road, sep in (("whole file (no separator)", None), ('separator=b"\\n"', b"\n".hex())):
        for t in (1, 8):
            spec = {"mode": "memory", "call": {"fn": "encode_files", "source": {
                "kind": "text", "paths": [path], "sep": sep}}}
            r = runner.run(spec, threads=t, limit_mib=args.limit_mib)
            rows.append(dict(r, case=f"{size / 1e9:.2f} GB .gz of 6 bytes, {road}"))
            show_memory(rows[-1])
    return rows


PIPE_ROADS = [
    # name, call, file name, writer kind, compression
    ("encode_files JSON Lines, plain pipe", "encode_files", "jsonl", "stall.jsonl", "jsonl", "none"),
    ("encode_files JSON Lines, .gz pipe", "encode_files", "jsonl", "stall.jsonl.gz", "jsonl", "gz"),
    ("encode_files JSON Lines, .zst pipe", "encode_files", "jsonl", "stall.jsonl.zst", "jsonl", "zst"),
    ("encode_files whole file (no separator)", "encode_files", "text", "stall.txt", "text", "none"),
    ("train_bpe(JsonlFileSource([pipe]))", "train_bpe", "jsonl", "stall.jsonl", "jsonl", "none"),
    ("train_bpe(path), plain pipe", "train_bpe", "path", "stall.txt", "text", "none"),
    ("train_bpe(path), .gz pipe", "train_bpe", "path", "stall.txt.gz", "text", "gz"),
    ("encode_files JSON Lines, FIFO, no writer", "encode_files", "jsonl", "nobody.jsonl", "nobody", "none"),
    ("encode_files JSON Lines, .gz FIFO, no writer", "encode_files", "jsonl", "nobody.jsonl.gz", "nobody", "none"),
    ("encode_files whole file, FIFO, no writer", "encode_files", "text", "nobody.txt", "nobody", "none"),
    ("train_bpe(JsonlFileSource([fifo])), no writer", "train_bpe", "jsonl", "nobody.jsonl", "nobody", "none"),
    ("train_bpe(path), FIFO, no writer", "train_bpe", "path", "nobody.txt", "nobody", "none"),
]


def pipe_rows(runner, files, args):
    def one(case):
        i, (name, fn, kind, fname, wkind, comp), t = case
        fifo = files.path(f"{i}-{fname}")
        spec = {"mode": "signal", "after": 1.5,
                "call": {"fn": fn, "source": {"kind": kind, "paths": [fifo]}},
                "writers": [{"fifo": fifo, "kind": wkind, "compress": comp, "stall": 30.0, "seed": 9}]}
        r = runner.run(spec, threads=t, cap=1.5 + 5.0, budget=120)
        if os.path.exists(fifo):
            os.unlink(fifo)
        r = dict(r, case=name)
        show_signal(r)
        return r

    cases = [(i, road, t) for i, (road, t) in enumerate((road, t) for road in PIPE_ROADS for t in (1, 8))]
    # These children mostly wait on their pipes: --jobs runs several side by side.
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        return list(pool.map(one, cases))


def show_signal(r):
    late = f"{r['late']:.3f} s" if r.get("late") is not None else "-"
    log(f"  {r['case']:<44} {r['threads']:>3}  signal->end {late:>9}  load {r['load']:.1f}  {r['outcome']}")


def training_rows(runner, files, args):
    rows = []
    a = files.bad_last_line()
    b = files.jsonl_gz("large.jsonl.gz", scaled(230_000_000, args.scale, MiB), 6)
    for fn in ("train_bpe", "encode_files"):
        for b_kind in ("file", "stalled pipe", "FIFO, no writer"):
            for t in (1, 2, 8):
                writers = []
                path_b = b
                if b_kind != "file":
                    path_b = files.path(f"stall-{t}.jsonl.gz")
                    kind = "jsonl" if b_kind == "stalled pipe" else "nobody"
                    writers = [{"fifo": path_b, "kind": kind, "compress": "gz", "stall": 30.0, "seed": 9}]
                spec = {"mode": "error", "call": {"fn": fn, "source": {"kind": "jsonl", "paths": [a, path_b]}},
                        "writers": writers}
                r = runner.run(spec, threads=t, cap=10.0, budget=300)
                if writers and os.path.exists(path_b):
                    os.unlink(path_b)
                if r["outcome"] == "lost":
                    r["outcome"] = "hung (no end within 10 s)"
                rows.append(dict(r, case=f"{fn}, b = {b_kind}"))
                took = f"{r['took']:.2f} s" if r.get("took") is not None else "-"
                log(f"  {rows[-1]['case']:<44} {t:>3}  to error {took:>8}  load {r['load']:.1f}  {r['outcome']}")
    return rows


def contention_rows(runner, files, args):
    rows = []
    size = scaled(300_000_000, args.scale, MiB)
    gz = files.jsonl_gz("contention.jsonl.gz", size, 7)
    zst = files.jsonl_zst("contention.jsonl.zst", size, 7, 8)
    other = files.jsonl("other.jsonl", scaled(20_000_000, args.scale, MiB // 4), 8)
    for label, path in ((f"{size / 1e6:,.0f} MB .jsonl.gz, 1 member", gz),
                        (f"{size / 1e6:,.0f} MB .jsonl.zst, 8 frames", zst)):
        for others in (0, 3, 7):
            spec = {"mode": "contention", "path": path, "other": other, "others": others,
                    "trials": args.trials, "seed": 13 + others}
            r = runner.run(spec, threads=None, budget=1200)
            lates = r.get("lates") or []
            r.update(case=label, others=others,
                     median=statistics.median(lates) if lates else None, max=max(lates) if lates else None,
                     over=sum(x > 0.3 for x in lates))
            rows.append(r)
            show_contention(r)
    return rows


def show_contention(r):
    if r.get("lates") is None:
        log(f"  {r['case']:<34} others {r['others']}  load {r['load']:.1f}  {r['outcome']}")
        return
    med = f"{1000 * r['median']:.0f}" if r["median"] is not None else "-"
    mx = f"{1000 * r['max']:.0f}" if r["max"] is not None else "-"
    log(f"  {r['case']:<34} others {r['others']}  median {med:>5} ms  max {mx:>5} ms  "
        f">0.3 s: {r['over']}/{len(r['lates'])}  ended before signal: {r['missed']}  "
        f"call {r['took']:.2f} s  load {r['load']:.1f}")


def print_tables(results):
    print()
    print(f"module: {results['module']} ({results.get('commit') or 'no COMMIT file'}), scale {results['scale']}, "
          f"nproc {os.cpu_count()}")
    for section in SECTIONS:
        rows = results["sections"].get(section)
        if rows is None:
            continue
        print(f"\n## {section}  (load at start {results['load_at'][section]:.1f})")
        if section in ("memory", "whole"):
            print(f"| case | threads | RLIMIT_AS | peak RSS MiB | base MiB | s | load | outcome |")
            print("|---|--:|--:|--:|--:|--:|--:|---|")
            for r in rows:
                limit = f"{r['limit_mib']:,} MiB" if r["limit_mib"] else "-"
                peak = f"{r['peak_mib']:,.0f}" if r.get("peak_mib") else "-"
                base = f"{r['base_mib']:,.0f}" if r.get("base_mib") else "-"
                secs = f"{r['seconds']:.1f}" if r.get("seconds") is not None else "-"
                print(f"| {r['case']} | {r['threads']} | {limit} | {peak} | {base} | {secs} | {r['load']:.1f} "
                      f"| {r['outcome']} |")
        elif section == "pipes":
            print("| road | threads | signal -> end | load | outcome |")
            print("|---|--:|--:|--:|---|")
            for r in rows:
                late = f"{r['late']:.3f} s" if r.get("late") is not None else "lost" if r["outcome"] == "lost" else "-"
                print(f"| {r['case']} | {r['threads']} | {late} | {r['load']:.1f} | {r['outcome']} |")
            ended = sum(r.get("late") is not None for r in rows)
            print(f"\nended within 5 s of the signal: {ended} of {len(rows)}")
        elif section == "training":
            print("| call | threads | time to error | load | outcome |")
            print("|---|--:|--:|--:|---|")
            for r in rows:
                took = f"{r['took']:.2f} s" if r.get("took") is not None else "-"
                print(f"| {r['case']} | {r['threads']} | {took} | {r['load']:.1f} | {r['outcome']} |")
        else:
            print("| file | other threads | trials | median ms | max ms | over 0.3 s | ended before signal "
                  "| call s | load |")
            print("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
            for r in rows:
                if r.get("lates") is None:
                    print(f"| {r['case']} | {r['others']} | - | - | - | - | - | - | {r['load']:.1f} | "
                          f"{r['outcome']}")
                    continue
                med = f"{1000 * r['median']:.0f}" if r["median"] is not None else "-"
                mx = f"{1000 * r['max']:.0f}" if r["max"] is not None else "-"
                print(f"| {r['case']} | {r['others']} | {len(r['lates']) + r['missed']} | {med} | {mx} | "
                      f"{r['over']} | {r['missed']} | {r['took']:.2f} | {r['load']:.1f} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("module", nargs="?", help="directory holding the quorvelin_rs module to measure")
    ap.add_argument("--module", dest="module_flag", help="the same, as a flag")
    ap.add_argument("--only", default=",".join(SECTIONS), help="sections, comma-separated: " + ",".join(SECTIONS))
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies sizes and counts (not timings)")
    ap.add_argument("--dir", help="where to write the files (a temporary directory in it, deleted after)")
    ap.add_argument("--json", help="also write the rows as JSON to this file")
    ap.add_argument("--trials", type=int, default=10, help="signals per contention row")
    ap.add_argument("--jobs", type=int, default=1, help="pipe rows run side by side (they mostly wait)")
    ap.add_argument("--limit-mib", type=int, default=4096, help="RLIMIT_AS of the limited rows, in MiB")
    ap.add_argument("--ranks", default=os.path.join(ROOT, "data", "r50k_base.tiktoken"))
    default_corpus = os.path.join(os.environ["QUORVEL_TEST_DATA"], "corpus") if os.environ.get(
        "QUORVEL_TEST_DATA") else os.path.join(os.path.dirname(ROOT), "shared", "data", "corpus")
    ap.add_argument("--corpus", default=default_corpus, help="text for the JSON Lines files (else generated)")
    args = ap.parse_args()
    args.module = args.module_flag or args.module
    if not args.module or not os.path.isdir(args.module):
        ap.error("give the directory of the module to measure")
    only = [s.strip() for s in args.only.split(",") if s.strip()]
    for s in only:
        if s not in SECTIONS:
            ap.error(f"unknown section {s!r}")
    if not os.path.isdir(args.corpus):
        args.corpus = os.path.join(ROOT, "..", "shared", "data", "corpus")
    check_builders()

    runner = Runner(args)
    commit = None
    commit_file = os.path.join(args.module, "COMMIT")
    if os.path.exists(commit_file):
        with open(commit_file) as f:
            commit = f.read().strip()[:12]
    results = {"module": os.path.abspath(args.module), "commit": commit, "scale": args.scale,
               "sections": {}, "load_at": {}}
    root = tempfile.mkdtemp(prefix="bench_bounds-", dir=args.dir)
    files = Files(root, args)
    run = {"memory": memory_rows, "whole": whole_rows, "pipes": pipe_rows, "training": training_rows,
           "contention": contention_rows}
    try:
        for section in SECTIONS:
            if section not in only:
                continue
            results["load_at"][section] = os.getloadavg()[0]
            log(f"{section} (load {results['load_at'][section]:.1f})")
            results["sections"][section] = run[section](runner, files, args)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print_tables(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
