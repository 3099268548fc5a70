"""BPETokenizer batch methods on a real vocabulary: the same ids as tiktoken from every
input form and method, serially and in parallel, at several pool sizes and with and
without LPT ordering."""
import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvelin_rs

@pytest.fixture(scope="module")
def mixed_docs(data):
    """Documents in many scripts, CJK among them, with empty ones and long ones."""
    docs = ["", "a", " ", "Hello, world!", "\n\n", "日本語のテキスト", ""]
    for name in ["wikipedia_mars/chinese.utf8.txt", "wikipedia_mars/korean.utf8.txt",
                 "wikipedia_mars/russian.utf8.txt", "wikipedia_mars/hindi.utf8.txt",
                 "ja/wagahaiwa_nekodearu.txt", "en/botchan.txt"]:
        text = (data / "corpus" / name).read_text(encoding="utf-8")
        docs.extend(text.split("\n\n")[:300])
        docs.append(text)
    return docs


def rows_of(batch):
    ak = pytest.importorskip("awkward")
    return ak.to_list(batch)


def test_every_method_and_input_form_agrees_with_tiktoken(tok, oracle, mixed_docs):
    ak = pytest.importorskip("awkward")
    want = oracle.encode_ordinary_batch(mixed_docs)
    as_bytes = [d.encode() for d in mixed_docs]
    forms = {"str": mixed_docs, "bytes": as_bytes, "awkward": ak.Array(mixed_docs)}
    for form, inputs in forms.items():
        for parallel in (True, False):
            label = f"{form} parallel={parallel}"
            assert tok.encode_batch_list(inputs, parallel=parallel) == want, label
            assert rows_of(tok.encode_batch(inputs, parallel=parallel)) == want, label
            plain = quorvelin_rs._WrapTruncate()
            assert tok._encode_batch_list_compat(inputs, plain, parallel=parallel) == want, label
            matrix, lengths = tok.encode_batch_padded(inputs, quorvelin_rs.PadTruncate(0), parallel=parallel)
            assert lengths.tolist() == [len(r) for r in want], label
            assert [matrix[i, :n].tolist() for i, n in enumerate(lengths)] == want, label
    # One document at a time.
    assert [tok.encode(d).tolist() for d in mixed_docs[:40]] == want[:40]


def test_encode_batch_result_types(tok):
    ak = pytest.importorskip("awkward")
    out = tok.encode_batch(["hello world", "", "x"])
    assert isinstance(out, ak.Array)
    assert ak.num(out).tolist() == [2, 0, 1]
    assert str(ak.flatten(out).type).endswith("uint32")


def test_empty_batches(tok):
    assert tok.encode_batch_list([]) == []
    assert tok._encode_batch_list_compat([], quorvelin_rs._WrapTruncate()) == []
    assert len(tok.encode_batch([])) == 0
    matrix, lengths = tok.encode_batch_padded([], quorvelin_rs.PadTruncate(0, max_length=3, pad_to_max_length=True))
    assert matrix.shape == (0, 3) and lengths.shape == (0,)


def test_compat_wrapping_and_truncation(tok, oracle):
    docs = ["one two three four five", "six", ""]
    ids = oracle.encode_ordinary_batch(docs)
    cases = [
        (dict(prefix=[1], suffix=[2, 3]), [[1] + r + [2, 3] for r in ids]),
        (dict(max_tokens=2), [r[:2] for r in ids]),
        (dict(max_tokens=2, truncate_left=True), [r[-2:] if len(r) > 2 else r for r in ids]),
        (dict(max_tokens=0, prefix=[7]), [[7] for _ in ids]),
    ]
    for kwargs, want in cases:
        for parallel in (True, False):
            got = tok._encode_batch_list_compat(docs, quorvelin_rs._WrapTruncate(**kwargs), parallel=parallel)
            assert got == want, kwargs


