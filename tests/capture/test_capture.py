"""tamrio.capture.normalize on generated captures: the game picture found
inside bars, limited-range levels told and expanded, a full-range 1080p
screenshot left alone; and the checks of normalize and tamrio._capture."""

import functools

import numpy as np
import pytest

import bundles
import samples
from leaks import quietly, traced_growth
from tamrio import _capture, capture

SPECIES = samples.species_set(30, 4)
TEAM = SPECIES[:6]
SIZE = (1920, 1080)
FULL = (0, 0, 1920, 1080)

LIMITED = samples.Damage(limited_range=True)
NOISE = samples.Damage(noise_sigma=3.0)
LIMITED_NOISE = samples.Damage(noise_sigma=3.0, limited_range=True)


@functools.cache
def _screen(kind, seed):
    if kind == "selection":
        image = samples.selection_screen(TEAM, selected=2, seed=seed)[0]
    elif kind == "command":
        image = samples.command_screen(TEAM, selected=1, seed=seed)[0]
    else:
        image = samples.opponent_screen(TEAM[:4], seed=seed)[0]
    image.setflags(write=False)
    return image


def screen(kind="selection", seed=1):
    """A clean 1080p screen of one kind, one array per (kind, seed)."""
    return _screen(kind, seed).copy()


def mean_difference(a, b):
    return float(np.abs(a.astype(np.int16) - b).mean())


# ---------------------------------------------------------------------------
# Full-range 1080p screenshots

@pytest.mark.parametrize("kind", ("selection", "command", "opponent"))
@pytest.mark.parametrize("damage", (None, NOISE, samples.DAMAGED, samples.Damage(jpeg_quality=60)),
                         ids=("clean", "noise", "noise and JPEG", "JPEG 60"))
def test_a_full_range_1080p_screenshot_comes_back_as_it_is(kind, damage):
    image = samples.damage_image(screen(kind), damage)
    before = image.copy()
    normalized, report = capture.normalize(image)
    assert normalized is image
    assert report == capture.Normalization(SIZE, FULL, (1.0, 1.0), False, True)
    assert np.array_equal(image, before)


# ---------------------------------------------------------------------------
# Captures: (picture size, frame size, picture at, damage) -> crop, expanded,
# and how far the result may stray from the original screen on average.

CAPTURES = {
    "1280 x 720": ((1280, 720), None, None, None, (0, 0, 1280, 720), False, 1.5),
    "2560 x 1440": ((2560, 1440), None, None, None, (0, 0, 2560, 1440), False, 0.7),
    "3840 x 2160": ((3840, 2160), None, None, None, (0, 0, 3840, 2160), False, 0.5),
    "letterbox": (SIZE, (1920, 1200), None, None, (0, 60, 1920, 1080), False, 0.0),
    "pillarbox": (SIZE, (2560, 1080), None, None, (320, 0, 1920, 1080), False, 0.0),
    "bars all round": ((1280, 720), SIZE, None, None, (320, 180, 1280, 720), False, 1.5),
    "window border off centre": (SIZE, (1923, 1085), (1, 2), None, (1, 2, 1920, 1080), False, 0.0),
    "noisy bars": (SIZE, (2560, 1080), None, NOISE, (320, 0, 1920, 1080), False, 2.5),
    "JPEG bars": (SIZE, (2560, 1080), None, samples.DAMAGED, (320, 0, 1920, 1080), False, 3.5),
    "JPEG letterbox": (SIZE, (1920, 1440), None, samples.DAMAGED, (0, 180, 1920, 1080), False, 3.5),
    "limited range": (SIZE, None, None, LIMITED, FULL, True, 0.3),
    "limited, letterbox": (SIZE, (1920, 1200), None, LIMITED, (0, 60, 1920, 1080), True, 0.3),
    "limited, noise": (SIZE, None, None, LIMITED_NOISE, FULL, True, 3.0),
    "limited, 1280 x 720": ((1280, 720), None, None, LIMITED, (0, 0, 1280, 720), True, 1.6),
    "limited, 3840 x 2160": ((3840, 2160), None, None, LIMITED, (0, 0, 3840, 2160), True, 0.6),
}


@pytest.mark.parametrize("name", CAPTURES)
@pytest.mark.parametrize("kind", ("selection", "opponent"))
def test_a_capture_is_made_into_the_screenshot(name, kind):
    size, frame, at, damage, crop, expanded, stray = CAPTURES[name]
    original = screen(kind)
    image = samples.capture(original, size, frame, at, damage)
    before = image.copy()
    normalized, report = capture.normalize(image)
    frame = frame or size
    assert report == capture.Normalization(frame, crop, (1920 / size[0], 1080 / size[1]), expanded,
                                           True)
    assert normalized.shape == (1080, 1920, 3) and normalized.dtype == np.uint8
    assert mean_difference(normalized, original) <= stray
    # Only cut: a view of the capture, no copy.
    assert np.shares_memory(normalized, image) == (crop[2:] == SIZE and not expanded)
    if stray == 0.0:
        assert np.array_equal(normalized, original)
    assert np.array_equal(image, before)


