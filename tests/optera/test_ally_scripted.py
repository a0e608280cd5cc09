"""Ally recognition against scripted scores (tests/support/scripted.py).

The stand-in tamrio.utils and tamrio.repos log every call of
match_template, is_selected_color and iterate and answer chosen values, so
the tests see exactly what the core scored, in which order, and with which
cleaned icon.
"""

import gc
import math
import sys
import tracemalloc

import cv2
import numpy as np
import pytest

import scripted
from scripted import ALLY

BACKGROUND = (120, 80, 40)
BLOB = (0, 0, 0)
NAN = math.nan
INF = math.inf


def screen(rows=1080, columns=1920, background=BACKGROUND, blob=BLOB):
    """A screenshot of one colour with a 10 x 20 blob in slot 0's icon region
    of both screens (selection: rows 160-170, columns 650-670; command: rows
    180-190, columns 350-370)."""
    image = np.empty((rows, columns, 3), np.uint8)
    image[:] = background
    image[160:170, 650:670] = blob
    image[180:190, 350:370] = blob
    return image


def command(world, preferred_ids=None, image=None, index=0):
    """recognize_ally_pokemon_for_command, on a fresh log."""
    world.forget()
    return world.optera.recognize_ally_pokemon_for_command(
        screen() if image is None else image, index, preferred_ids)


def selection(world, image=None, index=0):
    """recognize_ally_pokemon_for_selection, on a fresh log."""
    world.forget()
    return world.optera.recognize_ally_pokemon_for_selection(
        screen() if image is None else image, index)


SCREENS = {"command": command, "selection": selection}


def icons(world):
    """The cleaned icons that match_template received, in order."""
    return [icon for _, icon in world.calls]


# --- The two passes -----------------------------------------------------------

WALKING_ORDER = ["0006-00", "0005-00", "0050-00", "0005-01", "0500-00"]


@scripted.table("preferred, given, expected, scored", [
    # accepted above 0.5: only the preferred number's templates are scored
    ([5], {"0005-01": 0.51, "0050-00": 0.9}, (5, 1), ["0005-00", "0005-01"]),
    # exactly 0.5 is not accepted; the full pass keeps it unless beaten
    ([5], {"0005-00": 0.5, "0006-00": 0.3}, (5, 0), "full"),
    ([5], {"0005-00": 0.5, "0006-00": 0.5, "0050-00": 0.5}, (5, 0), "full"),
    ([5], {"0005-00": 0.5, "0050-00": 0.5000001}, (50, 0), "full"),
    # the full pass has no threshold of its own
    ([5], {"0005-00": 0.2, "0500-00": 0.25}, (500, 0), "full"),
    # several numbers: the best over all of them is what is accepted
    ([6, 5], {"0006-00": 0.6, "0005-01": 0.7}, (5, 1), ["0006-00", "0005-00", "0005-01"]),
    # a number without templates adds nothing
    ([9], {"0050-00": 0.3}, (50, 0), "full"),
    (None, {"0005-01": 0.9}, (5, 1), "full"),
])
def test_preferred_pass_accepts_only_above_one_half(world, preferred, given, expected, scored):
    world.ally(*WALKING_ORDER)
    world.scores.update(given)
    assert command(world, preferred) == expected
    if scored == "full":
        numbers = [n for n in (preferred or []) if n in (5, 6)]
        preferred_walk = [name for n in numbers for name in WALKING_ORDER
                          if name.startswith("%04d-" % n)]
        scored = preferred_walk + WALKING_ORDER
    assert world.scored == scored


