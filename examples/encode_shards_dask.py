"""Encode a folder of shards with Dask distributed: one task per shard, each writing two
NumPy files in the output folder:

    <shard name>.ids.npy      uint32, the ids of all the shard's documents, one after another
    <shard name>.offsets.npy  uint64, documents + 1 entries: document i is ids[offsets[i]:offsets[i+1]]

A shard is any file that encode_files reads: JSON Lines (.jsonl, .jsonl.gz, .jsonl.zst), one
document a line, the text of --field; anything else is plain text (.gz and .zst are
decompressed), the whole file one document, or with --separator the pieces between
separators (empty pieces are skipped, so with a newline as separator the documents are the
non-empty lines). The shard name is the file name without .gz / .zst and .jsonl / .txt.

The vocabulary is a tiktoken rank file (--vocab, by default the bundled r50k) or a Hugging
Face tokenizer.json (--tokenizer-json, for example gpt-4o's for o200k ids).

Run on this machine (a LocalCluster of --workers processes):

    .venv/bin/python examples/encode_shards_dask.py SHARDS_DIR OUT_DIR --workers 2

or on a running cluster (the same code; every worker needs quorvelin_rs installed and the
vocabulary and shards at the same paths):

    .venv/bin/python examples/encode_shards_dask.py SHARDS_DIR OUT_DIR --scheduler tcp://host:8786
"""
import argparse
import os
import pathlib

import numpy as np

JSONL_SUFFIXES = (".jsonl.zst", ".jsonl.gz", ".jsonl")
COMPRESSION_SUFFIXES = (".gz", ".zst")

# One tokenizer per worker process, made there on first use and kept for the following
# shards: loading takes a moment, and a tokenizer is never sent between processes.
_tokenizers = {}


def load_tokenizer(vocab):
    """`vocab` is ("tiktoken", path) or ("hf", path)."""
    import quorvelin_rs

    kind, path = vocab
    if kind == "hf":
        # load_hf_json gives a SentencePieceTokenizer for byte-fallback models too.
        with open(path, "rb") as f:
            return quorvelin_rs.load_hf_json(f.read())
    return quorvelin_rs.BPETokenizer.from_tiktoken(path)


def worker_tokenizer(vocab):
    tok = _tokenizers.get(vocab)
    if tok is None:
        tok = _tokenizers[vocab] = load_tokenizer(vocab)
    return tok


def shard_name(path):
    name = pathlib.Path(path).name
    for suffix in COMPRESSION_SUFFIXES:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
            break
    for suffix in (".jsonl", ".txt"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def file_source(shard, field, separator):
    import quorvelin_rs

    if str(shard).endswith(JSONL_SUFFIXES):
        return quorvelin_rs.JsonlFileSource([str(shard)], field=field)
    return quorvelin_rs.TextFileSource([str(shard)], separator=separator)


def encode_shard(shard, out_dir, vocab, field="text", separator=None):
    """Encodes one shard on this worker (on all the worker's threads) and writes its two
    files; returns (shard name, documents, ids)."""
    import awkward as ak

    tok = worker_tokenizer(vocab)
    rows = tok.encode_files(file_source(shard, field, separator))
    ids = ak.flatten(rows).to_numpy()
    offsets = np.zeros(len(rows) + 1, dtype=np.uint64)
    np.cumsum(ak.num(rows).to_numpy(), out=offsets[1:])
    name = shard_name(shard)
    out = pathlib.Path(out_dir)
    # Written under a temporary name and renamed, so a retried or killed task never leaves
    # a half-written file under the final name.
    for suffix, array in ((".ids.npy", ids), (".offsets.npy", offsets)):
        tmp = out / f".{name}{suffix}.tmp"
        with open(tmp, "wb") as f:
            np.save(f, array)
        os.replace(tmp, out / f"{name}{suffix}")
    return name, len(rows), len(ids)


def list_shards(folder, pattern):
    return sorted(str(p) for p in pathlib.Path(folder).glob(pattern)
                  if p.is_file() and not p.name.startswith("."))


def main(argv=None):
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("shards", help="folder of shards (JSON Lines or text, optionally .gz / .zst)")
    parser.add_argument("out", help="folder for the .ids.npy and .offsets.npy files")
    vocab_group = parser.add_mutually_exclusive_group()
    vocab_group.add_argument("--vocab", help="tiktoken rank file (default: the bundled r50k)")
    vocab_group.add_argument("--tokenizer-json", help="Hugging Face tokenizer.json")
    parser.add_argument("--pattern", default="*",
                        help="glob of the shard files in the folder (default: every file)")
    parser.add_argument("--field", default="text", help="JSON field holding the text")
    parser.add_argument("--separator",
                        help="text shards: the text between documents (UTF-8; in bash, $'\\n' "
                             "for a newline); default: each file is one document")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes")
    args = parser.parse_args(argv)

    if not os.path.isdir(args.shards):
        parser.error(f"{args.shards} is not a folder")
    shards = list_shards(args.shards, args.pattern)
    if not shards:
        parser.error(f"no shard in {args.shards} matches {args.pattern!r}")
    names = {}
    for shard in shards:
        other = names.setdefault(shard_name(shard), shard)
        if other != shard:
            parser.error(f"{other} and {shard} would both write {shard_name(shard)}.ids.npy")
    separator = args.separator.encode("utf-8") if args.separator is not None else None
    if args.tokenizer_json:
        vocab = ("hf", os.path.abspath(args.tokenizer_json))
    else:
        vocab = ("tiktoken", os.path.abspath(args.vocab or here.parent / "data" / "r50k_base.tiktoken"))
    # Loaded once here as well, so that a wrong file is one message, not one per task.
    # Not kept: the tasks carry this module's globals to the workers, and a tokenizer
    # cannot be pickled.
    try:
        load_tokenizer(vocab)
    except (OSError, RuntimeError) as e:
        parser.error(f"cannot load {vocab[1]}: {e}")

    from dask.distributed import Client, LocalCluster

    os.makedirs(args.out, exist_ok=True)
    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        # Each worker process encodes with its own pool of threads; share the CPUs out so
        # that the local workers do not oversubscribe them. Workers inherit the variable.
        os.environ.setdefault("QUORVEL_NUM_THREADS",
                              str(max(1, (os.cpu_count() or 1) // args.workers)))
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        futures = client.map(encode_shard, shards, out_dir=os.path.abspath(args.out),
                             vocab=vocab, field=args.field, separator=separator, pure=False)
        for name, docs, n_ids in client.gather(futures):
            print(f"{name}: {docs} documents, {n_ids} ids")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main()
