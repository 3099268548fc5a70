"""Batch inputs (lists of str, lists of bytes, awkward arrays) and batch outputs (awkward,
NumPy fallback, lists, wrapped rows), driven through the test hooks with hand-made data."""
import gc
import pathlib
import subprocess
import sys
import textwrap

import awkward as ak
import numpy as np
import pytest

import quorvelin_rs as q

DOCS = ["hello world", "", "naïve café ☕", "x" * 1000, "\x00\n\t"]
DOCS_BYTES = [d.encode() for d in DOCS]


INPUT_FORMS = [
    ("list of str", lambda: list(DOCS), "str"),
    ("tuple of str", lambda: tuple(DOCS), "str"),
    ("list subclass of str", lambda: type("Docs", (list,), {})(DOCS), "str"),
    ("list of bytes", lambda: list(DOCS_BYTES), "bytes"),
    ("bytes and bytearray", lambda: [bytearray(d) if i % 2 else d for i, d in enumerate(DOCS_BYTES)], "bytes"),
    ("awkward strings", lambda: ak.Array(DOCS), "awkward"),
    ("awkward bytestrings", lambda: ak.Array(DOCS_BYTES), "awkward"),
    ("sliced awkward", lambda: ak.Array(["drop"] + DOCS + ["drop too"])[1:-1], "awkward"),
    ("masked-out awkward", lambda: ak.Array(DOCS + ["zzz"])[np.array([True] * len(DOCS) + [False])], "awkward"),
    # Any sequence of str or bytes: NumPy arrays of fixed-width or object elements, a pandas column.
    ("NumPy str array", lambda: np.array(DOCS), "str"),
    ("NumPy bytes array", lambda: np.array(DOCS_BYTES, dtype=object).astype("S"), "bytes"),
    ("NumPy object array", lambda: np.array(DOCS, dtype=object), "str"),
    ("pandas Series", lambda: pytest.importorskip("pandas").Series(DOCS), "str"),
    ("pandas column of bytes", lambda: pytest.importorskip("pandas").DataFrame({"t": DOCS_BYTES})["t"], "bytes"),
]


@pytest.mark.parametrize("make, kind", [f[1:] for f in INPUT_FORMS], ids=[f[0] for f in INPUT_FORMS])
def test_input_forms_give_the_same_documents(hooks, make, kind):
    got_kind, docs = hooks._debug_documents(make())
    assert got_kind == kind
    assert docs == DOCS_BYTES


# The layouts an awkward array of strings can have, built by hand so that no reader of
# another format is needed; each holds DOCS, or DOCS with a None at MISSING_ROW.
def _chars():
    return ak.contents.NumpyArray(np.frombuffer(b"".join(DOCS_BYTES), np.uint8), parameters={"__array__": "char"})


def _string_layout(index_type=ak.index.Index64):
    offsets = np.cumsum([0] + [len(d) for d in DOCS_BYTES])
    return ak.contents.ListOffsetArray(index_type(offsets.astype(index_type._expected_dtype)), _chars(),
                                       parameters={"__array__": "string"})


def _string_starts_stops():
    # Rows in reverse order with a gap between them: the characters cannot be cut in place.
    parts = [b"#" + d for d in reversed(DOCS_BYTES)]
    ends = np.cumsum([len(p) for p in parts])
    starts, stops = (ends - [len(d) for d in reversed(DOCS_BYTES)])[::-1], ends[::-1]
    chars = ak.contents.NumpyArray(np.frombuffer(b"".join(parts), np.uint8), parameters={"__array__": "char"})
    return ak.contents.ListArray(ak.index.Index64(starts), ak.index.Index64(stops), chars,
                                 parameters={"__array__": "string"})


def _valid_bits(n, missing=None):
    bits = np.ones(n, np.bool_)
    if missing is not None:
        bits[missing] = False
    return np.packbits(bits, bitorder="little")


