"""Ally recognition against scripted scores (tests/ally_script.py).

Each case runs in a subprocess with stand-in tamrio.utils and tamrio.repos
whose match_template, is_selected_color and iterate log their calls and
answer chosen values, so the tests see exactly what the core scored, in
which order, and with which cleaned icon.
"""

import textwrap

import pytest

ALLY = "images/pokemon/ally/"


@pytest.fixture
def scene(run_python):
    def run(body):
        run_python("import ally_script as script\nfrom ally_script import *\n" + textwrap.dedent(body))
    return run


# --- The two passes -----------------------------------------------------------

# Templates walk in the order 0006-00, 0005-00, 0050-00, 0005-01, 0500-00.
@pytest.mark.parametrize("preferred, given, expected, scored", [
    # accepted above 0.5: only the preferred number's templates are scored
    ("[5]", dict(_0005_01=0.51, _0050_00=0.9), (5, 1), ["0005-00", "0005-01"]),
    # exactly 0.5 is not accepted; the full pass keeps it unless beaten
    ("[5]", dict(_0005_00=0.5, _0006_00=0.3), (5, 0), "full"),
    ("[5]", dict(_0005_00=0.5, _0006_00=0.5, _0050_00=0.5), (5, 0), "full"),
    ("[5]", dict(_0005_00=0.5, _0050_00=0.5000001), (50, 0), "full"),
    # the full pass has no threshold of its own
    ("[5]", dict(_0005_00=0.2, _0500_00=0.25), (500, 0), "full"),
    # several numbers: the best over all of them is what is accepted
    ("[6, 5]", dict(_0006_00=0.6, _0005_01=0.7), (5, 1), ["0006-00", "0005-00", "0005-01"]),
    # a number without templates adds nothing
    ("[9]", dict(_0050_00=0.3), (50, 0), "full"),
    ("None", dict(_0005_01=0.9), (5, 1), "full"),
])
def test_preferred_pass_accepts_only_above_one_half(scene, preferred, given, expected, scored):
    scene(f"""
        ally("0006-00", "0005-00", "0050-00", "0005-01", "0500-00")
        scores(**{given!r})
        assert command({preferred}) == {expected!r}
        everything = ["0006-00", "0005-00", "0050-00", "0005-01", "0500-00"]
        expected_scored = {scored!r}
        if expected_scored == "full":
            numbers = [n for n in ({preferred} or []) if n in (5, 6)]
            preferred_walk = [name for n in numbers for name in everything
                              if name.startswith("%04d-" % n)]
            expected_scored = preferred_walk + everything
        assert scored() == expected_scored, scored()
    """)


@pytest.mark.parametrize("values, expected", [
    ([0.8, 0.8, 0.3], (1, 0)),           # ties: the first in walking order
    ([0.3, 0.8, 0.8], (2, 0)),
    (["nan", 0.3, 0.2], (2, 0)),         # NaN never wins ...
    ([0.3, "nan", 0.2], (1, 0)),
    (["nan", "nan", "nan"], None),
    ([0.0, -1.0, "-inf"], None),         # nothing above 0.0
    ([0.0, 1e-300, 0.0], (2, 0)),
    (["inf", "inf", 2.0], (1, 0)),
    ([], None),                          # an empty repository
])
def test_full_pass_keeps_the_first_strictly_best(scene, values, expected):
    scene(f"""
        values = [float(v) for v in {values!r}]
        names = ["%04d-00" % (i + 1) for i in range(len(values))]
        ally(*names)
        SCORES.update(zip(names, values))
        assert command() == {expected!r}
        assert scored() == names
        assert selection() == {expected!r}
        assert prefixes() == [ALLY]
    """)


@pytest.mark.parametrize("preferred, expected", [
    ("None", []),
    ("[]", []),
    ("()", []),
    ("[5]", ["0005-"]),
    ("[7, 12345]", ["0007-", "12345-"]),
    ("[-3]", ["-003-"]),
    ("(True,)", ["0001-"]),
    ("np.array([5])", ["0005-"]),
    ("(n for n in [50, 500])", ["0050-", "0500-"]),
])
def test_preferred_numbers_are_formatted_by_the_host(scene, preferred, expected):
    scene(f"""
        ally("0005-00", "0050-00", "0500-00", "00050-00", "12345-00")
        command({preferred})
        assert prefixes() == [ALLY + p for p in {expected!r}] + [ALLY], prefixes()
    """)


