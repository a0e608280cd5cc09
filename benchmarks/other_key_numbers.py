"""A build with other key numbers loads the bundles packed with them, and only those.

Builds tamrio a second time (into a temporary folder, with key numbers that
include negative ones) and imports it over bundles packed under those numbers
and under the defaults. Costly (a whole build), so it is kept out of the test
suite. Run with the checkout's environment:

    .venv/bin/python benchmarks/other_key_numbers.py
"""

import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import cv2  # noqa: E402
import numpy  # noqa: E402

from tamrio import pack  # noqa: E402
from bundles import substitute_resources_code, write_resources_package  # noqa: E402

NUMBERS = (-12345678, 7, 999999999, -1234)


def main():
    image = cv2.imencode(".png", numpy.full((20, 20, 3), 90, numpy.uint8))[1].tobytes()
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        defines = [f"-Ccmake.define.TAMRIO_KEY_NUMBER_{i}={n}" for i, n in enumerate(NUMBERS, 1)]
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps",
                        "--no-build-isolation", "--target", str(folder / "site"),
                        f"-Cbuild-dir={folder / 'build'}", *defines, str(ROOT)], check=True)
        failures = 0
        for name, numbers, expected in [("other numbers", NUMBERS, True),
                                        ("default numbers", None, False)]:
            path = write_resources_package(folder / name.replace(" ", "-"),
                                           pack.pack({"a.png": image}, numbers))
            code = substitute_resources_code(path) + (
                "import tamrio.repos as repos\n"
                f"assert repos.__file__.startswith({str(folder / 'site')!r})\n"
                "print(repos.successful)\n")
            result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                    cwd=folder, env={**os.environ, "PYTHONPATH": str(folder / "site")})
            loaded = result.stdout.strip()
            ok = result.returncode == 0 and loaded == str(expected)
            failures += not ok
            print(f"bundle packed with {name}: successful = {loaded or result.stderr.strip()}"
                  f" ({'as expected' if ok else 'WRONG'})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