@scripted.table("values, expected", [
    ([0.8, 0.8, 0.3], (1, 0)),           # ties: the first in walking order
    ([0.3, 0.8, 0.8], (2, 0)),
    ([NAN, 0.3, 0.2], (2, 0)),           # NaN never wins ...
    ([0.3, NAN, 0.2], (1, 0)),
    ([NAN, NAN, NAN], None),
    ([0.0, -1.0, -INF], None),           # nothing above 0.0
    ([0.0, 1e-300, 0.0], (2, 0)),
    ([INF, INF, 2.0], (1, 0)),
    ([], None),                          # an empty repository
])
def test_full_pass_keeps_the_first_strictly_best(world, values, expected):
    names = ["%04d-00" % (i + 1) for i in range(len(values))]
    world.ally(*names)
    world.scores.update(zip(names, values))
    assert command(world) == expected
    assert world.scored == names
    assert selection(world) == expected
    assert world.prefixes == [ALLY]


@scripted.table("preferred, expected", [
    (None, []),
    ([], []),
    ((), []),
    ([5], ["0005-"]),
    ([7, 12345], ["0007-", "12345-"]),
    ([-3], ["-003-"]),
    ((True,), ["0001-"]),
    (np.array([5]), ["0005-"]),
    ((n for n in [50, 500]), ["0050-", "0500-"]),
])
def test_preferred_numbers_are_formatted_by_the_host(world, preferred, expected):
    world.ally("0005-00", "0050-00", "0500-00", "00050-00", "12345-00")
    command(world, preferred)
    assert world.prefixes == [ALLY + p for p in expected] + [ALLY]


@scripted.table()
def test_preferred_five_never_reaches_fifty_or_five_hundred(world):
    world.ally("0050-00", "0500-00", "0005-00", "00050-00", "0005-01", "5-00")
    world.scores.update({"0005-01": 0.6, "0050-00": 0.99, "0500-00": 0.99, "00050-00": 0.99})
    assert command(world, [5]) == (5, 1)
    assert world.scored == ["0005-00", "0005-01"]


@scripted.table()
def test_preferred_ids_are_taken_lazily_and_bad_ones_fail_after_the_earlier(world):
    world.ally("0005-00", "0006-00")
    world.scores["0005-00"] = 0.9

    def numbers(*items):
        for item in items:
            world.log.append(("number", item))
            yield item

    assert command(world, numbers(6, 5, 7)) == (5, 0)
    assert world.log[1:] == [
        ("number", 6), ("iterate", ALLY + "0006-"), ("score", "0006-00"),
        ("number", 5), ("iterate", ALLY + "0005-"), ("score", "0005-00"),
        ("number", 7), ("iterate", ALLY + "0007-")]

    for bad in ["x", 2.5]:
        with pytest.raises(ValueError) as expected:
            format(bad, "04d")
        with pytest.raises(ValueError) as caught:
            command(world, numbers(5, bad, 6))
        assert str(caught.value) == str(expected.value)
        assert world.scored == ["0005-00"]
        assert ("number", 6) not in world.log

    def failing():
        yield 6
        raise LookupError("numbers ran out")

    with pytest.raises(LookupError, match="numbers ran out"):
        command(world, failing())
    assert world.scored == ["0006-00"]


@scripted.table()
def test_preferred_ids_without_a_truth_value_fail_at_the_truth_test(world):
    world.ally("0005-00")
    for bad in [np.array([5, 6]), np.array([])]:
        with pytest.raises(ValueError) as expected:
            bool(bad)
        with pytest.raises(ValueError) as caught:
            command(world, bad)
        assert str(caught.value) == str(expected.value)
        assert world.scored == [] and world.prefixes == []
        assert world.log[0][0] == "selected"


# --- Failures of what the core calls --------------------------------------------

def selected_fails(world):
    world.selected = LookupError("scripted")


def second_template_fails(world):
    world.scores["0002-00"] = LookupError("scripted")


def walk_fails(world):
    def walk(prefix):
        raise LookupError("scripted")
    world.walk = walk


def walk_fails_after_one(world):
    def walk(prefix):
        yield ALLY + "0001-00", "0001-00"
        raise LookupError("scripted")
    world.walk = walk


