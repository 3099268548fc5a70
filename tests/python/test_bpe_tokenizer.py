"""BPETokenizer construction, accessors, representation and decode."""
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import quorvelin_rs as q
from conftest import SMALL_MERGES, write_rank_file

R50K_REPR = "Tokenizer { vocab_size: 50257, merges_count: 50000, pair_ranks: true, byte_remapping: true }"


@pytest.fixture(scope="module")
def r50k(r50k_path):
    return q.BPETokenizer.from_tiktoken(r50k_path)


def test_r50k_accessors(r50k, r50k_path):
    assert repr(r50k) == R50K_REPR
    assert r50k.vocab_size == 50257
    vocab = r50k.vocab
    assert len(vocab) == 50257 and list(vocab)[:3] == [0, 1, 2]
    assert vocab[50256] == b"<|endoftext|>"
    assert r50k.vocab == vocab and r50k.vocab is not vocab
    merges = r50k.merges
    assert len(merges) == 50000
    # The first merge makes the first token of two bytes or more in the rank file.
    first = next(v for k, v in sorted(vocab.items()) if len(v) >= 2)
    assert merges[0][0] + merges[0][1] == first
    assert all(type(a) is bytes and type(b) is bytes for a, b in merges[:100])


def test_small_vocabulary(small_tokenizer):
    assert small_tokenizer.vocab_size == 256 + len(SMALL_MERGES) + 1
    assert repr(small_tokenizer) == (
        f"Tokenizer {{ vocab_size: {256 + len(SMALL_MERGES) + 1}, merges_count: {len(SMALL_MERGES)}, "
        "pair_ranks: true, byte_remapping: false }")
    assert [a + b for a, b in small_tokenizer.merges] == SMALL_MERGES


def test_default_vocabulary_from_home(tmp_path, small_rank_file):
    home = tmp_path / "home"
    target = home / "data" / "tokenizers"
    target.mkdir(parents=True)
    shutil.copy(small_rank_file, target / "r50k_base.tiktoken")
    code = "import quorvelin_rs as q; print(q.BPETokenizer().vocab_size)"
    env = dict(os.environ, HOME=str(home))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str(256 + len(SMALL_MERGES) + 1)


def test_default_vocabulary_missing(tmp_path):
    code = (
        "import quorvelin_rs as q\n"
        "try:\n    q.BPETokenizer()\n"
        "except RuntimeError as e:\n    print(str(e))\n")
    env = dict(os.environ, HOME=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    path = tmp_path / "data" / "tokenizers" / "r50k_base.tiktoken"
    assert out.stdout.startswith(f"Failed to read {path}\n\nCaused by:\n    No such file or directory (os error 2)")
    assert "\n\nLocation:\n    " in out.stdout


def test_from_tiktoken_paths(small_rank_file, tmp_path):
    assert q.BPETokenizer.from_tiktoken(pathlib.Path(small_rank_file)).vocab_size == 264
    assert q.BPETokenizer.from_tiktoken(str(small_rank_file)).vocab_size == 264
    missing = tmp_path / "missing.tiktoken"
    with pytest.raises(RuntimeError) as info:
        q.BPETokenizer.from_tiktoken(missing)
    text = str(info.value)
    assert text.startswith(f"Failed to read {missing}")
    assert "\n\nCaused by:\n    " in text and "\n\nLocation:\n    " in text
    with pytest.raises(RuntimeError) as info:
        q.BPETokenizer.from_tiktoken(tmp_path)
    assert str(info.value).startswith("Is a directory (os error 21)")
    assert "Caused by:" not in str(info.value)


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError, match=r"BPETokenizer\.__new__\(\) takes 0 positional arguments but 1 was given"):
        q.BPETokenizer("x")


def test_vocabulary_with_a_hole(tmp_path):
    path = tmp_path / "hole.tiktoken"
    write_rank_file(path, [bytes([b]) for b in range(256)] + [b"", b"ab"])
    tok = q.BPETokenizer.from_tiktoken(path)
    assert tok.vocab_size == 259
    assert len(tok.vocab) == 258 and 256 not in tok.vocab
    assert tok.decode([97, 256, 257]) == b"aab"


DECODE_FORMS = [
    ("list", lambda ids: list(ids)),
    ("tuple", lambda ids: tuple(ids)),
    ("uint32", lambda ids: np.array(ids, dtype=np.uint32)),
    ("int64", lambda ids: np.array(ids, dtype=np.int64)),
    ("int32", lambda ids: np.array(ids, dtype=np.int32)),
    ("uint64", lambda ids: np.array(ids, dtype=np.uint64)),
    ("uint32 step 2", lambda ids: np.repeat(np.array(ids, dtype=np.uint32), 2)[::2]),
    ("uint32 reversed", lambda ids: np.array(ids[::-1], dtype=np.uint32)[::-1]),
    ("uint32 misaligned", lambda ids: np.frombuffer(
        b"\0" + np.array(ids, dtype=np.uint32).tobytes(), dtype=np.uint32, offset=1)),
    ("int64 strided", lambda ids: np.repeat(np.array(ids, dtype=np.int64), 3)[::3]),
    ("big-endian uint32", lambda ids: np.array(ids, dtype=">u4")),
    ("numpy ints in a list", lambda ids: [np.int16(i) for i in ids]),
]