def test_compat_forbidden_patterns(tok):
    ak = pytest.importorskip("awkward")
    matcher = quorvelin_rs._SubstringMatcher(["<|endoftext|>", "zzz", "b c"])
    options = quorvelin_rs._WrapTruncate(forbid=matcher)
    docs = ["a b c", "clean", "x<|endoftext|>y"]
    for inputs in (docs, [d.encode() for d in docs], ak.Array(docs)):
        for parallel in (True, False):
            with pytest.raises(quorvelin_rs.SpecialTokenFound) as info:
                tok._encode_batch_list_compat(inputs, options, parallel=parallel)
            assert info.value.args[0] == [0, 2]
    assert tok._encode_batch_list_compat(["clean"], options) == [tok.encode("clean").tolist()]


def test_padded_matrix_checks_after_encoding(tok):
    docs = ["hello world", "hi"]
    P = quorvelin_rs.PadTruncate
    cases = [
        (P(0, truncate=True), "truncate requires max_length"),
        (P(0, max_length=2, truncate=True, prefix=[1, 2, 3]),
         "max_length=2 leaves no room for the 3 special tokens added per sequence"),
        (P(0, pad_to_max_length=True), "pad_to_max_length requires max_length"),
        (P(0, max_length=1, pad_to_max_length=True),
         "a sequence is 2 ids long but padding to max_length=1 was requested without truncation; "
         "enable truncation or raise max_length"),
    ]
    for options, message in cases:
        for parallel in (True, False):
            with pytest.raises(ValueError) as info:
                tok.encode_batch_padded(docs, options, parallel=parallel)
            assert str(info.value) == message
    # Still usable afterwards.
    matrix, lengths = tok.encode_batch_padded(docs, P(9, prefix=[1], suffix=[2], pad_left=True))
    hello = tok.encode("hello world").tolist()
    hi = tok.encode("hi").tolist()
    assert matrix.tolist() == [[1] + hello + [2], [9] * (len(hello) - len(hi)) + [1] + hi + [2]]
    assert lengths.dtype == np.int64 and lengths.tolist() == [len(hello) + 2, len(hi) + 2]


def test_wrong_options_class_fails_before_inputs(tok):
    with pytest.raises(TypeError):
        tok.encode_batch_padded(12345, quorvelin_rs._WrapTruncate())
    with pytest.raises(TypeError):
        tok._encode_batch_list_compat(12345, quorvelin_rs.PadTruncate(0))


