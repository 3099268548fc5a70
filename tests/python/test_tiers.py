"""The id tests of test_ids.py once per CPU tier, each in its own process with
QUORVEL_CPU_TIER set; every tier must pass and give the same ids."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).parent

TIER_FLAGS = {
    "none": set(),
    "sse42": {"sse4_2"},
    "avx2": {"sse4_2", "avx2", "bmi1", "bmi2", "abm", "popcnt"},
    "avx512": {"sse4_2", "avx2", "bmi1", "bmi2", "abm", "popcnt", "avx512f", "avx512bw", "avx512vl"},
}


def cpu_flags():
    try:
        text = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


@pytest.fixture(scope="module")
def tier_digests(tmp_path_factory, data):
    out = tmp_path_factory.mktemp("tiers")
    flags = cpu_flags()
    results = {}
    for tier, needed in TIER_FLAGS.items():
        if not needed <= flags:
            results[tier] = None
            continue
        digest = out / f"{tier}.json"
        env = dict(os.environ, QUORVEL_CPU_TIER=tier, QUORVEL_IDS_DIGEST=str(digest),
                   QUORVEL_EXPECT_TIER=tier)
        proc = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
             str(HERE / "test_ids.py"), str(HERE / "test_pretokenizer.py")],
            env=env, capture_output=True, text=True, cwd=HERE)
        results[tier] = (proc, digest)
    return results


@pytest.mark.parametrize("tier", list(TIER_FLAGS))
def test_tier(tier_digests, tier):
    result = tier_digests[tier]
    if result is None:
        pytest.skip(f"this CPU lacks the {tier} tier")
    proc, digest = result
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    ours = json.loads(digest.read_text())
    assert len(ours) > 50
    reference = next(json.loads(d.read_text()) for r in tier_digests.values() if r for _, d in [r])
    assert ours == reference
