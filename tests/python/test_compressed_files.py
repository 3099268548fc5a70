"""JSON Lines and separated text read in pieces while the pool encodes: plain files and
every layout of members and frames give the rows of the documents, serially and in parallel,
on 1 and 8 threads and for both tokenizer classes; the file roads keep their error texts;
zero bytes after the last gzip member are padding."""
import gzip
import hashlib
import json
import os
import subprocess
import sys
import zlib

import pytest

import quorvelin_rs as q

ak = pytest.importorskip("awkward")
zstd = pytest.importorskip("zstandard")

SEPARATOR = b"\n<doc>\n"
PIECE_BYTES = 16384  # small pieces, and runs of frames of 4 KiB compressed


@pytest.fixture(scope="module", autouse=True)
def small_pieces(hooks):
    """Pieces (and runs of zstd frames) small enough that these files cross many of them."""
    before = hooks._debug_piece_bytes(PIECE_BYTES)
    yield
    hooks._debug_piece_bytes(before)


@pytest.fixture(scope="module")
def documents(data):
    """About 2.5 MB of mixed-script documents: several zstd pieces and several chunks."""
    text = b"".join((data / "corpus" / p).read_bytes() for p in
                    ["en/big.txt", "ja/wagahaiwa_nekodearu.txt", "wikipedia_mars/russian.utf8.txt"])
    text = text[:2_500_000].decode("utf-8", "ignore")
    docs, at = [], 0
    while at < len(text):
        n = 200 + (at * 7919) % 9000
        docs.append(text[at:at + n])
        at += n
    return docs


def plain_bytes(documents, kind):
    if kind == "jsonl":
        # Escapes and non-ASCII both ways, and a blank line, so the workers unescape.
        lines = [json.dumps({"id": i, "text": d}, ensure_ascii=i % 2 == 0) for i, d in enumerate(documents)]
        lines.insert(5, "   ")
        return ("\n".join(lines) + "\n").encode()
    return SEPARATOR.join(d.encode() for d in documents)


def cuts(data, parts):
    """`data` cut into `parts` pieces at offsets that fall inside lines."""
    step = len(data) // parts
    offsets = [0]
    for k in range(1, parts):
        o = k * step + 13
        while data[o - 1:o] == b"\n":
            o += 1
        offsets.append(o)
    offsets.append(len(data))
    return [data[a:b] for a, b in zip(offsets, offsets[1:])]


def gz(data):
    return gzip.compress(data, mtime=0)


def zst(data):
    return zstd.ZstdCompressor().compress(data)


def zst_sizeless(data):
    """A frame whose header has no content size (as a streaming writer makes), checksummed."""
    return zstd.ZstdCompressor(write_content_size=False, write_checksum=True).compress(data)


def skippable(payload):
    return b"\x50\x2a\x4d\x18" + len(payload).to_bytes(4, "little") + payload


LAYOUTS = {
    "plain": lambda d: d,
    "gz one member": lambda d: gz(d),
    "gz members inside lines": lambda d: b"".join(gz(p) for p in cuts(d, 5)),
    "gz empty members": lambda d: gz(b"") + b"".join(gz(p) + gz(b"") for p in cuts(d, 2)),
    "gz zero padding": lambda d: gz(d) + bytes(4096),
    "zst one frame": lambda d: zst(d),
    "zst frames inside lines": lambda d: b"".join(zst(p) for p in cuts(d, 5)),
    "zst many small frames": lambda d: b"".join(zst(p) for p in cuts(d, 300)),
    "zst empty frames": lambda d: zst(b"") + b"".join(zst(p) + zst(b"") for p in cuts(d, 4)),
    "zst frames without content size": lambda d: b"".join(zst_sizeless(p) for p in cuts(d, 40)),
    "zst skippable frames": lambda d: b"".join(skippable(b"x" * 9) + zst(p) for p in cuts(d, 40)) + skippable(b""),
}
SUFFIX = {"pl": "", "gz": ".gz", "zs": ".zst"}


def source_of(path, kind):
    return q.JsonlFileSource([path]) if kind == "jsonl" else q.TextFileSource([path], separator=SEPARATOR)


