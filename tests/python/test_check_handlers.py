"""tools/check_handlers.py (tools/test.sh runs it on the source tree): on a small tree it
exits 1 naming each handler that calls what may run Python code or declares an object."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def handler(body):
    return ("#include \"bindings/python.hpp\"\nvoid f() {\n  try {\n    g();\n  } catch (const ErrorAlreadySet&) {\n"
            + body + "\n  }\n}\n")


@pytest.mark.parametrize("body, breaches", [
    ("", []),
    # What the module's own handlers do: park or end, classify, keep plain values.
    ("    if (ending_the_thread()) wait_for_exit();\n    std::terminate();", []),
    ("    if (ending_the_thread()) throw;\n    failed = catch_current_exception();", []),
    ("    out.message = e.what();\n    size_t row = i;\n    return;", []),
    ("    // PyErr_Clear() in a comment, \"add_note(x)\" in a string\n    return;", []),
    # Python work: clearing, noting, replacing, a decrement, an owner that drops on leaving.
    ("    PyErr_Clear();", ["calls PyErr_Clear"]),
    ("    add_row_note(\"inputs\", i);\n    throw;", ["calls add_row_note"]),
    ("    FailedReading().replace(PyExc_TypeError, \"x\");", ["calls FailedReading", "calls replace"]),
    ("    Py_DECREF(obj);", ["calls Py_DECREF"]),
    ("    items.clear();", ["calls clear"]),
    ("    Ref taken;", ["declares Ref taken"]),
    ("    const Ref& kept = held;", ["declares const Ref& kept = held"]),
], ids=["empty", "parks", "classifies", "plain values", "comment and string", "clears", "notes", "replaces",
        "decrements", "drops items", "owner", "owner reference"])
def test_check_reports_each_breach(tmp_path, body, breaches):
    (tmp_path / "tools").mkdir()
    for tool in ("check_handlers.py", "check_layout.py"):
        shutil.copy(ROOT / "tools" / tool, tmp_path / "tools")
    source = tmp_path / "src" / "bindings" / "call.cpp"
    source.parent.mkdir(parents=True)
    source.write_text(handler(body))
    run = subprocess.run([sys.executable, str(tmp_path / "tools" / "check_handlers.py")], capture_output=True,
                         text=True)
    expected = [f"src/bindings/call.cpp:5: a handler {b}" for b in breaches]
    assert (run.returncode, run.stdout.splitlines()) == (1 if breaches else 0, expected), run.stderr