MISSING_ROW = 3
AWKWARD_LAYOUTS = [
    ("32-bit offsets", lambda: _string_layout(ak.index.Index32)),
    ("starts and stops", _string_starts_stops),
    ("unmasked", lambda: ak.contents.UnmaskedArray(_string_layout())),
    ("byte-masked", lambda: ak.contents.ByteMaskedArray(ak.index.Index8(np.ones(len(DOCS), np.int8)),
                                                       _string_layout(), valid_when=True)),
    ("bit-masked", lambda: ak.contents.BitMaskedArray(ak.index.IndexU8(_valid_bits(len(DOCS))), _string_layout(),
                                                     valid_when=True, length=len(DOCS), lsb_order=True)),
    ("indexed", lambda: ak.contents.IndexedArray(ak.index.Index64(np.arange(len(DOCS))), _string_layout())),
    ("indexed option", lambda: ak.contents.IndexedOptionArray(ak.index.Index64(np.arange(len(DOCS))),
                                                              _string_layout())),
    ("unmasked 32-bit", lambda: ak.contents.UnmaskedArray(_string_layout(ak.index.Index32))),
]
MISSING_LAYOUTS = [
    ("list with None", lambda: ak.Array(DOCS[:MISSING_ROW] + [None] + DOCS[MISSING_ROW:]).layout),
    ("byte-masked", lambda: ak.contents.ByteMaskedArray(
        ak.index.Index8((np.arange(len(DOCS)) != MISSING_ROW).astype(np.int8)), _string_layout(), valid_when=True)),
    ("bit-masked", lambda: ak.contents.BitMaskedArray(
        ak.index.IndexU8(_valid_bits(len(DOCS), MISSING_ROW)), _string_layout(ak.index.Index32),
        valid_when=True, length=len(DOCS), lsb_order=True)),
    ("indexed option", lambda: ak.contents.IndexedOptionArray(
        ak.index.Index64(np.where(np.arange(len(DOCS)) == MISSING_ROW, -1, np.arange(len(DOCS)))), _string_layout())),
]


@pytest.mark.parametrize("make", [c[1] for c in AWKWARD_LAYOUTS], ids=[c[0] for c in AWKWARD_LAYOUTS])
@pytest.mark.parametrize("as_bytes", [False, True], ids=["strings", "bytestrings"])
def test_awkward_layouts_give_the_same_documents(hooks, make, as_bytes):
    array = ak.Array(make())
    if as_bytes:
        array = ak.enforce_type(array, "?bytes" if array.layout.is_option else "bytes")
    assert hooks._debug_documents(array) == ("awkward", DOCS_BYTES)


def test_fixed_width_bytestrings(hooks):
    array = ak.from_numpy(np.array([b"ab", b"cd"]))  # a regular array of two bytes a row
    assert hooks._debug_documents(array) == ("awkward", [b"ab", b"cd"])


@pytest.mark.parametrize("make", [c[1] for c in MISSING_LAYOUTS], ids=[c[0] for c in MISSING_LAYOUTS])
def test_awkward_missing_value_names_its_row(hooks, make):
    with pytest.raises(TypeError) as info:
        hooks._debug_documents(ak.Array(make()))
    assert str(info.value) == (f"awkward input has a missing value (None) at inputs[{MISSING_ROW}]; "
                               "every row must be a string or bytestring")
    # The row is counted in the array as given, not in the buffers under a slice.
    with pytest.raises(TypeError, match=r"at inputs\[0\];"):
        hooks._debug_documents(ak.Array(make())[MISSING_ROW:])


def test_awkward_option_of_numbers_is_refused_for_its_type(hooks):
    with pytest.raises(TypeError) as info:
        hooks._debug_documents(ak.Array([1, None]))
    assert str(info.value) == "awkward input must be an array of strings or bytestrings"


@pytest.mark.parametrize("element, type_name", [(None, "NoneType"), (float("nan"), "float"), (3, "int")])
def test_list_element_error_names_its_row(hooks, element, type_name):
    with pytest.raises(TypeError) as info:
        hooks._debug_documents(["a", "b", element, "d"])
    assert str(info.value) == f"expected str or bytes, got <class '{type_name}'>"
    assert info.value.__notes__ == ["while processing inputs[2]"]


def test_strided_awkward_selection(hooks):
    arr = ak.Array(["a", "bb", "ccc", "dddd", "eeeee"])[::2]
    assert hooks._debug_documents(arr) == ("awkward", [b"a", b"ccc", b"eeeee"])


def test_empty_inputs(hooks):
    assert hooks._debug_documents([]) == ("bytes", [])
    assert hooks._debug_documents(ak.Array(["x"])[:0]) == ("awkward", [])


