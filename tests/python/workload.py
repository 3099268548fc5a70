"""A workload over every method of both tokenizer classes, shared by the fork and stress
tests: it can run in a child process or a subprocess, and its results reduce to one
digest that a serial run gives too."""
import hashlib
import json
import os
import pathlib
import re
import sys
import time

DATA_ENV = "QUORVEL_TEST_DATA"

# Errors that the documented borrow rules allow when calls of one object overlap: the
# exclusive methods meet a batch call of another thread, or a batch call meets an
# exclusive one at an interpreter switch.
EXCLUSIVE = {"encode", "encode_no_normalize"}
BORROW_TEXTS = {"Already borrowed", "Already mutably borrowed"}

# In a child forked while another thread was importing NumPy or awkward for the module, the
# methods whose results are those arrays raise this ImportError instead of waiting for ever
# for the import locks of a thread the child does not have; every other method works.
ARRAY_METHODS = {"encode", "encode_no_normalize", "encode_batch", "encode_batch_serial", "encode_batch_bytes",
                 "encode_batch_padded", "encode_files", "encode_files_serial"}
CUT_BY_FORK = re.compile(r"ImportError: cannot import (numpy|awkward) in this process: it was forked while another "
                         r"thread was importing modules for quorvelin_rs, an import that cannot finish in the child; "
                         r"import numpy and awkward before forking")


def data_dir():
    value = os.environ.get(DATA_ENV)
    return pathlib.Path(value) if value and pathlib.Path(value).is_dir() else None


def paths(data):
    return (data / "tiktoken" / "r50k_base.tiktoken", data / "hf" / "mistral-7b-v0.1" / "tokenizer.json")


def available():
    data = data_dir()
    return data is not None and all(p.exists() for p in paths(data))


def documents(data, size=1):
    """Mixed documents (ASCII, several scripts, empty, one long); `size` scales the long one."""
    corpus = data / "corpus"
    english = (corpus / "en" / "big.txt").read_text()
    docs = ["", "hello world", "Hello\u00a0world \U0001F600 caf\u00e9", " <s> spaces   and\ttabs\n"]
    for name in ("japanese", "russian", "arabic", "german"):
        text = (corpus / "wikipedia_mars" / f"{name}.utf8.txt").read_text()
        docs.append(text[:3000])
    docs += [english[i:i + 700] for i in range(0, 14000, 700)]
    docs.append(english[:200_000 * size])
    return docs


def tokenizers(data):
    import quorvelin_rs as q

    r50k, mistral = paths(data)
    return {"bpe": q.BPETokenizer.from_tiktoken(r50k), "sp": q.SentencePieceTokenizer.from_hf(mistral)}


def write_files(directory, docs):
    """One plain-text file per document kind and one JSON Lines file; returns their paths."""
    import json

    directory = pathlib.Path(directory)
    text = directory / "docs.txt"
    text.write_text("".join(docs[:8]), encoding="utf-8")
    jsonl = directory / "docs.jsonl"
    jsonl.write_text("".join(json.dumps({"text": d}) + "\n" for d in docs[:12]), encoding="utf-8")
    return [str(text), str(jsonl)]


def _rows(value):
    """Any batch result as a list of lists of ints."""
    if hasattr(value, "tolist"):
        value = value.tolist()
    elif type(value).__module__.startswith("awkward"):
        value = value.to_list()
    return [list(map(int, row)) for row in value]


def _padded(result):
    matrix, lengths = result
    return _rows(matrix), lengths.tolist()


def methods(kind, tok, docs, files):
    """(name, call) for every method of the class; each call returns a plain value."""
    import quorvelin_rs as q

    short = docs[:12]
    calls = [
        ("encode", lambda: [list(map(int, tok.encode(d))) for d in short[:4]]),
        ("encode_batch", lambda: _rows(tok.encode_batch(docs))),
        ("encode_batch_serial", lambda: _rows(tok.encode_batch(docs, parallel=False))),
        ("encode_batch_list", lambda: _rows(tok.encode_batch_list(docs))),
        ("encode_batch_bytes", lambda: _rows(tok.encode_batch([d.encode() for d in short]))),
        ("encode_batch_padded", lambda: _padded(tok.encode_batch_padded(short, q.PadTruncate(pad_id=0)))),
        ("encode_files", lambda: _rows(tok.encode_files(files))),
        ("encode_files_serial", lambda: _rows(tok.encode_files(files, parallel=False))),
        ("decode", lambda: tok.decode(list(range(100, 400)))),
        ("vocab_size", lambda: tok.vocab_size),
        ("vocab", lambda: len(tok.vocab)),
        ("merges", lambda: len(tok.merges)),
    ]
    if kind == "sp":
        calls.append(("encode_no_normalize", lambda: [list(map(int, tok.encode_no_normalize(d))) for d in short[:4]]))
    return calls


def call_names(kind):
    return [name for name, _ in methods(kind, None, [], [])]


def allowed(name, error):
    """Whether `error` is the documented outcome of overlapping calls."""
    return isinstance(error, RuntimeError) and str(error) in BORROW_TEXTS


def digest(value):
    return hashlib.sha256(repr(value).encode()).hexdigest()


def serial_digests(toks, docs, files):
    """{(kind, method): digest} of every method, called one at a time."""
    return {(kind, name): digest(call()) for kind, tok in toks.items()
            for name, call in methods(kind, tok, docs, files)}


def outcomes(toks, docs, files):
    """{"kind.method": digest, or "ImportError: text"} of every method, called one at a time."""
    out = {}
    for kind, tok in toks.items():
        for name, call in methods(kind, tok, docs, files):
            try:
                out[f"{kind}.{name}"] = digest(call())
            except ImportError as e:
                out[f"{kind}.{name}"] = f"ImportError: {e}"
    return out


def mismatches(got, expected):
    """The methods of `outcomes` that gave neither the digest of `serial_digests` nor, for a
    method returning arrays, the ImportError of a child forked during the first imports."""
    return [key for key, value in got.items()
            if value != expected[tuple(key.split("."))]
            and not (key.split(".")[1] in ARRAY_METHODS and CUT_BY_FORK.fullmatch(value))]


def wait_child(pid, seconds):
    """The child's exit code, or 'hung' after `seconds` (the child is then killed)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


def fork_outcomes(toks, docs, files):
    """Forks a child that reports the outcome of every method (workload.outcomes) through a
    pipe; returns its pid and the pipe's reading end."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            os.close(r)
            os.write(w, json.dumps(outcomes(toks, docs, files)).encode())
            code = 0
        except BaseException as e:  # noqa: BLE001 - report anything as a failure
            print("child:", type(e).__name__, e, file=sys.stderr, flush=True)
        finally:
            os._exit(code)
    os.close(w)
    return pid, r


def child_result(pid, r, seconds):
    """The child's exit code (or 'hung') and the outcomes it reported."""
    code = wait_child(pid, seconds)
    with os.fdopen(r) as f:
        text = f.read()
    return code, json.loads(text) if code == 0 else None


def run_every_method(toks, docs, files, expected):
    """Calls each method of each class once; returns the list of mismatches."""
    bad = []
    for kind, tok in toks.items():
        for name, call in methods(kind, tok, docs, files):
            got = digest(call())
            if got != expected[(kind, name)]:
                bad.append(f"{kind}.{name}")
    return bad


def main_guard():
    """For scripts run as subprocesses: make this folder importable."""
    here = str(pathlib.Path(__file__).resolve().parent)
    if here not in sys.path:
        sys.path.insert(0, here)
