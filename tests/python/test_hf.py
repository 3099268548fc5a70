"""BPETokenizer.from_hf and load_hf_json on real tokenizer.json files."""
import pathlib

import numpy as np
import pytest

import quorvelin_rs as q

SAMPLES = [
    "Hello world, the quick brown fox!",
    "I'm here — naïve café ☕ 12345 and  spaces\n\nnewlines",
    "<|endoftext|> special in the middle <|endoftext|>",
    "",
]


@pytest.fixture(scope="module")
def gpt2_path(data):
    path = data / "hf" / "gpt2" / "tokenizer.json"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    return path


def test_from_hf_and_load_hf_json_agree(gpt2_path, r50k_path):
    text = gpt2_path.read_text()
    made = [
        q.BPETokenizer.from_hf(gpt2_path),
        q.BPETokenizer.from_hf(str(gpt2_path)),
        q.load_hf_json(text),
        q.load_hf_json(text.encode()),
        q.load_hf_json(data=bytearray(text.encode())),
    ]
    r50k = q.BPETokenizer.from_tiktoken(r50k_path)
    for tok in made:
        assert type(tok) is q.BPETokenizer
        assert repr(tok) == repr(r50k)
        for sample in SAMPLES:
            assert np.array_equal(tok.encode(sample), r50k.encode(sample))


def test_against_hugging_face(gpt2_path, data):
    tokenizers = pytest.importorskip("tokenizers")
    ref = tokenizers.Tokenizer.from_file(str(gpt2_path))
    tok = q.BPETokenizer.from_hf(gpt2_path)
    text = (data / "corpus" / "en" / "botchan.txt").read_text()
    assert tok.encode(text).tolist() == ref.encode(text, add_special_tokens=False).ids
    for sample in SAMPLES:
        assert tok.encode(sample).tolist() == ref.encode(sample, add_special_tokens=False).ids


def test_load_hf_json_errors():
    for empty in ("", b""):
        with pytest.raises(RuntimeError) as info:
            q.load_hf_json(empty)
        assert str(info.value).startswith("Failed to parse tokenizer JSON: ")
    with pytest.raises(TypeError) as info:
        q.load_hf_json(pathlib.Path("tokenizer.json"))
    assert str(info.value) == "expected tokenizer.json contents as str or bytes, got <class 'pathlib.PosixPath'>"
    with pytest.raises(TypeError) as info:
        q.load_hf_json("\ud800")  # no UTF-8 form
    assert str(info.value) == "expected tokenizer.json contents as str or bytes, got <class 'str'>"


def test_from_hf_errors(tmp_path):
    missing = tmp_path / "none.json"
    with pytest.raises(RuntimeError) as info:
        q.BPETokenizer.from_hf(missing)
    text = str(info.value)
    assert text.startswith(f"Failed to read {missing}\n\nCaused by:\n    ")
    assert "\n\nLocation:\n    src/load_tokenizer/hf.cpp:" in text
    bad = tmp_path / "bad.json"
    bad.write_text("{")
    with pytest.raises(RuntimeError) as info:
        q.BPETokenizer.from_hf(bad)
    assert str(info.value).startswith(f"Failed to parse {bad}\n\nCaused by:\n    Failed to parse tokenizer JSON: ")
    with pytest.raises(RuntimeError, match=f"^Failed to read {missing}"):
        q.SentencePieceTokenizer.from_hf(missing)
