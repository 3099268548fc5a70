"""Throughput of quorvelin_rs against tiktoken, Hugging Face tokenizers and the fast peers,
as markdown tables (cold and warm, at 1 thread and at all threads, per vocabulary; a
ratio table for the fastest peer; one pass over a large unseen corpus) and a PNG plot.
Made on demand, not in CI:

    .venv/bin/python bench/peers_table.py [--sittings 3] [--pause 900] [-- ...bench/peers.py options]
    .venv/bin/python bench/peers_table.py --json bench/results/sittings/peers-*.json

The timing is done by bench/peers.py (this repository's own harness: every figure from a
fresh child process, the first call on a batch (cold) and the median of the following
calls (warm), several rounds); this script runs it --sittings times, --pause seconds apart,
keeps each sitting's JSON in bench/results/sittings/ and renders them together (or renders
the sittings given with --json). One sitting's figures move with whatever else the machine
does then, so every figure is the median of all rounds of all sittings, with their range.
Needs the module importable, QUORVEL_TEST_DATA for the corpora, the peers it should time
installed (each one that does not import is left out), Debian's linux-source for the large
corpus, and matplotlib for the plot (skipped without it); the peers and matplotlib at their
pins come with
    .venv/bin/pip install -c tools/constraints.txt fastokens splintr-rs matplotlib
"""
import argparse
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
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


def spread(xs, f=mbs):
    """The median of xs and, beside it in brackets, their range."""
    xs = sorted(xs)
    med = statistics.median(xs)
    return f(med) if len(xs) < 2 else f"{f(med)} ({f(xs[0])}-{f(xs[-1])})"


def ratio(v):
    return f"{v:.2f}"


def keys(sittings, *path):
    """The keys under `path` in any sitting, in the order they first come."""
    out = {}
    for sit in sittings:
        d = sit
        for k in path:
            d = d.get(k, {})
        out.update(dict.fromkeys(d))
    return list(out)


def cells(sittings, vocab, corpus, n, name):
    """One system's cell in each sitting ({} where it has none)."""
    return [sit["batch"].get(vocab, {}).get(corpus, {}).get(n, {}).get(name, {}) for sit in sittings]


def rounds(cs, kind):
    return [x for c in cs for x in c.get(kind, [])]


def side_by_side(a, b, kind_a, kind_b):
    """a / b of each round, within each sitting (its rounds ran the systems one after the other)."""
    return [x / y for ca, cb in zip(a, b) for x, y in zip(ca.get(kind_a, []), cb.get(kind_b, []))]


def speed_table(sittings, vocab):
    corpora = keys(sittings, "batch", vocab)
    threads = sorted({int(n) for c in corpora for n in keys(sittings, "batch", vocab, c)})
    head = ["system"]
    for corpus in corpora:
        for n in threads:
            head += [f"{corpus} {n}T warm", f"{corpus} {n}T cold"]
    lines = ["| " + " | ".join(head) + " |", "|---" + "|---:" * (len(head) - 1) + "|"]
    systems = list(dict.fromkeys(s for c in corpora for n in keys(sittings, "batch", vocab, c)
                                 for s in keys(sittings, "batch", vocab, c, n)))
    for name in systems:
        row = [name]
        for corpus in corpora:
            for n in threads:
                cs = cells(sittings, vocab, corpus, str(n), name)
                if not rounds(cs, "warm"):
                    row += ["-", "-"]
                    continue
                mark = "" if all(c.get("ids", "same").startswith("same") for c in cs) else " (ids differ)"
                row += [spread(rounds(cs, "warm")) + mark, spread(rounds(cs, "cold")) + mark]
        lines.append("| " + " | ".join(row) + " |")
    return lines


