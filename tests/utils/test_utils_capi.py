"""tamrio.utils through its export table, as a C caller sees it, and its highlight test."""

import ctypes
import itertools
import sys

import cv2
import numpy as np
import pytest

from tamrio import utils

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

ENTRIES = [
    ("_SELECTED_LOWER", "PyObject *"),
    ("_SELECTED_UPPER", "PyObject *"),
    ("is_selected_color", "int (PyObject *)"),
    ("match_template", "double (PyObject *, PyObject *)"),
    ("match_template_above", "double (PyObject *, PyObject *, double)"),
]


def pointer(name):
    signature = dict(ENTRIES)[name]
    return _get_pointer(utils.__pyx_capi__[name], signature.encode())


def c_match_template():
    kind = ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object, ctypes.py_object)
    return kind(pointer("match_template"))


def c_is_selected_color():
    kind = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)
    return kind(pointer("is_selected_color"))


def test_export_table_names_order_and_signatures():
    table = utils.__pyx_capi__
    assert list(table) == [name for name, _ in ENTRIES]
    for name, signature in ENTRIES:
        assert type(table[name]).__name__ == "PyCapsule"
        assert f'"{signature}"' in repr(table[name])
        assert pointer(name)


@pytest.mark.parametrize("name, values", [("_SELECTED_LOWER", [0, 140, 170]),
                                          ("_SELECTED_UPPER", [110, 240, 255])])
def test_bound_slots_hold_the_module_arrays(name, values):
    slot = ctypes.c_void_p.from_address(pointer(name)).value
    array = ctypes.cast(slot, ctypes.py_object).value
    assert array is getattr(utils, name)
    assert array.dtype == np.uint8 and array.tolist() == values
    # Read-only, so the exported bounds cannot drift from the test's own.
    with pytest.raises(ValueError):
        array[0] = 1


def test_match_template_through_the_c_pointer():
    # A smooth image: a cut of noise would differ from its source at its
    # rim, where colour is averaged with the cut's own edge pixels.
    rng = np.random.default_rng(1)
    image = cv2.GaussianBlur(rng.integers(0, 256, (50, 60, 3), dtype=np.uint8), (9, 9), 3)
    template = image[4:40, 6:50]
    match = c_match_template()
    assert match(image, template) == utils.match_template(image, template)
    assert match(template, image) > 0.99


@pytest.mark.parametrize("call", ["c", "python"])
@pytest.mark.parametrize("first, second, error, text", [
    ("text", np.zeros((4, 4), np.uint8), TypeError,
     "match_template() argument 1 must be an array of 8-bit unsigned samples, not str"),
    (np.zeros((4, 4), np.uint8), None, TypeError,
     "match_template() argument 2 must be an array of 8-bit unsigned samples, not NoneType"),
    (np.zeros((4, 4), np.float32), np.zeros((4, 4), np.uint8), TypeError,
     "match_template() argument 1 must hold 8-bit unsigned samples (format 'B'), not format 'f'"),
    (np.zeros((4, 4), np.uint8), np.zeros((4, 4), np.int8), TypeError,
     "match_template() argument 2 must hold 8-bit unsigned samples (format 'B'), not format 'b'"),
    (np.zeros((4, 4), np.uint8), np.zeros((4, 4), bool), TypeError,
     "match_template() argument 2 must hold 8-bit unsigned samples (format 'B'), not format '?'"),
    (np.zeros(4, np.uint8), np.zeros((4, 4), np.uint8), ValueError,
     "match_template() argument 1 must be a 2-D or 3-D image, not 1-D"),
    (np.zeros((4, 4), np.uint8), np.zeros((1, 4, 4, 3), np.uint8), ValueError,
     "match_template() argument 2 must be a 2-D or 3-D image, not 4-D"),
    (np.zeros((4, 4, 2), np.uint8), np.zeros((4, 4), np.uint8), ValueError,
     "match_template() argument 1 must have 1, 3 or 4 channels, not 2"),
    (np.zeros((4, 4), np.uint8), np.zeros((0, 0, 5), np.uint8), ValueError,
     "match_template() argument 2 must have 1, 3 or 4 channels, not 5"),
])
def test_match_template_refuses_bad_images(call, first, second, error, text):
    match = c_match_template() if call == "c" else utils.match_template
    with pytest.raises(error) as caught:
        match(first, second)
    assert str(caught.value) == text


