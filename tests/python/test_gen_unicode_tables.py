"""tools/gen_unicode_tables.py --check: passes on the committed tables, fails with a clear
message when they differ from what the data file generates or are missing."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLES = pathlib.Path("src/pretokenize/unicode_data.cpp")
UCD = ROOT / "tools" / "ucd-17.0" / "DerivedGeneralCategory.txt"


def test_the_kept_data_file_is_the_shared_one(data):
    # The repository keeps its own copy so that a plain clone can check the tables; a
    # correction of the shared data must reach it.
    shared = data / "ucd-17.0" / "DerivedGeneralCategory.txt"
    if not shared.exists():
        pytest.skip(f"{shared} is missing")
    assert UCD.read_bytes() == shared.read_bytes(), f"copy {shared} to {UCD} and regenerate"


@pytest.mark.parametrize("change, status", [(None, 0), ("edit", 1), ("remove", 1)])
def test_check_compares_the_committed_tables(tmp_path, change, status):
    ucd = UCD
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
