#!/usr/bin/env python3
"""Checks that no Python code can run inside a C++ handler of the Python-facing code (a
`catch` block under src/bindings/ or in src/lib.cpp); prints each breach and exits 1 if
there is any.

A thread that the interpreter ends at exit while it runs Python code (a finalizer, a note, a
signal handler) starts an unwinding there, and inside a handler that ends the process. Any
call may reach Python code (a decrement, an allocation that collects garbage), so a handler
calls only the functions known here to run none, and declares no object, whose destructor
could: it keeps what it needs as plain values, and the work comes after it.
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from check_layout import COMMENT, DIRECTIVE, ROOT, STRING, report  # noqa: E402

SRC = ROOT / "src"

# Functions that run no Python code: parking a thread that is being ended, the process's
# end, and the C++ exception at hand (catch_current_exception classifies it as plain values).
SAFE_CALLS = {"wait_for_exit", "terminate", "abort_uncaught", "ending_the_thread", "current_exception",
              "catch_current_exception", "what"}
KEYWORDS = {"if", "else", "while", "for", "switch", "return", "throw", "break", "continue", "sizeof", "case"}
# Values a handler may keep: nothing to destroy.
PLAIN_TYPES = {"bool", "int", "size_t", "int64_t", "uint64_t", "uint32_t", "char"}
CALL = re.compile(r"([A-Za-z_]\w*)\s*\(")
# `Type name`, `Type name = ...`, `Type name(...)`, `Type name{...}`, `const Type& name`.
DECLARATION = re.compile(r"^(?:const\s+)?([A-Za-z_][\w:]*)(?:<[^;]*>)?\s*[&*]*\s+[A-Za-z_]\w*\s*(?:[=({]|$)")


def blanked(text):
    """The code without comments, strings and directives, each line where it was."""
    keep_lines = lambda m: "\n" * m.group(0).count("\n") + " "  # noqa: E731
    return DIRECTIVE.sub(keep_lines, STRING.sub(lambda m: '""' + "\n" * m.group(0).count("\n"),
                                                COMMENT.sub(keep_lines, text)))


def closing(code, i, open_char, close_char):
    """The index just past the bracket that closes the one at code[i]."""
    depth = 0
    for j in range(i, len(code)):
        if code[j] == open_char:
            depth += 1
        elif code[j] == close_char:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(code)


def handler_breaches(code):
    """(line, what) for each call or declaration in a handler that may run Python code."""
    out = []
    for m in re.finditer(r"\bcatch\s*\(", code):
        after_params = closing(code, m.end() - 1, "(", ")")
        brace = code.find("{", after_params)
        body_end = closing(code, brace, "{", "}")
        body = code[brace + 1:body_end - 1]
        line = code.count("\n", 0, m.start()) + 1
        for call in CALL.finditer(body):
            if call.group(1) not in SAFE_CALLS | KEYWORDS:
                out.append((line, f"calls {call.group(1)}"))
        for statement in re.split(r"[;{}]", body):
            d = DECLARATION.match(statement.strip())
            if d and d.group(1) not in KEYWORDS | PLAIN_TYPES:
                out.append((line, f"declares {' '.join(statement.split())}"))
    return out


def main():
    breaches = []
    for f in sorted((SRC / "bindings").rglob("*.[ch]pp")) + [SRC / "lib.cpp"]:
        if not f.exists():
            continue
        for line, what in handler_breaches(blanked(f.read_text())):
            breaches.append(f"{f.relative_to(ROOT)}:{line}: a handler {what}")
    return report(breaches)


if __name__ == "__main__":
    sys.exit(main())