@pytest.fixture(scope="module")
def files(documents, tmp_path_factory):
    """{(kind, layout): path}, with the plain files under layout None."""
    tmp = tmp_path_factory.mktemp("compressed")
    out = {}
    for kind in ("jsonl", "text"):
        data = plain_bytes(documents, kind)
        out[(kind, None)] = tmp / f"plain.{kind}"
        out[(kind, None)].write_bytes(data)
        for n, (layout, make) in enumerate(LAYOUTS.items()):
            path = tmp / f"f{n}.{kind}{SUFFIX[layout[:2]]}"
            path.write_bytes(make(data))
            out[(kind, layout)] = path
    return out


@pytest.fixture(scope="module")
def sp(data):
    return q.SentencePieceTokenizer.from_hf(data / "hf" / "mistral-7b-v0.1" / "tokenizer.json")


def digest(result):
    flat = ak.to_numpy(ak.flatten(result)).astype("uint32")
    counts = ak.to_numpy(ak.num(result)).astype("uint64")
    return hashlib.sha256(flat.tobytes() + b"|" + counts.tobytes()).hexdigest()


@pytest.mark.parametrize("kind", ["jsonl", "text"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("model", ["tok", "sp"])
def test_compressed_equals_plain(request, documents, files, kind, layout, model):
    """Plain files are read in pieces too: the reference is the documents encoded as a batch."""
    tokenizer = request.getfixturevalue(model)
    plain = tokenizer.encode_files(source_of(files[(kind, None)], kind), parallel=False)
    want = digest(tokenizer.encode_batch(documents, parallel=False))
    assert digest(plain) == want
    assert len(plain) > 200
    for parallel in (True, False):
        assert digest(tokenizer.encode_files(source_of(files[(kind, layout)], kind), parallel=parallel)) == want


THREADS_SCRIPT = """
import hashlib, json, sys
import awkward as ak, quorvelin_rs as q, _quorvel_testing
_quorvel_testing._debug_piece_bytes(int(sys.argv[4]))
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
sp = q.SentencePieceTokenizer.from_hf(sys.argv[2])
out = {}
for path, kind, sep in json.loads(sys.argv[3]):
    src = q.JsonlFileSource([path]) if kind == "jsonl" else q.TextFileSource([path], separator=sep.encode())
    for name, t in (("tok", tok), ("sp", sp)):
        r = t.encode_files(src)
        flat = ak.to_numpy(ak.flatten(r)).astype("uint32")
        counts = ak.to_numpy(ak.num(r)).astype("uint64")
        out[f"{name} {path}"] = hashlib.sha256(flat.tobytes() + b"|" + counts.tobytes()).hexdigest()
print(json.dumps(out))
"""


def test_one_and_eight_threads(data, files, tok, sp):
    """Pools of one and of eight threads give the rows of the serial road (eight threads decode
    the members of a .gz file side by side)."""
    picked = [(str(p), kind, SEPARATOR.decode()) for (kind, layout), p in files.items()
              if layout in ("plain", "gz one member", "gz members inside lines", "zst one frame",
                            "zst frames inside lines", "zst many small frames")]
    want = {}
    for path, kind, _ in picked:
        want[f"tok {path}"] = digest(tok.encode_files(source_of(path, kind), parallel=False))
        want[f"sp {path}"] = digest(sp.encode_files(source_of(path, kind), parallel=False))
    for threads in ("1", "8"):
        env = dict(os.environ, QUORVEL_NUM_THREADS=threads)
        r = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(data / "tiktoken" / "r50k_base.tiktoken"),
                            str(data / "hf" / "mistral-7b-v0.1" / "tokenizer.json"), json.dumps(picked),
                            str(PIECE_BYTES)],
                           env=env, capture_output=True, text=True, check=True)
        assert json.loads(r.stdout) == want, threads


def raises_same(call_pairs, exc):
    messages = []
    for call in call_pairs:
        with pytest.raises(exc) as info:
            call()
        messages.append(str(info.value))
    return messages


