"""train_bpe and pretokenized_counts: counts against a Counter of the `regex` module's
r50k matches, training against Hugging Face's BPE trainer ("huggingface" ties) and a
naive recounting trainer (every mode), and the corpus forms, lines and errors."""
import collections
import gzip
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import quorvelin_rs as q
from test_pretokenizer import R50K

EOT = b"<|endoftext|>"


def regex_counts(text, sep=EOT):
    counts = collections.Counter()
    for piece in (text.split(sep) if sep else [text]):
        counts.update(m.encode() for m in R50K.findall(piece.decode()))
    return counts


def corpus_text(data, name, limit=None):
    path = data / "corpus" / name
    if not path.exists():
        pytest.skip(f"{path} is missing")
    return path.read_bytes()[:limit].decode("utf-8", errors="ignore").encode()


def with_separators(text, sep=EOT, every=2000):
    """Documents cut at line ends about every `every` bytes, joined by the separator."""
    docs, start = [], 0
    while start < len(text):
        end = text.find(b"\n", start + every)
        end = len(text) if end < 0 else end + 1
        docs.append(text[start:end])
        start = end
    return sep.join(docs), docs


# ---- pretokenized_counts --------------------------------------------------------------

CORPORA = ["wikipedia_mars/english.utf8.txt", "wikipedia_mars/chinese.utf8.txt", "wikipedia_mars/russian.utf8.txt",
           "ja/wagahaiwa_nekodearu.txt", "en/botchan.txt"]


@pytest.mark.parametrize("name", CORPORA)
def test_counts_match_regex(data, name):
    text = corpus_text(data, name, 300_000)
    joined, _ = with_separators(text)
    assert dict(q.pretokenized_counts(joined)) == regex_counts(joined)
    for sep in [b"\n\n", b"\n", b""]:
        assert dict(q.pretokenized_counts(text, sep)) == regex_counts(text, sep), sep


SMALL_CASES = [
    (b"", EOT, {}),
    (b"a<|endoftext|>b", None, {b"a": 1, b"b": 1}),
    (b"<|endoftext|> x<|endoftext|><|endoftext|>y <|endoftext|>", None, {b" x": 1, b"y": 1, b" ": 1}),
    (b"hello world<|endoftext|>", b"", {b"hello": 1, b" world": 1, b"<|": 1, b"endoftext": 1, b"|>": 1}),
    (b"xaaay", b"aa", {b"x": 1, b"ay": 1}),
    (b"it's  ok \n", b"|", {b"it": 1, b"'s": 1, b" ": 1, b" ok": 1, b" \n": 1}),
]


@pytest.mark.parametrize("text,sep,want", SMALL_CASES)
def test_counts_small(text, sep, want):
    got = q.pretokenized_counts(text, separator=sep) if sep is not None else q.pretokenized_counts(text)
    assert dict(got) == want
    assert all(type(k) is bytes and type(v) is int for k, v in got)


@pytest.mark.parametrize("raw", [b"\xff\xfe abc \xe2\x82<|endoftext|>\x80", bytes(range(256)) * 3,
                                 b"abc\n\xe2\x98\x83\n\xff\xff\xff\nxyz" * 50])
def test_counts_cover_any_bytes(raw):
    pieces = [p for p in raw.split(EOT) if p]
    counts = dict(q.pretokenized_counts(raw))
    assert sum(len(k) * v for k, v in counts.items()) == sum(map(len, pieces))
    assert counts == dict(collections.Counter(t for p in pieces for t in q.pretokenizer(p)))


def test_counts_argument_errors():
    for call, param in [(lambda: q.pretokenized_counts("text"), "text"),
                        (lambda: q.pretokenized_counts(b"x", "sep"), "separator"),
                        (lambda: q.pretokenized_counts(bytearray(b"x")), "text")]:
        with pytest.raises(TypeError) as e:
            call()
        assert e.value.__notes__ == [f"while processing '{param}'"]


