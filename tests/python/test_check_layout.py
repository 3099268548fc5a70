"""tools/check_layout.py: passes on the source tree, and on a small tree exits 1 naming
every breach of its two rules."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# A tree that keeps both rules; each case below adds files to it.
CLEAN = {
    "src/util/hash.hpp": "#pragma once\nnamespace q {\nint hash(int x);\ninline int twice(int x) { return 2 * x; }\n"
                         "template <class T> T same(T t);\nstruct S { void member(); };\n}\n",
    "src/util/hash.cpp": '#include "util/hash.hpp"\nnamespace q {\nint hash(int x) { return x; }\n}\n',
    "src/bpe/merge_internal.hpp": "#pragma once\nint step(int x);\n",
    "src/bpe/merge.cpp": "int step(int x) { return x + 1; }\n",
    "src/pretokenize/scan.cpp": '#include "pretokenize/scan.hpp"\n// #include "bpe/merge.hpp" in a comment is no include\n',
}


@pytest.mark.parametrize("extra, breaches", [
    ({}, []),
    ({"src/util/hash.hpp": "#pragma once\nnamespace q {\nint hash(int x);\nint unhash(int x);\n}\n"},
     ["src/util/hash.hpp declares unhash: not defined in src/util/hash.cpp"]),
    ({"src/util/orphan.hpp": "#pragma once\nvoid orphan();\n"},
     ["src/util/orphan.hpp declares orphan: not defined in orphan.cpp, which does not exist"]),
    ({"src/pretokenize/fast/fill.cpp": '#include "bpe/pretoken_cache.hpp"\n'},
     ["src/pretokenize/fast/fill.cpp includes bpe/pretoken_cache.hpp"]),
], ids=["clean", "declared elsewhere", "no own file", "pretokenize includes bpe"])
def test_check_reports_each_breach(tmp_path, extra, breaches):
    (tmp_path / "tools").mkdir()
    shutil.copy(ROOT / "tools" / "check_layout.py", tmp_path / "tools")
    for name, text in {**CLEAN, **extra}.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    run = subprocess.run([sys.executable, str(tmp_path / "tools" / "check_layout.py")], capture_output=True, text=True)
    assert (run.returncode, run.stdout.splitlines()) == (1 if breaches else 0, breaches), run.stderr


def test_source_tree_keeps_the_rules():
    run = subprocess.run([sys.executable, str(ROOT / "tools" / "check_layout.py")], capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (0, ""), run.stdout
