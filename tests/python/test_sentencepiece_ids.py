"""SentencePieceTokenizer against Hugging Face tokenizers on the byte-fallback
tokenizer.json files (and on precompiled charsmaps grafted onto one of them) over every
corpus file; batches serial = parallel = single documents; decode round trips."""
import concurrent.futures
import json
import multiprocessing

import numpy as np
import pytest

import quorvelin_rs as q

MODELS = ["mistral-7b-v0.1", "yi", "gemma2", "llama2-nbsp-lost"]
# Charsmap normalizers grafted onto the Mistral model: each file's own normalizer tree.
GRAFTS = ["t5-small", "nmt-unigram"]
# Edge text appended to every corpus text: decomposed and compatibility characters, CR LF,
# controls, NUL, Arabic followed by digits, runs of spaces, an ideographic space.
EDGE = "e\u0301x \r\n\t\x00 A\u0600 12 \ufb01 \u2460 \uff21  x\u3000y \u00a0 \u2581\u2581z  "


def model_text(root, name):
    """The tokenizer.json text of a model. The damaged Llama 2 copy holds three merges
    that are not two tokens ("   " among them), which the reference refuses to load and
    our loader drops; the reference gets the copy without them."""
    if name == "llama2-nbsp-lost":
        j = json.loads((root / "hf" / "_malformed" / name / "tokenizer.json").read_text())
        return json.dumps(j), _without_bad_merges(j)
    if name in GRAFTS:
        j = json.loads((root / "hf" / "mistral-7b-v0.1" / "tokenizer.json").read_text())
        j["normalizer"] = json.loads((root / "hf" / name / "tokenizer.json").read_text())["normalizer"]
        text = json.dumps(j)
        return text, text
    text = (root / "hf" / name / "tokenizer.json").read_text()
    return text, text


def _without_bad_merges(j):
    j = dict(j, model=dict(j["model"]))
    j["model"]["merges"] = [m for m in j["model"]["merges"] if m.count(" ") == 1]
    return json.dumps(j)


def corpus_texts(root):
    files = sorted(p for p in (root / "corpus").rglob("*") if p.is_file())
    out = []
    for p in files:
        try:
            out.append((str(p.relative_to(root)), p.read_bytes().decode("utf-8")))
        except UnicodeDecodeError:
            continue  # the backend refuses invalid UTF-8; see the error tests
    return out


def compare_corpus(root, name):
    import tokenizers

    ours_text, ref_text = model_text(root, name)
    tok = q.load_hf_json(ours_text)
    ref = tokenizers.Tokenizer.from_str(ref_text)
    failures = []
    for label, text in corpus_texts(root):
        # The edge text goes after the shorter files only, to keep the run short.
        for suffix in ("", EDGE) if len(text) < 1000000 else ("",):
            theirs = np.array(ref.encode(text + suffix, add_special_tokens=False).ids, dtype=np.uint32)
            ours = tok.encode(text + suffix)
            if suffix and np.array_equal(ours, theirs):
                # Valid text decodes as the reference decodes it (byte runs that are no
                # UTF-8 differ: one U+FFFD per maximal invalid part here, per byte there).
                if tok.decode(ours) != ref.decode(theirs.tolist(), skip_special_tokens=False).encode():
                    failures.append(f"{name} on {label}: decode differs from the reference")
            if not np.array_equal(ours, theirs):
                n = min(len(ours), len(theirs))
                differ = np.flatnonzero(ours[:n] != theirs[:n])
                i = int(differ[0]) if len(differ) else n
                failures.append(f"{name} on {label}{' + edge' if suffix else ''}: first difference at {i} of "
                                f"{len(theirs)}: ours {ours[i:i + 8].tolist()}, reference {theirs[i:i + 8].tolist()}")
    return failures


@pytest.fixture(scope="module")
def corpus_failures(data):
    pytest.importorskip("tokenizers")
    context = multiprocessing.get_context("spawn")
    names = MODELS + GRAFTS
    with concurrent.futures.ProcessPoolExecutor(3, mp_context=context) as pool:
        yield {name: pool.submit(compare_corpus, data, name) for name in names}