COUNT_SCRIPT = """
import sys, quorvelin_rs as q
text = open(sys.argv[1], 'rb').read()
for k, v in sorted(q.pretokenized_counts(text, sys.argv[2].encode())):
    sys.stdout.write(f"{k.hex()} {v}\\n")
"""


@pytest.mark.parametrize("threads,tier", [("1", None), ("3", None), ("2", "none"), ("2", "sse42")])
def test_counts_by_thread_count_and_tier(data, tmp_path, threads, tier):
    """Parts cut for 1, 3 and all threads count the same, on the scalar CPU paths too; the
    lines name the pool size."""
    text, _ = with_separators(corpus_text(data, "wikipedia_mars/greek.utf8.txt"), b"\n\n", 300)
    path = tmp_path / "c.txt"
    path.write_bytes(text)
    env = dict(os.environ, QUORVEL_NUM_THREADS=threads)
    if tier:
        env["QUORVEL_CPU_TIER"] = tier
    r = subprocess.run([sys.executable, "-c", COUNT_SCRIPT, str(path), "\n\n"], env=env, capture_output=True,
                       text=True, check=True)
    lines = r.stderr.splitlines()
    assert lines[0] == f"Using {threads} threads for pretokenization"
    assert re.fullmatch(r"Pretokenization took \d+(\.\d+)?(s|ms|µs|ns)", lines[1]), lines[1]
    got = {bytes.fromhex(k): int(v) for k, v in (line.split() for line in r.stdout.splitlines())}
    assert got == dict(q.pretokenized_counts(text, b"\n\n")) == regex_counts(text, b"\n\n")


@pytest.mark.parametrize("threads", ["2", "3", "8"])
def test_counts_by_thread_count_with_a_separator_that_overlaps_itself(tmp_path, threads):
    """Parts are cut only where the left-to-right split of the whole text cuts: in "aaa" the
    separator "aa" is the first two bytes, and the third begins the next document."""
    text = b"yy" + b"".join(b"x%d" % i + b"a" * 41 for i in range(1000))
    path = tmp_path / "c.txt"
    path.write_bytes(text)
    r = subprocess.run([sys.executable, "-c", COUNT_SCRIPT, str(path), "aa"], capture_output=True, text=True,
                       check=True, env=dict(os.environ, QUORVEL_NUM_THREADS=threads))
    got = {bytes.fromhex(k): int(v) for k, v in (line.split() for line in r.stdout.splitlines())}
    assert got == regex_counts(text, b"aa")


# ---- training against references ------------------------------------------------------

def byte_decoder():
    bs = [*range(33, 127), *range(161, 173), *range(174, 256)]
    cs = bs[:]
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + len(cs) - 188)
    return {chr(c): b for b, c in zip(bs, cs)}


def hf_merges(docs, vocab_size, specials):
    tokenizers = pytest.importorskip("tokenizers")
    from tokenizers import models, pre_tokenizers, trainers
    tok = tokenizers.Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=specials, show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator([d.decode() for d in docs], trainer)
    dec = byte_decoder()
    merges = json.loads(tok.to_str())["model"]["merges"]
    return [tuple(bytes(dec[c] for c in s) for s in (m.split(" ") if isinstance(m, str) else m)) for m in merges]


@pytest.mark.parametrize("name,limit,vocab_size", [
    ("wikipedia_mars/english.utf8.txt", None, 2000),
    ("wikipedia_mars/chinese.utf8.txt", None, 1200),
    ("wikipedia_mars/hindi.utf8.txt", 200_000, 1000),
    ("en/big.txt", 1_000_000, 3000),
])
def test_huggingface_mode_matches_hf_trainer(data, name, limit, vocab_size, capfd):
    text, docs = with_separators(corpus_text(data, name, limit))
    specials = ["<|endoftext|>", "<pad>"]
    want = hf_merges(docs, vocab_size, specials)
    assert len(want) == vocab_size - 258  # the corpus has pairs to spare at this size
    vocab, merges = q.train_bpe(text, vocab_size, specials)
    assert merges == want
    assert list(vocab) == list(range(vocab_size))
    assert [vocab[i] for i in range(258)] == [bytes([b]) for b in range(256)] + [b"<|endoftext|>", b"<pad>"]
    assert all(vocab[258 + i] == a + b for i, (a, b) in enumerate(merges))
    out = capfd.readouterr().out
    assert out == f"{len(regex_counts(text))} unique words\nStarting merges\n"


