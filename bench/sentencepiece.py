"""SentencePieceTokenizer against Hugging Face tokenizers on the byte-fallback
tokenizer.json files: one document (first call, with a cold word cache, and again) and a
batch of documents (all threads, and parallel=False), measured in the same run.

    python3 bench/sentencepiece.py [TEXT_FILE]

Defaults: $QUORVEL_TEST_DATA/corpus/en/big.txt, cut into documents of about 5000
characters for the batch. The module is the one Python imports (set PYTHONPATH to a build
folder to measure that build).
"""
import os
import sys
import time

import quorvelin_rs
from tokenizers import Tokenizer

MODELS = ["mistral-7b-v0.1", "yi", "gemma2"]


def data_path(*parts):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    base = os.environ.get("QUORVEL_TEST_DATA") or os.path.join(root, "..", "shared", "data")
    return os.path.join(base, *parts)


def seconds(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main():
    text_path = sys.argv[1] if len(sys.argv) > 1 else data_path("corpus", "en", "big.txt")
    with open(text_path, encoding="utf-8") as f:
        text = f.read()
    docs = [text[i:i + 5000] for i in range(0, len(text), 5000)]
    mb = len(text.encode()) / 1e6
    print(f"{os.path.basename(text_path)}: {mb:.1f} MB, batch of {len(docs)} documents")
    for name in MODELS:
        path = data_path("hf", name, "tokenizer.json")
        ours = quorvelin_rs.SentencePieceTokenizer.from_hf(path)
        ref = Tokenizer.from_file(path)
        cold = seconds(lambda: ours.encode(text))
        warm = seconds(lambda: ours.encode(text))
        batch = min(seconds(lambda: ours.encode_batch_list(docs)) for _ in range(3))
        serial = seconds(lambda: ours.encode_batch_list(docs, parallel=False))
        ref_one = seconds(lambda: ref.encode(text, add_special_tokens=False))
        ref_batch = min(seconds(lambda: ref.encode_batch(docs, add_special_tokens=False)) for _ in range(2))
        print(f"{name:16} one document: {mb / cold:7.1f} MB/s cold, {mb / warm:7.1f} MB/s warm "
              f"(reference {mb / ref_one:5.2f}); batch: {mb / batch:7.1f} MB/s, serial {mb / serial:6.1f} "
              f"(reference {mb / ref_batch:6.1f})")


if __name__ == "__main__":
    main()
