"""The Dask example of examples/ on a two-worker local cluster: every shard's ids and
offsets equal serial encoding of its documents, for each kind of shard and vocabulary."""
import gzip
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "encode_shards_dask.py"
VOCAB = ROOT / "data" / "r50k_base.tiktoken"
SEPARATOR = "<|endoftext|>"


def shard_documents(k):
    lines = (ROOT / "data" / "sample.txt").read_text(encoding="utf-8").splitlines(True)
    docs = ["".join(lines[i:i + 7 + k]) for i in range(k * 40, k * 40 + 300, 7 + k)]
    return docs + ["", "naïve café ☃ 日本語 🙂"]


def run_example(shards, out, *args):
    return subprocess.run([sys.executable, str(SCRIPT), str(shards), str(out), *args],
                          capture_output=True, text=True, timeout=300, cwd=shards.parent,
                          env={**os.environ, "QUORVEL_NUM_THREADS": "2"})


def check_outputs(out, expected, tok):
    assert sorted(p.name for p in out.iterdir()) == sorted(
        f"{name}{s}" for name in expected for s in (".ids.npy", ".offsets.npy"))
    for name, docs in expected.items():
        ids = np.load(out / f"{name}.ids.npy")
        offsets = np.load(out / f"{name}.offsets.npy")
        assert ids.dtype == np.uint32 and offsets.dtype == np.uint64
        assert len(offsets) == len(docs) + 1 and offsets[-1] == len(ids)
        for i, doc in enumerate(docs):
            assert ids[offsets[i]:offsets[i + 1]].tolist() == tok.encode(doc).tolist(), (name, i)


def test_jsonl_and_text_shards_match_serial_encoding(tmp_path):
    pytest.importorskip("distributed")
    zstandard = pytest.importorskip("zstandard")
    import quorvelin_rs

    shards = tmp_path / "shards"
    shards.mkdir()
    expected = {}
    for k in range(3):
        docs = shard_documents(k)
        text = "".join(json.dumps({"id": i, "body": d}) + "\n" for i, d in enumerate(docs))
        (shards / f"part-{k}.jsonl.zst").write_bytes(
            zstandard.ZstdCompressor().compress(text.encode()))
        expected[f"part-{k}"] = docs
    # Without a separator a text shard is one document.
    whole = "".join(shard_documents(3))
    (shards / "part-3.txt").write_text(whole, encoding="utf-8")
    expected["part-3"] = [whole]
    out = tmp_path / "out"
    result = run_example(shards, out, "--workers", "2", "--field", "body")
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.splitlines()) == sorted(
        f"{name}: {len(docs)} documents, {len(np.load(out / f'{name}.ids.npy'))} ids"
        for name, docs in expected.items())
    check_outputs(out, expected, quorvelin_rs.BPETokenizer.from_tiktoken(VOCAB))


def test_text_shards_with_a_separator_and_a_tokenizer_json(tmp_path, data):
    pytest.importorskip("distributed")
    import quorvelin_rs

    tokenizer_json = data / "hf" / "gpt-4o" / "tokenizer.json"
    if not tokenizer_json.exists():
        pytest.skip(f"{tokenizer_json} is missing")
    shards = tmp_path / "shards"
    shards.mkdir()
    expected = {}
    for k in range(3):
        docs = shard_documents(k)
        raw = SEPARATOR.join(docs).encode()
        if k == 1:
            (shards / f"part-{k}.txt.gz").write_bytes(gzip.compress(raw))
        else:
            (shards / f"part-{k}.txt").write_bytes(raw)
        expected[f"part-{k}"] = [d for d in docs if d]  # empty pieces are skipped
    out = tmp_path / "out"
    result = run_example(shards, out, "--workers", "2", "--separator", SEPARATOR,
                         "--tokenizer-json", str(tokenizer_json))
    assert result.returncode == 0, result.stderr
    check_outputs(out, expected, quorvelin_rs.BPETokenizer.from_hf(tokenizer_json))


REFUSALS = [
    # (label, files in the shard folder, arguments, text in the message)
    ("empty folder", {".hidden": "not a shard"}, [], "no shard in"),
    ("pattern matches nothing", {"a.txt": "x"}, ["--pattern", "*.jsonl"], "no shard in"),
    ("two shards, one name", {"a.txt": "x", "a.jsonl": '{"text": "x"}\n'}, [], "would both write a.ids.npy"),
    ("rank file as tokenizer.json", {"a.txt": "x"}, ["--tokenizer-json", str(VOCAB)], f"cannot load {VOCAB}"),
]


@pytest.mark.parametrize("files, args, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(tmp_path, files, args, message):
    shards = tmp_path / "shards"
    shards.mkdir()
    for name, text in files.items():
        (shards / name).write_text(text)
    result = run_example(shards, tmp_path / "out", *args)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert not result.stdout and not (tmp_path / "out").exists()
