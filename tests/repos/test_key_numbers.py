"""A build with other key numbers loads the bundles packed with them, and only
those. It builds tamrio a second time (into a temporary folder, with key
numbers that include negative ones), so it is marked slow."""

import os
import subprocess
import sys

import cv2
import numpy
import pytest

from bundles import substitute_resources_code, write_resources_package
from checkout import ROOT
from tamrio import pack

NUMBERS = (-12345678, 7, 999999999, -1234)


@pytest.fixture(scope="module")
def other_build(tmp_path_factory):
    """The site folder of a build under NUMBERS."""
    folder = tmp_path_factory.mktemp("other-key-numbers")
    defines = [f"-Ccmake.define.TAMRIO_KEY_NUMBER_{i}={n}" for i, n in enumerate(NUMBERS, 1)]
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps",
                    "--no-build-isolation", "--target", str(folder / "site"),
                    f"-Cbuild-dir={folder / 'build'}", *defines, str(ROOT)], check=True)
    return folder / "site"


@pytest.mark.slow
@pytest.mark.parametrize("numbers, loads", [(NUMBERS, True), (None, False)],
                         ids=["packed with its numbers", "packed with the defaults"])
def test_a_build_loads_only_bundles_of_its_own_key_numbers(other_build, tmp_path, numbers, loads):
    image = cv2.imencode(".png", numpy.full((20, 20, 3), 90, numpy.uint8))[1].tobytes()
    path = write_resources_package(tmp_path, pack.pack({"a.png": image}, numbers))
    code = substitute_resources_code(path) + (
        "import tamrio.repos as repos\n"
        f"assert repos.__file__.startswith({str(other_build)!r}), repos.__file__\n"
        "print(repos.successful)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(other_build)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(loads)