def test_preferred_five_never_reaches_fifty_or_five_hundred(scene):
    scene("""
        ally("0050-00", "0500-00", "0005-00", "00050-00", "0005-01", "5-00")
        SCORES.update({"0005-01": 0.6, "0050-00": 0.99, "0500-00": 0.99, "00050-00": 0.99})
        assert command([5]) == (5, 1)
        assert scored() == ["0005-00", "0005-01"]
    """)


def test_preferred_ids_are_taken_lazily_and_bad_ones_fail_after_the_earlier(scene):
    scene("""
        ally("0005-00", "0006-00")
        SCORES["0005-00"] = 0.9

        def numbers(*items):
            for item in items:
                log.append(("number", item))
                yield item

        assert command(numbers(6, 5, 7)) == (5, 0)
        assert log[1:] == [("number", 6), ("iterate", ALLY + "0006-"), "0006-00",
                           ("number", 5), ("iterate", ALLY + "0005-"), "0005-00",
                           ("number", 7), ("iterate", ALLY + "0007-")], log

        for bad in ["x", 2.5]:
            try:
                format(bad, "04d")
            except ValueError as error:
                expected = str(error)
            try:
                command(numbers(5, bad, 6))
            except ValueError as error:
                assert str(error) == expected, error
            else:
                raise AssertionError("no error")
            assert scored() == ["0005-00"]
            assert ("number", 6) not in log

        def failing():
            yield 6
            raise LookupError("numbers ran out")
        try:
            command(failing())
        except LookupError as error:
            assert str(error) == "numbers ran out"
        else:
            raise AssertionError("no error")
        assert scored() == ["0006-00"]
    """)


def test_preferred_ids_without_a_truth_value_fail_at_the_truth_test(scene):
    scene("""
        ally("0005-00")
        for bad in [np.array([5, 6]), np.array([])]:
            try:
                bool(bad)
            except ValueError as error:
                expected = str(error)
            try:
                command(bad)
            except ValueError as error:
                assert str(error) == expected
            else:
                raise AssertionError("no error")
            assert scored() == [] and prefixes() == []
            assert log[0][0] == "selected"
    """)


# --- Failures of what the core calls --------------------------------------------

@pytest.mark.parametrize("setup, call, scored", [
    ("script.SELECTED = LookupError('scripted')", "command([1])", []),
    ("script.SELECTED = LookupError('scripted')", "selection()", []),
    ("SCORES['0002-00'] = LookupError('scripted')", "command([2])", ["0002-00"]),
    ("SCORES['0002-00'] = LookupError('scripted')", "selection()", ["0001-00", "0002-00"]),
    ("script.WALK = lambda prefix: raise_(LookupError('scripted'))", "command()", []),
    ("script.WALK = lambda prefix: walk_then_fail()", "selection()", ["0001-00"]),
])
def test_errors_of_the_callables_reach_the_caller(scene, setup, call, scored):
    scene(f"""
        def raise_(error):
            raise error

        def walk_then_fail():
            yield ALLY + "0001-00", "0001-00"
            raise LookupError("scripted")

        ally("0001-00", "0002-00", "0003-00")
        SCORES.update({{"0001-00": 0.9, "0003-00": 0.95}})
        {setup}
        try:
            {call}
        except LookupError as error:
            assert str(error) == "scripted"
        else:
            raise AssertionError("no error")
        assert scored() == {scored!r}, scored()
    """)


def test_match_template_gets_the_stored_template_first_and_the_cleaned_icon(scene):
    scene("""
        first = np.full((10, 20, 3), 7, np.uint8)
        second = np.zeros((5, 5), np.uint8)
        TEMPLATES.update({ALLY + "0001-00": first, ALLY + "0002-00": second})
        SCORES.update({id(first): 0.7, id(second): 0.8})
        assert command() == (2, 0)
        assert log[2] is first and log[3] is second
        for icon in icons:
            assert icon.dtype == np.uint8 and icon.shape == (10, 20, 3)
            assert (icon == 0).all()
    """)


