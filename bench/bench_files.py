"""encode_files on the same JSON Lines data stored plain, as .zst and as .gz.

Builds about 100 MB of JSON Lines (bench_batch.py's documents: big.txt in 4 KB documents
and the multilingual corpora), writes it plain, zstd-compressed (zstd -3, one
frame) and gzip-compressed (gzip -6, one member), and times encode_files on each at every
thread count, in one child process per thread count and round, the formats interleaved.
Prints MB/s of document text (median and min-max over all runs) and the ratio
compressed / plain taken run by run. Each round also times libzstd alone decoding the
one-frame .zst on one thread (zstd -t), the most that file's road can reach: a frame
decodes in order.

    QUORVEL_TEST_DATA=/path/to/data python3 bench/bench_files.py [--threads 1,8] [--rounds 3] [--repeat 3]

--vs DIR times a second build of the module (a directory for PYTHONPATH) in the same run,
its children interleaved with those of the module on the current PYTHONPATH; --multi adds
the same data as 8 zstd frames and 8 gzip members.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_batch  # noqa: E402


def data_dir():
    d = os.environ.get("QUORVEL_TEST_DATA")
    if not d or not os.path.isdir(d):
        sys.exit("set QUORVEL_TEST_DATA to the shared data directory")
    return d


def documents(d, target):
    """Text documents (str) of about `target` bytes in total: bench_batch.py's corpora."""
    docs = [b.decode("utf-8") for _, corpus in bench_batch.corpora(d) for b in corpus]
    out, size = [], 0
    while size < target:
        for s in docs:
            out.append(s)
            size += len(s.encode("utf-8"))
            if size >= target:
                break
    return out


def write_files(tmp, target, multi):
    """{name: path} of the same JSON Lines data, and its document bytes."""
    docs = documents(data_dir(), target)
    text_bytes = sum(len(s.encode("utf-8")) for s in docs)
    plain = os.path.join(tmp, "docs.jsonl")
    lines = [json.dumps({"text": s}) + "\n" for s in docs]
    with open(plain, "w", encoding="utf-8") as f:
        f.writelines(lines)
    files = {"plain": plain}
    subprocess.run(["zstd", "-q", "-3", "-k", "-f", plain, "-o", plain + ".zst"], check=True)
    files["zst"] = plain + ".zst"
    with open(plain + ".gz", "wb") as out:
        subprocess.run(["gzip", "-6", "-c", plain], stdout=out, check=True)
    files["gz"] = plain + ".gz"
    if multi:
        # The same lines in 8 parts, each part its own frame / member.
        step = -(-len(lines) // 8)
        parts = []
        for k in range(8):
            p = os.path.join(tmp, f"part{k}.jsonl")
            with open(p, "w", encoding="utf-8") as f:
                f.writelines(lines[k * step:(k + 1) * step])
            parts.append(p)
        for name, cmd, ext in (("zst x8", ["zstd", "-q", "-3", "-c"], ".zst"), ("gz x8", ["gzip", "-6", "-c"], ".gz")):
            path = os.path.join(tmp, "multi.jsonl" + ext)
            with open(path, "wb") as out:
                for p in parts:
                    subprocess.run(cmd + [p], stdout=out, check=True)
            files[name] = path
        for p in parts:
            os.remove(p)
    return files, text_bytes


def child(files, text_bytes, repeat):
    import quorvelin_rs

    tok = quorvelin_rs.BPETokenizer.from_tiktoken(os.path.join(data_dir(), "tiktoken/r50k_base.tiktoken"))
    names = list(files)
    reference = None
    for name in names:  # warm up every worker's caches; check every format gives the same ids
        out = tok.encode_files(files[name])
        ids = (len(out), int(sum(len(x) for x in out[:1000])))
        if reference is None:
            reference = ids
        elif ids != reference:
            sys.exit(f"{name} gave other ids than {names[0]}")
        del out
    times = {n: [] for n in names}
    for r in range(repeat):
        for name in names[r % len(names):] + names[:r % len(names)]:
            t0 = time.perf_counter()
            out = tok.encode_files(files[name])
            times[name].append(time.perf_counter() - t0)
            del out
    print(json.dumps({n: [text_bytes / t / 1e6 for t in ts] for n, ts in times.items()}))


def zstd_alone(path, text_bytes):
    """MB/s of document text at which libzstd alone decodes `path` on one thread."""
    t0 = time.perf_counter()
    subprocess.run(["zstd", "-t", "-q", path], check=True)
    return text_bytes / (time.perf_counter() - t0) / 1e6


def summary(xs):
    return f"{statistics.median(xs):7.1f} [{min(xs):6.1f}-{max(xs):6.1f}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--mb", type=float, default=100.0)
    ap.add_argument("--vs")
    ap.add_argument("--multi", action="store_true")
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        child(json.loads(args.child[0]), int(args.child[1]), args.repeat)
        return
    counts = [int(x) for x in args.threads.split(",")]
    builds = [("this", os.environ.get("PYTHONPATH", ""))]
    if args.vs:
        builds.append(("vs", os.path.abspath(args.vs)))
    with tempfile.TemporaryDirectory() as tmp:
        files, text_bytes = write_files(tmp, args.mb * 1e6, args.multi)
        sizes = ", ".join(f"{n} {os.path.getsize(p) / 1e6:.1f} MB" for n, p in files.items())
        print(f"{text_bytes / 1e6:.1f} MB of document text; files: {sizes}")
        runs = {(b, n): {f: [] for f in files} for b, _ in builds for n in counts}
        ratios = {(b, n): {f: [] for f in files if f != "plain"} for b, _ in builds for n in counts}
        alone = []
        for _ in range(args.rounds):
            alone.append(zstd_alone(files["zst"], text_bytes))
            for n in counts:
                for b, path in builds:
                    env = dict(os.environ, QUORVEL_NUM_THREADS=str(n), PYTHONPATH=path, OPENBLAS_NUM_THREADS="1",
                               OMP_NUM_THREADS="1")
                    out = subprocess.run([sys.executable, __file__, "--repeat", str(args.repeat), "--child",
                                          json.dumps(files), str(text_bytes)], env=env, capture_output=True, text=True)
                    if out.returncode != 0:
                        sys.exit(out.stderr)
                    got = json.loads(out.stdout.strip().splitlines()[-1])
                    for f, xs in got.items():
                        runs[(b, n)][f].extend(xs)
                        if f != "plain":
                            ratios[(b, n)][f].extend(x / p for x, p in zip(xs, got["plain"]))
    print("encode_files, MB/s of document text: median [min-max]; ratio to plain taken run by run")
    for b, _ in builds:
        for n in counts:
            cells = [f"{f}: {summary(runs[(b, n)][f])}" for f in files]
            print(f"{b:>4} {n} threads  " + "  ".join(cells))
            cells = [f"{f}/plain: {statistics.median(r):.2f} [{min(r):.2f}-{max(r):.2f}]"
                     for f, r in ratios[(b, n)].items()]
            print(f"{'':>4} {'':>9}  " + "  ".join(cells))
    plain = statistics.median(runs[(builds[0][0], counts[-1])]["plain"])
    print(f"zst alone (libzstd, one thread, zstd -t): {summary(alone)} MB/s of document text; "
          f"at most {statistics.median(alone) / plain:.2f} of plain at {counts[-1]} threads")


if __name__ == "__main__":
    main()
