"""Reading input files on every road (encode_files of both tokenizer classes, train_bpe with
a path or a file source): a file that shrinks while it is read, damaged compressed files
and JSON Lines lines, and paths that are no regular file give the same result or the same
exception on every road, with any thread count, serially and in parallel."""
import gzip
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import quorvelin_rs as q

zstandard = pytest.importorskip("zstandard")

SP_MODEL = ("hf", "mistral-7b-v0.1", "tokenizer.json")


def sp_model_path():
    from conftest import data_dir
    base = data_dir()
    path = base.joinpath(*SP_MODEL) if base else None
    return str(path) if path and path.exists() else None


# ---- a file truncated while it is read ------------------------------------------------

TRUNCATE_SCRIPT = r"""
import os, sys, time
import quorvelin_rs as q
road, path, ranks, sp_model = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
line = b"The quick brown fox jumps over the lazy dog 0123456789, said nobody.\n"
content = line * (int(sys.argv[5]) // len(line))
tok = q.BPETokenizer.from_tiktoken(ranks)
sp = q.SentencePieceTokenizer.from_hf(sp_model) if road == "sp_encode_files" else None
calls = {
    "encode_files": lambda: tok.encode_files(path),
    "encode_files_serial": lambda: tok.encode_files(path, parallel=False),
    "encode_files_lines": lambda: tok.encode_files(q.TextFileSource([path], b"\n")),
    "encode_files_lines_serial": lambda: tok.encode_files(q.TextFileSource([path], b"\n"), parallel=False),
    "sp_encode_files": lambda: sp.encode_files(path),
    "train_bpe_path": lambda: q.train_bpe(path, 300, [], separator=b"\n"),
    "train_bpe_source": lambda: q.train_bpe(q.TextFileSource([path], b"\n"), 300, []),
}
for delay in (0.0, 0.002, 0.01, 0.03, 0.1):
    with open(path, "wb") as f:
        f.write(content)
    # Another process truncates: training holds the interpreter lock for the whole call.
    pid = os.fork()
    if pid == 0:
        time.sleep(delay)
        os.truncate(path, 0)
        os._exit(0)
    try:
        calls[road]()
        outcome = "ok"
    except OSError as e:
        outcome = f"OSError {e}"
    os.waitpid(pid, 0)
    print("outcome", delay, outcome)
"""

ROADS = ["encode_files", "encode_files_serial", "encode_files_lines", "encode_files_lines_serial", "sp_encode_files",
         "train_bpe_path", "train_bpe_source"]


