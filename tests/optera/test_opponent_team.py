"""recognize_opponent_team: the empty-slot scan, the slot geometry it relies
on, and how the per-slot recognitions are handed to the mapping callable.

Everything runs over the scripted stand-ins of tests/support/scripted.py.
"""

import functools
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import scripted
from scripted import OPPONENT as P, screenshot


def edit(rows, columns, value, channel=None):
    return [rows[0], rows[1], columns[0], columns[1], channel, value]


SLOT5_ROWS = (746, 836)
SLOT_COLUMNS = (1240, 1342)
BAND_ROWS = (749, 833)


def pixel(row, column, value, channel=0):
    return edit((row, row + 1), (column, column + 1), value, channel)


# Slots 0 to 4 are black (filled) and everything else is (220, 220, 220);
# each case edits the screenshot, and the team's count tells whether slot 5
# was taken for background (5) or not (6).
BACKGROUND_CASES = [
    pytest.param(1080, [], 5, id="uniform 220"),
    pytest.param(1080, [edit(BAND_ROWS, SLOT_COLUMNS, 208)], 5, id="208 is inside"),
    pytest.param(1080, [edit(BAND_ROWS, SLOT_COLUMNS, 240)], 5, id="240 is inside"),
    pytest.param(1080, [edit(BAND_ROWS, SLOT_COLUMNS, 208, 0), edit(BAND_ROWS, SLOT_COLUMNS, 240, 2)], 5,
                 id="208 and 240 in different channels"),
    pytest.param(1080, [pixel(790, 1290, 207, 0)], 6, id="one 207 in blue"),
    pytest.param(1080, [pixel(790, 1290, 241, 1)], 6, id="one 241 in green"),
    pytest.param(1080, [pixel(790, 1290, 207, 2)], 6, id="one 207 in red"),
    pytest.param(1080, [edit(SLOT5_ROWS, SLOT_COLUMNS, 0)], 6, id="black slot"),
    pytest.param(1080, [edit((746, 749), SLOT_COLUMNS, 0), edit((833, 836), SLOT_COLUMNS, 255)], 5,
                 id="3-row borders ignored"),
    pytest.param(1080, [pixel(749, 1290, 0)], 6, id="first band row counts"),
    pytest.param(1080, [pixel(832, 1290, 0)], 6, id="last band row counts"),
    pytest.param(1080, [pixel(790, 1240, 0)], 6, id="first column counts"),
    pytest.param(1080, [pixel(790, 1341, 0)], 6, id="last column counts"),
    pytest.param(1080, [edit((740, 746), (0, 1920), 0), edit((836, 842), (0, 1920), 0),
                        edit(SLOT5_ROWS, (1230, 1240), 0), edit(SLOT5_ROWS, (1342, 1350), 0)], 5,
                 id="outside the slot ignored"),
    # Too short a screenshot: what is left of slot 5 has no band to judge,
    # so the slot is kept for recognition.
    pytest.param(753, [], 5, id="7 rows of slot 5: one band row"),
    pytest.param(752, [], 6, id="6 rows of slot 5: no band"),
    pytest.param(700, [], 6, id="no row of slot 5"),
]

@scripted.table("rows, edits, count", BACKGROUND_CASES)
def test_background_of_slot_5(world, rows, edits, count):
    image = screenshot(220, rows=rows)
    image[236:734, 1240:1342] = 0
    for r0, r1, c0, c1, channel, value in edits:
        if channel is None:
            image[r0:r1, c0:c1] = value
        else:
            image[r0:r1, c0:c1, channel] = value
    handed = world.optera.recognize_opponent_team(image, lambda f, slots: slots)
    assert len(handed) == count


class Counted(np.ndarray):
    # Logs the row bounds of every cut of the screenshot's slots.
    cuts = []

    def __getitem__(self, key):
        if isinstance(key, tuple) and key[1] == slice(1240, 1342):
            Counted.cuts.append((key[0].start, key[0].stop))
        return super().__getitem__(key)


def filled_screen(filled):
    """Slot k of filled shows 10 (k + 1) everywhere; the rest is empty panel."""
    image = screenshot(220)
    for slot in filled:
        top = 236 + 102 * slot
        image[top:top + 90, 1240:1342] = 10 * (slot + 1)
    return image.view(Counted)


