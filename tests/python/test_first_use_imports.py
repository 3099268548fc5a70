"""The imports a first call makes (NumPy's C API, awkward): only "No module named" the
package itself means "not installed"; a KeyboardInterrupt (Ctrl-C during the import) or
any other exception, an ImportError included, reaches the caller unchanged and the next
call tries again; awkward is looked up once. Each case runs in a fresh interpreter, where
a finder on sys.meta_path plays the interrupt at the exact moment of the import."""
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import sys
    target, error, method = sys.argv[1:4]

    class Interrupting:
        armed = True

        def find_spec(self, name, path=None, target_=None):
            if self.armed and name == target:
                self.armed = False
                kind = {"KeyboardInterrupt": KeyboardInterrupt, "ImportError": ImportError,
                        "ModuleNotFoundError": ModuleNotFoundError,
                        "RuntimeError": RuntimeError}[error]
                if issubclass(kind, ImportError):  # named as the import system names them
                    raise kind("during import of " + name, name=name)
                raise kind("during import of " + name)
            return None

    sys.meta_path.insert(0, Interrupting())
    import quorvelin_rs as q

    tok = q.BPETokenizer.from_tiktoken(sys.argv[4])
    call = {
        "encode_batch": lambda: tok.encode_batch(["hello world", "x"]),
        "encode_batch_padded": lambda: tok.encode_batch_padded(["hello world", "x"], q.PadTruncate(pad_id=0)),
    }[method]

    def outcome():
        try:
            result = call()
        except BaseException as e:
            return type(e).__name__ + ": " + str(e)
        if isinstance(result, tuple):
            result = result[0]
        return type(result).__module__.split(".")[0] + " " + repr([list(map(int, r)) for r in result])

    print(outcome())
    print(outcome())
""")

IDS = "[[31373, 995], [87]]"
PADDED = "[[31373, 995], [87, 0]]"


@pytest.mark.parametrize("target, error, method, first, second", [
    # Ctrl-C while awkward is imported: the interrupt, then awkward output.
    ("awkward", "KeyboardInterrupt", "encode_batch",
     "KeyboardInterrupt: during import of awkward", f"awkward {IDS}"),
    ("awkward", "RuntimeError", "encode_batch",
     "RuntimeError: during import of awkward", f"awkward {IDS}"),
    # Not installed: the list of NumPy arrays, and awkward is not looked up again.
    ("awkward", "ModuleNotFoundError", "encode_batch", f"builtins {IDS}", f"builtins {IDS}"),
    # Installed, but its import failed: that error, and awkward output once it imports.
    ("awkward", "ImportError", "encode_batch",
     "ImportError: during import of awkward", f"awkward {IDS}"),
    # Ctrl-C while NumPy's C API is first fetched: the interrupt, then the ids.
    ("numpy", "KeyboardInterrupt", "encode_batch",
     "KeyboardInterrupt: during import of numpy", f"awkward {IDS}"),
    ("numpy", "KeyboardInterrupt", "encode_batch_padded",
     "KeyboardInterrupt: during import of numpy", f"numpy {PADDED}"),
    # NumPy missing stays the internal error it always was; the next call tries again.
    ("numpy", "ModuleNotFoundError", "encode_batch_padded",
     "InternalError: Failed to access NumPy array API capsule", f"numpy {PADDED}"),
    # An ImportError of NumPy's own import is not the module's fault: it reaches the caller.
    ("numpy", "ImportError", "encode_batch_padded",
     "ImportError: during import of numpy", f"numpy {PADDED}"),
])
def test_first_call_import_failures(r50k_path, target, error, method, first, second):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, target, error, method, str(r50k_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [first, second]


def test_awkward_is_looked_up_once(r50k_path):
    script = textwrap.dedent("""
        import builtins, sys
        import awkward
        import quorvelin_rs as q
        tok = q.BPETokenizer.from_tiktoken(sys.argv[1])
        tok.encode_batch(awkward.Array(["a"]))
        lookups = []
        plain_import = builtins.__import__

        def counting(name, *args, **kwargs):
            if name == "awkward":
                lookups.append(name)
            return plain_import(name, *args, **kwargs)

        builtins.__import__ = counting
        for _ in range(5):
            tok.encode_batch_list(["a", "b"])
            tok.encode_batch_list(awkward.Array(["a", "b"]))
        print(len(lookups))
    """)
    proc = subprocess.run([sys.executable, "-c", script, str(r50k_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"]

