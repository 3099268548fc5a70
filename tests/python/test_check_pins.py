"""tools/check_pins.py: which installed packages break the pins of a constraints file, read
as pip reads names and versions, and what it says and exits with."""
import importlib.metadata
import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "check_pins.py"

spec = importlib.util.spec_from_file_location("check_pins", TOOL)
check_pins = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_pins)

PINS = """\
# the test environment
pytest==9.2.0
Jinja2==3.1.6  # a comment after a pin
scikit_build_core==1.2.0

# --- benchmark only: peers
matplotlib==3.11.2
"""
# All pins kept; each case below changes some of it.
KEPT = {"pytest": "9.2.0", "Jinja2": "3.1.6", "scikit_build_core": "1.2.0"}


@pytest.mark.parametrize("change, lines", [
    ({}, []),
    ({"pytest": "9.1.1"}, ["pytest: pinned 9.2.0, installed 9.1.1"]),
    ({"pytest": None, "Jinja2": None}, ["pytest: pinned 9.2.0, not installed", "Jinja2: pinned 3.1.6, not installed"]),
    ({"matplotlib": "3.11.2"}, []),
    ({"matplotlib": "3.10.0"}, ["matplotlib: pinned 3.11.2, installed 3.10.0"]),
    ({"ipython": "9.0.0"}, []),
    ({"Jinja2": None, "jinja2": "3.1.6", "scikit_build_core": None, "Scikit-Build.Core": "1.2.0"}, []),
    ({"Jinja2": None, "jinja2": "3.1.7"}, ["Jinja2: pinned 3.1.6, installed 3.1.7"]),
], ids=["equal, bench-only missing", "differing", "missing", "bench-only equal", "bench-only differing", "unpinned extra",
        "names normalised", "normalised name differing"])
def test_differences(change, lines):
    """`change` replaces or removes (None) packages of an environment that keeps the pins;
    the bench-only matplotlib is not installed there."""
    installed = {name: v for name, v in {**KEPT, **change}.items() if v is not None}
    assert [check_pins.describe(d) for d in check_pins.differences(PINS, installed)] == lines


@pytest.mark.parametrize("pinned, installed, same", [
    ("9.1", "9.1.0", True),
    ("9.1.0", "9.1", True),
    ("1.0.0rc1", "1.0-RC.1", True),
    ("1.0c1", "1.0rc1", True),
    ("1.0a1", "1.0b1", False),
    ("1!2.0.post1", "1!2-1", True),
    ("2.0.post1", "2.0", False),
    ("2026.10.19", "2026.10.19.post1", False),
    ("2.0.dev3", "2.0-dev.3", True),
    ("2.0.dev3", "2.0", False),
    ("v4", "4.0.0", True),
    ("9.1", "9.1.1", False),
    # A local part counts only where the pin has one, as with pip's ==.
    ("3.0", "3.0+cpu", True),
    ("3.0+cpu", "3.0", False),
    ("3.0+cu.01", "3.0+CU-1", True),
    ("3.0+cpu", "3.0+cu1", False),
    # A version that is no PEP 440 one matches only itself.
    ("1.0-custom", "1.0-custom", True),
    ("1.0-custom", "1.0", False),
])
def test_versions_compare_as_pip_does(pinned, installed, same):
    assert check_pins.matches(pinned, installed) is same


def run_tool(tmp_path, pins, *args):
    (tmp_path / "constraints.txt").write_text(pins)
    return subprocess.run([sys.executable, str(TOOL), *args, str(tmp_path / "constraints.txt")],
                          capture_output=True, text=True)


def test_the_tool_reads_this_environment(tmp_path):
    # Pins against the environment that runs the suite: one kept, one broken, one missing, and
    # a bench-only one that is missing.
    pytest_version = importlib.metadata.version("pytest")
    pins = (f"PyTest=={pytest_version}\npsutil==0.0.1\nno-such-package==1.0\n"
            f"{check_pins.BENCH_MARKER}\nno-such-peer==1.0\n")
    psutil_version = importlib.metadata.version("psutil")
    report = run_tool(tmp_path, pins)
    assert (report.returncode, report.stdout.splitlines()) == (1, [
        f"{sys.prefix} differs from the pins of {tmp_path / 'constraints.txt'}:",
        f"  psutil: pinned 0.0.1, installed {psutil_version}",
        "  no-such-package: pinned 1.0, not installed"]), report.stderr
    requirements = run_tool(tmp_path, pins, "--requirements")
    assert (requirements.returncode, requirements.stdout) == (0, "psutil==0.0.1\nno-such-package==1.0\n")
    kept = run_tool(tmp_path, f"pytest=={pytest_version}\n")
    assert (kept.returncode, kept.stdout) == (0, "")


@pytest.mark.parametrize("line", ["pytest>=9", "pytest==9.*", "dask[distributed]==2026.11.0", "pytest"])
def test_a_line_that_is_no_exact_pin_is_refused(tmp_path, line):
    run = run_tool(tmp_path, f"psutil==7.2.2\n{line}\n")
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"{tmp_path / 'constraints.txt'}: line 2 is no exact pin (name==version): {line}\n"


def test_the_project_pins_are_in_their_sections():
    # A lost marker would make the set-up install the peers into every test environment.
    pins = check_pins.read_pins((ROOT / "tools" / "constraints.txt").read_text(encoding="utf-8"))
    assert {"tokenizers", "pytest"} <= {p.name for p in pins if not p.bench_only}
    assert {"fastokens", "splintr-rs", "matplotlib"} <= {p.name for p in pins if p.bench_only}