def ratio_table(sittings):
    """quorvelin / RIVAL per round (same round, side by side), median and range over all rounds."""
    head = ["vocabulary, corpus", "threads", "encode_batch warm", "encode_batch cold",
            "encode_batch_list / encode_batch warm"]
    lines = ["| " + " | ".join(head) + " |", "|---|---:|---:|---:|---:|"]

    def fig(a, b, kind):
        r = side_by_side(a, b, kind, kind)
        return spread(r, ratio) if r else "-"
    for vocab in keys(sittings, "batch"):
        for corpus in keys(sittings, "batch", vocab):
            for n in sorted(keys(sittings, "batch", vocab, corpus), key=int):
                q, rv, ql = (cells(sittings, vocab, corpus, n, k) for k in ("quorvelin encode_batch", RIVAL,
                                                                             "quorvelin encode_batch_list"))
                if not rounds(q, "warm"):
                    continue
                row = [f"{vocab}, {corpus}", n, fig(q, rv, "warm"), fig(q, rv, "cold"), fig(ql, q, "warm")]
                lines.append("| " + " | ".join(row) + " |")
    return lines


def bigs(sittings):
    return [sit["big"] for sit in sittings if sit.get("big", {}).get("runs")]


def big_table(sittings):
    """MB/s of each system in each sitting, median and range; then quorvelin / RIVAL within each sitting."""
    runs = [b["runs"] for b in bigs(sittings)]
    threads = sorted({int(n) for r in runs for s in r.values() for n in s if n.isdigit()})
    lines = ["| system | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}" for n in threads) + " | ids |",
             "|---" + "|---:" * len(threads) + "|---|"]

    def mbps(r, name, n):
        return r.get(name, {}).get(str(n), {}).get("mbps")
    for name in dict.fromkeys(s for r in runs for s in r):
        xs = [[v for r in runs if (v := mbps(r, name, n)) is not None] for n in threads]
        ids = "; ".join(sorted({r[name].get("ids", "-") for r in runs if name in r}))
        lines.append(f"| {name} | " + " | ".join(spread(x) if x else "-" for x in xs) + f" | {ids} |")
    ours = "quorvelin encode_batch"
    rs = [[mbps(r, ours, n) / mbps(r, RIVAL, n) for r in runs if mbps(r, ours, n) and mbps(r, RIVAL, n)]
          for n in threads]
    if any(rs):
        lines.append(f"| {ours} / {RIVAL} | " + " | ".join(spread(r, ratio) if r else "-" for r in rs) + " | |")
    return lines


def when(sittings):
    k = len(sittings)
    return (f"measured in {k} sitting{'s' if k > 1 else ''} on {machine()}: "
            + ", ".join(f"{s['started']} (load average {s['loadavg']:.1f} at the start)" for s in sittings))


def markdown(sittings):
    out = []
    total = sum(s["rounds"] for s in sittings if s["batch"])
    for vocab in keys(sittings, "batch"):
        # Each corpus's size, from the first cell that gives it.
        sizes = {corpus: next((c for n in keys(sittings, "batch", vocab, corpus)
                               for name in keys(sittings, "batch", vocab, corpus, n)
                               for c in cells(sittings, vocab, corpus, n, name) if "bytes" in c), None)
                 for corpus in keys(sittings, "batch", vocab)}
        out += [f"Batch encode, {vocab} vocabulary, {when(sittings)}. MB/s of input: the median of the "
                f"{total} rounds of all sittings, each round in fresh processes, and in brackets their range. "
                f"**warm**: the median of {sittings[0]['warm_calls']} calls after the first on the same batch "
                f"(the caches hold its pieces); **cold**: the first call on the batch, after one tiny call "
                f"that starts the worker pool. "
                + "; ".join(f"{c}: {s['bytes'] / 1e6:.1f} MB in {s['docs']} documents"
                            for c, s in sizes.items() if s) + ".", ""]
        out += speed_table(sittings, vocab) + [""]
    if total:
        differ = sorted({f"{name} ({v}, {c}, {n} threads)" for sit in sittings for v, corpora in sit["batch"].items()
                         for c, per_n in corpora.items() for n, cell in per_n.items()
                         for name, x in cell.items() if not x.get("ids", "same").startswith("same")})
        out += ["Ids (a hash of all of them) against tiktoken's: " + ("the same for every system and corpus."
                if not differ else "different for " + ", ".join(differ) + "."), ""]
        out += [f"quorvelin / {RIVAL}, the ratio of each round's side-by-side figures: the median of the {total} "
                f"rounds of all sittings (range):", ""]
        out += ratio_table(sittings) + [""]
    if bigs(sittings):
        b = bigs(sittings)[0]
        k = len(bigs(sittings))
        out += [f"One call over a large corpus no process had seen: {b['bytes'] / 1e6:.0f} MB in {b['docs']} "
                f"documents, the text files of Debian's `{b['source']}` (one document per file), "
                f"{b['vocab']} vocabulary, each system in a fresh process once a sitting. MB/s: the median of "
                f"{k} sitting{'s' if k > 1 else ''} (range); the last row divides quorvelin encode_batch's MB/s by "
                f"{RIVAL}'s within each sitting:", ""]
        out += big_table(sittings) + [""]
    return "\n".join(out)


