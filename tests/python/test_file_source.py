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


RESOLVE = [
    (["a.txt", "b.jsonl"], ("text", None, [b"a.txt", b"b.jsonl"])),
    (["b.jsonl", "a.txt"], ("jsonl", "text", [b"b.jsonl", b"a.txt"])),
    ("x.jsonl.gz", ("jsonl", "text", [b"x.jsonl.gz"])),
    ("x.jsonl.zstd", ("jsonl", "text", [b"x.jsonl.zstd"])),
    ("x.jsonl.gz.zst", ("text", None, [b"x.jsonl.gz.zst"])),
    ("dir/name.jsonl/", ("jsonl", "text", [b"dir/name.jsonl/"])),
    (pathlib.Path("d") / "x.jsonl", ("jsonl", "text", [b"d/x.jsonl"])),
    ((pathlib.Path("a.jsonl"), "b"), ("jsonl", "text", [b"a.jsonl", b"b"])),
    ([], ("text", None, [])),
    ("caf\udce9.txt", ("text", None, [b"caf\xe9.txt"])),
    (q.TextFileSource(["a"], b"\n"), ("text", b"\n", [b"a"])),
    (q.TextFileSource(["a.jsonl"]), ("text", None, [b"a.jsonl"])),
    (q.TextFileSource([], b""), ("text", b"", [])),
    (q.JsonlFileSource(["a.txt"], "body"), ("jsonl", "body", [b"a.txt"])),
]


@pytest.mark.parametrize("source, resolved", RESOLVE, ids=range(len(RESOLVE)))
def test_resolve_encode_source(hooks, source, resolved):
    assert hooks._debug_resolve_source(source) == resolved


@pytest.mark.parametrize("source, type_text", [
    (b"x.txt", "<class 'bytes'>"),
    (5, "<class 'int'>"),
    ([b"a.txt"], "<class 'list'>"),
    (["a", 1], "<class 'list'>"),
    (None, "<class 'NoneType'>"),
])
def test_resolve_encode_source_errors(hooks, small_tokenizer, source, type_text):
    message = f"expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got {type_text}"
    for call in (hooks._debug_resolve_source, small_tokenizer.encode_files):
        with pytest.raises(TypeError) as info:
            call(source)
        assert str(info.value) == message
        assert not getattr(info.value, "__notes__", None)
