"""_SubstringMatcher, the forbidden-pattern scan and _WrapTruncate."""
import sys
import threading
import time

import awkward as ak
import pytest

import quorvelin_rs as q

PRESENT_CASES = [
    (["ab", "b", "abc"], "xabcx", [0, 1, 2]),
    (["b", "a"], "ab", [0, 1]),
    (["aa"], "aaaaaa", [0]),
    (["x", "x"], "axb", [0, 1]),
    ([], "anything", []),
    ([""], "", [0]),
    (["", "zz"], "abc", [0]),
    (["é", "e"], "café", [0]),
    (["AB"], "ab", []),
    (["☕ x", "q"], "tea ☕ x", [0]),
    (["abcd", "bc", "zzz"], "abcabd", [1]),
    # Many patterns, few found: set and empty blocks of flags, and the ends of a block
    ([f"<{i}>" for i in range(300)], "<0><63><127><130><263><298><299>", [0, 63, 127, 130, 263, 298, 299]),
]


@pytest.mark.parametrize("patterns, text, found", PRESENT_CASES, ids=range(len(PRESENT_CASES)))
def test_present(patterns, text, found):
    m = q._SubstringMatcher(patterns)
    assert len(m) == len(patterns)
    assert m.present(text) == found
    assert m.present(text=text) == found
    assert found == [i for i, p in enumerate(patterns) if p in text]


def test_patterns_from_any_sequence():
    assert q._SubstringMatcher(("a", "b")).present("b") == [1]


@pytest.mark.parametrize("call, exc_type, message, note", [
    (lambda: q._SubstringMatcher("ab"), TypeError, "Can't extract `str` to `Vec`", "while processing 'patterns'"),
    (lambda: q._SubstringMatcher([b"ab"]), TypeError, "'bytes' object is not an instance of 'str'",
     "while processing 'patterns'"),
    (lambda: q._SubstringMatcher(["a"]).present(b"a"), TypeError, "'bytes' object is not an instance of 'str'",
     "while processing 'text'"),
    (lambda: q._SubstringMatcher(["a"]).present(), TypeError,
     "_SubstringMatcher.present() missing 1 required positional argument: 'text'", None),
])
def test_matcher_errors(call, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", [None]) == [note]


def test_present_releases_the_interpreter_lock():
    # The main thread runs Python code while the search runs: it takes a turn every 1-1.3 ms,
    # quiet or beside four busy processes per CPU. A search that held the lock would leave it
    # only the turns before the search starts (1, and up to 7 on a loaded machine), however
    # long it took: so at least one turn per 10 ms of the search.
    m = q._SubstringMatcher(["needle that is not there", "ab"])
    text = "a" * 150_000_000
    started = threading.Event()
    times = {}

    def search():
        times["start"] = time.perf_counter()
        started.set()
        assert m.present(text) == []
        times["end"] = time.perf_counter()

    worker = threading.Thread(target=search)
    worker.start()
    started.wait()
    turns = []
    while worker.is_alive():
        turns.append(time.perf_counter())  # needs the lock
        time.sleep(0.001)
    worker.join()
    took = times["end"] - times["start"]
    assert took > 0.02, "text too short to observe the search"
    during = [t for t in turns if times["start"] < t < times["end"]]
    assert len(during) >= max(5, took / 0.01), (len(during), took)


def test_scan(hooks):
    m = q._SubstringMatcher(["<|a|>", "zz", "<|b|>"])
    docs = ["x <|b|> y", "clean", "also clean", "<|a|><|a|>"]
    for inputs in (docs, [d.encode() for d in docs], ak.Array(docs)):
        for parallel in (True, False):
            with pytest.raises(q.SpecialTokenFound) as info:
                hooks._debug_scan(m, inputs, parallel)
            assert info.value.args == ([0, 2],)
    assert hooks._debug_scan(m, ["clean", "text"]) is None
    assert hooks._debug_scan(q._SubstringMatcher([]), docs) is None


def test_scan_of_raw_bytes(hooks):
    m = q._SubstringMatcher(["é"])
    with pytest.raises(q.SpecialTokenFound) as info:
        hooks._debug_scan(m, [b"\xff\xfe", b"caf\xc3\xa9"])
    assert info.value.args[0] == [0]


def test_compat_scan_runs_before_encoding(small_tokenizer):
    forbid = q._SubstringMatcher(["<|endoftext|>", "zz"])
    options = q._WrapTruncate(forbid=forbid, prefix=[1])
    docs = ["abc", "has <|endoftext|> inside"]
    for inputs in (docs, ak.Array(docs)):
        with pytest.raises(q.SpecialTokenFound) as info:
            small_tokenizer._encode_batch_list_compat(inputs, options)
        assert info.value.args[0] == [0]
    assert small_tokenizer._encode_batch_list_compat([], options) == []


def test_wrap_truncate_holds_its_matcher():
    m = q._SubstringMatcher(["a"])
    before = sys.getrefcount(m)
    w = q._WrapTruncate(forbid=m, max_tokens=3, prefix=[1], suffix=(2, 3), truncate_left=True)
    assert sys.getrefcount(m) == before + 1
    del w
    assert sys.getrefcount(m) == before
    q._WrapTruncate(forbid=None)
    with pytest.raises(AttributeError):
        q._WrapTruncate().max_tokens = 1


def test_concurrent_queries_of_one_matcher():
    from concurrent.futures import ThreadPoolExecutor

    patterns = [f"<|p{i}|>" for i in range(50)]
    m = q._SubstringMatcher(patterns)
    texts = ["filler " * 2000 + "".join(patterns[i] for i in range(k, 50, 7)) for k in range(7)]
    expected = [[i for i, p in enumerate(patterns) if p in t] for t in texts]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(m.present, texts * 20))
    assert results == expected * 20


def test_parallel_scan_of_a_large_batch(hooks):
    patterns = ["<|a|>", "<|b|>", "<|c|>"]
    m = q._SubstringMatcher(patterns)
    docs = [f"document {i} " * 20 for i in range(20000)]
    docs[7777] += "<|c|>"
    docs[19999] += "<|a|>"
    for parallel in (True, False):
        with pytest.raises(q.SpecialTokenFound) as info:
            hooks._debug_scan(m, docs, parallel)
        assert info.value.args[0] == [0, 2]


def test_nested_patterns_cost_one_pass(hooks):
    # Each "a" of the text ends an occurrence of every shorter run: listing them all at
    # every offset costs text length x patterns, though presence is settled early on.
    patterns = ["a" * k for k in range(1, 1001)] + ["b"]
    text = "a" * 1_000_000
    m = q._SubstringMatcher(patterns)
    scans = [lambda: m.present(text)] + [lambda p=p: hooks._debug_scan(m, ["x", text], p) for p in (True, False)]
    for scan in scans:
        t0 = time.perf_counter()
        try:
            found = scan()
        except q.SpecialTokenFound as e:
            found = e.args[0]
        assert found == list(range(1000))
        assert time.perf_counter() - t0 < 4  # 8.7-11.3 s when every occurrence was listed; 0.1 s now
