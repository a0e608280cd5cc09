"""The soak (tests/support/soak.py): every recogniser and every error path
called many times leave the inputs' reference counts and the process's
memory as they were after the warm-up. The short form runs in every run of
the suite; the long form, tens of thousands of calls, is marked slow."""

import os
import subprocess
import sys

import pytest

from checkout import SANITIZED, SUPPORT, TOOLS


def soak(tmp_path, calls, errors):
    command = [sys.executable, str(SUPPORT / "soak.py"),
               "--calls", str(calls), "--errors", str(errors), "--check"]
    if SANITIZED:
        command += ["--rss-margin", "inf"]
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=3600,
                            env={**os.environ, "PYTHONPATH": str(TOOLS)})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "reference counts moved: none" in result.stdout


def test_short_soak_stays_flat(tmp_path):
    # A reference kept per call moves a count after one call; an object kept
    # per call needs a few hundred to clear the blocks' margin.
    calls = 60 if SANITIZED else 300
    soak(tmp_path, calls, calls)


@pytest.mark.slow
def test_long_soak_stays_flat(tmp_path):
    soak(tmp_path, 20_000, 2_000)
