"""Which of the recognisers' screens a frame shows: a test cheap enough to run
on every frame of a video, so that the recognisers run only when a screen is
there.

    kind = screens.detect(screen)    # "selection", "command", "opponent" or None

The frame is a 1920 x 1080 full-range BGR screenshot, as tamrio.capture.normalize
makes it. A screen is known by its furniture (tamrio.furniture), learnt
from reference screenshots of it: by default the shipped examples
(tamrio.references.shipped()), or the user's own. In each slot's period the
test reads a few hundred furniture points:

- a slot agrees with its screen when SHARE of its furniture points show
  one of their colours (within TOLERANCE in every channel), counted inside
  the slot as the recogniser cuts it and around it apart. A share, not
  every point: a background that moves over part of the furniture, a
  highlight drifting across a panel or JPEG ringing at an edge leave the
  rest; a slot covered by something else fails inside, whatever its frame
  shows. On an ally screen the slot's colour sample must also show the
  panel's learnt colour there, where the recogniser reads it: a frame a
  few pixels off shows something else;
- the opponent preview is there when every slot agrees or shows the empty
  panel in its frame (most of its band in the empty-slot test's bounds);
  an ally screen when every slot agrees but at most one, which the
  recogniser would read as selected (its colour sample within the bounds
  of tamrio.utils.is_selected_color); and one slot at least shows a
  species (its icon region, or band, spreads over more than FILLED_SPREAD).

Each screen's points are read twice, against the references' colours and
against them in limited range (16 to 235), and the reading that more
furniture agrees with counts: normalisation cannot tell the levels of a
JPEG-compressed limited-range capture, and leaves them as they are. A frame
that two screens would pass shows none; a fade, or a frame 40 levels
brighter, leaves too little within the tolerance.
"""

from __future__ import annotations

import dataclasses
import functools

import cv2
import numpy as np

from tamrio import furniture, utils

KINDS = furniture.KINDS
SLOTS = furniture.SLOTS
SCREEN_SHAPE = furniture.SCREEN_SHAPE

# A point shows its learnt colour within this many levels in every channel:
# a capture's colour shift (10) and brightness, noise and JPEG, between the
# reference's capture and the frame's. A frame 40 levels brighter goes past
# it on the panels.
TOLERANCE = 24
# The share of a slot's furniture points inside it, and of those around it,
# that must show their colour: a fifth of the furniture may move or be
# covered, with a capture's blur and noise on the rest.
SHARE = 0.65
# A screen with fewer furniture points than this around its slots is read
# by what is inside them alone.
MIN_AROUND = 30
# An ally slot's colour sample: the median of a square round the
# recogniser's pixel, and the highlight's bounds it is read against, those
# of is_selected_color; the learning leaves out a slot read so the same way.
SAMPLE_SIDE = furniture.SAMPLE_SIDE
SELECTED_LOWER = np.asarray(utils._SELECTED_LOWER, np.int16)
SELECTED_UPPER = np.asarray(utils._SELECTED_UPPER, np.int16)
# An opponent slot shows the empty panel when this share of its band lies
# within the empty-slot test's bounds, widened by the tolerance for a
# capture's shift or a frame of a fade.
EMPTY_SHARE = 0.9
# A slot shows a species where its icon region (an opponent slot's band)
# spreads over more than this (the standard deviation of a channel): a
# panel with a capture's noise and JPEG stays near 5. Both are read every
# GRID_STEP pixels.
FILLED_SPREAD = 12.0
GRID_STEP = 8


@dataclasses.dataclass(frozen=True)
class Reading:
    """How a frame agrees with one screen's furniture, slot by slot: the
    shares of furniture points that show their colour inside the slot as the
    recogniser cuts it (its panel) and around it (the gap below, the frame
    beside; None where the screen has too little furniture there)."""
    kind: str
    inside: tuple[float, ...]
    around: tuple[float | None, ...]
    sampled: tuple[bool, ...]           # ally slots whose colour sample shows the panel's learnt colour
    selected: tuple[bool, ...]          # ally slots whose colour sample reads as selected
    empty: tuple[bool, ...]             # opponent slots that show the empty panel
    filled: tuple[bool, ...]            # slots whose icon region (band) is not of one colour
    limited: bool                       # read as limited-range levels of the references' colours

    def _around(self, slot: int) -> bool:
        return self.around[slot] is None or self.around[slot] >= SHARE

    def agrees(self, slot: int) -> bool:
        return self.inside[slot] >= SHARE and self._around(slot) and self.sampled[slot]

    @property
    def shown(self) -> bool:
        """Whether the frame shows this screen: every slot agrees, but that
        an opponent slot may show the empty panel in its frame, and one ally
        slot a selected panel (the highlight may reach past the recogniser's
        slot, over what lies around it); and one slot at least shows a
        species, so that a wall of a panel's colour shows no screen."""
        if not any(self.filled):
            return False
        others = [slot for slot in range(SLOTS) if not self.agrees(slot)]
        if self.kind == "opponent":
            return all(self.empty[slot] and self._around(slot) for slot in others)
        return len(others) <= 1 and all(self.selected[slot] for slot in others)