@pytest.mark.parametrize("call, error, text", [
    (lambda: utils.match_template(np.zeros((2, 2), np.uint8)), TypeError,
     "match_template() takes exactly 2 arguments (1 given)"),
    (lambda: utils.is_selected_color(), TypeError,
     "is_selected_color() takes exactly 1 argument (0 given)"),
    (lambda: utils.is_selected_color(color=np.zeros(3, np.uint8)), TypeError,
     "tamrio.utils.is_selected_color() takes no keyword arguments"),
    (lambda: utils.is_selected_color([30, 190, 235]), TypeError,
     "is_selected_color() argument 1 must be an array of 8-bit unsigned samples, not list"),
    (lambda: utils.is_selected_color(np.array([30, 190, 235], np.uint16)), TypeError,
     "is_selected_color() argument 1 must hold 8-bit unsigned samples (format 'B'), not format 'H'"),
    (lambda: utils.is_selected_color(np.zeros(4, np.uint8)), ValueError,
     "is_selected_color() argument 1 must hold exactly 3 channel values, not 4"),
    (lambda: c_is_selected_color()(np.zeros(2, np.uint8)), ValueError,
     "is_selected_color() argument 1 must hold exactly 3 channel values, not 2"),
])
def test_bad_calls(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == text


def _damaged(colour):
    """The colour after every mix of the damage a capture may add: a shift of
    up to 12 per channel, noise of up to 10 either way, limited range."""
    colour = np.array(colour, float)
    for limited, shift, noise in itertools.product(
            (False, True), itertools.product((-12, 0, 12), repeat=3), (-10, 0, 10)):
        value = 16 + colour * 219 / 255 if limited else colour
        yield np.clip(np.round(value + np.array(shift) + noise), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("colour, selected", [
    ((30, 190, 235), True),   # the selection highlight
    ((96, 64, 48), False),    # a slot of the selection screen
    ((112, 80, 56), False),   # a slot of the command screen
])
def test_is_selected_color_under_damage(colour, selected):
    python, c = utils.is_selected_color, c_is_selected_color()
    for sample in _damaged(colour):
        assert python(sample) is selected, sample
        assert c(sample) == int(selected), sample


def test_is_selected_color_bounds_are_inclusive_and_any_layout():
    lower, upper = utils._SELECTED_LOWER, utils._SELECTED_UPPER
    assert utils.is_selected_color(lower.copy()) and utils.is_selected_color(upper.copy())
    for channel in range(3):
        for bound, step in ((lower, -1), (upper, 1)):
            sample = bound.astype(int).copy()
            sample[channel] += step
            if 0 <= sample[channel] <= 255:
                assert not utils.is_selected_color(sample.astype(np.uint8)), sample
    # A pixel of a screenshot: a strided view, and a 1 x 1 x 3 cut.
    screen = np.zeros((4, 4, 3), np.uint8)
    screen[2, 1] = (30, 190, 235)
    assert utils.is_selected_color(screen[2, 1]) and utils.is_selected_color(screen[2:3, 1:2])
    assert utils.is_selected_color(screen[2, 1, ::-1][::-1])
    assert not utils.is_selected_color(screen[0, 0])


def test_no_references_leak():
    image = np.zeros((20, 20, 3), np.uint8)
    image[5:9, 5:15] = 200
    template = image[2:12, 2:18].copy()
    sample = np.array([30, 190, 235], np.uint8)
    match, selected = c_match_template(), c_is_selected_color()
    before = sys.getrefcount(image), sys.getrefcount(template), sys.getrefcount(sample)
    for _ in range(200):
        utils.match_template(image, template)
        match(template, image)
        utils.is_selected_color(sample)
        selected(sample)
        with pytest.raises(TypeError):
            utils.match_template(image, template.astype(np.float32))
    assert (sys.getrefcount(image), sys.getrefcount(template), sys.getrefcount(sample)) == before