@pytest.mark.parametrize("docs,specials,vocab_size", [
    ([b"abc xy"], ["ab"], 260),
    ([b"zab zc"], ["<s>", "ab"], 261),
])
def test_huggingface_mode_special_token_rebuilt_by_a_merge(docs, specials, vocab_size):
    """A merge that rebuilds a special token yields the special's id (and adds no token),
    which the reference ranks before every byte among pairs of equal count."""
    want = hf_merges(docs, vocab_size, specials)
    vocab, merges = q.train_bpe(EOT.join(docs), vocab_size, specials)
    assert merges == want
    assert len(vocab) == vocab_size


TRAIN_SCRIPT = """
import sys, json, quorvelin_rs as q
vocab, merges = q.train_bpe(sys.argv[1], 1500, ["<|endoftext|>"], sys.argv[2])
print(json.dumps([[a.hex(), b.hex()] for a, b in merges]))
"""


@pytest.mark.parametrize("threads", ["1", "3"])
def test_training_by_thread_count(data, tmp_path, threads):
    """Counting parts and merge chunks follow the pool size; the merges do not."""
    text, _ = with_separators(corpus_text(data, "wikipedia_mars/german.utf8.txt"))
    path = tmp_path / "c.txt"
    path.write_bytes(text)
    for mode in ["huggingface", "assembled_bytes"]:
        r = subprocess.run([sys.executable, "-c", TRAIN_SCRIPT, str(path), mode], capture_output=True, text=True,
                           check=True, env=dict(os.environ, QUORVEL_NUM_THREADS=threads))
        got = [(bytes.fromhex(a), bytes.fromhex(b)) for a, b in json.loads(r.stdout.splitlines()[-1])]
        assert got == q.train_bpe(text, 1500, ["<|endoftext|>"], mode)[1]


LONG_WORD_SCRIPT = """
import random, sys, quorvelin_rs as q
n = 2_000_000
word = b"a" * n if sys.argv[1] == "run" else bytes(random.Random(5).choices(b"abcdefghij", k=n))
vocab, merges = q.train_bpe(word, 600, [])
print(len(vocab), merges[:3])
"""


@pytest.mark.parametrize("kind,want", [
    ("run", "308 [(b'a', b'a'), (b'aa', b'aa'), (b'aaaa', b'aaaa')]"),
    ("letters", "600 [(b'g', b'd'), (b'i', b'i'), (b'c', b'j')]"),
])
def test_one_long_pretoken_trains_in_proportion(kind, want):
    """A pretoken of 2 MB with a merge at most of its positions: each merge rewrites it in
    one pass (seconds at most) rather than moving its tail once per occurrence (minutes)."""
    r = subprocess.run([sys.executable, "-c", LONG_WORD_SCRIPT, kind], capture_output=True, text=True, check=True,
                       timeout=60)
    assert r.stdout.splitlines()[-1] == want


