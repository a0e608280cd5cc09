"""tamrio.screens.detect: each screen of both sample worlds with the shipped
references, and of a third look (third_look.py) known from one screenshot
of each screen showing another team, still or with a region moving; clean,
through a capture chain and at other sizes through normalisation; other
scenes, fades and frames that only look like a screen; and what it
refuses."""

import functools

import numpy as np
import pytest

import realistic
import samples
import third_look
from tamrio import capture, references, screens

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


def on_its_panels_colour(kind):
    """A screen whose background round the slots has nearly its panels'
    colour (the preview's dark frame), so that nothing sets them off."""
    image = drawn(kind, filled=4 if kind != "opponent" else 3).copy()
    box = {"selection": samples.selection_slot, "command": samples.command_slot,
           "opponent": samples.opponent_slot}[kind]
    outside = np.ones(image.shape[:2], bool)
    for slot in range(6):
        top, bottom, left, right = box(slot)
        outside[top:bottom, left:right] = False
    colour = {"selection": samples.SELECTION_SLOT_BGR, "command": samples.COMMAND_SLOT_BGR,
              "opponent": (60, 50, 45)}[kind]
    image[outside] = np.clip(np.add(colour, (10, -8, 12)), 0, 255)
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
        ("on a background of its panels' colour", lambda: on_its_panels_colour(kind)),
        ("on a background of its panels' colour, 720p capture chain", lambda: samples.capture(
            on_its_panels_colour(kind), (1280, 720), damage=realistic.damaged(5), seed=5)),
    ]
    return [pytest.param(make, kind, id=f"{kind}: {name}") for name, make in cases]


