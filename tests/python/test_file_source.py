"""TextFileSource, JsonlFileSource and their representation."""
import pathlib

import pytest

import quorvelin_rs as q

REPRS = [
    (lambda: q.TextFileSource([]), "TextFileSource(paths=[0 files])"),
    (lambda: q.TextFileSource(["a.txt"]), "TextFileSource(paths=[1 files])"),
    (lambda: q.TextFileSource(paths=("a", pathlib.Path("b"))), "TextFileSource(paths=[2 files])"),
    (lambda: q.TextFileSource(["a"], None), "TextFileSource(paths=[1 files])"),
    (lambda: q.TextFileSource(["a"], b"\n"), 'TextFileSource(paths=[1 files], separator="\\n")'),
    (lambda: q.TextFileSource(["a"], bytearray(b"\n")), 'TextFileSource(paths=[1 files], separator="\\n")'),
    (lambda: q.TextFileSource(["a"], [60, 124]), 'TextFileSource(paths=[1 files], separator="<|")'),
    (lambda: q.TextFileSource(["a"], separator=b""), 'TextFileSource(paths=[1 files], separator="")'),
    (lambda: q.TextFileSource(["a"], b"\xff<\xe2\x82"),
     'TextFileSource(paths=[1 files], separator="\ufffd<\ufffd")'),
    (lambda: q.TextFileSource(["a"], b'\\"\t\r\0\x01\x7f\'e\xcc\x81\xe2\x80\x8b\xc2\xa0'),
     'TextFileSource(paths=[1 files], separator="\\\\\\"\\t\\r\\0\\u{1}\\u{7f}\'e\\u{301}\\u{200b}\\u{a0}")'),
    (lambda: q.JsonlFileSource(["a.jsonl"]), 'JsonlFileSource(paths=[1 files], field="text")'),
    (lambda: q.JsonlFileSource([], field=""), 'JsonlFileSource(paths=[0 files], field="")'),
    (lambda: q.JsonlFileSource([], 'say "hi"\n'), 'JsonlFileSource(paths=[0 files], field="say \\"hi\\"\\n")'),
    (lambda: q.JsonlFileSource([], "naïve ☕"), 'JsonlFileSource(paths=[0 files], field="naïve ☕")'),
]


@pytest.mark.parametrize("make, text", REPRS, ids=range(len(REPRS)))
def test_repr(make, text):
    assert repr(make()) == text


def test_classes():
    src = q.TextFileSource(["a"])
    assert isinstance(src, q.FileSource) and type(src) is q.TextFileSource
    assert isinstance(q.JsonlFileSource([]), q.FileSource)
    with pytest.raises(AttributeError):
        src.paths = []
