"""The realistic sample world: sprites as a game ships them, screens as a game
renderer and a capture chain draw them.

samples.py draws every opponent sprite with the recogniser's own bilinear
resize, centred, on the grid of the scaled template: a kind world, in which a
score looks better than on any capture.  Here, with the same screen layout
and the same ally screens:

- Sprites are pixel art, shipped as BGRA with the transparent surround stored
  as all zero: flat colour regions with a base, a shadow and sometimes a
  highlight shade, one-pixel dark outlines, hard edges or edges whose alpha
  takes only a few levels ({0, 128, 255} or {0, 85, 170, 255}), a margin of
  a few transparent pixels.
- The national numbers fall into evolution lines of one to three
  consecutive species that share a body plan and a palette, each stage
  larger and with more detail, so that similar wrong species exist.  A
  line's first stage is "not-evolved", its middle one "evolving".
- Second forms (form 01, in the category of form 00, so that a walk meets
  form 00 first) are recoloured at one of three strengths, "whole" (every
  region's hue turned 40..180 degrees), "region" (one region's hue turned
  20..60 degrees, the silhouette the same) and "near" (a small region turned
  under 10 degrees, or the saturation lowered slightly), or reshaped.
- The opponent preview draws each sprite scaled by one of 0.86, 0.69, 0.56
  times a factor within 3% either way, by area filtering on premultiplied
  alpha, at a random position inside its slot, on a near-white panel whose
  colour changes from screen to screen (each channel 212..236, inside the
  empty-slot test's 208..240); a slot's 3-row rims carry a frame now and
  then.
- damaged(seed) is what a capture chain adds: a colour shift of -10..10 per
  channel drawn from the seed, TV levels (16..235), noise sigma 3, JPEG 75.

Everything is deterministic from explicit seeds, as in samples.py, whose
geometry, ally screens, template cutting and damage this module uses.

Command line:
    python tools/realistic.py templates OUT_DIR [--count 200 --seed 0]
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import pathlib
import sys

import cv2
import numpy as np

import samples
from samples import SpeciesId, hash_of, rng_of

STRENGTHS = ("whole", "region", "near")
FORM_KINDS = STRENGTHS + ("reshape",)

# Alpha levels of a sprite's edge, by edge style.
EDGE_LEVELS = {"hard": (0, 255), "halves": (0, 128, 255), "thirds": (0, 85, 170, 255)}

OUTLINE_BGR = (34, 24, 30)
_EYE_WHITE_BGR = (248, 246, 244)
_PUPIL_BGR = (30, 22, 26)

# Labels of a sprite's pixels: transparent, the outer outline, the eyes, and
# the colour regions from _FIRST_REGION on.
TRANSPARENT, OUTLINE, EYE_WHITE, PUPIL = range(4)
_FIRST_REGION = 4

# Purposes of the seeded generators, apart from those of samples.py.
_LINES, _PLAN, _STAGE, _FORM, _SET, _OPPONENT, _DAMAGE = range(100, 107)

_SUPERSAMPLE = 4


# ---------------------------------------------------------------------------
# Evolution lines, forms and categories

@functools.lru_cache(maxsize=16)
def _lines(seed: int) -> tuple[tuple[int, ...], ...]:
    """Every national number in a line of one to three consecutive ones."""
    rng = rng_of(seed, _LINES)
    lines, nat = [], 1
    while nat <= samples.NATIONAL_MAX:
        length = int(rng.choice([1, 2, 3], p=[0.55, 0.27, 0.18]))
        lines.append(tuple(range(nat, min(nat + length, samples.NATIONAL_MAX + 1))))
        nat += length
    return tuple(lines)


@functools.lru_cache(maxsize=16)
def _line_of(seed: int) -> dict[int, tuple[int, ...]]:
    return {nat: line for line in _lines(seed) for nat in line}


def line_of(nat: int, seed: int = 0) -> tuple[int, ...]:
    """The evolution line (its national numbers, in order) that holds `nat`."""
    return _line_of(int(seed))[int(nat)]


def form_kind(sid: SpeciesId, seed: int = 0) -> str:
    """'base' for form 0, else one of FORM_KINDS: the recolour strength or
    'reshape'.  1017-01 is reshaped and 1017-02 recoloured whole."""
    nat, form = int(sid[0]), int(sid[1])
    if form == 0:
        return "base"
    if nat == 1017 and form in (1, 2):
        return "reshape" if form == 1 else "whole"
    return FORM_KINDS[hash_of(seed, nat, form, 101) % len(FORM_KINDS)]


def category(sid: SpeciesId, seed: int = 0) -> str:
    """A line's first stage is 'not-evolved', a middle stage 'evolving'; a
    last stage or a species on its own is spread over the other four.  Every
    form of a species is in the category of its form 00."""
    nat = int(sid[0])
    line = line_of(nat, seed)
    stage = line.index(nat)
    if len(line) > 1 and stage == 0:
        return "not-evolved"
    if stage < len(line) - 1:
        return "evolving"
    return ("very-major", "major", "legend", "normal")[hash_of(seed, nat, 102) % 4]


def species_set(count: int = 200, recolours: int = 10, reshaped: int = 10, seed: int = 0) -> list[SpeciesId]:
    """`count` national numbers with form 0, taken a whole evolution line at
    a time, with the special-rate names (0050-00, 0128-00, 0211-00, 1017-00
    to 1017-02) from 20 species on; a form 01 recoloured for `recolours`
    species of each strength and reshaped for `reshaped` more (1017-02 counts
    as one whole recolour, 1017-01 as one reshape).  Sorted."""
    if not 0 <= count <= samples.NATIONAL_MAX:
        raise ValueError(f"count must lie in 0..{samples.NATIONAL_MAX}, not {count}")
    rng = rng_of(seed, _SET)
    special = count >= 20
    chosen: set[int] = set()
    if special:
        for nat in sorted({n for n, _ in samples.SPECIAL_SPECIES}):
            chosen.update(line_of(nat, seed))
    lines = list(_lines(seed))
    for at in rng.permutation(len(lines)):
        if len(chosen) >= count:
            break
        line = lines[int(at)]
        if len(chosen) + len(line) <= count and not chosen.intersection(line):
            chosen.update(line)
    singles = [n for n in range(1, samples.NATIONAL_MAX + 1) if n not in chosen]
    while len(chosen) < count:  # top up with parts of lines
        chosen.add(int(singles.pop(int(rng.integers(len(singles))))))
    ids = {(n, 0) for n in chosen}
    want = {kind: recolours for kind in STRENGTHS} | {"reshape": reshaped}
    if special:
        ids |= set(samples.SPECIAL_SPECIES)
        for sid in ((1017, 1), (1017, 2)):
            want[form_kind(sid, seed)] -= 1
    order = sorted(n for n in chosen if n != 1017)
    rng.shuffle(order)
    for nat in order:
        kind = form_kind((nat, 1), seed)
        if want.get(kind, 0) > 0:
            want[kind] -= 1
            ids.add((nat, 1))
    return sorted(ids)


def recoloured_pairs(species, seed: int = 0) -> list[tuple[SpeciesId, SpeciesId, str]]:
    """(form 00, recoloured form, strength) for every recoloured form in `species`."""
    ids = set(map(tuple, species))
    return [((nat, 0), (nat, form), form_kind((nat, form), seed)) for nat, form in sorted(ids)
            if form_kind((nat, form), seed) in STRENGTHS and (nat, 0) in ids]


# ---------------------------------------------------------------------------
# Body plans: parts in unit coordinates, drawn later into the sprite's box

@dataclasses.dataclass
class _Part:
    kind: str      # "ellipse", "polygon", "stripes", "spots", "eyes"
    region: int    # palette index; the eyes ignore it
    params: dict


def _ellipse(cy, cx, ay, ax, tilt, region) -> _Part:
    return _Part("ellipse", region, dict(cy=cy, cx=cx, ay=ay, ax=ax, tilt=tilt))


def _limb(rng, cy, cx, ay, ax, region, angle=None, length=None, spread=None) -> _Part:
    """A tapering appendage from the rim of the ellipse (cy, cx, ay, ax)."""
    a = rng.uniform(0, 2 * np.pi) if angle is None else angle
    length = rng.uniform(0.4, 0.9) if length is None else length
    spread = rng.uniform(0.15, 0.4) if spread is None else spread
    root = (cy + 0.75 * ay * np.sin(a), cx + 0.75 * ax * np.cos(a))
    side = (spread * ay * np.cos(a), -spread * ax * np.sin(a))
    tip = (cy + (1 + length) * ay * np.sin(a), cx + (1 + length) * ax * np.cos(a))
    bend = rng.uniform(-0.25, 0.25)
    knee = (root[0] + (tip[0] - root[0]) * 0.6 + bend * side[0] * 2,
            root[1] + (tip[1] - root[1]) * 0.6 + bend * side[1] * 2)
    points = [(root[0] + side[0], root[1] + side[1]), knee, tip, (root[0] - side[0], root[1] - side[1])]
    return _Part("polygon", region, dict(points=points, angle=a, length=length, spread=spread))


@dataclasses.dataclass
class _Plan:
    """What a line's stages share: the body plan, the palette's hues."""
    body: tuple[float, float, float, float, float]     # cy, cx, ay, ax, tilt
    head: tuple[float, float, float, float]            # cy offset, cx offset, radius, aspect
    limbs: list[tuple[float, float, float, int]]       # angle, length, spread, region
    pattern: str                                       # "stripes", "spots", "belly", "none"
    hues: list[float]                                  # degrees, one per palette region
    saturations: list[float]
    values: list[float]
    edge: str                                          # a key of EDGE_LEVELS


@functools.lru_cache(maxsize=2048)
def _plan(line_start: int, seed: int) -> _Plan:
    rng = rng_of(seed, _PLAN, line_start)
    body = (rng.uniform(0.55, 0.65), rng.uniform(0.42, 0.58), rng.uniform(0.2, 0.3),
            rng.uniform(0.22, 0.36), rng.uniform(-25, 25))
    head = (rng.uniform(0.6, 1.0), rng.uniform(-0.5, 0.5), rng.uniform(0.14, 0.22), rng.uniform(0.9, 1.3))
    limbs = [(rng.uniform(0, 2 * np.pi), rng.uniform(0.4, 0.9), rng.uniform(0.15, 0.4), int(rng.integers(1, 4)))
             for _ in range(int(rng.integers(1, 4)))]
    pattern = str(rng.choice(["stripes", "spots", "belly", "none"], p=[0.3, 0.3, 0.25, 0.15]))
    base = rng.uniform(0, 360)
    hues = [base + rng.choice([0, 25, 180, 150, 90]) + rng.uniform(-12, 12) for _ in range(5)]
    hues[0] = base
    saturations = [rng.uniform(90, 230) for _ in range(5)]
    values = [rng.uniform(120, 240) for _ in range(5)]
    edge = str(rng.choice(list(EDGE_LEVELS)))
    return _Plan(body, head, limbs, pattern, hues, saturations, values, edge)


def _parts(plan: _Plan, stage: int, rng: np.random.Generator, reshape: np.random.Generator | None) -> list[_Part]:
    """The parts of one stage of a line: later stages have a bigger body
    beside the head, longer limbs and one more limb and pattern element."""
    cy, cx, ay, ax, tilt = plan.body
    grow = 1 + 0.18 * stage
    ay, ax = ay * grow ** 0.5, ax * grow ** 0.5
    parts = []
    limbs = list(plan.limbs)
    for _ in range(stage):
        limbs.append((rng.uniform(0, 2 * np.pi), rng.uniform(0.4, 0.8), rng.uniform(0.15, 0.35),
                      int(rng.integers(1, 4))))
    if reshape is not None:
        limbs.append((reshape.uniform(0, 2 * np.pi), reshape.uniform(0.6, 1.0), reshape.uniform(0.2, 0.45),
                      int(reshape.integers(1, 4))))
    # Limbs first, so that the body overlaps their roots.
    for angle, length, spread, region in limbs:
        parts.append(_limb(rng, cy, cx, ay, ax, region, angle, length * (1 + 0.15 * stage), spread))
    parts.append(_ellipse(cy, cx, ay, ax, tilt, 0))
    dy, dx, radius, aspect = plan.head
    radius *= 1 - 0.08 * stage
    if reshape is not None:
        dx = -dx + reshape.choice([-0.4, 0.4])
        aspect *= reshape.uniform(1.1, 1.3)
    hy, hx = cy - ay * dy, cx + ax * dx
    pattern = plan.pattern if reshape is None else {"stripes": "spots", "spots": "stripes"}.get(
        plan.pattern, "stripes")
    if pattern == "stripes":
        parts.append(_Part("stripes", 3, dict(cy=cy, cx=cx, ay=ay, ax=ax, tilt=tilt, count=2 + stage,
                                              angle=rng.uniform(-60, 60), width=rng.uniform(0.05, 0.09))))
    elif pattern == "spots":
        parts.append(_Part("spots", 3, dict(centres=[
            (cy + ay * rng.uniform(-0.55, 0.55), cx + ax * rng.uniform(-0.55, 0.55), rng.uniform(0.025, 0.05))
            for _ in range(2 + stage)])))
    elif pattern == "belly":
        parts.append(_ellipse(cy + ay * 0.25, cx, ay * 0.55, ax * 0.6, tilt, 4))
    parts.append(_ellipse(hy, hx, radius, radius * aspect, rng.uniform(-15, 15), 1))
    if stage >= 1:  # a crest or horn on the head of a later stage
        parts.append(_limb(rng, hy, hx, radius, radius * aspect, 2, angle=-np.pi / 2 + rng.uniform(-0.6, 0.6),
                           length=rng.uniform(0.3, 0.6), spread=0.3))
    parts.append(_Part("eyes", 0, dict(cy=hy, cx=hx, r=radius)))
    return parts


# ---------------------------------------------------------------------------
# Drawing: labels at four times the size, pixel art at the sprite's own

def _bounds(parts: list[_Part]) -> tuple[float, float, float, float]:
    ys, xs = [], []
    for p in parts:
        q = p.params
        if p.kind == "ellipse":
            t = np.linspace(0, 2 * np.pi, 64)
            r = np.deg2rad(q["tilt"])
            ey, ex = q["ay"] * np.sin(t), q["ax"] * np.cos(t)
            ys.extend(q["cy"] + ex * np.sin(r) + ey * np.cos(r))
            xs.extend(q["cx"] + ex * np.cos(r) - ey * np.sin(r))
        elif p.kind == "polygon":
            ys.extend(y for y, _ in q["points"])
            xs.extend(x for _, x in q["points"])
    return min(ys), max(ys), min(xs), max(xs)


def _labels(parts: list[_Part], rows: int, cols: int) -> np.ndarray:
    """The region label of every sub-pixel (4 x 4 to a pixel), 0 outside:
    palette region r has label _FIRST_REGION + r."""
    k = _SUPERSAMPLE
    h, w = rows * k, cols * k
    y0, y1, x0, x1 = _bounds(parts)
    sy, sx = (h - 1) / (y1 - y0), (w - 1) / (x1 - x0)
    labels = np.zeros((h, w), np.uint8)

    def pt(y, x):
        return int(round((x - x0) * sx)), int(round((y - y0) * sy))

    body = None
    for p in parts:
        q = p.params
        label = _FIRST_REGION + p.region
        if p.kind == "ellipse":
            axes = (max(1, int(q["ax"] * sx)), max(1, int(q["ay"] * sy)))
            cv2.ellipse(labels, pt(q["cy"], q["cx"]), axes, q["tilt"], 0, 360, label, -1, cv2.LINE_8)
            if body is None and p.region == 0:
                body = np.zeros_like(labels)
                cv2.ellipse(body, pt(q["cy"], q["cx"]), axes, q["tilt"], 0, 360, 1, -1, cv2.LINE_8)
        elif p.kind == "polygon":
            cv2.fillPoly(labels, [np.array([pt(y, x) for y, x in q["points"]], np.int32)], label, cv2.LINE_8)
        elif p.kind == "stripes":
            layer = np.zeros_like(labels)
            t = np.deg2rad(q["angle"])
            for i in range(q["count"]):
                off = (i - (q["count"] - 1) / 2) * 2.4 * q["width"] * 2 * q["ay"]
                yc, xc = q["cy"] + off * np.cos(t), q["cx"] - off * np.sin(t)
                dy, dx = np.sin(t) * 2 * q["ax"], np.cos(t) * 2 * q["ax"]
                cv2.line(layer, pt(yc - dy, xc - dx), pt(yc + dy, xc + dx), 1,
                         max(k, int(q["width"] * 2 * q["ay"] * sy)), cv2.LINE_8)
            # Stripes lie on the body only, a little inside its rim.
            inner = cv2.erode(body, np.ones((2 * k + 1, 2 * k + 1), np.uint8))
            labels[(layer > 0) & (inner > 0)] = label
        elif p.kind == "spots":
            for y, x, r in q["centres"]:
                cv2.circle(labels, pt(y, x), max(k, int(r * sx)), label, -1, cv2.LINE_8)
        elif p.kind == "eyes":
            for flank in (-1, 1):
                centre = pt(q["cy"] - 0.1 * q["r"], q["cx"] + flank * 0.4 * q["r"])
                radius = max(2 * k, int(0.2 * q["r"] * sx))
                cv2.circle(labels, centre, radius, EYE_WHITE, -1, cv2.LINE_8)
                cv2.circle(labels, centre, max(k, radius // 2), PUPIL, -1, cv2.LINE_8)
    return labels


def _shades(hue: float, saturation: float, value: float) -> tuple[tuple[int, int, int], ...]:
    """Base, shadow, highlight and inner line of one region, kept clear of
    the ally slot colours."""
    h = hue * 256 / 360
    base = samples.safe_colour(samples.hsv_to_bgr(h, saturation, value))
    bh, bs, bv = samples.bgr_to_hsv(base)
    shadow = samples.safe_colour(samples.hsv_to_bgr(bh + 7, bs * 1.1, bv * 0.7))
    light = samples.safe_colour(samples.hsv_to_bgr(bh - 5, bs * 0.75, min(255, bv * 1.2 + 10)))
    line = samples.safe_colour(samples.hsv_to_bgr(bh + 10, min(255, bs * 1.2), bv * 0.42))
    return base, shadow, light, line


def _palette(plan: _Plan, stage: int) -> list[tuple[float, float, float]]:
    """(hue in degrees, saturation, value) per region; later stages a little darker."""
    return [(h, s, v * (1 - 0.06 * stage)) for h, s, v in zip(plan.hues, plan.saturations, plan.values)]


def _shifted(mask: np.ndarray, dy: int, dx: int) -> np.ndarray:
    """mask moved so that out[y, x] = mask[y + dy, x + dx], False past the edge."""
    out = np.zeros_like(mask)
    h, w = mask.shape
    out[max(0, -dy):h - max(0, dy), max(0, -dx):w - max(0, dx)] = \
        mask[max(0, dy):h - max(0, -dy), max(0, dx):w - max(0, -dx)]
    return out


def _render(parts: list[_Part], palette, edge: str, rows: int, cols: int, margin: int,
            lit: tuple[bool, ...]) -> tuple[np.ndarray, np.ndarray]:
    """(BGRA sprite, label per pixel) of `parts` in a rows x cols canvas with
    a transparent margin; every colour is flat."""
    inner_rows, inner_cols = rows - 2 * margin, cols - 2 * margin
    fine = _labels(parts, inner_rows, inner_cols)
    names = np.unique(fine)
    names = names[names != TRANSPARENT]
    shares = np.stack([cv2.resize((fine == n).astype(np.float32), (inner_cols, inner_rows),
                                  interpolation=cv2.INTER_AREA) for n in names])
    coverage = shares.sum(axis=0)
    labels = np.zeros((rows, cols), np.uint8)
    core = names[np.argmax(shares, axis=0)].astype(np.uint8)
    # Few-level alpha: the coverage rounded to the edge's nearest level (the
    # lower one on a tie), and a hard edge opaque where at least half covered.
    if edge == "hard":
        nearest = np.where(coverage >= 0.5, 255, 0).astype(np.float32)
    else:
        levels = np.array(EDGE_LEVELS[edge], np.float32)
        nearest = levels[np.argmin(np.abs(coverage[..., None] * 255 - levels), axis=-1)]
    alpha = np.zeros((rows, cols), np.uint8)
    alpha[margin:rows - margin, margin:cols - margin] = nearest.astype(np.uint8)
    labels[margin:rows - margin, margin:cols - margin] = np.where(nearest > 0, core, TRANSPARENT)
    opaque = alpha == 255
    # The outer outline: every pixel that is not wholly opaque, and every
    # opaque one beside one that is not.
    rim = opaque & ~(_shifted(opaque, -1, 0) & _shifted(opaque, 1, 0)
                     & _shifted(opaque, 0, -1) & _shifted(opaque, 0, 1))
    labels[(alpha > 0) & (~opaque | rim)] = OUTLINE
    colour = np.zeros((rows, cols, 3), np.uint8)
    colour[labels == OUTLINE] = OUTLINE_BGR
    colour[labels == EYE_WHITE] = _EYE_WHITE_BGR
    colour[labels == PUPIL] = _PUPIL_BGR
    for region, (hue, saturation, value) in enumerate(palette):
        mask = labels == _FIRST_REGION + region
        if not mask.any():
            continue
        base, shadow, light, line = _shades(hue, saturation, value)
        colour[mask] = base
        # Light from the top left: a shadow band along each region's lower
        # right edge, a highlight along the upper left of some.
        colour[mask & ~_shifted(mask, 3, 3)] = shadow
        if lit[region]:
            colour[mask & ~_shifted(mask, -2, -2) & _shifted(mask, 3, 3)] = light
        # A one-pixel inner line where the region meets a region of a
        # smaller label, drawn in a dark shade of its own colour.
        below = (labels >= _FIRST_REGION) & (labels < _FIRST_REGION + region)
        colour[mask & (_shifted(below, -1, 0) | _shifted(below, 1, 0)
                       | _shifted(below, 0, -1) | _shifted(below, 0, 1))] = line
    out = np.zeros((rows, cols, 4), np.uint8)
    out[..., :3] = colour
    out[..., 3] = alpha
    out[alpha == 0] = 0
    return out, labels


def _turned(palette, rng: np.random.Generator, kind: str, areas: list[int]):
    """The palette of a recoloured form, and the palette region it turned
    (None when every region changed)."""
    out = [list(c) for c in palette]
    if kind == "whole":
        turn = rng.uniform(40, 180) * rng.choice([-1, 1])
        for c in out:
            c[0] += turn
            c[1] *= rng.uniform(0.85, 1.1)
        return [tuple(c) for c in out], None
    # Only regions that show and carry colour can be turned visibly.
    shown = [r for r, a in enumerate(areas) if a > 0]
    total = sum(areas)
    if kind == "region":
        coloured = [r for r in shown if palette[r][1] >= 110 and areas[r] >= 0.08 * total] or shown
        region = int(rng.choice(coloured))
        out[region][0] += rng.uniform(20, 60) * rng.choice([-1, 1])
        # A turn of a greyish region would not show: give it some colour.
        out[region][1] = max(out[region][1], 110)
        return [tuple(c) for c in out], region
    # "near": a small region turned under 10 degrees, or a little less saturation.
    small = [r for r in shown if areas[r] <= 0.12 * total and palette[r][1] >= 90]
    if small and rng.random() < 0.5:
        region = int(rng.choice(small))
        out[region][0] += rng.uniform(4, 9) * rng.choice([-1, 1])
        return [tuple(c) for c in out], region
    factor = rng.uniform(0.9, 0.95)
    for c in out:
        c[1] *= factor
    return [tuple(c) for c in out], None


@dataclasses.dataclass(frozen=True)
class SpriteTruth:
    """What a sprite is made of: its label per pixel and, for a recoloured
    form, the palette region it turned (None when all changed)."""
    labels: np.ndarray
    kind: str
    region_label: int | None


@functools.lru_cache(maxsize=4096)
def _sprite(sid: SpeciesId, seed: int) -> tuple[np.ndarray, SpriteTruth]:
    nat, form = sid
    line = line_of(nat, seed)
    stage = line.index(nat)
    plan = _plan(line[0], seed)
    kind = form_kind(sid, seed)
    shape = rng_of(seed, _STAGE, nat)
    rows = int(shape.integers(84, 92) + 4 * stage)
    cols = int(np.clip(rows * shape.uniform(0.9, 1.2), 84, 110))
    margin = int(shape.integers(2, 6))
    lit = tuple(bool(v) for v in shape.random(5) < 0.5)
    reshape = rng_of(seed, _FORM, nat, form) if kind == "reshape" else None
    # The same stream draws every form's parts, so that recoloured forms
    # keep the silhouette of form 00.
    parts = _parts(plan, stage, rng_of(seed, _STAGE, nat, 1), reshape)
    palette = _palette(plan, stage)
    image, labels = _render(parts, palette, plan.edge, rows, cols, margin, lit)
    region_label = None
    if kind in STRENGTHS:
        areas = [int(np.count_nonzero(labels == _FIRST_REGION + r)) for r in range(len(palette))]
        palette, region = _turned(palette, rng_of(seed, _FORM, nat, form), kind, areas)
        image, labels = _render(parts, palette, plan.edge, rows, cols, margin, lit)
        region_label = None if region is None else _FIRST_REGION + region
    image.setflags(write=False)
    labels.setflags(write=False)
    return image, SpriteTruth(labels, kind, region_label)


def sprite(sid: SpeciesId, seed: int = 0) -> np.ndarray:
    """BGRA sprite as shipped, 84..110 px a side, transparent (all zero) round it."""
    return _sprite((int(sid[0]), int(sid[1])), int(seed))[0].copy()


def sprite_truth(sid: SpeciesId, seed: int = 0) -> SpriteTruth:
    return _sprite((int(sid[0]), int(sid[1])), int(seed))[1]


opponent_template = sprite


# ---------------------------------------------------------------------------
# Ally screens and templates: as in samples.py, with these sprites

@functools.lru_cache(maxsize=4096)
def _ally_icon(sid: SpeciesId, seed: int) -> np.ndarray:
    image = samples.icon_of_sprite(_sprite(sid, seed)[0], sid[0], seed)
    image.setflags(write=False)
    return image


def ally_icon(sid: SpeciesId, seed: int = 0) -> np.ndarray:
    return _ally_icon((int(sid[0]), int(sid[1])), int(seed)).copy()


@functools.lru_cache(maxsize=4096)
def _ally_template(sid: SpeciesId, seed: int) -> np.ndarray:
    image = samples.cut_ally_template(_ally_icon(sid, seed), seed)
    image.setflags(write=False)
    return image


def ally_template(sid: SpeciesId, seed: int = 0) -> np.ndarray:
    """BGR ally template, cut and cleaned from a clean selection screen."""
    return _ally_template((int(sid[0]), int(sid[1])), int(seed)).copy()


def selection_screen(slots, selected: int | None = None, seed: int = 0, damage=None, vary: bool = False,
                     art_seed: int | None = None):
    """samples.selection_screen with this world's species."""
    return samples.ally_screen(samples.SELECTION, slots, selected, seed, damage, vary, art_seed, _ally_icon)


