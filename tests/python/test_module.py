import importlib
import inspect
import os
import subprocess
import sys

import pytest

import quorvelin_rs as q

NAMES = [
    "SpecialTokenFound",
    "train_bpe",
    "FileSource",
    "TextFileSource",
    "JsonlFileSource",
    "PretokenizerIter",
    "_SubstringMatcher",
    "_WrapTruncate",
    "PadTruncate",
    "BPETokenizer",
    "SentencePieceTokenizer",
    "pretokenizer",
    "pretokenized_counts",
    "load_hf_json",
]
CLASSES = [n for n in NAMES if isinstance(getattr(q, n), type) and n != "SpecialTokenFound"]
FUNCTIONS = ["train_bpe", "pretokenizer", "pretokenized_counts", "load_hf_json"]


def test_names_in_registration_order():
    assert q.__all__ == NAMES
    public = [k for k in vars(q) if not k.startswith("__")]
    assert public == NAMES
    assert q.__doc__ == ""


def test_special_token_found():
    exc = q.SpecialTokenFound
    assert exc.__module__ == "quorvelin_rs"
    assert issubclass(exc, Exception)
    assert exc.__doc__ == (
        "A forbidden pattern was found while encoding; args[0] holds the sorted indices of "
        "every matched pattern, for the caller to raise its own error."
    )


