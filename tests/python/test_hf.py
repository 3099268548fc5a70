"""BPETokenizer.from_hf and load_hf_json on real tokenizer.json files."""
import gzip
import json
import pathlib

import numpy as np
import pytest

import quorvelin_rs as q

SAMPLES = [
    "Hello world, the quick brown fox!",
    "I'm here — naïve café ☕ 12345 and  spaces\n\nnewlines",
    "<|endoftext|> special in the middle <|endoftext|>",
    "",
]


@pytest.fixture(scope="module")
def gpt2_path(data):
    path = data / "hf" / "gpt2" / "tokenizer.json"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    return path


def test_from_hf_and_load_hf_json_agree(gpt2_path, r50k_path):
    text = gpt2_path.read_text()
    made = [
        q.BPETokenizer.from_hf(gpt2_path),
        q.BPETokenizer.from_hf(str(gpt2_path)),
        q.load_hf_json(text),
        q.load_hf_json(text.encode()),
        q.load_hf_json(data=bytearray(text.encode())),
    ]
    r50k = q.BPETokenizer.from_tiktoken(r50k_path)
    for tok in made:
        assert type(tok) is q.BPETokenizer
        assert repr(tok) == repr(r50k)
        for sample in SAMPLES:
            assert np.array_equal(tok.encode(sample), r50k.encode(sample))


def test_against_hugging_face(gpt2_path, data):
    tokenizers = pytest.importorskip("tokenizers")
    ref = tokenizers.Tokenizer.from_file(str(gpt2_path))
    tok = q.BPETokenizer.from_hf(gpt2_path)
    text = (data / "corpus" / "en" / "botchan.txt").read_text()
    assert tok.encode(text).tolist() == ref.encode(text, add_special_tokens=False).ids
    for sample in SAMPLES:
        assert tok.encode(sample).tolist() == ref.encode(sample, add_special_tokens=False).ids


def with_plain_token(gpt2_path, text, first):
    """GPT-2's tokenizer.json with one more vocabulary entry `text` outside the byte-level
    alphabet, whose bytes are those of a byte-level token; id 0 (the others moved up by
    one) or the next free id."""
    import json

    j = json.loads(gpt2_path.read_text())
    vocab = j["model"]["vocab"]
    if first:
        j["model"]["vocab"] = {text: 0, **{k: v + 1 for k, v in vocab.items()}}
        for t in j["added_tokens"]:
            t["id"] += 1
    else:
        vocab[text] = len(vocab)
    return json.dumps(j)


@pytest.mark.parametrize("text", [" ", "\n", " the", "\t\t"])
@pytest.mark.parametrize("first", [False, True], ids=["last", "first"])
def test_plain_text_token_beside_its_byte_level_twin(text, first, gpt2_path, data):
    # Hugging Face only ever forms the byte-level token; the plain one must change nothing,
    # whatever order the vocabulary is read in.
    tokenizers = pytest.importorskip("tokenizers")
    j = with_plain_token(gpt2_path, text, first)
    ref, tok = tokenizers.Tokenizer.from_str(j), q.load_hf_json(j)
    texts = SAMPLES + [" a b\n\nc\t\td  the", (data / "corpus" / "en" / "botchan.txt").read_text()[:50_000]]
    assert [tok.encode(t).tolist() for t in texts] == [ref.encode(t, add_special_tokens=False).ids for t in texts]


def test_load_hf_json_errors():
    for empty in ("", b""):
        with pytest.raises(RuntimeError) as info:
            q.load_hf_json(empty)
        assert str(info.value).startswith("Failed to parse tokenizer JSON: ")
    with pytest.raises(TypeError) as info:
        q.load_hf_json(pathlib.Path("tokenizer.json"))
    assert str(info.value) == "expected tokenizer.json contents as str or bytes, got <class 'pathlib.PosixPath'>"
    with pytest.raises(UnicodeEncodeError):
        q.load_hf_json("\ud800")  # no UTF-8 form: the error that encoding it raises


def test_from_hf_errors(tmp_path):
    missing = tmp_path / "none.json"
    with pytest.raises(RuntimeError) as info:
        q.BPETokenizer.from_hf(missing)
    text = str(info.value)
    assert text.startswith(f"Failed to read {missing}\n\nCaused by:\n    ")
    assert "\n\nLocation:\n    src/load_tokenizer/hf.cpp:" in text
    bad = tmp_path / "bad.json"
    bad.write_text("{")
    with pytest.raises(RuntimeError) as info:
        q.BPETokenizer.from_hf(bad)
    assert str(info.value).startswith(f"Failed to parse {bad}\n\nCaused by:\n    Failed to parse tokenizer JSON: ")
    with pytest.raises(RuntimeError, match=f"^Failed to read {missing}"):
        q.SentencePieceTokenizer.from_hf(missing)