@scripted.table("setup, call, scored", [
    pytest.param(selected_fails, lambda world: command(world, [1]), [], id="selected-command"),
    pytest.param(selected_fails, selection, [], id="selected-selection"),
    pytest.param(second_template_fails, lambda world: command(world, [2]), ["0002-00"],
                 id="score-command"),
    pytest.param(second_template_fails, selection, ["0001-00", "0002-00"], id="score-selection"),
    pytest.param(walk_fails, command, [], id="walk-command"),
    pytest.param(walk_fails_after_one, selection, ["0001-00"], id="walk-selection"),
])
def test_errors_of_the_callables_reach_the_caller(world, setup, call, scored):
    world.ally("0001-00", "0002-00", "0003-00")
    world.scores.update({"0001-00": 0.9, "0003-00": 0.95})
    setup(world)
    with pytest.raises(LookupError, match="^scripted$"):
        call(world)
    assert world.scored == scored


@scripted.table()
def test_match_template_gets_the_stored_template_first_and_the_cleaned_icon(world):
    first = np.full((10, 20, 3), 7, np.uint8)
    second = np.zeros((5, 5), np.uint8)
    world.templates.update({ALLY + "0001-00": first, ALLY + "0002-00": second})
    world.scores.update({"0001-00": 0.7, "0002-00": 0.8})
    assert command(world) == (2, 0)
    assert len(world.calls) == 2
    assert world.calls[0][0] is first and world.calls[1][0] is second
    for icon in icons(world):
        assert icon.dtype == np.uint8 and icon.shape == (10, 20, 3)
        assert (icon == 0).all()


@scripted.table("elements, outcome", [
    ([("k",)], "ValueError: need more than 1 value to unpack"),
    ([()], "ValueError: need more than 0 values to unpack"),
    ([("k", "t", "x")], "ValueError: too many values to unpack (expected 2)"),
    ([iter(("k", "t", "x", "y"))], "ValueError: too many values to unpack (expected 2)"),
    ([(ALLY + "0001-00", "t"), 7], "TypeError: 'int' object is not iterable"),
    ([[ALLY + "0005-02", "t"]], (5, 2)),
    ([iter([ALLY + "0005-02", "t"])], (5, 2)),
    # "at" unpacks to key "a" (a name without a dash) and template "t"
    (["at"], "ValueError: need more than 1 value to unpack"),
    ([(ALLY + "0005", "t")], "ValueError: need more than 1 value to unpack"),
    ([(ALLY + "0005-00-01", "t")], "ValueError: too many values to unpack (expected 2)"),
    ([(ALLY + "0005-x1", "t")], "ValueError: invalid literal for int() with base 10: 'x1'"),
    ([(ALLY + "0012-03.png.bak", "t")], (12, 3)),
    ([("a.b/c/0012-03", "t")], (12, 3)),
    ([("0012-03", "t")], (12, 3)),
    ([(ALLY + " 12-1_0", "t")], (12, 10)),
    # only the winner's key is converted
    ([(ALLY + "bad", "low"), (ALLY + "0005-00", "t")], (5, 0)),
])
def test_walk_elements_and_keys(world, elements, outcome):
    world.scores.update({"t": 0.7, "low": 0.1})
    world.walk = lambda prefix: iter(elements)
    try:
        result = command(world)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        result = f"{type(error).__name__}: {error}"
    assert result == outcome


# --- Background removal and crop ------------------------------------------------

def independent_cleaning(region, color, selected):
    lo, up = ((10, 15, 45), (55, 15, 10)) if selected else ((10, 10, 10), (20, 10, 10))
    c = color.astype(int)
    lower, upper = np.clip(c - lo, 0, 255), np.clip(c + up, 0, 255)
    background = np.all((region >= lower) & (region <= upper), axis=2)
    rows, columns = np.nonzero(~background)
    if rows.size == 0:
        return np.zeros((0, 0, 3), np.uint8)
    box = np.s_[rows.min():rows.max() + 1, columns.min():columns.max() + 1]
    crop = region[box].copy()
    crop[background[box]] = 255
    return crop


