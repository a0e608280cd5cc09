"""match_template's scores: a plain numpy twin and OpenCV as references, and its rules."""

import json
import threading
import time

import cv2
import numpy as np
import pytest

import realistic
import samples
import score_twin
from score_twin import CONTENT_FLOOR, FLOOR_AREA
from tamrio import utils


def opencv(image, template):
    """OpenCV's TM_CCOEFF_NORMED at the best position (grey images),
    squared with its sign kept."""
    r = float(cv2.matchTemplate(image, template, cv2.TM_CCOEFF_NORMED).max())
    return r * abs(r)


def sprite(seed, size=48, alpha=True):
    """A sprite-like image: coloured shapes with a dark outline on a
    transparent surround stored as zero."""
    rng = np.random.default_rng(seed)
    image = np.zeros((size, size, 4), np.uint8)
    for _ in range(4):
        centre = tuple(int(v) for v in rng.integers(size // 4, 3 * size // 4, 2))
        axes = tuple(int(v) for v in rng.integers(size // 8, size // 3, 2))
        colour = [int(v) for v in rng.integers(0, 256, 3)] + [255]
        cv2.ellipse(image, centre, axes, float(rng.integers(0, 180)), 0, 360, colour, -1)
        cv2.ellipse(image, centre, axes, 0, 0, 360, (20, 20, 30, 255), 2)
    return image if alpha else image[:, :, :3].copy()


def on_panel(template, shape, at, colour=(224, 222, 218), noise=0.0, seed=0):
    """A slot as a game draws it: the template composited over a panel."""
    rng = np.random.default_rng(seed)
    slot = np.empty(shape, float)
    slot[:] = colour
    y, x = at
    h, w = template.shape[:2]
    alpha = template[:, :, 3:4] / 255.0 if template.shape[2] == 4 else 1.0
    region = slot[y:y + h, x:x + w]
    slot[y:y + h, x:x + w] = region * (1 - alpha) + template[:, :, :3] * alpha
    slot += rng.normal(0, noise, shape) if noise else 0
    return np.clip(np.round(slot), 0, 255).astype(np.uint8)


def jpeg(image, quality=75):
    ok, data = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, quality])
    assert ok
    return cv2.imdecode(data, cv2.IMREAD_COLOR)


RNG = np.random.default_rng(7)


def random_image(shape):
    return RNG.integers(0, 256, shape, dtype=np.uint8)


# --- references ---------------------------------------------------------------

@pytest.mark.parametrize("image_shape, template_shape", [
    ((40, 50), (32, 35)), ((34, 34), (34, 34)), ((62, 147), (50, 55)), ((90, 102), (77, 77)),
])
def test_grey_images_agree_with_opencv(image_shape, template_shape):
    # One plane of luma: OpenCV's normalised correlation coefficient.
    image = random_image(image_shape)
    template = random_image(template_shape)
    y, x = (image_shape[0] - template_shape[0]) // 2, (image_shape[1] - template_shape[1]) // 3
    planted = image.copy()
    planted[y:y + template_shape[0], x:x + template_shape[1]] = template // 2 + 60
    for outer in (image, planted):
        expected = opencv(outer, template)
        assert utils.match_template(outer, template) == pytest.approx(expected, abs=1e-4)
        assert utils.match_template(template, outer) == pytest.approx(expected, abs=1e-4)


def _alpha_template(shape, seed):
    template = random_image(shape)
    clear = np.random.default_rng(seed).random(shape[:2]) < 0.3
    template[clear] = 0
    return template


def _framed_panel(shape, seed):
    """A near-white panel with a sprite, a dark frame along its top rows."""
    slot = on_panel(sprite(seed, 40), shape, (shape[0] - 44, 3), noise=2.0, seed=seed)
    slot[:2] = 150
    return slot


def _region_recolour_slot():
    """The generator's 504-01 (one region of 504-00 recoloured) drawn at
    0.69, with 504-00 scaled for it: over the whole sprite the two agree to
    0.81, in the quarter holding the region they do not."""
    image, _ = realistic.opponent_screen([(504, 1)], [0.69], seed=4, art_seed=0)
    return np.ascontiguousarray(image[236:326, 1240:1342])


def _captured_slot(sid, seed):
    """sid drawn at 0.69 (times the renderer's scale for seed) through the
    capture chain of seed, whose JPEG keeps colour at half resolution
    (4:2:0)."""
    image, _ = realistic.opponent_screen([sid], [0.69], seed=seed, damage=realistic.damaged(seed),
                                         art_seed=0)
    return np.ascontiguousarray(image[236:326, 1240:1342])


def _off_ratio_captured_slot(seed):
    """318-00 drawn at 0.69 times a renderer's 1.021 (seed 0) or 0.974
    (seed 26) through a capture chain that shifts its colours, with 318-00
    scaled by 0.69: outlines a pixel wide miss each other at its far side."""
    return _captured_slot((318, 0), seed), _scaled((318, 0))


def _slot_of_its_sprites_size():
    """The same slot cut to the template's size around its sprite: scales
    that would not fit are not tried."""
    slot, template = _off_ratio_captured_slot(0)
    _, (place, *_) = realistic.opponent_placements([(318, 0)], [0.69], seed=0, art_seed=0)
    top = place.top + (place.rows - template.shape[0]) // 2
    left = place.left + (place.cols - template.shape[1]) // 2
    return np.ascontiguousarray(slot[top:top + template.shape[0], left:left + template.shape[1]]), template


def _damaged_selection_icon(team, selected, seed, slot, vary=False):
    """The cleaned icon of a slot of a damaged selection screen, as the ally
    recogniser cleans it."""
    image, _ = realistic.selection_screen(team, selected, seed=seed, damage=realistic.damaged(seed),
                                          vary=vary, art_seed=0)
    top = 147 + 116 * slot
    band = image[top:top + 108, 155:805]
    return samples.clean_icon(band[3:65, 453:600], band[10, 18])


def _ally_region_recolour_icon():
    """890-01 (one region of 890-00 recoloured)."""
    return _damaged_selection_icon([(400, 0), (890, 1), None, (750, 0), (600, 0), (472, 0)], 2, 46, 1)


def _ally_icon_over_its_edge():
    """600-00: the background removal took the sprite's faint left column,
    and specks of noise below it made the crop taller, so that the sprite
    lies over the crop's left side."""
    return _damaged_selection_icon([(849, 0), (402, 0), (1017, 1), (600, 0), None, None], 0, 99, 3,
                                   vary=True)


def _ally_icon_far_over_its_edge():
    """689-00: the background removal took the thin line that runs out of
    the sprite's right side, six pixels of it, and specks of noise widened
    the crop to the left."""
    return _damaged_selection_icon([(689, 0), None, None, None, None, None], 1, 87, 0)


def _scaled(sid, ratio=0.69):
    return cv2.resize(realistic.sprite(sid), None, fx=ratio, fy=ratio)


CASES = {
    "recoloured region, in quarters": (_region_recolour_slot(), _scaled((504, 0))),
    "recoloured region, sprite first": (_scaled((504, 0), 0.56), _region_recolour_slot()),
    "recoloured region, opaque": (realistic.ally_template((890, 0)), _ally_region_recolour_icon()),
    "template over an icon's side": (realistic.ally_template((600, 0)), _ally_icon_over_its_edge()),
    "template far over an icon's side": (realistic.ally_template((689, 0)), _ally_icon_far_over_its_edge()),
    "sprite off its ratio, captured": _off_ratio_captured_slot(0),
    "sprite of its slot's size": _slot_of_its_sprites_size(),
    "sprite in a capture's half-resolution colour": (_captured_slot((503, 0), 2), _scaled((503, 0))),
    "colour": (random_image((24, 30, 3)), random_image((17, 21, 3))),
    "sprite over a panel": (_framed_panel((60, 64, 3), 1), _alpha_template((30, 33, 4), 1)),
    "sprite first": (_alpha_template((30, 33, 4), 2), _framed_panel((60, 64, 3), 2)),
    # Rows of flat windows before the first that shows the sprite.
    "sprite in a flat panel's last corner": (on_panel(sprite(9, 34), (72, 76, 3), (37, 41)), sprite(9, 34)),
    "sprite around a slot": (_alpha_template((50, 52, 4), 3), random_image((17, 21, 3))),
    "both sprites": (_alpha_template((20, 22, 4), 4), _alpha_template((17, 21, 4), 5)),
    "same size, sprite first": (_alpha_template((20, 22, 4), 6), random_image((20, 22, 3))),
    "grey against colour": (random_image((24, 30)), random_image((18, 21, 3))),
    "colour against grey": (random_image((24, 30, 3)), random_image((18, 21, 1))),
    "sprite against grey": (random_image((24, 30)), _alpha_template((18, 21, 4), 7)),
    "wider but shorter": (random_image((18, 40, 3)), random_image((26, 22, 3))),
    "taller but narrower, sprite": (_alpha_template((30, 16, 4), 8), random_image((20, 25, 3))),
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
    assert score == pytest.approx(score_twin.score(first, second), abs=1e-4)
    if np.ndim(first) == np.ndim(second) == 3 and np.shape(first)[2] == np.shape(second)[2] == 3:
        # Of two opaque colour images the second stands on its panel.
        assert utils.match_template(second, first) == pytest.approx(
            score_twin.score(second, first), abs=1e-4)
    else:
        # Otherwise the definition is symmetric, and so is every path to it, exactly.
        assert utils.match_template(second, first) == score


def test_panel_colour_is_what_most_of_the_border_shows():
    slot = _framed_panel((90, 102, 3), 4)
    slot[-2:] = 200  # a second shadowed rim
    slot[40:60, 0:3] = (20, 40, 200)  # and a sprite touching the edge
    assert tuple(score_twin.panel_colour(slot)) == pytest.approx((224, 222, 218), abs=2)


# --- the sprite drawn over its panel -------------------------------------------

def test_a_sprite_is_scored_as_drawn_over_the_slots_panel():
    template = sprite(3, 70)
    drawn = cv2.resize(template, None, fx=0.69, fy=0.69, interpolation=cv2.INTER_AREA)
    slot = jpeg(on_panel(drawn, (90, 102, 3), (17, 41), noise=3.0))
    scaled = cv2.resize(template, None, fx=0.69, fy=0.69)
    assert utils.match_template(slot, scaled) > 0.9
    # Whatever colour a transparent pixel carries, the panel shows there...
    painted = scaled.copy()
    painted[scaled[..., 3] == 0, :3] = 255
    painted[scaled[..., 3] == 0, 3] = 0
    assert utils.match_template(slot, painted) > 0.9
    # ...and a wrong sprite of the same size scores far lower.
    wrong = cv2.resize(sprite(30, 70), None, fx=0.69, fy=0.69)
    assert utils.match_template(slot, wrong) < 0.6


def test_a_realistic_slot_is_won_by_the_right_template():
    # A pixel-art sprite drawn by area filtering at 0.56 x (1 +- 3%), off
    # centre, over a panel: once, an alpha-weighted correlation of the
    # sprite alone scored 0.67 here and a wrong species 0.72.
    image, _ = realistic.opponent_screen([(773, 0)], [0.56], seed=505, art_seed=0)
    slot = image[236:326, 1240:1342]

    def best(sid):
        template = realistic.sprite(sid)
        return max(utils.match_template(slot, cv2.resize(template, None, fx=r, fy=r))
                   for r in samples.OPPONENT_SCALES)

    assert best((773, 0)) > 0.85
    assert best((140, 0)) < 0.1


@pytest.mark.parametrize("seed", [0, 26])
def test_a_sprite_off_its_ratio_through_a_capture_clears_the_early_stop(seed):
    # At the walk's ratio and in its shipped colours alone, 318-00 scored
    # 0.672 and 0.578 here, so the walk went on past it.
    slot, template = _off_ratio_captured_slot(seed)
    assert score_twin._score(slot, template)[0] < 0.7
    assert utils.match_template(slot, template) > 0.85
    assert utils.match_template(slot, _scaled((140, 0))) < 0.1


@pytest.mark.parametrize("sid, seed", [((503, 0), 2), ((941, 0), 0)])
def test_a_recoloured_region_through_a_jpeg_capture_clears_the_early_stop(sid, seed, monkeypatch):
    # The capture keeps colour at half resolution: in a sharp template's
    # colours alone the right form stayed at or under 0.8 here, so the walk
    # could not tell it from its sibling, which must stay under.
    slot = _captured_slot(sid, seed)

    def best(of, score):
        return max(score(slot, _scaled(of, r)) for r in samples.OPPONENT_SCALES)

    with monkeypatch.context() as sharp:
        sharp.setattr(score_twin, "CHROMA_PHASES", 0)
        assert best(sid, score_twin.score) <= 0.8
    assert best(sid, utils.match_template) > 0.8
    assert best((sid[0], 1), utils.match_template) <= 0.8


def test_the_capture_colour_model_is_a_jpeg_decoders():
    composite = score_twin.flatten(_scaled((890, 1)), (224, 222, 218)).astype(np.uint8)
    decoded = jpeg(composite, quality=100).astype(int)

    def colour_error(image):
        image = image.astype(int)
        chroma = lambda b: np.dstack([b[..., 2] - b[..., 1], b[..., 2] + b[..., 1] - 2 * b[..., 0]])
        return np.sqrt(((chroma(image) - chroma(decoded)) ** 2).mean())

    errors = [colour_error(score_twin.subsample_chroma(composite, phase)) for phase in range(4)]
    # The encoder's grid starts at the image's corner: phase 0.
    assert errors[0] == min(errors)
    assert errors[0] < 0.25 * colour_error(composite)


def test_the_sprites_resize_is_opencvs_bilinear():
    template = realistic.sprite((318, 0))
    for rows, cols in ((61, 57), (30, 90), (1, 1), (template.shape[0] + 7, template.shape[1] - 3)):
        ours = score_twin.rescale_sprite(template, rows, cols).astype(int)
        theirs = cv2.resize(template, (cols, rows), interpolation=cv2.INTER_LINEAR).astype(int)
        assert np.abs(ours - theirs).max() <= 1


def test_an_empty_panel_correlates_with_nothing():
    template = cv2.resize(sprite(5, 100), None, fx=0.56, fy=0.56)
    empty = np.zeros((1080 // 8 * 8, 160, 3), np.uint8)
    empty[:] = (60, 50, 45)
    empty[236:326, 40:142] = (223, 225, 221)
    empty[236:238, 40:142] = 150  # a shadowed rim
    rng = np.random.default_rng(9)
    damaged = np.clip(empty + rng.normal(0, 3, empty.shape), 0, 255).astype(np.uint8)
    slot = jpeg(damaged)[236:326, 40:142]
    assert utils.match_template(slot, template) <= 0.0
    assert utils.match_template(slot, template[..., :3].copy()) <= 0.0


def test_a_recoloured_region_falls_below_the_early_stop():
    # A second form with one region's hue turned by 30 degrees, the
    # silhouette and the rest the same: the walk meets form 00 first, so
    # form 00 must stay at or under 0.8 on form 01's slot.
    base = np.zeros((80, 80, 4), np.uint8)
    cv2.ellipse(base, (40, 44), (30, 26), 0, 0, 360, (40, 170, 230, 255), -1)
    cv2.circle(base, (40, 26), 16, (200, 120, 60, 255), -1)
    cv2.ellipse(base, (40, 44), (30, 26), 0, 0, 360, (25, 22, 20, 255), 1)
    cv2.circle(base, (33, 24), 3, (20, 20, 20, 255), -1)
    hsv = cv2.cvtColor(base[..., :3], cv2.COLOR_BGR2HSV_FULL)
    region = np.all(base[..., :3] == (40, 170, 230), axis=2)
    hsv[region, 0] = (hsv[region, 0].astype(int) + 21) % 256  # 30 degrees
    sibling = base.copy()
    sibling[..., :3] = np.where(region[..., None], cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR_FULL),
                                base[..., :3])
    for shown, other in ((sibling, base), (base, sibling)):
        drawn = cv2.resize(shown, None, fx=0.69, fy=0.69, interpolation=cv2.INTER_AREA)
        slot = jpeg(on_panel(drawn, (90, 102, 3), (20, 30), noise=3.0))
        right = utils.match_template(slot, cv2.resize(shown, None, fx=0.69, fy=0.69))
        wrong = utils.match_template(slot, cv2.resize(other, None, fx=0.69, fy=0.69))
        assert right > 0.85 and wrong <= 0.8


def test_a_sprites_quarters_keep_a_recoloured_region_from_passing():
    # Once, 504-00 scored 0.813 on 504-01's slot over the whole sprite and
    # the walk, meeting 504-00 first, answered it.
    slot = _region_recolour_slot()

    def best(sid):
        return max(utils.match_template(slot, _scaled(sid, r)) for r in samples.OPPONENT_SCALES)

    assert best((504, 1)) > 0.95
    assert best((504, 0)) < 0.75
    # Drawn over the panel beforehand, the pair is opaque: looked at in
    # quarters on both sides, it parts the same way (a little lower, its
    # panel laid around it meeting the slot's noise).
    panel = score_twin.panel_colour(slot)
    opaque = {sid: score_twin.flatten(_scaled(sid), panel).astype(np.uint8) for sid in ((504, 0), (504, 1))}
    assert utils.match_template(slot, opaque[504, 1]) > 0.9
    assert utils.match_template(slot, opaque[504, 0]) < 0.75


def test_an_ally_icons_recoloured_region_ranks_below_the_right_form():
    # The ally walk answers its best template. On this damaged selection
    # screen the other form, 890-00, scored 0.694 over the whole icon, above
    # the right form's 0.691; in quarters it falls behind.
    icon = _ally_region_recolour_icon()
    right = utils.match_template(realistic.ally_template((890, 1)), icon)
    sibling = utils.match_template(realistic.ally_template((890, 0)), icon)
    assert right > 0.6 and sibling < right - 0.1


@pytest.mark.parametrize("make_icon, shown, winner", [
    # Held inside the crop, 600-00 scored 0.265 here and 321-00 won the
    # walk with 0.337.
    (_ally_icon_over_its_edge, (600, 0), (321, 0)),
    # With two columns of margin, 689-00 scored 0.146 and 211-01 won
    # with 0.203.
    (_ally_icon_far_over_its_edge, (689, 0), (211, 1)),
])
def test_a_template_may_overhang_a_cleaned_icons_side(make_icon, shown, winner):
    # The icon stands on the white it was painted with.
    icon = make_icon()
    right = utils.match_template(realistic.ally_template(shown), icon)
    assert right > 0.3
    assert utils.match_template(realistic.ally_template(winner), icon) < right - 0.1


def test_a_reshaped_form_does_not_pass_on_its_colours():
    # The generator's 1017-01 keeps 1017-00's palette and most of its body,
    # with a limb more and the head moved. Its colours agree so well that
    # the joint coefficient alone would pass 0.8 on 1017-00's slot; luma
    # alone bounds it, and the walk reaches the right form.
    image, _ = samples.opponent_screen([(1017, 0)], [0.69], seed=3, art_seed=0)
    slot = image[236:326, 1240:1342]

    def best(sid):
        template = samples.opponent_template(sid)
        return max(utils.match_template(slot, cv2.resize(template, None, fx=r, fy=r))
                   for r in samples.OPPONENT_SCALES)

    assert best((1017, 0)) > 0.95
    assert best((1017, 1)) <= 0.8


# --- scoring rules -----------------------------------------------------------

def test_identical_images_score_one():
    for image in (sprite(1, 50, alpha=False), random_image((20, 60)), random_image((40, 40, 3))):
        assert utils.match_template(image, image) == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize("first, second", [
    (np.full((30, 30, 3), 128, np.uint8), random_image((20, 20, 3))),
    (random_image((30, 30, 3)), np.full((20, 20, 3), 7, np.uint8)),
    (np.full((20, 20), 9, np.uint8), np.full((20, 20), 9, np.uint8)),
    (np.full((30, 30, 3), 200, np.uint8), np.zeros((10, 10, 4), np.uint8)),  # all transparent
])
def test_no_variance_scores_zero(first, second):
    assert utils.match_template(first, second) == 0.0
    assert utils.match_template(second, first) == 0.0


@pytest.mark.parametrize("empty", [np.zeros((0, 0, 3), np.uint8), np.zeros((0, 12, 3), np.uint8),
                                   np.zeros((12, 0), np.uint8), np.zeros((0, 0, 4), np.uint8)])
def test_empty_images_score_zero(empty):
    assert utils.match_template(sprite(1, 50, alpha=False), empty) == 0.0
    assert utils.match_template(empty, sprite(1, 50)) == 0.0


def test_small_overlaps_and_specks_score_low():
    template = sprite(6, 50, alpha=False)
    template[template.sum(axis=2) == 0] = 255
    # A patch cut out of the template itself correlates perfectly, but a
    # handful of pixels means little.
    for side in range(1, 33, 3):
        patch = template[10:10 + side, 12:12 + side]
        assert utils.match_template(template, patch) <= side * side / FLOOR_AREA + 1e-9
    # Specks over a larger crop: its variance sits in a dozen pixels.
    wide = np.full((40, 41, 3), 255, np.uint8)
    for y, x in ((3, 5), (20, 30), (35, 12)):
        wide[y:y + 2, x:x + 2] = (30, 30, 60)
    for candidate in (template, template[:, :, ::-1].copy()):
        assert utils.match_template(candidate, wide) < 0.5
        assert utils.match_template(candidate, wide) == pytest.approx(
            score_twin.score(candidate, wide), abs=1e-4)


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
    assert CONTENT_FLOOR < score_twin.content(icon) < 2 * CONTENT_FLOOR
    assert 0.0 < utils.match_template(template, icon) == pytest.approx(
        score_twin.score(template, icon), abs=1e-4)


LARGE = np.dstack([np.random.default_rng(11).integers(0, 256, (1100, 1000, 3), np.uint8),
                   np.full((1100, 1000), 255, np.uint8)])


def test_scores_are_finite_on_awkward_inputs():
    cases = [
        (np.full((30, 30, 3), 255, np.uint8), np.eye(20, dtype=np.uint8) * 255),
        (np.zeros((30, 30, 4), np.uint8) + np.uint8(255), random_image((10, 10, 4))),
        (random_image((5, 5, 3)), random_image((1, 1, 3))),
        (np.full((4, 100, 3), 255, np.uint8), random_image((4, 100, 3))),
        # A sprite over a million pixels: its quarters' sums outgrow 64-bit products.
        (LARGE[..., :3].copy(), LARGE),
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
# A sprite whose quarters cost it score, at the walk's three scales.
import cv2
import realistic
screen, _ = realistic.opponent_screen([(504, 1)], [0.69], seed=4, art_seed=0)
pairs += [(screen[236:326, 1240:1342], cv2.resize(realistic.sprite((504, 0)), None, fx=r, fy=r))
          for r in (0.86, 0.69, 0.56)]
# Opaque pairs in quarters: the same, and ally templates nesting and not.
pairs += [(screen[236:326, 1240:1342], np.ascontiguousarray(b[..., :3])) for _, b in pairs[-3:]]
# A sprite off its ratio through a capture, which its closer look lifts.
screen, _ = realistic.opponent_screen([(318, 0)], [0.69], seed=0, damage=realistic.damaged(0), art_seed=0)
pairs.append((screen[236:326, 1240:1342], cv2.resize(realistic.sprite((318, 0)), None, fx=0.69, fy=0.69)))
first, second = realistic.ally_template((890, 0)), realistic.ally_template((890, 1))
taller = np.vstack([second[:, 5:75], np.full((6, 70, 3), 255, np.uint8)])
pairs += [(first, second), (first, second[4:, 3:]), (first, taller)]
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


# Every width from 1 to 33 meets each vectorised loop's tail: the features'
# rows, the column totals and the correlation's groups of positions.
WIDTHS_PROBE = """
import json
import numpy as np
from tamrio import utils
rng = np.random.default_rng(5)
def image(shape):
    return rng.integers(0, 256, shape, dtype=np.uint8)
scores = []
for width in range(1, 34):
    for shape in ((9, width, 3), (9, width, 4), (9, width)):
        wide = image((12, width + 9, 3))
        scores.append(utils.match_template(wide, image(shape)))    # nesting
        scores.append(utils.match_template(image((13, width, 3)), wide[:, :width + 9]))  # not nesting
        scores.append(utils.match_template(image(shape), wide[:9, :width]))  # one size
print(json.dumps(scores))
"""


def test_scalar_and_avx2_copies_agree_at_every_width(run_python):
    import os
    runs = {kernel: json.loads(run_python(WIDTHS_PROBE, env=dict(
        os.environ, TAMRIO_UTILS_KERNEL=kernel, TAMRIO_UTILS_PATH="direct")).stdout)
        for kernel in ("scalar", "auto")}
    assert any(score > 0.0 for score in runs["scalar"])
    assert runs["scalar"] == runs["auto"]


@pytest.mark.parametrize("kernel", ["scalar", "auto"])
def test_spectral_search_gives_the_direct_score_exactly(run_python, kernel):
    # The transforms only choose which positions are summed exactly.
    _, direct = _probe(run_python, kernel, "direct")
    _, spectral = _probe(run_python, kernel, "spectral")
    assert spectral == direct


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


@pytest.mark.parametrize("channels", [3, 4])
def test_kept_image_scores_windows_of_every_height_as_a_fresh_one(channels):
    # A kept image is summed first for one height of window, then in full
    # once another height comes; either way its scores are a fresh copy's.
    icon = random_image((58, 84, 3))
    templates = [random_image((rows, cols, channels))
                 for rows, cols in ((52, 60), (55, 70), (52, 64), (58, 40), (60, 50), (50, 100))]
    # Copies kept alive, so that none takes the address of one before it.
    copies = [icon.copy() for _ in templates]
    fresh = [utils.match_template(template, copy) for template, copy in zip(templates, copies)]
    assert [utils.match_template(template, icon) for template in templates] == fresh
