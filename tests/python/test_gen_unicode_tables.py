"""The generators' --check (tools/gen_unicode_tables.py for the class tables,
tools/gen_nfc_tables.py for NFC): passes on the committed tables, fails with a clear message
when they differ from what the data file generates or are missing."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
UCD = ROOT / "tools" / "ucd-17.0" / "DerivedGeneralCategory.txt"

# Generator -> (its output, its data file, a first line of data the output shows).
GENERATORS = {
    "gen_unicode_tables.py": (pathlib.Path("src/pretokenize/unicode_data.cpp"), UCD, ("{0x41, ", "{0x42, ")),
    "gen_nfc_tables.py": (pathlib.Path("src/bpe/nfc_data.cpp"), ROOT / "tools" / "ucd-9.0" / "nfc.txt",
                          ("{0x300, 230}", "{0x300, 231}")),
}


def test_the_kept_data_file_is_the_shared_one(data):
    # The repository keeps its own copy so that a plain clone can check the tables; a
    # correction of the shared data must reach it.
    shared = data / "ucd-17.0" / "DerivedGeneralCategory.txt"
    if not shared.exists():
        pytest.skip(f"{shared} is missing")
    assert UCD.read_bytes() == shared.read_bytes(), f"copy {shared} to {UCD} and regenerate"


@pytest.mark.parametrize("generator", GENERATORS)
@pytest.mark.parametrize("change, status", [(None, 0), ("edit", 1), ("remove", 1)])
def test_check_compares_the_committed_tables(tmp_path, generator, change, status):
    tables, ucd, (before_edit, after_edit) = GENERATORS[generator]
    (tmp_path / "tools").mkdir()
    shutil.copy(ROOT / "tools" / generator, tmp_path / "tools")
    (tmp_path / tables).parent.mkdir(parents=True)
    shutil.copy(ROOT / tables, tmp_path / tables)
    if change == "edit":
        text = (tmp_path / tables).read_text(encoding="utf-8")
        assert before_edit in text
        (tmp_path / tables).write_text(text.replace(before_edit, after_edit, 1), encoding="utf-8")
    elif change == "remove":
        (tmp_path / tables).unlink()
    before = (tmp_path / tables).read_bytes() if change != "remove" else None
    run = subprocess.run([sys.executable, str(tmp_path / "tools" / generator), "--check", str(ucd)],
                         capture_output=True, text=True)
    assert run.returncode == status, run.stderr
    if status:
        assert f"{tables} is out of date" in run.stderr
    else:
        assert "is up to date" in run.stdout
    # --check never writes.
    assert (tmp_path / tables).read_bytes() == before if before is not None else not (tmp_path / tables).exists()
