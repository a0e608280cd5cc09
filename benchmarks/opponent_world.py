"""What the opponent benchmarks share: a bundle of generated opponent
templates loaded by the real tamrio.repos, and the plain Python walk of
benchmarks/walks.py over the same C entries of tamrio.repos and tamrio.utils.

Run the benchmarks from a development environment (bash tools/run-tests sets
one up), e.g. .venv/bin/python -m benchmarks.bench_opponent.
"""

import ctypes

import cv2

import samples
from benchmarks import harness, walks

PREFIX = walks.OPPONENT_PREFIX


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
    """recognize_opponent_pokemon and recognize_opponent_team as the plain
    walk, calling iterate and match_template through their C entries
    (ctypes), and counting the templates it scores."""

    trim = staticmethod(walks.trim_opponent)
    name = staticmethod(walks.template_name)
    to_id = staticmethod(walks.to_id)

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

    def _counted(self, slot):
        def best_of_scales(template):
            self.scored += 1
            return walks.best_of_scales(self.match_template, slot, template)
        return best_of_scales

    def pokemon(self, image, index):
        return walks.walk_opponent(walks.opponent_walk_order(self.iterate), self._counted(self.trim(image, index)))

    def team(self, image, map_func=None):
        return (map_func or map)(lambda index: self.pokemon(image, index), range(walks.filled_count(image)))
