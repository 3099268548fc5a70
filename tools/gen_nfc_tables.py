#!/usr/bin/env python3
"""Generates src/bpe/nfc_data.cpp, the NFC tables, from tools/ucd-9.0/nfc.txt.

Usage: python3 tools/gen_nfc_tables.py [--check] [path/to/nfc.txt]
       python3 tools/gen_nfc_tables.py --dump [path/to/nfc.txt]

The data is Unicode 9.0.0: Hugging Face's NFC normalizer, the reference for tokenizer.json
files, behaves as that version does (marks added later have class 0 there and compose with
nothing), and ids must equal its ids.

--check writes nothing: it exits with status 1 and names the file when the committed
source differs from what the data file generates.

--dump writes the data file from the `unicodedata2` module of the running Python, which
must hold Unicode 9.0.0 (unicodedata2==9.0.0.post4 builds on Python 3.6), and checks that
this script's NFC of every code point alone equals that module's.

The data file keeps what NFC needs and nothing more, one fact a line:
  ccc FIRST[..LAST] CLASS   canonical combining class, where it is not 0
  dec CP D1 [D2]            canonical decomposition, one level (Hangul syllables aside)
  excl CP                   a two-character decomposition that starts with a starter and
                            is still never composed (the explicit composition exclusions)
The rest is derived here, so the composition pairs, the full decompositions and the quick
check come from the same facts and cannot disagree.
"""
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ucd-9.0", "nfc.txt")
DEST = os.path.join(ROOT, "src", "bpe", "nfc_data.cpp")
CODE_POINTS = 0x110000

# Hangul syllables decompose and compose by rule.
S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
S_COUNT = L_COUNT * V_COUNT * T_COUNT

# Quick-check values, as src/bpe/nfc.hpp names them.
BOUNDARY, MAYBE = 0, 255