@scripted.table()
def test_cleaned_icon_matches_an_independent_cleaning(world):
    # Probes at and beyond every tolerance bound, on backgrounds in the middle
    # of the range and near both ends, in both selected states.
    offsets = np.array([-56, -46, -45, -16, -15, -11, -10, 0, 10, 11, 15, 16, 20, 21, 55, 56])
    rng = np.random.default_rng(1)
    world.ally("0001-00")
    for color in [(120, 80, 40), (3, 3, 3), (0, 0, 0), (255, 255, 255), (250, 250, 250),
                  (5, 200, 250), (250, 8, 30), (30, 100, 40)]:
        for selected in (False, True):
            image = screen(background=color)
            region = image[162:228, 310:470]
            probes = rng.random(region.shape[:2]) < 0.05
            shifted = np.array(color) + rng.choice(offsets, size=region.shape)
            region[probes] = np.clip(shifted, 0, 255).astype(np.uint8)[probes]
            world.selected = selected
            before = image.copy()
            command(world, image=image)
            expected = independent_cleaning(image[162:228, 310:470], np.array(color), selected)
            assert np.array_equal(icons(world)[0], expected), (color, selected)
            assert icons(world)[0].dtype == np.uint8
            assert np.array_equal(image, before)


@scripted.table("color, selected", [
    ((3, 3, 3), False), ((0, 0, 0), False), ((250, 250, 250), False), ((255, 255, 255), False),
    ((9, 120, 250), False), ((30, 100, 44), True), ((210, 100, 250), True), ((0, 255, 0), True),
])
def test_background_near_either_end_is_still_removed(world, color, selected):
    world.ally("0001-00")
    world.selected = selected
    blob = tuple(255 - c for c in color)
    for call in (command, selection):
        call(world, image=screen(background=color, blob=blob))
        assert icons(world)[0].shape == (10, 20, 3)
        assert (icons(world)[0] == blob).all()


@scripted.table()
def test_selected_state_picks_the_wider_tolerance(world):
    # Blue 40 above, red 40 below and green 12 either side of the background
    # are background only for a selected slot.
    world.ally("0001-00")
    for selected, shape in [(False, (22, 160, 3)), (True, (10, 20, 3))]:
        image = screen()
        image[200, 310] = (160, 80, 40)
        image[201, 469] = (120, 92, 40)
        image[195, 400] = (120, 68, 0)
        world.selected = selected
        command(world, image=image)
        assert world.log[0] == ("selected", (120, 80, 40))
        assert icons(world)[0].shape == shape


@scripted.table()
def test_crop_is_the_foreground_box_or_empty(world):
    world.ally("0001-00")
    image = screen()
    image[:] = BACKGROUND
    image[162 + 4, 310 + 7] = (1, 2, 3)
    command(world, image=image)
    assert icons(world)[0].shape == (1, 1, 3) and icons(world)[0].tolist() == [[[1, 2, 3]]]

    image[162 + 4, 310 + 7] = BACKGROUND
    assert command(world, image=image) is None
    assert icons(world)[0].shape == (0, 0, 3) and icons(world)[0].dtype == np.uint8

    # inside the box, background pixels are white in every channel
    image[170, 320] = image[180, 330] = (0, 0, 0)
    command(world, image=image)
    assert icons(world)[0].shape == (11, 11, 3)
    assert (icons(world)[0][1:-1] == 255).all() and (icons(world)[0][0, 0] == 0).all()


# --- Screen geometry ------------------------------------------------------------

