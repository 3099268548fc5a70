"""Token ids of BPETokenizer.encode against tiktoken on the real r50k vocabulary and the
shared corpora, decode round trips, and the form of encode's result. test_tiers.py runs
this module once per CPU tier and compares the ids."""
import hashlib
import json
import os

import numpy as np
import pytest

import quorvelin_rs as q
from conftest import DATA_ENV, data_dir

# tiktoken's own r50k pattern.
R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"""

DIGESTS = {}


def corpus_files():
    root = data_dir()
    if root is None:
        # One skipped case that says why, rather than pytest's "empty parameter set".
        return [pytest.param(None, id="corpus",
                             marks=pytest.mark.skip(reason=f"{DATA_ENV} is not set to the shared test data folder"))]
    return sorted(p.relative_to(root) for p in (root / "corpus").rglob("*.txt"))


@pytest.fixture(scope="module", autouse=True)
def write_digests():
    yield
    target = os.environ.get("QUORVEL_IDS_DIGEST")
    if target:
        with open(target, "w") as f:
            json.dump(DIGESTS, f, sort_keys=True)


def record(name, ids):
    DIGESTS[name] = hashlib.sha256(np.asarray(ids, dtype=np.uint32).tobytes()).hexdigest()


@pytest.fixture(scope="module")
def tok(r50k_path):
    return q.BPETokenizer.from_tiktoken(r50k_path)


@pytest.fixture(scope="module")
def oracle(r50k_path):
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe

    ranks = load_tiktoken_bpe(str(r50k_path))
    return tiktoken.Encoding("r50k_local", pat_str=R50K_PATTERN, mergeable_ranks=ranks,
                             special_tokens={"<|endoftext|>": len(ranks)})


@pytest.mark.parametrize("name", corpus_files(), ids=str)
def test_corpus(tok, oracle, data, name):
    raw = (data / name).read_bytes()
    ids = tok.encode(raw)
    record(str(name), ids)
    assert tok.decode(ids) == raw
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return  # invalid UTF-8 has no str form: the round trip above is the check
    assert ids.tolist() == oracle.encode_ordinary(text)
    assert np.array_equal(tok.encode(text), ids)


EDGE_TEXTS = [
    "",
    " ",
    "   ",
    "\n\n\n",
    "Hello world",
    "  leading and trailing  ",
    "I'm you're he'll we've they'd it's I'M",
    "numbers 1234567890 12.5 3,000 ½ ٣",
    "tabs\tand\r\nnewlines \n \n",
    "emoji 👍🏽👩‍👩‍👧 flags 🇫🇷",
    "mixed ÀÉÎõü ΑΒΓ Жж 中文字 かな カナ 한글 עברית عربى हिन्दी ไทย",
    "a" * 5000,
    " " * 300 + "x",
    "'" * 40 + "s",
    "<|endoftext|> is an added token",
    "x" + "\u0301" * 50,
    "\x00\x01\x02 control",
    "word" * 100 + " " + "123" * 100,
]


@pytest.mark.parametrize("text", EDGE_TEXTS, ids=range(len(EDGE_TEXTS)))
def test_edge_texts(tok, oracle, text):
    ids = tok.encode(text)
    record(f"edge {EDGE_TEXTS.index(text)}", ids)
    assert ids.tolist() == oracle.encode(text, allowed_special="all")
    assert tok.decode(ids) == text.encode()


def test_block_boundaries(tok, oracle):
    # Texts whose pretokens straddle 64-byte block edges at every offset.
    base = "The quick brown fox's 12345 jumps\u00a0over  the lazy dog\t!! "
    for shift in range(70):
        text = "x" * shift + base * 4
        ids = tok.encode(text)
        assert ids.tolist() == oracle.encode_ordinary(text), shift
        record(f"shift {shift}", ids)


def adversarial_text(kind):
    import random
    rng = random.Random(1234)
    n = 1_000_000
    if kind == "letter":
        return "a" * n
    if kind == "spaces":
        return " " * n
    if kind == "digits":
        return "".join(rng.choices("0123456789", k=n))
    return rng.randbytes(n).decode("utf-8", "replace")


@pytest.mark.parametrize("kind", ["letter", "spaces", "digits", "random text"])
def test_adversarial_megabyte_on_a_fresh_tokenizer(r50k_path, oracle, kind):
    # One pretoken of a megabyte (or, for random text, many new ones) merged on the first
    # call, with nothing cached yet.
    text = adversarial_text(kind)
    ids = q.BPETokenizer.from_tiktoken(r50k_path).encode(text)
    record(f"adversarial {kind}", ids)
    assert ids.tolist() == oracle.encode_ordinary(text)


def test_bytes_any_content_round_trips(tok):
    rng = np.random.default_rng(7)
    # 100,000 bytes: mostly malformed blocks one after another, read leniently by the
    # block tiers and per character by the others; the tier digests compare them.
    for n in (1, 2, 63, 64, 65, 127, 128, 1000, 100_000):
        raw = rng.integers(0, 256, size=n, dtype=np.uint8).tobytes()
        ids = tok.encode(raw)
        record(f"random {n}", ids)
        assert tok.decode(ids) == raw


@pytest.mark.parametrize("parallel", [True, False])
def test_large_list_output_equals_the_flat_ids(tok, data, parallel):
    # A list output this large is filled with whole cache lines at a time where the tier
    # allows: rows of every length and offset must read the same ids as the flat output.
    text = (data / "corpus" / "en" / "big.txt").read_text(encoding="utf-8")
    docs, at, k = [], 0, 0
    while at < len(text):
        n = 1 + (k * 37) % 160 if k % 50 else 20000
        docs.append(text[at:at + n])
        at, k = at + n, k + 1
    rows = tok.encode_batch_list(docs, parallel=parallel)
    flat = tok.encode_batch(docs, parallel=parallel)
    assert sum(map(len, rows)) >= 1 << 20
    assert rows == flat.to_list()
    record(f"list rows parallel={parallel}", [i for row in rows for i in row])


def test_cpu_tier(hooks):
    expected = os.environ.get("QUORVEL_EXPECT_TIER")
    if not expected:
        pytest.skip("runs under test_tiers.py")
    assert hooks._debug_cpu_tier() == expected


def test_result_form(tok):
    ids = tok.encode("Hello world")
    assert ids.dtype == np.uint32 and ids.ndim == 1 and ids.flags.writeable
    assert not ids.flags.owndata and type(ids.base).__name__ == "OwnedBuffer"  # the engine's buffer, not a copy
    for empty in ("", b""):
        e = tok.encode(empty)
        assert e.dtype == np.uint32 and e.shape == (0,)
    again = [tok.encode("Hello world").tolist() for _ in range(3)]
    assert again == [ids.tolist()] * 3


def test_str_and_bytes_agree(tok):
    text = "naïve café ☕ and plain ascii"
    assert np.array_equal(tok.encode(text), tok.encode(text.encode()))
    assert np.array_equal(tok.encode(input=text), tok.encode(text))


@pytest.mark.parametrize("bad, message", [
    (5, "expected str or bytes, got <class 'int'>"),
    (None, "expected str or bytes, got <class 'NoneType'>"),
    (["a"], "expected str or bytes, got <class 'list'>"),
])
def test_encode_refuses_non_documents(tok, bad, message):
    with pytest.raises(TypeError) as info:
        tok.encode(bad)
    assert str(info.value) == message


def test_encode_path_hint(tok, tmp_path):
    with pytest.raises(TypeError) as info:
        tok.encode(tmp_path)
    assert str(info.value).endswith("; to encode files, use encode_files")