def detect(image: np.ndarray, references: dict | None = None) -> str | None:
    """"selection", "command" or "opponent" when the 1920 x 1080 BGR screenshot
    shows the ally team-selection screen, the ally command screen or the
    opponent team preview, else None. references: the furniture of each
    screen (kind: tamrio.furniture.Furniture, as tamrio.references makes
    them), by default learnt from the shipped examples."""
    found = [kind for kind, reading in read(image, references).items() if reading.shown]
    return found[0] if len(found) == 1 else None


def read(image: np.ndarray, references: dict | None = None) -> dict[str, Reading]:
    """How the screenshot agrees with each screen's furniture."""
    if not isinstance(image, np.ndarray) or image.shape != SCREEN_SHAPE or image.dtype != np.uint8:
        raise ValueError("detect() takes a 1920 x 1080 BGR image of 8-bit samples (tamrio.capture.normalize "
                         f"makes one), not {_described(image)}")
    if references is None:
        from tamrio.references import shipped

        references = shipped()
    plan = _plan(tuple(references[kind] for kind in KINDS))
    # One gather and one range test for every point of every screen.
    if image.flags.c_contiguous:
        samples = image.reshape(-1, 3)[plan.flat]
    else:
        samples = image[plan.rows, plan.columns]
    samples = samples.reshape(-1, 1, 3)
    shows = [(cv2.inRange(samples, lower[0], upper[0]) | cv2.inRange(samples, lower[1], upper[1]))[:, 0]
             for lower, upper in zip(plan.lower, plan.upper)]
    readings = {}
    for part in plan.parts:
        # The frame's levels are the references' or, where normalisation
        # could not tell them, limited: whichever more furniture shows.
        start, end = part.furniture
        limited = bool(np.count_nonzero(shows[1][start:end]) > np.count_nonzero(shows[0][start:end]))
        readings[part.kind] = _reading(part, samples[:, 0], shows[int(limited)], limited)
    return readings


def _reading(part, samples: np.ndarray, shows: np.ndarray, limited: bool) -> Reading:
    def per_slot(span):
        return shows[span[0]:span[1]].reshape(SLOTS, -1)

    def share(shown, points):
        return np.count_nonzero(shown[:, points], axis=1) / max(1, len(points))

    furniture_shows = per_slot(part.furniture)
    inside = share(furniture_shows, part.inside).tolist()
    around = share(furniture_shows, part.around).tolist() if len(part.around) >= MIN_AROUND else [None] * SLOTS
    sampled = (True,) * SLOTS
    selected = empty = (False,) * SLOTS
    if part.squares is not None:
        squares = samples[part.squares[0]:part.squares[1]].reshape(SLOTS, -1, 3)
        colour = np.median(squares, axis=1).astype(np.int16)
        selected = tuple(np.all((SELECTED_LOWER <= colour) & (colour <= SELECTED_UPPER), axis=1).tolist())
        if part.sample_colours is not None:
            learnt = _limited(part.sample_colours) if limited else part.sample_colours
            sampled = tuple(np.any(np.all(np.abs(colour[:, None] - learnt) <= TOLERANCE, axis=-1),
                                   axis=-1).tolist())
    if part.bands is not None:
        bands = per_slot(part.bands)
        empty = tuple((np.count_nonzero(bands, axis=1) >= EMPTY_SHARE * bands.shape[1]).tolist())
    content = samples[part.content[0]:part.content[1]].reshape(SLOTS, -1, 3).astype(np.float32)
    mean = content.mean(axis=1)
    variance = np.einsum("spc,spc->sc", content, content) / content.shape[1] - mean * mean
    filled = tuple((variance.max(axis=1) > FILLED_SPREAD * FILLED_SPREAD).tolist())
    return Reading(part.kind, tuple(inside), tuple(around), sampled, selected, empty, filled, limited)


# ---------------------------------------------------------------------------
# Where a frame is read

@dataclasses.dataclass(frozen=True)
class _Part:
    """One screen's share of a plan: spans of the plan's points (start, end),
    each six slots of the same points in turn."""
    kind: str
    furniture: tuple[int, int]
    squares: tuple[int, int] | None     # ally: the colour-sample squares
    sample_colours: np.ndarray | None   # ally: the learnt colours at the colour sample (2, 3), if furniture
    bands: tuple[int, int] | None       # opponent: the bands, read for the empty panel
    content: tuple[int, int]            # the icon regions (bands), read for a species
    inside: np.ndarray                  # the furniture points inside the slot, as indices of slot 0's
    around: np.ndarray                  # and those around it


