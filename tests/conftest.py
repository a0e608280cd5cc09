import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter (cwd tmp_path, so the checkout is not
    on sys.path) and returns the CompletedProcess; extra_path entries go first
    on sys.path."""

    def run(code, *, extra_path=(), env=None, check=True):
        prelude = "import sys\nsys.path[:0] = %r\n" % [str(p) for p in extra_path]
        result = subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(code)],
            cwd=tmp_path, capture_output=True, text=True, env=env, timeout=600,
        )
        if check and result.returncode != 0:
            raise AssertionError(
                f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    return run
