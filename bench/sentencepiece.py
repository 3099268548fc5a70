"""SentencePieceTokenizer against Hugging Face tokenizers on the byte-fallback
tokenizer.json files, and the batch ratios of the SentencePiece road, measured in one run.

    python3 bench/sentencepiece.py [--threads N] [--repeat 7] [--models mistral-7b-v0.1,yi,gemma2]

Part 1, per model: one document (first call, with a cold word cache, and again) and a
batch of documents (all threads, and parallel=False) against the reference.

Part 2, Mistral-7B on big.txt cut into documents of about 4 KB (one child process per
thread count, since the pools are sized once per process; runs interleaved, median and
[min..max] printed):
  - encode_batch on one thread against a Python loop of encode over the same documents;
  - encode_batch on N threads against N x its one-thread speed x the machine-limit share,
    where the share is what N independent one-thread processes running encode_batch side
    by side reach against one alone (nothing shared in software);
  - Hugging Face tokenizers' encode_batch at the same thread counts.
Before timing, encode_batch runs N calls at N threads, so that each worker has seen as much
text as the one-thread worker has after its one warm-up call.

Needs QUORVEL_TEST_DATA (the shared data folder). The module is the one Python imports (set
PYTHONPATH to a build folder to measure that build).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MODELS = ["mistral-7b-v0.1", "yi", "gemma2"]
BATCH_MODEL = "mistral-7b-v0.1"


def data_path(*parts):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    base = os.environ.get("QUORVEL_TEST_DATA") or os.path.join(root, "..", "shared", "data")
    return os.path.join(base, *parts)


def seconds(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def four_kb_documents(copies):
    """big.txt cut into documents of about 4 KB at paragraph breaks, `copies` times over."""
    with open(data_path("corpus", "en", "big.txt"), "rb") as f:
        big = f.read()
    docs, cur, size = [], [], 0
    for para in big.split(b"\n\n"):
        cur.append(para)
        size += len(para) + 2
        if size >= 4096:
            docs.append(b"\n\n".join(cur))
            cur, size = [], 0
    if cur:
        docs.append(b"\n\n".join(cur))
    return [d.decode("utf-8") for d in docs] * copies


def models_table(models):
    import quorvelin_rs
    from tokenizers import Tokenizer

    with open(data_path("corpus", "en", "big.txt"), encoding="utf-8") as f:
        text = f.read()
    docs = [text[i:i + 5000] for i in range(0, len(text), 5000)]
    mb = len(text.encode()) / 1e6
    print(f"big.txt: {mb:.1f} MB, batch of {len(docs)} documents")
    for name in models:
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


def child(threads, repeat, copies):
    """Interleaved timings (MB/s of each run) of the batch roads at this process's pool size."""
    import quorvelin_rs
    from tokenizers import Tokenizer

    path = data_path("hf", BATCH_MODEL, "tokenizer.json")
    ours = quorvelin_rs.SentencePieceTokenizer.from_hf(path)
    ref = Tokenizer.from_file(path)
    docs = four_kb_documents(copies)
    mb = sum(len(d.encode()) for d in docs) / 1e6
    # The reference is timed on an eighth of the documents: it is many times slower, and
    # MB/s does not depend on the batch length at these sizes.
    hf_docs = docs[:len(docs) // 8]
    hf_mb = sum(len(d.encode()) for d in hf_docs) / 1e6
    roads = {
        "encode_batch": lambda: ours.encode_batch(docs),
        "hf encode_batch": lambda: ref.encode_batch(hf_docs, add_special_tokens=False),
    }
    if threads == 1:
        roads["loop of encode"] = lambda: [ours.encode(d) for d in docs]
    sample = docs[:300]
    assert ours.encode_batch_list(sample) == [e.ids for e in ref.encode_batch(sample, add_special_tokens=False)]
    # Warm-up: per-worker caches fill on first use. A call gives each of N workers about
    # 1/N of the documents, so N calls give each worker as much text as the one-thread
    # worker sees in its one warm-up call. After one call at 8 threads the workers were
    # still learning words in calls 2-6 (172K, 105K, 65K, 43K and 16K merges against none
    # at one thread), so the timed calls measured the warm-up, not the warm road.
    for k, f in roads.items():
        for _ in range(threads if k == "encode_batch" else 1):
            f()
    runs = {k: [] for k in roads}
    for _ in range(repeat):
        for k, f in roads.items():
            runs[k].append((hf_mb if k.startswith("hf") else mb) / seconds(f))
    print(json.dumps({"mb": mb, "docs": len(docs), "runs": runs}))


def independent(go, secs, copies):
    """One single-thread process of the machine-limit check: encode_batch for at least `secs`
    from the moment `go` appears; prints the bytes per second of its whole calls."""
    import quorvelin_rs

    ours = quorvelin_rs.SentencePieceTokenizer.from_hf(data_path("hf", BATCH_MODEL, "tokenizer.json"))
    docs = four_kb_documents(copies)
    total = sum(len(d.encode()) for d in docs)
    ours.encode_batch(docs)
    print("ready", flush=True)
    while not os.path.exists(go):
        time.sleep(0.001)
    done = 0
    start = time.perf_counter()
    while time.perf_counter() < start + secs:
        ours.encode_batch(docs)
        done += total
    # The rate over whole calls: a slow machine finishes only a few in `secs`.
    print(done / (time.perf_counter() - start))


def machine_limit(n, copies, secs=4.0, repeat=3):
    """MB/s of n independent one-thread processes at once, and of one alone (each the median
    of `repeat` runs, alternating)."""
    def run(k):
        with tempfile.TemporaryDirectory() as tmp:
            go = os.path.join(tmp, "go")
            env = dict(os.environ, QUORVEL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
            procs = [subprocess.Popen([sys.executable, __file__, "--independent", go, "--seconds", str(secs),
                                       "--copies", str(copies)], env=env, stdout=subprocess.PIPE, text=True)
                     for _ in range(k)]
            for p in procs:
                if p.stdout.readline().strip() != "ready":
                    sys.exit("an independent process failed")
            open(go, "w").close()
            return sum(float(p.communicate()[0]) for p in procs) / 1e6

    solo, together = [], []
    for _ in range(repeat):
        solo.append(run(1))
        together.append(run(n))
    return solo, together


def spread(xs):
    return f"{statistics.median(xs):7.1f} [{min(xs):.1f}..{max(xs):.1f}]"


def run_child(threads, repeat, copies):
    env = dict(os.environ, QUORVEL_NUM_THREADS=str(threads), RAYON_NUM_THREADS=str(threads),
               TOKENIZERS_PARALLELISM="true", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", str(threads), "--repeat", str(repeat),
                          "--copies", str(copies)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def batch_ratios(n, repeat, copies):
    one = run_child(1, repeat, copies)
    many = run_child(n, repeat, copies)
    solo, together = machine_limit(n, copies)
    share = statistics.median(together) / (n * statistics.median(solo))
    print(f"\n{BATCH_MODEL}: {one['mb']:.1f} MB in {one['docs']} documents of about 4 KB "
          f"(MB/s, median [min..max] of {repeat} interleaved runs)")
    print(f"{'threads':>7} {'encode_batch':>24} {'loop of encode':>24} {'hf encode_batch':>24}")
    for t, r in ((1, one), (n, many)):
        loop = spread(r["runs"]["loop of encode"]) if "loop of encode" in r["runs"] else ""
        print(f"{t:>7} {spread(r['runs']['encode_batch']):>24} {loop:>24} {spread(r['runs']['hf encode_batch']):>24}")
    b1 = statistics.median(one["runs"]["encode_batch"])
    loop = statistics.median(one["runs"]["loop of encode"])
    bn = statistics.median(many["runs"]["encode_batch"])
    pairs = [b / l for b, l in zip(one["runs"]["encode_batch"], one["runs"]["loop of encode"])]
    print(f"\nencode_batch on 1 thread / Python loop of encode: {b1 / loop:.2f} "
          f"(per interleaved pair {min(pairs):.2f}..{max(pairs):.2f}; target >= 1)")
    print(f"machine limit: {n} independent one-thread processes {spread(together)} MB/s in total, "
          f"one alone {spread(solo)}: share {share:.2f}")
    print(f"encode_batch on {n} threads / ({n} x one thread x share {share:.2f}): "
          f"{bn / (n * b1 * share):.2f} (target >= 0.75); plain efficiency {bn / (n * b1):.2f}")
    for t, r in ((1, one), (n, many)):
        ours = statistics.median(r["runs"]["encode_batch"])
        hf = statistics.median(r["runs"]["hf encode_batch"])
        print(f"encode_batch / Hugging Face encode_batch at {t} thread(s): {ours / hf:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--copies", type=int, default=4, help="times big.txt is repeated in the 4 KB batch")
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--batch-only", action="store_true", help="skip part 1")
    ap.add_argument("--child", type=int)
    ap.add_argument("--independent")
    ap.add_argument("--seconds", type=float, default=4.0)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.repeat, args.copies)
        return
    if args.independent:
        independent(args.independent, args.seconds, args.copies)
        return
    if not args.batch_only:
        models_table(args.models.split(","))
    batch_ratios(args.threads, args.repeat, args.copies)


if __name__ == "__main__":
    main()
