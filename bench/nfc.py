"""Cost of the NFC normalizer: one-thread encode of a tokenizer.json that has an NFC
normalizer against the same file with `"normalizer": null`, with Hugging Face tokenizers'
figure for the NFC file, all in one run.

    python3 bench/nfc.py [--repeat 11] [--hf-runs 3] [--json PATH] [TEXT_FILE ...]

Defaults: $QUORVEL_TEST_DATA/hf/qwen2.5/tokenizer.json; the corpora are the multilingual
one (every corpus/wikipedia_mars file, joined by newlines) and corpus/en/big.txt, or the
files named. Each round times both models of this module once, in turn; the figures are the medians
of the rounds with their spread ((max - min) / median), and the ratio is taken round by
round so that a drift of the machine's speed moves both sides alike. The ids of the NFC
model are checked against Hugging Face tokenizers before timing.
"""
import argparse
import glob
import json
import os
import statistics
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def data_path(*parts):
    base = os.environ.get("QUORVEL_TEST_DATA") or os.path.join(ROOT, "..", "shared", "data")
    return os.path.join(base, *parts)


def corpora(paths):
    if paths:
        return {os.path.basename(p): open(p, "rb").read().decode("utf-8") for p in paths}
    multi = [open(p, "rb").read().decode("utf-8") for p in sorted(glob.glob(data_path("corpus", "wikipedia_mars", "*.txt")))]
    return {"multilingual": "\n".join(multi),
            "big.txt": open(data_path("corpus", "en", "big.txt"), "rb").read().decode("utf-8")}


def without_normalizer(json_path, folder):
    with open(json_path, encoding="utf-8") as f:
        j = json.load(f)
    if j.get("normalizer") is None:
        raise SystemExit(f"{json_path} has no normalizer to remove")
    j["normalizer"] = None
    out = os.path.join(folder, "tokenizer.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(j, f, ensure_ascii=False)
    return out


def summary(values):
    med = statistics.median(values)
    return med, (max(values) - min(values)) / med if med else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=11)
    ap.add_argument("--hf-runs", type=int, default=3)
    ap.add_argument("--json", default=data_path("hf", "qwen2.5", "tokenizer.json"))
    ap.add_argument("texts", nargs="*")
    a = ap.parse_args()

    import numpy as np
    import quorvelin_rs as q
    try:
        import tokenizers
    except ImportError:
        tokenizers = None

    texts = corpora(a.texts)
    with tempfile.TemporaryDirectory() as tmp:
        nfc = q.BPETokenizer.from_hf(a.json)
        plain = q.BPETokenizer.from_hf(without_normalizer(a.json, tmp))
    ours = {"nfc": nfc.encode, "normalizer null": plain.encode}
    ref = tokenizers.Tokenizer.from_file(a.json) if tokenizers is not None and a.hf_runs > 0 else None
    if ref is not None:
        for name, text in texts.items():
            if not np.array_equal(nfc.encode(text), np.array(ref.encode(text, add_special_tokens=False).ids,
                                                             dtype=np.uint32)):
                raise SystemExit(f"ids differ from Hugging Face tokenizers on {name}")

    print(f"{os.path.relpath(a.json, data_path())}: one thread, MB/s median (spread) of {a.repeat} rounds")
    for name, text in texts.items():
        mb = len(text.encode("utf-8")) / 1e6
        secs = {c: [] for c in ours}
        for r in range(a.repeat):
            # Each is run once untimed right before its timed run, so that neither finds its
            # caches evicted by the other; the order alternates.
            for c in (list(ours) if r % 2 == 0 else list(ours)[::-1]):
                ours[c](text)
                t0 = time.perf_counter()
                ours[c](text)
                secs[c].append(time.perf_counter() - t0)
        row = []
        for c in ours:
            med, spread = summary([mb / s for s in secs[c]])
            row.append(f"{c} {med:7.1f} ({spread:4.0%})")
        ratio, spread = summary([b / a_ for a_, b in zip(secs["nfc"], secs["normalizer null"])])
        if ref is not None:
            hf = []
            for _ in range(a.hf_runs):
                t0 = time.perf_counter()
                ref.encode(text, add_special_tokens=False)
                hf.append(time.perf_counter() - t0)
            med, spread_hf = summary([mb / s for s in hf])
            row.append(f"HF tokenizers nfc {med:5.1f} ({spread_hf:4.0%})")
        print(f"  {name:14s} {'  '.join(row)}  nfc / null {ratio:.2f} ({spread:.0%})")


if __name__ == "__main__":
    main()
