"""Batch and file encoding against tiktoken and Hugging Face tokenizers.

Runs one child process per thread count (the worker pools of all three libraries are
sized once per process) and prints throughput in MB/s of input, the ratio to each peer at
the same thread count, and the parallel efficiency of every library.

    QUORVEL_TEST_DATA=/path/to/data python3 bench/bench_batch.py [--threads 1,8] [--repeat 3]

It also runs as many independent one-thread processes as the largest thread count, all at
once, to show how much of a single thread's speed the machine keeps for each busy core.
"""
import argparse
import glob
import json
import os
import resource
import subprocess
import sys
import tempfile
import time


def data_dir():
    d = os.environ.get("QUORVEL_TEST_DATA")
    if not d or not os.path.isdir(d):
        sys.exit("set QUORVEL_TEST_DATA to the shared data directory")
    return d


def corpora(d):
    """(name, list of bytes documents) pairs."""
    with open(os.path.join(d, "corpus/en/big.txt"), "rb") as f:
        big = f.read()
    # big.txt cut into documents of about 4 KB at paragraph breaks, repeated to 52 MB.
    docs, cur = [], []
    size = 0
    for para in big.split(b"\n\n"):
        cur.append(para)
        size += len(para) + 2
        if size >= 4096:
            docs.append(b"\n\n".join(cur))
            cur, size = [], 0
    if cur:
        docs.append(b"\n\n".join(cur))
    big_docs = docs * 8

    multi = []
    for path in sorted(glob.glob(os.path.join(d, "corpus/wikipedia_mars/*.txt"))) + [
        os.path.join(d, "corpus/ja/wagahaiwa_nekodearu.txt")
    ]:
        with open(path, "rb") as f:
            text = f.read()
        multi.extend(p for p in text.split(b"\n\n") if p)
    multi_docs = multi * 6
    return [("big.txt", big_docs), ("multilingual", multi_docs)]


def best_time(fn, repeat, warmup=3):
    # Warm up: per-worker pretoken caches persist across calls and are filled per worker,
    # so the steady state of a long job needs a few calls (the peers get the same).
    for _ in range(warmup):
        fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
        # The call is timed, not the freeing of its result (for lists of ints, a serial
        # walk over every id that is the caller's, whichever library made them).
        del result
    return best


R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def child(threads, repeat):
    import tiktoken
    import tiktoken.load
    import tokenizers
    import quorvelin_rs

    d = data_dir()
    rank_file = os.path.join(d, "tiktoken/r50k_base.tiktoken")
    ours = quorvelin_rs.BPETokenizer.from_tiktoken(rank_file)
    # The rank file itself, so nothing is downloaded.
    tk = tiktoken.Encoding("r50k_local", pat_str=R50K_PATTERN, mergeable_ranks=tiktoken.load.load_tiktoken_bpe(rank_file),
                           special_tokens={"<|endoftext|>": 50256})
    hf = tokenizers.Tokenizer.from_file(os.path.join(d, "hf/gpt2/tokenizer.json"))
    results = {"threads": threads, "corpora": {}}
    for name, docs in corpora(d):
        total = sum(map(len, docs))
        strs = [b.decode("utf-8") for b in docs]
        r = {"mb": total / 1e6, "docs": len(docs)}
        r["quorvelin"] = total / best_time(lambda: ours.encode_batch_list(strs), repeat) / 1e6
        r["quorvelin_awkward"] = total / best_time(lambda: ours.encode_batch(strs), repeat) / 1e6
        r["tiktoken"] = total / best_time(lambda: tk.encode_ordinary_batch(strs, num_threads=threads), repeat) / 1e6
        r["hf"] = total / best_time(lambda: hf.encode_batch(strs, add_special_tokens=False), repeat) / 1e6
        # The same ids from all three (tiktoken and HF agree on gpt2 for this text).
        sample = strs[:200]
        assert ours.encode_batch_list(sample) == tk.encode_ordinary_batch(sample, num_threads=threads)
        results["corpora"][name] = r

    # encode_files on a zstd JSON Lines file of both corpora.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "docs.jsonl")
        total = 0
        with open(path, "w", encoding="utf-8") as f:
            for _, docs in corpora(d):
                for b in docs:
                    s = b.decode("utf-8")
                    total += len(b)
                    f.write(json.dumps({"text": s}) + "\n")
        subprocess.run(["zstd", "-q", "-3", "--rm", path], check=True)
        zpath = path + ".zst"
        secs = best_time(lambda: ours.encode_files(zpath), repeat)
        results["files_zstd_jsonl"] = {"mb": total / 1e6, "quorvelin": total / secs / 1e6}

    # Peak memory of one large batch, in a process that has done nothing else large.
    print(json.dumps(results))


def independent(go, seconds):
    """One single-thread process of the machine-limit check: encode_batch on big.txt for
    `seconds` from the moment `go` appears; prints the bytes encoded."""
    import quorvelin_rs

    d = data_dir()
    tok = quorvelin_rs.BPETokenizer.from_tiktoken(os.path.join(d, "tiktoken/r50k_base.tiktoken"))
    strs = [b.decode("utf-8") for b in corpora(d)[0][1]]
    total = sum(map(len, strs))
    for _ in range(3):
        tok.encode_batch(strs)
    print("ready", flush=True)
    while not os.path.exists(go):
        time.sleep(0.001)
    done = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        tok.encode_batch(strs)
        done += total
    print(done)


