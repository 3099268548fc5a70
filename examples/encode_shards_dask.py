"""Encode a folder of JSON Lines shards (.jsonl.zst, .jsonl.gz or .jsonl) with Dask
distributed: one task per shard, each writing two NumPy files next to the others in the
output folder:

    <shard name>.ids.npy      uint32, the ids of all the shard's documents, one after another
    <shard name>.offsets.npy  uint64, documents + 1 entries: document i is ids[offsets[i]:offsets[i+1]]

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

SHARD_SUFFIXES = (".jsonl.zst", ".jsonl.gz", ".jsonl")

# One tokenizer per worker process, made there on first use and kept for the following
# shards: loading takes a moment, and a tokenizer is never sent between processes.
_tokenizers = {}


def worker_tokenizer(vocab):
    tok = _tokenizers.get(vocab)
    if tok is None:
        import quorvelin_rs

        tok = _tokenizers[vocab] = quorvelin_rs.BPETokenizer.from_tiktoken(vocab)
    return tok


def shard_name(path):
    name = pathlib.Path(path).name
    for suffix in SHARD_SUFFIXES:
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def encode_shard(shard, out_dir, vocab, field="text"):
    """Encodes one shard on this worker (on all the worker's threads) and writes its two
    files; returns (shard name, documents, ids)."""
    import awkward as ak
    import quorvelin_rs

    tok = worker_tokenizer(vocab)
    rows = tok.encode_files(quorvelin_rs.JsonlFileSource([str(shard)], field=field))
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


def list_shards(folder):
    return sorted(str(p) for p in pathlib.Path(folder).iterdir()
                  if p.name.endswith(SHARD_SUFFIXES))


def main(argv=None):
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("shards", help="folder of .jsonl.zst / .jsonl.gz / .jsonl shards")
    parser.add_argument("out", help="folder for the .ids.npy and .offsets.npy files")
    parser.add_argument("--vocab", default=str(here.parent / "data" / "r50k_base.tiktoken"),
                        help="tiktoken rank file (default: the bundled r50k)")
    parser.add_argument("--field", default="text", help="JSON field holding the text")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    shards = list_shards(args.shards)
    os.makedirs(args.out, exist_ok=True)
    vocab = os.path.abspath(args.vocab)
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
                             vocab=vocab, field=args.field, pure=False)
        for name, docs, n_ids in client.gather(futures):
            print(f"{name}: {docs} documents, {n_ids} ids")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main()
