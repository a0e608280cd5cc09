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

from tamrio import _layout, furniture, utils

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
    # One gather, one range test per colour and level, and one sum per
    # quantity, for every point of every screen: a frame costs a few dozen
    # calls, whatever the cache holds of it.
    if image.flags.c_contiguous:
        samples = image.reshape(-1, 3)[plan.flat]
    else:
        samples = image[plan.rows, plan.columns]
    points = samples.reshape(-1, 1, 3)
    # reduceat gives an empty segment its next point: those count nothing.
    counts = [np.add.reduceat(cv2.inRange(points, lower[0], upper[0]) | cv2.inRange(points, lower[1], upper[1]),
                              plan.starts, dtype=np.int32)[:, 0] // 255 * plan.filled_segments
              for lower, upper in zip(plan.lower, plan.upper)]
    values = samples[plan.content[0]:plan.content[1]].astype(np.float32)
    sums = np.add.reduceat(values, plan.content_starts, axis=0)
    squares = np.add.reduceat(values * values, plan.content_starts, axis=0)
    mean = sums / plan.content_sizes[:, None]
    filled = (squares / plan.content_sizes[:, None] - mean * mean).max(axis=1) > FILLED_SPREAD * FILLED_SPREAD
    sample_colours = np.median(samples[plan.squares[0]:plan.squares[1]].reshape(-1, SAMPLE_SIDE ** 2, 3),
                               axis=1).astype(np.int16)
    selected = np.all((SELECTED_LOWER <= sample_colours) & (sample_colours <= SELECTED_UPPER), axis=1)
    readings = {}
    for part in plan.parts:
        # The frame's levels are the references' or, where normalisation
        # could not tell them, limited: whichever more furniture shows.
        limited = bool(counts[1][part.furniture].sum() > counts[0][part.furniture].sum())
        shown = counts[int(limited)]
        inside = shown[part.inside] / part.inside_sizes
        around = (shown[part.around] / part.around_sizes).tolist() if part.around is not None else [None] * SLOTS
        sampled, selects, empty = (True,) * SLOTS, (False,) * SLOTS, (False,) * SLOTS
        if part.squares is not None:
            colour = sample_colours[part.squares]
            selects = tuple(selected[part.squares].tolist())
            if part.sample_colours is not None:
                learnt = part.sample_colours[int(limited)]
                sampled = tuple(np.any(np.all(np.abs(colour[:, None] - learnt) <= TOLERANCE, axis=-1),
                                       axis=-1).tolist())
        if part.bands is not None:
            empty = tuple((shown[part.bands] >= EMPTY_SHARE * part.band_size).tolist())
        readings[part.kind] = Reading(part.kind, tuple(inside.tolist()), tuple(around), sampled, selects, empty,
                                      tuple(filled[part.content].tolist()), limited)
    return readings


# ---------------------------------------------------------------------------
# Where a frame is read

@dataclasses.dataclass(frozen=True)
class _Part:
    """One screen's share of a plan: where each of its slots' quantities
    lies among the plan's segments (or squares, or content regions)."""
    kind: str
    furniture: np.ndarray               # the segments of its furniture, inside and around
    inside: np.ndarray                  # per slot, the segment of its furniture inside it
    inside_sizes: np.ndarray
    around: np.ndarray | None           # and around it (None: too little furniture there)
    around_sizes: np.ndarray | None
    squares: np.ndarray | None          # ally: per slot, its colour-sample square
    sample_colours: np.ndarray | None   # ally: the learnt colours there at both levels (2, 2, 3), if furniture
    bands: np.ndarray | None            # opponent: per slot, the segment of its band, read for the empty panel
    band_size: int
    content: np.ndarray                 # per slot, its icon region (band), read for a species


@dataclasses.dataclass(frozen=True)
class _Plan:
    """Where a frame is read for a set of screens: flat indices into the
    frame (and the same as rows and columns, for a frame that is a view),
    and each point's two colour ranges at both levels, in segments (a slot's
    furniture inside it, around it, its band) that are counted apart. The
    colour-sample squares and the icon regions (bands) read for a species
    lie in spans of their own, with ranges that nothing meets."""
    flat: np.ndarray
    rows: np.ndarray
    columns: np.ndarray
    lower: tuple        # [levels: as learnt, limited][state] -> (points, 1, 3)
    upper: tuple
    starts: np.ndarray  # each segment's first point
    filled_segments: np.ndarray     # 1 for a segment of points, 0 for an empty one
    squares: tuple[int, int]
    content: tuple[int, int]
    content_starts: np.ndarray
    content_sizes: np.ndarray
    parts: tuple[_Part, ...]


