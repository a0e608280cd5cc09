"""A third look of the recognisers' three screens, drawn by the tests only:
panel colours, borders and a background unlike both sample worlds', on the
recognisers' geometry, showing the species of a sample world (its icons and
sprites), so that the bundle of that world recognises them.

    image = third_look.screen("selection", team, selected=2, art=samples, art_seed=7)
    image = third_look.screen("opponent", team, art=realistic, art_seed=0, phase=12)

The background is the same on every screen of the look, as a game's is:
a gradient across the screen, thin diagonal lines and a title bar. With
`phase` (a frame number), a region over part of the panels moves: a sweep
of light bars sliding sideways, over the furniture that a reference learnt
there at another phase.
"""

from __future__ import annotations

import cv2
import numpy as np

import samples

# BGR. The highlight lies inside is_selected_color's bounds; the empty
# opponent panel inside the empty-slot test's 208..240; nothing else near
# the sample worlds' colours.
SELECTION_PANEL = (150, 118, 36)
COMMAND_PANEL = (52, 112, 66)
BORDER = {"selection": (222, 204, 128), "command": (128, 206, 152)}
PLATE = {"selection": (118, 88, 20), "command": (36, 84, 46)}
HIGHLIGHT = (70, 204, 246)
OPPONENT_FRAME = (96, 40, 34)
OPPONENT_FRAME_BORDER = (206, 168, 96)
OPPONENT_FILLED = (184, 158, 120)
OPPONENT_EMPTY = (228, 222, 214)
BACKGROUND_LEFT, BACKGROUND_RIGHT = (34, 72, 22), (92, 26, 64)
MOVING_BARS = (40, 186, 252)
# The moving region of each screen: rows and columns over a fifth of the
# panels' width (the opponent's: a quarter of its frame), clear of the
# recognisers' icon regions and colour samples, where a sweep of light shows
# through.
MOVING = {"selection": (140, 860, 230, 360), "command": (150, 930, 120, 200),
          "opponent": (190, 870, 1346, 1370)}
MOVING_OPACITY = 0.5
_BAR_PERIOD, _BAR_WIDTH, _BAR_SPEED = 36, 14, 11   # pixels, pixels, pixels per frame

ROWS, COLUMNS = samples.SCREEN_ROWS, samples.SCREEN_COLUMNS


def background() -> np.ndarray:
    """The look's background, the same for every screen."""
    across = np.linspace(0, 1, COLUMNS, dtype=np.float32)[None, :, None]
    left, right = np.array(BACKGROUND_LEFT, np.float32), np.array(BACKGROUND_RIGHT, np.float32)
    image = np.broadcast_to(np.round(left + (right - left) * across), (ROWS, COLUMNS, 3)).astype(np.uint8).copy()
    for start in range(-ROWS, COLUMNS, 150):
        cv2.line(image, (start, ROWS), (start + ROWS, 0), (70, 96, 60), 2, cv2.LINE_AA)
    # Black and white, as a game's own picture has them: full range.
    cv2.rectangle(image, (0, 30), (COLUMNS, 100), (0, 0, 0), -1)
    cv2.putText(image, "CHOOSE", (80, 82), cv2.FONT_HERSHEY_DUPLEX, 1.6, (255, 255, 255), 2, cv2.LINE_AA)
    return image


def _moving(image: np.ndarray, kind: str, phase: int) -> None:
    top, bottom, left, right = MOVING[kind]
    columns = np.arange(left, right)
    bars = (columns + _BAR_SPEED * phase) % _BAR_PERIOD < _BAR_WIDTH
    region = image[top:bottom, left:right]
    lit = region[:, bars].astype(np.float32)
    region[:, bars] = np.round(lit + MOVING_OPACITY * (np.float32(MOVING_BARS) - lit)).astype(np.uint8)


def _panel(image: np.ndarray, box, kind: str, colour) -> np.ndarray:
    """A bordered panel over box; returns the slot's view."""
    top, bottom, left, right = box
    slot = image[top:bottom, left:right]
    slot[:] = BORDER[kind]
    slot[3:-3, 3:-3] = colour
    return slot


def _ally(kind: str, slots, selected, art, art_seed, phase) -> np.ndarray:
    image = background()
    rng = samples.rng_of(art_seed, 31, 1 if kind == "selection" else 2)
    box_of = samples.selection_slot if kind == "selection" else samples.command_slot
    icon_box = samples.selection_icon_region if kind == "selection" else samples.command_icon_region
    for index, sid in enumerate(samples.slots_of(slots)):
        lit = index == selected
        box = box_of(index)
        panel = SELECTION_PANEL if kind == "selection" else COMMAND_PANEL
        slot = _panel(image, box, kind, HIGHLIGHT if lit else panel)
        # A plate under the name, the same in every slot, clear of the icon
        # region and the colour sample.
        plate = (70, 100, 24, 440) if kind == "selection" else (12, 52, 400, 600)
        slot[plate[0]:plate[1], plate[2]:plate[3]] = (40, 40, 40) if lit else PLATE[kind]
        if sid is None:
            continue
        ink = (30, 30, 30) if lit else (255, 255, 255)
        name = (40, 92) if kind == "selection" else (408, 42)
        cv2.putText(slot, samples._word(rng), name, cv2.FONT_HERSHEY_SIMPLEX, 0.9, ink, 2, cv2.LINE_AA)
        if kind == "selection":
            cv2.circle(slot, (630, 84), 12, (200, 90, 230), -1, cv2.LINE_AA)
        else:
            cv2.rectangle(slot, (60, 84), (600, 102), (30, 30, 30), -1)
            cv2.rectangle(slot, (62, 86), (62 + int(rng.integers(50, 536)), 100), (90, 220, 250), -1)
        icon = art.ally_icon(sid, art_seed)
        top, bottom, left, right = icon_box(index)
        region = image[top:bottom, left:right]
        samples.blend(region, icon, (region.shape[0] - icon.shape[0]) // 2, (region.shape[1] - icon.shape[1]) // 2)
    if phase is not None:
        _moving(image, kind, phase)
    return image


def _opponent(slots, art, art_seed, phase) -> np.ndarray:
    image = background()
    cv2.rectangle(image, (1190, 190), (1391, 869), OPPONENT_FRAME_BORDER, -1)
    cv2.rectangle(image, (1194, 194), (1387, 865), OPPONENT_FRAME, -1)
    for index, sid in enumerate(samples.slots_of(slots)):
        top, bottom, left, right = samples.opponent_slot(index)
        slot = image[top:bottom, left:right]
        if sid is None:
            slot[:] = OPPONENT_EMPTY
            continue
        slot[:] = OPPONENT_FILLED
        sprite = art.sprite(sid, art_seed)
        factor = samples.opponent_scale(index, art_seed)
        rows, columns = max(1, round(sprite.shape[0] * factor)), max(1, round(sprite.shape[1] * factor))
        drawn = samples.resize_premultiplied(sprite, columns, rows)
        samples.blend(slot, drawn, (slot.shape[0] - rows) // 2, (slot.shape[1] - columns) // 2)
    if phase is not None:
        _moving(image, "opponent", phase)
    return image


def screen(kind: str, slots, selected: int | None = None, *, art, art_seed: int, phase: int | None = None):
    """The `kind` screen of this look with `slots` (up to six ids or None)
    from the top, the ally slot `selected` highlighted; art: the sample
    world module (samples or realistic) whose species it shows."""
    if kind == "opponent":
        return _opponent(slots, art, art_seed, phase)
    return _ally(kind, slots, selected, art, art_seed, phase)
