"""The NFC of tokenizers with an NFC normalizer against Hugging Face tokenizers'
`normalizers.NFC()`, the reference for tokenizer.json files (it behaves as Unicode 9.0:
marks added later have class 0 there and compose with nothing): every code point alone,
every combining mark of Unicode 17.0 beside marks of several classes in both orders, every
canonical decomposition of Unicode 17.0, random mixes of marks and starters, and the
corpora as they are and decomposed."""
import pathlib
import random
import unicodedata

import pytest

tokenizers = pytest.importorskip("tokenizers", reason="Hugging Face tokenizers is the reference for NFC")

ROOT = pathlib.Path(__file__).resolve().parents[2]
CATEGORIES = ROOT / "tools" / "ucd-17.0" / "DerivedGeneralCategory.txt"

# Marks of several classes (and of none, for Hugging Face: U+1DF6 came in Unicode 10.0,
# U+1ACD in 14.0) that the others are put beside.
REFERENCE_MARKS = "\u0301\u0323\u05b0\u0334\u3099\u1dce\u031b\u0345\u0315\u1ab6\u0e38\u1df6\u1acd"

# The canonical decompositions added after Unicode 14.0 (the `unicodedata` of Python 3.11)
# up to 17.0, read off unicodedata2 17.0.0.
LATER_DECOMPOSITIONS = {
    0x105C9: (0x105D2, 0x0307), 0x105E4: (0x105DA, 0x0307), 0x11383: (0x11382, 0x113C9),
    0x11385: (0x11384, 0x113BB), 0x1138E: (0x1138B, 0x113C2), 0x11391: (0x11390, 0x113C9),
    0x113C5: (0x113C2, 0x113C2), 0x113C7: (0x113C2, 0x113B8), 0x113C8: (0x113C2, 0x113C9),
    0x16121: (0x1611E, 0x1611E), 0x16122: (0x1611E, 0x16129), 0x16123: (0x1611E, 0x1611F),
    0x16124: (0x16129, 0x1611F), 0x16125: (0x1611E, 0x16120), 0x16126: (0x16121, 0x1611F),
    0x16127: (0x16122, 0x1611F), 0x16128: (0x16121, 0x16120), 0x16D68: (0x16D67, 0x16D67),
    0x16D69: (0x16D63, 0x16D67), 0x16D6A: (0x16D69, 0x16D67),
}


def reference(texts):
    """Hugging Face's NFC of each text, in one call: no text holds a line feed, which
    composes with nothing and before which nothing is reordered."""
    out = tokenizers.normalizers.NFC().normalize_str("\n".join(texts)).split("\n")
    assert len(out) == len(texts)
    return out


def assert_same(hooks, texts):
    want = reference(texts)
    differ = [(t, got, w) for t, w in zip(texts, want)
              if (got := hooks._debug_nfc(t.encode("utf-8")).decode("utf-8")) != w]
    shown = "; ".join(f"{t!a}: ours {g!a}, reference {w!a}" for t, g, w in differ[:10])
    assert not differ, f"{len(differ)} of {len(texts)} texts differ: {shown}"


def code_points():
    return [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF and cp != 0x0A]


def marks():
    """Code points of General_Category Mn, Mc or Me in Unicode 17.0, and those with a
    combining class in this Python's data."""
    out = set()
    for line in CATEGORIES.read_text(encoding="utf-8").splitlines():
        fields = [f.strip() for f in line.split("#", 1)[0].split(";")]
        if len(fields) == 2 and fields[1] in ("Mn", "Mc", "Me"):
            first, _, last = fields[0].partition("..")
            out.update(range(int(first, 16), int(last or first, 16) + 1))
    out.update(cp for cp in code_points() if unicodedata.combining(chr(cp)))
    return sorted(out)


def decompositions():
    """Every canonical decomposition of Unicode 17.0, one level."""
    out = dict(LATER_DECOMPOSITIONS)
    for cp in code_points():
        d = unicodedata.decomposition(chr(cp))
        if d and not d.startswith("<"):
            out[cp] = tuple(int(x, 16) for x in d.split())
    return out


def test_every_code_point_alone(hooks):
    assert_same(hooks, [chr(cp) for cp in code_points()])
    assert hooks._debug_nfc(b"\n") == b"\n"


def test_marks_beside_marks_of_other_classes(hooks):
    texts = []
    for m in map(chr, marks()):
        for r in REFERENCE_MARKS:
            texts += [f"a{m}{r}", f"a{r}{m}", f"{m}{r}", f"e{m}{r}\u0301"]
    assert_same(hooks, texts)


def test_canonical_decompositions(hooks):
    texts = []
    for cp, d in decompositions().items():
        parts = "".join(map(chr, d))
        # Decomposed, composed, with a mark after, with a mark that blocks or not between.
        texts += [chr(cp), parts, parts + "\u0301", parts[0] + "\u0323" + parts[1:], parts[0] + "\u0334" + parts[1:],
                  chr(cp) + "\u0323", parts + parts]
    assert_same(hooks, texts)


def test_random_mixes_of_marks_and_starters(hooks):
    decomposed = decompositions()
    pool = (marks() + [cp for d in decomposed.values() for cp in d] + list(decomposed)
            + [ord(c) for c in "aeiouAEOknsz "] + [0x1100, 0x1112, 0x1161, 0x1175, 0x11A7, 0x11A8, 0x11C2, 0xAC00,
                                                  0xAC01, 0xD7A3])
    rng = random.Random(9)
    texts = ["".join(chr(rng.choice(pool)) for _ in range(rng.randrange(1, 9))) for _ in range(100_000)]
    texts += ["".join(chr(rng.choice(pool)) for _ in range(300)) for _ in range(300)]
    assert_same(hooks, texts)


def test_corpora_as_they_are_and_decomposed(hooks, data):
    files = sorted(p for p in (data / "corpus").rglob("*") if p.is_file())
    assert files
    for p in files:
        # The reference takes str: malformed UTF-8 is replaced for both sides alike.
        text = p.read_bytes().decode("utf-8", errors="replace")
        for form in (text, unicodedata.normalize("NFD", text)):
            want = tokenizers.normalizers.NFC().normalize_str(form)
            got = hooks._debug_nfc(form.encode("utf-8")).decode("utf-8")
            assert got == want, p.name


def test_ids_of_mark_texts_on_an_nfc_model(data):
    # Through the encoder: spans normalised, cut into pretokens and merged, one by one and
    # in a batch.
    import quorvelin_rs as q

    path = data / "hf" / "qwen2.5" / "tokenizer.json"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    ref, tok = tokenizers.Tokenizer.from_file(str(path)), q.BPETokenizer.from_hf(path)
    pool = marks() + [ord(c) for c in "ae oA1.\u00e9\u4e2d"] + [0x1100, 0x1161, 0x11A8, 0xAC00, 0x11935, 0x11930]
    rng = random.Random(3)
    texts = ["".join(chr(rng.choice(pool)) for _ in range(rng.randrange(1, 12))) for _ in range(4000)]
    want = [e.ids for e in ref.encode_batch(texts, add_special_tokens=False)]
    differ = [t for t, w in zip(texts, want) if tok.encode(t).tolist() != w]
    assert not differ, f"{len(differ)} of {len(texts)} differ, the first {differ[0]!a}"
    assert tok.encode_batch_list(texts) == want
