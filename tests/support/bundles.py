"""Template bundles for tests: a stand-in for the data package tamrio.resources.

    path = write_resources_package(tmp_path, {"images/a.png": png_bytes})
    run_python(substitute_resources_code(path) + "import tamrio.repos ...")

write_resources_package writes a package whose tamrio.dat holds the entries
packed under the default key numbers (or the given token bytes as they are).
The code from substitute_resources_code, run in a fresh interpreter before
``import tamrio.repos`` (or before calling ``_try_load``), makes
``importlib.resources.files("tamrio.resources")`` resolve to that package.
Rewriting its tamrio.dat between calls of ``_try_load`` loads another bundle.
CAPSULES is code that imports tamrio.repos and binds its export table.
"""

import pathlib

import cv2
import numpy

from tamrio import pack

PACKAGE = "tamrio_test_resources"

# Filled in with the sys.path entry that write_resources_package returned.
SUBSTITUTE_RESOURCES = """\
import sys
sys.path.insert(0, {path!r})
import {package} as _test_resources
sys.modules["tamrio.resources"] = _test_resources
"""

# Imports tamrio.repos and reaches its export table as a C caller does:
# get(key) and iterate(prefix) through their function pointers, dat() reads
# the _DAT slot through its address.
CAPSULES = """
import capsules
import tamrio.repos as repos
get = capsules.c_function(repos.__pyx_capi__["get"], capsules.OBJECT, b"PyObject *(PyObject *)")
iterate = capsules.c_function(repos.__pyx_capi__["iterate"], capsules.OBJECT,
                              b"PyObject *(PyObject *)")
_slot = capsules.variable_slot(repos.__pyx_capi__["_DAT"])
def dat():
    return _slot[0]
"""


def write_resources_package(folder, entries_or_token):
    """Writes folder/tamrio_test_resources/{__init__.py, tamrio.dat} and returns
    folder, the sys.path entry. entries_or_token is a dict {key: bytes} to pack
    with the default key, token bytes written as they are, or None for a
    package without tamrio.dat."""
    package = pathlib.Path(folder) / PACKAGE
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    bundle = package / "tamrio.dat"
    if entries_or_token is None:
        bundle.unlink(missing_ok=True)
    else:
        if isinstance(entries_or_token, dict):
            entries_or_token = pack.pack(entries_or_token)
        bundle.write_bytes(entries_or_token)
    return str(folder)


def substitute_resources_code(path):
    """The Python lines that make tamrio.resources the package under path."""
    return SUBSTITUTE_RESOURCES.format(path=str(path), package=PACKAGE)


def png(height, width, channels):
    image = numpy.full((height, width, channels) if channels > 1 else (height, width),
                       200, numpy.uint8)
    return cv2.imencode(".png", image)[1].tobytes()


def encrypt(plaintext, **kwargs):
    """A token for any plaintext under the default key."""
    from cryptography.fernet import Fernet  # the test extra; benchmarks need not have it

    fernet = Fernet(pack.bundle_key())
    if "at_time" in kwargs:
        return fernet.encrypt_at_time(plaintext, kwargs["at_time"])
    return fernet.encrypt(plaintext)


# Three keys out of name order, of three shapes: a load must keep their order.
ORDERED = {"z/last-key.png": png(60, 80, 3), "a/first-key.png": png(70, 90, 4),
           "m.png": png(64, 64, 1)}
