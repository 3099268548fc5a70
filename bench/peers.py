"""Batch encode of quorvelin_rs against tiktoken, Hugging Face tokenizers and the fast BPE
peers from PyPI, cold and warm, in one run; the project's own harness (it needs no file
outside this repository but the test corpora and the peers' packages).

    python bench/peers.py [--vocabs o200k,cl100k] [--threads 1,8] [--rounds 3] [--warm 7]
        [--systems ...] [--big-mb 300] [--big-threads 1,8] [--big-systems ...]
        [--sections batch,big] [--out bench/results/peers.json]

batch: the corpora of the README table (big.txt cut into ~4 KB documents, the wikipedia_mars
articles joined and cut into ~1 KB documents). Every (system, vocabulary, corpus, threads)
is measured in a fresh child process: it loads the tokenizer, makes one tiny call (which
imports awkward and starts the worker pools), then times its first call on the batch (cold:
what a user who encodes each document once gets) and --warm more calls on the same batch
(warm: the median; the caches now hold the batch's pretokens; a system that has spent
3 s on them stops after two). One thread means the child is pinned to one CPU (the least
busy one) with QUORVEL_NUM_THREADS=RAYON_NUM_THREADS=1.
Every round runs all systems one after the other, so a round's ratios are side by side;
a figure is the median over rounds and its spread (max-min)/median is printed beside it.

big: one pass over a large corpus that no process has seen before: the text files of the
Linux kernel source as Debian ships it (`apt-get install linux-source`, which puts
/usr/src/linux-source-*.tar.xz), one document per file, the first --big-mb MB of files in
tar order that are valid UTF-8 without NUL. The corpus is written once to
build/corpus/kernel-<version>-<MB>MB.txt (documents separated by NUL) and each system
encodes it in a fresh process, in one call. Source code and its documentation is real text
of the kind a training corpus holds, and it is none of the test corpora.

Ids of every system are checked against tiktoken's (a hash of the flat ids) and any
difference is printed. Needs QUORVEL_TEST_DATA, the module on PYTHONPATH, and the peers
(each one that does not import is left out) at their pins; tiktoken and tokenizers are in the
test environment, and the others install with
    .venv/bin/pip install -c tools/constraints.txt fastokens splintr-rs
"""
import argparse
import glob
import hashlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
DATA = os.environ.get("QUORVEL_TEST_DATA", "")
HF_FILES = {"r50k": "gpt2", "cl100k": "gpt-3.5-turbo", "o200k": "gpt-4o"}
TT_FILES = {"r50k": "r50k_base", "cl100k": "cl100k_base", "o200k": "o200k_base"}
ALL_SYSTEMS = ["quorvelin encode_batch", "quorvelin encode_batch_list", "tiktoken", "hf tokenizers",
               "fastokens encode_batch_flat", "splintr encode_batch_flat"]
BIG_SYSTEMS = ["quorvelin encode_batch", "tiktoken", "fastokens encode_batch_flat",
               "splintr encode_batch_flat"]


# ------------------------------------------------------------------------------ corpora

def cut_docs(text, size):
    """Documents of about `size` bytes, cut at paragraph (else line) breaks."""
    docs, cur, n = [], [], 0
    sep = "\n\n" if text.count("\n\n") > len(text) // (size * 4) else "\n"
    for para in text.split(sep):
        cur.append(para)
        n += len(para.encode("utf-8")) + len(sep)
        if n >= size:
            docs.append(sep.join(cur))
            cur, n = [], 0
    if cur:
        docs.append(sep.join(cur))
    return [d for d in docs if d]


def batch_corpus(name):
    def read(p):
        with open(p, "rb") as f:
            return f.read().decode("utf-8")
    if name == "big.txt/4KB":
        return cut_docs(read(os.path.join(DATA, "corpus/en/big.txt")), 4096)
    paths = sorted(glob.glob(os.path.join(DATA, "corpus/wikipedia_mars/*.txt")))
    return cut_docs("\n".join(read(p) for p in paths), 1024)