@pytest.mark.parametrize("name", MODELS + GRAFTS)
def test_corpus_ids_match_hugging_face(corpus_failures, name):
    failures = corpus_failures[name].result()
    assert not failures, "\n".join(failures)


@pytest.fixture(scope="module")
def mistral(data):
    return q.SentencePieceTokenizer.from_hf(data / "hf" / "mistral-7b-v0.1" / "tokenizer.json")


@pytest.fixture(scope="module")
def gemma(data):
    return q.SentencePieceTokenizer.from_hf(data / "hf" / "gemma2" / "tokenizer.json")


@pytest.fixture(scope="module")
def docs(data):
    """Documents of many sizes and scripts, empty ones and added tokens among them."""
    out = ["", "Hello world", " leading space", "<s>Hello</s>", "a</s></s>b", "\u2581\u2581x", "日本語"]
    for name in ["en/big.txt", "wikipedia_mars/chinese.utf8.txt", "wikipedia_mars/hindi.utf8.txt",
                 "ja/wagahaiwa_nekodearu.txt"]:
        text = (data / "corpus" / name).read_text(encoding="utf-8")
        if len(text) < 1000000:
            out.append(text)
        out.extend(text[i:i + 3000] for i in range(0, min(len(text), 300000), 3000))
    return out


@pytest.mark.parametrize("model", ["mistral", "gemma"])
def test_batches_equal_single_documents(request, docs, model):
    tok = request.getfixturevalue(model)
    expected = [tok.encode(d).tolist() for d in docs]
    as_bytes = [d.encode() for d in docs]
    for parallel in (True, False):
        assert tok.encode_batch_list(docs, parallel=parallel) == expected
        assert tok.encode_batch_list(as_bytes, parallel=parallel) == expected
        assert tok.encode_batch(docs, parallel=parallel).to_list() == expected
        assert tok._encode_batch_list_compat(docs, q._WrapTruncate(), parallel=parallel) == expected
        matrix, lengths = tok.encode_batch_padded(docs, q.PadTruncate(0), parallel=parallel)
        assert [matrix[i, :n].tolist() for i, n in enumerate(lengths)] == expected
    ak = pytest.importorskip("awkward")
    assert tok.encode_batch(ak.Array(docs)).to_list() == expected


def test_forbidden_pattern_found_before_utf8_check(mistral):
    options = q._WrapTruncate(forbid=q._SubstringMatcher(["zz"]), prefix=[1])
    assert mistral._encode_batch_list_compat(["a", "b"], options) == [[1] + mistral.encode("a").tolist(),
                                                                       [1] + mistral.encode("b").tolist()]
    with pytest.raises(q.SpecialTokenFound):
        mistral._encode_batch_list_compat([b"ok", b"\xff", b"a zz"], options)


def test_added_tokens_split_raw_text(mistral):
    # <s> and </s> are raw added tokens; the text after one is no first segment, so it
    # gets no "▁" prefix.
    hello = mistral.encode("Hello").tolist()
    assert mistral.encode("<s>").tolist() == [1]
    assert mistral.encode("<s></s>").tolist() == [1, 2]
    assert mistral.encode("<s>Hello").tolist() == [1] + mistral.encode_no_normalize("Hello").tolist()
    assert mistral.encode("Hello</s>").tolist() == hello + [2]


@pytest.mark.parametrize("model", ["mistral", "gemma"])
def test_decode_round_trips(request, docs, model):
    tok = request.getfixturevalue(model)
    for d in docs:
        if d.startswith(" ") or "<s>" in d or "</s>" in d or "\u2581" in d:
            continue  # a leading space merges into the prefix; "▁" decodes as a space
        assert tok.decode(tok.encode(d)) == d.encode()


