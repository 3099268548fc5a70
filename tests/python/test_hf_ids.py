"""Token ids of BPETokenizer.from_hf against Hugging Face tokenizers on the byte-level
tokenizer.json files and every corpus file, added tokens included. RoBERTa numbers its
tokens by frequency, not in merge order, so it checks that merges follow the list."""
import concurrent.futures
import json
import multiprocessing

import numpy as np
import pytest

import quorvelin_rs as q

# File -> the Unicode forms the corpus is also put in: the NFC model on the decomposed
# corpus too, where its normalizer changes nearly every non-ASCII span.
FILES = {"gpt2": (), "roberta-base": (), "phi-2": (), "whisper-large-v3": (), "deepseek-v3": (), "qwen2.5": ("NFD",)}
CASES = [(name, form) for name, forms in FILES.items() for form in (None, *forms)]
# Texts beside the corpus files: what NFC composes, reorders, replaces, U+11A7 after a
# Hangul LV syllable (a vowel that composes with nothing), and marks and a composition of
# Unicode 10.0 or later, which the reference's Unicode 9.0 data leaves where they are.
EDGE_TEXTS = ["\uac00\u11a7 \u1100\u1161\u11a7", "\u1100\u1161\u11a8", "e\u0301 a\u0301\u0323", "\u212b \u2126 \u0958",
              "\u1acd\u1ab6", "a\u1df6\u0332", "\u0343\u1aca", "\U00011935\U00011930"]


def first_difference(ours, ref):
    n = min(len(ours), len(ref))
    differ = np.flatnonzero(ours[:n] != ref[:n])
    return int(differ[0]) if len(differ) else n


def compare_corpus(root, name):
    """Encodes every corpus file and the edge texts, as they are and in each of the file's
    Unicode forms, with both tokenizers; returns form -> one line per text that differs,
    naming the first differing position and the ids from there."""
    import unicodedata

    import tokenizers

    path = root / "hf" / name / "tokenizer.json"
    ref = tokenizers.Tokenizer.from_file(str(path))
    tok = q.BPETokenizer.from_hf(path)
    files = sorted(p for p in (root / "corpus").rglob("*") if p.is_file())
    # The reference takes str: malformed UTF-8 is replaced the same way for both sides.
    raw = [p.read_bytes().decode(errors="replace") for p in files] + EDGE_TEXTS
    labels = [str(p.relative_to(root)) for p in files] + [f"edge text {t!r}" for t in EDGE_TEXTS]
    failures = {}
    for form in (None, *FILES[name]):
        texts = [unicodedata.normalize(form, t) for t in raw] if form else raw
        expected = ref.encode_batch(texts, add_special_tokens=False)
        failures[form] = []
        for label, text, enc in zip(labels, texts, expected):
            ours, theirs = tok.encode(text), np.array(enc.ids, dtype=np.uint32)
            if not np.array_equal(ours, theirs):
                i = first_difference(ours, theirs)
                failures[form].append(
                    f"{name} on {label}{f' in {form}' if form else ''}: first difference at id {i} "
                    f"of {len(theirs)}: ours {ours[i:i + 8].tolist()}, reference {theirs[i:i + 8].tolist()}")
    return failures


@pytest.fixture(scope="module")
def corpus_failures(data):
    """File name -> a future of compare_corpus. They run at once (the reference spends
    most of its time on one long text each), each in its own process: freeing their large
    buffers here would raise this process's malloc mmap threshold and move later large
    tables of other tests into the heap."""
    pytest.importorskip("tokenizers")
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(len(FILES), mp_context=context) as pool:
        yield {name: pool.submit(compare_corpus, data, name) for name in FILES}


@pytest.mark.parametrize("name,form", CASES, ids=[f"{n}-{f}" if f else n for n, f in CASES])
def test_corpus_ids_match_hugging_face(data, corpus_failures, name, form):
    path = data / "hf" / name / "tokenizer.json"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    failures = corpus_failures[name].result()[form]
    assert not failures, "\n".join(failures)


def byte_level_decoder():
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    others = [b for b in range(256) if b not in printable]
    chars = {chr(b): b for b in printable}
    chars.update({chr(0x100 + k): b for k, b in enumerate(others)})
    return lambda text: bytes(chars[c] for c in text)


def test_roberta_merges_in_list_order(data):
    path = data / "hf" / "roberta-base" / "tokenizer.json"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    decode = byte_level_decoder()
    listed = [tuple(decode(part) for part in m.split(" ", 1))
              for m in json.loads(path.read_text())["model"]["merges"]]
    # Real token bytes, in the order of the file, although the ids are in another order.
    assert q.BPETokenizer.from_hf(path).merges == listed


# Added tokens that take the White_Space before (lstrip) or after (rstrip) an occurrence,
# as RoBERTa's <mask> does; documents long enough to be cut into several pieces in a batch.
STRIP_TEXTS = ["Hello <mask> world", " <mask>", "<mask>  ", "a \u3000\n<mask>\t b", "x<mask>y", "<mask> <mask>",
               "<s> <mask></s>", "sing the  song\n", "the thing", "singing  the\u00a0 rest"]


