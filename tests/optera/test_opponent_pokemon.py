"""recognize_opponent_pokemon against scripted scores (tests/support/scripted.py).

The stand-in tamrio.utils and tamrio.repos answer scripted scores and log
which prefixes each call asked for and which templates it scored at which
scale.
"""

import math
import sys

import numpy as np
import pytest

import scripted
from scripted import OPPONENT as P, screenshot

VM, MA, LE, NO, EV, NE = (P + c + "/" for c in (
    "very-major", "major", "legend", "normal", "evolving", "not-evolved"))
ALL_PREFIXES = [VM, MA, LE, NO, EV, NE]
NAN = math.nan
FAILS = LookupError("scripted failure")


def case(id, entries, result=None, *, error=None, prefixes=None, scored=None):
    return pytest.param(entries, result, error, prefixes, scored, id=id)


# entries: (key, score); a score is one number for all three scales, a list
# of three (0.86, 0.69, 0.56), FAILS for a LookupError, None for no image.
# scored: the keys scored, in order, each once per scale ([key, scale] for
# a single call).
CASES = [
    case("default rate: exactly 0.8 walks on", [(MA + "0001-00.png", 0.8), (NO + "0002-00.png", 0.805)],
         (2, 0), scored=[MA + "0001-00.png", NO + "0002-00.png"]),
    case("exactly 0.8 is still the best at the end", [(MA + "0001-00.png", 0.8), (NO + "0002-00.png", 0.5)],
         (1, 0), prefixes=ALL_PREFIXES),
    case("just above 0.8 stops at once", [(MA + "0001-00.png", 0.8000001), (NO + "0002-00.png", 0.99)],
         (1, 0), prefixes=[VM, MA], scored=[MA + "0001-00.png"]),
    case("0211-00 at 0.88 is not taken at once", [(MA + "0211-00.png", 0.88), (NO + "0002-00.png", 0.885)],
         (2, 0)),
    case("0211-00 at 0.88 can win at the end", [(MA + "0211-00.png", 0.88), (NO + "0002-00.png", 0.3)],
         (211, 0)),
    case("0211-00 above 0.9 stops", [(MA + "0211-00.png", 0.91), (NO + "0002-00.png", 0.99)], (211, 0)),
    case("0050-00 at 0.88 stops at once", [(MA + "0050-00.png", 0.88), (NO + "0002-00.png", 0.99)],
         (50, 0), scored=[MA + "0050-00.png"]),
    case("0050-00 at 0.84 walks on", [(MA + "0050-00.png", 0.84), (NO + "0002-00.png", 0.845)], (2, 0)),
    case("0128-00 at 0.84 walks on", [(MA + "0128-00.png", 0.84), (NO + "0002-00.png", 0.845)], (2, 0)),
    case("1017-00 at 0.82 walks on", [(MA + "1017-00.png", 0.82), (NO + "0002-00.png", 0.83)], (2, 0)),
    case("1017-02 at 0.82 walks on", [(MA + "1017-02.png", 0.82), (NO + "0002-00.png", 0.83)], (2, 0)),
    case("1017-01 has the default rate", [(MA + "1017-01.png", 0.82), (NO + "0002-00.png", 0.99)], (1017, 1)),
    case("0050-01 has the default rate", [(MA + "0050-01.png", 0.82), (NO + "0002-00.png", 0.99)], (50, 1)),
    case("rate by the name without its extension", [(MA + "0211-00.a.png", 0.85), (NO + "0002-00.png", 0.99)],
         (211, 0)),
    case("rate by the name after a backslash", [(MA + "x\\0211-00.png", 0.85), (NO + "0002-00.png", 0.86)],
         (2, 0)),
    case("a dot in a folder is no extension", [(MA + "v1.2/0211-00", 0.85), (NO + "0002-00.png", 0.86)],
         (2, 0)),
    case("category order beats dictionary order",
         [(NO + "0002-00.png", 0.99), (VM + "0001-00.png", 0.81)],
         (1, 0), prefixes=[VM], scored=[VM + "0001-00.png"]),
    case("every category in order when nothing stops the walk",
         [(NE + "0006-00", 0.1), (EV + "0005-00", 0.1), (NO + "0004-00", 0.1), (LE + "0003-00", 0.1),
          (MA + "0002-00", 0.1), (VM + "0001-00", 0.1)],
         (1, 0), prefixes=ALL_PREFIXES,
         scored=[VM + "0001-00", MA + "0002-00", LE + "0003-00", NO + "0004-00", EV + "0005-00",
                 NE + "0006-00"]),
    case("the best of three: 0.56 counts", [(MA + "0001-00", [0.1, 0.2, 0.9]), (NO + "0002-00", 0.99)],
         (1, 0), scored=[MA + "0001-00"]),
    case("the best of three: 0.69 counts", [(MA + "0001-00", [0.5, 0.7, 0.6]), (NO + "0002-00", 0.65)],
         (1, 0)),
    case("the best of three: 0.86 counts", [(MA + "0001-00", [0.7, 0.5, 0.6]), (NO + "0002-00", 0.65)],
         (1, 0)),
    case("all three scales even past the rate", [(MA + "0001-00", [0.95, 0.1, 0.1])], (1, 0),
         scored=[MA + "0001-00"]),
    case("ties keep the first", [(MA + "0001-00", 0.5), (MA + "0002-00", 0.5), (NO + "0003-00", 0.5)],
         (1, 0)),
    case("the first of the best scores at 0.3",
         [(MA + "0001-00", 0.2), (LE + "0002-00", 0.3), (NO + "0003-00", 0.3), (EV + "0004-00", 0.1)],
         (2, 0)),
    case("NaN never wins", [(MA + "0001-00", NAN), (NO + "0002-00", 0.1)], (2, 0)),
    case("NaN alone is no answer", [(MA + "0001-00", NAN)], None),
    case("NaN at the first scale makes the whole score NaN",
         [(MA + "0001-00", [NAN, 0.95, 0.95]), (NO + "0002-00", 0.1)], (2, 0)),
    case("NaN at a later scale is passed over", [(MA + "0001-00", [0.3, NAN, 0.2]), (NO + "0002-00", 0.25)],
         (1, 0)),
    case("nothing above 0.0", [(MA + "0001-00", 0.0), (NO + "0002-00", -0.5)], None),
    case("no template at all", [], None, prefixes=ALL_PREFIXES, scored=[]),
    case("keys outside the six folders are never scored",
         [(P + "other/0001-00.png", 0.99), (P + "majorx/0002-00.png", 0.99), (P + "0003-00.png", 0.99),
          ("images/pokemon/ally/0004-00.png", 0.99), (P + "Major/0005-00.png", 0.99),
          (LE + "0006-00.png", 0.1)],
         (6, 0), scored=[LE + "0006-00.png"]),
    case("only keys outside the six folders", [(P + "other/0001-00.png", 0.99)], None, scored=[]),
    case("an error in match_template reaches the caller",
         [(MA + "0001-00", 0.1), (MA + "0002-00", FAILS), (NO + "0003-00", 0.99)],
         error=["LookupError", "scripted failure"],
         scored=[MA + "0001-00", [MA + "0002-00", 0]]),
    case("an entry without an image fails in resize", [(MA + "0001-00", 0.1), (MA + "0002-00", None)],
         error=["error", "!ssize.empty()"]),
    case("an entry without an image after the answer is never reached",
         [(MA + "0001-00", 0.9), (MA + "0002-00", None)], (1, 0)),
    case("a bad name is harmless unless it is the answer",
         [(MA + "bad-name-x", 0.3), (NO + "0002-00", 0.5)], (2, 0)),
    case("a bad name as the answer", [(MA + "0002-00", 0.3), (NO + "bad-name-x", 0.5)],
         error=["ValueError", "too many values to unpack (expected 2)"]),
    case("a name that is no number as the answer", [(MA + "xx-00.png", 0.85)],
         error=["ValueError", "invalid literal for int() with base 10: 'xx'"]),
    case("an empty name is no answer", [(MA, 0.5)], None),
    case("a leading dot begins no extension", [(MA + ".png", 0.5)],
         error=["ValueError", "need more than 1 value to unpack"]),
    case("leading dots stay in the name", [(MA + "..0211-00.png", 0.5)],
         error=["ValueError", "need more than 1 value to unpack"]),
]