@pytest.mark.parametrize("elements, outcome", [
    ('[("k",)]', "ValueError: need more than 1 value to unpack"),
    ('[()]', "ValueError: need more than 0 values to unpack"),
    ('[("k", "t", "x")]', "ValueError: too many values to unpack (expected 2)"),
    ('[iter(("k", "t", "x", "y"))]', "ValueError: too many values to unpack (expected 2)"),
    ('[(ALLY + "0001-00", "t"), 7]', "TypeError: 'int' object is not iterable"),
    ('[[ALLY + "0005-02", "t"]]', (5, 2)),
    ('[iter([ALLY + "0005-02", "t"])]', (5, 2)),
    # "at" unpacks to key "a" (a name without a dash) and template "t"
    ('["at"]', "ValueError: need more than 1 value to unpack"),
    ('[(ALLY + "0005", "t")]', "ValueError: need more than 1 value to unpack"),
    ('[(ALLY + "0005-00-01", "t")]', "ValueError: too many values to unpack (expected 2)"),
    ('[(ALLY + "0005-x1", "t")]', "ValueError: invalid literal for int() with base 10: 'x1'"),
    ('[(ALLY + "0012-03.png.bak", "t")]', (12, 3)),
    ('[("a.b/c/0012-03", "t")]', (12, 3)),
    ('[("0012-03", "t")]', (12, 3)),
    ('[(ALLY + " 12-1_0", "t")]', (12, 10)),
    # only the winner's key is converted
    ('[(ALLY + "bad", "low"), (ALLY + "0005-00", "t")]', (5, 0)),
])
def test_walk_elements_and_keys(scene, elements, outcome):
    scene(f"""
        SCORES.update({{"t": 0.7, "low": 0.1}})
        script.WALK = lambda prefix: iter({elements})
        outcome = {outcome!r}
        try:
            result = command()
        except Exception as error:
            result = f"{{type(error).__name__}}: {{error}}"
        assert result == outcome, result
    """)


# --- Background removal and crop ------------------------------------------------

def test_cleaned_icon_matches_an_independent_cleaning(scene):
    # Probes at and beyond every tolerance bound, on backgrounds in the middle
    # of the range and near both ends, in both selected states.
    scene("""
        def reference(region, color, selected):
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

        offsets = np.array([-56, -46, -45, -16, -15, -11, -10, 0, 10, 11, 15, 16, 20, 21, 55, 56])
        rng = np.random.default_rng(1)
        ally("0001-00")
        for color in [(120, 80, 40), (3, 3, 3), (0, 0, 0), (255, 255, 255), (250, 250, 250),
                      (5, 200, 250), (250, 8, 30), (30, 100, 40)]:
            for selected in (False, True):
                image = screen(background=color)
                region = image[162:228, 310:470]
                probes = rng.random(region.shape[:2]) < 0.05
                shifted = np.array(color) + rng.choice(offsets, size=region.shape)
                region[probes] = np.clip(shifted, 0, 255).astype(np.uint8)[probes]
                script.SELECTED = selected
                before = image.copy()
                command(image=image)
                expected = reference(image[162:228, 310:470], np.array(color), selected)
                assert np.array_equal(icons[0], expected), (color, selected)
                assert icons[0].dtype == np.uint8
                assert np.array_equal(image, before)
    """)


@pytest.mark.parametrize("color, selected", [
    ((3, 3, 3), False), ((0, 0, 0), False), ((250, 250, 250), False), ((255, 255, 255), False),
    ((9, 120, 250), False), ((30, 100, 44), True), ((210, 100, 250), True), ((0, 255, 0), True),
])
def test_background_near_either_end_is_still_removed(scene, color, selected):
    scene(f"""
        ally("0001-00")
        script.SELECTED = {selected}
        blob = tuple(255 - c for c in {color!r})
        for call in (command, selection):
            call(image=screen(background={color!r}, blob=blob))
            assert icons[0].shape == (10, 20, 3), icons[0].shape
            assert (icons[0] == blob).all()
    """)


def test_selected_state_picks_the_wider_tolerance(scene):
    # Blue 40 above, red 40 below and green 12 either side of the background
    # are background only for a selected slot.
    scene("""
        ally("0001-00")
        for selected, shape in [(False, (22, 160, 3)), (True, (10, 20, 3))]:
            image = screen()
            image[200, 310] = (160, 80, 40)
            image[201, 469] = (120, 92, 40)
            image[195, 400] = (120, 68, 0)
            script.SELECTED = selected
            command(image=image)
            assert log[0] == ("selected", (120, 80, 40))
            assert icons[0].shape == shape, icons[0].shape
    """)


