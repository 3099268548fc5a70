"""encode_files on one plain file: throughput in MB/s of the file, reading included.

Input files are read into memory the module owns (a mapped file that shrinks under the
call would kill the process); this shows what that reading costs next to encoding. Run it
against two builds side by side, interleaved, to compare:

    QUORVEL_TEST_DATA=/path/to/data python3 bench/file_reading.py [--mb 150] [--threads 1,8]
        [--corpus big|mixed] [--repeat 5] [--builds DIR_A,DIR_B]

Each (build, thread count) runs in its own process (the pool is sized once per process);
rounds alternate the builds so that drift of a shared machine hits both alike. Prints the
median MB/s of each and its min..max over the rounds.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import sys, time
import quorvelin_rs as q
path, ranks, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
tok = q.BPETokenizer.from_tiktoken(ranks)
tok.encode_files(path)  # warm the workers' caches and the page cache
best = None
for _ in range(calls):
    t = time.perf_counter()
    tok.encode_files(path)
    dt = time.perf_counter() - t
    best = dt if best is None or dt < best else best
print(best)
"""


def make_file(data, mb, directory, corpus):
    """big: en/big.txt repeated (its pretokens soon all cached: encoding at its fastest,
    so reading weighs most); mixed: every text of the 16 languages of wikipedia_mars and ja."""
    names = ["en/big.txt"] if corpus == "big" else sorted(
        os.path.join("wikipedia_mars", n) for n in os.listdir(os.path.join(data, "corpus/wikipedia_mars"))) + [
        "ja/wagahaiwa_nekodearu.txt"]
    big = b""
    for name in names:
        with open(os.path.join(data, "corpus", name), "rb") as f:
            big += f.read()
    path = os.path.join(directory, "plain.txt")
    with open(path, "wb") as f:
        written = 0
        while written < mb << 20:
            f.write(big)
            written += len(big)
    return path, written


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=150)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--corpus", choices=["big", "mixed"], default="big")
    ap.add_argument("--repeat", type=int, default=5, help="rounds per build and thread count")
    ap.add_argument("--calls", type=int, default=2, help="timed calls per process (the best is kept)")
    ap.add_argument("--builds", default=os.environ.get("PYTHONPATH", ""),
                    help="comma-separated directories holding the extension")
    args = ap.parse_args()
    data = os.environ.get("QUORVEL_TEST_DATA")
    if not data:
        sys.exit("set QUORVEL_TEST_DATA to the shared data directory")
    ranks = os.path.join(data, "tiktoken/r50k_base.tiktoken")
    builds = [b for b in args.builds.split(",") if b]
    with tempfile.TemporaryDirectory() as tmp:
        path, size = make_file(data, args.mb, tmp, args.corpus)
        print(f"file: {size / 1e6:.0f} MB plain text ({args.corpus}), one document")
        for threads in [int(t) for t in args.threads.split(",")]:
            rates = {b: [] for b in builds}
            for _ in range(args.repeat):
                for b in builds:
                    env = dict(os.environ, PYTHONPATH=b, QUORVEL_NUM_THREADS=str(threads))
                    out = subprocess.run([sys.executable, "-c", CHILD, path, ranks, str(args.calls)], env=env,
                                         capture_output=True, text=True, check=True).stdout
                    rates[b].append(size / 1e6 / float(out.split()[-1]))
            for b in builds:
                r = rates[b]
                print(f"threads={threads:<2} {b}: median {statistics.median(r):7.1f} MB/s "
                      f"(min {min(r):.1f}, max {max(r):.1f}, n={len(r)})")


if __name__ == "__main__":
    main()
