"""Throughput of quorvelin_rs against tiktoken, Hugging Face tokenizers and the fast peers,
as markdown tables (cold and warm, at 1 thread and at all threads, per vocabulary; a
ratio table for the fastest peer; one pass over a large unseen corpus) and a PNG plot.
Made on demand, not in CI:

    .venv/bin/python bench/peers_table.py [--vocabs o200k,cl100k] [--threads 1,8] [--rounds 3]
        [--json bench/results/peers.json] [-- ...more bench/peers.py options]

The timing is done by bench/peers.py (this repository's own harness: every figure from a
fresh child process, the first call on a batch (cold) and the median of the following
calls (warm), each the median of several rounds); this script runs it with --out and
renders its JSON. Needs the module importable, QUORVEL_TEST_DATA for the corpora, the
peers it should time installed (each one that does not import is left out), Debian's
linux-source for the large corpus, and matplotlib for the plot (skipped without it).
"""
import argparse
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# The peer whose ratio the project's targets name.
RIVAL = "fastokens encode_batch_flat"


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
        model = fields.get("Model name", model).strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return f"{model}, {os.cpu_count()} logical CPUs"


def mbs(v):
    """Three significant digits, never in exponent form (1130, not 1.13e+03)."""
    return f"{v:.3g}" if v < 1000 else f"{round(v, -1):.0f}"


def cell_text(xs):
    med = statistics.median(xs)
    if len(xs) < 2:
        return mbs(med)
    return f"{mbs(med)} ±{(max(xs) - min(xs)) / med / 2:.0%}"


def speed_table(res, vocab):
    data = res["batch"][vocab]
    corpora = list(data)
    threads = sorted({int(n) for c in data.values() for n in c})
    head = ["system"]
    for corpus in corpora:
        for n in threads:
            head += [f"{corpus} {n}T warm", f"{corpus} {n}T cold"]
    lines = ["| " + " | ".join(head) + " |", "|---" + "|---:" * (len(head) - 1) + "|"]
    systems = list(dict.fromkeys(s for c in data.values() for cell in c.values() for s in cell))
    for name in systems:
        row = [name]
        for corpus in corpora:
            for n in threads:
                c = data[corpus].get(str(n), {}).get(name, {})
                if "warm" not in c:
                    row += ["-", "-"]
                    continue
                mark = "" if c["ids"].startswith("same") else " (ids differ)"
                row += [cell_text(c["warm"]) + mark, cell_text(c["cold"]) + mark]
        lines.append("| " + " | ".join(row) + " |")
    return lines


def ratio_table(res):
    """quorvelin / RIVAL per round (same round, side by side), median and range."""
    head = ["vocabulary, corpus", "threads", "encode_batch warm", "encode_batch cold",
            "encode_batch_list / encode_batch warm"]
    lines = ["| " + " | ".join(head) + " |", "|---|---:|---:|---:|---:|"]

    def fig(a, b):
        r = sorted(x / y for x, y in zip(a, b))
        med = statistics.median(r)
        return f"{med:.2f} ({r[0]:.2f}-{r[-1]:.2f})" if len(r) > 1 else f"{med:.2f}"
    for vocab, corpora in res["batch"].items():
        for corpus, per_n in corpora.items():
            for n, cell in sorted(per_n.items(), key=lambda kv: int(kv[0])):
                q, rv, ql = (cell.get(k, {}) for k in ("quorvelin encode_batch", RIVAL,
                                                       "quorvelin encode_batch_list"))
                if "warm" not in q:
                    continue
                row = [f"{vocab}, {corpus}", n]
                row += [fig(q["warm"], rv["warm"]), fig(q["cold"], rv["cold"])] if "warm" in rv else ["-", "-"]
                row.append(fig(ql["warm"], q["warm"]) if "warm" in ql else "-")
                lines.append("| " + " | ".join(row) + " |")
    return lines


def big_table(res):
    big = res["big"]
    threads = sorted({int(n) for r in big["runs"].values() for n in r if n.isdigit()})
    lines = ["| system | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}" for n in threads) + " | ids |",
             "|---" + "|---:" * len(threads) + "|---|"]
    for name, runs in big["runs"].items():
        cells = [mbs(runs[str(n)]["mbps"]) if "mbps" in runs.get(str(n), {}) else "-" for n in threads]
        lines.append(f"| {name} | " + " | ".join(cells) + f" | {runs.get('ids', '-')} |")
    return lines