CORPORA = ["big.txt/4KB", "multilingual/1KB"]


def kernel_corpus(mb):
    """Path of the kernel-source corpus of `mb` MB, built from Debian's tarball on first use."""
    tars = sorted(glob.glob("/usr/src/linux-source-*.tar.xz"))
    if not tars:
        sys.exit("no /usr/src/linux-source-*.tar.xz: install it with `apt-get install linux-source`")
    tar = tars[-1]
    version = pathlib.Path(tar).name[len("linux-source-"):-len(".tar.xz")]
    out = HERE.parent / "build" / "corpus" / f"kernel-{version}-{mb}MB.txt"
    if out.exists():
        return out, tar
    import tarfile
    print(f"building {out} from {tar} (once)", flush=True)
    out.parent.mkdir(parents=True, exist_ok=True)
    limit, total = mb * 1_000_000, 0
    with tarfile.open(tar, "r|xz") as t, open(str(out) + ".part", "wb") as f:
        for m in t:
            if total >= limit:
                break
            if not m.isfile() or m.size == 0:
                continue
            data = t.extractfile(m).read()
            if b"\0" in data:
                continue
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                continue
            f.write(data + b"\0")
            total += len(data)
    os.replace(str(out) + ".part", out)
    return out, tar


# ------------------------------------------------------------------------------ systems

def tiktoken_encoding(vocab):
    import tiktoken
    import tiktoken.load
    import tiktoken_ext.openai_public as op
    # The rank file from the test data instead of tiktoken's download.
    op.load_tiktoken_bpe = lambda url, expected_hash=None: tiktoken.load.load_tiktoken_bpe(
        os.path.join(DATA, "tiktoken", url.rsplit("/", 1)[1]))
    return tiktoken.Encoding(**getattr(op, TT_FILES[vocab])())


def make_system(name, vocab, threads):
    """batch(docs) -> result, flat(result) -> uint32 array of all ids."""
    import numpy as np
    tt_path = os.path.join(DATA, "tiktoken", TT_FILES[vocab] + ".tiktoken")
    hf_path = os.path.join(DATA, "hf", HF_FILES[vocab], "tokenizer.json")
    if name.startswith("quorvelin"):
        import awkward as ak
        import quorvelin_rs as q
        tok = q.BPETokenizer.from_hf(hf_path) if vocab != "r50k" else q.BPETokenizer.from_tiktoken(tt_path)
        if name == "quorvelin encode_batch":
            return tok.encode_batch, lambda r: ak.flatten(r).to_numpy()
        return tok.encode_batch_list, lambda r: np.fromiter((x for row in r for x in row), np.uint32)
    if name == "tiktoken":
        enc = tiktoken_encoding(vocab)
        return (lambda d: enc.encode_ordinary_batch(d, num_threads=threads),
                lambda r: np.fromiter((x for row in r for x in row), np.uint32))
    if name == "hf tokenizers":
        import tokenizers
        t = tokenizers.Tokenizer.from_file(hf_path)
        return (lambda d: t.encode_batch(d, add_special_tokens=False),
                lambda r: np.fromiter((x for e in r for x in e.ids), np.uint32))
    if name == "fastokens encode_batch_flat":
        import fastokens
        pattern = tiktoken_encoding(vocab)._pat_str
        t = fastokens.Tokenizer.from_tiktoken(tt_path, pattern=pattern)
        return t.encode_batch_flat, lambda r: np.frombuffer(r[0], np.uint32)
    if name == "splintr encode_batch_flat":
        import splintr
        if vocab == "r50k":
            raise RuntimeError("its r50k pattern gives other pieces")
        t = splintr.Tokenizer.from_pretrained(TT_FILES[vocab])
        return t.encode_batch_flat, lambda r: np.frombuffer(r[0], np.uint32)
    raise ValueError(f"unknown system {name}")