class Data:
    def __init__(self, ccc, dec, excl):
        self.ccc = ccc  # cp -> class, nonzero only
        self.dec = dec  # cp -> tuple, one level
        self.excl = excl  # set
        self.full = {cp: self._full(cp) for cp in dec}
        self.compose = {}
        for cp, d in dec.items():
            if len(d) == 2 and cp not in excl and not ccc.get(cp) and not ccc.get(d[0]):
                self.compose[d] = cp

    def _full(self, cp):
        out = []
        for c in self.dec.get(cp, (cp,)):
            out += self._full(c) if c in self.dec and c != cp else [c]
        return tuple(out)

    def decompose(self, cp):
        s = cp - S_BASE
        if 0 <= s < S_COUNT:
            out = (L_BASE + s // (V_COUNT * T_COUNT), V_BASE + s % (V_COUNT * T_COUNT) // T_COUNT)
            return out + ((T_BASE + s % T_COUNT,) if s % T_COUNT else ())
        return self.full.get(cp, (cp,))

    def pair(self, a, b):
        if L_BASE <= a < L_BASE + L_COUNT and V_BASE <= b < V_BASE + V_COUNT:
            return S_BASE + ((a - L_BASE) * V_COUNT + b - V_BASE) * T_COUNT
        if 0 <= a - S_BASE < S_COUNT and (a - S_BASE) % T_COUNT == 0 and T_BASE < b < T_BASE + T_COUNT:
            return a + b - T_BASE
        return self.compose.get((a, b))

    def nfc(self, cps):
        d = [c for cp in cps for c in self.decompose(cp)]
        # Canonical ordering: each run of marks stably sorted by class.
        i = 0
        while i < len(d):
            j = i
            while j < len(d) and self.ccc.get(d[j], 0):
                j += 1
            d[i:j] = sorted(d[i:j], key=lambda c: self.ccc[c])
            i = j + 1
        out, starter, last = [], None, 0
        for c in d:
            cc = self.ccc.get(c, 0)
            if starter is not None and (len(out) == starter + 1 or 0 < last < cc):
                composite = self.pair(out[starter], c)
                if composite is not None:
                    out[starter] = composite
                    continue
            if cc == 0:
                starter = len(out)
            last = cc
            out.append(c)
        return out


def read_data(path):
    ccc, dec, excl = {}, {}, set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if line[0] == "ccc" and len(line) == 3:
                first, _, last = line[1].partition("..")
                for cp in range(int(first, 16), int(last or first, 16) + 1):
                    ccc[cp] = int(line[2])
            elif line[0] == "dec" and len(line) in (3, 4):
                dec[int(line[1], 16)] = tuple(int(x, 16) for x in line[2:])
            elif line[0] == "excl" and len(line) == 2:
                excl.add(int(line[1], 16))
            else:
                sys.exit(f"{path}: cannot read the line {' '.join(line)!r}")
    return Data(ccc, dec, excl)


def quick_check(data):
    """The quick-check value of every code point (see src/bpe/nfc.hpp):
     - a code point that NFC changes alone never passes;
     - nor does one that follows the first of some canonical decomposition, which may
       compose with what comes before it;
     - nor do conjoining vowels and trailing consonants, which compose by rule (the whole
       jamo range rather than the edges of that rule), nor surrogates, never decoded;
     - a mark that passes has its class as value, and text of them passes while the
       classes after each starter never fall;
     - a starter passes as a cut (text may be cut before it and each side normalised
       alone) unless its decomposition starts with what may compose backwards."""
    combines_back = set()
    for cp in list(data.full) + list(range(S_BASE, S_BASE + S_COUNT)):
        combines_back.update(data.decompose(cp)[1:])
    value = [BOUNDARY] * CODE_POINTS
    for cp in range(CODE_POINTS):
        cc = data.ccc.get(cp, 0)
        d = data.decompose(cp)
        changes_alone = d != (cp,) and data.nfc([cp]) != [cp]
        if changes_alone or cp in combines_back or 0x1160 <= cp <= 0x11FF or 0xD800 <= cp <= 0xDFFF:
            value[cp] = MAYBE
        elif d != (cp,):
            first = d[0]
            ok = cc == 0 and data.ccc.get(first, 0) == 0 and first not in combines_back
            value[cp] = BOUNDARY if ok else MAYBE
        else:
            value[cp] = cc
    return value


def runs(values):
    out = []
    for cp, v in enumerate(values):
        if not out or out[-1][1] != v:
            out.append((cp, v))
    return out


def rows(items, per_row):
    lines = []
    for i in range(0, len(items), per_row):
        lines.append("    " + " ".join(items[i:i + per_row]))
    return lines


def generate(data):
    ccc = [0] * CODE_POINTS
    for cp, c in data.ccc.items():
        ccc[cp] = c
    ccc_runs = runs(ccc)
    qc_runs = runs(quick_check(data))
    decs = sorted(data.full.items())
    flat, entries = [], []
    for cp, d in decs:
        entries.append(f"{{0x{cp:X}, {len(flat)}, {len(d)}}},")
        flat += [f"0x{c:X}," for c in d]
    comps = sorted(data.compose.items())
    lines = [
        "// Generated by tools/gen_nfc_tables.py from tools/ucd-9.0/nfc.txt (Unicode 9.0.0, the",
        "// version Hugging Face's NFC normalizer behaves as). Do not edit by hand.",
        "// clang-format off",
        '#include "bpe/nfc_data.hpp"',
        "",
        "namespace quorvel {",
        "",
        f"const NfcRun NFC_COMBINING_CLASS_RUNS[{len(ccc_runs)}] = {{",
        *rows([f"{{0x{cp:X}, {v}}}," for cp, v in ccc_runs], 6),
        "};",
        f"const size_t NFC_COMBINING_CLASS_RUN_COUNT = {len(ccc_runs)};",
        "",
        f"const NfcRun NFC_QUICK_CHECK_RUNS[{len(qc_runs)}] = {{",
        *rows([f"{{0x{cp:X}, {v}}}," for cp, v in qc_runs], 6),
        "};",
        f"const size_t NFC_QUICK_CHECK_RUN_COUNT = {len(qc_runs)};",
        "",
        f"const uint32_t NFC_DECOMPOSED_CODE_POINTS[{len(flat)}] = {{",
        *rows(flat, 10),
        "};",
        f"const NfcDecomposition NFC_DECOMPOSITIONS[{len(entries)}] = {{",
        *rows(entries, 5),
        "};",
        f"const size_t NFC_DECOMPOSITION_COUNT = {len(entries)};",
        "",
        f"const NfcComposition NFC_COMPOSITIONS[{len(comps)}] = {{",
        *rows([f"{{0x{a:X}, 0x{b:X}, 0x{c:X}}}," for (a, b), c in comps], 4),
        "};",
        f"const size_t NFC_COMPOSITION_COUNT = {len(comps)};",
        "",
        "}  // namespace quorvel",
        "",
    ]
    return "\n".join(lines), (len(ccc_runs), len(qc_runs), len(entries), len(comps))


def dump(path):
    import unicodedata2 as u
    if u.unidata_version != "9.0.0":
        sys.exit(f"unicodedata2 holds Unicode {u.unidata_version}, not 9.0.0")
    lines = [
        "# NFC data of Unicode 9.0.0, read off unicodedata2 9.0.0.post4 by",
        "# tools/gen_nfc_tables.py --dump; the format is described there.",
    ]
    ccc = [u.combining(chr(cp)) if not 0xD800 <= cp <= 0xDFFF else 0 for cp in range(CODE_POINTS)]
    rs = runs(ccc)
    for i, (first, c) in enumerate(rs):
        last = rs[i + 1][0] - 1 if i + 1 < len(rs) else CODE_POINTS - 1
        if c:
            lines.append(f"ccc {first:04X}{'..%04X' % last if last > first else ''} {c}")
    dec, excl = {}, set()
    for cp in range(CODE_POINTS):
        if 0xD800 <= cp <= 0xDFFF or 0 <= cp - S_BASE < S_COUNT:
            continue
        d = u.decomposition(chr(cp))
        if not d or d.startswith("<"):
            continue
        dec[cp] = tuple(int(x, 16) for x in d.split())
        lines.append(f"dec {cp:04X} " + " ".join(f"{c:04X}" for c in dec[cp]))
        starts_with_starter = not ccc[cp] and not ccc[dec[cp][0]]
        if len(dec[cp]) == 2 and starts_with_starter and u.normalize("NFC", chr(cp)) != chr(cp):
            excl.add(cp)
    lines += [f"excl {cp:04X}" for cp in sorted(excl)]
    data = Data({cp: c for cp, c in enumerate(ccc) if c}, dec, excl)
    for cp in range(CODE_POINTS):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        if "".join(map(chr, data.nfc([cp]))) != u.normalize("NFC", chr(cp)):
            sys.exit(f"the NFC of U+{cp:04X} derived here differs from unicodedata2's")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {path}: {len(lines) - 2} lines")


def main():
    args = sys.argv[1:]
    check, do_dump = "--check" in args, "--dump" in args
    args = [a for a in args if a not in ("--check", "--dump")]
    if len(args) > 1 or any(a.startswith("-") for a in args) or (check and do_dump):
        sys.exit(__doc__.strip().splitlines()[2])
    path = args[0] if args else DATA
    if do_dump:
        dump(path)
        return
    text, counts = generate(read_data(path))
    root = os.path.normpath(ROOT)
    rel = os.path.relpath(DEST, root)
    if check:
        try:
            with open(DEST, encoding="utf-8", newline="") as f:
                committed = f.read()
        except FileNotFoundError:
            committed = None
        if committed != text:
            sys.exit(f"{rel} is out of date with {path}: run tools/gen_nfc_tables.py and commit the result")
        print(f"{rel} is up to date")
        return
    with open(DEST, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    print(f"wrote {rel}: {counts[0]} class runs, {counts[1]} quick-check runs, "
          f"{counts[2]} decompositions, {counts[3]} compositions")


if __name__ == "__main__":
    main()