@pytest.mark.parametrize("name", CLASSES)
def test_classes_report_builtins(name):
    cls = getattr(q, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__name__ == name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_belong_to_the_module(name):
    fn = getattr(q, name)
    assert fn.__module__ == "quorvelin_rs"
    assert fn.__name__ == name


SIGNATURES = [
    (q.BPETokenizer, "()"),
    (q.BPETokenizer.from_tiktoken, "(path)"),
    (q.BPETokenizer.from_hf, "(path)"),
    (q.BPETokenizer.encode, "($self, input)"),
    (q.BPETokenizer.decode, "($self, tokens)"),
    (q.BPETokenizer.encode_batch, "($self, inputs, *, parallel=True)"),
    (q.BPETokenizer.encode_batch_list, "($self, inputs, *, parallel=True)"),
    (q.BPETokenizer._encode_batch_list_compat, "($self, inputs, options, *, parallel=True)"),
    (q.BPETokenizer.encode_batch_padded, "($self, inputs, options, *, parallel=True)"),
    (q.BPETokenizer.encode_files, "($self, source, *, parallel=True)"),
    (q.SentencePieceTokenizer.from_hf, "(path)"),
    (q.SentencePieceTokenizer.encode, "($self, input)"),
    (q.SentencePieceTokenizer.encode_no_normalize, "($self, input)"),
    (q.SentencePieceTokenizer.decode, "($self, tokens)"),
    (q.SentencePieceTokenizer.encode_batch, "($self, inputs, *, parallel=True)"),
    (q.SentencePieceTokenizer.encode_batch_list, "($self, inputs, *, parallel=True)"),
    (q.SentencePieceTokenizer._encode_batch_list_compat, "($self, inputs, options, *, parallel=True)"),
    (q.SentencePieceTokenizer.encode_batch_padded, "($self, inputs, options, *, parallel=True)"),
    (q.SentencePieceTokenizer.encode_files, "($self, source, *, parallel=True)"),
    (
        q.PadTruncate,
        "(pad_id, max_length=None, pad_to_max_length=False, truncate=False, pad_left=False, "
        "truncate_left=False, prefix=..., suffix=...)",
    ),
    (q._WrapTruncate, "(*, prefix=..., suffix=..., max_tokens=None, truncate_left=False, forbid=None)"),
    (q._SubstringMatcher, "(patterns)"),
    (q._SubstringMatcher.present, "($self, text)"),
    (q.TextFileSource, "(paths, separator=None)"),
    (q.JsonlFileSource, '(paths, field="text")'),
    (q.train_bpe, '(in_data, vocab_size, special_tokens, tie_breaking="huggingface", separator=None)'),
    (q.pretokenizer, "(text)"),
    (q.pretokenized_counts, "(text, separator=None)"),
    (q.load_hf_json, "(data)"),
]


@pytest.mark.parametrize("obj, signature", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", v))
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


def test_signatures_parse():
    assert list(inspect.signature(q.PadTruncate).parameters)[:2] == ["pad_id", "max_length"]
    params = inspect.signature(q._WrapTruncate).parameters
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())


QUOTED_DOCS = [
    (q.BPETokenizer.encode, "Encode a single document (str or bytes) with the main tokenizer,\n"
     "whose pretoken cache persists across calls."),
    (q.BPETokenizer.decode, None),
    (q.BPETokenizer.from_tiktoken, None),
    (q.SentencePieceTokenizer.encode, "Encode a single document (str or UTF-8 bytes), with a pretoken cache\n"
     "that persists across calls."),
    (q._SubstringMatcher.present, "Sorted indices of the patterns that occur in `text`. Runs with the\nGIL released."),
    (q.BPETokenizer.vocab_size, "Size of the vocabulary: one greater than the largest token ID,\nincluding added tokens."),
    (q.BPETokenizer.vocab, "The vocabulary as a freshly built dict mapping token ID to token\n"
     "bytes, in ID order, including added tokens."),
    (q.BPETokenizer.merges, "The merge rules as a freshly built list of `(left, right)` byte\n"
     "pairs in merge-priority order."),
    (q.PadTruncate.max_length, "Truncation limit and/or fixed pad width, depending on the two flags."),
    (q.PadTruncate.pad_id, None),
    (q.PadTruncate.suffix, None),
    (q.PadTruncate.prefix, "Special-token ids written before / after every row's tokens; they\n"
     "count toward the truncation budget, like HF post-processors."),
    (q.TextFileSource, "Plain-text files. With `separator`, documents are the pieces between\n"
     "separator occurrences (the separator itself belongs to no document);\n"
     "without one, each file is a single document."),
    (q.JsonlFileSource, "JSON Lines files: one document per line, text taken from `field`."),
    (q.FileSource, "Base class for file sources. Not directly constructible from Python —\n"
     "use `TextFileSource` or `JsonlFileSource`, which pin down the document\n"
     "format and its parameters. Compression (.gz/.zst) is always detected\n"
     "from the file extension, independent of the source type."),
    (q._SubstringMatcher, "Compiled multi-pattern substring matcher. Build once from a list of\n"
     "patterns, then query which patterns occur in a text — plain substring\n"
     "containment, exactly like `pattern in text` for each pattern.\n"
     "Underscore-named on the Python side: an implementation detail of the\n"
     "compat layer, not part of the public API."),
    (q.load_hf_json, "Load a tokenizer from in-memory HuggingFace `tokenizer.json` contents\n"
     "(str or bytes). Returns a SentencePieceTokenizer when the model uses\n"
     "byte_fallback, a BPETokenizer otherwise — the same split as the two\n"
     "classes' from_hf constructors."),
]


@pytest.mark.parametrize("obj, doc", QUOTED_DOCS, ids=lambda v: getattr(v, "__qualname__", None))
def test_quoted_docstrings(obj, doc):
    assert (obj.__doc__ or None) == doc


def test_paraphrased_class_docs_keep_their_quoted_parts():
    assert q.PadTruncate.__doc__.startswith(
        "How `encode_batch_padded` assembles rows into a rectangular matrix.")
    wrap = q._WrapTruncate.__doc__
    assert wrap.startswith(
        "How `_encode_batch_list_compat` assembles each row, plus its fused\n"
        "forbidden-specials scan — the compat wrappers' per-call options, bundled\n"
        "like `PadTruncate` so the entrypoint stays one argument wide.")
    assert wrap.endswith("Underscore-named on the\nPython side: an implementation detail of the compat layer.")
    files = q.BPETokenizer.encode_files.__doc__
    assert files.startswith("Encode all documents from files in parallel, releasing the GIL.\n"
                            "Returns an awkward.Array with one row of token ids per document.\n\n")
    assert "Everything happens in C++: files are mmapped" in files
    assert '.jsonl → JSONL with field\n"text", anything else' in files


@pytest.mark.parametrize("name", ["SentencePieceTokenizer", "PretokenizerIter", "FileSource"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(q, name)()


@pytest.mark.parametrize("name", [c for c in CLASSES if c != "FileSource"])
def test_only_file_source_is_subclassable(name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (getattr(q, name),), {})


def test_file_source_subclass():
    sub = type("MySource", (q.FileSource,), {})
    assert issubclass(sub, q.FileSource)
    with pytest.raises(TypeError):
        sub()


def test_second_import_shares_types():
    first = q
    del sys.modules["quorvelin_rs"]
    try:
        second = importlib.import_module("quorvelin_rs")
        assert second is not first
        for name in NAMES:
            if isinstance(getattr(first, name), type):
                assert getattr(second, name) is getattr(first, name)
        assert second.__all__ == NAMES
    finally:
        sys.modules["quorvelin_rs"] = first


IMPORT_WARNINGS = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import quorvelin_rs
print([str(w.message) for w in caught if w.category is RuntimeWarning])
"""


@pytest.mark.parametrize("value,refused", [
    ("64MiB", True), ("-1", True), ("abc", True), ("1.5", True), (" 64", True), ("99999999999999", True),
    ("64", False), ("0", False), ("", False), (None, False),
])
def test_kept_budget_that_is_not_whole_mib_warns_at_import(value, refused):
    """A budget that is not a whole number of MiB is not taken silently for the default."""
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_KEPT_MIB"}
    if value is not None:
        env["QUORVEL_KEPT_MIB"] = value
    run = subprocess.run([sys.executable, "-c", IMPORT_WARNINGS], env=env, capture_output=True, text=True, check=True)
    message = f'QUORVEL_KEPT_MIB="{value}" is not a whole number of MiB: the default budget of 256 MiB is used'
    assert run.stdout.strip() == repr([message] if refused else [])
    if refused:  # warnings made errors fail the import
        run = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", "import quorvelin_rs"], env=env,
                             capture_output=True, text=True)
        assert run.returncode == 1 and run.stderr.endswith(f"RuntimeWarning: {message}\n"), run.stderr


def test_no_test_hook_is_reachable_from_the_module(small_tokenizer, tmp_path):
    """The test hooks live in the test-only extension: nothing reachable from the module,
    its classes or the objects they return (such as an array's owner) carries one."""
    path = tmp_path / "a.txt"
    path.write_text("some text")
    ids, lengths = small_tokenizer.encode_batch_padded(["ab", "c"], q.PadTruncate(4))
    results = [
        small_tokenizer, ids, ids.base, lengths, lengths.base,
        small_tokenizer.encode("some text"), small_tokenizer.encode_batch(["a", "b"]),
        small_tokenizer.encode_batch_list(["a"]), q.pretokenizer(b"a b"),
        q.TextFileSource([str(path)]), q._SubstringMatcher(["x"]), q.PadTruncate(1),
    ]
    seen, stack, found = set(), [q, *(getattr(q, n) for n in q.__all__), *results], []
    while stack:
        obj = stack.pop()
        if id(obj) in seen or obj is None:
            continue
        seen.add(id(obj))
        for holder in (obj, type(obj)):
            found += [f"{holder!r}.{n}" for n in dir(holder) if n.startswith("_debug")]
        if isinstance(obj, list):
            stack += obj
        stack += [type(obj), getattr(obj, "base", None)]
    assert found == []
    assert not hasattr(q, "quorvel_test_hook_methods")