# ------------------------------------------------------------------------------ children

def child_env(threads):
    return dict(os.environ, QUORVEL_NUM_THREADS=str(threads), RAYON_NUM_THREADS=str(threads),
                FASTOKENS_BPE_THREADS=str(threads), TOKENIZERS_PARALLELISM="true",
                OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")


def idlest_cpu():
    """The allowed CPU with the least busy time over 0.3 s (from /proc/stat)."""
    def busy():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    p = line.split()
                    v = list(map(int, p[1:]))
                    out[int(p[0][3:])] = (sum(v) - v[3] - v[4], sum(v))
        return out
    a = busy()
    time.sleep(0.3)
    b = busy()
    allowed = os.sched_getaffinity(0)
    return min(allowed, key=lambda c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) if c in a else 1)


WARM_BUDGET = 3.0


def worker(args):
    """Runs in the child: prints one JSON line with the timings and the ids' hash."""
    if args["threads"] == 1:
        os.sched_setaffinity(0, {args["cpu"]})
    if args["corpus"].startswith("kernel:"):
        with open(args["corpus"][len("kernel:"):], "rb") as f:
            docs = f.read().decode("utf-8").split("\0")[:-1]
    else:
        docs = batch_corpus(args["corpus"])
    batch, flat = make_system(args["system"], args["vocab"], args["threads"])
    batch(["a tiny call", "that starts the pools"])
    t0 = time.perf_counter()
    r = batch(docs)
    cold = time.perf_counter() - t0
    warm = []
    # The slow peers stop after WARM_BUDGET seconds of warm calls (at least two).
    budget_end = time.perf_counter() + WARM_BUDGET
    for i in range(args["warm"]):
        if i >= 2 and time.perf_counter() > budget_end:
            break
        del r
        t0 = time.perf_counter()
        r = batch(docs)
        warm.append(time.perf_counter() - t0)
    ids = flat(r)
    nbytes = sum(len(d.encode("utf-8")) for d in docs)
    print(json.dumps({"bytes": nbytes, "docs": len(docs), "cold": cold, "warm": warm, "ids": len(ids),
                      "hash": hashlib.sha1(ids.astype("<u4").tobytes()).hexdigest()}))