def command_screen(slots, selected: int | None = None, seed: int = 0, damage=None, vary: bool = False,
                   art_seed: int | None = None):
    """samples.command_screen with this world's species."""
    return samples.ally_screen(samples.COMMAND, slots, selected, seed, damage, vary, art_seed, _ally_icon)


# ---------------------------------------------------------------------------
# Opponent screen

SLOT_ROWS, SLOT_COLUMNS = 90, 102
PANEL_RANGE = (212, 236)
SCALE_SPREAD = 0.03


def render(image: np.ndarray, factor: float) -> tuple[np.ndarray, np.ndarray]:
    """A BGRA image scaled by `factor` as a renderer draws it: area filtering
    on premultiplied colour and on alpha.  Returns (premultiplied colour,
    alpha), float32, alpha in 0..1."""
    rows, cols = image.shape[:2]
    size = (max(1, round(cols * factor)), max(1, round(rows * factor)))
    alpha = image[..., 3].astype(np.float32) / 255
    premultiplied = image[..., :3].astype(np.float32) * alpha[..., None]
    return (cv2.resize(premultiplied, size, interpolation=cv2.INTER_AREA),
            cv2.resize(alpha, size, interpolation=cv2.INTER_AREA))


@dataclasses.dataclass(frozen=True)
class Placement:
    """How one filled opponent slot is drawn."""
    ratio: float          # the one of samples.OPPONENT_SCALES
    factor: float         # ratio times the renderer's own spread
    top: int              # the sprite's rectangle within the slot
    left: int
    rows: int
    cols: int


