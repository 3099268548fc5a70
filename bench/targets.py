"""Every speed and memory target of the project, measured in one run, each ratio printed
beside the figure it is compared against and the line it must reach.

    python3 bench/targets.py [--only sp,files,nfc,cold,batch,memory,peers] [--quick] [--out targets.json]

Runs, one after the other, the scripts that measure each road side by side (their whole
output is echoed as they run), then prints one summary table:
  sp      bench/sentencepiece.py --batch-only: SentencePiece encode_batch on one thread
          against a Python loop of encode, and on all threads against the machine limit;
  files   bench/bench_files.py --multi: encode_files on .zst and .gz (one frame or member,
          and 8 of them) against the same plain JSON Lines, at one thread and all threads;
  nfc     bench/nfc.py: a model with an NFC normalizer against the same model without it;
  cold    bench/encode_single.py --cold: the first call against a warm one, and the
          adversarial inputs against tiktoken;
  batch   peer_bench.py (batch, limit): encode_batch efficiency as a share of the machine's
          own limit line (N independent one-thread processes), default and 4x batches,
          each figure the median of BATCH_REPEAT calls, and each ratio the median of
          BATCH_ROUNDS runs of the peer bench;
  memory  peer_bench.py (memory): the peak extra memory of a 200 MB batch against its ids;
  peers   bench/peers.py (batch, o200k): encode_batch against fastokens' encode_batch_flat,
          cold (the first call on the batch in a fresh process) and warm, at one thread and
          all threads, and encode_batch_list against encode_batch at one thread; each ratio
          the median of the rounds' side-by-side ratios, printed with their range.

The peer bench is looked up as ../shared/tools/peer_bench.py beside the checkout, or at
QUORVEL_PEER_BENCH. Needs QUORVEL_TEST_DATA, and the module on PYTHONPATH (the build that
is measured). --quick runs fewer repeats, smaller inputs and one round of the batch section,
to check the script itself.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def peer_bench_path():
    p = os.environ.get("QUORVEL_PEER_BENCH") or os.path.join(ROOT, "..", "shared", "tools", "peer_bench.py")
    if not os.path.exists(p):
        sys.exit(f"peer bench not found at {p}; set QUORVEL_PEER_BENCH")
    return p


def run(cmd):
    """Runs cmd, echoing its output line by line; returns the whole output."""
    print("$ " + " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=ROOT)
    lines = []
    for line in proc.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        lines.append(line)
    if proc.wait() != 0:
        sys.exit(f"{cmd[1]} failed with exit status {proc.returncode}")
    return "".join(lines)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, target, figure, ratio, against, line, higher_is_better=True):
        met = ratio >= line if higher_is_better else ratio <= line
        self.rows.append({"target": target, "figure": figure, "ratio": ratio, "against": against,
                          "line": ("≥ " if higher_is_better else "≤ ") + f"{line:g}", "met": met})

    def print(self):
        print("\n== targets")
        w = max(len(r["figure"]) for r in self.rows) if self.rows else 10
        print(f"{'':3} {'figure':<{w}} {'ratio':>7} {'line':>7} {'met':>4}  compared against")
        for r in self.rows:
            print(f"{r['target']:<3} {r['figure']:<{w}} {r['ratio']:7.2f} {r['line']:>7} "
                  f"{'yes' if r['met'] else 'NO':>4}  {r['against']}")


def sp_target(t, threads, quick):
    out = run([sys.executable, "bench/sentencepiece.py", "--batch-only", "--threads", str(threads)]
              + (["--repeat", "3", "--copies", "1", "--seconds", "1.5"] if quick else []))
    m = re.search(r"encode_batch on 1 thread / Python loop of encode: ([\d.]+) \(per interleaved pair "
                  r"([\d.]+)\.\.([\d.]+)", out)
    rows = re.findall(r"^\s*(\d+)\s+([\d.]+) \[", out, re.M)
    speeds = {int(n): float(s) for n, s in rows}
    t.add("1", "SentencePiece encode_batch 1 thread / loop of encode", float(m.group(1)),
          f"loop of encode; pairs {m.group(2)}..{m.group(3)}; batch {speeds.get(1, 0):.1f} MB/s", 1.0)
    m = re.search(r"encode_batch on (\d+) threads / \(\d+ x one thread x share ([\d.]+)\): ([\d.]+)", out)
    n = int(m.group(1))
    t.add("1", f"SentencePiece encode_batch {n} threads / limit line", float(m.group(3)),
          f"{n} x one thread x machine share {m.group(2)}; {speeds.get(n, 0):.1f} MB/s", 0.75)


def files_target(t, threads, quick):
    out = run([sys.executable, "bench/bench_files.py", "--multi", "--threads", f"1,{threads}"]
              + (["--mb", "20", "--rounds", "1", "--repeat", "2"] if quick else []))
    lines = out.splitlines()
    alone = re.search(r"zst alone .*?: +([\d.]+) .*at most ([\d.]+) of plain", out)
    for i, line in enumerate(lines):
        m = re.match(r"\s*this (\d+) threads\s+(.*)", line)
        if not m or int(m.group(1)) != threads:
            continue
        plain = re.search(r"plain:\s+([\d.]+)", m.group(2)).group(1)
        for f, med, lo, hi in re.findall(r"(\w+(?: x\d+)?)/plain: ([\d.]+) \[([\d.]+)-([\d.]+)\]", lines[i + 1]):
            against = f"plain {plain} MB/s; runs {lo}-{hi}"
            if f == "zst" and alone:
                against += f"; libzstd alone {alone.group(1)} MB/s, at most {alone.group(2)}"
            t.add("2", f"encode_files .{f} / plain, {threads} threads", float(med), against,
                  0.7 if f.startswith("zst") else 0.5)


def nfc_target(t, quick):
    out = run([sys.executable, "bench/nfc.py"] + (["--repeat", "3", "--hf-runs", "0"] if quick else []))
    m = re.search(r"multilingual .*?normalizer null\s+([\d.]+).*nfc / null ([\d.]+) \((\d+)%\)", out)
    t.add("3", "NFC model / normalizer null, multilingual", float(m.group(2)),
          f"normalizer null {m.group(1)} MB/s; spread {m.group(3)}%", 0.8)


def cold_target(t, quick):
    out = run([sys.executable, "bench/encode_single.py", "--cold"]
              + (["--reps", "2", "--adv-mb", "1"] if quick else []))
    for vocab, corpus, warm, ratio in re.findall(r"^(\w+)\s+(\S+)\s+[\d.]+\s+\d+%\s+([\d.]+)\s+\d+%\s+([\d.]+)$",
                                                 out, re.M):
        t.add("4", f"cold / warm, {vocab} {corpus}", float(ratio), f"warm {warm} MB/s", 0.5)
    for kind, mb, tt, ratio in re.findall(r"^(.+?) ([\d.]+)MB\s+[\d.]+\s+\d+%\s+([\d.]+)\s+\d+%\s+([\d.]+)", out, re.M):
        t.add("4", f"{kind} {mb} MB / tiktoken cold", float(ratio), f"tiktoken {tt} MB/s",
              2.0 if kind == "random bytes" else 4.0)


# Calls timed for each batch figure. A call of the default batch takes 2-4 ms at eight
# threads, so the peer bench's own median of 5 calls after one warm-up spans about 15 ms
# of a shared machine, and the calls right after the first, which run slower than the
# later ones: the four rows of the default batches at eight threads read 0.26-0.62 in two
# runs of 5 calls and 0.59-1.23 in three runs of 21 (one build, runs alternating).
BATCH_REPEAT = 21
# Rounds of the batch section, each with its own limit line; a figure is the round whose
# ratio is the median, printed with the others' range. In one run the limit line of the
# default batches read 82% and that of the 4x batches, measured two minutes later, 100%,
# the 4x rows at eight threads 0.61-0.75 against 0.80-0.93 in the run before on the same
# code: one round says as much about the machine as about the build.
BATCH_ROUNDS = 3


def batch_target(t, threads, quick):
    counts = sorted({4, threads}) if threads >= 4 else [threads]
    for scale in (1, 4):
        ratios = {}  # (system, corpus, threads) -> [(ratio, efficiency, limit line)], a round each
        for _ in range(1 if quick else BATCH_ROUNDS):
            with tempfile.NamedTemporaryFile(suffix=".json") as f:
                run([sys.executable, peer_bench_path(), "--sections", "batch,limit", "--threads",
                     ",".join(str(n) for n in [1] + counts), "--batch-scale", str(scale), "--batch-peers",
                     "tiktoken", "--out", f.name] + (["--repeat", "2", "--limit-seconds", "1"] if quick
                                                     else ["--repeat", str(BATCH_REPEAT)]))
                res = json.load(open(f.name))
            limit = {int(n): v["efficiency"] for n, v in res["limit"].items()}
            for corpus, per_system in res["batch"]["1"]["corpora"].items():
                for system, one in per_system["systems"].items():
                    if not system.startswith("quorvelin"):
                        continue
                    for n in counts:
                        many = res["batch"][str(n)]["corpora"][corpus]["systems"][system]
                        eff = one["median"] / (n * many["median"])
                        ratios.setdefault((system, corpus, n), []).append((eff / limit[n], eff, limit[n]))
        for (system, corpus, n), rounds in ratios.items():
            rounds.sort()
            ratio, eff, line = rounds[len(rounds) // 2]
            spread = f"; rounds {rounds[0][0]:.2f}-{rounds[-1][0]:.2f}" if len(rounds) > 1 else ""
            t.add("5", f"{system.split()[1]} {corpus} x{scale}, {n} threads", ratio,
                  f"efficiency {eff:.0%} / limit line {line:.0%}{spread}", 0.9 if scale == 4 else 0.6)


def memory_target(t, threads, quick):
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        run([sys.executable, peer_bench_path(), "--sections", "memory", "--threads", str(threads),
             "--mem-systems", "quorvelin encode_batch(awkward),quorvelin encode_batch_list",
             "--out", f.name] + (["--mem-mb", "50"] if quick else []))
        res = json.load(open(f.name))
    for name, r in res["memory"].items():
        ratio = r["peak_extra"] / (r["ids"] * 4)
        t.add("6", f"peak extra / ids (u32), {name.split()[1]}", ratio,
              f"{r['peak_extra'] / 1e6:.0f} MB over {r['ids'] * 4 / 1e6:.0f} MB of ids",
              1.3 if "awkward" in name else 3.0, higher_is_better=False)


# Lines of the peers section: (threads is one, kind) -> the least ratio to fastokens.
PEER_LINES = {(True, "warm"): 1.3, (True, "cold"): 1.0, (False, "warm"): 2.0, (False, "cold"): 1.5}


def peers_target(t, threads, quick):
    rival = "fastokens encode_batch_flat"
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        run([sys.executable, "bench/peers.py", "--sections", "batch", "--vocabs", "o200k", "--threads",
             f"1,{threads}", "--systems", f"quorvelin encode_batch,quorvelin encode_batch_list,{rival}",
             "--out", f.name] + (["--rounds", "1", "--warm", "2"] if quick else []))
        res = json.load(open(f.name))

    def ratio(a, b):
        r = sorted(x / y for x, y in zip(a, b))
        return r[len(r) // 2], f"rounds {r[0]:.2f}-{r[-1]:.2f}"
    for corpus, per_n in res["batch"]["o200k"].items():
        for n, cell in per_n.items():
            q, rv = cell["quorvelin encode_batch"], cell.get(rival)
            if rv is None or "warm" not in rv:
                continue
            for kind in ("warm", "cold"):
                r, spread = ratio(q[kind], rv[kind])
                t.add("7", f"encode_batch {kind} / fastokens, o200k {corpus}, {n} thread(s)", r,
                      f"{statistics.median(rv[kind]):.0f} MB/s; {spread}", PEER_LINES[(n == "1", kind)])
            ql = cell["quorvelin encode_batch_list"]
            if n == "1":
                r, spread = ratio(ql["warm"], q["warm"])
                t.add("7", f"encode_batch_list / encode_batch warm, o200k {corpus}, 1 thread", r,
                      f"{statistics.median(q['warm']):.0f} MB/s; {spread}", 0.8)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", default="sp,files,nfc,cold,batch,memory,peers")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out")
    a = ap.parse_args()
    if not os.environ.get("QUORVEL_TEST_DATA"):
        sys.exit("set QUORVEL_TEST_DATA to the shared data directory")
    only = a.only.split(",")
    t = Table()
    steps = {"sp": lambda: sp_target(t, a.threads, a.quick), "files": lambda: files_target(t, a.threads, a.quick),
             "nfc": lambda: nfc_target(t, a.quick), "cold": lambda: cold_target(t, a.quick),
             "batch": lambda: batch_target(t, a.threads, a.quick),
             "memory": lambda: memory_target(t, a.threads, a.quick),
             "peers": lambda: peers_target(t, a.threads, a.quick)}
    for name in only:
        try:
            steps[name]()
        except (AttributeError, KeyError, ValueError) as e:  # an output that did not parse
            print(f"\n{name}: could not read the figures ({e!r}); its output is above", flush=True)
    t.print()
    if a.out:
        with open(a.out, "w") as f:
            json.dump(t.rows, f, indent=1)


if __name__ == "__main__":
    main()