INPUT_ERRORS = [
    ("single str", "abc", "expected a list of str, a list of bytes, or an awkward Array of strings"),
    ("int", 5, "expected a list of str, a list of bytes, or an awkward Array of strings"),
    ("None", None, "expected a list of str, a list of bytes, or an awkward Array of strings"),
    ("single bytes", b"abc", "expected str or bytes, got <class 'int'>"),
    ("int element", ["a", 1], "expected str or bytes, got <class 'int'>"),
    ("path element", [pathlib.Path("a.txt")],
     "expected str or bytes, got <class 'pathlib.PosixPath'>; to encode files, use encode_files"),
    ("mixed kinds", ["a", b"b"],
     "all documents in a batch must be of the same type (a list of str or a list of bytes)"),
    ("awkward ints", ak.Array([[1, 2], [3]]), "awkward input must be an array of strings or bytestrings"),
    ("awkward flat ints", ak.Array([1, 2]), "awkward input must be an array of strings or bytestrings"),
    ("awkward nested strings", ak.Array([["a", "b"], ["c"]]),
     "awkward input must be an array of strings or bytestrings"),
]


@pytest.mark.parametrize("inputs, message", [e[1:] for e in INPUT_ERRORS], ids=[e[0] for e in INPUT_ERRORS])
def test_input_errors(hooks, inputs, message):
    with pytest.raises(TypeError) as info:
        hooks._debug_documents(inputs)
    assert str(info.value) == message


def test_awkward_counts_past_the_content(hooks, monkeypatch):
    monkeypatch.setattr(ak, "num", lambda x: np.array([2, 100], dtype=np.int64))
    with pytest.raises(TypeError, match="^awkward input must be an array of strings or bytestrings$"):
        hooks._debug_documents(ak.Array(["ab", "cd"]))
    monkeypatch.setattr(ak, "num", lambda x: np.array([-1, 3], dtype=np.int64))
    with pytest.raises(TypeError, match="^awkward input must be an array of strings or bytestrings$"):
        hooks._debug_documents(ak.Array(["ab", "cd"]))
    # The 32-bit counts of Arrow offsets are checked as the 64-bit ones.
    monkeypatch.setattr(ak, "num", lambda x: np.array([-1, 5], dtype=np.int32))
    with pytest.raises(TypeError, match="^awkward input must be an array of strings or bytestrings$"):
        hooks._debug_documents(ak.Array(["ab", "cd"]))


def test_awkward_non_contiguous_buffers(hooks, monkeypatch):
    real = ak.to_numpy

    def strided_content(x):
        out = real(x)
        return np.repeat(out, 2)[::2] if out.dtype == np.uint8 else out

    monkeypatch.setattr(ak, "to_numpy", strided_content)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        hooks._debug_documents(ak.Array(["ab", "cd"]))


def test_awkward_errors_pass_through(hooks, monkeypatch):
    def boom(x):
        raise KeyError("from awkward")

    monkeypatch.setattr(ak, "num", boom)
    with pytest.raises(KeyError, match="from awkward"):
        hooks._debug_documents(ak.Array(["ab"]))


IDS = [7, 8, 9, 5, 4294967295, 0]
COUNTS = [3, 1, 0, 2]
ROWS = [[7, 8, 9], [5], [], [4294967295, 0]]


def test_awkward_output(hooks):
    out = hooks._debug_batch(IDS, COUNTS, "awkward")
    assert isinstance(out, ak.Array)
    assert out.to_list() == ROWS
    assert str(out.type.content) == "var * uint32"
    empty = hooks._debug_batch([], [], "awkward")
    assert isinstance(empty, ak.Array) and len(empty) == 0


def test_list_output(hooks):
    rows = hooks._debug_batch(IDS, COUNTS, "list")
    assert rows == ROWS
    assert all(type(v) is int for row in rows for v in row)
    assert hooks._debug_batch([], [], "list") == []


def test_counts_past_the_ids_are_an_internal_error(hooks):
    with pytest.raises(BaseException) as info:
        hooks._debug_batch([1, 2], [3], "list")
    assert not isinstance(info.value, Exception)
    assert "counts run past" in str(info.value)


def test_internal_error_is_not_an_exception(hooks):
    with pytest.raises(BaseException) as info:
        try:
            hooks._debug_internal_error()
        except Exception:  # must not catch it
            pytest.fail("the internal error was caught by `except Exception`")
    assert type(info.value).__name__ == "InternalError"
    assert str(info.value) == "internal error raised on request"
    assert not hasattr(q, "InternalError")