def test_decode_bytes_and_out_of_range(mistral):
    byte = lambda b: 3 + b  # noqa: E731  (<0x00> is id 3 in this vocabulary)
    assert mistral.decode([byte(0xE2), byte(0x96), byte(0x81)]) == b""  # "▁" -> " " -> stripped
    assert mistral.decode([byte(0xFF)]) == "\ufffd".encode()
    ids = mistral.encode("Hello world").tolist()
    assert mistral.decode(ids + [mistral.vocab_size]) == mistral.decode(ids) == b"Hello world"


def test_utf8_errors(mistral):
    with pytest.raises(ValueError) as e:
        mistral.encode(b"\xff")
    assert str(e.value) == "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 0"
    with pytest.raises(ValueError) as e:
        mistral.encode_batch_list([b"ok", b"fine", b"ab\xe2\x96"])
    assert str(e.value) == "invalid UTF-8 in document: incomplete utf-8 byte sequence from index 2"
    assert mistral.encode(bytearray(b"Hello")).tolist() == mistral.encode("Hello").tolist()
    ak = pytest.importorskip("awkward")
    with pytest.raises(ValueError, match="^invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 1$"):
        mistral.encode_batch(ak.Array([b"ok", b"a\x80"]), parallel=False)


def test_encode_no_normalize(mistral, gemma):
    assert mistral.encode_no_normalize("").tolist() == []
    # No Metaspace: no prefix and spaces stay spaces (their byte token here).
    assert mistral.encode_no_normalize("\u2581Hello").tolist() == mistral.encode("Hello").tolist()
    assert mistral.encode_no_normalize("a b").tolist() != mistral.encode_no_normalize("a\u2581b").tolist()
    with pytest.raises(TypeError):
        mistral.encode_no_normalize(b"bytes")
    # The same scratch serves both methods: a word with a space stays apart.
    assert mistral.encode("x y").tolist() == mistral.encode("x y").tolist()
    before = mistral.encode_no_normalize("x y").tolist()
    mistral.encode("x y")
    assert mistral.encode_no_normalize("x y").tolist() == before
    assert gemma.encode_no_normalize("\u2581\u2581x").tolist() == gemma.encode("  x").tolist()


def test_accessors(mistral, data):
    assert repr(mistral) == "SentencePieceBPE { vocab_size: 32000, merges_count: 58980 }"
    assert mistral.vocab_size == 32000
    vocab = mistral.vocab
    assert vocab[3] == b"\x00" and vocab[1] == b"<s>" and vocab[28705] == "\u2581".encode()
    merges = mistral.merges
    assert len(merges) == 58980
    listed = json.loads((data / "hf" / "mistral-7b-v0.1" / "tokenizer.json").read_text())["model"]["merges"]
    assert merges[0] == tuple(p.encode() for p in listed[0].split(" ", 1))
    with pytest.raises(TypeError):
        q.SentencePieceTokenizer()


def test_loading(data):
    text = (data / "hf" / "mistral-7b-v0.1" / "tokenizer.json").read_text()
    a, b, c = q.load_hf_json(text), q.load_hf_json(text.encode()), q.load_hf_json(bytearray(text.encode()))
    assert type(a) is q.SentencePieceTokenizer
    sample = "Mars is the fourth planet.  \u00e9t\u00e9"
    assert a.encode(sample).tolist() == b.encode(sample).tolist() == c.encode(sample).tolist()
    with pytest.raises(RuntimeError) as e:
        q.SentencePieceTokenizer.from_hf(data / "hf" / "chatglm" / "tokenizer.json")
    assert str(e.value).startswith("Unsupported pre_tokenizer type for SentencePiece tokenizers: Split\n\n"
                                   "Location:\n    src/load_tokenizer/hf.cpp:")
    with pytest.raises(RuntimeError) as e:
        q.SentencePieceTokenizer.from_hf(data / "hf" / "gpt2" / "tokenizer.json")
    assert str(e.value).startswith("Only byte_fallback tokenizers are supported\n")
    j = json.loads(text)
    j["pre_tokenizer"]["replacement"] = "_"
    with pytest.raises(RuntimeError) as e:
        q.load_hf_json(json.dumps(j))
    assert str(e.value).startswith('Unsupported Metaspace replacement: Some("_") (expected "\u2581")\n')


