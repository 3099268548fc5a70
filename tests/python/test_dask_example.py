"""The Dask example of examples/ on a two-worker local cluster: every shard's ids and
offsets equal serial encoding of its documents."""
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


def shard_documents(k):
    lines = (ROOT / "data" / "sample.txt").read_text(encoding="utf-8").splitlines(True)
    docs = ["".join(lines[i:i + 7 + k]) for i in range(k * 40, k * 40 + 300, 7 + k)]
    return docs + ["", "naïve café ☃ 日本語 🙂"]


def test_shards_match_serial_encoding(tmp_path):
    pytest.importorskip("distributed")
    zstandard = pytest.importorskip("zstandard")
    import quorvelin_rs

    shards = tmp_path / "shards"
    shards.mkdir()
    expected = {}
    for k in range(4):
        docs = shard_documents(k)
        text = "".join(json.dumps({"id": i, "body": d}) + "\n" for i, d in enumerate(docs))
        (shards / f"part-{k}.jsonl.zst").write_bytes(
            zstandard.ZstdCompressor().compress(text.encode()))
        expected[f"part-{k}"] = docs
    out = tmp_path / "out"
    subprocess.run([sys.executable, str(SCRIPT), str(shards), str(out), "--workers", "2",
                    "--field", "body"], check=True, timeout=300, cwd=tmp_path,
                   env={**os.environ, "QUORVEL_NUM_THREADS": "2"})

    tok = quorvelin_rs.BPETokenizer.from_tiktoken(VOCAB)
    assert sorted(p.name for p in out.iterdir()) == sorted(
        f"{name}{s}" for name in expected for s in (".ids.npy", ".offsets.npy"))
    for name, docs in expected.items():
        ids = np.load(out / f"{name}.ids.npy")
        offsets = np.load(out / f"{name}.offsets.npy")
        assert ids.dtype == np.uint32 and offsets.dtype == np.uint64
        assert len(offsets) == len(docs) + 1 and offsets[-1] == len(ids)
        for i, doc in enumerate(docs):
            assert ids[offsets[i]:offsets[i + 1]].tolist() == tok.encode(doc).tolist(), (name, i)
