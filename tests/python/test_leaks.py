"""Every method called many times keeps the reference counts of its inputs and the
resident memory of the process flat."""
import gc
import os
import random
import signal
import sys
import time

import awkward as ak
import numpy as np
import pytest

import quorvelin_rs as q

PAGE = os.sysconf("SC_PAGE_SIZE")
ALLOWED_GROWTH = 2 << 20  # bytes; one leaked object per call would pass this many times over


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def expect_raise(exc_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{fn} did not raise {exc_type}")


def make_cases(tok, small_rank_file, hooks):
    text = "Hello world, this is a leak test. " * 3
    data = text.encode()
    ids_list = [104, 101, 108, 108, 111]
    ids_array = np.array(ids_list, dtype=np.uint32)
    ids_int64 = np.array(ids_list, dtype=np.int64)
    docs = ["abc", "de f", ""]
    adocs = ak.Array(docs)
    pad = q.PadTruncate(0, prefix=[1], suffix=[2], max_length=8, truncate=True)
    matcher = q._SubstringMatcher(["ab", "zz", "<|x|>"])
    wrap = q._WrapTruncate(prefix=[1], max_tokens=2, forbid=matcher)
    forbidden = ["fine", "has <|x|>"]
    path = str(small_rank_file)
    source = q.TextFileSource([path])
    return [
        # (name, call, inputs whose reference counts must not move, calls)
        ("from_tiktoken", lambda: q.BPETokenizer.from_tiktoken(path), [path], 10**3),
        ("from_tiktoken missing", lambda: expect_raise(RuntimeError, q.BPETokenizer.from_tiktoken, "/nonexistent"),
         [], 10**4),
        ("repr", lambda: repr(tok), [tok], 10**5),
        ("encode str", lambda: tok.encode(text), [tok, text], 10**5),
        ("encode bytes", lambda: tok.encode(data), [data], 10**5),
        ("encode error", lambda: expect_raise(TypeError, tok.encode, 5), [], 10**5),
        ("pretokenizer", lambda: list(q.pretokenizer(data)), [data], 10**4),
        ("pretokenizer error", lambda: expect_raise(TypeError, q.pretokenizer, text), [text], 10**5),
        ("vocab_size", lambda: tok.vocab_size, [tok], 10**5),
        ("vocab", lambda: tok.vocab, [tok], 10**5),
        ("merges", lambda: tok.merges, [tok], 10**5),
        ("decode list", lambda: tok.decode(ids_list), [ids_list], 10**5),
        ("decode uint32", lambda: tok.decode(ids_array), [ids_array], 10**5),
        ("decode int64", lambda: tok.decode(ids_int64), [ids_int64], 10**5),
        ("decode strided", lambda: tok.decode(ids_array[::2]), [ids_array], 10**5),
        ("decode error", lambda: expect_raise(TypeError, tok.decode, "abc"), [], 10**5),
        ("decode out of range", lambda: expect_raise(ValueError, tok.decode, [10**6]), [], 10**5),
        ("encode_batch empty", lambda: tok.encode_batch([]), [], 10**4),
        ("compat scan", lambda: expect_raise(q.SpecialTokenFound, tok._encode_batch_list_compat, forbidden, wrap),
         [wrap, forbidden] + forbidden, 10**5),
        ("padded empty", lambda: tok.encode_batch_padded([], pad), [pad], 10**5),
        ("bad options", lambda: expect_raise(TypeError, tok.encode_batch_padded, docs, wrap), [wrap, docs], 10**5),
        ("bad parallel", lambda: expect_raise(TypeError, tok.encode_batch, docs, parallel=1), [docs], 10**5),
        ("PadTruncate", lambda: repr(q.PadTruncate(3, 5, prefix=[1, 2], suffix=(3,))), [], 10**5),
        ("PadTruncate attributes", lambda: (pad.prefix, pad.max_length, pad.truncate), [pad], 10**5),
        ("_WrapTruncate", lambda: q._WrapTruncate(prefix=[1], forbid=matcher), [matcher], 10**5),
        ("_SubstringMatcher", lambda: q._SubstringMatcher(["a", "bc"]), [], 10**5),
        ("present", lambda: matcher.present(text), [matcher, text], 10**5),
        ("len", lambda: len(matcher), [matcher], 10**5),
        ("TextFileSource", lambda: repr(q.TextFileSource(["a", "b"], b"\n")), [], 10**5),
        ("JsonlFileSource", lambda: repr(q.JsonlFileSource(["a"], "f")), [], 10**5),
        ("documents list", lambda: hooks._debug_documents(docs), docs + [docs], 10**5),
        ("documents awkward", lambda: hooks._debug_documents(adocs), [adocs], 10**4),
        ("batch awkward", lambda: hooks._debug_batch([1, 2, 3], [2, 1], "awkward"), [], 10**4),
        ("batch list", lambda: hooks._debug_batch([1, 2, 3], [2, 1], "list"), [], 10**5),
        ("batch padded", lambda: hooks._debug_batch([1, 2, 3], [2, 1], "padded", pad), [pad], 10**5),
        ("internal error", lambda: expect_raise(BaseException, hooks._debug_internal_error), [], 10**5),
        ("load_hf_json type error", lambda: expect_raise(TypeError, q.load_hf_json, 5), [], 10**5),
        ("load_hf_json parse error", lambda: expect_raise(RuntimeError, q.load_hf_json, '{"model": 1}'), [], 10**4),
        ("from_hf missing", lambda: expect_raise(RuntimeError, q.BPETokenizer.from_hf, "/nonexistent.json"), [], 10**4),
        ("pretokenized_counts", lambda: q.pretokenized_counts(data, b", "), [data], 10**4),
        ("train_bpe", lambda: q.train_bpe(data, 280, ["<s>"]), [data], 10**3),
        ("train_bpe file source", lambda: q.train_bpe(source, 270, []), [source], 10**3),
        ("train_bpe mode error", lambda: expect_raise(ValueError, q.train_bpe, data, 300, [], "x"), [data], 10**4),
        ("train_bpe type error", lambda: expect_raise(TypeError, q.train_bpe, docs, 300, []), [docs], 10**4),
    ]


@pytest.fixture(scope="module")
def leak_cases(small_tokenizer, small_rank_file, hooks):
    return {c[0]: c for c in make_cases(small_tokenizer, small_rank_file, hooks)}


CASE_NAMES = [c[0] for c in make_cases(None, "", None)]


@pytest.mark.parametrize("name", CASE_NAMES)
def test_no_leak(leak_cases, name):
    _, call, inputs, n = leak_cases[name]
    for _ in range(min(n, 1000)):
        call()
    gc.collect()
    counts = [sys.getrefcount(x) for x in inputs]
    before = rss()
    for _ in range(n):
        call()
    gc.collect()
    growth = rss() - before
    assert [sys.getrefcount(x) for x in inputs] == counts
    assert growth < ALLOWED_GROWTH, f"{name}: resident memory grew by {growth} bytes over {n} calls"


class Stop(Exception):
    """What the signal handler below raises, as Ctrl-C raises KeyboardInterrupt."""


def test_no_leak_when_a_signal_stops_the_lists(small_tokenizer):
    # The lists of a call stopped part way are freed: a timer's signal lands anywhere in
    # the call, the list-making included, many times over.
    rng = random.Random(3)
    docs = ["ab cd", "hello", "x y z"] * 20000
    words = b" ".join(bytes(rng.choice(b"abcdefghij") for _ in range(8)) for _ in range(60000))
    cases = [("encode_batch_list", lambda: small_tokenizer.encode_batch_list(docs), [small_tokenizer, docs]),
             ("pretokenized_counts", lambda: q.pretokenized_counts(words), [words])]

    def stop(*_):
        raise Stop

    previous = signal.signal(signal.SIGALRM, stop)
    try:
        for name, call, inputs in cases:
            took = []
            for _ in range(5):
                start = time.perf_counter()
                call()
                took.append(time.perf_counter() - start)
            took = min(took)
            stopped = 0

            def stopped_call(k):
                nonlocal stopped
                try:
                    signal.setitimer(signal.ITIMER_REAL, took * (k % 10 + 1) / 12)
                    call()
                    signal.setitimer(signal.ITIMER_REAL, 0)
                except Stop:
                    stopped += 1

            for k in range(50):
                stopped_call(k)
            gc.collect()
            counts = [sys.getrefcount(x) for x in inputs]
            before = rss()
            for k in range(300):
                stopped_call(k)
            gc.collect()
            growth = rss() - before
            assert [sys.getrefcount(x) for x in inputs] == counts, name
            assert stopped >= 100, (name, stopped)
            # Where each call stops moves the blocks kept between calls by a few MB; the
            # lists of one call take several, so calls that left their part behind would
            # grow the process by hundreds.
            assert growth < 8 * ALLOWED_GROWTH, f"{name}: resident memory grew by {growth} bytes over {stopped} stops"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
