"""match_template's scores: OpenCV and a plain numpy twin as references, and its rules."""

import json
import threading
import time

import cv2
import numpy as np
import pytest

from tamrio import utils

FLOOR_AREA = 1024
FLOOR_PIXELS = 256
FLOOR_SPREAD = 64
CONTENT_FLOOR = 256


def twin(first, second):
    """The score written out plainly."""
    return correlation_twin(first, second) * content_factor(first, second)


def correlation_twin(first, second):
    """The score before the content floor: one weighted correlation per position."""
    def split(image, channels):
        image = np.asarray(image)
        if image.ndim == 2:
            image = image[:, :, None]
        weight = image[:, :, 3] / 255.0 if image.shape[2] == 4 else np.ones(image.shape[:2])
        colour = image[:, :, :3].astype(float)
        if colour.shape[2] != channels:
            colour = np.repeat(colour, channels, axis=2)
        return colour, weight

    def channel_count(image):
        return 1 if image.ndim == 2 or image.shape[2] == 1 else 3

    def spread(colour, weight):
        """Pixels the image's variance is spread over: (sum a)^2 / sum a^2
        of the samples' shares a = w (x - m)^2, per channel."""
        w = np.broadcast_to(weight[:, :, None], colour.shape)
        mean = (w * colour).sum() / w.sum() if w.sum() > 0 else 0.0
        shares = w * (colour - mean) ** 2
        squares = (shares ** 2).sum()
        return shares.sum() ** 2 / squares / colour.shape[2] if squares > 0 else 0.0

    if 0 in first.shape[:2] or 0 in second.shape[:2]:
        return 0.0
    channels = max(channel_count(first), channel_count(second))
    a, wa = split(first, channels)
    b, wb = split(second, channels)
    least_spread = min(spread(a, wa), spread(b, wb))
    rows, cols = min(a.shape[0], b.shape[0]), min(a.shape[1], b.shape[1])
    best = -np.inf
    for dy in range(abs(a.shape[0] - b.shape[0]) + 1):
        for dx in range(abs(a.shape[1] - b.shape[1]) + 1):
            ay, by = (dy, 0) if a.shape[0] > b.shape[0] else (0, dy)
            ax, bx = (dx, 0) if a.shape[1] > b.shape[1] else (0, dx)
            x = a[ay:ay + rows, ax:ax + cols]
            y = b[by:by + rows, bx:bx + cols]
            w = wa[ay:ay + rows, ax:ax + cols] * wb[by:by + rows, bx:bx + cols]
            total = w.sum() * channels
            if total <= 0:
                best = max(best, 0.0)
                continue
            w3 = w[:, :, None]
            mx, my = (w3 * x).sum() / total, (w3 * y).sum() / total
            vx, vy = (w3 * (x - mx) ** 2).sum(), (w3 * (y - my) ** 2).sum()
            if vx < 0.5 or vy < 0.5:
                r = 0.0
            else:
                r = (w3 * (x - mx) * (y - my)).sum() / np.sqrt(vx * vy)
                r *= min(1.0, rows * cols / FLOOR_AREA, w.sum() / FLOOR_PIXELS,
                         least_spread / FLOOR_SPREAD)
            best = max(best, r)
    return float(best)


def content_factor(*images):
    """The content floor: opaque images need 256 pixels that are not pure white."""
    content = 2 * CONTENT_FLOOR
    for image in map(np.asarray, images):
        if image.ndim == 3 and image.shape[2] == 4:
            continue
        not_white = image != 255 if image.ndim == 2 else (image != 255).any(axis=2)
        content = min(content, int(not_white.sum()))
    return min(1.0, max(0.0, (content - CONTENT_FLOOR) / CONTENT_FLOOR))


def opencv(image, template):
    """OpenCV's TM_CCOEFF_NORMED, best position; a colour image is laid out as
    one channel of interleaved samples so that its mean is one for all
    channels, and only whole-pixel positions count."""
    channels = 1 if image.ndim == 2 else image.shape[2]
    flat_image = np.ascontiguousarray(image).reshape(image.shape[0], -1)
    flat_template = np.ascontiguousarray(template).reshape(template.shape[0], -1)
    result = cv2.matchTemplate(flat_image, flat_template, cv2.TM_CCOEFF_NORMED)
    return float(result[:, ::channels].max())


