"""Loads every tokenizer.json under a folder (default: $QUORVEL_TEST_DATA/hf) and prints a
markdown table of what each one becomes: the class it loads as, or the first line of the
message it is refused with; for a loaded file, whether its ids equal Hugging Face
tokenizers' on a mixed probe text (when `tokenizers` is installed and accepts the file).
The README's table of what loads is made from this output."""
import argparse
import gzip
import json
import os
import pathlib

import quorvelin_rs


def describe_json(doc):
    model = doc.get("model") or {}
    kind = model.get("type", "(none)")
    if model.get("byte_fallback"):
        kind += ", byte_fallback"
    pre = doc.get("pre_tokenizer")
    norm = doc.get("normalizer")
    return kind, summarize(pre), summarize(norm)


def summarize(node):
    if node is None:
        return "none"
    t = node.get("type", "?")
    if t == "Sequence":
        inner = node.get("pretokenizers") or node.get("normalizers") or []
        return "Sequence[" + ", ".join(summarize(n) for n in inner) + "]"
    if t == "Split":
        pattern = node.get("pattern", {})
        if "Regex" in pattern:
            return f"Split(Regex, {len(pattern['Regex'].encode())} B)"
        return "Split(String " + json.dumps(pattern.get("String", "")) + ")"
    return t


def load(path):
    data = path.read_bytes()
    # from_hf reads plain files only: a compressed one is loaded from its decompressed
    # text, and the row says so.
    how = ""
    if path.suffix == ".gz":
        data = gzip.decompress(data)
        how = "from_hf cannot read the .gz file; decompressed, "
    doc = json.loads(data)
    try:
        tok = quorvelin_rs.load_hf_json(data)
    except Exception as e:  # the refusal is what the table records
        first = str(e).strip().splitlines()[0]
        return doc, f"{how}refused: {type(e).__name__}: {first}"
    return doc, how + type(tok).__name__ + same_ids_as_reference(tok, data)


PROBE = ("Hello World! It's 2024: 1234567 apples, naïve café, ÄÖÜ straße.\n\n"
         "  Indented\tand\r\nwindows lines. 日本語のテキスト、中文文本。 "
         "Привет, мир! नमस्ते दुनिया 🙂👍🏽 x=a+b; path/to/file.txt\n")


def same_ids_as_reference(tok, data):
    try:
        import tokenizers
        ref = tokenizers.Tokenizer.from_str(data.decode())
    except Exception:
        return ""
    ours = [int(i) for i in tok.encode(PROBE)]
    theirs = ref.encode(PROBE, add_special_tokens=False).ids
    return "; ids = HF" if ours == theirs else "; ids differ from HF"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    default = os.path.join(os.environ.get("QUORVEL_TEST_DATA", ""), "hf")
    parser.add_argument("folder", nargs="?", default=default)
    args = parser.parse_args()
    paths = sorted(p for p in pathlib.Path(args.folder).rglob("tokenizer.json*"))
    print("| file | model | pre_tokenizer | normalizer | loads as |")
    print("|---|---|---|---|---|")
    for path in paths:
        doc, result = load(path)
        kind, pre, norm = describe_json(doc)
        name = path.relative_to(args.folder)
        print(f"| `{name}` | {kind} | {pre} | {norm} | {result} |")


if __name__ == "__main__":
    main()
