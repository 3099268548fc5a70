"""Compares the packages installed in the running Python environment with the pins of
tools/constraints.txt (or the file given), as pip's `==` does. Exits 1 and prints a line per
package whose version differs from its pin, or that is pinned for the test environment and
missing; with --requirements it prints those packages as `name==pin` and exits 0. A pin under
the benchmark marker line counts only where its package is installed, and packages that have
no pin are none of its business.

    python tools/check_pins.py [--requirements] [CONSTRAINTS]

Standard library only: tools/setup.sh runs it with .venv's python, whose packages may be the
very thing that is broken.
"""
import argparse
import collections
import email.parser
import importlib.metadata
import pathlib
import re
import sys

# The line that starts the pins of the benchmark peers in the constraints file.
BENCH_MARKER = "# --- benchmark only"

PIN = re.compile(r"([A-Za-z0-9][A-Za-z0-9._-]*)\s*==\s*([^\s*;,]+)")
# PEP 440, with the spellings it allows for each part (pip reads versions so too).
VERSION = re.compile(r"""
    v?(?:(?P<epoch>\d+)!)?(?P<release>\d+(?:\.\d+)*)
    (?:[-_.]?(?P<pre_l>alpha|a|beta|b|preview|pre|c|rc)[-_.]?(?P<pre_n>\d+)?)?
    (?:-(?P<post_n1>\d+)|[-_.]?(?P<post_l>post|rev|r)[-_.]?(?P<post_n2>\d+)?)?
    (?:[-_.]?(?P<dev_l>dev)[-_.]?(?P<dev_n>\d+)?)?
    (?:\+(?P<local>[a-z0-9]+(?:[-_.][a-z0-9]+)*))?
""", re.VERBOSE)
PRE_SPELLINGS = {"alpha": "a", "beta": "b", "c": "rc", "pre": "rc", "preview": "rc"}

Pin = collections.namedtuple("Pin", "name version bench_only")
Difference = collections.namedtuple("Difference", "name pinned installed")


class BadPin(ValueError):
    pass


def normalized_name(name):
    """PEP 503: Jinja2 and jinja2, scikit_build_core and scikit-build-core are one package."""
    return re.sub(r"[-_.]+", "-", name).lower()


def version_key(text):
    """(public part, local part) of a version, each spelling of one version giving one key;
    a version PEP 440 cannot read is its own text."""
    m = VERSION.fullmatch(text.strip().lower())
    if not m:
        return (text,), None
    release = tuple(int(x) for x in m["release"].split("."))
    while len(release) > 1 and release[-1] == 0:
        release = release[:-1]
    pre = (PRE_SPELLINGS.get(m["pre_l"], m["pre_l"]), int(m["pre_n"] or 0)) if m["pre_l"] else None
    post = m["post_n1"] or m["post_n2"] or ("0" if m["post_l"] else None)
    dev = int(m["dev_n"] or 0) if m["dev_l"] else None
    public = (int(m["epoch"] or 0), release, pre, None if post is None else int(post), dev)
    local = m["local"] and tuple(int(s) if s.isdigit() else s for s in re.split(r"[-_.]", m["local"]))
    return public, local


def matches(pinned, installed):
    """Whether `installed` satisfies `==pinned`: a pin without a local part (+...) accepts any."""
    pin_public, pin_local = version_key(pinned)
    public, local = version_key(installed)
    return public == pin_public and (pin_local is None or local == pin_local)


def read_pins(text):
    pins, bench_only = [], False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith(BENCH_MARKER):
            bench_only = True
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = PIN.fullmatch(line)
        if not m:
            raise BadPin(f"line {number} is no exact pin (name==version): {line}")
        pins.append(Pin(m[1], m[2], bench_only))
    return pins


def differences(constraints_text, installed):
    """The pins that `installed` ({name: version}) breaks, in the file's order."""
    found = {normalized_name(name): version for name, version in installed.items()}
    out = []
    for pin in read_pins(constraints_text):
        version = found.get(normalized_name(pin.name))
        if version is None and pin.bench_only:
            continue
        if version is None or not matches(pin.version, version):
            out.append(Difference(pin.name, pin.version, version))
    return out


def describe(difference):
    installed = "not installed" if difference.installed is None else f"installed {difference.installed}"
    return f"{difference.name}: pinned {difference.pinned}, {installed}"


def installed_versions():
    versions = {}
    for dist in importlib.metadata.distributions():
        # The headers only: parsing the long descriptions after them was most of the run time.
        text = dist.read_text("METADATA") or dist.read_text("PKG-INFO") or ""
        headers = email.parser.HeaderParser().parsestr(text.split("\n\n", 1)[0])
        name, version = headers["Name"], headers["Version"]
        # The first of a name on sys.path is the one that imports, as for pip.
        if name and version and normalized_name(name) not in versions:
            versions[normalized_name(name)] = version
    return versions


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requirements", action="store_true",
                        help="print the differing packages as name==pin, for pip, and exit 0")
    parser.add_argument("constraints", nargs="?", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent / "constraints.txt")
    args = parser.parse_args(argv)
    try:
        found = differences(args.constraints.read_text(encoding="utf-8"), installed_versions())
    except BadPin as e:
        sys.exit(f"{args.constraints}: {e}")
    if args.requirements:
        for d in found:
            print(f"{d.name}=={d.pinned}")
        return 0
    if found:
        print(f"{sys.prefix} differs from the pins of {args.constraints}:")
        for d in found:
            print("  " + describe(d))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
