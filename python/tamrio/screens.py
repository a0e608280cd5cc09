"""Which of the recognisers' screens a frame shows: a test cheap enough to run
on every frame of a video, so that the recognisers run only when a screen is
there.

    kind = screens.detect(screen)    # "selection", "command", "opponent" or None

The frame is a 1920 x 1080 full-range BGR screenshot, as tamrio.capture.normalize
makes it. The test reads small fixed patches of the screen's own furniture,
where no species, name, item or gauge is ever drawn:

- the ally team-selection screen: in each of its six slot panels, a strip
  left of the name (around the recogniser's colour-sample point) and one
  right of the icon, past the end of the command screen's panels;
- the ally command screen: in each of its six slot panels, a strip left of
  the name (around the colour-sample point), left of where the selection
  screen's panels begin, and one below the HP gauge;
- the opponent team preview: the dark frame that holds the slot column (left
  and right of each slot, and the gap below it), and the corners of each
  slot's band, which show its panel: the near-white of the band that the
  empty-slot test reads, or the panel of a filled slot.

A screen is there when every patch of all six slots is of one colour
(`MAX_SPREAD`) and the colour its screen draws there (`COLOUR_TOLERANCE`;
on an ally screen, one slot at most may be selected instead: every patch
of it within the highlight bounds of tamrio.utils.is_selected_color). A
frame that two screens would pass shows none. The tolerances take in a
capture's colour shift, noise and JPEG blocks; a frame more than that darker
or brighter (fading in or out) shows no screen.
"""

from __future__ import annotations

import numpy as np

from tamrio import utils

KINDS = ("selection", "command", "opponent")
SCREEN_SHAPE = (1080, 1920, 3)
SLOTS = 6

# ---------------------------------------------------------------------------
# Thresholds, all in 8-bit levels per channel.

# A patch is of one colour when the mean distance of its samples from their
# mean is at most this in every channel: sensor noise of sigma 3 stays near
# 3 and JPEG ringing beside a strong edge under 8, while a name or a gauge
# crossing a patch goes far above.
MAX_SPREAD = 10.0
# A patch shows its colour when its mean lies within this of it in every
# channel: a capture's colour shift of 10, brightness and JPEG chroma. The
# two ally panel colours are closer than this: their patches' places tell
# the two screens apart.
COLOUR_TOLERANCE = 20.0
# The colours the screens draw the patches in (BGR).
SELECTION_PANEL = (96, 64, 48)
COMMAND_PANEL = (112, 80, 56)
OPPONENT_FRAME = (60, 50, 45)
OPPONENT_FILLED_PANEL = (150, 110, 90)
# The empty opponent panel's grey, as the empty-slot test reads it
# (208..240), widened by the tolerance but for what would pass for white.
OPPONENT_PANEL_GREY = (208 - COLOUR_TOLERANCE, 250)
# The highlight of a selected ally slot: the bounds of is_selected_color.
SELECTED_LOWER = np.asarray(utils._SELECTED_LOWER, np.float32)
SELECTED_UPPER = np.asarray(utils._SELECTED_UPPER, np.float32)

# ---------------------------------------------------------------------------
# Geometry: patches as (row start, row end, row step, column start, column
# end, column step) relative to slot 0, ends exclusive; slot i lies
# i * pitch rows lower.

_SELECTION_PITCH = 116   # slot 0 at rows 147..255, columns 155..805
_COMMAND_PITCH = 126     # slot 0 at rows 160..280, columns 80..700
_OPPONENT_PITCH = 102    # slot 0 at rows 236..326, columns 1240..1342

_SELECTION_PATCHES = {
    "left": (155, 247, 4, 160, 208, 8),     # the colour sample is at (157, 173)
    "right": (203, 251, 6, 762, 802, 8),    # right of the icon, below the item
}
_COMMAND_PATCHES = {
    "left": (164, 276, 4, 84, 116, 8),      # the colour sample is at (260, 90)
    # Below the HP gauge, in the left part only: a selected slot's highlight
    # may drift in colour across the panel. Its rows keep 5 clear of the
    # gauge above and of the panel's edge below: JPEG keeps colour at half
    # resolution, and a 720p capture scaled up spreads it further, so the
    # rows next to an edge take on the colour beyond it (the highlight's
    # blue channel most, against the gap between panels).
    "bottom": (270, 276, 2, 150, 390, 16),
}
_OPPONENT_PATCHES = {
    "frame left": (240, 322, 6, 1206, 1235, 7),
    "frame right": (240, 322, 6, 1348, 1377, 7),
    "frame below": (329, 335, 2, 1250, 1335, 12),
    "slot corners": None,                   # four 8 x 8 corners of the band
}
_OPPONENT_CORNERS = [(239 + row, 1241 + column) for top, left in
                     ((0, 0), (0, 92), (76, 0), (76, 92))
                     for row in range(top, top + 8, 2) for column in range(left, left + 8, 2)]


