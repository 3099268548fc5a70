"""Borrow flags: a method meets "Already borrowed" / "Already mutably borrowed" exactly
when another call holds a conflicting borrow of the same object."""
import json

import pytest

import quorvelin_rs as q

MUT = "Already mutably borrowed"
BORROWED = "Already borrowed"


def tokenizer_calls():
    return [
        ("encode", lambda t: t.encode("x"), BORROWED, BORROWED),
        ("decode", lambda t: t.decode([1]), None, MUT),
        ("repr", repr, None, MUT),
        ("vocab_size", lambda t: t.vocab_size, None, MUT),
        ("vocab", lambda t: t.vocab, None, MUT),
        ("merges", lambda t: t.merges, None, MUT),
        ("encode_batch", lambda t: t.encode_batch([]), None, MUT),
        ("encode_batch_list", lambda t: t.encode_batch_list([]), None, MUT),
        ("compat", lambda t: t._encode_batch_list_compat([], q._WrapTruncate()), None, MUT),
        ("padded", lambda t: t.encode_batch_padded([], q.PadTruncate(0)), None, MUT),
    ]


def sentencepiece_calls():
    return tokenizer_calls() + [
        ("encode_no_normalize", lambda t: t.encode_no_normalize("x"), BORROWED, BORROWED),
    ]


@pytest.fixture(scope="module")
def small_sentencepiece():
    """A byte-fallback model of byte tokens and "▁" only."""
    vocab = {f"<0x{b:02X}>": b for b in range(256)}
    vocab["\u2581"] = 256
    return q.load_hf_json(json.dumps({
        "model": {"type": "BPE", "vocab": vocab, "merges": [], "byte_fallback": True},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
        "added_tokens": [], "normalizer": None}))


def check_borrows(hooks, tok, call, under_shared, under_exclusive):
    """Runs the call under a shared and an exclusive borrow: it runs, or meets its error."""
    for exclusive, expected in ((False, under_shared), (True, under_exclusive)):
        def inside():
            if expected is None:
                call(tok)
                return "ran"
            with pytest.raises(RuntimeError) as info:
                call(tok)
            assert str(info.value) == expected
            return "refused"

        assert hooks._debug_hold_borrow(tok, exclusive, inside) == ("ran" if expected is None else "refused")


@pytest.mark.parametrize("call, under_shared, under_exclusive",
                         [c[1:] for c in sentencepiece_calls()], ids=[c[0] for c in sentencepiece_calls()])
def test_sentencepiece_borrows(hooks, small_sentencepiece, call, under_shared, under_exclusive):
    check_borrows(hooks, small_sentencepiece, call, under_shared, under_exclusive)
    # Every borrow was given back.
    assert small_sentencepiece.encode("x y").tolist() == [256, ord("x"), 256, ord("y")]


@pytest.mark.parametrize("call, under_shared, under_exclusive",
                         [c[1:] for c in tokenizer_calls()], ids=[c[0] for c in tokenizer_calls()])
def test_tokenizer_borrows(hooks, small_tokenizer, call, under_shared, under_exclusive):
    check_borrows(hooks, small_tokenizer, call, under_shared, under_exclusive)
    # Every borrow was given back.
    assert repr(small_tokenizer).startswith("Tokenizer {")


def test_binding_errors_come_before_the_borrow(hooks, small_tokenizer):
    def inside():
        with pytest.raises(TypeError, match="got an unexpected keyword argument 'nope'"):
            small_tokenizer.encode_batch([], nope=1)
        with pytest.raises(TypeError, match="missing 1 required positional argument"):
            small_tokenizer.encode()

    hooks._debug_hold_borrow(small_tokenizer, True, inside)


def test_nested_shared_borrows(hooks, small_tokenizer):
    def inner():
        return small_tokenizer.vocab_size

    assert hooks._debug_hold_borrow(
        small_tokenizer, False, lambda: hooks._debug_hold_borrow(small_tokenizer, False, inner)) == 264


def test_file_source_repr_borrow(hooks):
    src = q.TextFileSource(["a"])

    def inside():
        with pytest.raises(RuntimeError, match=f"^{MUT}$"):
            repr(src)

    hooks._debug_hold_borrow(src, True, inside)
    assert hooks._debug_hold_borrow(src, False, lambda: repr(src)) == "TextFileSource(paths=[1 files])"