# Run in a child process per pool size and LPT setting (both are read per process or per
# call from the environment): serial, parallel (twice, the second time on warm per-worker
# caches) and one-at-a-time encodes of each batch and of each file source, reduced to
# digests; for BPE also the list, wrapped-list and padded outputs of each batch. argv: the tokenizer class, then the folder of the file sources.
CHILD = r"""
import hashlib, json, os, sys
import quorvelin_rs
d = os.environ["QUORVEL_TEST_DATA"]
kind, files = sys.argv[1], sys.argv[2]
if kind == "bpe":
    tok = quorvelin_rs.BPETokenizer.from_tiktoken(os.path.join(d, "tiktoken/r50k_base.tiktoken"))
    long_copies = 11
else:
    tok = quorvelin_rs.SentencePieceTokenizer.from_hf(os.path.join(d, "hf/mistral-7b-v0.1/tokenizer.json"))
    long_copies = 3
big = open(os.path.join(d, "corpus/en/big.txt"), "rb").read()
cjk = b"".join(open(os.path.join(d, "corpus", p), "rb").read() for p in
               ["ja/wagahaiwa_nekodearu.txt", "wikipedia_mars/chinese.utf8.txt",
                "wikipedia_mars/korean.utf8.txt", "wikipedia_mars/arabic.utf8.txt"])
batches = {
    "tiny": big.split(b"\n")[:60000],
    "4KB": [big[i:i + 4096].decode("utf-8", "ignore") for i in range(0, len(big), 4096)] * 3,
    "1MB": [big[i:i + 1000000] for i in range(0, len(big), 1000000)],
    "long": [big * long_copies],
    "cjk": [cjk] * 4 + cjk.split(b"\n"),
    # Planning edges: a batch smaller than one chunk, one huge document among short ones,
    # and runs of empty documents around a chunk's worth of text.
    "few": [b"hello world", big[:40000], b"x"],
    "huge among short": big.split(b"\n")[:3000] + [big] + big.split(b"\n")[3000:6000],
    "empty runs": [b""] * 3000 + [big[:20000]] + [b""] * 3000 + [big[20000:90000], b""],
}
sources = {
    "jsonl": os.path.join(files, "docs.jsonl"),
    "whole": sorted(os.path.join(files, f) for f in os.listdir(files) if f.startswith("whole")),
    "separated": quorvelin_rs.TextFileSource([os.path.join(files, "sep.txt")], separator=b"\n\n"),
}
import numpy as np, awkward as ak
def digest(counts, ids):
    h = hashlib.sha256()
    h.update(np.asarray(counts, dtype=np.int64).tobytes())
    h.update(np.asarray(ids, dtype=np.uint32).tobytes())
    return h.hexdigest()
def digest_batch(a):
    return digest(ak.num(a), ak.flatten(a))
out = {}
def digest_rows(rows):
    return digest([len(r) for r in rows], [i for r in rows for i in r])
def digest_padded(matrix, lengths):
    return digest(lengths, matrix[np.arange(matrix.shape[1]) < lengths[:, None]])
wrap = quorvelin_rs._WrapTruncate(prefix=[1, 2], suffix=[3], max_tokens=700, truncate_left=True)
for name, docs in batches.items():
    out[name] = {"parallel": digest_batch(tok.encode_batch(docs)),
                 "parallel again": digest_batch(tok.encode_batch(docs)),
                 "serial": digest_batch(tok.encode_batch(docs, parallel=False))}
    # The other output kinds hold the same ids (lists are filled in waves above 2M ids).
    if kind == "bpe":
        for parallel in (True, False):
            rows = tok.encode_batch_list(docs, parallel=parallel)
            out[name][f"list {parallel}"] = digest_rows(rows)
            wrapped = tok._encode_batch_list_compat(docs, wrap, parallel=parallel)
            if wrapped != [[1, 2] + r[-700:] + [3] for r in rows]:
                out[name][f"wrapped {parallel}"] = "differs"
            if name in ("4KB", "1MB"):
                matrix, lengths = tok.encode_batch_padded(docs, quorvelin_rs.PadTruncate(0), parallel=parallel)
                out[name][f"padded {parallel}"] = digest_padded(matrix, lengths)
    if name != "tiny":
        single = [tok.encode(x) for x in docs]
        out[name]["single"] = digest([len(r) for r in single], np.concatenate(single))
for name, source in sources.items():
    out[name] = {"parallel": digest_batch(tok.encode_files(source)),
                 "parallel again": digest_batch(tok.encode_files(source)),
                 "serial": digest_batch(tok.encode_files(source, parallel=False))}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def file_sources(data, tmp_path_factory):
    """JSON Lines, whole-file and separated sources of corpus text for the child."""
    folder = tmp_path_factory.mktemp("sources")
    big = (data / "corpus" / "en" / "big.txt").read_text(encoding="utf-8")
    mars = (data / "corpus" / "wikipedia_mars" / "hindi.utf8.txt").read_text(encoding="utf-8")
    with open(folder / "docs.jsonl", "w", encoding="utf-8") as f:
        for para in (big + mars).split("\n\n"):
            f.write(json.dumps({"text": para}) + "\n")
    for k, text in enumerate(["", mars, big * 2, "x", big[:5000]]):
        (folder / f"whole{k}.txt").write_text(text, encoding="utf-8")
    (folder / "sep.txt").write_text(big + "\n\n" + mars, encoding="utf-8")
    return folder


@pytest.mark.parametrize("kind", ["bpe", "sentencepiece"])
def test_serial_parallel_single_agree_across_pool_sizes(data, file_sources, kind):
    pytest.importorskip("awkward")
    digests = {}
    for threads in sorted({1, 2, os.cpu_count() or 1}):
        for lpt in (True, False):
            env = dict(os.environ, QUORVEL_NUM_THREADS=str(threads))
            env.pop("QUORVEL_NO_LPT", None)
            if not lpt:
                env["QUORVEL_NO_LPT"] = ""
            run = subprocess.run([sys.executable, "-c", CHILD, kind, str(file_sources)], env=env,
                                 capture_output=True, text=True)
            assert run.returncode == 0, run.stderr
            digests[(threads, lpt)] = json.loads(run.stdout)
    first = next(iter(digests.values()))
    for name, by_road in first.items():
        reference = by_road["serial"]
        for config, result in digests.items():
            for road, value in result[name].items():
                assert value == reference, (name, config, road)


def test_concurrent_calls_on_one_object(tok, mixed_docs):
    import threading

    want = tok.encode_batch_list(mixed_docs, parallel=False)
    results, errors = [], []

    def run(parallel):
        try:
            for _ in range(3):
                results.append(tok.encode_batch_list(mixed_docs, parallel=parallel))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(p,)) for p in (True, True, False, False)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 12 and all(r == want for r in results)


def test_list_outputs_of_two_vocabularies_in_turn(tok, small_tokenizer, mixed_docs):
    # Large list outputs share one int per id, made for the largest vocabulary seen so far;
    # a larger vocabulary after a smaller one needs the ints past the first one's.
    docs = [d for d in mixed_docs if d.isascii()] * 8
    for first, second in [(small_tokenizer, tok), (tok, small_tokenizer), (small_tokenizer, tok)]:
        for t in (first, second):
            want = t.encode_batch_list(docs, parallel=False)
            assert sum(map(len, want)) >= 1 << 16  # enough ids for the parallel fill
            got = t.encode_batch_list(docs)
            assert got == want
            del want
            # Every id is its shared int, which outlives the lists.
            shared = max(max(got, key=len))
            assert all(v is shared for row in got for v in row if v == shared)
            del got
            assert sys.getrefcount(shared) > 2**30


@pytest.mark.parametrize("parallel", [True, False])
def test_large_list_output_with_ids_past_the_shared_ints(tmp_path, parallel):
    # Ids without a shared int (2**18 and up) are made after their wave of rows is filled;
    # an output this large gives the ids of filled waves back, so those ids must be read
    # before that.
    from conftest import write_rank_file

    singles = [bytes([b]) for b in range(256)]
    pairs = [a + b for a in singles for b in singles]
    tokens = (singles + pairs + [a + b for a in pairs[:3 * 256] for b in singles])[:1 << 18]
    path = tmp_path / "wide.tiktoken"
    write_rank_file(path, tokens)
    wide = quorvelin_rs.BPETokenizer.from_tiktoken(path)
    eot = 1 << 18
    assert wide.encode("<|endoftext|>x").tolist() == [eot, ord("x")]
    rows = wide.encode_batch_list(["<|endoftext|>x" * 45000] * 100, parallel=parallel)
    assert sum(map(len, rows)) >= 1 << 23
    want = [eot, ord("x")] * 45000
    assert all(row == want for row in rows)


@pytest.mark.parametrize("batch, fail_at", [("mixed", 40), ("mixed", 400), ("mixed", 1500), ("mixed", 4000),
                                             ("waves", 200), ("waves", 250), ("waves", 300)])
def test_list_output_fails_cleanly_while_rows_are_filled(tok, mixed_docs, batch, fail_at):
    # Rows are made on the calling thread and filled on the pool, the rows of the next wave
    # (of up to about 2M ids) made while pool threads fill the last; an allocation failing
    # part way must raise, and freeing the rows made so far must leave the shared ints alive.
    # "waves": 120 rows of 70,000 ids, two allocations a row, so 200-300 fail while a later
    # wave is made and the one before it filled.
    testcapi = pytest.importorskip("_testcapi")
    docs = mixed_docs * 2 if batch == "mixed" else [" a" * 70000] * 120
    want = tok.encode_batch_list(docs, parallel=False)
    assert sum(map(len, want)) >= (1 << 18 if batch == "mixed" else 1 << 23)
    shared = max(max(want, key=len))
    call = tok.encode_batch_list
    try:
        with pytest.raises(MemoryError):
            testcapi.set_nomemory(fail_at, fail_at + 1)
            call(docs)
    finally:
        testcapi.remove_mem_hooks()
    assert sys.getrefcount(shared) > 2**30
    assert tok.encode_batch_list(docs) == want