def strip_fixture():
    """A byte-level model without merges, whose added tokens strip white space."""
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    others = [b for b in range(256) if b not in printable]
    chars = {b: chr(b) for b in printable}
    chars.update({b: chr(0x100 + k) for k, b in enumerate(others)})
    vocab = {chars[b]: b for b in range(256)}
    added = [("ing", True, True), ("the", False, True), ("<x>", True, False)]
    tokens = []
    for i, (content, lstrip, rstrip) in enumerate(added):
        vocab[content] = 256 + i
        tokens.append({"id": 256 + i, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": rstrip,
                       "normalized": False, "special": True})
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
    return json.dumps({"added_tokens": tokens, "pre_tokenizer": byte_level,
                       "model": {"type": "BPE", "vocab": vocab, "merges": []}})


@pytest.mark.parametrize("name", ["roberta-base", "fixture"])
def test_added_tokens_strip_white_space_like_hugging_face(data, name):
    tokenizers = pytest.importorskip("tokenizers")
    if name == "fixture":
        text = strip_fixture()
    else:
        path = data / "hf" / name / "tokenizer.json"
        if not path.exists():
            pytest.skip(f"{path} is missing")
        text = path.read_text()
    tok, ref = q.load_hf_json(text), tokenizers.Tokenizer.from_str(text)
    body = (data / "corpus" / "en" / "botchan.txt").read_text()[:300_000]
    docs = STRIP_TEXTS + [body.replace("e s", "e <mask> s").replace("d t", "d \n <x>  t"),
                          "singing the <x> " * 20_000]
    want = [e.ids for e in ref.encode_batch(docs, add_special_tokens=False)]
    assert [tok.encode(d).tolist() for d in docs] == want
    assert tok.encode_batch_list(docs) == want
    assert tok.encode_batch_list(docs, parallel=False) == want


# Added-token flags, each case: the file, its (content, id, single_word, lstrip, rstrip,
# normalized) tokens added, and texts. Tokens matched on the text as given come first, the
# normalized ones only between them, in the normalized text; single_word tokens only where
# no word character touches them, and elsewhere they are ordinary text (merged even with
# ignore_merges, as Llama 3's file has it); a token whose text is a vocabulary entry takes
# that entry's id; after an rstrip the next token may start in the white space it took.
SINGLE_WORD_TEXTS = ["fqz bar", "fqzbar", "a fqz", "afqz b", "_fqz", "fqz_", "\u00e9fqz", "fqz1", "1fqz", "fqz.",
                     "\u00a0fqz", "\u0663fqz", "fqz\u0301", "\u24b6fqz", "fqz\u200d", "fqzfqz", "fqz fqz", "xfqz fqz",
                     "a qqv b", "a qqvb", "a  qqv  b", "fqz?"]
FLAG_CASES = {
    "raw before normalized": ("gpt2", [("<abzq>", 50257, False, False, False, True),
                                       ("zq", 50258, False, False, False, False)], ["x<abzq>y", "abzq", "zq<abzq>"]),
    "longest of one kind": ("gpt2", [("xzqa", 50257, False, False, False, True), ("zqab", 50258, False, False, False, False),
                                     ("<ab", 50259, False, False, False, True)], ["xzqab", "<abzqab", "xzqa"]),
    "single word": ("gpt2", [("fqz", 50257, True, False, False, False), (" qqv", 50258, True, False, True, True)],
                    SINGLE_WORD_TEXTS),
    "single word, ignore_merges": ("llama-3.1", [("fqz", 128256, True, False, False, False),
                                                 (" qqv", 128257, True, False, True, True)], SINGLE_WORD_TEXTS),
    "vocabulary text": ("gpt2", [("hello", 50257, False, False, False, False), ("world", 50258, False, True, True, True)],
                        ["hello world", "say hello", "helloworld  hello"]),
    "after an rstrip": ("gpt2", [("<a>", 50257, False, False, True, False), ("  <b>", 50258, False, False, False, False)],
                        ["x<a>  <b>y", "<a>   <b>", "<a> \t<b>"]),
    "nfc model": ("qwen2.5", [("cafe\u0301", 151665, False, False, False, True),
                              ("na\u00efve", 151666, False, False, False, False)],
                  ["un caf\u00e9 ici", "un cafe\u0301 ici", "na\u00efve", "nai\u0308ve", "caf\u00e9na\u00efve"]),
}


@pytest.mark.parametrize("case", FLAG_CASES)
def test_added_token_flags_like_hugging_face(data, case):
    tokenizers = pytest.importorskip("tokenizers")
    name, added, texts = FLAG_CASES[case]
    path = data / "hf" / name / "tokenizer.json"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    spec = json.loads(path.read_text())
    spec["added_tokens"] += [{"id": i, "content": c, "single_word": sw, "lstrip": ls, "rstrip": rs, "normalized": nz,
                              "special": False} for c, i, sw, ls, rs, nz in added]
    text = json.dumps(spec)
    tok, ref = q.load_hf_json(text), tokenizers.Tokenizer.from_str(text)
    # Long documents, which a batch cuts into pieces.
    docs = texts + [" ".join(texts) * 3000, "\n".join(texts) * 3000]
    want = [e.ids for e in ref.encode_batch(docs, add_special_tokens=False)]
    assert [tok.encode(d).tolist() for d in docs] == want
    assert tok.encode_batch_list(docs) == want
    assert tok.encode_batch_list(docs, parallel=False) == want