def test_encode_files(mistral, docs, tmp_path):
    ak = pytest.importorskip("awkward")
    texts = [d for d in docs if d]
    lines = tmp_path / "docs.jsonl"
    lines.write_text("".join(json.dumps({"text": d}) + "\n" for d in texts))
    whole = tmp_path / "whole.txt"
    whole.write_text(texts[7])
    expected = [mistral.encode(d).tolist() for d in texts]
    for parallel in (True, False):
        assert ak.to_list(mistral.encode_files(lines, parallel=parallel)) == expected
        assert ak.to_list(mistral.encode_files([whole, whole], parallel=parallel)) == [expected[7]] * 2
    sep = tmp_path / "sep.txt"
    sep.write_text("<|sep|>".join(texts[:20]))
    source = q.TextFileSource([str(sep)], separator=b"<|sep|>")
    assert ak.to_list(mistral.encode_files(source)) == expected[:20]


@pytest.mark.parametrize("name, content, source, reason", [
    # The bytes after an invalid byte were read as byte tokens, "world" among them.
    ("bad.txt", b"Hello\xffworld", None, "invalid utf-8 sequence of 1 bytes from index 5"),
    ("cut.txt", b"ab\xe2\x96", None, "incomplete utf-8 byte sequence from index 2"),
    ("docs.jsonl", b'{"text": "fine"}\n{"text": "a\x80"}\n', None, "invalid utf-8 sequence of 1 bytes from index 1"),
    ("sep.txt", b"ok|x\xc3(|never read", b"|", "invalid utf-8 sequence of 1 bytes from index 1"),
])
def test_encode_files_refuses_invalid_utf8(mistral, tmp_path, name, content, source, reason):
    good = tmp_path / ("good.jsonl" if name.endswith(".jsonl") else "good.txt")
    good.write_bytes(b'{"text": "fine"}\n' if name.endswith(".jsonl") else b"fine")
    bad = tmp_path / name
    bad.write_bytes(content)
    paths = [str(good), str(bad), str(good)]
    if source is not None:
        paths = q.TextFileSource(paths, separator=source)
    for parallel in (True, False):
        with pytest.raises(ValueError) as e:
            mistral.encode_files(paths, parallel=parallel)
        assert str(e.value) == f"{bad}: invalid UTF-8 in document: {reason}"
    assert mistral.encode_files([]).to_list() == []


def test_normalized_added_tokens_match_hugging_face(data):
    """Added tokens marked `normalized` are found in normalised text (the general path).
    Their normalised contents are no vocabulary tokens: for one that is, the reference
    emits the vocabulary id instead of the added token's own."""
    tokenizers = pytest.importorskip("tokenizers")
    j = json.loads(_without_bad_merges(json.loads(
        (data / "hf" / "_malformed" / "llama2-nbsp-lost" / "tokenizer.json").read_text())))
    extra = [("Mars", False, False), (" planet", False, True), ("Deimos", True, False)]
    for k, (content, lstrip, rstrip) in enumerate(extra):
        j["added_tokens"].append({"id": 32000 + k, "content": content, "single_word": False, "lstrip": lstrip,
                                  "rstrip": rstrip, "normalized": True, "special": False})
    text = json.dumps(j)
    tok, ref = q.load_hf_json(text), tokenizers.Tokenizer.from_str(text)
    mars = (data / "corpus" / "wikipedia_mars" / "english.utf8.txt").read_text()[:30000]
    for sample in [mars, "Mars planet  x", " planet Mars", "MarsMars", "  Deimos  Mars", ""]:
        assert tok.encode(sample).tolist() == ref.encode(sample, add_special_tokens=False).ids, sample[:40]