@pytest.mark.parametrize("make", [f for _, f in DECODE_FORMS], ids=[n for n, _ in DECODE_FORMS])
def test_decode_forms(small_tokenizer, make):
    ids = [104, 101, 108, 108, 111, 256, 257, 262]  # h e l l o ab abc hello
    assert small_tokenizer.decode(make(ids)) == b"helloababchello"


@pytest.mark.parametrize("empty", [[], (), np.array([], dtype=np.uint32), np.array([], dtype=np.int64)])
def test_decode_empty(small_tokenizer, empty):
    assert small_tokenizer.decode(empty) == b""


DECODE_ERRORS = [
    (np.array([-1], dtype=np.int64), OverflowError, "token id -1 does not fit in uint32"),
    (np.array([-1], dtype=np.int32), OverflowError, "token id -1 does not fit in uint32"),
    (np.array([4294967296], dtype=np.uint64), OverflowError, "token id 4294967296 does not fit in uint32"),
    (np.array([5, 2**40], dtype=np.int64), OverflowError, "token id 1099511627776 does not fit in uint32"),
    ([2**32], OverflowError, None),
    ([-1], OverflowError, None),
    ("abc", TypeError, "Can't extract `str` to `Vec`"),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ([1.5], TypeError, None),
    (np.zeros((2, 2), dtype=np.uint32), TypeError, None),
    (np.array([1.0]), TypeError, None),
    # Ids past the vocabulary are refused, whatever form they come in.
    ([264], ValueError, "token id 264 is out of range for a vocabulary of 264 tokens"),
    (np.array([4294967295], dtype=np.int64), ValueError, None),
    (np.array([1, 2**31], dtype=np.uint32), ValueError, None),
]


@pytest.mark.parametrize("tokens, exc_type, message", DECODE_ERRORS, ids=range(len(DECODE_ERRORS)))
def test_decode_errors(small_tokenizer, tokens, exc_type, message):
    with pytest.raises(exc_type) as info:
        small_tokenizer.decode(tokens)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", ["while processing 'tokens'"]) in (
        ["while processing 'tokens'"], [])


def test_decode_int64_max_u32_is_in_range_check(r50k):
    # 4294967295 fits in uint32, so only the vocabulary check refuses it.
    with pytest.raises(ValueError):
        r50k.decode(np.array([4294967295], dtype=np.int64))


DECODE_WHILE_WRITTEN = r"""
import os, sys, time
import numpy as np
from multiprocessing import shared_memory
import quorvelin_rs as q

tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
# b"aa" and 256 times b"a": ids 0x100 and 0x107 differ in one byte only, so a reading
# that catches an id half written (copies need not store whole ids) still finds one of them.
short, long = 256, tok.vocab_size - 2
n = 200_000
shm = shared_memory.SharedMemory(create=True, size=n * 4)
try:
    ids = np.ndarray((n,), dtype=np.uint32, buffer=shm.buf)
    ids[:] = short
    writer = os.fork()
    if writer == 0:
        ones, others = np.full(n, short, dtype=np.uint32), np.full(n, long, dtype=np.uint32)
        stop = time.monotonic() + 3
        while time.monotonic() < stop:
            np.copyto(ids, ones)
            np.copyto(ids, others)
        os._exit(0)
    stop = time.monotonic() + 2
    while time.monotonic() < stop:
        out = tok.decode(ids)
        # Some mix of the two ids as they were at one moment: n tokens, whole ones.
        longs, rest = divmod(len(out) - 2 * n, 254)
        assert out.count(b"a") == len(out) and rest == 0 and 0 <= longs <= n, len(out)
    os.waitpid(writer, 0)
finally:
    del ids
    shm.close()
    shm.unlink()
print("ok")
"""


def test_decode_while_another_process_writes_the_ids(tmp_path):
    # The ids of an array in shared memory change under the call: the result must still
    # be the tokens of one reading of them, written within its bytes.
    path = tmp_path / "runs.tiktoken"
    write_rank_file(path, [bytes([b]) for b in range(256)] + [b"a" * (2 << k) for k in range(8)])
    out = subprocess.run([sys.executable, "-c", DECODE_WHILE_WRITTEN, str(path)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "ok"
