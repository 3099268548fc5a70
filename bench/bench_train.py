"""BPE training side by side with rustbpe and Hugging Face tokenizers' BpeTrainer (GPT-2
pattern, byte alphabet), in one run: medians of REPEAT runs with their spread.

    python3 bench/bench_train.py [--repeat N] [--hf] [--corpus mix|big] [--vocab V ...]

Corpora (from $QUORVEL_TEST_DATA/corpus, each one document): "mix" is en/big.txt, the 18
wikipedia_mars files, en/botchan.txt and ja/wagahaiwa_nekodearu.txt; "big" is en/big.txt.
train_bpe is timed in each tie-breaking mode; rustbpe (skipped with a note when it is not
installed) gets the same text through train_from_iterator in pieces of about 100 KB cut
at line ends, which lets it count in parallel; the Hugging Face trainer (--hf, slow) gets
the same pieces. The pool size follows QUORVEL_NUM_THREADS; the peers use all CPUs
(RAYON_NUM_THREADS to change). The ratio is rustbpe's time over train_bpe's: the speedup.
Progress lines of the trainers are silenced.
"""
import argparse
import contextlib
import glob
import os
import statistics
import time

import quorvelin_rs as q

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
GPT2_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""
MODES = ["huggingface", "raw_token_ids", "assembled_bytes"]


def corpus(base, name):
    d = os.path.join(base, "corpus")
    paths = [os.path.join(d, "en", "big.txt")]
    if name == "mix":
        paths += sorted(glob.glob(os.path.join(d, "wikipedia_mars", "*.txt")))
        paths += [os.path.join(d, "en", "botchan.txt"), os.path.join(d, "ja", "wagahaiwa_nekodearu.txt")]
    return b"".join(open(p, "rb").read() for p in paths)


def pieces(text, every=100_000):
    out, start = [], 0
    while start < len(text):
        end = text.find(b"\n", start + every)
        end = len(text) if end < 0 else end + 1
        out.append(text[start:end])
        start = end
    return out


@contextlib.contextmanager
def silenced():
    """The trainers print from native code: both descriptors go to /dev/null."""
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        for fd in (1, 2):
            os.dup2(null, fd)
        yield
    finally:
        for fd, s in zip((1, 2), saved):
            os.dup2(s, fd)
            os.close(s)
        os.close(null)


def timed(f):
    with silenced():
        start = time.perf_counter()
        f()
        return time.perf_counter() - start


def rustbpe_train(strs, vocab_size):
    import rustbpe
    rustbpe.Tokenizer().train_from_iterator(iter(strs), vocab_size, pattern=GPT2_PATTERN)


def hf_train(strs, vocab_size):
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator(strs, trainer)


def summary(ts):
    return f"{statistics.median(ts):6.2f} s ({min(ts):.2f}-{max(ts):.2f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--hf", action="store_true", help="also time the Hugging Face trainer")
    ap.add_argument("--corpus", nargs="*", default=["mix", "big"], choices=["mix", "big"])
    ap.add_argument("--vocab", nargs="*", type=int, default=[20_000, 50_000])
    args = ap.parse_args()
    base = os.environ.get("QUORVEL_TEST_DATA") or os.path.join(ROOT, "..", "shared", "data")
    try:
        import rustbpe  # noqa: F401
        have_rust = True
    except ImportError:
        have_rust = False
        print("rustbpe is not installed: its column and the ratio are skipped")
    threads = os.environ.get("QUORVEL_NUM_THREADS", str(os.cpu_count()))
    print(f"{threads} threads; medians of {args.repeat} runs (min-max); ratio = rustbpe / train_bpe")
    for name in args.corpus:
        text = corpus(base, name)
        strs = [p.decode("utf-8", errors="replace") for p in pieces(text)]
        t = statistics.median(timed(lambda: q.pretokenized_counts(text)) for _ in range(args.repeat))
        print(f"{name}: {len(text) / 1e6:.1f} MB, {len(q.pretokenized_counts(text))} unique words, "
              f"counting {t:.2f} s")
        for v in args.vocab:
            times = {k: [] for k in MODES + ["rustbpe", "hf"]}
            for _ in range(args.repeat):  # interleaved, so drifting load hits every column alike
                for m in MODES:
                    times[m].append(timed(lambda: q.train_bpe(text, v, [], m)))
                if have_rust:
                    times["rustbpe"].append(timed(lambda: rustbpe_train(strs, v)))
                if args.hf:
                    times["hf"].append(timed(lambda: hf_train(strs, v)))
            for m in MODES:
                line = f"  {name} vocab {v:>6} train_bpe {m:<15} {summary(times[m])}"
                if have_rust:
                    ratios = [r / o for r, o in zip(times["rustbpe"], times[m])]
                    line += f"  ratio {statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})"
                print(line)
            if have_rust:
                print(f"  {name} vocab {v:>6} rustbpe {'':<15}   {summary(times['rustbpe'])}")
            if args.hf:
                print(f"  {name} vocab {v:>6} Hugging Face {'':<10}   {summary(times['hf'])}")


if __name__ == "__main__":
    main()