@scripted.table("entries, result, error, prefixes, scored", CASES)
def test_scripted_scores(world, entries, result, error, prefixes, scored):
    world.opponent(entries)
    image = screenshot()
    if error is None:
        assert world.optera.recognize_opponent_pokemon(image, 1) == result
    else:
        with pytest.raises(Exception) as caught:
            world.optera.recognize_opponent_pokemon(image, 1)
        assert type(caught.value).__name__ == error[0]
        assert error[1] in str(caught.value)
    if prefixes is not None:
        assert world.prefixes == prefixes
    if scored is not None:
        # A key stands for its three scores, at 0.86, 0.69 and 0.56 in that
        # order; [key, scale] for a single one.
        assert world.scored == [
            item for key in scored
            for item in ([tuple(key)] if isinstance(key, list) else [(key, scale) for scale in range(3)])]


@scripted.table()
def test_the_slot_goes_first_as_a_view_of_the_screenshot(world):
    optera = world.optera
    image = np.random.default_rng(0).integers(0, 256, (1080, 1920, 3), np.uint8)
    world.opponent([(P + "major/0001-00", 0.5)])
    seen = []
    world.scorer = lambda slot, scaled: seen.append((slot, scaled)) or 0.5
    for index, top in [(0, 236), (5, 746), (2, 440), (-1, 134)]:
        seen.clear()
        assert optera.recognize_opponent_pokemon(image, index) == (1, 0)
        assert [s.shape for _, s in seen] == [(86, 86, 3), (69, 69, 3), (56, 56, 3)]
        slots = {id(slot) for slot, _ in seen}
        assert len(slots) == 1, "the slot is cut once per call"
        slot = seen[0][0]
        assert slot.shape == (90, 102, 3)
        assert np.shares_memory(slot, image)
        assert np.array_equal(slot, image[top:top + 90, 1240:1342])
    # Host integers of any size: the screenshot's slicing decides.
    seen.clear()
    optera.recognize_opponent_pokemon(image, 10**30)
    assert seen[0][0].shape == (0, 102, 3)