def test_numpy_fallback_without_awkward():
    code = textwrap.dedent("""
        import sys
        sys.modules["awkward"] = None  # every import of awkward now fails
        import numpy as np
        import quorvelin_rs as q
        tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
        import _quorvel_testing as hooks
        assert hooks._debug_batch([], [], "awkward") == []
        assert tok.encode_batch([]) == []
        rows = hooks._debug_batch([7, 8, 9, 5], [3, 0, 1], "awkward")
        assert isinstance(rows, list) and len(rows) == 3
        assert [r.tolist() for r in rows] == [[7, 8, 9], [], [5]]
        assert all(r.dtype == np.uint32 for r in rows)
        flat = rows[0].base
        assert all(r.base is flat for r in rows)
        rows[2][0] = 42
        assert flat.tolist() == [7, 8, 9, 42] and rows[0].tolist() == [7, 8, 9]
        assert hooks._debug_documents(["a", "b"]) == ("str", [b"a", b"b"])
        print("ok")
    """)
    import conftest  # noqa: F401  (for the rank file writer)
    from conftest import write_rank_file
    import tempfile, os
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bytes.tiktoken")
        write_rank_file(path, [bytes([b]) for b in range(256)])
        out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


WRAP_CASES = [
    (dict(), ROWS),
    (dict(prefix=[1], suffix=[9]), [[1, 7, 8, 9, 9], [1, 5, 9], [1, 9], [1, 4294967295, 0, 9]]),
    (dict(max_tokens=2, prefix=[1], suffix=[9]), [[1, 7, 8, 9], [1, 5, 9], [1, 9], [1, 4294967295, 0, 9]]),
    (dict(max_tokens=2, truncate_left=True, prefix=[1], suffix=[9]),
     [[1, 8, 9, 9], [1, 5, 9], [1, 9], [1, 4294967295, 0, 9]]),
    (dict(max_tokens=0, suffix=[3, 4]), [[3, 4], [3, 4], [3, 4], [3, 4]]),
    (dict(max_tokens=1, truncate_left=True), [[9], [5], [], [0]]),
    (dict(max_tokens=2**64 - 1), ROWS),
]


@pytest.mark.parametrize("kwargs, rows", WRAP_CASES, ids=range(len(WRAP_CASES)))
def test_wrap_rows(hooks, kwargs, rows):
    assert hooks._debug_batch(IDS, COUNTS, "wrap", q._WrapTruncate(**kwargs)) == rows


def test_wrap_options_type(hooks):
    with pytest.raises(TypeError) as info:
        hooks._debug_batch(IDS, COUNTS, "wrap", q.PadTruncate(0))
    assert str(info.value) == "'PadTruncate' object is not an instance of '_WrapTruncate'"
    assert info.value.__notes__ == ["while processing 'options'"]


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("options", [None, dict(prefix=[1000, 2**20], suffix=[2**32 - 1, 1000], max_tokens=700)])
def test_large_list_outputs(hooks, parallel, options):
    # Enough ids for the parallel fill, with ids past the shared ints and in prefix/suffix.
    rng = np.random.default_rng(5)
    counts = rng.integers(0, 1500, size=300)
    ids = rng.integers(0, 300000, size=int(counts.sum())).astype(np.uint64)
    ids[::97] = 2**32 - 1
    ids[::89] = 1000
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    expected = [ids[s:s + c].tolist() for s, c in zip(starts, counts)]
    if options is None:
        rows = hooks._debug_batch(ids.tolist(), counts.tolist(), "list", None, parallel)
    else:
        expected = [options["prefix"] + r[:options["max_tokens"]] + options["suffix"] for r in expected]
        rows = hooks._debug_batch(ids.tolist(), counts.tolist(), "wrap", q._WrapTruncate(**options), parallel)
    assert rows == expected
    assert gc.is_tracked(rows) and all(gc.is_tracked(r) for r in rows)
    # The shared ints are made once and outlive every list that holds them.
    shared = next(v for r in rows for v in r if v == 1000)
    assert sum(v is shared for r in rows for v in r) == sum(r.count(1000) for r in expected)
    del rows
    assert sys.getrefcount(shared) > 2**30 and shared == 1000


ARROW_TYPES = ["string", "large_string", "binary", "large_binary"]


def _arrow_docs(pa, type_name):
    return pa.array(DOCS_BYTES if "binary" in type_name else DOCS, type=getattr(pa, type_name)())


def _shares_chars(monkeypatch, source):
    """Runs `source()` under a spy on ak.to_numpy; True when the flat characters handed to
    the engine are the Arrow buffer itself, not a copy."""
    seen = []
    real = ak.to_numpy

    def spy(x, *args, **kwargs):
        out = real(x, *args, **kwargs)
        if out.dtype == np.uint8:
            seen.append(out)
        return out

    monkeypatch.setattr(ak, "to_numpy", spy)
    array, chars = source()
    assert len(seen) == 1
    return np.shares_memory(seen[0], chars)