def run_child(system, vocab, corpus, threads, warm):
    arg = {"system": system, "vocab": vocab, "corpus": corpus, "threads": threads, "warm": warm,
           "cpu": idlest_cpu() if threads == 1 else None}
    p = subprocess.run([sys.executable, __file__, "--worker", json.dumps(arg)], env=child_env(threads),
                       capture_output=True, text=True)
    if p.returncode != 0:
        return {"error": (p.stderr.strip().splitlines() or ["exit %d" % p.returncode])[-1][:200]}
    return json.loads(p.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------------------ driver

def importable(system):
    mod = {"quorvelin": "quorvelin_rs", "tiktoken": "tiktoken", "hf": "tokenizers",
           "fastokens": "fastokens", "splintr": "splintr"}[system.split()[0]]
    p = subprocess.run([sys.executable, "-c", f"import {mod}"], capture_output=True)
    return p.returncode == 0


def fmt(v):
    return f"{v:.3g}" if v < 1000 else f"{round(v, -1):.0f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--sections", default="batch,big")
    ap.add_argument("--vocabs", default="o200k,cl100k")
    ap.add_argument("--corpora", default=",".join(CORPORA))
    all_threads = len(os.sched_getaffinity(0))
    ap.add_argument("--threads", default=f"1,{all_threads}")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--warm", type=int, default=7)
    ap.add_argument("--systems", default=",".join(ALL_SYSTEMS))
    ap.add_argument("--big-mb", type=int, default=300)
    ap.add_argument("--big-vocab", default="o200k")
    ap.add_argument("--big-threads", default=f"1,{all_threads}")
    ap.add_argument("--big-systems", default=",".join(BIG_SYSTEMS))
    ap.add_argument("--out", default=str(HERE / "results" / "peers.json"))
    a = ap.parse_args()
    if a.worker:
        worker(json.loads(a.worker))
        return
    if not DATA:
        sys.exit("set QUORVEL_TEST_DATA to the shared data directory")
    sections = a.sections.split(",")
    res = {"started": time.strftime("%Y-%m-%d %H:%M"), "loadavg": os.getloadavg()[0],
           "cpus": all_threads, "rounds": a.rounds, "warm_calls": a.warm, "batch": {}, "big": {}}
    systems = [s for s in a.systems.split(",") if importable(s)]
    print("systems:", ", ".join(systems), flush=True)
    threads = [int(n) for n in a.threads.split(",")]
    if "batch" in sections:
        for vocab in a.vocabs.split(","):
            for corpus in a.corpora.split(","):
                for n in threads:
                    rounds = {}
                    for rnd in range(a.rounds):
                        for s in systems:
                            if s.startswith("splintr") and vocab == "r50k":
                                continue
                            r = run_child(s, vocab, corpus, n, a.warm)
                            rounds.setdefault(s, []).append(r)
                    cell = {}
                    ref = next((r["hash"] for r in rounds.get("tiktoken", []) if "hash" in r), None)
                    for s, rs in rounds.items():
                        ok = [r for r in rs if "error" not in r]
                        if not ok:
                            cell[s] = {"error": rs[0]["error"]}
                            continue
                        mb = ok[0]["bytes"] / 1e6
                        cold = [mb / r["cold"] for r in ok]
                        warm = [mb / statistics.median(r["warm"]) for r in ok]
                        cell[s] = {"cold": cold, "warm": warm, "bytes": ok[0]["bytes"], "docs": ok[0]["docs"],
                                   "ids": "same as tiktoken" if ref is None or ok[0]["hash"] == ref
                                   else "DIFFER from tiktoken"}
                    res["batch"].setdefault(vocab, {}).setdefault(corpus, {})[str(n)] = cell
                    line = "; ".join(f"{s} cold {fmt(statistics.median(c['cold']))} warm "
                                     f"{fmt(statistics.median(c['warm']))}" + ("" if c["ids"].startswith("same")
                                                                              else " " + c["ids"])
                                     for s, c in cell.items() if "cold" in c)
                    print(f"{vocab} {corpus} {n} thread(s): {line}", flush=True)
    if "big" in sections:
        path, tar = kernel_corpus(a.big_mb)
        res["big"] = {"source": pathlib.Path(tar).name, "mb": a.big_mb, "vocab": a.big_vocab, "runs": {}}
        big_systems = [s for s in a.big_systems.split(",") if importable(s)]
        hashes = {}
        for n in [int(x) for x in a.big_threads.split(",")]:
            for s in big_systems:
                r = run_child(s, a.big_vocab, f"kernel:{path}", n, 0)
                if "error" in r:
                    res["big"]["runs"].setdefault(s, {})[str(n)] = {"error": r["error"]}
                    continue
                hashes.setdefault(s, r["hash"])
                res["big"]["bytes"], res["big"]["docs"] = r["bytes"], r["docs"]
                res["big"]["runs"].setdefault(s, {})[str(n)] = {"mbps": r["bytes"] / 1e6 / r["cold"]}
                print(f"big {s} {n} thread(s): {r['bytes'] / 1e6 / r['cold']:.1f} MB/s", flush=True)
        ref = hashes.get("tiktoken")
        for s, h in hashes.items():
            res["big"]["runs"][s]["ids"] = "same as tiktoken" if ref is None or h == ref else "DIFFER from tiktoken"
    pathlib.Path(a.out).parent.mkdir(parents=True, exist_ok=True)
    with open(a.out, "w") as f:
        json.dump(res, f, indent=1)
    print("wrote", a.out)


if __name__ == "__main__":
    main()