def markdown(res):
    when = f"measured {res['started']} on {machine()}, load average {res['loadavg']:.1f} at the start"
    out = []
    for vocab in res["batch"]:
        sizes = {corpus: next(iter(next(iter(per_n.values())).values()))
                 for corpus, per_n in res["batch"][vocab].items()}
        out += [f"Batch encode, {vocab} vocabulary, {when}. MB/s of input, the median of "
                f"{res['rounds']} rounds, each in fresh processes; ± half the range of the rounds. "
                f"**warm**: the median of {res['warm_calls']} calls after the first on the same batch "
                f"(the caches hold its pieces); **cold**: the first call on the batch, after one tiny call "
                f"that starts the worker pool. "
                + "; ".join(f"{c}: {s['bytes'] / 1e6:.1f} MB in {s['docs']} documents"
                            for c, s in sizes.items() if "bytes" in s) + ".", ""]
        out += speed_table(res, vocab) + [""]
    if res["batch"]:
        differ = [f"{s} ({v}, {c}, {n} threads)" for v, corpora in res["batch"].items()
                  for c, per_n in corpora.items() for n, cell in per_n.items()
                  for s, x in cell.items() if not x.get("ids", "same").startswith("same")]
        out += ["Ids (a hash of all of them) against tiktoken's: " + ("the same for every system and corpus."
                if not differ else "different for " + ", ".join(differ) + "."), ""]
        out += [f"quorvelin / {RIVAL}, the ratio of each round's side-by-side figures: median (range):", ""]
        out += ratio_table(res) + [""]
    if res.get("big", {}).get("runs"):
        b = res["big"]
        out += [f"One call over a large corpus no process had seen: {b['bytes'] / 1e6:.0f} MB in {b['docs']} "
                f"documents, the text files of Debian's `{b['source']}` (one document per file), "
                f"{b['vocab']} vocabulary, each system in a fresh process, MB/s:", ""]
        out += big_table(res) + [""]
    return "\n".join(out)


def plot(res, path, title):
    import textwrap

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(v, c) for v, corpora in res["batch"].items() for c in corpora]
    systems = list(dict.fromkeys(s for v, c in panels for cell in res["batch"][v][c].values() for s in cell))
    colors = {name: plt.cm.tab10(i % 10) for i, name in enumerate(systems)}
    fig, axes = plt.subplots(1, len(panels), figsize=(4 * len(panels) + 2.6, 4.2), squeeze=False)
    for ax, (vocab, corpus) in zip(axes[0], panels):
        per_n = res["batch"][vocab][corpus]
        for name in systems:
            ours = name.startswith("quorvelin")
            for kind, style in (("warm", "-"), ("cold", ":")):
                xs = sorted(int(n) for n in per_n if kind in per_n[n].get(name, {}))
                ys = [statistics.median(per_n[str(n)][name][kind]) for n in xs]
                ax.plot(xs, ys, style, marker="o", color=colors[name], linewidth=2.4 if ours else 1.1,
                        label=f"{name} {kind}")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sorted(int(n) for n in per_n))
        ax.get_xaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
        ax.set_xlabel("threads")
        ax.set_ylabel("MB/s")
        ax.set_title(f"{vocab} {corpus}", fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="center right", fontsize=7)
    fig.suptitle("\n".join(textwrap.wrap(title, 150)), fontsize=8)
    fig.tight_layout(rect=(0, 0, 1 - 2.5 / fig.get_figwidth(), 1))
    fig.savefig(path, dpi=72)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="render this bench/peers.py JSON instead of running it")
    parser.add_argument("--out-dir", default=str(HERE / "results"))
    parser.add_argument("rest", nargs="*", help="options passed on to bench/peers.py (after --)")
    args = parser.parse_args()

    out_dir = pathlib.Path(args.out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    raw = out_dir / "peers.json"
    if args.json:
        raw = pathlib.Path(args.json)
    else:
        cmd = [sys.executable, str(HERE / "peers.py"), "--out", str(raw)] + args.rest
        print("running:", " ".join(cmd), flush=True)
        subprocess.run(cmd, check=True)
    with open(raw) as f:
        res = json.load(f)
    (out_dir / "peers.md").write_text(markdown(res))
    print((out_dir / "peers.md").read_text())
    try:
        plot(res, out_dir / "peers.png", f"Batch encode MB/s against threads, warm (solid) and cold (dotted), "
                                         f"measured {res['started']} on {machine()}")
        print("wrote", out_dir / "peers.md", "and", out_dir / "peers.png")
    except ImportError:
        print("wrote", out_dir / "peers.md", "(no matplotlib: no plot)")


if __name__ == "__main__":
    main()