def sprite(seed, size=48, alpha=True):
    """A sprite-like RGBA image: coloured shapes with a dark outline on transparency."""
    rng = np.random.default_rng(seed)
    image = np.zeros((size, size, 4), np.uint8)
    for _ in range(4):
        centre = tuple(int(v) for v in rng.integers(size // 4, 3 * size // 4, 2))
        axes = tuple(int(v) for v in rng.integers(size // 8, size // 3, 2))
        colour = [int(v) for v in rng.integers(0, 256, 3)] + [255]
        cv2.ellipse(image, centre, axes, float(rng.integers(0, 180)), 0, 360, colour, -1)
        cv2.ellipse(image, centre, axes, 0, 0, 360, (20, 20, 30, 255), 2)
    return image if alpha else image[:, :, :3].copy()


def on_background(template, shape, at, colour=(200, 180, 160), seed=0):
    """A slot-like image: noise-free background with the template composited at `at`."""
    rng = np.random.default_rng(seed)
    slot = np.empty(shape, np.uint8)
    slot[:] = colour
    slot = np.clip(slot + rng.normal(0, 4, shape), 0, 255).astype(np.uint8)
    y, x = at
    h, w = template.shape[:2]
    alpha = template[:, :, 3:4] / 255.0 if template.shape[2] == 4 else 1.0
    region = slot[y:y + h, x:x + w].astype(float)
    slot[y:y + h, x:x + w] = np.round(region * (1 - alpha) + template[:, :, :3] * alpha)
    return slot


RNG = np.random.default_rng(7)


def random_image(shape):
    return RNG.integers(0, 256, shape, dtype=np.uint8)


# --- OpenCV where the definitions coincide ---------------------------------

@pytest.mark.parametrize("image_shape, template_shape", [
    ((40, 50), (32, 35)),
    ((34, 34), (34, 34)),
    ((62, 147), (50, 55)),
    ((40, 52, 3), (36, 41, 3)),
    ((90, 102, 3), (77, 77, 3)),
    ((57, 60, 3), (50, 55, 3)),
])
def test_agrees_with_opencv_on_random_images(image_shape, template_shape):
    image = random_image(image_shape)
    template = random_image(template_shape)
    # A planted, damaged copy, so the best position is a real match.
    y, x = (image_shape[0] - template_shape[0]) // 2, (image_shape[1] - template_shape[1]) // 3
    planted = image.copy()
    planted[y:y + template_shape[0], x:x + template_shape[1]] = template // 2 + 60
    for outer in (image, planted):
        expected = opencv(outer, template)
        assert utils.match_template(outer, template) == pytest.approx(expected, abs=1e-4)
        assert utils.match_template(template, outer) == pytest.approx(expected, abs=1e-4)


@pytest.mark.parametrize("seed", range(4))
def test_agrees_with_opencv_on_sprites(seed):
    template = sprite(seed, 56, alpha=False)
    wrong = sprite(seed + 10, 56, alpha=False)
    slot = on_background(sprite(seed, 56), (90, 102, 3), (20, 30), seed=seed)
    for candidate in (template, wrong, cv2.resize(template, None, fx=0.9, fy=0.9)):
        expected = opencv(slot, candidate)
        assert utils.match_template(slot, candidate) == pytest.approx(expected, abs=1e-4)
        assert utils.match_template(candidate, slot) == pytest.approx(expected, abs=1e-4)


# --- the numpy twin everywhere else ------------------------------------------

def _alpha_template(shape, seed):
    template = random_image(shape)
    template[..., 3] = np.where(np.random.default_rng(seed).random(shape[:2]) < 0.3, 0,
                                template[..., 3])
    return template


CASES = {
    "inner alpha": (random_image((24, 30, 3)), _alpha_template((17, 21, 4), 1)),
    "inner alpha first": (_alpha_template((17, 21, 4), 2), random_image((24, 30, 3))),
    "outer alpha": (_alpha_template((24, 30, 4), 3), random_image((17, 21, 3))),
    "both alpha": (_alpha_template((20, 22, 4), 4), _alpha_template((17, 21, 4), 5)),
    "same size, alpha first": (_alpha_template((20, 22, 4), 6), random_image((20, 22, 3))),
    "grey against colour": (random_image((24, 30)), random_image((18, 21, 3))),
    "colour against grey": (random_image((24, 30, 3)), random_image((18, 21, 1))),
    "alpha against grey": (random_image((24, 30)), _alpha_template((18, 21, 4), 7)),
    "wider but shorter": (random_image((18, 40, 3)), random_image((26, 22, 3))),
    "taller but narrower, alpha": (_alpha_template((30, 16, 4), 8), random_image((20, 25, 3))),
    "ally sizes, not nesting": (random_image((57, 60, 3)), random_image((55, 90, 3))),
    "one row": (random_image((1, 30, 3)), random_image((1, 12, 3))),
    "strided views": (random_image((60, 80, 3))[::2, 1::3], random_image((40, 50, 4))[5:22:1, ::-2]),
    "channel views": (random_image((24, 30, 3))[:, :, ::-1], random_image((30, 20, 5))[3:20, :, 1:]),
    "transposed": (random_image((30, 24, 3)).transpose(1, 0, 2), random_image((18, 15, 4))),
}


@pytest.mark.parametrize("name", CASES)
def test_agrees_with_the_twin(name):
    first, second = CASES[name]
    score = utils.match_template(first, second)
    assert score == pytest.approx(twin(first, second), abs=1e-4)
    assert utils.match_template(second, first) == pytest.approx(score, abs=1e-9)


def test_alpha_weighs_pixels_and_ignores_transparent_ones():
    template = sprite(3, 56)
    slot = on_background(template, (90, 102, 3), (10, 20))
    # Transparent pixels do not count, whatever colour they carry.
    painted = template.copy()
    painted[template[..., 3] == 0, :3] = 255
    assert utils.match_template(slot, template) == utils.match_template(slot, painted)
    # A bilinear resize blends edge pixels with the transparent black;
    # weights keep the right sprite near the top.
    scaled = cv2.resize(template, None, fx=0.7, fy=0.7)
    slot = on_background(scaled, (90, 102, 3), (15, 33))
    assert utils.match_template(slot, scaled) > 0.95
    assert utils.match_template(slot, scaled) == pytest.approx(twin(slot, scaled), abs=1e-4)


# --- scoring rules -----------------------------------------------------------

def test_identical_images_score_one():
    for image in (sprite(1, 50, alpha=False), sprite(2, 50), random_image((20, 60))):
        assert utils.match_template(image, image) >= 0.99


def test_recoloured_sibling_stays_below_the_early_stop():
    # A form that differs only in colour: the same shapes, every foreground
    # channel shifted. Per-channel means would forgive it.
    template = sprite(5, 70)
    sibling = template.copy()
    sibling[..., :3] = np.clip(template[..., :3].astype(int) + (70, -50, -60), 0, 255)
    slot = on_background(sibling, (90, 102, 3), (10, 16))
    assert utils.match_template(slot, sibling) > 0.95
    assert utils.match_template(slot, template) < 0.8


@pytest.mark.parametrize("first, second", [
    (np.full((30, 30, 3), 128, np.uint8), random_image((20, 20, 3))),
    (random_image((30, 30, 3)), np.full((20, 20, 3), 7, np.uint8)),
    (np.full((20, 20), 9, np.uint8), np.full((20, 20), 9, np.uint8)),
    (np.zeros((30, 30, 3), np.uint8), np.zeros((10, 10, 4), np.uint8)),  # all transparent
])
def test_no_variance_scores_zero(first, second):
    assert utils.match_template(first, second) == 0.0
    assert utils.match_template(second, first) == 0.0


def test_flat_window_under_the_mask_scores_zero():
    template = sprite(4, 30)
    slot = np.full((40, 40, 3), 90, np.uint8)
    slot[:, 35:] = 200  # variance only where no position's opaque pixels reach
    template[:, 26:, 3] = 0
    assert utils.match_template(slot[:, :39], template) == 0.0


@pytest.mark.parametrize("empty", [np.zeros((0, 0, 3), np.uint8), np.zeros((0, 12, 3), np.uint8),
                                   np.zeros((12, 0), np.uint8), np.zeros((0, 0, 4), np.uint8)])
def test_empty_images_score_zero(empty):
    assert utils.match_template(sprite(1, 50, alpha=False), empty) == 0.0
    assert utils.match_template(empty, sprite(1, 50)) == 0.0


def test_specks_below_the_floor_score_low():
    template = sprite(6, 50, alpha=False)
    template[template.sum(axis=2) == 0] = 255
    # A patch cut out of the template itself correlates perfectly...
    speck = template[20:26, 18:24].copy()
    assert correlation_twin(template, speck) == pytest.approx(36 / FLOOR_AREA, abs=1e-4)
    # ...but a handful of pixels means little.
    assert utils.match_template(template, speck) < 0.5
    for side in range(1, 33, 3):
        patch = template[10:10 + side, 12:12 + side]
        assert utils.match_template(template, patch) <= side * side / FLOOR_AREA + 1e-9
    # A few specks spread over an empty slot: a small, mostly white crop.
    specks = np.full((6, 44, 3), 255, np.uint8)
    specks[1:3, 2:4] = (40, 30, 200)
    specks[3:5, 40:42] = (20, 20, 20)
    assert utils.match_template(template, specks) < 0.5
    # Specks over a larger crop: its variance sits in a dozen pixels.
    wide = np.full((40, 41, 3), 255, np.uint8)
    for y, x in ((3, 5), (20, 30), (35, 12)):
        wide[y:y + 2, x:x + 2] = (30, 30, 60)
    for candidate in (template, template[:, :, ::-1].copy()):
        assert utils.match_template(candidate, wide) < 0.5
        assert utils.match_template(candidate, wide) == pytest.approx(twin(candidate, wide),
                                                                      abs=1e-4)
    # The same when the speckled crop is the larger image.
    large = np.full((56, 70, 3), 255, np.uint8)
    for y, x in ((3, 5), (30, 60), (50, 12), (20, 33)):
        large[y:y + 2, x:x + 2] = (30, 30, 60)
    assert utils.match_template(large, template) < 0.5
    assert utils.match_template(large, template) == pytest.approx(twin(large, template), abs=1e-4)
    # An alpha template with few opaque pixels is damped by their count too.
    sparse = np.zeros((40, 40, 4), np.uint8)
    sparse[5:15, 5:15] = (200, 100, 50, 255)
    sparse[8:12, 8:12, :3] = 10
    slot = on_background(sparse, (60, 60, 3), (7, 9))
    assert utils.match_template(slot, sparse) == pytest.approx(100 / FLOOR_PIXELS, abs=0.02)


def test_specks_spread_over_an_empty_slot_score_zero():
    template = sprite(6, 50, alpha=False)
    template[template.sum(axis=2) == 0] = 255
    rng = np.random.default_rng(3)
    # What background removal leaves of an empty slot on a noisy capture:
    # specks over the whole icon region, so the crop is large and mostly white.
    icon = np.full((62, 147, 3), 255, np.uint8)
    rows, cols = rng.integers(0, 62, 170), rng.integers(0, 147, 170)
    icon[rows, cols] = rng.integers(0, 256, (170, 3))
    assert np.count_nonzero((icon != 255).any(axis=2)) < CONTENT_FLOOR
    assert utils.match_template(template, icon) == 0.0
    assert utils.match_template(icon, template) == 0.0
    # Between one and two floors of content the score is scaled in proportion.
    icon = np.full_like(template, 255)
    icon[15:35, 15:35] = template[15:35, 15:35]
    content = np.count_nonzero((icon != 255).any(axis=2))
    assert CONTENT_FLOOR < content < 2 * CONTENT_FLOOR
    assert content_factor(template, icon) == pytest.approx((content - CONTENT_FLOOR) / CONTENT_FLOOR)
    assert 0.0 < utils.match_template(template, icon) == pytest.approx(twin(template, icon), abs=1e-4)


def test_scores_are_finite_on_awkward_inputs():
    cases = [
        (np.full((30, 30, 3), 255, np.uint8), np.eye(20, dtype=np.uint8) * 255),
        (np.zeros((30, 30, 4), np.uint8) + np.uint8(255), random_image((10, 10, 4))),
        (random_image((5, 5, 3)), random_image((1, 1, 3))),
        (np.full((4, 100, 3), 255, np.uint8), random_image((4, 100, 3))),
    ]
    for first, second in cases:
        for score in (utils.match_template(first, second), utils.match_template(second, first)):
            assert np.isfinite(score) and -1.0 <= score <= 1.0


def test_inputs_are_only_read():
    slot = random_image((40, 50, 3))
    template = _alpha_template((20, 22, 4), 9)
    slot.flags.writeable = False
    template.flags.writeable = False
    before = slot.copy(), template.copy()
    utils.match_template(slot, template)
    assert np.array_equal(slot, before[0]) and np.array_equal(template, before[1])


# --- kernels and threads -----------------------------------------------------

KERNEL_PROBE = """
import json
import numpy as np
from tamrio import utils
rng = np.random.default_rng(3)
def image(shape):
    return rng.integers(0, 256, shape, dtype=np.uint8)
pairs = [(image((90, 102, 3)), image(shape)) for shape in
         ((77, 77, 4), (62, 62, 4), (50, 50, 4), (56, 56, 3), (40, 33, 3), (50, 39), (45, 45, 1))]
pairs += [(image((90, 102)), image((50, 44))), (image((90, 101)), image((31, 63)))]
pairs += [(image((57, 60, 3)), image((50, 55, 3))), (image((40, 41)), image((33, 17))),
          (image((30, 40, 3)), image((30, 40, 4))), (image((20, 300, 3)), image((19, 299, 3)))]
# Saturated samples test the 32-bit lanes' headroom.
full = np.full((90, 102, 3), 255, np.uint8)
full[::2] = 254
spike = np.full((86, 86, 4), 255, np.uint8)
spike[::3, ::2, :3] = 0
pairs.append((full, spike))
# A flat panel with a sprite in one corner: flat and nearly flat windows.
panel = np.full((90, 102, 3), (150, 110, 90), np.uint8)
panel[5:40, 60:95] = image((35, 35, 3))
panel[70, 10] += 1
sprite = image((48, 48, 4))
sprite[..., 3] = np.where(rng.random((48, 48)) < 0.4, 0, 255)
pairs += [(panel, sprite), (panel, np.ascontiguousarray(sprite[:, :, :3])),
          (panel, sprite[:20, :20]), (panel, panel[50:80, 2:40])]
scores = [utils.match_template(a, b) for a, b in pairs]
print(json.dumps([utils._KERNEL, utils._PATH, scores]))
"""


def _probe(run_python, kernel, path):
    import os
    env = dict(os.environ, TAMRIO_UTILS_KERNEL=kernel, TAMRIO_UTILS_PATH=path)
    name, chosen, scores = json.loads(run_python(KERNEL_PROBE, env=env).stdout)
    assert chosen == path
    return name, scores


def test_scalar_and_avx2_kernels_agree_bit_for_bit(run_python):
    scalar_name, scalar = _probe(run_python, "scalar", "direct")
    vector_name, vector = _probe(run_python, "auto", "direct")
    assert scalar_name == "scalar"
    if vector_name != "avx2":
        pytest.skip("no AVX2 kernel in this build or on this processor")
    assert scalar == vector


@pytest.mark.parametrize("kernel", ["scalar", "auto"])
def test_spectral_sums_agree_with_direct_ones(run_python, kernel):
    _, direct = _probe(run_python, kernel, "direct")
    _, spectral = _probe(run_python, kernel, "spectral")
    assert spectral == pytest.approx(direct, abs=1e-4)


@pytest.mark.parametrize("variable, value, text", [
    ("TAMRIO_UTILS_KERNEL", "sse9", "TAMRIO_UTILS_KERNEL=sse9 names no correlation kernel"),
    ("TAMRIO_UTILS_PATH", "fast", "TAMRIO_UTILS_PATH=fast names no way of summing"),
])
def test_unknown_switch_fails_the_import(run_python, variable, value, text):
    import os
    env = dict(os.environ, **{variable: value})
    result = run_python("import tamrio.utils", env=env, check=False)
    assert result.returncode != 0
    assert text in result.stderr


def test_threads_score_alike():
    pairs = [(random_image((90, 102, 3)), random_image((s, s, c)))
             for s in (40, 56, 69, 86) for c in (3, 4)]
    serial = [utils.match_template(a, b) for a, b in pairs]
    results = [None] * 6

    def work(index):
        results[index] = [utils.match_template(a, b) for a, b in pairs * 3]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(result == serial * 3 for result in results)


def test_the_gil_is_released_during_a_long_call():
    image = random_image((400, 400, 3))
    template = random_image((200, 200, 3))
    started = time.perf_counter()
    utils.match_template(image, template)
    duration = time.perf_counter() - started
    worker = threading.Thread(target=utils.match_template, args=(image, template))
    worker.start()
    # Were the GIL held for the whole call, this thread could only wake once
    # the call had ended.
    time.sleep(min(0.01, duration / 10))
    alive = worker.is_alive()
    worker.join()
    assert alive


@pytest.mark.parametrize("template_shape", [(86, 86, 4), (48, 39, 4), (48, 39, 3), (60, 70, 3)])
def test_kept_outer_image_is_never_stale(template_shape):
    # The outer image's derivations are kept between calls; an image changed
    # in place (same buffer, shape and strides) must be scored afresh.
    slot = random_image((90, 102, 3))
    template = random_image(template_shape)
    utils.match_template(slot, template)
    slot[40:45, 50:60] = 255 - slot[40:45, 50:60]
    assert utils.match_template(slot, template) == utils.match_template(slot.copy(), template)
    slot[:] = slot[::-1].copy()
    assert utils.match_template(slot, template) == utils.match_template(slot.copy(), template)
    view = slot[:, ::-1]  # same data, other strides
    assert utils.match_template(view, template) == utils.match_template(view.copy(), template)