UNIGRAM = {"model": {"unk_id": 0, "vocab": [["<unk>", 0.0], ["\u2581a", -1.5]], "type": "Unigram"}}
WORDPIECE = {"model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                       "max_input_chars_per_word": 100, "vocab": {"[UNK]": 0, "a": 1, "##b": 2}}}
RANK_HINT = "the file looks like a tiktoken rank file: load it with BPETokenizer.from_tiktoken"
JSON_HINT = "the file looks like a Hugging Face tokenizer.json: load it with from_hf or load_hf_json"


def _write(path, content):
    path.write_bytes(content if isinstance(content, bytes) else json.dumps(content).encode())
    return path


# (label, loader, file contents, start of the message, notes after the note naming the file)
WRONG_FILES = [
    ("Unigram to from_hf", "from_hf", UNIGRAM, "Unsupported model type: Unigram (expected BPE)", None),
    ("Unigram to the SentencePiece from_hf", "sp_from_hf", {"model": {**UNIGRAM["model"], "byte_fallback": True}},
     "Unsupported model type: Unigram (expected BPE)", None),
    ("WordPiece to from_hf", "from_hf", WORDPIECE, "Unsupported model type: WordPiece (expected BPE)", None),
    ("WordPiece to load_hf_json", "load_hf_json", WORDPIECE, "Unsupported model type: WordPiece (expected BPE)", None),
    ("tokenizer.json to from_tiktoken", "from_tiktoken", WORDPIECE,
     "Invalid rank file line 1: rank ", [JSON_HINT]),
    ("binary to from_tiktoken", "from_tiktoken", b"\x89PNG\r\n\x1a\n\0\0", "stream did not contain valid UTF-8",
     ['a rank file is text, one line "<base64 token> <rank>" per token']),
    ("rank file to from_hf", "from_hf", b"IQ== 0\nIg== 1\n", "Failed to parse {path}\n\nCaused by:\n", [RANK_HINT]),
    ("rank file to load_hf_json", "load_hf_json", b"IQ== 0\nIg== 1\n", "Failed to parse tokenizer JSON: ",
     [RANK_HINT]),
    ("gzip to from_hf", "from_hf", gzip.compress(json.dumps(WORDPIECE).encode()), "Failed to parse {path}\n",
     ["the file is gzip-compressed: decompress it first, the loaders read plain files"]),
]
LOADERS = {
    "from_hf": q.BPETokenizer.from_hf,
    "sp_from_hf": q.SentencePieceTokenizer.from_hf,
    "from_tiktoken": q.BPETokenizer.from_tiktoken,
    "load_hf_json": lambda path: q.load_hf_json(path.read_bytes()),
}


@pytest.mark.parametrize("loader, content, message, hints", [w[1:] for w in WRONG_FILES],
                         ids=[w[0] for w in WRONG_FILES])
def test_the_wrong_file_for_the_loader(tmp_path, loader, content, message, hints):
    path = _write(tmp_path / "file", content)
    with pytest.raises(RuntimeError) as info:
        LOADERS[loader](path)
    assert str(info.value).startswith(message.format(path=path))
    notes = getattr(info.value, "__notes__", [])
    # The rank-file reader's texts never name the file: a note does.
    named = [f"while reading the rank file {path}"] if loader == "from_tiktoken" else []
    assert notes == named + (hints or [])


def test_unigram_without_a_type(data):
    path = data / "hf" / "t5-small" / "tokenizer.json"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    # Its model has no `type`: the list of [piece, score] pairs is what says Unigram.
    for loader in (q.BPETokenizer.from_hf, q.SentencePieceTokenizer.from_hf):
        with pytest.raises(RuntimeError, match=r"^Unsupported model type: Unigram \(expected BPE\)\n"):
            loader(path)


LETTER_MARK_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"
                       r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")


def letter_mark_json(gpt2_path):
    """GPT-2's tokenizer.json under the letter-mark Split pattern (no published file uses it)."""
    import json

    j = json.loads(gpt2_path.read_text())
    j["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": LETTER_MARK_PATTERN}, "behavior": "Isolated", "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]}
    return json.dumps(j)


@pytest.mark.parametrize("name", ["deepseek-v3", "letter-mark"])
def test_cjk_and_letter_mark_kinds_against_hugging_face(name, gpt2_path, data):
    tokenizers = pytest.importorskip("tokenizers")
    if name == "letter-mark":
        text = letter_mark_json(gpt2_path)
        ref, tok = tokenizers.Tokenizer.from_str(text), q.load_hf_json(text)
    else:
        path = data / "hf" / name / "tokenizer.json"
        if not path.exists():
            pytest.skip(f"{path} is missing")
        ref, tok = tokenizers.Tokenizer.from_file(str(path)), q.BPETokenizer.from_hf(path)
    files = ["ja/wagahaiwa_nekodearu.txt", "wikipedia_mars/chinese.utf8.txt", "wikipedia_mars/hindi.utf8.txt",
             "wikipedia_mars/vietnamese.utf8.txt"]
    texts = SAMPLES + ["e\u0301t\u00e9 !!\u0301 \u0915\u093f\u0924 \u6771\u4eac\u30bf\u30ef\u30fc\uff12\uff10\uff12\uff14\u5e74"]
    texts += [(data / "corpus" / f).read_text() for f in files]
    want = [ref.encode(t, add_special_tokens=False).ids for t in texts]
    assert [tok.encode(t).tolist() for t in texts] == want
    assert tok.encode_batch_list(texts, parallel=True) == want
    assert tok.encode_batch_list(texts, parallel=False) == want


R50K_PATTERN = r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"


def byte_level(add_prefix_space=False, use_regex=False):
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def split(pattern=LETTER_MARK_PATTERN):
    return {"type": "Split", "pattern": pattern if isinstance(pattern, dict) else {"Regex": pattern},
            "behavior": "Isolated", "invert": False}


def sequence(*steps):
    return {"type": "Sequence", "pretokenizers": list(steps)}


# Pre_tokenizer steps that Hugging Face applies and the pretokenizer would not: the file
# without the step (what the step would be read as) gives other ids, so it is refused.
REFUSED_STEPS = {
    "prefix space alone": (byte_level(add_prefix_space=True, use_regex=True), byte_level(use_regex=True),
                           "ByteLevel option: add_prefix_space: true"),
    "no regex alone": (byte_level(), byte_level(use_regex=True), "ByteLevel option: use_regex: false without a Split"),
    "prefix space after split": (sequence(split(), byte_level(add_prefix_space=True)), sequence(split(), byte_level()),
                                 "ByteLevel option: add_prefix_space: true"),
    "regex after split": (sequence(split(), byte_level(use_regex=True)), sequence(split(), byte_level()),
                          "ByteLevel option: use_regex: true after this Split"),
    "digits": (sequence({"type": "Digits", "individual_digits": True}, split(R50K_PATTERN), byte_level()),
               sequence(split(R50K_PATTERN), byte_level()), "type: Digits (beside a Split regex)"),
    "punctuation": (sequence(split(), {"type": "Punctuation", "behavior": "Isolated"}, byte_level()),
                    sequence(split(), byte_level()), "type: Punctuation (beside a Split regex)"),
    "string split": (sequence(split({"String": " "}), split(), byte_level()), sequence(split(), byte_level()),
                     "Split without a Regex pattern"),
    "byte level first": (sequence(byte_level(), split()), sequence(split(), byte_level()),
                         "order: Split after ByteLevel"),
    "byte level twice": (sequence(split(), byte_level(), byte_level()), sequence(split(), byte_level()),
                         "order: ByteLevel after ByteLevel"),
}
STEP_TEXTS = ["Hello world 12345", " hello", "a!\nb", "x...\n\n  y 's", "a!!!\n\n\nb ...\r\n", "caf\u00e9 \u6771\u4eac"]


def with_pre_tokenizer(gpt2_path, pre_tokenizer):
    """GPT-2's tokenizer.json under `pre_tokenizer`, with one more token "!\\n", which the
    GPT-2 rules never leave in one piece and the letter-mark rules do."""
    import json

    j = json.loads(gpt2_path.read_text())
    j["pre_tokenizer"] = pre_tokenizer
    j["model"]["vocab"]["!\u010a"] = len(j["model"]["vocab"])
    j["model"]["merges"].append("! \u010a")
    return json.dumps(j)


@pytest.mark.parametrize("name", REFUSED_STEPS)
def test_pre_tokenizer_steps_that_change_the_pieces_are_refused(name, gpt2_path):
    tokenizers = pytest.importorskip("tokenizers")
    pre_tokenizer, without_step, message = REFUSED_STEPS[name]
    text = with_pre_tokenizer(gpt2_path, pre_tokenizer)
    ref = tokenizers.Tokenizer.from_str(text)
    plain = q.load_hf_json(with_pre_tokenizer(gpt2_path, without_step))
    assert any(plain.encode(t).tolist() != ref.encode(t, add_special_tokens=False).ids for t in STEP_TEXTS)
    with pytest.raises(RuntimeError) as info:
        q.load_hf_json(text)
    assert str(info.value).startswith(f"Unsupported pre_tokenizer {message}\n\n")


def test_byte_level_regex_after_the_gpt2_split_is_read(gpt2_path):
    # Splitting GPT-2 pieces again by the same rules leaves them as they are.
    tokenizers = pytest.importorskip("tokenizers")
    text = with_pre_tokenizer(gpt2_path, sequence(split(R50K_PATTERN), byte_level(use_regex=True)))
    ref, tok = tokenizers.Tokenizer.from_str(text), q.load_hf_json(text)
    assert [tok.encode(t).tolist() for t in STEP_TEXTS] == [ref.encode(t, add_special_tokens=False).ids
                                                            for t in STEP_TEXTS]


# tokenizer.json as Hugging Face tokenizers 1.0 writes it ("version": "2.0"): a byte-level
# model, whose Split pattern the 1.0 reading refuses, and a byte-fallback one, which the
# 1.0 reading would take without a word (its Metaspace moved out of the pre_tokenizer).
VERSION_2 = {
    "byte-level": {
        "version": "2.0", "truncation": None, "padding": None, "role_to_token": None,
        "added_tokens": [{"content": "<|endoftext|>", "control": False, "id": 3, "lstrip": False,
                          "normalized": False, "rstrip": False, "single_word": False, "special": True}],
        "normalizer": None, "piece_normalizer": None,
        "pre_tokenizer": {"pattern": {"Regex": {"pattern": R50K_PATTERN, "syntax": "fancy_regex"}}, "type": "Split"},
        "post_processor": None, "decoder": {"type": "ByteLevel"},
        "model": {"byte_fallback": False, "byte_level": True, "type": "BPE", "unk_token": None,
                  "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": [["a", "b"]]}},
    "byte-fallback": {
        "version": "2.0", "truncation": None, "padding": None, "role_to_token": None,
        "added_tokens": [{"content": "<unk>", "control": False, "id": 0, "lstrip": False, "normalized": False,
                          "rstrip": False, "single_word": False, "special": True}],
        "normalizer": None,
        "piece_normalizer": {"prepend": "first", "replacement": "\u2581", "type": "Metaspace",
                             "whitespace_match": "only_space"},
        "pre_tokenizer": None, "post_processor": None, "decoder": None,
        "model": {"byte_fallback": True, "byte_level": False, "fuse_unk": True, "type": "BPE", "unk_token": "<unk>",
                  "vocab": {"<unk>": 0, "<0x41>": 1, "\u2581": 2, "a": 3, "b": 4, "ab": 5, "\u2581ab": 6},
                  "merges": [["a", "b"], ["\u2581", "ab"]]}},
}
VERSION_2_REFUSAL = ('Failed to parse tokenizer JSON: unsupported tokenizer.json format version "2.0": this loader '
                       'reads version "1.0", which releases of Hugging Face tokenizers before 1.0 write at line 1 '
                       'column {column}\n\n')


def version_2_text(kind, version_last):
    j = dict(VERSION_2[kind])
    if version_last:  # past the members the 1.0 reading fails on
        j["version"] = j.pop("version")
    return json.dumps(j)


@pytest.mark.parametrize("version_last", [False, True], ids=["version first", "version last"])
@pytest.mark.parametrize("kind", VERSION_2)
def test_a_version_2_file_is_refused_by_every_road(tmp_path, kind, version_last):
    text = version_2_text(kind, version_last)
    path = _write(tmp_path / "tokenizer.json", text.encode())
    column = text.index('"version": "2.0"') + len('"version": "2.0"')  # its closing quote
    refusal = VERSION_2_REFUSAL.format(column=column)
    roads = [(q.load_hf_json, text, ""), (q.load_hf_json, text.encode(), ""),
             (q.BPETokenizer.from_hf, path, f"Failed to parse {path}\n\nCaused by:\n    "),
             (q.SentencePieceTokenizer.from_hf, path, f"Failed to parse {path}\n\nCaused by:\n    ")]
    for load, arg, context in roads:
        with pytest.raises(RuntimeError) as info:
            load(arg)
        assert str(info.value).startswith(context + refusal), (load, str(info.value))
        assert getattr(info.value, "__notes__", []) == []
    if kind == "byte-fallback":  # only its version keeps it from giving ids
        assert type(q.load_hf_json(text.replace('"2.0"', '"1.0"'))) is q.SentencePieceTokenizer


@pytest.mark.parametrize("kind", VERSION_2)
def test_a_version_2_file_is_refused_where_hugging_face_refuses_it(kind):
    # tokenizers 0.x reads version "1.0" alone too, and points at the same byte.
    tokenizers = pytest.importorskip("tokenizers")
    text = version_2_text(kind, False)
    with pytest.raises(Exception, match=r"^Unknown tokenizer version '2\.0' at line 1 column \d+$") as ref:
        tokenizers.Tokenizer.from_str(text)
    with pytest.raises(RuntimeError) as info:
        q.load_hf_json(text)
    position = " at line " + str(ref.value).partition(" at line ")[2]
    assert str(info.value).split("\n")[0].endswith(position)
