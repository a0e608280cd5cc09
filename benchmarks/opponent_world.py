"""What the opponent benchmarks share: a bundle of generated opponent
templates loaded by the real tamrio.repos, and a plain Python version of the
opponent recognisers over the same C entries of tamrio.repos and tamrio.utils.

Run the benchmarks from a development environment (bash tools/run-tests sets
one up), e.g. .venv/bin/python -m benchmarks.bench_opponent.
"""

import ctypes
import functools

import cv2

from benchmarks import harness
import samples

PREFIX = harness.OPPONENT_PREFIX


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


write_bundle = harness.write_bundle
load = harness.load_tamrio


# --- The same steps in plain Python ------------------------------------------

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _entry(module, name, prototype, signature):
    return prototype(_get_pointer(module.__pyx_capi__[name], signature))


class PythonRecognizer:
    """recognize_opponent_pokemon and recognize_opponent_team as plain Python,
    calling iterate and match_template through their C entries (ctypes)."""

    trim = staticmethod(harness.trim_opponent)
    is_background = staticmethod(harness.is_background)
    name = staticmethod(harness.template_name)
    to_id = staticmethod(harness.to_id)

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

    def pokemon(self, image, index):
        trimmed = self.trim(image, index)
        candidate, current_score = None, 0.0
        for category in samples.CATEGORIES:
            for key, template in self.iterate(PREFIX + category + "/"):
                name = self.name(key)
                self.scored += 1
                score = max(self.match_template(trimmed, cv2.resize(template, None, fx=r, fy=r))
                            for r in harness.RESIZE_RATIOS)
                if score > harness.MATCH_RATE_SPECIAL.get(name, harness.MATCH_RATE_DEFAULT):
                    return self.to_id(name)
                if score > current_score:
                    current_score, candidate = score, name
        return self.to_id(candidate) if candidate else None

    def team(self, image, map_func=None):
        return (map_func or map)(functools.partial(self.pokemon, image), range(harness.filled_count(image)))