@scripted.table("screen_name, index, rows, sample, icon", [
    # selection: sample at (157 + 116 i, 173), icon rows 150 + 116 i.. x columns 608..755
    ("selection", 0, 1080, (157, 173), (150, 212, 608, 755)),
    ("selection", 5, 1080, (737, 173), (730, 792, 608, 755)),
    ("selection", -1, 1080, (31 + 10, 173), (34, 96, 608, 755)),
    # only 27 rows of slot 5's icon region lie inside a 757-row screenshot
    ("selection", 5, 757, (737, 173), (730, 757, 608, 755)),
    # command: sample at (260 + 126 i, 90), icon rows 162 + 126 i.. x columns 310..470
    ("command", 0, 1080, (260, 90), (162, 228, 310, 470)),
    ("command", 1, 1080, (386, 90), (288, 354, 310, 470)),
    # negative rows count from the bottom edge
    ("command", -3, 1080, (1080 - 118, 90), (1080 - 216, 1080 - 150, 310, 470)),
])
def test_slot_geometry(world, screen_name, index, rows, sample, icon):
    world.ally("0001-00")
    image = np.empty((rows, 1920, 3), np.uint8)
    image[:] = BACKGROUND
    top, bottom, left, right = icon
    # foreground all around the region, and its corners inside
    image[top - 1, left - 1:right + 1] = image[bottom:bottom + 1, left - 1:right + 1] = 0
    image[top - 1:bottom + 1, left - 1] = image[top - 1:bottom + 1, right] = 0
    image[top, left] = image[bottom - 1, right - 1] = image[top, right - 1] = 0
    image[sample] = (121, 81, 41)
    before = image.copy()
    SCREENS[screen_name](world, image=image, index=index)
    assert world.log[0] == ("selected", (121, 81, 41))
    assert icons(world)[0].shape == (bottom - top, right - left, 3)
    assert np.array_equal(image, before)


@scripted.table("screen_name, index", [
    ("selection", 10**30),
    ("selection", -10**30),
    ("selection", 9),
    ("command", 10**30),
    ("command", 7),
])
def test_sample_outside_the_screenshot_fails_with_the_array_librarys_error(
        world, screen_name, index):
    world.ally("0001-00")
    image = screen()
    with pytest.raises(IndexError) as caught:
        SCREENS[screen_name](world, image=image, index=index)
    assert world.log == []
    # the same reading done by the array library itself
    with pytest.raises(IndexError) as expected:
        if screen_name == "selection":
            top = 147 + 116 * index
            image[top:top + 108, 155:805][10, 18]
        else:
            image[160 + 126 * index + 100, 90]
    assert str(caught.value) == str(expected.value)


@scripted.table()
def test_no_references_are_leaked(world):
    low, high = np.zeros((4, 4, 3), np.uint8), np.ones((4, 4, 3), np.uint8)
    world.templates.update({ALLY + "0005-00": high, ALLY + "0006-00": low})
    world.scores.update({"0005-00": 0.9, "0006-00": 0.2})
    image, preferred, bad = screen(), [5], [6, "x"]
    keys = list(world.templates)

    def failing(call):
        try:
            call()
        except ValueError:
            pass

    calls = [lambda: command(world, preferred, image), lambda: command(world, None, image),
             lambda: command(world, [6], image), lambda: selection(world, image),
             lambda: failing(lambda: command(world, bad, image)),
             lambda: failing(lambda: command(world, np.array([5, 6]), image))]

    def run(times):
        for _ in range(times):
            for call in calls:
                call()
        world.forget()
        gc.collect()

    def counts():
        return [sys.getrefcount(o) for o in (image, low, high, preferred, bad, *keys)]

    run(10)
    held = counts()
    tracemalloc.start()
    run(10)
    before = tracemalloc.get_traced_memory()[0]
    run(300)
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert counts() == held
    assert grown < 4096, grown


@scripted.table()
def test_screenshot_without_three_channels_fails_like_the_arithmetic_on_its_sample(world):
    world.ally("0001-00")
    delta = np.array([10, 10, 10], np.uint8)
    for image in [np.zeros((1080, 1920, 4), np.uint8), np.zeros((1080, 1920, 2), np.uint8)]:
        with pytest.raises(ValueError) as expected:
            image[260, 90] - delta
        for call in (command, selection):
            with pytest.raises(ValueError) as caught:
                call(world, image=image)
            assert str(caught.value) == str(expected.value)
    # one channel: the sample is a scalar, and the bounds do not fit the image
    for call in (command, selection):
        with pytest.raises(cv2.error, match="inRange"):
            call(world, image=np.zeros((1080, 1920), np.uint8))
        assert world.scored == []
