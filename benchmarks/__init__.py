"""tamrio's benchmarks: speed, memory and accuracy figures, printed, never
asserted. Run each from the checkout with the environment that
tools/run-tests sets up:

    .venv/bin/python -m benchmarks.NAME [OPTIONS]

The sample generators (tools/) and the tests' helpers (tests/support/) are
folders of plain modules that their own scripts import by name, so this is
the one place that puts them on the path, for the benchmarks and for the
children they start (child_environment()).
"""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PATHS = [str(ROOT / "tools"), str(ROOT / "tests" / "support")]
sys.path[:0] = [path for path in PATHS if path not in sys.path]


def child_environment():
    """os.environ for a child interpreter that imports the benchmarks and
    their helpers as this one does, whatever its working folder."""
    return {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), *PATHS])}
