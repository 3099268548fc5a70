"""BPETokenizer.encode_files: plain, separated and JSON Lines files, compressed or not,
from every kind of source; one row per document, the same serially and in parallel."""
import gzip
import json
import shutil
import subprocess

import pytest

import quorvelin_rs

ak = pytest.importorskip("awkward")

@pytest.fixture(scope="module")
def corpus(data):
    """Mixed-script text of several MB, so files are cut into several chunks."""
    parts = [(data / "corpus" / p).read_bytes() for p in
             ["en/big.txt", "ja/wagahaiwa_nekodearu.txt", "wikipedia_mars/russian.utf8.txt"]]
    return b"".join(parts)


def zstd_frame(data):
    if shutil.which("zstd") is None:
        pytest.skip("the zstd command is not installed")
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


def rows(result):
    return ak.to_list(result)


def encode_both(tok, source):
    """The rows of a source, checked to be the same serially and in parallel."""
    par = rows(tok.encode_files(source))
    ser = rows(tok.encode_files(source, parallel=False))
    assert par == ser
    return par


def test_plain_and_separated_text(tok, oracle, corpus, tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_bytes(corpus)
    whole = oracle.encode_ordinary(corpus.decode())
    assert encode_both(tok, str(path)) == [whole]
    assert encode_both(tok, path) == [whole]
    assert encode_both(tok, quorvelin_rs.TextFileSource([path])) == [whole]
    assert encode_both(tok, quorvelin_rs.TextFileSource([path], separator=b"")) == [whole]
    # "\n\n" occurs in runs of three and more line feeds (self-overlapping occurrences),
    # some of them across chunk edges.
    for sep in (b"\n\n", b"\n", b"\xe3\x80\x82"):
        pieces = [p for p in corpus.split(sep) if p]
        want = oracle.encode_ordinary_batch([p.decode(errors="surrogateescape") for p in pieces])
        got = encode_both(tok, quorvelin_rs.TextFileSource([path], separator=sep))
        assert len(got) == len(want) and got == want, sep


def test_jsonl_fields_and_blank_lines(tok, oracle, corpus, tmp_path):
    docs = [p.decode() for p in corpus.split(b"\n\n") if p][:3000]
    lines = []
    for i, d in enumerate(docs):
        lines.append(json.dumps({"id": i, "text": d, "body": d[::-1]}))
        if i % 7 == 0:
            lines.append("")  # blank line
        if i % 11 == 0:
            lines.append(" \t\r")  # whitespace only, as a CR LF file's blank line
    data = ("\r\n".join(lines) + "\n").encode()
    path = tmp_path / "docs.jsonl"
    path.write_bytes(data)
    want = oracle.encode_ordinary_batch(docs)
    assert encode_both(tok, str(path)) == want
    assert encode_both(tok, quorvelin_rs.JsonlFileSource([path])) == want
    assert encode_both(tok, quorvelin_rs.JsonlFileSource([path], field="body")) == \
        oracle.encode_ordinary_batch([d[::-1] for d in docs])


def test_compressed_files_and_path_lists(tok, oracle, tmp_path):
    a, b, c = b"first member of the file", b" and the second", "\u00e9t\u00e9 \u65e5\u672c".encode()
    files = {
        "one.gz": (gzip.compress(a), a),
        "two.gz": (gzip.compress(a) + gzip.compress(b), a + b),
        "one.zst": (zstd_frame(c), c),
        "two.zstd": (zstd_frame(a) + zstd_frame(c), a + c),
        "plain.txt": (b, b),
    }
    paths = []
    for name, (stored, _) in files.items():
        (tmp_path / name).write_bytes(stored)
        paths.append(str(tmp_path / name))
    want = [oracle.encode_ordinary(v.decode()) for _, v in files.values()]
    assert encode_both(tok, paths) == want
    # A compressed JSON Lines name is read as JSON Lines with the field "text".
    jl = tmp_path / "docs.jsonl.zst"
    jl.write_bytes(zstd_frame(b'{"text": "alpha"}\n{"text": "beta"}\n'))
    assert encode_both(tok, str(jl)) == oracle.encode_ordinary_batch(["alpha", "beta"])
    gz = tmp_path / "docs.jsonl.gz"
    gz.write_bytes(gzip.compress(b'{"text": "gamma"}\n') + gzip.compress(b'{"text": "delta"}'))
    assert encode_both(tok, quorvelin_rs.JsonlFileSource([gz, jl])) == \
        oracle.encode_ordinary_batch(["gamma", "delta", "alpha", "beta"])
    assert encode_both(tok, []) == []


def test_empty_files(tok, tmp_path):
    (tmp_path / "e.txt").write_bytes(b"")
    (tmp_path / "e.jsonl").write_bytes(b"")
    assert encode_both(tok, str(tmp_path / "e.txt")) == [[]]
    assert encode_both(tok, str(tmp_path / "e.jsonl")) == []
    assert encode_both(tok, quorvelin_rs.TextFileSource([tmp_path / "e.txt"], separator=b"x")) == []


def test_open_errors(tok, tmp_path):
    missing = tmp_path / "missing.txt"
    truncated_gz = tmp_path / "cut.gz"
    truncated_gz.write_bytes(gzip.compress(b"some text " * 1000)[:-12])
    corrupt_gz = tmp_path / "bad.gz"
    corrupt_gz.write_bytes(b"this is not gzip data")
    bad_crc = bytearray(gzip.compress(b"checksummed"))
    bad_crc[-8] ^= 0xFF
    crc_gz = tmp_path / "crc.gz"
    crc_gz.write_bytes(bytes(bad_crc))
    frame = zstd_frame(bytes(range(256)) * 64)
    truncated_zst = tmp_path / "cut.zst"
    truncated_zst.write_bytes(frame[: len(frame) // 2])
    empty_zst = tmp_path / "empty.zst"
    empty_zst.write_bytes(b"")
    corrupt_zst = tmp_path / "bad.zst"
    corrupt_zst.write_bytes(b"\x28\xb5\x2f\xfd" + b"\xff" * 40)
    cases = [
        (missing, f"{missing}: No such file or directory (os error 2)"),
        (corrupt_gz, f"{corrupt_gz}: invalid gzip header"),
        (crc_gz, f"{crc_gz}: corrupt gzip stream does not have a matching checksum"),
        (truncated_zst, f"{truncated_zst}: incomplete frame"),
        (empty_zst, f"{empty_zst}: incomplete frame"),
    ]
    for path, message in cases:
        for parallel in (True, False):
            with pytest.raises(OSError) as info:
                tok.encode_files([str(path)], parallel=parallel)
            assert str(info.value) == message
    for path in (truncated_gz, corrupt_zst):
        for parallel in (True, False):
            with pytest.raises(OSError) as info:
                tok.encode_files([str(path)], parallel=parallel)
            assert str(info.value).startswith(f"{path}: ")


def test_malformed_jsonl_lines_raise_with_file_and_line(tok, tmp_path):
    good = '{"text": "fine"}'
    cases = [
        ('{"text": 5}', 'field "text" is not a string'),
        ('{"other": "x"}', 'missing field "text"'),
        ('["text"]', "not a JSON object"),
        ("not json", "not a JSON object"),
        ('{"text": "unterminated', "invalid JSON: "),
        ('{"text" "x"}', "invalid JSON: "),
    ]
    for bad, reason in cases:
        # The bad line sits far into a file cut into several chunks: the same line is
        # reported serially and in parallel.
        lines = [good] * 300000 + [bad] + [good] * 10
        path = tmp_path / "bad.jsonl"
        path.write_text("\n".join(lines) + "\n")
        for parallel in (True, False):
            with pytest.raises(ValueError) as info:
                tok.encode_files(str(path), parallel=parallel)
            message = str(info.value)
            assert message.startswith(f"{path}: line 300001: {reason}"), message
