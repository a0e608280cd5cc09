"""A screen's furniture: what it shows whoever is in the team, learnt from
screenshots of it.

    selection = furniture.learn("selection", [screenshot, ...])

A screen lists six slots one pitch apart (the recognisers' geometry,
tamrio._inspect.regions). Each slot's period (the slot and the gap below it,
widened by WINDOW_MARGIN columns either side) shows the same furniture with
another species, name, gauge or highlight in it, so one screenshot gives six
samples of every pixel of the period, and each further screenshot six more.
The samples of a slot the recogniser would read as selected are left out
(its highlight is no furniture). A pixel is furniture where nearly all the
others (FURNITURE_SHARE) agree on its colour, or fall into two colours far
apart, each shown by at least two samples: an opponent slot's panel, filled
or empty, or a name's ink. The icons, names and gauges that differ from
slot to slot and a background that differs between slots are left out; a
gauge's frame that every filled slot of the references shows is kept, as
nothing tells it from the panel.

What a frame is read at is spread evenly over the furniture's area, away
from its edges (a capture's blur moves the pixels next to one), with the
colour sample's own pixel first.

The screenshots are 1920 x 1080 full-range BGR, as tamrio.capture.normalize
makes them; one per screen is enough, and more are learnt together. A
capture's noise and JPEG stay within AGREE of the samples' own colour.
"""

from __future__ import annotations

import dataclasses
import functools
import math
from fractions import Fraction

import numpy as np

from tamrio import _layout

KINDS = _layout.KINDS
SLOTS = _layout.SLOTS
SCREEN_SHAPE = (_layout.SCREEN_SIZE[1], _layout.SCREEN_SIZE[0], 3)

# Columns either side of a slot, as the recogniser reads it, that its
# period takes in: the panel's edges and what frames it. Not more: the
# background further out is often the same on every screen of a game, and
# tells none of them apart.
WINDOW_MARGIN = 48
# Every other row and column of a period is learnt: thin borders are still
# met, and a frame is read at a few hundred points anyway.
STRIDE = 2
# Two samples of a pixel agree within this many levels in every channel: a
# capture's noise (sigma 3) and JPEG blocks stay well inside.
AGREE = 16
# Of the samples of a pixel, the share that must agree for it to be
# furniture: all but one of six slots (a highlight that the recogniser's
# test does not know, say); a highlighted slot's samples are left out first.
FURNITURE_SHARE = Fraction(5, 6)
# The colour sample of an ally slot is read as the median of this square
# round the recogniser's one pixel: noise moves one pixel, not the square.
SAMPLE_SIDE = 5
# A pixel of two colours (a filled and an empty panel) is furniture when both
# are this far apart in some channel: a background gradient that drifts
# from slot to slot falls into two close colours instead.
STATES_APART = 3 * AGREE
# What a frame is read at, per slot: points spread evenly over the area
# found, at most one to a cell of SPREAD_CELL grid pixels a side.
FURNITURE_POINTS = 400
SPREAD_CELL = 3
# Fewer points than this, or all of one colour (nothing far apart), and the
# references share too little to know the screen by: clutter, or black.
MIN_FURNITURE_POINTS = 200


@dataclasses.dataclass(frozen=True)
class Layout:
    """Where a screen's slots lie, in screen pixels, ends exclusive."""
    top: int                            # slot 0's top row
    pitch: int                          # rows from one slot to the next
    slot: tuple[int, int, int, int]     # slot 0 as the recogniser cuts it
    columns: tuple[int, int]            # the period's columns
    sample: tuple[int, int] | None      # slot 0's colour-sample point (row, column); ally screens only
    content: tuple[int, int, int, int]  # slot 0's icon region (ally) or band (opponent)