@pytest.mark.parametrize("side", ("left", "right"))
def test_a_soft_bar_edge_is_cut_to_16_9(side):
    # A column of bar beside the picture that compression left uneven: no
    # bar by itself, but one column more than 16:9 allows.
    image = samples.capture(screen(), SIZE, (2560, 1080))
    column = 319 if side == "left" else 2240
    image[:, column] = np.random.default_rng(5).integers(0, 41, (1080, 3))
    normalized, report = capture.normalize(image)
    assert report.crop == (320, 0, 1920, 1080)
    assert np.array_equal(normalized, screen())


def test_expanded_levels_come_back_within_one_level():
    original = screen("command")
    normalized, report = capture.normalize(samples.damage_image(original, LIMITED))
    assert report.range_expanded
    assert np.abs(normalized.astype(np.int16) - original).max() <= 1


def test_a_picture_not_16_9_is_stretched_and_says_so():
    # A 16:10 picture that fills its capture: nothing is bar, nothing to grow.
    image = samples.capture(screen(), (1920, 1200))
    normalized, report = capture.normalize(image)
    assert report == capture.Normalization((1920, 1200), (0, 0, 1920, 1200), (1.0, 0.9), False, False)
    assert normalized.shape == (1080, 1920, 3)
    # A pixel of soft edge does not count as another shape.
    assert capture.normalize(samples.capture(screen(), (1921, 1080)))[1].is_16_9


def test_a_capture_of_nothing_but_black_is_all_picture():
    for image in (np.zeros((1080, 1920, 3), np.uint8), np.full((720, 1280, 3), 16, np.uint8)):
        normalized, report = capture.normalize(image)
        assert report.crop == (0, 0, image.shape[1], image.shape[0])
        assert not report.range_expanded and normalized.shape == (1080, 1920, 3)


# ---------------------------------------------------------------------------
# Dark scenes at the edge of the picture


