"""tools/gen_unicode_tables.py --check: passes on the committed tables, fails with a clear
message when they differ from what the data file generates or are missing."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLES = pathlib.Path("src/pretokenize/unicode_data.cpp")


@pytest.mark.parametrize("change, status", [(None, 0), ("edit", 1), ("remove", 1)])
def test_check_compares_the_committed_tables(tmp_path, data, change, status):
    ucd = data / "ucd-17.0" / "DerivedGeneralCategory.txt"
    if not ucd.exists():
        pytest.skip(f"{ucd} is missing")
    (tmp_path / "tools").mkdir()
    shutil.copy(ROOT / "tools" / "gen_unicode_tables.py", tmp_path / "tools")
    (tmp_path / TABLES).parent.mkdir(parents=True)
    shutil.copy(ROOT / TABLES, tmp_path / TABLES)
    if change == "edit":
        text = (tmp_path / TABLES).read_text(encoding="utf-8")
        (tmp_path / TABLES).write_text(text.replace("{0x41, ", "{0x42, ", 1), encoding="utf-8")
    elif change == "remove":
        (tmp_path / TABLES).unlink()
    before = (tmp_path / TABLES).read_bytes() if change != "remove" else None
    run = subprocess.run([sys.executable, str(tmp_path / "tools" / "gen_unicode_tables.py"), "--check", str(ucd)],
                         capture_output=True, text=True)
    assert run.returncode == status, run.stderr
    if status:
        assert "src/pretokenize/unicode_data.cpp is out of date" in run.stderr
    else:
        assert "is up to date" in run.stdout
    # --check never writes.
    assert (tmp_path / TABLES).read_bytes() == before if before is not None else not (tmp_path / TABLES).exists()