def _opponent_draws(truth, scales, seed: int, art: int):
    rng = rng_of(seed, _OPPONENT)
    panel = tuple(int(v) for v in rng.integers(PANEL_RANGE[0], PANEL_RANGE[1] + 1, 3))
    placements, rims = [], []
    for i, sid in enumerate(truth):
        rims.append(bool(rng.random() < 0.3))
        if sid is None:
            placements.append(None)
            continue
        ratio = scales[i] if i < len(scales) and scales[i] is not None \
            else samples.OPPONENT_SCALES[int(rng.integers(3))]
        factor = float(ratio * rng.uniform(1 - SCALE_SPREAD, 1 + SCALE_SPREAD))
        rows, cols = _sprite(sid, art)[0].shape[:2]
        rows, cols = max(1, round(rows * factor)), max(1, round(cols * factor))
        top = int(rng.integers(0, SLOT_ROWS - rows + 1))
        left = int(rng.integers(0, SLOT_COLUMNS - cols + 1))
        placements.append(Placement(float(ratio), factor, top, left, rows, cols))
    return panel, placements, rims


def opponent_placements(slots, scales=None, seed: int = 0, art_seed: int | None = None):
    """(panel colour, a Placement or None per slot) of opponent_screen with
    the same arguments."""
    truth = samples.slots_of(slots)
    art = int(seed if art_seed is None else art_seed)
    panel, placements, _ = _opponent_draws(truth, list(scales or []), seed, art)
    return panel, placements