ONE_MEMBER = gz(b'{"text": "alpha"}\n{"text": "beta"}\n')
CORRUPT = bytearray(gz(b'{"text": "some text"}\n' * 2000))
CORRUPT[10] |= 0x06  # the first deflate block gets the reserved block type
BAD_CRC = bytearray(ONE_MEMBER)
BAD_CRC[-8] ^= 0xFF
BAD_LENGTH = bytearray(ONE_MEMBER)
BAD_LENGTH[-1] ^= 0x01
FRAME = zst("".join(f'{{"text": "gamma {i}"}}\n' for i in range(5000)).encode())
CHECKED = zst_sizeless("".join(f'{{"text": "delta {i}"}}\n' for i in range(5000)).encode())
BAD_CHECKSUM = bytearray(CHECKED)
BAD_CHECKSUM[-1] ^= 0xFF
CORRUPT_BLOCK = bytearray(CHECKED)
CORRUPT_BLOCK[len(CHECKED) // 2] ^= 0x55

OPEN_ERRORS = [
    ("gz", ONE_MEMBER[:-12], "unexpected end of file"),
    ("gz", ONE_MEMBER[:-4], "unexpected end of file"),
    ("gz", ONE_MEMBER + ONE_MEMBER[:20], "unexpected end of file"),
    ("gz", bytes(CORRUPT), "corrupt deflate stream"),
    ("gz", bytes(BAD_CRC), "corrupt gzip stream does not have a matching checksum"),
    ("gz", bytes(BAD_LENGTH), "corrupt gzip stream does not have a matching checksum"),
    ("gz", b'{"text": "not gzip"}\n', "invalid gzip header"),
    ("gz", b"", "invalid gzip header"),
    ("gz", ONE_MEMBER + b"x", "invalid gzip header"),
    ("gz", ONE_MEMBER + bytes(100) + b"\x01", "invalid gzip header"),
    ("gz", bytes(64), "invalid gzip header"),
    # A fixed-code block with length code 286, which zlib refuses (and libdeflate would read).
    ("gz", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x1c\x03\x00" + bytes(8), "corrupt deflate stream"),
    ("zst", FRAME[:len(FRAME) // 2], "incomplete frame"),
    ("zst", b"", "incomplete frame"),
    ("zst", b"\x28\xb5\x2f\xfd" + b"\xff" * 40, None),
    # A fault in a frame after several runs of good ones, with good frames after it.
    ("zst", FRAME * 4 + bytes(BAD_CHECKSUM) + FRAME * 4, "Restored data doesn't match checksum"),
    ("zst", FRAME * 4 + bytes(CORRUPT_BLOCK) + FRAME * 4, None),
    ("zst", FRAME * 4 + FRAME[:len(FRAME) // 2] + FRAME * 4, None),
    ("zst", FRAME * 4 + b"not a frame" + FRAME, "Unknown frame descriptor"),
    ("zst", FRAME * 4 + skippable(b"12345")[:-2], None),
]


@pytest.mark.parametrize("ext, content, text", OPEN_ERRORS, ids=range(len(OPEN_ERRORS)))
def test_decompression_errors_on_every_road(tmp_path, tok, sp, ext, content, text):
    """The pieces road (JSON Lines, separated text) fails with the text of the stream road
    (a whole text file) on the same bytes, serially and in parallel, for both classes."""
    whole = tmp_path / f"w.txt.{ext}"
    jsonl = tmp_path / f"j.jsonl.{ext}"
    for p in (whole, jsonl):
        p.write_bytes(content)
    expected = raises_same([lambda: tok.encode_files(str(whole), parallel=False)], OSError)[0]
    reason = expected.removeprefix(f"{whole}: ")
    if text is not None:
        assert reason == text
    for t in (tok, sp):
        for parallel in (True, False):
            for src, path in ((str(jsonl), jsonl), (q.TextFileSource([str(whole)], separator=b"\n"), whole)):
                with pytest.raises(OSError) as info:
                    t.encode_files(src, parallel=parallel)
                assert str(info.value) == f"{path}: {reason}"


def test_malformed_line_after_piece_and_member_boundaries(tmp_path, tok, sp):
    good = '{"text": "fine words here"}'
    lines = [good] * 120000 + ['{"text": 5}'] + [good] * 10
    data = ("\n".join(lines) + "\n").encode()
    layouts = [("", data), (".gz", b"".join(gz(p) for p in cuts(data, 3))), (".zst", zst(data)),
               (".zst", b"".join(zst(p) for p in cuts(data, 50)))]
    for n, (ext, content) in enumerate(layouts):
        path = tmp_path / f"bad{n}.jsonl{ext}"
        path.write_bytes(content)
        for t in (tok, sp):
            for parallel in (True, False):
                with pytest.raises(ValueError) as info:
                    t.encode_files(str(path), parallel=parallel)
                assert str(info.value) == f'{path}: line 120001: field "text" is not a string'


def lines(start, count, bad_at=None):
    """JSON Lines `start`.. of `count` lines, with a malformed line at `bad_at` (1-based)."""
    out = [f'{{"text": "line {i}"}}\n' for i in range(start, start + count)]
    if bad_at:
        out[bad_at - 1] = "not json\n"
    return "".join(out).encode()


BAD_100 = lines(0, 20000, bad_at=100)  # about 340 KB: several zstd blocks, several pieces
BAD_100_TEXT = "line 100: not a JSON object"

# (files: [(name, bytes)], exception, message after the first file's path: it always fails first)
ERROR_ORDER = [
    # Files in path order: an earlier file's bad line before a later file's fault, and back.
    ([("a.jsonl.gz", gz(BAD_100)), ("b.jsonl.zst", FRAME[:len(FRAME) // 2])], ValueError, BAD_100_TEXT),
    ([("a.jsonl", BAD_100), ("b.jsonl.gz", ONE_MEMBER[:-3])], ValueError, BAD_100_TEXT),
    ([("b.jsonl.zst", FRAME[:len(FRAME) // 2]), ("a.jsonl.gz", gz(BAD_100))], OSError, "incomplete frame"),
    # In one .gz file: a bad line before a damaged member, in the same member before its cut
    # end, or before a bad checksum; a fault before a bad line.
    ([("a.jsonl.gz", gz(BAD_100) + bytes(CORRUPT))], ValueError, BAD_100_TEXT),
    ([("a.jsonl.gz", gz(BAD_100)[:-12])], ValueError, BAD_100_TEXT),
    ([("a.jsonl.gz", gz(BAD_100)[:-8] + b"\x00\x00\x00\x00" + gz(BAD_100)[-4:])], ValueError, BAD_100_TEXT),
    ([("a.jsonl.gz", gz(lines(0, 5000)) + b"x" + gz(BAD_100))], OSError, "invalid gzip header"),
    # In one .zst file a fault counts from the start of its frame: a bad line in a frame cut
    # short is not reported, one in an earlier whole frame is.
    ([("a.jsonl.zst", zst(BAD_100)[:-100])], OSError, "incomplete frame"),
    ([("a.jsonl.zst", zst(BAD_100) + FRAME[:len(FRAME) // 2])], ValueError, BAD_100_TEXT),
]


@pytest.mark.parametrize("files, exc, text", ERROR_ORDER, ids=range(len(ERROR_ORDER)))
def test_first_error_by_position(tmp_path, tok, sp, files, exc, text):
    """The call fails with the first error by position: files in path order, then the bytes
    of each file in order. A decoding fault counts where zlib finds it (the lines decoded
    before it are read); in a .zst file it counts from the start of its frame, whose bytes
    libzstd gives or not by its buffers. The same on every road, for training too."""
    paths = []
    for name, content in files:
        path = tmp_path / name
        path.write_bytes(content)
        paths.append(str(path))
    want = f"{paths[0]}: {text}"
    for t in (tok, sp):
        for parallel in (True, False):
            with pytest.raises(exc) as info:
                t.encode_files(q.JsonlFileSource(paths), parallel=parallel)
            assert str(info.value) == want, (type(t).__name__, parallel)
    with pytest.raises(exc) as info:
        q.train_bpe(q.JsonlFileSource(paths), 300, [])
    assert str(info.value) == "FileSource processing failed: " + want


PADDINGS = [
    (bytes(1), True),
    (bytes(512), True),
    (bytes(70000), True),
    (bytes(512) + b"\x01", False),
    (b"\x01" + bytes(512), False),
    (bytes(10) + ONE_MEMBER, False),
]


@pytest.mark.parametrize("padding, accepted", PADDINGS, ids=range(len(PADDINGS)))
def test_gzip_zero_padding(tmp_path, tok, sp, padding, accepted):
    """Zero bytes after the last member end the file, as gzip reads it; anything else
    after a member that is not a member fails, on every road."""
    data = b'{"text": "alpha"}\n{"text": "beta"}\n'
    body = gz(data[:10]) + gz(data[10:])
    for name in ("p.jsonl.gz", "p.txt.gz"):
        (tmp_path / name).write_bytes(body + padding)
        (tmp_path / ("clean-" + name)).write_bytes(body)
    sources = [str(tmp_path / "p.jsonl.gz"), str(tmp_path / "p.txt.gz"),
               q.TextFileSource([str(tmp_path / "p.txt.gz")], separator=b"\n")]
    clean = [str(tmp_path / "clean-p.jsonl.gz"), str(tmp_path / "clean-p.txt.gz"),
             q.TextFileSource([str(tmp_path / "clean-p.txt.gz")], separator=b"\n")]
    for t in (tok, sp):
        for src, ref in zip(sources, clean):
            for parallel in (True, False):
                if accepted:
                    assert ak.to_list(t.encode_files(src, parallel=parallel)) == ak.to_list(t.encode_files(ref))
                else:
                    with pytest.raises(OSError, match="invalid gzip header"):
                        t.encode_files(src, parallel=parallel)
    if accepted:
        padded = q.train_bpe(q.TextFileSource([str(tmp_path / "p.txt.gz")], separator=b"\n"), 270, [])
        assert padded == q.train_bpe(q.TextFileSource([str(tmp_path / "clean-p.txt.gz")], separator=b"\n"), 270, [])


MEMORY_CHILD = r"""
import resource, sys
import quorvelin_rs as q
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
tok.encode_batch(["warm up"])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
try:
    tok.encode_files(sys.argv[2], parallel=False)
except OSError as e:
    print(e.strerror or e, file=sys.stderr)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before)
"""


def test_members_read_one_by_one_after_a_damaged_length_hold_no_memory_for_it(tmp_path, data):
    """The room for a member is guessed from the file's last four bytes (the last trailer's
    length, here 1 GiB of garbage): the block it is decoded into is not copied whole when the
    next member, in the same line, is added to it."""
    path = tmp_path / "claims.jsonl.gz"
    path.write_bytes(gz(b'{"text": "al') + gz(b'pha"}\n') + b"x\x00\x00\x40")
    r = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(data / "tiktoken" / "r50k_base.tiktoken"), str(path)],
                       capture_output=True, text=True, check=True)
    assert "invalid gzip header" in r.stderr
    assert int(r.stdout) < 256 << 20


ADDRESS_LIMIT_CHILD = r"""
import os, resource, sys
import quorvelin_rs as q
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
tok.encode_batch(["warm up"])
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
for parallel in (False, True):
    try:
        tok.encode_files(sys.argv[2], parallel=parallel)
        print("no error")
    except Exception as e:
        print(type(e).__name__, e)
"""


def test_damaged_last_bytes_claiming_gibibytes_fail_as_the_stream_reader_does(tmp_path, data):
    """A member's room is guessed from the file's last four bytes; garbage there claiming
    4 GiB is no reason for a MemoryError where the address space is limited to 1 GiB more
    than the process holds."""
    path = tmp_path / "claims.jsonl.gz"
    path.write_bytes(gz(b'{"text": "alpha"}\n') + b"\x1f\xff\xff\xff")
    r = subprocess.run([sys.executable, "-c", ADDRESS_LIMIT_CHILD, str(data / "tiktoken" / "r50k_base.tiktoken"),
                        str(path)], capture_output=True, text=True, check=True)
    assert r.stdout.splitlines() == [f"OSError {path}: invalid gzip header"] * 2


ROADS_SCRIPT = """
import hashlib, json, sys
import awkward as ak, quorvelin_rs as q
tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
out = {}
for path in json.loads(sys.argv[2]):
    roads = {"whole": path, "separator": q.TextFileSource([path], separator=b"\\n"),
             "jsonl": q.JsonlFileSource([path])}
    for road, src in roads.items():
        try:
            r = tok.encode_files(src)
            flat = ak.to_numpy(ak.flatten(r)).astype("uint32")
            counts = ak.to_numpy(ak.num(r)).astype("uint64")
            got = hashlib.sha256(flat.tobytes() + b"|" + counts.tobytes()).hexdigest()
        except Exception as e:
            got = type(e).__name__ + ": " + str(e).replace(path, "PATH")
        out[f"{road} {path}"] = got
print(json.dumps(out))
"""


def zlib_before_fault(data):
    """What zlib gives of a .gz file before its fault: fed 64 KiB at a time, and the piece
    that fails again byte by byte from the state before it."""
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    out = []
    for at in range(0, len(data), 65536):
        saved = d.copy()
        try:
            out.append(d.decompress(data[at:at + 65536]))
        except zlib.error:
            for i in range(at, min(at + 65536, len(data))):
                try:
                    out.append(saved.decompress(data[i:i + 1]))
                except zlib.error:
                    return b"".join(out)
    raise AssertionError("zlib read the file")


@pytest.mark.parametrize("name", ["split-member-view.txt.gz", "length-symbol-286.txt.gz",
                                  "length-symbol-287.txt.gz", "length-symbol-286-mid-member.txt.gz"])
def test_crafted_gzip_files_read_as_zlib_reads_them(tmp_path, data, name):
    """Files crafted against readers that cut one member at a guessed block boundary, or
    that accept codes zlib refuses: every road, at 1, 3 and 8 threads, gives the ids of
    the text Python's gzip module reads (in a plain copy of it), or zlib's refusal; before
    the refusal, the lines zlib decoded are read as JSON Lines (a plain copy of them
    fails alike)."""
    crafted = data / "adversarial" / "gzip" / name
    if not crafted.exists():
        pytest.skip(f"{crafted} is missing")
    try:
        content = gzip.decompress(crafted.read_bytes())
    except Exception:
        content = None
    paths = [str(crafted)]
    plain = tmp_path / name.removesuffix(".gz")
    if content is not None:
        plain.write_bytes(content)
    else:
        before = zlib_before_fault(crafted.read_bytes())
        plain.write_bytes(before[:before.rfind(b"\n") + 1])
    paths.append(str(plain))
    for threads in ("1", "3", "8"):
        env = dict(os.environ, QUORVEL_NUM_THREADS=threads)
        r = subprocess.run([sys.executable, "-c", ROADS_SCRIPT, str(data / "tiktoken" / "r50k_base.tiktoken"),
                            json.dumps(paths)], env=env, capture_output=True, text=True, check=True)
        got = json.loads(r.stdout)
        for road in ("whole", "separator", "jsonl"):
            seen = got[f"{road} {crafted}"]
            if content is None:
                bad_line = got[f"{road} {plain}"]
                if road == "jsonl" and bad_line.startswith("ValueError"):
                    assert seen == bad_line, (threads, road)
                else:
                    assert seen == "OSError: PATH: corrupt deflate stream", (threads, road)
            else:
                assert seen == got[f"{road} {plain}"], (threads, road)


def test_a_device_named_gz_fails_at_its_first_bytes(tmp_path, tok):
    """A .gz that is no regular file is read as a stream, its header checked as bytes
    arrive: an endless device fails at once instead of being read into memory first."""
    zeros = tmp_path / "zeros.txt.gz"
    zeros.symlink_to("/dev/zero")
    for src in (str(zeros), q.TextFileSource([str(zeros)], separator=b"\n"), q.JsonlFileSource([str(zeros)])):
        for parallel in (True, False):
            with pytest.raises(OSError, match="invalid gzip header"):
                tok.encode_files(src, parallel=parallel)