@scripted.table()
def test_the_scan_and_what_the_mapping_callable_gets(world):
    optera = world.optera
    # Slot k shows template k + 1; an empty slot matches nothing.
    world.opponent([(P + "normal/%04d-00" % (k + 1), 0.0) for k in range(6)])
    world.scorer = lambda slot, scaled: (
        0.9 if slot[45, 50, 0] == 10 * int(scaled[0, 0, 0]) else 0.0)

    tops = [236 + 102 * k for k in range(6)]
    handed = []

    def keep(f, slots):
        handed.append((f, slots))
        return "whatever map_ answers"

    for filled, count, scanned in [
        ([], 0, [5, 4, 3, 2, 1, 0]),
        ([0, 1, 2, 3], 4, [5, 4, 3]),
        ([0, 1, 3, 4, 5], 6, [5]),
        ([5], 6, [5]),
    ]:
        image = filled_screen(filled)
        Counted.cuts.clear()
        world.forget()
        handed.clear()
        assert optera.recognize_opponent_team(image, keep) == "whatever map_ answers"
        assert Counted.cuts == [(tops[k], tops[k] + 90) for k in scanned], (filled, Counted.cuts)
        assert world.calls == [], "the scan recognises nothing"
        [(f, slots)] = handed
        assert slots == range(count) and type(slots) is range
        assert isinstance(f, functools.partial)
        assert f.func is optera.recognize_opponent_pokemon
        assert f.args[0] is image and len(f.args) == 1 and not f.keywords
        expected = [(k + 1, 0) if k in filled else None for k in range(count)]
        assert [f(k) for k in slots] == expected

        for false in (None, False, 0, [], ()):
            result = optera.recognize_opponent_team(image, false)
            assert type(result) is map
            assert list(result) == expected
        assert list(optera.recognize_opponent_team(image)) == expected
        assert list(optera.recognize_opponent_team(image, map_func=None)) == expected

    # The partial calls the public name as it stands at this call.
    original = optera.recognize_opponent_pokemon
    optera.recognize_opponent_pokemon = lambda image, i: ("rebound", i)
    try:
        assert list(optera.recognize_opponent_team(filled_screen([0, 1]))) == [
            ("rebound", 0), ("rebound", 1)]
    finally:
        optera.recognize_opponent_pokemon = original

    # A mapping callable may run the slots on threads; its answer is passed on.
    with ThreadPoolExecutor(3) as pool:
        assert list(optera.recognize_opponent_team(filled_screen([0, 1, 2]), pool.map)) == [
            (1, 0), (2, 0), (3, 0)]


@scripted.table()
def test_default_map_is_lazy_and_fails_at_the_failing_slot(world):
    image = screenshot(220)
    image[236:734, 1240:1342] = 0   # slots 0 to 4 filled
    world.opponent([(P + "major/0007-00", 0.0)])
    rows = []

    def scorer(slot, scaled):
        top = slot.__array_interface__["data"][0] - image.__array_interface__["data"][0]
        row = top // image.strides[0]
        rows.append(row)
        if row == 236 + 102 * 2:
            raise LookupError("slot 2 fails")
        return 0.5
    world.scorer = scorer

    result = world.optera.recognize_opponent_team(image)
    assert rows == [], "nothing recognised before the iterator is advanced"
    assert next(result) == (7, 0)
    assert rows == [236] * 3
    assert next(result) == (7, 0)
    with pytest.raises(LookupError, match="slot 2 fails"):
        next(result)


@scripted.table("image, error", [
    pytest.param(lambda: None, "TypeError", id="None"),
    # two channels: cv2 refuses the bounds
    pytest.param(lambda: screenshot(220)[:, :, :2], "error", id="two channels"),
    pytest.param(lambda: np.full((1080, 1920, 4), 220, np.uint8), "error", id="four channels"),
    # slots of no column: cv2 refuses an empty band
    pytest.param(lambda: screenshot(220, columns=1000), "error", id="narrow"),
])
def test_scan_errors_come_before_the_mapping_callable(world, image, error):
    called = []
    with pytest.raises(Exception) as caught:
        world.optera.recognize_opponent_team(image(), lambda f, slots: called.append(slots))
    assert type(caught.value).__name__ == error
    assert called == []
