"""Argument binding, argument conversion and borrow errors, with their exact texts."""
import pathlib

import pytest

import quorvelin_rs as q


def note_of(exc):
    notes = getattr(exc, "__notes__", [])
    assert len(notes) <= 1
    return notes[0] if notes else None


def no_tokenizer(fn):
    return lambda tok: fn()


CASES = [
    # (label, call, exception, message, note)
    ("missing", lambda: q.PadTruncate(), TypeError,
     "PadTruncate.__new__() missing 1 required positional argument: 'pad_id'", None),
    ("unexpected keyword", lambda: q.PadTruncate(0, foo=1), TypeError,
     "PadTruncate.__new__() got an unexpected keyword argument 'foo'", None),
    ("repeated", lambda: q.PadTruncate(0, pad_id=1), TypeError,
     "PadTruncate.__new__() got multiple values for argument 'pad_id'", None),
    ("surplus", lambda: q.PadTruncate(*range(9)), TypeError,
     "PadTruncate.__new__() takes from 1 to 8 positional arguments but 9 were given", None),
    ("keyword-only given by position", lambda: q._WrapTruncate([1]), TypeError,
     "_WrapTruncate.__new__() takes 0 positional arguments but 1 was given", None),
    ("module function missing", lambda: q.load_hf_json(), TypeError,
     "load_hf_json() missing 1 required positional argument: 'data'", None),
    ("train_bpe missing three", lambda: q.train_bpe(), TypeError,
     "train_bpe() missing 3 required positional arguments: 'in_data', 'vocab_size', and 'special_tokens'",
     None),
    ("negative u32", lambda: q.PadTruncate(-1), OverflowError, None, "while processing 'pad_id'"),
    ("u32 too large", lambda: q.PadTruncate(2**32), OverflowError, None, "while processing 'pad_id'"),
    ("str as int", lambda: q.PadTruncate("0"), TypeError, None, "while processing 'pad_id'"),
    ("int as bool", lambda: q.PadTruncate(0, truncate=1), TypeError,
     "'int' object is not an instance of 'bool'", "while processing 'truncate'"),
    ("None as bool", lambda: q.PadTruncate(0, pad_left=None), TypeError,
     "'None' is not an instance of 'bool'", "while processing 'pad_left'"),
    ("negative u64", lambda: q.PadTruncate(0, max_length=-1), OverflowError, None,
     "while processing 'max_length'"),
    ("str as list", lambda: q.PadTruncate(0, prefix="12"), TypeError,
     "Can't extract `str` to `Vec`", "while processing 'prefix'"),
    ("int as list", lambda: q.PadTruncate(0, suffix=5), TypeError,
     "'int' object is not an instance of 'Sequence'", "while processing 'suffix'"),
    ("id too large in list", lambda: q._WrapTruncate(prefix=[2**32]), OverflowError, None,
     "while processing 'prefix'"),
    ("wrong class", lambda: q._WrapTruncate(forbid=1), TypeError,
     "'int' object is not an instance of '_SubstringMatcher'", "while processing 'forbid'"),
    ("paths as str", lambda: q.TextFileSource("a.txt"), TypeError,
     "Can't extract `str` to `Vec`", "while processing 'paths'"),
    ("bytes path", lambda: q.TextFileSource([b"a.txt"]), TypeError,
     "'bytes' object is not an instance of 'str'", "while processing 'paths'"),
    ("non-path", lambda: q.JsonlFileSource([1]), TypeError, None, "while processing 'paths'"),
    ("separator str", lambda: q.TextFileSource([], separator="\n"), TypeError,
     "Can't extract `str` to `Vec`", "while processing 'separator'"),
    ("separator int", lambda: q.TextFileSource([], separator=10), TypeError,
     "'int' object is not an instance of 'Sequence'", "while processing 'separator'"),
    ("separator item range", lambda: q.TextFileSource([], separator=[256]), OverflowError, None,
     "while processing 'separator'"),
    ("field None", lambda: q.JsonlFileSource([], field=None), TypeError,
     "'None' is not an instance of 'str'", "while processing 'field'"),
    ("load_hf_json int", lambda: q.load_hf_json(1), TypeError,
     "expected tokenizer.json contents as str or bytes, got <class 'int'>", None),
    ("load_hf_json path", lambda: q.load_hf_json(pathlib.Path("x.json")), TypeError,
     "expected tokenizer.json contents as str or bytes, got <class 'pathlib.PosixPath'>", None),
]


