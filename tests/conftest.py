import pathlib
import subprocess
import sys
import textwrap

import pytest

# The tests' helpers (tests/support/) and the sample generators and the maker
# of the shipped data (tools/, tools of the checkout, not of the installed
# package) are folders of plain modules, imported by their names.
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
TOOLS = SUPPORT.parents[1] / "tools"
sys.path[:0] = [str(SUPPORT), str(TOOLS)]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: minutes-long checks (a second build, the long soak); "
                   "left out unless asked for with -m slow")


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter and returns the CompletedProcess.

    cwd is tmp_path, so the checkout (whose python/tamrio has no compiled
    modules) is not on sys.path; tools/ and tests/support/ are, after
    extra_path.
    """

    def run(code, *, extra_path=(), env=None, check=True):
        path = [str(p) for p in extra_path] + [str(TOOLS), str(SUPPORT)]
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
    """The subprocesses of the scripted tables (tests/support/scripted.py)."""
    import scripted

    workers = scripted.Workers(tmp_path_factory.mktemp("scripted"))
    yield workers
    workers.close()
