"""Throughput of quorvelin_rs against tiktoken, Hugging Face tokenizers and the fast peers,
as a markdown table (at 1 thread and at all threads) and a PNG plot of MB/s against the
number of threads. Made on demand, not in CI:

    .venv/bin/python bench/peers_table.py [--threads 1,2,4,8] [--peer-bench PATH]

The timing is done by peer_bench.py (../shared/tools/peer_bench.py by default; its batch
section times every system side by side in child processes, one worker pool size per
process), run as a subprocess with --out; this script only renders its JSON. Needs the
module importable, matplotlib, QUORVEL_TEST_DATA for the corpora, and the peers it should
time installed (each one that does not import is left out).
"""
import argparse
import json
import os
import pathlib
import platform
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
        model = fields.get("Model name", model).strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return f"{model}, {os.cpu_count()} logical CPUs"


def run_peer_bench(peer_bench, threads, repeat, vocab, out_json):
    cmd = [sys.executable, str(peer_bench), "--sections", "batch", "--threads", threads,
           "--repeat", str(repeat), "--batch-vocab", vocab, "--out", str(out_json)]
    print("running:", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True)
    with open(out_json) as f:
        return json.load(f)


def summary(results):
    """corpus -> system -> {threads: MB/s}, from peer_bench's batch section."""
    batch = results["batch"]
    out = {}
    for corpus, systems in batch.get("summary", {}).items():
        out[corpus] = {name: {int(n): v for n, v in s["mbps"].items()} for name, s in systems.items()}
    return out


def corpus_sizes(results):
    sizes = {}
    for key, run in results["batch"].items():
        if key == "summary" or "corpora" not in run:
            continue
        for corpus, c in run["corpora"].items():
            sizes[corpus] = (c["bytes"], c["docs"])
    return sizes


def mbs(v):
    """Three significant digits, never in exponent form (1130, not 1.13e+03)."""
    return f"{v:.3g}" if v < 1000 else f"{round(v, -1):.0f}"


def markdown(results, table, caption):
    threads = sorted({n for systems in table.values() for s in systems.values() for n in s})
    lo, hi = threads[0], threads[-1]
    sizes = corpus_sizes(results)
    lines = [caption, ""]
    corpora = list(table)
    head = ["system"]
    for corpus in corpora:
        head += [f"{corpus} {lo} thread", f"{corpus} {hi} threads"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|---" + "|---:" * (len(head) - 1) + "|")
    systems = list(dict.fromkeys(s for c in corpora for s in table[c]))
    for name in systems:
        cells = [name]
        for corpus in corpora:
            speeds = table[corpus].get(name, {})
            tt = table[corpus].get("tiktoken", {})
            for n in (lo, hi):
                v = speeds.get(n)
                if v is None or v != v:
                    cells.append("-")
                elif tt.get(n):
                    cells.append(f"{mbs(v)} ({v / tt[n]:.2g}x)")
                else:
                    cells.append(mbs(v))
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("MB/s, medians of repeated runs; in brackets the ratio to tiktoken in the same run. "
                 + "; ".join(f"{c}: {b / 1e6:.1f} MB in {d} documents" for c, (b, d) in sizes.items())
                 + ".")
    return "\n".join(lines) + "\n"


def plot(table, path, title):
    import textwrap

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    corpora = list(table)
    systems = list(dict.fromkeys(s for c in corpora for s in table[c]))
    colors = {name: plt.cm.tab20(i % 20) for i, name in enumerate(systems)}
    fig, axes = plt.subplots(1, len(corpora), figsize=(5 * len(corpora) + 2.6, 4.6), squeeze=False)
    for ax, corpus in zip(axes[0], corpora):
        for name in systems:
            speeds = table[corpus].get(name, {})
            xs = sorted(n for n, v in speeds.items() if v == v)
            ours = name.startswith("quorvelin")
            ax.plot(xs, [speeds[n] for n in xs], marker="o", color=colors[name],
                    linewidth=2.6 if ours else 1.2, label=name)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sorted({n for s in table[corpus].values() for n in s}))
        ax.get_xaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
        ax.set_xlabel("threads")
        ax.set_ylabel("MB/s")
        ax.set_title(corpus)
        ax.grid(True, which="both", alpha=0.3)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="center right", fontsize=8)
    fig.suptitle("\n".join(textwrap.wrap(title, 130)), fontsize=8)
    fig.tight_layout(rect=(0, 0, 1 - 2.5 / fig.get_figwidth(), 1))
    fig.savefig(path, dpi=72)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peer-bench", default=str(ROOT.parent / "shared" / "tools" / "peer_bench.py"))
    all_threads = os.cpu_count() or 1
    parser.add_argument("--threads", default=",".join(
        str(n) for n in sorted({1, 2, 4, all_threads}) if n <= all_threads))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--vocab", default="cl100k")
    parser.add_argument("--json", help="render this peer_bench JSON instead of running it")
    parser.add_argument("--out-dir", default=str(HERE / "results"))
    parser.add_argument("--note", default="", help="appended to the caption")
    args = parser.parse_args()

    out_dir = pathlib.Path(args.out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    raw = out_dir / "peers.json"
    if args.json:
        with open(args.json) as f:
            results = json.load(f)
    else:
        results = run_peer_bench(args.peer_bench, args.threads, args.repeat, args.vocab, raw)
    table = summary(results)
    started = results.get("started", time.strftime("%Y-%m-%d %H:%M"))
    caption = (f"Batch encode, {args.vocab} vocabulary, measured {started[:16]} on {machine()}."
               + (f" {args.note}" if args.note else ""))
    (out_dir / "peers.md").write_text(markdown(results, table, caption))
    plot(table, out_dir / "peers.png", caption)
    print((out_dir / "peers.md").read_text())
    print("wrote", out_dir / "peers.md", "and", out_dir / "peers.png")


if __name__ == "__main__":
    main()