OTHERS = [
    ("clutter", lambda: samples.background(samples.rng_of(5))),
    ("clutter, damaged", lambda: samples.damage_image(samples.background(samples.rng_of(6)), samples.DAMAGED)),
    ("black", lambda: np.zeros((1080, 1920, 3), np.uint8)),
    ("white", lambda: np.full((1080, 1920, 3), 245, np.uint8)),
    ("the selection panel's colour everywhere", lambda: np.full((1080, 1920, 3), samples.SELECTION_SLOT_BGR, np.uint8)),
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


# ---------------------------------------------------------------------------
# A look of its own, known from references

LOOK_SPECIES = KIND_SPECIES
ART_SEED = 3


def look(kind, team, selected=None, phase=None):
    return third_look.screen(kind, team, selected, art=samples, art_seed=ART_SEED, phase=phase)


@functools.cache
def look_references(moving=False, opponent_filled=5):
    """One screenshot of each screen of the look, normalised, with teams the
    cases below do not show; with moving, at the moving region's phase 0."""
    teams = {"selection": (LOOK_SPECIES[24:29], 3), "command": (LOOK_SPECIES[22:28], 0),
             "opponent": (LOOK_SPECIES[20:20 + opponent_filled], None)}
    return references.learn({kind: [capture.normalize(look(kind, team, selected, 0 if moving else None))[0]]
                             for kind, (team, selected) in teams.items()})


def look_team(kind, number):
    filled = (1, 3, 6)[number % 3] if kind == "opponent" else 6 - number % 2
    return [LOOK_SPECIES[(number * 5 + i) % 20] for i in range(filled)]


LOOK_CONDITIONS = {
    "clean": lambda image: image,
    "capture chain": lambda image: samples.damage_image(image, realistic.damaged(4), seed=4),
    "720p capture chain": lambda image: samples.capture(image, (1280, 720), damage=realistic.damaged(5), seed=5),
    "720p pillarboxed, limited range": lambda image: samples.capture(
        image, (1280, 720), frame=(1440, 720), damage=samples.Damage(limited_range=True)),
    "darker by 12": lambda image: samples.damage_image(image, samples.Damage(brightness=-12)),
    "brighter by 12": lambda image: samples.damage_image(image, samples.Damage(brightness=12)),
    "faded to 90%": lambda image: faded(image, 0.9),
}
LOOK_OTHERS = {
    "faded to 70%": lambda image: faded(image, 0.7),
    "faded to 40%": lambda image: faded(image, 0.4),
    "brighter by 40": lambda image: samples.damage_image(image, samples.Damage(brightness=40)),
    "moved 12 pixels down": lambda image: np.roll(image, 12, axis=0),
    "moved 40 pixels right": lambda image: np.roll(image, 40, axis=1),
}


def look_cases():
    cases = []
    for moving in (False, True):
        name = "moving look" if moving else "look"
        for kind in screens.KINDS:
            for number in range(3):
                selected = None if kind == "opponent" or number == 2 else number + 1
                phase = 5 + 3 * number if moving else None
                for condition in LOOK_CONDITIONS:
                    cases.append(pytest.param(moving, kind, number, selected, phase, condition, kind,
                                              id=f"{name}, {kind} {number}: {condition}"))
            for condition in LOOK_OTHERS:
                cases.append(pytest.param(moving, kind, 0, 1, 7 if moving else None, condition, None,
                                          id=f"{name}, {kind}: {condition}"))
    return cases


@pytest.mark.parametrize("moving, kind, number, selected, phase, condition, expected", look_cases())
def test_detect_a_look_of_its_own(moving, kind, number, selected, phase, condition, expected):
    image = look(kind, look_team(kind, number), selected, phase)
    make = {**LOOK_CONDITIONS, **LOOK_OTHERS}[condition]
    frame, _ = capture.normalize(make(image))
    assert screens.detect(frame, references.completed(look_references(moving))) == expected


def covered_look(kind, slot):
    """A screen of the look with one slot hidden by the look's background."""
    image = look(kind, look_team(kind, 1), 2)
    top, bottom, left, right = {"selection": samples.selection_slot, "command": samples.command_slot,
                                "opponent": samples.opponent_slot}[kind](slot)
    image[top:bottom, left:right] = third_look.background()[top:bottom, left:right]
    return image


@pytest.mark.parametrize("make", [
    pytest.param(lambda: covered_look("selection", 4), id="selection with a slot covered"),
    pytest.param(lambda: covered_look("command", 0), id="command with a slot covered"),
    # Slot 4 is empty: covered, it shows neither a panel nor an empty one.
    pytest.param(lambda: covered_look("opponent", 4), id="opponent with an empty slot covered"),
    pytest.param(lambda: covered_look("opponent", 1), id="opponent with a filled slot covered"),
    pytest.param(third_look.background, id="the background alone"),
    pytest.param(lambda: third_look.background()[::-1].copy(), id="the background upside down"),
    pytest.param(lambda: samples.background(samples.rng_of(5)), id="clutter"),
    pytest.param(lambda: np.zeros((1080, 1920, 3), np.uint8), id="black"),
    pytest.param(lambda: np.full((1080, 1920, 3), 245, np.uint8), id="white"),
    pytest.param(lambda: np.full((1080, 1920, 3), third_look.SELECTION_PANEL, np.uint8),
                 id="the selection panel's colour everywhere"),
])
def test_other_frames_show_no_screen_of_the_look(make):
    frame, _ = capture.normalize(make())
    assert screens.detect(frame, references.completed(look_references())) is None


def test_a_look_is_known_by_its_references_not_by_the_shipped_ones():
    """The shipped references, of the sample worlds, know none of the look's
    screens; one learnt screen leaves the others to the shipped ones."""
    frames = {kind: capture.normalize(look(kind, look_team(kind, 0), 1))[0] for kind in screens.KINDS}
    assert [screens.detect(frame) for frame in frames.values()] == [None, None, None]
    only_selection = references.completed({"selection": look_references()["selection"]})
    assert [screens.detect(frame, only_selection) for frame in frames.values()] == ["selection", None, None]
    assert screens.detect(capture.normalize(drawn("command"))[0], only_selection) == "command"


@pytest.mark.parametrize("filled", [1, 2, 4, 5])
def test_empty_opponent_slots_need_no_reference_that_shows_them(filled):
    """Learnt from a full team, the preview is still known with empty slots:
    an empty slot shows the recognisers' empty panel in its frame."""
    known = references.completed(look_references(opponent_filled=6))
    for damage in (lambda image: image, LOOK_CONDITIONS["720p capture chain"]):
        frame, _ = capture.normalize(damage(look("opponent", LOOK_SPECIES[:filled])))
        assert screens.detect(frame, known) == "opponent"


def test_references_through_a_capture_chain_and_several_together():
    """A reference as a 720p capture card records it knows clean frames, and
    two references of one screen are learnt together."""
    team, other = LOOK_SPECIES[24:30], LOOK_SPECIES[10:16]
    captured = capture.normalize(LOOK_CONDITIONS["720p capture chain"](look("command", team, 2)))[0]
    second = capture.normalize(look("command", other[:4], None))[0]
    frame = capture.normalize(look("command", look_team("command", 1), 4))[0]
    for screenshots in ([captured], [captured, second]):
        known = references.completed(references.learn({"command": screenshots}))
        assert known["command"].references == len(screenshots)
        assert screens.detect(frame, known) == "command"


@pytest.mark.parametrize("image", [
    np.zeros((720, 1280, 3), np.uint8),
    np.zeros((1080, 1920), np.uint8),
    np.zeros((1080, 1920, 3), np.float32),
    [[0, 0, 0]],
], ids=["720p", "grey", "float", "a list"])
def test_detect_takes_only_a_normalized_screenshot(image):
    with pytest.raises(ValueError, match=r"^detect\(\) takes a 1920 x 1080 BGR image of 8-bit samples"):
        screens.detect(image)