def opponent_screen(slots, scales=None, seed: int = 0, damage=None, art_seed: int | None = None):
    """The opponent team preview with `slots` (up to six ids or None) from the top.

    A filled slot shows the sprite of `art_seed` (default `seed`) scaled by
    scales[i] (a random one of the three when scales or scales[i] is None)
    times the renderer's spread, at a random position on the panel colour
    of the screen; an empty slot is the bare panel.
    Returns (1080 x 1920 x 3 BGR image, truth: six ids or None).
    """
    truth = samples.slots_of(slots)
    art = int(seed if art_seed is None else art_seed)
    screen, _ = samples.opponent_backdrop(seed)
    panel, placements, rims = _opponent_draws(truth, list(scales or []), seed, art)
    for i, sid in enumerate(truth):
        r0, r1, c0, c1 = samples.opponent_slot(i)
        slot = screen[r0:r1, c0:c1]
        slot[:] = panel
        if rims[i]:
            # A frame in the rims, which the empty-slot test leaves out.
            slot[:2] = tuple(int(v * 0.66) for v in panel)
            slot[-2:] = tuple(int(v * 0.9) for v in panel)
        place = placements[i]
        if place is None:
            continue
        premultiplied, alpha = render(_sprite(sid, art)[0], place.factor)
        box = slot[place.top:place.top + place.rows, place.left:place.left + place.cols]
        drawn = premultiplied + (1 - alpha[..., None]) * box.astype(np.float32)
        box[:] = np.clip(np.round(drawn), 0, 255).astype(np.uint8)
    return samples.damage_image(screen, damage, seed), truth


def damaged(seed: int) -> samples.Damage:
    """The capture chain of a damaged screen: a colour shift of -10..10 per
    channel drawn from `seed`, TV levels, noise sigma 3, JPEG 75."""
    shift = rng_of(seed, _DAMAGE).integers(-10, 11, 3)
    return samples.Damage(noise_sigma=3.0, jpeg_quality=75, colour_shift=tuple(int(v) for v in shift),
                          limited_range=True)


# ---------------------------------------------------------------------------
# Template files

def template_files(species, seed: int = 0) -> dict[str, bytes]:
    """PNG bytes by template key, ordered as samples.template_files orders them."""
    return samples.files_of(species, lambda sid: _ally_template(sid, seed), lambda sid: _sprite(sid, seed)[0],
                            lambda sid: category(sid, seed))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="realistic.py", description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("templates")
    p.add_argument("out_dir", type=pathlib.Path)
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    species = species_set(args.count, seed=args.seed)
    for key, data in template_files(species, args.seed).items():
        path = args.out_dir / key
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    print(f"wrote {2 * len(species)} templates under {args.out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
