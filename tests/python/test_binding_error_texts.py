"""Error texts of the bindings that used to mislead: messages cut at a NUL byte, a lone
surrogate reported as a wrong type, an empty awkward array refused."""
import pytest

import workload

pytestmark = pytest.mark.skipif(not workload.available(), reason="QUORVEL_TEST_DATA with r50k and mistral is needed")


@pytest.fixture(scope="module")
def toks():
    return workload.tokenizers(workload.data_dir())


KINDS = ["bpe", "sp"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("source", [["a\0b"], "a\0b", ["dir/x\0y.txt"]])
def test_message_keeps_what_follows_a_nul(toks, kind, source):
    with pytest.raises(OSError) as info:
        toks[kind].encode_files(source)
    bad = next(p for p in ([source] if isinstance(source, str) else source) if "\0" in p)
    assert bad in str(info.value)  # the whole path, not the part before the NUL


LONE = "ok \udc80 ok"


def _surrogate_calls(kind):
    calls = [
        ("encode", lambda t: t.encode(LONE)),
        ("encode_batch", lambda t: t.encode_batch(["fine", LONE])),
        ("encode_batch_list", lambda t: t.encode_batch_list([LONE])),
        ("encode_batch_padded", lambda t: t.encode_batch_padded([LONE], __import__("quorvelin_rs").PadTruncate(pad_id=0))),
    ]
    if kind == "sp":
        calls.append(("encode_no_normalize", lambda t: t.encode_no_normalize(LONE)))
    return [(kind, name, call) for name, call in calls]


@pytest.mark.parametrize("kind, name, call", _surrogate_calls("bpe") + _surrogate_calls("sp"),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_lone_surrogate_is_the_encoding_error(toks, kind, name, call):
    with pytest.raises(UnicodeEncodeError) as expected:
        LONE.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as info:
        call(toks[kind])
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("method, expect", [
    ("encode_batch", []),
    ("encode_batch_list", []),
    ("encode_batch_padded", ([], [])),
])
def test_empty_awkward_array_is_an_empty_batch(toks, kind, method, expect):
    ak = pytest.importorskip("awkward")
    import quorvelin_rs as q

    empty = ak.Array([])  # what an empty list of strings becomes: type "0 * unknown"
    args = (q.PadTruncate(pad_id=0),) if method == "encode_batch_padded" else ()
    result = getattr(toks[kind], method)(empty, *args)
    if isinstance(result, tuple):
        got = ([list(r) for r in result[0]], list(result[1]))
    else:
        got = ak.to_list(result) if hasattr(result, "layout") else list(result)
    assert got == expect
    # An empty array of another type is still refused.
    with pytest.raises(TypeError, match="awkward input must be an array of strings or bytestrings"):
        getattr(toks[kind], method)(ak.Array([1])[:0], *args)
