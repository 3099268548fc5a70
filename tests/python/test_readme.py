"""Runs every ```python block of README.md, each in a fresh interpreter in its own temporary
folder (holding a link to the project's data/) with its own temporary HOME, so the examples
cannot drift from the module."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NEEDS_DATA = "# needs QUORVEL_TEST_DATA"


def readme_blocks():
    """(id, code) of each python block; the id names the heading above it."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = []
    heading = "top"
    counts = {}
    for m in re.finditer(r"^(#{2,4}) ([^\n]+)$|^```python\n(.*?)^```$", text, re.M | re.S):
        if m.group(1):
            heading = re.sub(r"\W+", "-", m.group(2).strip().lower()).strip("-")
            continue
        counts[heading] = counts.get(heading, 0) + 1
        blocks.append(pytest.param(m.group(3), id=f"{heading}-{counts[heading]}"))
    return blocks


BLOCKS = readme_blocks()


def test_readme_has_examples():
    assert len(BLOCKS) >= 8


@pytest.mark.parametrize("code", BLOCKS)
def test_readme_example(code, tmp_path):
    # HOME apart from the working folder: ~/data must not reach the project's data/ through
    # the link.
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    env = dict(os.environ, HOME=str(home))
    if code.startswith(NEEDS_DATA):
        data = env.get("QUORVEL_TEST_DATA")
        if not data or not os.path.isdir(data):
            pytest.skip("QUORVEL_TEST_DATA is not set to the shared test data folder")
    (work / "data").symlink_to(ROOT / "data")
    data_before = sorted(p.name for p in (ROOT / "data").iterdir())
    # A file an example leaves open warns only when it is collected, where an error is
    # printed, not raised: the text is what shows it.
    result = subprocess.run([sys.executable, "-W", "error::ResourceWarning", "-c", code], cwd=work, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    assert "ResourceWarning" not in result.stderr, result.stderr
    assert sorted(p.name for p in (ROOT / "data").iterdir()) == data_before
