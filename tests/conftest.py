import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"
TESTS = ROOT / "tests"
# The sample generators and the maker of the shipped data are tools of the
# checkout, not of the installed package.
sys.path.insert(0, str(TOOLS))
# Under tools/run-sanitized: instrumented code runs many times slower, so the
# long runs take fewer rounds, and freed memory waits in the sanitizer's
# quarantine, so the RSS says nothing about leaks.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter and returns the CompletedProcess.

    cwd is tmp_path, so the checkout (whose python/tamrio has no compiled
    modules) is not on sys.path; tools/ and tests/ are, after extra_path.
    """

    def run(code, *, extra_path=(), env=None, check=True):
        path = [str(p) for p in extra_path] + [str(TOOLS), str(TESTS)]
        prelude = "import sys\nsys.path[:0] = %r\n" % path
        result = subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(code)],
            cwd=tmp_path, capture_output=True, text=True, env=env, timeout=600,
        )
        if check and result.returncode != 0:
            raise AssertionError(
                f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    return run


@pytest.fixture(scope="session")
def scripted_worker(tmp_path_factory):
    """The subprocesses of the scripted tables (tests/scripted.py)."""
    import scripted

    workers = scripted.Workers(tmp_path_factory.mktemp("scripted"))
    yield workers
    workers.close()
