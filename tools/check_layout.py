#!/usr/bin/env python3
"""Checks two rules of the source layout; prints each breach and exits 1 if there is any.

1. No file under src/pretokenize/ includes a header of src/bpe/: the dependency runs one
   way, so a pretokenizer can be built and tested without any BPE code.
2. Every function a header under src/ declares (outside classes; inline, template and
   constexpr definitions aside) is defined in the .cpp file of the same name; a header
   named X_internal.hpp belongs to X.cpp.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
DIRECTIVE = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
STRING = re.compile(r'R"\((?:.|\n)*?\)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
NAME_BEFORE_PAREN = re.compile(r"([A-Za-z_]\w*)\s*\($")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "static_assert",
                 "alignas", "alignof", "noexcept", "operator", "__attribute__"}


def code_of(path):
    return DIRECTIVE.sub(" ", STRING.sub('""', COMMENT.sub(" ", path.read_text())))


def namespace_scope_statements(code):
    """Statements (ended by ';') at namespace scope: inside no class, function or
    initializer braces."""
    out, depth_stack, current = [], [], []
    i = 0
    while i < len(code):
        c = code[i]
        if c == "{":
            head = "".join(current)
            depth_stack.append("ns" if re.search(r"\bnamespace\b[^;{}()]*$", head)
                               or re.search(r'extern\s+""\s*$', head) else "other")
            current = []
        elif c == "}":
            if depth_stack:
                depth_stack.pop()
            current = []
        elif c == ";":
            if all(k == "ns" for k in depth_stack):
                out.append("".join(current))
            current = []
        else:
            current.append(c)
        i += 1
    return out


def declared_functions(header):
    names = set()
    for stmt in namespace_scope_statements(code_of(header)):
        s = " ".join(stmt.split())
        if re.match(r"^(using|typedef|template|friend|enum|struct|class|union|extern \"\"|#)", s) or \
           re.search(r"\b(inline|constexpr|consteval)\b", s) or "=" in s.split("(")[0]:
            continue
        # The first parenthesis opens the parameter list of a function declaration.
        head = s.split("(", 1)[0] + "(" if "(" in s else ""
        m = NAME_BEFORE_PAREN.search(head)
        if m and m.group(1) not in NOT_FUNCTIONS and " " in head.strip():
            names.add(m.group(1))
    return names


def defines(code, name):
    return re.search(r"\b" + re.escape(name) + r"\s*\([^;{}]*\)[^;{}]*\{", code) is not None


def main():
    breaches = []
    for f in sorted((SRC / "pretokenize").rglob("*.[ch]pp")):
        for m in re.finditer(r'^\s*#\s*include\s+"(bpe/[^"]+)"', f.read_text(), re.M):
            breaches.append(f"{f.relative_to(ROOT)} includes {m.group(1)}")
    for h in sorted(SRC.rglob("*.hpp")):
        names = declared_functions(h)
        if not names:
            continue
        cpp = h.with_name(h.stem.removesuffix("_internal") + ".cpp")
        code = code_of(cpp) if cpp.exists() else ""
        missing = [n for n in sorted(names) if not defines(code, n)]
        if not missing:
            continue
        where = str(cpp.relative_to(ROOT)) if cpp.exists() else f"{cpp.name}, which does not exist"
        breaches.append(f"{h.relative_to(ROOT)} declares {', '.join(missing)}: not defined in {where}")
    return report(breaches)


def report(breaches):
    """Prints each breach; the exit status: 1 if there is any."""
    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