def test_crop_is_the_foreground_box_or_empty(scene):
    scene("""
        ally("0001-00")
        image = screen()
        image[:] = BACKGROUND
        image[162 + 4, 310 + 7] = (1, 2, 3)
        command(image=image)
        assert icons[0].shape == (1, 1, 3) and icons[0].tolist() == [[[1, 2, 3]]]

        image[162 + 4, 310 + 7] = BACKGROUND
        assert command(image=image) is None
        assert icons[0].shape == (0, 0, 3) and icons[0].dtype == np.uint8

        # inside the box, background pixels are white in every channel
        image[170, 320] = image[180, 330] = (0, 0, 0)
        command(image=image)
        assert icons[0].shape == (11, 11, 3)
        assert (icons[0][1:-1] == 255).all() and (icons[0][0, 0] == 0).all()
    """)


# --- Screen geometry ------------------------------------------------------------

@pytest.mark.parametrize("screen_name, index, rows, sample, icon", [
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
def test_slot_geometry(scene, screen_name, index, rows, sample, icon):
    scene(f"""
        ally("0001-00")
        image = np.empty(({rows}, 1920, 3), np.uint8)
        image[:] = BACKGROUND
        top, bottom, left, right = {icon!r}
        # foreground all around the region, and its corners inside
        image[top - 1, left - 1:right + 1] = image[bottom:bottom + 1, left - 1:right + 1] = 0
        image[top - 1:bottom + 1, left - 1] = image[top - 1:bottom + 1, right] = 0
        image[top, left] = image[bottom - 1, right - 1] = image[top, right - 1] = 0
        image[{sample!r}] = (121, 81, 41)
        before = image.copy()
        {screen_name}(image=image, index={index})
        assert log[0] == ("selected", (121, 81, 41)), log[0]
        assert icons[0].shape == (bottom - top, right - left, 3), icons[0].shape
        assert np.array_equal(image, before)
    """)


@pytest.mark.parametrize("call", [
    "selection(image=image, index=10**30)",
    "selection(image=image, index=-10**30)",
    "selection(image=image, index=9)",
    "command(image=image, index=10**30)",
    "command(image=image, index=7)",
])
def test_sample_outside_the_screenshot_fails_with_the_array_librarys_error(scene, call):
    scene(f"""
        ally("0001-00")
        image = screen()
        try:
            {call}
        except IndexError as error:
            message = str(error)
        else:
            raise AssertionError("no error")
        assert scored() == [] and log == []
        # the same reading done by the array library itself
        index = {call.partition("index=")[2][:-1]}
        try:
            if "selection" in {call!r}:
                top = 147 + 116 * index
                image[top:top + 108, 155:805][10, 18]
            else:
                image[160 + 126 * index + 100, 90]
        except IndexError as error:
            assert str(error) == message, (message, str(error))
    """)


def test_no_references_are_leaked(scene):
    scene("""
        import gc
        import sys
        import tracemalloc

        low, high = np.zeros((4, 4, 3), np.uint8), np.ones((4, 4, 3), np.uint8)
        TEMPLATES.update({ALLY + "0005-00": high, ALLY + "0006-00": low})
        SCORES.update({id(high): 0.9, id(low): 0.2})
        image, preferred, bad = screen(), [5], [6, "x"]
        keys = list(TEMPLATES)

        def failing(call):
            try:
                call()
            except ValueError:
                pass

        calls = [lambda: command(preferred, image), lambda: command(None, image),
                 lambda: command([6], image), lambda: selection(image),
                 lambda: failing(lambda: command(bad, image)),
                 lambda: failing(lambda: command(np.array([5, 6]), image))]

        def run(times):
            for _ in range(times):
                for call in calls:
                    call()
            reset()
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
        assert counts() == held, (counts(), held)
        assert grown < 4096, grown
    """)


def test_screenshot_without_three_channels_fails_like_the_arithmetic_on_its_sample(scene):
    scene("""
        import cv2
        ally("0001-00")
        delta = np.array([10, 10, 10], np.uint8)
        for image in [np.zeros((1080, 1920, 4), np.uint8), np.zeros((1080, 1920, 2), np.uint8)]:
            try:
                image[260, 90] - delta
            except ValueError as error:
                expected = str(error)
            for call in (command, selection):
                try:
                    call(image=image)
                except ValueError as error:
                    assert str(error) == expected, (str(error), expected)
                else:
                    raise AssertionError("no error")
        # one channel: the sample is a scalar, and the bounds do not fit the image
        for call in (command, selection):
            try:
                call(image=np.zeros((1080, 1920), np.uint8))
            except cv2.error as error:
                assert "inRange" in str(error)
            else:
                raise AssertionError("no error")
            assert scored() == []
    """)