@pytest.mark.parametrize("call, exc_type, message, note", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_argument_errors(call, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert note_of(info.value) == note


def test_numpy_booleans_are_bools(small_tokenizer):
    import numpy as np

    assert small_tokenizer.encode_batch_list([], parallel=np.False_) == []
    assert small_tokenizer.encode_batch_list([], parallel=np.bool_(True)) == []
    for bad in (0, 1, None, "True", np.int8(1)):
        with pytest.raises(TypeError) as info:
            small_tokenizer.encode_batch_list([], parallel=bad)
        assert info.value.__notes__ == ["while processing 'parallel'"]


METHOD_CASES = [
    ("encode missing", lambda t: t.encode(), TypeError,
     "BPETokenizer.encode() missing 1 required positional argument: 'input'", None),
    ("encode surplus", lambda t: t.encode("a", "b"), TypeError,
     "BPETokenizer.encode() takes 1 positional arguments but 2 were given", None),
    ("parallel by position", lambda t: t.encode_batch([], True), TypeError,
     "BPETokenizer.encode_batch() takes 1 positional arguments but 2 were given", None),
    ("unexpected keyword", lambda t: t.encode_batch([], nope=True), TypeError,
     "BPETokenizer.encode_batch() got an unexpected keyword argument 'nope'", None),
    ("padded missing options", lambda t: t.encode_batch_padded([]), TypeError,
     "BPETokenizer.encode_batch_padded() missing 1 required positional argument: 'options'", None),
    ("padded options type", lambda t: t.encode_batch_padded(["x"], 5), TypeError,
     "'int' object is not an instance of 'PadTruncate'", "while processing 'options'"),
    # The options are checked before the inputs are looked at.
    ("padded options first", lambda t: t.encode_batch_padded(5, None), TypeError,
     "'None' is not an instance of 'PadTruncate'", "while processing 'options'"),
    ("compat options type", lambda t: t._encode_batch_list_compat([], q.PadTruncate(0)), TypeError,
     "'PadTruncate' object is not an instance of '_WrapTruncate'", "while processing 'options'"),
    ("inputs str", lambda t: t.encode_batch("abc"), TypeError,
     "expected a list of str, a list of bytes, or an awkward Array of strings", None),
    ("from_tiktoken bytes path", lambda t: q.BPETokenizer.from_tiktoken(b"x"), TypeError,
     "'bytes' object is not an instance of 'str'", "while processing 'path'"),
    ("from_tiktoken not a path", lambda t: q.BPETokenizer.from_tiktoken(1), TypeError, None,
     "while processing 'path'"),
    ("from_hf bytes path", lambda t: q.BPETokenizer.from_hf(b"x"), TypeError,
     "'bytes' object is not an instance of 'str'", "while processing 'path'"),
    ("decode str", lambda t: t.decode("abc"), TypeError, "Can't extract `str` to `Vec`",
     "while processing 'tokens'"),
    ("encode_files parallel", lambda t: t.encode_files([], parallel=0), TypeError,
     "'int' object is not an instance of 'bool'", "while processing 'parallel'"),
]


@pytest.mark.parametrize("call, exc_type, message, note", [c[1:] for c in METHOD_CASES],
                         ids=[c[0] for c in METHOD_CASES])
def test_method_argument_errors(small_tokenizer, call, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        call(small_tokenizer)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert note_of(info.value) == note
