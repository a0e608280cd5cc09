import subprocess
import sys


def test_modules_import_in_a_fresh_interpreter(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", "import tamrio.repos, tamrio.utils, tamrio.optera"],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stderr
