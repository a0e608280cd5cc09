"""match_template_above: the score where it lies above the floor, otherwise
the floor; held to match_template and to the numpy twin."""

import ctypes
import json
import math

import cv2
import numpy as np
import pytest

import realistic
import score_twin
from tamrio import utils

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

SIGNATURE = "double (PyObject *, PyObject *, double)"


def c_match_template_above():
    kind = ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object, ctypes.py_object, ctypes.c_double)
    return kind(_get_pointer(utils.__pyx_capi__["match_template_above"], SIGNATURE.encode()))


def random_image(shape, seed=0):
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, shape, dtype=np.uint8), (5, 5), 2)


def slot_of(team, scales, seed=0, damage=None, index=0):
    image, _ = realistic.opponent_screen(team, scales, seed=seed, damage=damage, art_seed=0)
    top = 236 + 102 * index
    return image[top:top + 90, 1240:1342]


def scaled(sid, ratio):
    return cv2.resize(realistic.sprite(sid), None, fx=ratio, fy=ratio)


def icon_of(sid, seed=0):
    image, _ = realistic.selection_screen([sid, None, None, None, None, None], seed=seed, art_seed=0)
    region = image[147 + 3:147 + 65, 155 + 453:155 + 600]
    colour = image[147 + 10, 155 + 18]
    lower, upper = colour - np.array([10, 10, 10], np.uint8), colour + np.array([20, 10, 10], np.uint8)
    foreground = cv2.bitwise_not(cv2.inRange(region, lower, upper))
    rows, cols = np.nonzero(foreground)
    crop = region[rows.min():rows.max() + 1, cols.min():cols.max() + 1].copy()
    crop[foreground[rows.min():rows.max() + 1, cols.min():cols.max() + 1] == 0] = 255
    return crop


SLOT = slot_of([(25, 0), (6, 0)], [0.69, 0.86])
DAMAGED_SLOT = slot_of([(503, 0)], [0.56], seed=3, damage=realistic.damaged(3))
ICON = icon_of((25, 0))

# (first, second) as the walks and users pass them: the right sprite
# (closer look included), wrong ones at every ratio, ally templates against
# a cleaned icon, and the other shapes a search takes.
CASES = {
    "right sprite": (SLOT, scaled((25, 0), 0.69)),
    "right sprite, damaged": (DAMAGED_SLOT, scaled((503, 0), 0.56)),
    "wrong sprite, 0.86": (SLOT, scaled((6, 0), 0.86)),
    "wrong sprite, 0.69": (SLOT, scaled((150, 0), 0.69)),
    "wrong sprite, 0.56": (DAMAGED_SLOT, scaled((9, 0), 0.56)),
    "sprite first": (scaled((25, 0), 0.56), SLOT),
    "right ally template": (realistic.ally_template((25, 0)), ICON),
    "wrong ally template": (realistic.ally_template((4, 0)), ICON),
    "colour": (random_image((24, 30, 3)), random_image((17, 21, 3), 1)),
    "grey against colour": (random_image((24, 30)), random_image((18, 21, 3), 2)),
    "not nesting": (random_image((57, 60, 3), 3), random_image((55, 90, 3), 4)),
    "both sprites": (scaled((25, 0), 0.69), scaled((6, 0), 0.56)),
    "same image": (SLOT, SLOT),
}


def floors_around(score):
    """Floors just below, at and just above a score, and some fixed ones."""
    near = [score - 0.05, score - 1e-6, np.nextafter(score, -2.0), score, np.nextafter(score, 2.0),
            score + 1e-6, score + 0.05]
    return near + [-math.inf, -1.5, 0.0, 0.2999999, 0.3, 0.8, 1.0, 2.0, math.inf, math.nan]


@pytest.mark.parametrize("name", CASES)
def test_the_score_above_the_floor_and_nothing_above_it_below(name):
    first, second = CASES[name]
    score = utils.match_template(first, second)
    twin = score_twin.score(first, second)
    assert score == pytest.approx(twin, abs=1e-4)
    for floor in floors_around(score) + floors_around(twin):
        got = utils.match_template_above(first, second, floor)
        if math.isnan(floor) or score > floor:
            assert got == score, floor
        else:
            # Not above the floor, whichever bound showed it: so the bound
            # is not below the score, nor below the twin's.
            assert got == min(floor, 1.0) and twin <= floor + 1e-4, floor


def test_a_walks_floors_give_its_scores_exactly():
    # The opponent walk's templates at their ratios, each with the floors of
    # a walk that has met a best just under and just over its score.
    for sid in realistic.species_set(40)[:40]:
        for ratio in (0.86, 0.69, 0.56):
            template = scaled(sid, ratio)
            score = utils.match_template(DAMAGED_SLOT, template)
            for floor in (score - 1e-9, score, score + 1e-9, 0.0, 0.5):
                got = utils.match_template_above(DAMAGED_SLOT, template, floor)
                assert got == (score if score > floor else floor), (sid, ratio, floor)


def test_the_c_entry_is_the_method():
    entry = c_match_template_above()
    first, second = CASES["wrong sprite, 0.86"]
    for floor in (-math.inf, 0.0, 0.5):
        assert entry(first, second, floor) == utils.match_template_above(first, second, floor)
    # Failure through the C pointer: -1.0 with the exception pending, which
    # ctypes' Python function type raises.
    with pytest.raises(TypeError, match=r"match_template_above\(\) argument 2 must be an array"):
        entry(first, "not an image", 0.0)


@pytest.mark.parametrize("args, error, text", [
    ((SLOT, SLOT), TypeError, r"match_template_above\(\) takes exactly 3 arguments \(2 given\)"),
    ((SLOT, SLOT, "0.5"), TypeError, "must be real number, not str"),
    ((SLOT, np.zeros((4, 4), np.int32), 0.5), TypeError, "argument 2 must hold 8-bit unsigned samples"),
])
def test_bad_calls(args, error, text):
    with pytest.raises(error, match=text):
        utils.match_template_above(*args)


PATHS_PROBE = """
import json, math
import numpy as np, cv2
import realistic
from tamrio import utils
image, _ = realistic.opponent_screen([(25, 0), (6, 0)], [0.69, 0.86], seed=0, art_seed=0)
slot = image[236:326, 1240:1342]
template = realistic.ally_template((25, 0))
out = []
for sid in realistic.species_set(12)[:12]:
    for ratio in (0.86, 0.56):
        sprite = cv2.resize(realistic.sprite(sid), None, fx=ratio, fy=ratio)
        out += [utils.match_template_above(slot, sprite, floor) for floor in (0.0, 0.1, 0.3)]
    other = realistic.ally_template(sid)
    out += [utils.match_template_above(other, template, floor) for floor in (0.0, 0.2, 0.6)]
print(json.dumps([utils._KERNEL, utils._PATH, out]))
"""


def test_every_kernel_and_path_gives_the_same_answers(run_python):
    import os
    answers = []
    for kernel in ("scalar", "auto"):
        for path in ("direct", "spectral", "auto"):
            env = dict(os.environ, TAMRIO_UTILS_KERNEL=kernel, TAMRIO_UTILS_PATH=path)
            chosen_kernel, chosen_path, out = json.loads(run_python(PATHS_PROBE, env=env).stdout)
            answers.append(out)
    assert all(out == answers[0] for out in answers)