def machine_limit(n, seconds=4.0):
    """MB/s of n independent one-thread processes running at once, and of one alone: what
    the machine itself gives n busy cores on this work, with nothing shared in software."""
    def run(k):
        with tempfile.TemporaryDirectory() as tmp:
            go = os.path.join(tmp, "go")
            env = dict(os.environ, QUORVEL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
            procs = [subprocess.Popen([sys.executable, __file__, "--independent", go, "--seconds", str(seconds)],
                                      env=env, stdout=subprocess.PIPE, text=True) for _ in range(k)]
            for p in procs:
                if p.stdout.readline().strip() != "ready":
                    sys.exit("an independent process failed")
            open(go, "w").close()
            done = sum(int(p.communicate()[0]) for p in procs)
        return done / seconds / 1e6

    # Best of several, like the timings above: the machine's own noise only slows runs down.
    return max(run(1) for _ in range(3)), max(run(n) for _ in range(2))


def peak_memory(threads):
    code = f"""
import os, resource, quorvelin_rs
d = os.environ["QUORVEL_TEST_DATA"]
blob = open(os.path.join(d, "corpus/en/big.txt"), "rb").read() * 32
docs = [blob[i:i + 1000000] for i in range(0, len(blob), 1000000)]
del blob
tok = quorvelin_rs.BPETokenizer.from_tiktoken(os.path.join(d, "tiktoken/r50k_base.tiktoken"))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = tok.encode_batch(docs)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
n = sum(len(x) for x in docs)
import awkward
ids = len(awkward.flatten(out))
print(n, ids, before, after)
"""
    env = dict(os.environ, QUORVEL_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    n, ids, before, after = map(int, out.split())
    return n, ids, before * 1024, after * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", type=int)
    ap.add_argument("--independent")
    ap.add_argument("--seconds", type=float, default=6.0)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.repeat)
        return
    if args.independent:
        independent(args.independent, args.seconds)
        return
    counts = [int(x) for x in args.threads.split(",")]
    runs = {}
    for n in counts:
        # NumPy's BLAS threads spin after start-up and would take cores from all three
        # libraries; nothing measured here uses BLAS.
        env = dict(os.environ, QUORVEL_NUM_THREADS=str(n), RAYON_NUM_THREADS=str(n), TOKENIZERS_PARALLELISM="true",
                   OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--child", str(n), "--repeat", str(args.repeat)],
                             env=env, capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(out.stderr)
        runs[n] = json.loads(out.stdout.strip().splitlines()[-1])

    base = runs[counts[0]]
    for name in base["corpora"]:
        c = base["corpora"][name]
        print(f"\n{name}: {c['mb']:.1f} MB in {c['docs']} documents (encode_batch_list vs peers, MB/s)")
        print(f"{'threads':>7} {'quorvelin':>10} {'tiktoken':>9} {'hf':>8} {'x tiktoken':>11} {'x hf':>6}"
              f" {'encode_batch':>13} {'x tiktoken':>11}")
        for n in counts:
            r = runs[n]["corpora"][name]
            print(f"{n:>7} {r['quorvelin']:>10.1f} {r['tiktoken']:>9.1f} {r['hf']:>8.1f} "
                  f"{r['quorvelin'] / r['tiktoken']:>11.1f} {r['quorvelin'] / r['hf']:>6.1f}"
                  f" {r['quorvelin_awkward']:>13.1f} {r['quorvelin_awkward'] / r['tiktoken']:>11.1f}")
        for lib in ("quorvelin", "quorvelin_awkward", "tiktoken", "hf"):
            one = base["corpora"][name][lib]
            effs = ", ".join(f"{n} threads {runs[n]['corpora'][name][lib] / (one * n / counts[0]) * 100:.0f}%"
                             for n in counts[1:])
            if effs:
                print(f"  parallel efficiency {lib}: {effs}")
    print("\nencode_files on a zstd JSON Lines file (MB/s of decompressed input):")
    for n in counts:
        f = runs[n]["files_zstd_jsonl"]
        print(f"{n:>7} threads: {f['quorvelin']:.1f} MB/s over {f['mb']:.1f} MB")

    if counts[-1] > 1:
        solo, together = machine_limit(counts[-1])
        print(f"\nmachine limit: {counts[-1]} independent one-thread processes running encode_batch on big.txt "
              f"at once: {together:.1f} MB/s in total, one alone {solo:.1f} MB/s: "
              f"{together / (solo * counts[-1]) * 100:.0f}% efficiency with nothing shared")

    n_bytes, ids, before, after = peak_memory(counts[-1])
    print(f"\npeak memory of encode_batch over {n_bytes / 1e6:.0f} MB in 1 MB documents ({ids} ids, "
          f"{ids * 4 / 1e6:.0f} MB of ids) on {counts[-1]} threads: max RSS {before / 1e6:.0f} MB with the "
          f"documents loaded, {after / 1e6:.0f} MB after (+{(after - before) / 1e6:.0f} MB)")


if __name__ == "__main__":
    main()