@functools.cache
def layout(kind: str) -> Layout:
    from tamrio import _inspect

    first, second = _inspect.regions(kind, 0), _inspect.regions(kind, 1)
    top, _, left, right = first["slot"]
    return Layout(top=top, pitch=second["slot"][0] - top, slot=first["slot"],
                  columns=(max(0, left - WINDOW_MARGIN), min(SCREEN_SHAPE[1], right + WINDOW_MARGIN)),
                  sample=first.get("sample"), content=first.get("icon", first.get("band")))


@dataclasses.dataclass(frozen=True, eq=False)
class Furniture:
    """The furniture of one screen: points of slot 0's period (row, column
    in screen pixels; slot i lies i pitches lower), each with its two
    colours (BGR; the same twice for a point of one colour)."""
    kind: str
    points: np.ndarray              # (N, 2) int32
    colours: np.ndarray             # (N, 2, 3) uint8
    references: int                 # screenshots it was learnt from


def learn(kind: str, screenshots) -> Furniture:
    """The furniture of the `kind` screen ("selection", "command" or
    "opponent") that the screenshots share. Raises ValueError for a
    screenshot that is not 1920 x 1080 8-bit BGR, or references that share
    too little (screenshots of something else)."""
    if kind not in KINDS:
        raise ValueError(f"a screen is one of {', '.join(KINDS)}, not {kind!r}")
    screenshots = list(screenshots)
    if not screenshots:
        raise ValueError(f"no screenshot of the {kind} screen to learn from")
    for screenshot in screenshots:
        if not isinstance(screenshot, np.ndarray) or screenshot.shape != SCREEN_SHAPE \
                or screenshot.dtype != np.uint8:
            raise ValueError("a reference is a 1920 x 1080 BGR screenshot of 8-bit samples "
                             "(tamrio.capture.normalize makes one)")
    where = layout(kind)
    samples = np.concatenate([_periods(screenshot, where) for screenshot in screenshots])
    # The highlighted slot of an ally screen shows no furniture: its samples
    # take no part, and what the others all show is furniture.
    plain = np.concatenate([~_highlighted(screenshot, where) for screenshot in screenshots])
    if plain.any():
        samples = samples[plain]
    need = math.ceil(FURNITURE_SHARE * len(samples))
    first, first_count = _state(samples, np.ones(samples.shape[:3], bool))
    first_members = _members(samples, first)
    second, second_count = _state(samples, ~first_members)
    one = first_count >= need
    two = ~one & (first_count >= 2) & (second_count >= 2) & (first_count + second_count >= need) \
        & np.any(np.abs(first.astype(np.int16) - second) > STATES_APART, axis=-1)
    second = np.where(two[..., None], second, first)
    found = one | two
    states = np.stack([first, second], axis=2)             # (rows, columns, 2, 3)
    points = _spread(_interior(found, states), FURNITURE_POINTS)
    if where.sample is not None:
        # The colour sample's own pixel, which the recogniser reads the
        # panel's colour at, goes first when it is furniture.
        at = (where.sample[0] - where.top) // STRIDE, (where.sample[1] - where.columns[0]) // STRIDE
        if found[at]:
            points = np.concatenate([[at], points[np.any(points != at, axis=1)]])[:FURNITURE_POINTS]
    colours = states[points[:, 0], points[:, 1]]
    if len(points) < MIN_FURNITURE_POINTS or not _varied(colours):
        found_text = f"{len(points)} furniture points" + (", of one colour" if len(points) >= MIN_FURNITURE_POINTS
                                                         else "")
        raise ValueError(f"the {len(screenshots)} reference(s) of the {kind} screen share too little to know it by "
                         f"({found_text}): are they screenshots of it?")
    return Furniture(kind=kind, points=_screen_points(points, where), colours=colours, references=len(screenshots))


def _varied(colours: np.ndarray) -> bool:
    """Whether the colours (N, 2, 3) hold two far apart."""
    flat = colours.reshape(-1, 3).astype(np.int16)
    return bool(np.any(flat.max(axis=0) - flat.min(axis=0) > STATES_APART))