def _points(patch) -> list[tuple[int, int]]:
    top, bottom, row_step, left, right, column_step = patch
    return [(row, column) for row in range(top, bottom, row_step) for column in range(left, right, column_step)]


def _layout():
    """One index into the screen for every sample of every patch of every
    kind, so that a frame is read in one gather; and where each kind's
    patches lie in it."""
    rows, columns, patches = [], [], {}
    for kind, pitch, named in (("selection", _SELECTION_PITCH, _SELECTION_PATCHES),
                               ("command", _COMMAND_PITCH, _COMMAND_PATCHES),
                               ("opponent", _OPPONENT_PITCH, _OPPONENT_PATCHES)):
        patches[kind] = {}
        for name, patch in named.items():
            points = _OPPONENT_CORNERS if patch is None else _points(patch)
            start = len(rows)
            for slot in range(SLOTS):
                rows.extend(row + slot * pitch for row, _ in points)
                columns.extend(column for _, column in points)
            patches[kind][name] = (start, len(points))
    return np.array(rows, np.intp), np.array(columns, np.intp), patches


_ROWS, _COLUMNS, _PATCHES = _layout()


def _read(samples: np.ndarray, kind: str, name: str) -> tuple[np.ndarray, np.ndarray]:
    """Each slot's (mean colour, spread) of one patch: two 6 x 3 arrays."""
    start, count = _PATCHES[kind][name]
    patch = samples[start:start + SLOTS * count].reshape(SLOTS, count, 3)
    mean = patch.mean(axis=1)
    return mean, np.abs(patch - mean[:, None]).mean(axis=1)


def _near(mean: np.ndarray, colour) -> np.ndarray:
    return np.all(np.abs(mean - np.asarray(colour, np.float32)) <= COLOUR_TOLERANCE, axis=1)


def _highlighted(mean: np.ndarray) -> np.ndarray:
    return np.all((SELECTED_LOWER <= mean) & (mean <= SELECTED_UPPER), axis=1)


def _ally(samples: np.ndarray, kind: str, panel) -> bool:
    """Every patch of every slot flat and the panel's colour, or, in every
    patch of the one slot that may be selected, the highlight's."""
    selected = None
    for name in _PATCHES[kind]:
        mean, spread = _read(samples, kind, name)
        if not np.all(spread <= MAX_SPREAD):
            return False
        plain = _near(mean, panel)
        lit = ~plain & _highlighted(mean)
        if not np.all(plain | lit) or (selected is not None and not np.array_equal(lit, selected)):
            return False
        selected = lit
    return int(np.count_nonzero(selected)) <= 1


def _opponent(samples: np.ndarray) -> bool:
    """The frame flat and dark round every slot, every slot's band corners
    a panel's colour (a sprite may cover a corner: the median of all four)."""
    for name in ("frame left", "frame right", "frame below"):
        mean, spread = _read(samples, "opponent", name)
        if not (np.all(spread <= MAX_SPREAD) and np.all(_near(mean, OPPONENT_FRAME))):
            return False
    start, count = _PATCHES["opponent"]["slot corners"]
    corners = np.median(samples[start:start + SLOTS * count].reshape(SLOTS, count, 3), axis=1)
    low, high = OPPONENT_PANEL_GREY
    grey = np.all((low <= corners) & (corners <= high), axis=1)
    return bool(np.all(grey | _near(corners, OPPONENT_FILLED_PANEL)))


def detect(image: np.ndarray) -> str | None:
    """"selection", "command" or "opponent" when the 1920 x 1080 BGR screenshot
    shows the ally team-selection screen, the ally command screen or the
    opponent team preview, else None."""
    if not isinstance(image, np.ndarray) or image.shape != SCREEN_SHAPE or image.dtype != np.uint8:
        raise ValueError("detect() takes a 1920 x 1080 BGR image of 8-bit samples (tamrio.capture.normalize "
                         f"makes one), not {_described(image)}")
    samples = image[_ROWS, _COLUMNS].astype(np.float32)
    found = [kind for kind, passes in (("selection", _ally(samples, "selection", SELECTION_PANEL)),
                                       ("command", _ally(samples, "command", COMMAND_PANEL)),
                                       ("opponent", _opponent(samples))) if passes]
    return found[0] if len(found) == 1 else None


def _described(image) -> str:
    if not isinstance(image, np.ndarray):
        return type(image).__name__
    return f"an array of shape {image.shape} and type {image.dtype}"
