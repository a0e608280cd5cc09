"""The soak's short form: a few hundred calls of every recogniser and every
error path leave the inputs' reference counts and the process's memory as
they were after the warm-up (benchmarks/soak.py has the long form)."""

import subprocess
import sys

from conftest import ROOT, SANITIZED


def test_short_soak_stays_flat(tmp_path):
    # A reference kept per call moves a count after one call; an object kept
    # per call needs a few hundred to clear the blocks' margin.
    calls = "60" if SANITIZED else "300"
    command = [sys.executable, str(ROOT / "benchmarks" / "soak.py"),
               "--calls", calls, "--errors", calls, "--check"]
    if SANITIZED:
        command += ["--rss-margin", "inf"]
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=1200)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "reference counts moved: none" in result.stdout