def naive_train(counts, vocab_size, specials, mode):
    """Recounts every pair each round; stops when no pair of positive count is left."""
    vocab = [bytes([b]) for b in range(256)] + [s.encode() for s in specials]
    words = [(list(w), c) for w, c in counts.items()]
    bs = [*range(33, 127), *range(161, 173), *range(174, 256)]
    rank = {b: i for i, b in enumerate(bs + [b for b in range(256) if b not in bs])}
    key = {
        # Hugging Face's ids: the special tokens, the bytes by code point, the merged tokens.
        "huggingface": lambda p: tuple(len(specials) + rank[i] if i < 256 else i - 256 if i < 256 + len(specials)
                                       else i for i in p),
        "raw_token_ids": lambda p: p,
        "assembled_bytes": lambda p: (vocab[p[0]], vocab[p[1]]),
    }[mode]
    merges = []
    while len(vocab) < vocab_size:
        pairs = collections.Counter()
        for ids, c in words:
            for p in zip(ids, ids[1:]):
                pairs[p] += c
        if not pairs:
            break
        top = max(pairs.values())
        best = min((p for p, c in pairs.items() if c == top), key=key)
        merges.append((vocab[best[0]], vocab[best[1]]))
        made = vocab[best[0]] + vocab[best[1]]
        if made not in vocab:  # a merge that rebuilds a token maps to it
            vocab.append(made)
        new = vocab.index(made)
        for ids, _ in words:
            i = 0
            while i < len(ids) - 1:
                if (ids[i], ids[i + 1]) == best:
                    ids[i:i + 2] = [new]
                i += 1
    return merges


TINY = [
    b"low lower lowest newer newest wider wide widest " * 3 + b"aaaa aaa abab",
    "naïve café Ünïcödé ünï ☃☃ ☃ café".encode(),
    b"the cat sat on the mat; the bat sat on the hat. 1234 5678 1234",
]


@pytest.mark.parametrize("mode", ["huggingface", "raw_token_ids", "assembled_bytes"])
@pytest.mark.parametrize("text", TINY, ids=range(len(TINY)))
def test_modes_match_naive_trainer(text, mode):
    counts = regex_counts(text)
    want = naive_train(counts, 10_000, ["<s>"], mode)
    vocab_size = 257 + len(want)
    _, merges = q.train_bpe(text, vocab_size, ["<s>"], tie_breaking=mode)
    assert merges == want


@pytest.mark.parametrize("mode", ["huggingface", "raw_token_ids", "assembled_bytes"])
@pytest.mark.parametrize("text", [TINY[0], b"aaaa aaa aa a\naaaaaaa\naaaaa"], ids=["words", "runs"])
def test_merges_past_count_zero_make_no_duplicate_tokens(text, mode, capfd):
    """Past the last pair of positive count, merges still fill the vocabulary; one whose
    bytes already form a token (here the special token "aaa") is recorded with that
    token's id and adds none."""
    specials = ["<s>", "aaa"]
    vocab, merges = q.train_bpe(text, 3000, specials, tie_breaking=mode)
    tokens = list(vocab.values())
    assert len(set(tokens)) == len(tokens)
    assert list(vocab) == list(range(len(tokens)))
    assert {a + b for a, b in merges} <= set(tokens)
    assert len(merges) > len(tokens) - 258  # some merges rebuilt a token
    want = naive_train(regex_counts(text), 3000, specials, mode)  # up to the last positive count
    assert merges[:len(want)] == want


def byte_level_json(vocab, merges):
    """A byte-level BPE tokenizer.json of a training result."""
    enc = {b: c for c, b in byte_decoder().items()}
    text = lambda t: "".join(enc[b] for b in t)
    return json.dumps({
        "version": "1.0", "added_tokens": [], "normalizer": None, "post_processor": None, "decoder": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": {text(t): i for i, t in vocab.items()},
                  "merges": [[text(a), text(b)] for a, b in merges]}})


PAST_THE_LAST_PAIR = [b"aaaa", b"aaaa aaa aa a\naaaaaaa\naaaaa", TINY[0], TINY[1], b"abab ab ba baba aba bab abba",
                      b"abcd bcd abc cd abcabc dabc"]


