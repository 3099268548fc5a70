"""pretokenizer / PretokenizerIter: the r50k pretokens of a bytes object, one at a time,
against the `regex` module running GPT-2's Split pattern."""
import pytest
import regex

import quorvelin_rs as q
from conftest import data_dir

WS = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
R50K = regex.compile(
    rf"""'(?:[sdmt]|ll|ve|re)| ?\p{{L}}+| ?\p{{N}}+| ?[^{WS}\p{{L}}\p{{N}}]+|[{WS}]+(?![^{WS}])|[{WS}]+""")


def reference(text):
    return [m.encode() for m in R50K.findall(text)]


TEXTS = [
    "",
    "Hello world",
    "I'm here, you're there; they'll've gone",
    "  spaces   between\t\ttabs\n\nnewlines  ",
    "numbers 123 4.5 ٣٤ and ½",
    "emoji 👍🏽 and 中文 and ΑΒΓ and עברית",
    "x" * 200 + " " + "y" * 3,
    ("The quick brown fox jumps over the lazy dog. " * 5),
    "trailing spaces at the end     ",
]


@pytest.mark.parametrize("text", TEXTS, ids=range(len(TEXTS)))
def test_matches_regex(text):
    assert list(q.pretokenizer(text.encode())) == reference(text)


def test_corpus_sample():
    root = data_dir()
    if root is None:
        pytest.skip("QUORVEL_TEST_DATA is not set")
    for path in sorted((root / "corpus" / "wikipedia_mars").glob("*.txt"))[:6]:
        text = path.read_bytes()[:20000].decode("utf-8", errors="ignore")
        assert list(q.pretokenizer(text.encode())) == reference(text), path.name


@pytest.mark.parametrize("raw", [b"\xff", b"\xff\xfe abc \xe2\x82", b"a\x80\x80 b" * 40, bytes(range(256)) * 2])
def test_any_bytes_are_covered_exactly(raw):
    pieces = list(q.pretokenizer(raw))
    assert all(pieces) and b"".join(pieces) == raw


def test_iterator_protocol():
    it = q.pretokenizer(b"Hello world")
    assert type(it) is q.PretokenizerIter
    assert iter(it) is it
    assert next(it) == b"Hello"
    assert list(iter(it)) == [b" world"]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert list(q.pretokenizer(b"")) == []
    assert list(q.pretokenizer(text=b"a b")) == [b"a", b" b"]


def test_bytes_subclass_is_held_without_copy():
    class B(bytes):
        pass

    text = B(b"one two")
    it = q.pretokenizer(text)
    assert list(it) == [b"one", b" two"]


@pytest.mark.parametrize("bad, message", [
    ("text", "'str' object is not an instance of 'bytes'"),
    (bytearray(b"x"), "'bytearray' object is not an instance of 'bytes'"),
    (None, "'None' is not an instance of 'bytes'"),
])
def test_argument_errors(bad, message):
    with pytest.raises(TypeError) as info:
        q.pretokenizer(bad)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'text'"]


def test_borrows(hooks):
    it = q.pretokenizer(b"a b c")

    def exclusive_inside():
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            next(it)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            iter(it)

    hooks._debug_hold_borrow(it, True, exclusive_inside)

    def shared_inside():
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            next(it)
        assert iter(it) is it

    hooks._debug_hold_borrow(it, False, shared_inside)
    assert list(it) == [b"a", b" b", b" c"]
