"""The soak's short form: a few hundred calls of every recogniser and every
error path leave the inputs' reference counts and the process's memory as
they were after the warm-up (benchmarks/soak.py has the long form)."""

import os
import subprocess
import sys

from conftest import ROOT


def test_short_soak_stays_flat(tmp_path):
    command = [sys.executable, str(ROOT / "benchmarks" / "soak.py"),
               "--calls", "300", "--errors", "300", "--check"]
    # Under the address sanitizer freed memory waits in its quarantine, so
    # the RSS measures nothing there.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        command += ["--rss-margin", "inf"]
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=1200)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "reference counts moved: none" in result.stdout