def plot(sittings, path, title):
    import textwrap

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(v, c) for v in keys(sittings, "batch") for c in keys(sittings, "batch", v)]
    systems = list(dict.fromkeys(s for v, c in panels for n in keys(sittings, "batch", v, c)
                                 for s in keys(sittings, "batch", v, c, n)))
    colors = {name: plt.cm.tab10(i % 10) for i, name in enumerate(systems)}
    fig, axes = plt.subplots(1, len(panels), figsize=(4 * len(panels) + 2.6, 4.2), squeeze=False)
    for ax, (vocab, corpus) in zip(axes[0], panels):
        threads = sorted(int(n) for n in keys(sittings, "batch", vocab, corpus))
        for name in systems:
            ours = name.startswith("quorvelin")
            for kind, style in (("warm", "-"), ("cold", ":")):
                xs = [n for n in threads if rounds(cells(sittings, vocab, corpus, str(n), name), kind)]
                ys = [statistics.median(rounds(cells(sittings, vocab, corpus, str(n), name), kind)) for n in xs]
                ax.plot(xs, ys, style, marker="o", color=colors[name], linewidth=2.4 if ours else 1.1,
                        label=f"{name} {kind}")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(threads)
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
    parser.add_argument("--json", nargs="+", help="render these bench/peers.py JSONs (one a sitting) instead of "
                                                  "running it")
    parser.add_argument("--sittings", type=int, default=1, help="run bench/peers.py this many times")
    parser.add_argument("--pause", type=float, default=900, help="seconds between two sittings")
    parser.add_argument("--out-dir", default=str(HERE / "results"))
    parser.add_argument("rest", nargs="*", help="options passed on to bench/peers.py (after --)")
    args = parser.parse_args()

    out_dir = pathlib.Path(args.out_dir)
    (out_dir / "sittings").mkdir(parents=True, exist_ok=True)
    paths = [pathlib.Path(p) for p in args.json or []]
    for i in range(0 if args.json else args.sittings):
        if i:
            print(f"pause of {args.pause:.0f} s before the next sitting", flush=True)
            time.sleep(args.pause)
        raw = out_dir / "sittings" / f"peers-{time.strftime('%Y%m%d-%H%M%S')}.json"
        cmd = [sys.executable, str(HERE / "peers.py"), "--out", str(raw)] + args.rest
        print("running:", " ".join(cmd), flush=True)
        subprocess.run(cmd, check=True)
        paths.append(raw)
    sittings = []
    for raw in paths:
        with open(raw) as f:
            sittings.append(json.load(f))
    (out_dir / "peers.md").write_text(markdown(sittings))
    print((out_dir / "peers.md").read_text())
    try:
        plot(sittings, out_dir / "peers.png", f"Batch encode MB/s against threads, warm (solid) and cold (dotted), "
                                              f"the median of all rounds, {when(sittings)}")
        print("wrote", out_dir / "peers.md", "and", out_dir / "peers.png")
    except ImportError:
        print("wrote", out_dir / "peers.md", "(no matplotlib: no plot)")


if __name__ == "__main__":
    main()