@pytest.mark.parametrize("mode", ["huggingface", "raw_token_ids", "assembled_bytes"])
@pytest.mark.parametrize("text", PAST_THE_LAST_PAIR, ids=range(len(PAST_THE_LAST_PAIR)))
def test_merges_past_the_last_pair_never_repeat_a_pair(text, mode):
    """Merging on past the last pair that occurs must not learn a pair again: a loader
    that keeps one rank per pair (Hugging Face keeps the later) would then encode a
    training word in pieces, although training made it one token."""
    tokenizers = pytest.importorskip("tokenizers")
    vocab, merges = q.train_bpe(text, 3000, [], tie_breaking=mode)
    assert len(set(merges)) == len(merges)
    tokenizer_json = byte_level_json(vocab, merges)
    ours = q.load_hf_json(tokenizer_json)
    hf = tokenizers.Tokenizer.from_str(tokenizer_json)
    ids = {t: i for i, t in vocab.items()}
    for word in regex_counts(text):
        assert word in ids  # every pair of every word was merged
        assert list(ours.encode(word)) == [ids[word]], word
        assert hf.encode(word.decode(), add_special_tokens=False).ids == [ids[word]], word


def test_tie_breaking_example():
    text = b"some corpus bytes"
    want = {
        "huggingface": [(b"b", b"y"), (b"c", b"o"), (b"e", b"s"), (b"m", b"e"), (b"o", b"me")],
        "raw_token_ids": [(b" ", b"b"), (b" ", b"c"), (b"e", b"s"), (b"m", b"e"), (b"o", b"r")],
        "assembled_bytes": [(b" ", b"b"), (b" ", b"c"), (b" b", b"y"), (b" by", b"t"), (b" byt", b"e")],
    }
    for mode, merges in want.items():
        vocab, got = q.train_bpe(text, 262, ["<|endoftext|>"], mode)
        assert got == merges
        assert vocab[257] == merges[0][0] + merges[0][1]


def test_small_vocab_and_special_tokens(capfd):
    vocab, merges = q.train_bpe(b"abc abc", 10, ["a", "a", "<x>"])
    assert merges == []
    assert len(vocab) == 259 and vocab[256] == vocab[257] == b"a" and vocab[258] == b"<x>"
    vocab, merges = q.train_bpe(b"", 1000, [])
    assert (len(vocab), merges) == (256, [])
    assert capfd.readouterr().out == "2 unique words\nStarting merges\n0 unique words\nStarting merges\n"


# ---- corpus forms ---------------------------------------------------------------------

def zstd_bytes(data):
    if shutil.which("zstd") is None:
        pytest.skip("the zstd command is not installed")
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


@pytest.fixture
def docs(data):
    _, docs = with_separators(corpus_text(data, "wikipedia_mars/french.utf8.txt", 150_000), every=3000)
    return docs


def test_paths_and_file_sources_train_like_bytes(docs, tmp_path, capfd):
    sep = b"\x00SEP\x00"
    text = sep.join(docs)
    want = q.train_bpe(text, 700, ["<|endoftext|>"], separator=sep)
    plain = tmp_path / "corpus.txt"
    plain.write_bytes(text)
    assert q.train_bpe(str(plain), 700, ["<|endoftext|>"], separator=sep) == want
    assert q.train_bpe(plain, 700, ["<|endoftext|>"], separator=sep) == want

    half = len(docs) // 2
    parts = {"a.txt": sep.join(docs[:half]), "b.txt.gz": gzip.compress(sep.join(docs[half:]))}
    for name, content in parts.items():
        (tmp_path / name).write_bytes(content)
    paths = [str(tmp_path / n) for n in parts]
    # The separator argument is ignored for a file source: its own format applies.
    assert q.train_bpe(q.TextFileSource(paths, sep), 700, ["<|endoftext|>"], separator=b"zz") == want

    lines = [json.dumps({"id": i, "text": d.decode()}).encode() + b"\n" for i, d in enumerate(docs)]
    (tmp_path / "c.jsonl.zst").write_bytes(zstd_bytes(b"\r\n".join(lines[:half])))  # blank CR LF lines skipped
    (tmp_path / "d.txt").write_bytes(b"".join(lines[half:]))  # read as JSON Lines whatever its name
    jsonl_paths = [str(tmp_path / "c.jsonl.zst"), str(tmp_path / "d.txt")]
    assert q.train_bpe(q.JsonlFileSource(jsonl_paths), 700, ["<|endoftext|>"]) == want

    err = capfd.readouterr().err
    assert f"FileSource: processing 2 files across " in err
    assert f'Processing "{paths[1]}" (Text {{ separator: Some([0, 83, 69, 80, 0]) }}, Gzip)\n' in err
    assert f'Processing "{jsonl_paths[0]}" (Jsonl {{ field: "text" }}, Zstd)\n' in err
    assert f'Processing "{jsonl_paths[1]}" (Jsonl {{ field: "text" }}, None)\n' in err