@pytest.mark.parametrize("normalized", [False, True])
def test_single_word_added_tokens_match_hugging_face(data, normalized):
    """A single_word token is taken only where no word character touches it; elsewhere its
    text is ordinary text. Raw tokens on Mistral's file; normalized ones on the general path."""
    tokenizers = pytest.importorskip("tokenizers")
    if normalized:
        j = json.loads(_without_bad_merges(json.loads(
            (data / "hf" / "_malformed" / "llama2-nbsp-lost" / "tokenizer.json").read_text())))
    else:
        j = json.loads((data / "hf" / "mistral-7b-v0.1" / "tokenizer.json").read_text())
    for k, content in enumerate(["fqz", "<qv>"]):
        j["added_tokens"].append({"id": 32000 + k, "content": content, "single_word": True, "lstrip": False,
                                  "rstrip": False, "normalized": normalized, "special": False})
    text = json.dumps(j)
    tok, ref = q.load_hf_json(text), tokenizers.Tokenizer.from_str(text)
    texts = ["a fqz b", "afqz b", "fqz1", "_fqz", "fqz\u0301", "\u00e9fqz", "fqz.", "fqzfqz fqz", "x<qv>y", "x <qv> y",
             "<qv><qv>", "fqz<qv>"]
    docs = texts + [" ".join(texts) * 2000]
    want = [e.ids for e in ref.encode_batch(docs, add_special_tokens=False)]
    assert [tok.encode(d).tolist() for d in docs] == want
    assert tok.encode_batch_list(docs) == want
    assert tok.encode_batch_list(docs, parallel=False) == want


SHORT_TEXTS = ["", " ", "  ", "\u2581", " \u2581x", "\u2581x", "\u2581 x", "x ", "\n", " \n ", "\t\tx\r\n",
               "a.b,c\"d)e;f:g!h?", "end.", " .x", "<s>", " <s> x", "<s></s>", "x<s>", "<unk>y", "<s>  Hi",
               "\u00e9t\u00e9 \u65e5\u672c", "\U0001F600 \U0001F44D\U0001F3FD", "a\u200db", "\ufeffbom"]


@pytest.mark.parametrize("name", ["mistral-7b-v0.1", "yi", "gemma2"])
def test_short_texts_match_hugging_face(data, name):
    """Starts and ends of documents: prefixes, spaces and "▁", added tokens at the edges."""
    tokenizers = pytest.importorskip("tokenizers")
    path = data / "hf" / name / "tokenizer.json"
    tok, ref = q.SentencePieceTokenizer.from_hf(path), tokenizers.Tokenizer.from_file(str(path))
    for text in SHORT_TEXTS:
        assert tok.encode(text).tolist() == ref.encode(text, add_special_tokens=False).ids, repr(text)
    batch = ref.encode_batch(SHORT_TEXTS, add_special_tokens=False)
    assert tok.encode_batch_list(SHORT_TEXTS) == [e.ids for e in batch]


def _without_tokens(j, drop_bytes=(), drop_metaspace=False, **model):
    """A copy of a tokenizer.json whose vocabulary lacks the byte tokens of `drop_bytes`
    (and "▁" with the merges that need it); ids stay as they are."""
    j = json.loads(json.dumps(j))
    vocab = j["model"]["vocab"]
    for b in drop_bytes:
        vocab[f"<gone{b:02X}>"] = vocab.pop(f"<0x{b:02X}>")
    if drop_metaspace:
        vocab["<gone-metaspace>"] = vocab.pop("\u2581")
        j["model"]["merges"] = [m for m in j["model"]["merges"]
                                if all(part in vocab for part in (m.split(" ") if isinstance(m, str) else m))]
    j["model"].update(model)
    return json.dumps(j)


# Characters with and without tokens of their own; U+20000 and U+1F600 hold the byte 0x80.
FALLBACK_PIECES = ["a", " ", "\u00e9", "\U00020000", "\U0001F601", "\u0800", "\U0001F600", "x", "\t", "\u20ac",
                   "\ufffd", "\u65e5\u672c", "  "]
