"""python -m tamrio where the output's encoding is a legacy code page."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT


@pytest.mark.parametrize("encoding", ["utf-8", "cp1252", "cp932", "ascii"])
@pytest.mark.parametrize("arguments, expected", [
    (["--help"], "usage: python -m tamrio"),
    (["opponent", str(ROOT / "examples" / "opponent-preview.png")], "slot 0: #0106 form 0"),
], ids=["help", "recognition"])
def test_output_in_any_encoding(tmp_path, encoding, arguments, expected):
    result = subprocess.run([sys.executable, "-m", "tamrio", *arguments], cwd=tmp_path,
                            capture_output=True, env=dict(os.environ, PYTHONIOENCODING=encoding),
                            timeout=600)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert expected in result.stdout.decode(encoding)