def test_compressed_paths_train_on_the_decompressed_bytes(docs, tmp_path, capfd):
    """A path ending in .gz, .zst or .zstd is decompressed as encode_files reads it (its
    gzip members and zstd frames one after another), then cut by the separator as bytes are."""
    sep = b"\x00SEP\x00"
    text = sep.join(docs)
    half = len(text) // 2
    forms = {"c.txt.gz": gzip.compress(text), "members.jsonl.gz": gzip.compress(text[:half]) + gzip.compress(text[half:]),
             "c.zst": zstd_bytes(text), "frames.txt.zstd": zstd_bytes(text[:half]) + zstd_bytes(text[half:])}
    for name, content in forms.items():
        (tmp_path / name).write_bytes(content)
    for separator in [sep, b"", None]:
        want = q.train_bpe(text, 700, ["<|endoftext|>"], separator=separator)
        out = capfd.readouterr().out
        shown = list(EOT if separator is None else separator)
        for name in forms:
            assert q.train_bpe(tmp_path / name, 700, ["<|endoftext|>"], separator=separator) == want, (name, separator)
            cap = capfd.readouterr()
            assert cap.out == out
            kind = "Gzip" if name.endswith(".gz") else "Zstd"
            assert cap.err == f'Processing "{tmp_path / name}" (Text {{ separator: Some({shown}) }}, {kind})\n'