MISSING_TOKENS = [
    ({"drop_bytes": [0x80]}, "a lone missing byte token"),
    ({"drop_bytes": [0x80], "fuse_unk": False}, "unk tokens not fused"),
    ({"drop_bytes": [0x80, 0xF0, 0x20, 0x09]}, "ASCII bytes without byte tokens but with tokens"),
    ({"drop_bytes": [0xE2], "drop_metaspace": True}, "no token for the spaces"),
    ({"drop_bytes": [0x96], "drop_metaspace": True, "fuse_unk": False}, "no token for the spaces, not fused"),
]


@pytest.mark.parametrize("name", ["mistral-7b-v0.1", "yi"])
@pytest.mark.parametrize("change", [c for c, _ in MISSING_TOKENS], ids=[i for _, i in MISSING_TOKENS])
def test_missing_byte_tokens_become_unk_like_hugging_face(data, name, change):
    """A character that has no token and lacks a byte token for one of its bytes is the unk
    token (runs of them fused when the model says so), never dropped."""
    import random

    tokenizers = pytest.importorskip("tokenizers")
    text = _without_tokens(json.loads((data / "hf" / name / "tokenizer.json").read_text()), **change)
    tok, ref = q.load_hf_json(text), tokenizers.Tokenizer.from_str(text)
    rng = random.Random(7)
    samples = ["a\U00020000b", "\U00020000\U00020000x", "x\U0001F600\U0001F601 \U0001F600y", "\u20ac \U00020000 ok"]
    samples += ["".join(rng.choice(FALLBACK_PIECES) for _ in range(rng.randint(1, 12))) for _ in range(200)]
    expected = [ref.encode(s, add_special_tokens=False).ids for s in samples]
    assert [tok.encode(s).tolist() for s in samples] == expected
    assert tok.encode_batch_list(samples) == expected


def test_missing_byte_token_without_unk_is_refused(data):
    j = json.loads((data / "hf" / "mistral-7b-v0.1" / "tokenizer.json").read_text())
    with pytest.raises(RuntimeError, match="no <0x80> token and no unk_token"):
        q.load_hf_json(_without_tokens(j, drop_bytes=[0x80], unk_token=None))
    # An ASCII byte whose character has a token of its own never needs the unk token.
    assert q.load_hf_json(_without_tokens(j, drop_bytes=[0x61], unk_token=None)).encode("a b").size == 2