@pytest.mark.parametrize("type_name", ARROW_TYPES)
def test_arrow_arrays(small_tokenizer, monkeypatch, type_name):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is needed to make Arrow arrays")
    array = ak.from_arrow(_arrow_docs(pa, type_name))
    expect = ak.to_list(small_tokenizer.encode_batch(DOCS_BYTES))
    chars = np.asarray(array.layout.content.data)

    def encode():
        assert ak.to_list(small_tokenizer.encode_batch(array)) == expect
        return array, chars

    assert _shares_chars(monkeypatch, encode)


def test_arrow_nulls_and_dictionaries(small_tokenizer):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is needed to make Arrow arrays")
    with pytest.raises(TypeError, match=r"missing value \(None\) at inputs\[1\];"):
        small_tokenizer.encode_batch(ak.from_arrow(pa.array(["ab", None, "c"])))
    dictionary = ak.from_arrow(pa.array(DOCS + DOCS[:2]).dictionary_encode())
    assert ak.to_list(small_tokenizer.encode_batch(dictionary)) == ak.to_list(small_tokenizer.encode_batch(DOCS + DOCS[:2]))


def test_pyarrow_arrays_are_refused_with_the_conversions_that_read_them(hooks, tmp_path):
    """A pyarrow Array or ChunkedArray (a column of a pyarrow Table) iterates as pyarrow
    scalars: the message names ak.from_arrow and .to_pylist, and a null is reported at
    its own row, which neither conversion reads either."""
    pa = pytest.importorskip("pyarrow", reason="pyarrow is needed to make Arrow arrays")
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is built without Parquet")
    pq.write_table(pa.table({"text": DOCS}), tmp_path / "t.parquet")
    hint = "; for a pyarrow array, pass ak.from_arrow(array) or array.to_pylist()"
    cases = [
        (pa.array(DOCS), "StringScalar", None),
        (pa.array(DOCS_BYTES, type=pa.large_binary()), "LargeBinaryScalar", None),
        (pa.chunked_array([DOCS[:2], DOCS[2:]]), "StringScalar", None),
        (pq.read_table(tmp_path / "t.parquet")["text"], "StringScalar", None),
        (pa.array(DOCS).dictionary_encode(), "DictionaryScalar", None),
        (pa.array(DOCS[:3] + [None] + DOCS[3:]), "StringScalar", 3),
        (pa.chunked_array([DOCS[:2], DOCS[2:4] + [None, None]]), "StringScalar", 4),
    ]
    for array, scalar, null_row in cases:
        with pytest.raises(TypeError) as info:
            hooks._debug_documents(array)
        null = "" if null_row is None else " (null)"
        assert str(info.value) == f"expected str or bytes, got <class 'pyarrow.lib.{scalar}'>{null}{hint}"
        assert info.value.__notes__ == [f"while processing inputs[{null_row or 0}]"]
        # The conversions named read the array, or report its null at the same row.
        if null_row is None:
            assert hooks._debug_documents(ak.from_arrow(array))[1] == DOCS_BYTES
            assert hooks._debug_documents(array.to_pylist())[1] == DOCS_BYTES
        else:
            with pytest.raises(TypeError, match=rf"missing value \(None\) at inputs\[{null_row}\];"):
                hooks._debug_documents(ak.from_arrow(array))
            with pytest.raises(TypeError) as info:
                hooks._debug_documents(array.to_pylist())
            assert info.value.__notes__ == [f"while processing inputs[{null_row}]"]
    # A list of str that ends in pyarrow scalars: the first scalar's row, not the list's first.
    with pytest.raises(TypeError) as info:
        hooks._debug_documents(["a", "b", pa.scalar("c")])
    assert str(info.value).endswith(hint) and info.value.__notes__ == ["while processing inputs[2]"]


def test_parquet_columns(small_tokenizer, monkeypatch, tmp_path):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is needed to write Parquet files")
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is built without Parquet")
    pq.write_table(pa.table({"text": DOCS, "gaps": DOCS[:2] + [None] + DOCS[3:]}), tmp_path / "t.parquet")
    table = ak.from_parquet(tmp_path / "t.parquet")
    assert table.text.layout.is_option  # Parquet columns are nullable even without a null
    expect = ak.to_list(small_tokenizer.encode_batch(DOCS))

    def encode():
        assert ak.to_list(small_tokenizer.encode_batch(table.text)) == expect
        return table.text, np.asarray(table.text.layout.content.content.data)

    assert _shares_chars(monkeypatch, encode)
    with pytest.raises(TypeError, match=r"missing value \(None\) at inputs\[2\];"):
        small_tokenizer.encode_batch(table.gaps)