def test_damaged_compressed_paths_raise_like_a_plain_path(tmp_path):
    one = gzip.compress(b"some words " * 1000)
    bad_crc = bytearray(one)
    bad_crc[-8] ^= 0xFF
    frame = zstd_bytes(b"other words " * 1000)
    cases = [
        ("cut.gz", one[:-12], "unexpected end of file"),
        ("crc.gz", bytes(bad_crc), "corrupt gzip stream does not have a matching checksum"),
        ("plain.txt.gz", b"some words", "invalid gzip header"),
        ("cut.zst", frame + frame[:len(frame) // 2], "incomplete frame"),
        ("missing.gz", None, "No such file or directory (os error 2)"),
    ]
    for name, content, reason in cases:
        path = tmp_path / name
        if content is not None:
            path.write_bytes(content)
        with pytest.raises(OSError) as e:
            q.train_bpe(str(path), 300, [])
        assert str(e.value) == f"Failed to open file {path}: {reason}"


def test_empty_file_source_and_files(tmp_path, capfd):
    (tmp_path / "e.jsonl").write_bytes(b"")
    (tmp_path / "e.txt").write_bytes(b"")
    assert q.train_bpe(q.TextFileSource([]), 300, []) == ({i: bytes([i]) for i in range(256)}, [])
    assert q.train_bpe(q.JsonlFileSource([str(tmp_path / "e.jsonl")]), 300, [])[1] == []
    assert q.train_bpe(q.TextFileSource([str(tmp_path / "e.txt")]), 300, [])[1] == []
    cap = capfd.readouterr()
    lines = [re.sub(r"across \d+ threads|Using \d+ threads|took .*", "#", line) for line in cap.err.splitlines()]
    # An empty JSON Lines file prints only its own line; an empty text file is still counted.
    assert lines == [
        "FileSource: processing 0 files #",
        "FileSource: processing 1 files #",
        f'Processing "{tmp_path / "e.jsonl"}" (Jsonl {{ field: "text" }}, None)',
        "FileSource: processing 1 files #",
        f'Processing "{tmp_path / "e.txt"}" (Text {{ separator: None }}, None)',
        "# for pretokenization",
        "Pretokenization #",
    ]
    assert cap.out == "0 unique words\nStarting merges\n" * 3


class Subclassed(bytes):
    pass


def test_bytes_subclass_and_path_like(tmp_path):
    want = q.train_bpe(b"hello hello world", 260, [])
    assert q.train_bpe(Subclassed(b"hello hello world"), 260, []) == want
    assert q.train_bpe(b"hello<>hello<>world", 260, [], separator=Subclassed(b"<>")) == q.train_bpe(
        b"hello<>hello<>world", 260, [], separator=b"<>")
    (tmp_path / ".parquet").write_bytes(b"hello hello world")
    (tmp_path / "x.PARQUET").write_bytes(b"hello hello world")
    assert q.train_bpe(tmp_path / ".parquet", 260, [], separator=b"") == want
    assert q.train_bpe(str(tmp_path / "x.PARQUET"), 260, []) == want


# ---- errors ---------------------------------------------------------------------------

def test_argument_errors(tmp_path):
    missing = tmp_path / "missing.txt"
    cases = [
        (lambda: q.train_bpe(b"x", -1, []), OverflowError, None, "vocab_size"),
        (lambda: q.train_bpe(b"x", "10", []), TypeError, None, "vocab_size"),
        (lambda: q.train_bpe(b"x", 10, "ab"), TypeError, "Can't extract `str` to `Vec`", "special_tokens"),
        (lambda: q.train_bpe(b"x", 10, [b"a"]), TypeError, None, "special_tokens"),
        (lambda: q.train_bpe(b"x", 10, [], 1), TypeError, None, "tie_breaking"),
        (lambda: q.train_bpe(b"x", 10, [], separator="s"), TypeError, None, "separator"),
        (lambda: q.train_bpe(b"x", 10, [], "Huggingface"), ValueError,
         "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got \"Huggingface\"", None),
        (lambda: q.train_bpe(bytearray(b"x"), 10, []), TypeError, "in_data must be bytes, a path, or a FileSource", None),
        (lambda: q.train_bpe(memoryview(b"x"), 10, []), TypeError, "in_data must be bytes, a path, or a FileSource", None),
        (lambda: q.train_bpe(str(missing), 10, []), OSError,
         f"Failed to open file {missing}: No such file or directory (os error 2)", None),
        (lambda: q.train_bpe(str(tmp_path / "corpus.parquet"), 10, []), RuntimeError,
         "The 'parquet' feature is not enabled in this build, cannot read parquet files", None),
        (lambda: q.train_bpe(q.TextFileSource([str(missing)]), 10, []), OSError,
         f"FileSource processing failed: {missing}: No such file or directory (os error 2)", None),
        # A wrong mode is reported before in_data is looked at.
        (lambda: q.train_bpe(1.5, 10, [], "x"), ValueError, None, None),
    ]
    for call, exc, message, note in cases:
        with pytest.raises(exc) as e:
            call()
        if message is not None:
            assert str(e.value) == message
        if note is not None:
            assert e.value.__notes__ == [f"while processing '{note}'"]


def test_vocab_size_limit():
    with pytest.raises(BaseException) as e:
        q.train_bpe(b"ab", 2**32, [])
    assert not isinstance(e.value, Exception)
    assert str(e.value) == "vocab_size must be less than 2^32"
    vocab, merges = q.train_bpe(b"ab", 2**32 - 1, [])
    assert merges == [(b"a", b"b")] and len(vocab) == 257