@functools.lru_cache(maxsize=8)
def _plan(known: tuple) -> _Plan:
    rows, columns, lower, upper, starts = [], [], [], [], []

    def add(points, ranges_):
        """Appends the points (N, 2) as one segment, with their ranges at
        both levels ((low, high) twice, each (N, 2, 3)); returns its index."""
        starts.append(sum(map(len, rows)))
        rows.append(points[:, 0])
        columns.append(points[:, 1])
        lower.append(np.stack([low for low, _ in ranges_]))
        upper.append(np.stack([high for _, high in ranges_]))
        return len(starts) - 1

    def ranges(colours):
        """Both levels' ranges of colours: as learnt, and as limited range."""
        return tuple((np.clip(levels - TOLERANCE, 0, 255), np.clip(levels + TOLERANCE, 0, 255))
                     for levels in (colours.astype(np.int16), _limited(colours)))

    def same(count, low, high):
        bounds = np.full((count, 2, 3), low, np.int16), np.full((count, 2, 3), high, np.int16)
        return bounds, bounds

    def down(points, slot, where):
        return points + np.array([slot * where.pitch, 0])

    parts = []
    for learnt in known:
        where = furniture.layout(learnt.kind)
        top, bottom, left, right = where.slot
        row, column = learnt.points[:, 0], learnt.points[:, 1]
        inner = (top <= row) & (row < bottom) & (left <= column) & (column < right)
        inside, around = [], []
        for slot in range(SLOTS):
            for mask, segments in ((inner, inside), (~inner, around)):
                segments.append(add(down(learnt.points[mask], slot, where), ranges(learnt.colours[mask])))
        bands = None
        if where.sample is None:
            band = _grid(where.content)
            low, high = _layout.OPPONENT_BACKGROUND_MIN, _layout.OPPONENT_BACKGROUND_MAX
            bands = [add(down(band, slot, where), same(len(band), max(0, low - TOLERANCE),
                                                      min(255, high + TOLERANCE))) for slot in range(SLOTS)]
        inside_size, around_size = np.count_nonzero(inner), np.count_nonzero(~inner)
        parts.append(dict(learnt=learnt, where=where, inside=np.array(inside), around=np.array(around),
                          inside_size=max(1, inside_size), around_size=around_size,
                          bands=None if bands is None else np.array(bands),
                          band_size=0 if bands is None else len(_grid(where.content))))
    squares_at = sum(map(len, rows))
    half = SAMPLE_SIDE // 2
    square = np.stack(np.meshgrid(np.arange(-half, half + 1), np.arange(-half, half + 1), indexing="ij"),
                      axis=-1).reshape(-1, 2)
    squares = 0
    for part in parts:
        where = part["where"]
        part["squares"] = None
        if where.sample is not None:
            part["squares"] = np.arange(squares, squares + SLOTS)
            squares += SLOTS
            for slot in range(SLOTS):
                add(down(square + np.array(where.sample), slot, where), same(len(square), 255, 0))
    content_at = sum(map(len, rows))
    content_starts, content_sizes = [], []
    for number, part in enumerate(parts):
        where = part["where"]
        part["content"] = np.arange(number * SLOTS, (number + 1) * SLOTS)
        grid = _grid(where.content)
        for slot in range(SLOTS):
            content_starts.append(sum(map(len, rows)) - content_at)
            content_sizes.append(len(grid))
            add(down(grid, slot, where), same(len(grid), 255, 0))
    rows, columns = np.concatenate(rows).astype(np.intp), np.concatenate(columns).astype(np.intp)
    # (levels, points, state, channel)
    lower, upper = np.concatenate(lower, axis=1).astype(np.uint8), np.concatenate(upper, axis=1).astype(np.uint8)

    def split(bounds):
        return tuple(tuple(np.ascontiguousarray(bounds[levels, :, state]).reshape(-1, 1, 3) for state in range(2))
                     for levels in range(2))

    def finished(part):
        learnt, where = part["learnt"], part["where"]
        sample_colours = None
        if where.sample is not None:
            sample_point = np.flatnonzero(np.all(learnt.points == where.sample, axis=1))
            if len(sample_point):
                colours = learnt.colours[sample_point[0]]
                sample_colours = np.stack([colours.astype(np.int16), _limited(colours)])
        far = part["around_size"] >= MIN_AROUND
        return _Part(kind=learnt.kind, furniture=np.concatenate([part["inside"], part["around"]]),
                     inside=part["inside"], inside_sizes=np.full(SLOTS, part["inside_size"]),
                     around=part["around"] if far else None,
                     around_sizes=np.full(SLOTS, part["around_size"]) if far else None,
                     squares=part["squares"], sample_colours=sample_colours, bands=part["bands"],
                     band_size=part["band_size"], content=part["content"])

    return _Plan(flat=rows * SCREEN_SHAPE[1] + columns, rows=rows, columns=columns, lower=split(lower),
                 upper=split(upper), starts=np.array(starts, np.intp),
                 filled_segments=(np.diff(np.append(starts, len(rows))) > 0).astype(np.int32),
                 squares=(squares_at, content_at),
                 content=(content_at, len(rows)), content_starts=np.array(content_starts, np.intp),
                 content_sizes=np.array(content_sizes, np.float32), parts=tuple(finished(part) for part in parts))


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
