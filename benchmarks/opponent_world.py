"""What the opponent benchmarks share: a bundle of generated opponent
templates loaded by the real tamrio.repos, and a plain Python version of the
opponent recognisers over the same C entries of tamrio.repos and tamrio.utils.

Run the benchmarks from a development environment (bash tools/run-tests sets
one up), e.g. .venv/bin/python benchmarks/bench_opponent.py.
"""

import ctypes
import functools
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import bundles  # noqa: E402
import samples  # noqa: E402

PREFIX = "images/pokemon/opponent/"


def opponent_files(species, seed=0):
    """PNG bytes by opponent key, in category order, then by key."""
    order = {c: i for i, c in enumerate(samples.CATEGORIES)}
    keyed = sorted(((samples.opponent_key(sid, seed), sid) for sid in species),
                   key=lambda item: (order[samples.category(item[1], seed)], item[0]))
    files = {}
    for key, sid in keyed:
        ok, data = cv2.imencode(".png", samples.opponent_template(sid, seed))
        assert ok
        files[key] = data.tobytes()
    return files


def write_bundle(files):
    """Packs files into a stand-in tamrio.resources package in a new
    temporary folder (left in place for the process and its children) and
    returns the folder."""
    return bundles.write_resources_package(tempfile.mkdtemp(prefix="tamrio-bench-"), files)


def load(path):
    """Makes the package under path tamrio.resources, imports tamrio.optera
    and returns it."""
    exec(bundles.substitute_resources_code(path), {})
    import tamrio.optera
    import tamrio.repos
    assert tamrio.repos.successful, "the benchmark bundle did not load"
    return tamrio.optera


# --- The same steps in plain Python ------------------------------------------

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _entry(module, name, prototype, signature):
    return prototype(_get_pointer(module.__pyx_capi__[name], signature))


RESIZE_RATIOS = (0.86, 0.69, 0.56)
MATCH_RATE_DEFAULT = 0.8
MATCH_RATE_SPECIAL = {"0050-00": 0.85, "0128-00": 0.85, "0211-00": 0.9, "1017-00": 0.85, "1017-02": 0.85}
BACKGROUND_MIN = np.array([208, 208, 208])
BACKGROUND_MAX = np.array([240, 240, 240])


class PythonRecognizer:
    """recognize_opponent_pokemon and recognize_opponent_team as plain Python,
    calling iterate and match_template through their C entries (ctypes)."""

    def __init__(self):
        import tamrio.repos
        import tamrio.utils
        self.iterate = _entry(tamrio.repos, "iterate",
                              ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object),
                              b"PyObject *(PyObject *)")
        self.match_template = _entry(tamrio.utils, "match_template",
                                     ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object, ctypes.py_object),
                                     b"double (PyObject *, PyObject *)")
        self.scored = 0  # templates scored since the last reset

    @staticmethod
    def trim(image, index):
        top = 236 + (90 + 12) * index
        return image[top:top + 90, 1240:1342]

    @staticmethod
    def is_background(region):
        band = region[3:region.shape[0] - 3, :]
        if band.shape[0] == 0:
            return False
        return bool(np.all(cv2.inRange(band, BACKGROUND_MIN, BACKGROUND_MAX) == 255))

    @staticmethod
    def name(key):
        file = key[max(key.rfind("/"), key.rfind("\\")) + 1:]
        dot = file.rfind(".")
        return file[:dot] if dot > 0 and file[:dot].strip(".") else file

    @staticmethod
    def to_id(name):
        national, form = name.rpartition("/")[2].partition(".")[0].split("-")
        return int(national), int(form)

    def pokemon(self, image, index):
        trimmed = self.trim(image, index)
        candidate, current_score = None, 0.0
        for category in samples.CATEGORIES:
            for key, template in self.iterate(PREFIX + category + "/"):
                name = self.name(key)
                self.scored += 1
                score = max(self.match_template(trimmed, cv2.resize(template, None, fx=r, fy=r))
                            for r in RESIZE_RATIOS)
                if score > MATCH_RATE_SPECIAL.get(name, MATCH_RATE_DEFAULT):
                    return self.to_id(name)
                if score > current_score:
                    current_score, candidate = score, name
        return self.to_id(candidate) if candidate else None

    def team(self, image, map_func=None):
        count = 6
        while count and self.is_background(self.trim(image, count - 1)):
            count -= 1
        return (map_func or map)(functools.partial(self.pokemon, image), range(count))
