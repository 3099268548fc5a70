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
def hooks(small_tokenizer):
    """The internal buffer-owner type (the base of every array the module returns); its
    static methods are the test hooks."""
    import quorvelin_rs

    _, lengths = small_tokenizer.encode_batch_padded([], quorvelin_rs.PadTruncate(0))
    return type(lengths.base)
