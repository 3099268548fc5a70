"""Single-thread encode of one text with r50k: this engine (C++ bench binary) against
tiktoken's encode_ordinary, measured in the same run.

    python3 bench/encode_single.py [TEXT_FILE] [RANK_FILE]

Defaults: $QUORVEL_TEST_DATA/corpus/en/big.txt and .../tiktoken/r50k_base.tiktoken. The
C++ binary is built in build/bench (CMake, QUORVEL_BUILD_BENCH=ON).
"""
import base64
import os
import re
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
R50K_PATTERN = r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def data_path(*parts):
    base = os.environ.get("QUORVEL_TEST_DATA") or os.path.join(ROOT, "..", "shared", "data")
    return os.path.join(base, *parts)


def build():
    bdir = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", bdir, "-G", "Ninja", "-DQUORVEL_BUILD_BENCH=ON",
                    "-DQUORVEL_BUILD_EXTENSION=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", bdir, "--target", "encode_single"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(bdir, "encode_single")


def tiktoken_seconds(text_path, rank_path):
    import tiktoken
    ranks = {}
    with open(rank_path, "rb") as f:
        for line in f:
            if line.strip():
                tok, rank = line.split()
                ranks[base64.b64decode(tok)] = int(rank)
    enc = tiktoken.Encoding(name="r50k_bench", pat_str=R50K_PATTERN, mergeable_ranks=ranks,
                            special_tokens={"<|endoftext|>": len(ranks)})
    with open(text_path, "rb") as f:
        text = f.read().decode("utf-8")
    enc.encode_ordinary(text)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        ids = enc.encode_ordinary(text)
        best = min(best, time.perf_counter() - t0)
    return best, len(ids)


def main():
    text_path = sys.argv[1] if len(sys.argv) > 1 else data_path("corpus", "en", "big.txt")
    rank_path = sys.argv[2] if len(sys.argv) > 2 else data_path("tiktoken", "r50k_base.tiktoken")
    size = os.path.getsize(text_path)
    binary = build()
    out = subprocess.run([binary, rank_path, text_path], check=True, capture_output=True, text=True).stdout
    print(out, end="")
    warm = re.search(r"encode_text, warm cache\s+([\d.]+) MB/s", out)
    cold = re.search(r"encode_text, first pass\s+([\d.]+) MB/s", out)
    secs, n = tiktoken_seconds(text_path, rank_path)
    tk = size / secs / 1e6
    print(f"{'tiktoken encode_ordinary':<34} {tk:9.1f} MB/s  ({size} bytes, {n} ids, {secs:.4f} s)")
    if warm and cold:
        print(f"ratio (1 thread each): first pass {float(cold.group(1)) / tk:.1f}x, "
              f"warm cache {float(warm.group(1)) / tk:.1f}x tiktoken")


if __name__ == "__main__":
    main()