def textured_dark(rows, cols, seed=0):
    """A dark scene: blotches and specks between 0 and 40, nowhere uniform."""
    rng = np.random.default_rng([12, seed])
    coarse = rng.integers(0, 41, (rows // 16 + 1, cols // 16 + 1, 3)).astype(np.uint8)
    field = np.kron(coarse, np.ones((16, 16, 1), np.uint8))[:rows, :cols]
    return np.clip(field.astype(np.int16) + rng.integers(-6, 7, field.shape), 0, 40).astype(np.uint8)


def darkened(image, top=0, left=0, bottom=0, right=0, texture=True):
    """The image with that many rows and columns along its edges a dark
    scene (textured, or flat black)."""
    out = image.copy()
    rows, cols = out.shape[:2]
    for seed, (part, shape) in enumerate((
            ((slice(0, top),), (top, cols)), ((slice(rows - bottom, rows),), (bottom, cols)),
            ((slice(None), slice(0, left)), (rows, left)),
            ((slice(None), slice(cols - right, cols)), (rows, right)))):
        if shape[0] and shape[1]:
            out[part] = textured_dark(*shape, seed) if texture else 0
    return out


# name: (the screen's dark parts, capture of it: size, frame, damage) -> crop
DARK_SCENES = {
    "textured top": (dict(top=200), (SIZE, None, None), FULL),
    "textured top and left": (dict(top=200, left=150), (SIZE, None, None), FULL),
    # Cut as bars, this would leave a centred 16:9 picture.
    "textured all round": (dict(top=90, bottom=90, left=160, right=160), (SIZE, None, None), FULL),
    "black top and left": (dict(top=150, left=100, texture=False), (SIZE, None, None), FULL),
    # Cut, a 16:9 picture, but between bars on one side only.
    "black top, bottom and left, 16:9 without them": (
        dict(top=45, bottom=45, left=160, texture=False), (SIZE, None, None), FULL),
    "black top, letterbox": (dict(top=150, texture=False), (SIZE, (1920, 1200), None),
                             (0, 60, 1920, 1080)),
    "black left, pillarbox": (dict(left=200, texture=False), (SIZE, (2560, 1080), None),
                              (320, 0, 1920, 1080)),
    "black top, 1280 x 720 in bars all round": (dict(top=150, texture=False),
                                                ((1280, 720), SIZE, None), (320, 180, 1280, 720)),
    "black top, limited, noise": (dict(top=150, texture=False), (SIZE, None, LIMITED_NOISE), FULL),
}


@pytest.mark.parametrize("name", DARK_SCENES)
def test_a_dark_scene_touching_the_edge_is_no_bar(name):
    dark, (size, frame, damage), crop = DARK_SCENES[name]
    original = darkened(screen("opponent"), **dark)
    image = samples.capture(original, size, frame, damage=damage)
    normalized, report = capture.normalize(image)
    assert report.crop == crop
    if crop == FULL and damage is None:
        assert normalized is image
    else:
        assert mean_difference(normalized, original) <= 3.0


# ---------------------------------------------------------------------------
# Telling and expanding levels


def squeezed(image, low, high):
    """The image's levels mapped linearly onto low..high."""
    return np.round(low + image.astype(np.float64) * ((high - low) / 255)).astype(np.uint8)


def with_block(image, level):
    out = image.copy()
    out[500:540, 900:940] = level
    return out


# name: picture -> whether it shows limited-range levels
LEVELS = {
    "limited": (lambda: squeezed(screen(), 16, 235), True),
    "limited, noise": (lambda: samples.damage_image(screen("command"), LIMITED_NOISE), True),
    "limited, 1280 x 720": (lambda: samples.capture(screen("opponent"), (1280, 720), damage=LIMITED),
                            True),
    "mid-tones only": (lambda: squeezed(screen(), 40, 200), False),
    "no white end": (lambda: squeezed(screen(), 16, 200), False),
    "no black end": (lambda: squeezed(screen(), 40, 235), False),
    "limited but a block of true black": (lambda: with_block(squeezed(screen(), 16, 235), 0), False),
    "limited but a block of true white": (lambda: with_block(squeezed(screen(), 16, 235), 255), False),
    "smaller than a 2 x 2 mean": (lambda: squeezed(screen(), 16, 235)[:1], False),
}


@pytest.mark.parametrize("name", LEVELS)
def test_limited_range_is_told(name):
    make, limited = LEVELS[name]
    assert _capture.is_limited_range(make()) is limited


@pytest.mark.parametrize("kind", ("selection", "command", "opponent"))
@pytest.mark.parametrize("size", (SIZE, (1280, 720), (2560, 1440)))
def test_no_full_range_screen_is_taken_for_limited(kind, size):
    for seed in range(3):
        image = samples.capture(screen(kind, seed), size)
        for damage in (None, NOISE, samples.DAMAGED, samples.Damage(jpeg_quality=60)):
            assert not capture.normalize(samples.damage_image(image, damage, seed))[1].range_expanded


def every_level():
    return np.arange(256 * 3, dtype=np.uint16).reshape(16, 16, 3).astype(np.uint8)


def expected_expansion(levels):
    # 255 / 219 puts no level on a half, so rounding in floats is exact.
    return np.clip(np.round((levels.astype(np.float64) - 16) * 255 / 219), 0, 255).astype(np.uint8)


def test_expansion_stretches_16_to_235_over_every_level():
    levels = every_level()
    out = np.empty_like(levels)
    assert _capture.expand_range(levels, out) is None
    assert np.array_equal(out, expected_expansion(levels))
    assert {level: int(out.flat[level]) for level in (0, 16, 17, 125, 235, 255)} == {
        0: 0, 16: 0, 17: 1, 125: 127, 235: 255, 255: 255}
    _capture.expand_range(levels, levels)
    assert np.array_equal(levels, out)


# Views whose samples lie otherwise than side by side.
VIEWS = {
    "channels reversed": lambda a: a[..., ::-1],
    "rows flipped": lambda a: a[::-1],
    "every other column": lambda a: a[:, ::2],
    "Fortran order": np.asfortranarray,
}


@pytest.mark.parametrize("view", VIEWS)
def test_strided_views_are_read_and_written_as_packed_ones(view):
    make = VIEWS[view]
    levels = make(np.ascontiguousarray(np.tile(every_level(), (4, 4, 1))))
    out = make(np.zeros((64, 64, 3), np.uint8))
    _capture.expand_range(levels, out)
    assert np.array_equal(out, expected_expansion(levels))
    for picture in (samples.damage_image(screen(), LIMITED), screen()):
        strided = make(np.ascontiguousarray(picture))
        packed = np.ascontiguousarray(strided)
        assert _capture.is_limited_range(strided) == _capture.is_limited_range(packed)
        assert _capture.find_picture(strided) == _capture.find_picture(packed)
    image = make(samples.capture(screen(), SIZE, (2560, 1200), (300, 70), LIMITED))
    normalized, report = capture.normalize(image)
    expected, expected_report = capture.normalize(np.ascontiguousarray(image))
    assert report == expected_report and report.range_expanded
    assert np.array_equal(normalized, expected)


# ---------------------------------------------------------------------------
# What is refused

NORMALIZE_ERRORS = {
    "not an array": ([[0, 0, 0]], TypeError,
                     "normalize() argument must be a numpy array (a BGR image), not list"),
    "floats": (np.zeros((9, 16, 3)), TypeError,
               "normalize() argument must hold 8-bit unsigned samples (uint8), not float64"),
    "grey": (np.zeros((9, 16), np.uint8), ValueError,
             "normalize() argument must be a BGR image (rows x columns x 3), not of shape (9, 16)"),
    "BGRA": (np.zeros((9, 16, 4), np.uint8), ValueError,
             "normalize() argument must be a BGR image (rows x columns x 3), not of shape (9, 16, 4)"),
    "no rows": (np.zeros((0, 16, 3), np.uint8), ValueError,
                "normalize() argument is an empty image (0 x 16)"),
}


@pytest.mark.parametrize("name", NORMALIZE_ERRORS)
def test_normalize_refuses(name):
    value, error, message = NORMALIZE_ERRORS[name]
    with pytest.raises(error) as caught:
        capture.normalize(value)
    assert str(caught.value) == message


PICTURE = np.zeros((4, 4, 3), np.uint8)
READ_ONLY = PICTURE.copy()
READ_ONLY.setflags(write=False)
SHARED = np.zeros((4, 5, 3), np.uint8)

NATIVE_ERRORS = [
    (_capture.find_picture, (), TypeError, "find_picture() takes exactly 1 argument (0 given)"),
    (_capture.is_limited_range, (PICTURE, PICTURE), TypeError,
     "is_limited_range() takes exactly 1 argument (2 given)"),
    (_capture.expand_range, (PICTURE,), TypeError, "expand_range() takes exactly 2 arguments (1 given)"),
    (_capture.find_picture, (3,), TypeError,
     "find_picture() argument 1 must be an array of 8-bit unsigned samples, not int"),
    (_capture.find_picture, (np.zeros((4, 4, 3), np.float32),), TypeError,
     "find_picture() argument 1 must hold 8-bit unsigned samples (format 'B'), not format 'f'"),
    (_capture.is_limited_range, (np.zeros((4, 4), np.uint8),), ValueError,
     "is_limited_range() argument 1 must be a BGR image (rows x columns x 3), not a 2-D array"),
    (_capture.is_limited_range, (np.zeros((4, 4, 4), np.uint8),), ValueError,
     "is_limited_range() argument 1 must be a BGR image (rows x columns x 3), not one of 4 channels"),
    (_capture.find_picture, (np.zeros((4, 0, 3), np.uint8),), ValueError,
     "find_picture() argument 1 is an empty image (4 x 0)"),
    (_capture.expand_range, (PICTURE, np.zeros((4, 4), np.uint8)), ValueError,
     "expand_range() argument 2 must be a BGR image (rows x columns x 3), not a 2-D array"),
    (_capture.expand_range, (PICTURE, np.zeros((4, 5, 3), np.uint8)), ValueError,
     "expand_range() argument 2 must have the shape of argument 1 (4 x 4), not 4 x 5"),
    (_capture.expand_range, (SHARED[:, :4], SHARED[:, 1:]), ValueError,
     "expand_range() argument 2 must be argument 1 itself or share no memory with it"),
    (_capture.expand_range, (PICTURE, bytearray(48)), ValueError,
     "expand_range() argument 2 must be a BGR image (rows x columns x 3), not a 1-D array"),
]


@pytest.mark.parametrize("function, arguments, error, message", NATIVE_ERRORS)
def test_native_steps_refuse(function, arguments, error, message):
    with pytest.raises(error) as caught:
        function(*arguments)
    assert str(caught.value) == message


def test_expansion_refuses_a_read_only_destination():
    for destination in (READ_ONLY, bytes(48)):
        # The exporter's own refusal.
        with pytest.raises((BufferError, ValueError)):
            _capture.expand_range(PICTURE, destination)
    assert not READ_ONLY.any()


# ---------------------------------------------------------------------------
# Ownership


LEAK_CASES = {
    "as it is": lambda: (capture.normalize, screen()),
    "cut": lambda: (capture.normalize, samples.capture(screen(), SIZE, (1920, 1200))),
    "scaled": lambda: (capture.normalize, samples.capture(screen(), (1280, 720))),
    "expanded": lambda: (capture.normalize, samples.capture(screen(), (2560, 1440), damage=LIMITED)),
    "find_picture": lambda: (_capture.find_picture, screen()[:64, :64]),
    "is_limited_range": lambda: (_capture.is_limited_range, squeezed(screen()[:64, :64], 16, 235)),
    "expand_range": lambda: (_capture.expand_range, screen()[:64, :64], np.empty((64, 64, 3), np.uint8)),
    "refused": lambda: (_capture.expand_range, PICTURE, np.zeros((4, 5, 3), np.uint8)),
}


@pytest.mark.parametrize("name", LEAK_CASES)
def test_calls_leave_nothing_behind(name):
    function, *arguments = LEAK_CASES[name]()
    # A screenshot of 6 MB kept per call, or a tuple of 80 bytes, shows far
    # above the noise.
    times = 100 if function is capture.normalize else 3000
    assert traced_growth(quietly(function, *arguments), times, warm_up=20) < 64 * 1024


def test_buffers_are_let_go():
    data = bytearray(samples.capture(screen(), (64, 36), damage=LIMITED).tobytes())
    view = memoryview(data).cast("B", (36, 64, 3))
    out = bytearray(len(data))
    out_view = memoryview(out).cast("B", (36, 64, 3))
    _capture.find_picture(view)
    _capture.is_limited_range(view)
    _capture.expand_range(view, out_view)
    narrower = memoryview(bytearray(36 * 63 * 3)).cast("B", (36, 63, 3))
    flat = memoryview(bytearray(16))
    for call in (lambda: _capture.expand_range(view, narrower), lambda: _capture.find_picture(flat)):
        with pytest.raises(ValueError):
            call()
    # Releasing fails while a buffer taken from a view is still held.
    for held in (view, out_view, narrower, flat):
        held.release()
    data.extend(b"!")
    out.extend(b"!")


def test_importing_capture_loads_no_templates(run_python):
    run_python("""
import sys
import tamrio.capture
assert not {"tamrio.repos", "tamrio.optera", "tamrio.utils"} & set(sys.modules), sorted(sys.modules)
""")


# ---------------------------------------------------------------------------
# The recognisers on normalised captures

def test_normalised_captures_are_recognised_as_the_originals(run_python, tmp_path):
    path = bundles.write_resources_package(tmp_path / "bundle", samples.template_files(SPECIES))
    run_python(bundles.substitute_resources_code(path) + f"""
import samples
import tamrio.repos
from tamrio import capture, optera
assert tamrio.repos.successful
SPECIES = {SPECIES!r}
SIZE = (1920, 1080)
LIMITED = samples.Damage(limited_range=True)
# name: (picture size, frame size, damage, whether the geometry stays exact,
# so that the team recognisers find the same slots)
CONDITIONS = {{
    "1280 x 720": ((1280, 720), None, None, False),
    "3840 x 2160": ((3840, 2160), None, None, True),
    "letterbox": (SIZE, (1920, 1200), None, True),
    "pillarbox": (SIZE, (2560, 1080), None, True),
    "limited range": (SIZE, None, LIMITED, True),
    "limited, 1280 x 720 in bars all round": ((1280, 720), SIZE, LIMITED, False),
}}

def team(kind, image):
    if kind == "selection":
        return list(optera.recognize_ally_team_for_selection(image))
    if kind == "command":
        return [optera.recognize_ally_pokemon_for_command(image, i) for i in range(6)]
    return list(optera.recognize_opponent_team(image))

def slots(kind, image, truth):
    if kind != "opponent":
        return team(kind, image)
    return [optera.recognize_opponent_pokemon(image, i) if sid else None for i, sid in enumerate(truth)]

for seed in range(2):
    picks = [SPECIES[(7 * seed + 5 * i) % len(SPECIES)] for i in range(6)]
    screens = {{
        "selection": samples.selection_screen(picks[:5], selected=seed + 1, seed=seed, art_seed=0),
        "command": samples.command_screen(picks, selected=seed, seed=seed, art_seed=0),
        "opponent": samples.opponent_screen(picks[:3 + seed], seed=seed, art_seed=0),
    }}
    for kind, (original, truth) in screens.items():
        assert slots(kind, original, truth) == truth, (kind, seed)
        for name, (size, frame, damage, exact) in CONDITIONS.items():
            image = samples.capture(original, size, frame, damage=damage, seed=seed)
            normalized, report = capture.normalize(image)
            assert slots(kind, normalized, truth) == truth, (kind, seed, name, report)
            if exact:
                assert team(kind, normalized) == team(kind, original), (kind, seed, name)
""")