@pytest.mark.parametrize("normalized", [True, False])
def test_added_tokens_decode_like_hugging_face(data, normalized):
    """A normalised added token stands for its normalised content ("▁<s>" after a Prepend
    normalizer), and decodes so."""
    tokenizers = pytest.importorskip("tokenizers")
    j = json.loads((data / "hf" / "mistral-7b-v0.1" / "tokenizer.json").read_text())
    j["normalizer"] = {"type": "Sequence", "normalizers": [
        {"type": "Prepend", "prepend": "\u2581"},
        {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]}
    j["pre_tokenizer"] = None
    for t in j["added_tokens"]:
        t["normalized"] = normalized
    text = json.dumps(j)
    tok, ref = q.load_hf_json(text), tokenizers.Tokenizer.from_str(text)
    for sample in ["a <s>b", "a <s> b", "<s>a", " <s>b", "a</s> x", "a  <s>  b", "<s> <s>", "x<s>"]:
        ids = tok.encode(sample).tolist()
        assert ids == ref.encode(sample, add_special_tokens=False).ids, sample
        assert tok.decode(ids) == ref.decode(ids, skip_special_tokens=False).encode(), sample


def _with_stripping_tokens(text):
    """Mistral with "<s>" stripping the white space before it, "</s>" the white space after
    it, and added tokens made of letters that strip white space: "ab cd" (holding a space)
    before it, "zq" after it."""
    j = json.loads(text)
    for t in j["added_tokens"]:
        if t["content"] == "<s>":
            t["lstrip"] = True
        if t["content"] == "</s>":
            t["rstrip"] = True
    for k, (content, lstrip, rstrip) in enumerate([("ab cd", True, False), ("zq", False, True)]):
        j["added_tokens"].append({"id": 32000 + k, "content": content, "single_word": False, "lstrip": lstrip,
                                  "rstrip": rstrip, "normalized": False, "special": True})
    return json.dumps(j)


@pytest.mark.parametrize("name", ["mistral-7b-v0.1", "yi", "gemma2", "llama2-nbsp-lost", "stripping tokens"])
def test_long_documents_cut_in_batches_encode_as_whole(data, name):
    """A batch cuts documents far longer than its chunks; the fragments' ids joined must be
    those of the whole document, also where added tokens (stripping white space, holding
    a space) stand right at the places a cut may fall. Llama 2 prefixes every piece: its
    documents must not be cut at all."""
    text = model_text(data, "mistral-7b-v0.1" if name == "stripping tokens" else name)[0]
    tok = q.load_hf_json(_with_stripping_tokens(text) if name == "stripping tokens" else text)
    big = (data / "corpus" / "en" / "big.txt").read_text(encoding="utf-8")[:300000]
    words = big.split(" ")
    # Every cut candidate (a space between a letter or digit and a letter) with an added
    # token touching it on one side or the other, or spanning it.
    edges = ["x</s> y", "x <s>y", "x ab cd", "ab cdy", "x</s>  y", "x  <s>y", "x<s> y", "x </s>y", "zq yy",
             "x zq y", "ab cd zq y"]
    marked = " ".join(w + (edges[k // 7 % len(edges)] if k % 7 == 0 else "") for k, w in enumerate(words))
    # Nothing but such places: wherever a cut falls, it is beside one.
    dense = " ".join(edges * 2000) + "ab zq yy " * 20000
    docs = [big, marked, "short one", dense, marked[:70000] + "\u2581 \u2581\u2581" + marked[70000:140000]]
    expected = [tok.encode(d).tolist() for d in docs]
    for parallel in (True, False):
        assert tok.encode_batch_list(docs, parallel=parallel) == expected


def _replace(pattern, content):
    return {"type": "Replace", "pattern": pattern, "content": content}


# Normalizers that may remove a document's first character (or all it starts with).
LEAD_NORMALIZERS = [
    ([{"type": "Strip", "strip_left": True, "strip_right": True}], "strip"),
    ([_replace({"String": "a"}, "")], "replaced by nothing"),
    ([_replace({"Regex": " {2,}"}, "x")], "space run replaced"),
    ([{"type": "Strip", "strip_left": True, "strip_right": False}, _replace({"String": "H"}, "J")], "strip, replace"),
    (["t5-small", {"type": "Strip", "strip_left": True, "strip_right": True}], "charsmap, strip"),
]


@pytest.mark.parametrize("steps", [s for s, _ in LEAD_NORMALIZERS], ids=[i for _, i in LEAD_NORMALIZERS])
def test_first_prefix_needs_the_first_character(data, steps):
    """Metaspace's "first" prefix goes before the document's first piece only while that
    piece still starts with the document's first character: the reference gives none once
    a normalizer removed it."""
    tokenizers = pytest.importorskip("tokenizers")
    j = json.loads((data / "hf" / "mistral-7b-v0.1" / "tokenizer.json").read_text())
    j["normalizer"] = {"type": "Sequence", "normalizers": [
        json.loads((data / "hf" / s / "tokenizer.json").read_text())["normalizer"] if isinstance(s, str) else s
        for s in steps]}
    text = json.dumps(j)
    tok, ref = q.load_hf_json(text), tokenizers.Tokenizer.from_str(text)
    samples = [" Hello", "  Hello world", "aHello", "aaHi there", "\u200b Hello", "\x01 Hello", "\u3000\tHi", "Hello",
               "a<s>b", " <s> x", "Hi  x", "a", " ", ""]
    expected = [ref.encode(s, add_special_tokens=False).ids for s in samples]
    assert [tok.encode(s).tolist() for s in samples] == expected
    for parallel in (True, False):
        assert tok.encode_batch_list(samples, parallel=parallel) == expected