def _highlighted(screenshot: np.ndarray, where: Layout) -> np.ndarray:
    """Which of the six slots the recogniser would read as selected: the
    median of a square round its colour sample within the bounds of
    tamrio.utils.is_selected_color (none on the opponent preview)."""
    if where.sample is None:
        return np.zeros(SLOTS, bool)
    from tamrio import utils

    row, column = where.sample
    half = SAMPLE_SIDE // 2
    squares = [screenshot[row + slot * where.pitch - half:row + slot * where.pitch + half + 1,
                          column - half:column + half + 1].reshape(-1, 3) for slot in range(SLOTS)]
    colour = np.median(np.stack(squares), axis=1)
    return np.all((utils._SELECTED_LOWER <= colour) & (colour <= utils._SELECTED_UPPER), axis=1)


def _periods(screenshot: np.ndarray, where: Layout) -> np.ndarray:
    """The six slot periods of a screenshot on the learning grid: (6, rows,
    columns, 3) int16."""
    left, right = where.columns
    block = screenshot[where.top:where.top + SLOTS * where.pitch:STRIDE, left:right:STRIDE]
    return block.astype(np.int16).reshape(SLOTS, where.pitch // STRIDE, block.shape[1], 3)


def _members(samples: np.ndarray, colour: np.ndarray) -> np.ndarray:
    """Which samples agree with colour, per pixel: (n, rows, columns)."""
    return np.all(np.abs(samples - colour) <= AGREE, axis=-1)


def _state(samples: np.ndarray, eligible: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per pixel, the colour that most eligible samples agree with, as the
    mean of those samples (uint8), and how many they are. The candidates
    are the eligible samples themselves; ties go to the first."""
    best_count = np.zeros(samples.shape[1:3], np.int32)
    best = np.zeros(samples.shape[1:], np.int16)
    for candidate in range(len(samples)):
        count = np.where(eligible[candidate], np.sum(_members(samples, samples[candidate]) & eligible, axis=0), 0)
        better = count > best_count
        best_count = np.where(better, count, best_count)
        best = np.where(better[..., None], samples[candidate], best)
    members = _members(samples, best) & eligible
    count = members.sum(axis=0)
    total = np.sum(samples * members[..., None], axis=0, dtype=np.int32)
    # Rounded to the nearest level in integers, so that the same references
    # learn the same furniture everywhere.
    mean = (2 * total + np.maximum(count, 1)[..., None]) // (2 * np.maximum(count, 1)[..., None])
    return mean.astype(np.uint8), count


def _interior(found: np.ndarray, states: np.ndarray) -> np.ndarray:
    """The furniture pixels whose four neighbours on the grid are furniture
    of the same colours: a capture's blur and JPEG move the pixels next to
    an edge. The period's last row meets its first, as one slot's gap meets
    the next slot."""
    colour = states.astype(np.int16)
    inner = found.copy()
    for axis in (0, 1):
        for step in (1, -1):
            neighbour = np.roll(found, step, axis=axis)
            same = np.all(np.abs(np.roll(colour, step, axis=axis) - colour) <= AGREE, axis=(-2, -1))
            inner &= neighbour & same
    return inner


def _spread(mask: np.ndarray, count: int) -> np.ndarray:
    """Up to count of the mask's pixels (row, column on the grid), spread
    over the area it covers: one per cell of SPREAD_CELL grid pixels a side,
    then evenly over the cells in reading order."""
    rows, columns = np.nonzero(mask)
    cells = (rows // SPREAD_CELL) * (mask.shape[1] // SPREAD_CELL + 1) + columns // SPREAD_CELL
    # np.nonzero lists pixels in reading order: take each cell's first.
    _, first = np.unique(cells, return_index=True)
    first.sort()
    if len(first) > count:
        first = first[np.linspace(0, len(first) - 1, count).round().astype(np.intp)]
    return np.stack([rows[first], columns[first]], axis=1)


def _screen_points(points: np.ndarray, where: Layout) -> np.ndarray:
    return (points * STRIDE + np.array([where.top, where.columns[0]])).astype(np.int32)