@scripted.table()
def test_no_reference_is_kept_or_lost(world):
    optera = world.optera
    image = screenshot(220)
    image[236:734, 1240:1342] = 0
    scenarios = [
        [(P + "major/0001-00.png", 0.9)],                              # early stop
        [(P + "major/0001-00.png", 0.5), (P + "normal/0002-00", 0.3)],   # best at the end
        [(P + "major/0001-00", 0.5), (P + "major/0002-00", LookupError("x"))],
        [(P + "major/0001-00", 0.5), (P + "major/0002-00", None)],       # resize fails
        [(P + "major/bad-name-x", 0.9)],                               # to_id fails
        [(P + "major/0001-00", 0.5)],                                  # unpacking fails
    ]
    for entries in scenarios:
        world.opponent(entries)
        if entries is scenarios[-1]:
            world.extra = [(P + "major/0002-00", image, 3)]
        held = [image] + [v for v in world.templates.values() if v is not None]
        before = [sys.getrefcount(o) for o in held]
        for _ in range(50):
            for call in (lambda: optera.recognize_opponent_pokemon(image, 0),
                         lambda: list(optera.recognize_opponent_team(image))):
                try:
                    call()
                except Exception:  # noqa: BLE001 - only the counts matter here
                    pass
        world.forget()
        assert [sys.getrefcount(o) for o in held] == before, entries