@pytest.mark.parametrize("road", ROADS)
def test_file_truncated_while_read_is_no_signal(road, tmp_path, small_rank_file):
    """Plain files were mapped: a truncation under the call killed the process with SIGBUS.
    Now the call returns (on the bytes it read) or raises OSError."""
    sp_model = sp_model_path() or ""
    if road == "sp_encode_files" and not sp_model:
        pytest.skip("the SentencePiece model of the shared data is missing")
    size = 48 << 20
    r = subprocess.run([sys.executable, "-c", TRUNCATE_SCRIPT, road, str(tmp_path / "big.txt"),
                        str(small_rank_file), sp_model, str(size)],
                       env=dict(os.environ, QUORVEL_NUM_THREADS="4"), capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    assert len([line for line in r.stdout.splitlines() if line.startswith("outcome ")]) == 5


def test_whole_file_read_in_pieces(small_tokenizer, tmp_path):
    """A file large enough to be read in parallel pieces gives its exact bytes."""
    line = bytes(range(32, 127)) + b"\n"
    content = line * ((70 << 20) // len(line)) + b"tail without newline"
    path = tmp_path / "big.txt"
    path.write_bytes(content)
    sep = b"\n"
    rows = small_tokenizer.encode_files(q.TextFileSource([path], sep))
    assert len(rows) == content.count(sep) + 1
    assert list(rows[-1]) == list(small_tokenizer.encode("tail without newline"))
    assert list(rows[0]) == list(small_tokenizer.encode(line[:-1].decode()))


# ---- damaged files: the same error on every road, thread count and mode ------------

FAULT_SCRIPT = r"""
import json, sys
import quorvelin_rs as q
cases, ranks, sp_model = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
tok = q.BPETokenizer.from_tiktoken(ranks)
sp = q.SentencePieceTokenizer.from_hf(sp_model) if sp_model else None
out = []
for road, fmt, paths in cases:
    source = q.JsonlFileSource(paths) if fmt == "jsonl" else q.TextFileSource(paths, b"\n")
    calls = {
        "encode_files": lambda: tok.encode_files(source),
        "encode_files_serial": lambda: tok.encode_files(source, parallel=False),
        "sp_encode_files": lambda: sp.encode_files(source),
        "sp_encode_files_serial": lambda: sp.encode_files(source, parallel=False),
        "train_bpe": lambda: q.train_bpe(source, 300, []),
    }
    if calls.get(road) is None or (road.startswith("sp_") and sp is None):
        out.append(None)
        continue
    try:
        calls[road]()
        out.append(["ok", ""])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
"""

GOOD_LINES = [json.dumps({"text": f"document number {i} of the file"}) for i in range(30000)]
GOOD_TEXT = "".join(f"document number {i} of the file\n" for i in range(30000)).encode()


def jsonl_with(bad, at=20001):
    """Good lines with `bad` at line `at` (1-based) and a different bad line later, so the
    first one must be reported whichever part of the file a thread reads."""
    lines = GOOD_LINES[: at - 1] + [bad] + GOOD_LINES[at - 1:] + ["not json at all"] + GOOD_LINES[:50]
    return ("\n".join(lines) + "\n").encode()


def zstd(data):
    return zstandard.ZstdCompressor().compress(data)


def bad_crc_gzip(data):
    z = bytearray(gzip.compress(data))
    z[-8] ^= 0xFF
    return bytes(z)


# (name, file name, bytes, format, exception, reason): the message of encode_files is
# "{path}: {reason}"; train_bpe's is "FileSource processing failed: " and the same.
LINE = "line 20001: "
FAULTS = [
    ("gz truncated", "a.txt.gz", gzip.compress(GOOD_TEXT)[:-12], "text", "OSError", "unexpected end of file"),
    ("gz cut in deflate", "a.txt.gz", gzip.compress(GOOD_TEXT)[:5000], "text", "OSError",
     "unexpected end of file"),
    ("not gzip", "a.txt.gz", GOOD_TEXT, "text", "OSError", "invalid gzip header"),
    ("gz bad checksum", "a.txt.gz", bad_crc_gzip(GOOD_TEXT), "text", "OSError",
     "corrupt gzip stream does not have a matching checksum"),
    ("gz with garbage after", "a.txt.gz", gzip.compress(GOOD_TEXT) + b"garbage!!!!", "text", "OSError",
     "invalid gzip header"),
    ("zst truncated", "a.txt.zst", zstd(GOOD_TEXT)[:-100], "text", "OSError", "incomplete frame"),
    ("zst corrupt", "a.txt.zst", zstd(GOOD_TEXT)[:20] + b"\xff" * 200, "text", "OSError", None),
    ("jsonl gz truncated", "a.jsonl.gz", gzip.compress(("\n".join(GOOD_LINES) + "\n").encode())[:-12], "jsonl",
     "OSError", "unexpected end of file"),
    ("not json", "a.jsonl", jsonl_with("{oops"), "jsonl", "ValueError", LINE + "invalid JSON: "),
    ("not an object", "a.jsonl", jsonl_with('["text"]'), "jsonl", "ValueError", LINE + "not a JSON object"),
    ("missing field", "a.jsonl", jsonl_with('{"other": "x"}'), "jsonl", "ValueError",
     LINE + 'missing field "text"'),
    ("not a string", "a.jsonl", jsonl_with('{"text": 5}'), "jsonl", "ValueError",
     LINE + 'field "text" is not a string'),
    ("second object", "a.jsonl", jsonl_with('{"text":"a"}{"text":"b"}'), "jsonl", "ValueError",
     LINE + "invalid JSON: JSON has non-whitespace trailing characters after the value at column 13"),
    ("junk after object", "a.jsonl", jsonl_with('{"text":"a"} x'), "jsonl", "ValueError",
     LINE + "invalid JSON: JSON has non-whitespace trailing characters after the value"),
    ("bad member after field", "a.jsonl", jsonl_with('{"text":"a", "n": tru}'), "jsonl", "ValueError",
     LINE + "invalid JSON: "),
    ("not json, gz", "a.jsonl.gz", gzip.compress(jsonl_with("{oops")), "jsonl", "ValueError",
     LINE + "invalid JSON: "),
    ("second object, zst", "a.jsonl.zst", zstd(jsonl_with('{"text":"a"} {"text":"b"}')), "jsonl", "ValueError",
     LINE + "invalid JSON: JSON has non-whitespace trailing characters after the value at column 14"),
]
FAULT_ROADS = ["encode_files", "encode_files_serial", "sp_encode_files", "sp_encode_files_serial", "train_bpe"]


@pytest.fixture(scope="module")
def fault_outcomes(tmp_path_factory, small_rank_file):
    """{threads: [(exception, message) per (fault, road)]} from one process per thread count."""
    d = tmp_path_factory.mktemp("faults")
    cases = []
    for k, (_, name, content, fmt, _, _) in enumerate(FAULTS):
        good = d / f"{k}-good.txt"  # a good file before the damaged one: its counts do not hide the fault
        good.write_bytes(GOOD_TEXT if fmt == "text" else "\n".join(GOOD_LINES[:100]).encode())
        path = d / f"{k}-{name}"
        path.write_bytes(content)
        for road in FAULT_ROADS:
            cases.append([road, fmt, [str(good), str(path)]])
    sp_model = sp_model_path() or ""
    outcomes = {}
    for threads in ("1", "8"):
        r = subprocess.run([sys.executable, "-c", FAULT_SCRIPT, json.dumps(cases), str(small_rank_file), sp_model],
                           env=dict(os.environ, QUORVEL_NUM_THREADS=threads), capture_output=True, text=True,
                           timeout=600)
        assert r.returncode == 0, r.stderr[-3000:]
        outcomes[threads] = json.loads(r.stdout.splitlines()[-1])
    return cases, outcomes


@pytest.mark.parametrize("fault", range(len(FAULTS)), ids=[f[0] for f in FAULTS])
def test_damaged_files_fail_alike_on_every_road(fault, fault_outcomes):
    cases, outcomes = fault_outcomes
    _, _, _, _, exception, reason = FAULTS[fault]
    for i, (road, _, paths) in enumerate(cases):
        if not paths[1].split("/")[-1].startswith(f"{fault}-"):
            continue
        one, many = outcomes["1"][i], outcomes["8"][i]
        if one is None:
            continue  # the SentencePiece model is missing
        assert one == many, (road, one, many)
        prefix = "FileSource processing failed: " if road == "train_bpe" else ""
        kind, message = one
        assert kind == exception, (road, one)
        assert message.startswith(f"{prefix}{paths[1]}: {reason or ''}"), (road, message)


# ---- paths that are no regular file ------------------------------------------------------

def test_directories_and_special_files(small_tokenizer, tmp_path):
    """A directory fails as reading it does ("Is a directory"), on every road and for a
    compressed name too; /dev/null reads as an empty file and a /proc file as its text."""
    d = tmp_path / "dir.txt"
    d.mkdir()
    dgz = tmp_path / "dir.txt.gz"
    dgz.mkdir()
    isdir = "Is a directory (os error 21)"
    for path in (d, dgz):
        for source in (str(path), q.TextFileSource([str(path)], b"\n"), q.JsonlFileSource([str(path)])):
            for parallel in (True, False):
                with pytest.raises(OSError, match=None) as e:
                    small_tokenizer.encode_files(source, parallel=parallel)
                assert str(e.value) == f"{path}: {isdir}"
        with pytest.raises(OSError) as e:
            q.train_bpe(q.TextFileSource([str(path)]), 300, [])
        assert str(e.value) == f"FileSource processing failed: {path}: {isdir}"
    with pytest.raises(OSError) as e:
        q.train_bpe(str(d), 300, [])
    assert str(e.value) == f"Failed to open file {d}: {isdir}"

    assert [list(r) for r in small_tokenizer.encode_files("/dev/null")] == [[]]
    for source in (q.TextFileSource(["/dev/null"], b"\n"), q.JsonlFileSource(["/dev/null"])):
        assert len(small_tokenizer.encode_files(source)) == 0
    assert q.train_bpe("/dev/null", 300, []) == ({i: bytes([i]) for i in range(256)}, [])
    version = open("/proc/version", "rb").read()
    assert version
    assert [list(r) for r in small_tokenizer.encode_files("/proc/version")] == [
        list(small_tokenizer.encode(version.decode()))]
    assert q.train_bpe(q.TextFileSource(["/proc/version"]), 260, []) == q.train_bpe(version, 260, [])
    lines = [line for line in version.decode().split("\n") if line]
    for parallel in (True, False):
        rows = small_tokenizer.encode_files(q.TextFileSource(["/proc/version"], b"\n"), parallel=parallel)
        assert [list(r) for r in rows] == [list(small_tokenizer.encode(line)) for line in lines]


@pytest.mark.parametrize("source", ["text", "lines", "jsonl"])
def test_pipes_are_read_to_their_end(small_tokenizer, tmp_path, source):
    """A named pipe gives what its writer wrote, in several reads, on the whole-file road and
    on the road that reads files in pieces."""
    docs = [f"document {i} through a pipe" for i in range(60000)]
    if source == "jsonl":
        data = "".join(json.dumps({"text": d}) + "\n" for d in docs).encode()
    else:
        data = "".join(d + "\n" for d in docs).encode()
    want = [list(small_tokenizer.encode(d)) for d in docs]
    if source == "text":
        want = [list(small_tokenizer.encode(data.decode()))]
    fifo = tmp_path / "pipe.jsonl"
    for parallel in (True, False):
        os.mkfifo(fifo)
        writer = threading.Thread(target=fifo.write_bytes, args=(data,))
        writer.start()
        src = {"text": q.TextFileSource([str(fifo)]), "lines": q.TextFileSource([str(fifo)], b"\n"),
               "jsonl": q.JsonlFileSource([str(fifo)])}[source]
        try:
            rows = small_tokenizer.encode_files(src, parallel=parallel)
        finally:
            writer.join()
            fifo.unlink()
        assert [list(r) for r in rows] == want


LATE_ROADS = {
    # name of the pipe: the call on a path
    "late.txt": lambda tok, p: tok.encode_files(q.TextFileSource([p])),
    "late-lines.txt": lambda tok, p: tok.encode_files(q.TextFileSource([p], b"\n")),
    "late.jsonl": lambda tok, p: tok.encode_files(q.JsonlFileSource([p])),
    "late.jsonl.gz": lambda tok, p: tok.encode_files(q.JsonlFileSource([p])),
    "late.jsonl.zst": lambda tok, p: tok.encode_files(q.JsonlFileSource([p])),
    "late-training.txt": lambda tok, p: q.train_bpe(p, 300, []),
    "late-training.jsonl": lambda tok, p: q.train_bpe(q.JsonlFileSource([p]), 300, []),
}


def _write_late(fifo, data):
    """Writes `data` into the named pipe 0.2 s from now, once a reader has it open: a reader
    that left at once (having read an end-of-file) fails the test instead of leaving the
    writer waiting for ever."""
    time.sleep(0.2)
    deadline = time.monotonic() + 10
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            if time.monotonic() > deadline:
                return
            time.sleep(0.01)
    os.set_blocking(fd, True)
    with open(fd, "wb") as f:
        for at in range(0, len(data), 50000):
            f.write(data[at:at + 50000])
            f.flush()


def _read_with_late_writer(fifo, data, read):
    """What `read` gives from the named pipe `fifo`, made here, whose writer comes late."""
    os.mkfifo(fifo)
    writer = threading.Thread(target=_write_late, args=(fifo, data))
    writer.start()
    try:
        return read()
    finally:
        writer.join()


@pytest.mark.parametrize("name", LATE_ROADS)
@pytest.mark.parametrize("sends", ["documents", "nothing"])
def test_a_pipe_whose_writer_comes_late_gives_what_it_sends(small_tokenizer, tmp_path, name, sends):
    """A named pipe is opened before its writer comes (the open must not wait where Ctrl-C
    cannot reach it), and reads end-of-file until then: every road still gets every byte the
    writer sends after a while, or nothing from one that opens and closes at once, as from a
    regular file of the same bytes."""
    docs = [f"document {i} sent late" for i in range(20000)] if sends == "documents" else []
    text = "".join((json.dumps({"text": d}) if ".jsonl" in name else d) + "\n" for d in docs).encode()
    data = gzip.compress(text) if name.endswith(".gz") else text
    if name.endswith(".zst"):
        data = zstandard.ZstdCompressor().compress(text)
    regular = tmp_path / ("regular-" + name)
    regular.write_bytes(data)
    call = LATE_ROADS[name]
    want = call(small_tokenizer, str(regular))
    fifo = tmp_path / name
    got = _read_with_late_writer(fifo, data, lambda: call(small_tokenizer, str(fifo)))
    if isinstance(want, tuple):  # training: the vocabulary and merges
        assert got == want
    else:
        assert [list(r) for r in got] == [list(r) for r in want]


def test_a_rank_file_from_a_pipe_whose_writer_comes_late(tmp_path):
    """A rank file read from a named pipe whose writer comes late: the load waits for its
    bytes (where Ctrl-C reaches it) and gives the tokenizer of the regular file."""
    ranks = os.path.join(os.path.dirname(__file__), "..", "..", "data", "r50k_base.tiktoken")
    with open(ranks, "rb") as f:
        data = f.read()
    fifo = tmp_path / "late.tiktoken"
    got = _read_with_late_writer(fifo, data, lambda: q.BPETokenizer.from_tiktoken(str(fifo)))
    want = q.BPETokenizer.from_tiktoken(ranks)
    assert (got.vocab, got.merges) == (want.vocab, want.merges)
