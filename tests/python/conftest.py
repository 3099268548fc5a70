import base64
import os
import pathlib

import pytest

DATA_ENV = "QUORVEL_TEST_DATA"


def data_dir():
    value = os.environ.get(DATA_ENV)
    if not value:
        return None
    path = pathlib.Path(value)
    return path if path.is_dir() else None


@pytest.fixture(scope="session")
def data():
    path = data_dir()
    if path is None:
        pytest.skip(f"{DATA_ENV} is not set to the shared test data folder")
    return path


@pytest.fixture(scope="session")
def r50k_path(data):
    path = data / "tiktoken" / "r50k_base.tiktoken"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    return path


R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


@pytest.fixture(scope="module")
def tok(r50k_path):
    """The bundled r50k ranks as a BPETokenizer (a module may define its own `tok`)."""
    import quorvelin_rs

    return quorvelin_rs.BPETokenizer.from_tiktoken(r50k_path)


@pytest.fixture(scope="module")
def oracle(r50k_path):
    """tiktoken over the same r50k ranks, read from the file so nothing is downloaded."""
    tiktoken = pytest.importorskip("tiktoken")
    import tiktoken.load

    return tiktoken.Encoding("r50k_local", pat_str=R50K_PATTERN,
                             mergeable_ranks=tiktoken.load.load_tiktoken_bpe(str(r50k_path)),
                             special_tokens={"<|endoftext|>": 50256})


def write_rank_file(path, tokens):
    with open(path, "wb") as f:
        for rank, token in enumerate(tokens):
            f.write(base64.b64encode(token) + b" " + str(rank).encode() + b"\n")


# A small vocabulary: the 256 single bytes in order, then a few merges.
SMALL_MERGES = [b"ab", b"abc", b"  ", b"he", b"hel", b"hell", b"hello"]


@pytest.fixture(scope="session")
def small_rank_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("ranks") / "small.tiktoken"
    write_rank_file(path, [bytes([b]) for b in range(256)] + SMALL_MERGES)
    return path


@pytest.fixture(scope="session")
def small_tokenizer(small_rank_file):
    import quorvelin_rs

    return quorvelin_rs.BPETokenizer.from_tiktoken(small_rank_file)


@pytest.fixture(scope="session")
def hooks():
    """The test-only extension _quorvel_testing, whose functions are the test hooks of a
    quorvelin_rs built for tests (an installed module has none)."""
    import _quorvel_testing

    return _quorvel_testing
