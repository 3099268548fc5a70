"""BPE training and pretoken counting against Hugging Face tokenizers' BpeTrainer (ByteLevel
pre-tokenizer with the GPT-2 pattern, byte alphabet), measured in the same run.

    python3 bench/bench_train.py [TEXT_FILE] [VOCAB_SIZE ...]

Defaults: $QUORVEL_TEST_DATA/corpus/en/big.txt, cut into documents of about 20 KB joined
by <|endoftext|>, and vocabulary sizes 5000 and 30000. The pool size follows
QUORVEL_NUM_THREADS (the Hugging Face trainer uses all CPUs, RAYON_NUM_THREADS to change).
Progress lines of both trainers go to standard error; results to standard output.
"""
import os
import sys
import time

import quorvelin_rs as q

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def documents(text, every=20000):
    docs, start = [], 0
    while start < len(text):
        end = text.find(b"\n", start + every)
        end = len(text) if end < 0 else end + 1
        docs.append(text[start:end])
        start = end
    return docs


def hf_train(docs, vocab_size):
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=["<|endoftext|>"], show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator([d.decode("utf-8", errors="replace") for d in docs], trainer)


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def main():
    base = os.environ.get("QUORVEL_TEST_DATA") or os.path.join(ROOT, "..", "shared", "data")
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(base, "corpus", "en", "big.txt")
    sizes = [int(v) for v in sys.argv[2:]] or [5000, 30000]
    raw = open(path, "rb").read()
    docs = documents(raw)
    text = b"<|endoftext|>".join(docs)
    mb = len(text) / 1e6
    threads = os.environ.get("QUORVEL_NUM_THREADS", str(os.cpu_count()))
    print(f"{path}: {mb:.1f} MB, {len(docs)} documents, {threads} threads")
    t = min(timed(lambda: q.pretokenized_counts(text)) for _ in range(3))
    print(f"pretokenized_counts: {t:.3f} s ({mb / t:.0f} MB/s)")
    for v in sizes:
        ours = timed(lambda: q.train_bpe(text, v, ["<|endoftext|>"]))
        theirs = timed(lambda: hf_train(docs, v))
        print(f"vocab {v}: train_bpe {ours:.2f} s ({mb / ours:.1f} MB/s), "
              f"tokenizers {theirs:.2f} s ({mb / theirs:.1f} MB/s), ratio {theirs / ours:.1f}x")


if __name__ == "__main__":
    main()
