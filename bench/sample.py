"""Encode the bundled sample corpus with the bundled r50k vocabulary and print throughput."""
import os
import time

import quorvelin_rs

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")


def main():
    tok = quorvelin_rs.BPETokenizer.from_tiktoken(os.path.join(DATA, "r50k_base.tiktoken"))
    with open(os.path.join(DATA, "sample.txt"), "rb") as f:
        text = f.read()
    lines = text.splitlines(keepends=True)
    # Documents of 20 lines each, the corpus repeated to a few megabytes.
    docs = [b"".join(lines[i : i + 20]) for i in range(0, len(lines), 20)] * 16
    total = sum(map(len, docs))
    for _ in range(3):  # every worker slot builds and warms its own cache
        tok.encode_batch(docs)
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        out = tok.encode_batch(docs)
        best = min(best, time.perf_counter() - t0)
    n_ids = len(out.layout.content)
    print(f"{len(docs)} documents, {total / 1e6:.1f} MB, {n_ids} ids: "
          f"{total / best / 1e6:.0f} MB/s on all threads")


if __name__ == "__main__":
    main()