@dataclasses.dataclass(frozen=True)
class _Plan:
    """Where a frame is read for a set of screens: flat indices into the
    frame (and the same as rows and columns, for a frame that is a view),
    and each point's two colour ranges; a point that only is read (a
    colour-sample square) has ranges that nothing meets."""
    flat: np.ndarray
    rows: np.ndarray
    columns: np.ndarray
    lower: tuple        # [levels: as learnt, limited][state] -> (points, 1, 3)
    upper: tuple
    parts: tuple[_Part, ...]


@functools.lru_cache(maxsize=8)
def _plan(known: tuple) -> _Plan:
    rows, columns, lower, upper = [], [], [], []
    at = 0

    def add(points, ranges_, where):
        """Appends points of slot 0 (N, 2) for all six slots, with their
        ranges at both levels ((low, high) twice, each (N, 2, 3)); returns
        their span."""
        nonlocal at
        for slot in range(SLOTS):
            rows.append(points[:, 0] + slot * where.pitch)
            columns.append(points[:, 1])
            lower.append(np.stack([low for low, _ in ranges_]))
            upper.append(np.stack([high for _, high in ranges_]))
        start, at = at, at + SLOTS * len(points)
        return start, at

    def ranges(colours):
        """Both levels' ranges of colours: as learnt, and as limited range."""
        return tuple((np.clip(levels - TOLERANCE, 0, 255), np.clip(levels + TOLERANCE, 0, 255))
                     for levels in (colours.astype(np.int16), _limited(colours)))

    def same(low, high):
        return (low, high), (low, high)

    def never(count):
        return same(np.full((count, 2, 3), 255, np.int16), np.zeros((count, 2, 3), np.int16))

    parts = []
    for learnt in known:
        where = furniture.layout(learnt.kind)
        points = add(learnt.points, ranges(learnt.colours), where)
        squares = bands = sample_colours = None
        if where.sample is not None:
            sample_point = np.flatnonzero(np.all(learnt.points == where.sample, axis=1))
            if len(sample_point):
                sample_colours = learnt.colours[sample_point[0]].astype(np.int16)
            half = SAMPLE_SIDE // 2
            square = np.stack(np.meshgrid(np.arange(-half, half + 1), np.arange(-half, half + 1), indexing="ij"),
                              axis=-1).reshape(-1, 2) + np.array(where.sample)
            squares = add(square, never(len(square)), where)
        else:
            from tamrio import _inspect

            band = _grid(where.content)
            low, high = _inspect.EMPTY_PANEL
            bands = add(band, same(np.full((len(band), 2, 3), max(0, low - TOLERANCE), np.int16),
                                   np.full((len(band), 2, 3), min(255, high + TOLERANCE), np.int16)), where)
        # The opponent's bands are read already; an ally slot's icon region is read for this alone.
        content = bands if bands is not None else add(_grid(where.content), never(len(_grid(where.content))),
                                                      where)
        top, bottom, left, right = where.slot
        row, column = learnt.points[:, 0], learnt.points[:, 1]
        inside = (top <= row) & (row < bottom) & (left <= column) & (column < right)
        parts.append(_Part(kind=learnt.kind, furniture=points, squares=squares,
                           sample_colours=sample_colours, bands=bands, content=content,
                           inside=np.flatnonzero(inside), around=np.flatnonzero(~inside)))
    rows, columns = np.concatenate(rows).astype(np.intp), np.concatenate(columns).astype(np.intp)
    # (levels, points, state, channel)
    lower, upper = np.concatenate(lower, axis=1).astype(np.uint8), np.concatenate(upper, axis=1).astype(np.uint8)

    def split(bounds):
        return tuple(tuple(np.ascontiguousarray(bounds[levels, :, state]).reshape(-1, 1, 3) for state in range(2))
                     for levels in range(2))

    return _Plan(flat=rows * SCREEN_SHAPE[1] + columns, rows=rows, columns=columns, lower=split(lower),
                 upper=split(upper), parts=tuple(parts))


def _grid(box) -> np.ndarray:
    """The points of box (top, bottom, left, right) every GRID_STEP pixels."""
    top, bottom, left, right = box
    return np.stack(np.meshgrid(np.arange(top, bottom, GRID_STEP), np.arange(left, right, GRID_STEP),
                                indexing="ij"), axis=-1).reshape(-1, 2)


def _limited(colours: np.ndarray) -> np.ndarray:
    """colours as a limited-range capture delivers them (16 to 235)."""
    return np.round(16 + colours.astype(np.float32) * (219 / 255)).astype(np.int16)


def _described(image) -> str:
    if not isinstance(image, np.ndarray):
        return type(image).__name__
    return f"an array of shape {image.shape} and type {image.dtype}"
