"""tamrio.screens.detect: each screen of both sample worlds, clean and through
a capture chain, at other sizes through normalisation; other scenes, fades
and frames that only look like a screen; and what it refuses."""

import functools

import numpy as np
import pytest

import realistic
import samples
from tamrio import capture, screens

KIND_SPECIES = samples.species_set(30, 4, seed=3)
REAL_SPECIES = realistic.species_set(30)
WORLDS = {"kind": (samples, KIND_SPECIES), "realistic": (realistic, REAL_SPECIES)}


@functools.cache
def _drawn(world, kind, seed, filled, selected):
    module, species = WORLDS[world]
    team = [species[(seed * 7 + i) % len(species)] for i in range(filled)]
    if kind == "opponent":
        image = module.opponent_screen(team, seed=seed)[0]
    else:
        draw = module.selection_screen if kind == "selection" else module.command_screen
        image = draw(team, selected, seed=seed, vary=seed % 2 == 0)[0]
    image.setflags(write=False)
    return image


def drawn(kind, world="kind", seed=1, filled=4, selected=2):
    return _drawn(world, kind, seed, filled, selected)


def faded(image, alpha):
    return np.round(image * np.float32(alpha)).astype(np.uint8)


def opponent_backdrop_only(seed=1):
    """The preview's dark panel without its slots drawn."""
    return samples.opponent_backdrop(seed)[0]


def covered_slot(kind, slot):
    """A screen with one slot hidden by the scene behind it, as under a menu."""
    image = drawn(kind).copy()
    box = {"selection": samples.selection_slot, "command": samples.command_slot,
           "opponent": samples.opponent_slot}[kind](slot)
    top, bottom, left, right = box
    image[top:bottom, left:right] = samples.background(samples.rng_of(9))[top:bottom, left:right]
    return image


def screens_of(kind):
    """Cases of one kind: (id, image maker)."""
    cases = []
    for world in WORLDS:
        for seed in (1, 2, 3):
            for filled in ((1, 4, 6) if kind == "opponent" else (3, 6)):
                selected = None if seed == 3 else (seed * 2 + filled) % 6
                cases.append((f"{world} seed {seed}, {filled} filled",
                              lambda w=world, s=seed, f=filled, c=selected: drawn(kind, w, s, f, c)))
        cases.append((f"{world}, capture chain",
                       lambda w=world: samples.damage_image(drawn(kind, w), realistic.damaged(4), seed=4)))
        # Scaled up from 720p after JPEG, a selected slot's colour spreads over its panel's edges.
        cases.append((f"{world}, 720p capture chain",
                       lambda w=world: samples.capture(drawn(kind, w), (1280, 720), damage=realistic.damaged(4),
                                                       seed=4)))
    cases += [
        ("noise and JPEG", lambda: samples.damage_image(drawn(kind), samples.DAMAGED)),
        ("darker by 12", lambda: samples.damage_image(drawn(kind), samples.Damage(brightness=-12))),
        ("brighter by 12", lambda: samples.damage_image(drawn(kind), samples.Damage(brightness=12))),
        ("faded to 90%", lambda: faded(drawn(kind), 0.9)),
        ("1280 x 720", lambda: samples.capture(drawn(kind), (1280, 720))),
        ("2560 x 1440", lambda: samples.capture(drawn(kind), (2560, 1440))),
        ("3840 x 2160, damaged", lambda: samples.capture(drawn(kind), (3840, 2160), damage=samples.DAMAGED)),
        ("letterboxed", lambda: samples.capture(drawn(kind), (1920, 1080), frame=(1920, 1200))),
        ("720p pillarboxed, limited range", lambda: samples.capture(
            drawn(kind), (1280, 720), frame=(1440, 720), damage=samples.Damage(limited_range=True))),
    ]
    return [pytest.param(make, kind, id=f"{kind}: {name}") for name, make in cases]


OTHERS = [
    ("clutter", lambda: samples.background(samples.rng_of(5))),
    ("clutter, damaged", lambda: samples.damage_image(samples.background(samples.rng_of(6)), samples.DAMAGED)),
    ("black", lambda: np.zeros((1080, 1920, 3), np.uint8)),
    ("white", lambda: np.full((1080, 1920, 3), 245, np.uint8)),
    ("the selection panel's colour everywhere",
     lambda: np.full((1080, 1920, 3), (96, 64, 48), np.uint8)),
    ("the opponent panel without its slots", opponent_backdrop_only),
    ("selection with a slot covered", lambda: covered_slot("selection", 5)),
    ("command with a slot covered", lambda: covered_slot("command", 0)),
    ("opponent with a slot covered", lambda: covered_slot("opponent", 3)),
] + [(f"{kind} faded to {alpha:.0%}", lambda k=kind, a=alpha: faded(drawn(k), a))
     for kind in screens.KINDS for alpha in (0.7, 0.4)] + [
    (f"{kind} brighter by 40", lambda k=kind: samples.damage_image(drawn(k), samples.Damage(brightness=40)))
    for kind in screens.KINDS] + [
    ("selection moved 12 pixels down", lambda: np.roll(drawn("selection"), 12, axis=0)),
    ("command moved 40 pixels right", lambda: np.roll(drawn("command"), 40, axis=1)),
]

CASES = [case for kind in screens.KINDS for case in screens_of(kind)] + \
    [pytest.param(make, None, id=f"other: {name}") for name, make in OTHERS]


@pytest.mark.parametrize("make, kind", CASES)
def test_detect(make, kind):
    image, _ = capture.normalize(make())
    assert screens.detect(image) == kind


@pytest.mark.parametrize("image", [
    np.zeros((720, 1280, 3), np.uint8),
    np.zeros((1080, 1920), np.uint8),
    np.zeros((1080, 1920, 3), np.float32),
    [[0, 0, 0]],
], ids=["720p", "grey", "float", "a list"])
def test_detect_takes_only_a_normalized_screenshot(image):
    with pytest.raises(ValueError, match=r"^detect\(\) takes a 1920 x 1080 BGR image of 8-bit samples"):
        screens.detect(image)
