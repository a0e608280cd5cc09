"""Synthetic sprites, templates and screenshots for tests, the demo and benchmarks.

Everything here is deterministic from a seed: every random choice comes from a
numpy Generator seeded with an explicit tuple (seed, what, which), never from
global random state, so the same call gives the same bytes in every run.

One seed makes a world: the screens of seed s show the species as the
templates of `template_files(species, seed=s)` do.  A screen's `art_seed`,
when given, draws the species from another seed than the scene (clutter, the
scale of each opponent sprite, noise), so that many scenes can be scored
against one template set: `selection_screen(team, seed=k, art_seed=0)`.

Screens are 1080 x 1920 BGR, with the slots of the three screens at the exact
pixel positions the recognisers cut, and clutter (gradients, text) everywhere
else, so that a recogniser only works if it looks where it should.

Command line:
    python tools/samples.py templates OUT_DIR [--count 200 --two-forms 20 --seed 0]
    python tools/samples.py screens OUT_DIR [--count 200 --two-forms 20 --seed 0]
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import hashlib
import json
import pathlib
import sys

import cv2
import numpy as np

SpeciesId = tuple[int, int]

CATEGORIES = ("very-major", "major", "legend", "normal", "evolving", "not-evolved")

# Slot colours, BGR.  The highlight sits inside the bounds that tamrio.utils
# chose for is_selected_color; the panel colour of a filled opponent slot lies
# well outside the 208..240 grey of an empty one.
SELECTION_SLOT_BGR = (96, 64, 48)
COMMAND_SLOT_BGR = (112, 80, 56)
HIGHLIGHT_BGR = (30, 190, 235)
OPPONENT_PANEL_BGR = (150, 110, 90)
EMPTY_SLOT_BGR = (224, 224, 224)

# The background tolerances the ally recognisers clean an icon with.
NORMAL_LOWER_DELTA = (10, 10, 10)
NORMAL_UPPER_DELTA = (20, 10, 10)
SELECTED_LOWER_DELTA = (10, 15, 45)
SELECTED_UPPER_DELTA = (55, 15, 10)

OPPONENT_SCALES = (0.86, 0.69, 0.56)

SCREEN_ROWS, SCREEN_COLUMNS = 1080, 1920
SLOTS = 6

# The species whose opponent templates carry their own match rates (all but
# 1017-01, which is there for its default rate).
SPECIAL_SPECIES = ((50, 0), (128, 0), (211, 0), (1017, 0), (1017, 1), (1017, 2))
NATIONAL_MAX = 1025

ICON_ROWS = 56
ICON_COLUMNS = (56, 130)

_SUPERSAMPLE = 4
_OUTLINE_BGR = (28, 24, 22)

# Purposes of the seeded generators, so that no two draws share a stream.
_SPRITE, _RECOLOUR, _RESHAPE, _SET, _SCREEN, _NOISE, _ICON = range(7)


# ---------------------------------------------------------------------------
# Screen geometry: (row start, row end, column start, column end), ends exclusive.

def selection_slot(index: int) -> tuple[int, int, int, int]:
    top = 147 + 116 * index
    return top, top + 108, 155, 805


def selection_icon_region(index: int) -> tuple[int, int, int, int]:
    top = 147 + 116 * index
    return top + 3, top + 65, 608, 755


def selection_sample(index: int) -> tuple[int, int]:
    return 157 + 116 * index, 173


def command_slot(index: int) -> tuple[int, int, int, int]:
    top = 160 + 126 * index
    return top, top + 120, 80, 700


def command_icon_region(index: int) -> tuple[int, int, int, int]:
    top = 160 + 126 * index
    return top + 2, top + 68, 310, 470


def command_sample(index: int) -> tuple[int, int]:
    return 160 + 126 * index + 100, 90


def opponent_slot(index: int) -> tuple[int, int, int, int]:
    top = 236 + 102 * index
    return top, top + 90, 1240, 1342


# ---------------------------------------------------------------------------
# Species sets and categories

def rng_of(*parts: int) -> np.random.Generator:
    return np.random.default_rng([int(p) for p in parts])


def hash_of(*parts: int) -> int:
    text = ",".join(str(int(p)) for p in parts).encode()
    return int.from_bytes(hashlib.sha256(text).digest()[:8], "little")


def variant_kind(sid: SpeciesId, seed: int = 0) -> str:
    """'base' for form 0; otherwise 'recolour' (same shape) or 'reshape'."""
    nat, form = sid
    if form == 0:
        return "base"
    if nat == 1017:
        return "recolour" if form == 2 else "reshape"
    return "recolour" if hash_of(seed, nat, form, 11) % 2 == 0 else "reshape"


def species_set(count: int = 200, two_forms: int = 20, seed: int = 0) -> list[SpeciesId]:
    """`count` national numbers with form 0, a second form for `two_forms` of them.

    From 20 species on, the set holds the species whose names carry their own
    opponent match rates (0050-00, 0128-00, 0211-00, 1017-00, 1017-02) and a
    1017-01 besides.  Half of the second forms are recoloured only, half
    reshaped.  Sorted by (national number, form).
    """
    if not 0 <= count <= NATIONAL_MAX:
        raise ValueError(f"count must lie in 0..{NATIONAL_MAX}, not {count}")
    rng = rng_of(seed, _SET)
    special = count >= 20
    fixed = sorted({n for n, _ in SPECIAL_SPECIES}) if special else []
    others = [n for n in range(1, NATIONAL_MAX + 1) if n not in fixed]
    chosen = fixed + [int(n) for n in rng.choice(others, size=count - len(fixed), replace=False)]
    two_forms = max(0, min(two_forms, count))
    second: list[SpeciesId] = []
    if special and two_forms:
        second.append((1017, 2))
    want = {"recolour": (two_forms + 1) // 2, "reshape": two_forms // 2}
    for sid in second:
        want[variant_kind(sid, seed)] -= 1
    # Walk the chosen species in a shuffled order and take each second form
    # whose kind is still wanted, so the halves come out exact.
    order = [n for n in chosen if n != 1017]
    rng.shuffle(order)
    for nat in order:
        if len(second) >= two_forms:
            break
        kind = variant_kind((nat, 1), seed)
        if want[kind] > 0:
            want[kind] -= 1
            second.append((nat, 1))
    for nat in order:  # count too small to balance: fill with whatever is left
        if len(second) >= two_forms:
            break
        if (nat, 1) not in second:
            second.append((nat, 1))
    ids = {(n, 0) for n in chosen} | set(second)
    if special:
        ids |= set(SPECIAL_SPECIES)
    return sorted(ids)


def random_team(species, filled: int = 6, seed: int = 0) -> list[SpeciesId | None]:
    """`filled` distinct ids drawn from `species`, then None up to six slots."""
    if not 0 <= filled <= SLOTS:
        raise ValueError(f"filled must lie in 0..{SLOTS}, not {filled}")
    species = list(species)
    picks = rng_of(seed, _SET, 1).choice(len(species), size=filled, replace=False)
    return [tuple(species[int(i)]) for i in picks] + [None] * (SLOTS - filled)


def category(sid: SpeciesId, seed: int = 0) -> str:
    """The opponent template category of a species id, evenly spread."""
    nat, form = sid
    return CATEGORIES[hash_of(seed, nat, form, 5) % len(CATEGORIES)]


# ---------------------------------------------------------------------------
# Sprites

def bgr_to_hsv(colour) -> tuple[float, float, float]:
    px = np.array([[colour]], np.uint8)
    h, s, v = cv2.cvtColor(px, cv2.COLOR_BGR2HSV_FULL)[0, 0]
    return float(h), float(s), float(v)


def hsv_to_bgr(h: float, s: float, v: float) -> tuple[int, int, int]:
    px = np.array([[[int(h) % 256, int(np.clip(s, 0, 255)), int(np.clip(v, 0, 255))]]], np.uint8)
    b, g, r = cv2.cvtColor(px, cv2.COLOR_HSV2BGR_FULL)[0, 0]
    return int(b), int(g), int(r)


# Boxes of colours a sprite must keep clear of: each slot colour with the wider
# of its background tolerances and some room for damage around it.
_MARGIN = 20


def _exclusion_boxes() -> list[tuple[np.ndarray, np.ndarray]]:
    boxes = []
    for colour, lower, upper in (
        (SELECTION_SLOT_BGR, NORMAL_LOWER_DELTA, NORMAL_UPPER_DELTA),
        (COMMAND_SLOT_BGR, NORMAL_LOWER_DELTA, NORMAL_UPPER_DELTA),
        (HIGHLIGHT_BGR, SELECTED_LOWER_DELTA, SELECTED_UPPER_DELTA),
    ):
        c = np.array(colour, np.int32)
        boxes.append((c - np.array(lower) - _MARGIN, c + np.array(upper) + _MARGIN))
    return boxes


_EXCLUDED = _exclusion_boxes()


def _excluded(colour) -> bool:
    c = np.asarray(colour, np.int32)
    return any(bool(np.all((lo <= c) & (c <= hi))) for lo, hi in _EXCLUDED)


def safe_colour(colour) -> tuple[int, int, int]:
    """Moves a colour out of every slot colour's box by brightening it."""
    h, s, v = bgr_to_hsv(colour)
    out = tuple(int(x) for x in colour)
    for _ in range(64):
        if not _excluded(out):
            break
        v = v + 25 if v < 230 else v - 120
        s = max(s - 10, 40)
        out = hsv_to_bgr(h, s, v)
    return out


def _palette(rng: np.random.Generator, size: int = 5) -> list[tuple[int, int, int]]:
    base_hue = rng.uniform(0, 256)
    colours = []
    for i in range(size):
        hue = base_hue + rng.choice([0, 20, 128, 170, 85]) + rng.uniform(-12, 12)
        colours.append(safe_colour(hsv_to_bgr(hue, rng.uniform(90, 240), rng.uniform(110, 250))))
    return colours


def _recoloured(palette, rng: np.random.Generator) -> list[tuple[int, int, int]]:
    """A 'shiny' palette: every colour turned round the hue circle by one angle."""
    turn = rng.uniform(70, 186)
    out = []
    for colour in palette:
        h, s, v = bgr_to_hsv(colour)
        out.append(safe_colour(hsv_to_bgr(h + turn, s * rng.uniform(0.8, 1.1), v * rng.uniform(0.85, 1.05))))
    return out


@dataclasses.dataclass
class _Shape:
    kind: str          # "ellipse", "polygon", "stripes", "spots", "eyes"
    colour: int        # palette index
    params: dict


def _design(nat: int, seed: int) -> tuple[int, int, list[_Shape], np.random.Generator]:
    """Canvas size and shapes of a species' first form."""
    rng = rng_of(seed, _SPRITE, nat)
    rows = int(rng.integers(84, 103))
    cols = int(rng.integers(84, 109))
    shapes: list[_Shape] = []
    cy, cx = rows * rng.uniform(0.55, 0.65), cols * rng.uniform(0.42, 0.58)
    by, bx = rows * rng.uniform(0.22, 0.33), cols * rng.uniform(0.24, 0.40)
    # Appendages first, so that the body overlaps their roots.
    for _ in range(int(rng.integers(1, 4))):
        angle = rng.uniform(0, 2 * np.pi)
        length = rng.uniform(0.5, 1.0)
        spread = rng.uniform(0.15, 0.4)
        shapes.append(_Shape("polygon", int(rng.integers(1, 5)), dict(
            angle=angle, length=length, spread=spread, cy=cy, cx=cx, by=by, bx=bx)))
    tilt = rng.uniform(-25, 25)
    shapes.append(_Shape("ellipse", 0, dict(cy=cy, cx=cx, ay=by, ax=bx, tilt=tilt)))
    hr = min(rows, cols) * rng.uniform(0.14, 0.22)
    hy, hx = max(cy - by * rng.uniform(0.6, 1.0), hr + 4), cx + bx * rng.uniform(-0.5, 0.5)
    head = _Shape("ellipse", 1, dict(cy=hy, cx=hx, ay=hr, ax=hr * rng.uniform(0.9, 1.3), tilt=rng.uniform(-20, 20)))
    # The body's pattern goes under the head.
    if rng.random() < 0.6:
        shapes.append(_Shape("stripes", int(rng.integers(2, 5)), dict(
            count=int(rng.integers(2, 5)), angle=rng.uniform(-60, 60), width=rng.uniform(0.06, 0.12),
            cy=cy, cx=cx, ay=by, ax=bx, tilt=tilt)))
    else:
        shapes.append(_Shape("spots", int(rng.integers(2, 5)), dict(
            centres=[(cy + by * rng.uniform(-0.6, 0.6), cx + bx * rng.uniform(-0.6, 0.6), rng.uniform(2.5, 6))
                     for _ in range(int(rng.integers(2, 6)))])))
    shapes.append(head)
    shapes.append(_Shape("eyes", 4, dict(cy=hy, cx=hx, r=hr)))
    # About one species in ten is a plain blob in one colour: such templates
    # correlate with many wrong slots, a case the matcher must survive.
    if rng_of(seed, _SPRITE, nat, 2).random() < 0.1:
        shapes = [s for s in shapes if s.kind not in ("stripes", "spots")]
        for s in shapes:
            if s.kind in ("ellipse", "polygon"):
                s.colour = 0
    return rows, cols, shapes, rng


def _reshape(shapes: list[_Shape], rng: np.random.Generator) -> list[_Shape]:
    """A related shape: one appendage more, the head moved, the pattern changed."""
    out = [dataclasses.replace(s, params=dict(s.params)) for s in shapes]
    body = next(s for s in out if s.kind == "ellipse")
    p = body.params
    out.insert(0, _Shape("polygon", int(rng.integers(1, 5)), dict(
        angle=rng.uniform(0, 2 * np.pi), length=rng.uniform(0.6, 1.0), spread=rng.uniform(0.2, 0.45),
        cy=p["cy"], cx=p["cx"], by=p["ay"], bx=p["ax"])))
    for s in out:
        if s.kind == "ellipse" and s is not body:
            s.params["cx"] += p["ax"] * rng.choice([-0.45, 0.45])
            s.params["ax"] *= rng.uniform(1.1, 1.3)
        if s.kind == "eyes":
            s.params["cx"] = next(e for e in out if e.kind == "ellipse" and e is not body).params["cx"]
        if s.kind == "stripes":
            s.params["angle"] += 90
            s.params["count"] += 1
        if s.kind == "spots":
            s.params["centres"] = [(y, 2 * p["cx"] - x, r * 1.3) for y, x, r in s.params["centres"]]
    return out


def _draw(rows: int, cols: int, side: int, shapes: list[_Shape], palette) -> np.ndarray:
    """Renders at four times the size and averages down for soft edges."""
    k = _SUPERSAMPLE
    h, w = rows * k, cols * k
    colour = np.zeros((h, w, 3), np.uint8)
    mask = np.zeros((h, w), np.uint8)
    line = 2 * k

    def pt(y, x):
        return int(round(x * k)), int(round(y * k))

    for s in shapes:
        p = s.params
        c = palette[s.colour]
        if s.kind == "ellipse":
            args = (pt(p["cy"], p["cx"]), (int(p["ax"] * k), int(p["ay"] * k)), p["tilt"], 0, 360)
            cv2.ellipse(mask, *args, 255, -1)
            cv2.ellipse(colour, *args, c, -1)
            cv2.ellipse(colour, *args, _OUTLINE_BGR, line)
        elif s.kind == "polygon":
            a, ry, rx = p["angle"], p["by"], p["bx"]
            root_y, root_x = p["cy"] + 0.8 * ry * np.sin(a), p["cx"] + 0.8 * rx * np.cos(a)
            tip_y = p["cy"] + (1.0 + p["length"]) * ry * np.sin(a)
            tip_x = p["cx"] + (1.0 + p["length"]) * rx * np.cos(a)
            pts = [pt(tip_y, tip_x),
                   pt(root_y + p["spread"] * ry * np.cos(a), root_x - p["spread"] * rx * np.sin(a)),
                   pt(root_y - p["spread"] * ry * np.cos(a), root_x + p["spread"] * rx * np.sin(a))]
            poly = np.array(pts, np.int32)
            poly[:, 0] = np.clip(poly[:, 0], line, w - line - 1)
            poly[:, 1] = np.clip(poly[:, 1], line, h - line - 1)
            cv2.fillPoly(mask, [poly], 255)
            cv2.fillPoly(colour, [poly], c)
            cv2.polylines(colour, [poly], True, _OUTLINE_BGR, line)
        elif s.kind == "stripes":
            # Stripes are clipped to the body: draw them on a layer, keep the
            # body's pixels only.
            layer = np.zeros((h, w), np.uint8)
            body = np.zeros((h, w), np.uint8)
            cv2.ellipse(body, pt(p["cy"], p["cx"]), (int(p["ax"] * k) - line, int(p["ay"] * k) - line),
                        p["tilt"], 0, 360, 255, -1)
            t = np.deg2rad(p["angle"])
            for i in range(p["count"]):
                off = (i - (p["count"] - 1) / 2) * 2.2 * p["width"] * 2 * p["ay"]
                y0, x0 = p["cy"] + off * np.cos(t), p["cx"] - off * np.sin(t)
                dy, dx = np.sin(t) * 2 * p["ax"], np.cos(t) * 2 * p["ax"]
                cv2.line(layer, pt(y0 - dy, x0 - dx), pt(y0 + dy, x0 + dx), 255,
                         max(1, int(p["width"] * 2 * p["ay"] * k)))
            colour[(layer > 0) & (body > 0)] = c
        elif s.kind == "spots":
            for y, x, r in p["centres"]:
                cv2.circle(colour, pt(y, x), int(r * k), c, -1)
                cv2.circle(colour, pt(y, x), int(r * k), _OUTLINE_BGR, k)
        elif s.kind == "eyes":
            for flank in (-1, 1):
                centre = pt(p["cy"] - 0.1 * p["r"], p["cx"] + flank * 0.4 * p["r"])
                cv2.circle(colour, centre, int(0.22 * p["r"] * k), (250, 250, 250), -1)
                cv2.circle(colour, centre, int(0.12 * p["r"] * k), _OUTLINE_BGR, -1)
    # Outer outline: the silhouette's rim, drawn dark.
    outline = cv2.dilate(mask, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * line + 1, 2 * line + 1)))
    colour[(outline > 0) & (mask == 0)] = _OUTLINE_BGR
    mask = outline
    # Crop to the silhouette, so that the sprite fills its canvas: its longer
    # side becomes `side`, its height at most `rows`, so that 0.86 of the
    # sprite (with a 1-pixel rim) fits the 90 x 102 opponent slot.
    x, y, bw, bh = cv2.boundingRect(mask)
    mask, colour = mask[y:y + bh, x:x + bw], colour[y:y + bh, x:x + bw]
    scale = min(side / max(bh, bw), rows / bh)
    rows, cols = max(1, round(bh * scale)), max(1, round(bw * scale))
    # One transparent pixel all round, so that the rim fades out inside.
    # Colour is black wherever the mask is, so it is its own premultiplied
    # form; averaging it in 16 bits keeps the faint rim's colour exact.
    border = dict(top=k, bottom=k, left=k, right=k, borderType=cv2.BORDER_CONSTANT, value=0)
    size = (cols + 2, rows + 2)
    small_alpha = cv2.resize(cv2.copyMakeBorder(mask, **border), size, interpolation=cv2.INTER_AREA)
    wide = cv2.copyMakeBorder(colour, **border).astype(np.uint16) << 4
    small = cv2.resize(wide, size, interpolation=cv2.INTER_AREA).astype(np.float32) / 16
    # Shade: lighter towards the top left, so that no shape is flat.
    shade = (1.08 - 0.08 * np.linspace(0, 1, size[1], dtype=np.float32)[:, None]
             - 0.08 * np.linspace(0, 1, size[0], dtype=np.float32)[None, :])
    return _unpremultiply(small * shade[..., None], small_alpha.astype(np.float32) / 255)


def _unpremultiply(premultiplied: np.ndarray, alpha: np.ndarray) -> np.ndarray:
    out = np.zeros(alpha.shape + (4,), np.uint8)
    a8 = np.round(alpha * 255).astype(np.uint8)
    covered = a8 > 0
    rgb = premultiplied[covered] / alpha[covered][:, None]
    out[covered, :3] = np.clip(np.round(rgb), 0, 255).astype(np.uint8)
    out[..., 3] = a8
    # Opaque pixels where two shapes meet may blend into a slot colour:
    # push those out, so that background removal keeps the sprite whole.
    opaque = out[..., 3] == 255
    for lo, hi in _EXCLUDED:
        inside = opaque & np.all((out[..., :3] >= lo) & (out[..., :3] <= hi), axis=2)
        out[inside, :3] = _OUTLINE_BGR
    return out


@functools.lru_cache(maxsize=4096)
def _sprite(sid: SpeciesId, seed: int) -> np.ndarray:
    nat, form = sid
    rows, cols, shapes, rng = _design(nat, seed)
    palette = _palette(rng)
    kind = variant_kind(sid, seed)
    if kind == "recolour":
        palette = _recoloured(palette, rng_of(seed, _RECOLOUR, nat, form))
    elif kind == "reshape":
        shapes = _reshape(shapes, rng_of(seed, _RESHAPE, nat, form))
    side = int(rng_of(seed, _SPRITE, nat, 1).integers(84, 109))
    image = _draw(rows, cols, side, shapes, palette)
    image.setflags(write=False)
    return image


def sprite(sid: SpeciesId, seed: int = 0) -> np.ndarray:
    """BGRA sprite, 84..110 px a side, transparent (all zero) around it."""
    return _sprite((int(sid[0]), int(sid[1])), int(seed)).copy()


def resize_premultiplied(image: np.ndarray, cols: int, rows: int) -> np.ndarray:
    alpha = image[..., 3].astype(np.float32) / 255
    premultiplied = image[..., :3].astype(np.float32) * alpha[..., None]
    small_alpha = cv2.resize(alpha, (cols, rows), interpolation=cv2.INTER_AREA)
    small = cv2.resize(premultiplied, (cols, rows), interpolation=cv2.INTER_AREA)
    if small.ndim == 2:
        small = small[..., None]
    return _unpremultiply(small, small_alpha)


def icon_of_sprite(sprite: np.ndarray, nat: int, seed: int) -> np.ndarray:
    """The BGRA icon both ally screens draw of a BGRA sprite: 56 rows and
    56..130 columns, by area filtering on premultiplied alpha."""
    rows, cols = sprite.shape[:2]
    # The ally screens draw the species wider than its sprite, by a stretch
    # of its own (one for all forms), so that icon widths spread over the
    # whole range.
    stretch = rng_of(seed, _ICON, nat).uniform(1.0, 1.8)
    width = int(np.clip(round(ICON_ROWS * cols / rows * stretch), *ICON_COLUMNS))
    return resize_premultiplied(sprite, width, ICON_ROWS)


@functools.lru_cache(maxsize=4096)
def _ally_icon(sid: SpeciesId, seed: int) -> np.ndarray:
    image = icon_of_sprite(_sprite(sid, seed), sid[0], seed)
    image.setflags(write=False)
    return image


def ally_icon(sid: SpeciesId, seed: int = 0) -> np.ndarray:
    """BGRA icon as both ally screens draw it: 56 rows, 56..130 columns."""
    return _ally_icon((int(sid[0]), int(sid[1])), int(seed)).copy()


def opponent_template(sid: SpeciesId, seed: int = 0) -> np.ndarray:
    """BGRA opponent template: the sprite itself, which at 0.86 fits the slot."""
    return sprite(sid, seed)


# ---------------------------------------------------------------------------
# Compositing and clutter

def blend(region: np.ndarray, image: np.ndarray, top: int, left: int) -> None:
    """Alpha-blends BGRA `image` onto BGR `region` at (top, left), clipped."""
    rows, cols = image.shape[:2]
    r0, c0 = max(top, 0), max(left, 0)
    r1, c1 = min(top + rows, region.shape[0]), min(left + cols, region.shape[1])
    if r0 >= r1 or c0 >= c1:
        return
    src = image[r0 - top:r1 - top, c0 - left:c1 - left]
    a = src[..., 3:4].astype(np.float32) / 255
    dst = region[r0:r1, c0:c1].astype(np.float32)
    region[r0:r1, c0:c1] = np.round(dst * (1 - a) + src[..., :3].astype(np.float32) * a).astype(np.uint8)


_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def _word(rng: np.random.Generator, low: int = 3, high: int = 10) -> str:
    return "".join(rng.choice(list(_LETTERS), size=int(rng.integers(low, high))))


def _text(canvas, rng, origin, scale, colour, words=1, thickness=2) -> None:
    line = " ".join(_word(rng) for _ in range(words))
    cv2.putText(canvas, line, origin, cv2.FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv2.LINE_AA)


def background(rng: np.random.Generator) -> np.ndarray:
    """A full screen of gradient with scattered text, boxes and lines."""
    # Four corner colours stretched bilinearly over the screen.
    corners = rng.integers(20, 200, (2, 2, 3)).astype(np.uint8)
    screen = cv2.resize(corners, (SCREEN_COLUMNS, SCREEN_ROWS), interpolation=cv2.INTER_LINEAR)
    for _ in range(25):
        y, x = int(rng.integers(0, SCREEN_ROWS)), int(rng.integers(0, SCREEN_COLUMNS))
        colour = tuple(int(v) for v in rng.integers(0, 256, 3))
        if rng.random() < 0.5:
            cv2.rectangle(screen, (x, y), (x + int(rng.integers(20, 300)), y + int(rng.integers(10, 120))),
                          colour, -1 if rng.random() < 0.5 else 3)
        else:
            cv2.line(screen, (x, y), (int(rng.integers(0, SCREEN_COLUMNS)), int(rng.integers(0, SCREEN_ROWS))),
                     colour, int(rng.integers(1, 6)), cv2.LINE_AA)
    for _ in range(40):
        y, x = int(rng.integers(30, SCREEN_ROWS)), int(rng.integers(0, SCREEN_COLUMNS - 100))
        colour = tuple(int(v) for v in rng.integers(0, 256, 3))
        _text(screen, rng, (x, y), rng.uniform(0.6, 1.6), colour, int(rng.integers(1, 4)))
    return screen


def _slot_colour_field(rows: int, cols: int, colour, rng: np.random.Generator, vary: bool) -> np.ndarray:
    """A slot background: flat, or with a gentle diagonal drift in the highlight."""
    field = np.empty((rows, cols, 3), np.uint8)
    field[:] = colour
    if vary:
        # Well within the wide tolerance (lower 10,15,45; upper 55,15,10).
        t = (np.linspace(0, 1, rows, dtype=np.float32)[:, None] * 0.5
             + np.linspace(0, 1, cols, dtype=np.float32)[None, :] * 0.5)
        d0, d2 = rng.uniform(10, 25), rng.uniform(10, 25)
        base = np.array(colour, np.float32)
        drift = np.stack([d0 * t, np.zeros_like(t), -d2 * t], axis=-1)
        field[:] = np.clip(np.round(base + drift), 0, 255).astype(np.uint8)
    return field


# ---------------------------------------------------------------------------
# Damage

@dataclasses.dataclass(frozen=True)
class Damage:
    """What a capture adds to a screen, applied in the order of the fields:
    colour shift and brightness, limited-range levels, noise, JPEG."""

    noise_sigma: float = 0.0
    jpeg_quality: int | None = None
    brightness: int = 0
    colour_shift: tuple[int, int, int] = (0, 0, 0)
    limited_range: bool = False


DAMAGED = Damage(noise_sigma=3.0, jpeg_quality=75)


def damage_image(image: np.ndarray, damage: Damage | None, seed: int = 0) -> np.ndarray:
    """Applies `damage` to a BGR image, returning a new image."""
    if damage is None:
        return image.copy()
    out = image.astype(np.float32)
    shift = np.array(damage.colour_shift, np.float32) + damage.brightness
    if np.any(shift):
        out = np.clip(out + shift, 0, 255)
    if damage.limited_range:
        # A capture card that passes TV levels: 0..255 lands on 16..235.
        out = 16 + out * (219 / 255)
    if damage.noise_sigma:
        noise = rng_of(seed, _NOISE).standard_normal(out.shape, dtype=np.float32)
        out += noise * np.float32(damage.noise_sigma)
    out = np.clip(np.round(out), 0, 255).astype(np.uint8)
    if damage.jpeg_quality is not None:
        ok, data = cv2.imencode(".jpg", out, [cv2.IMWRITE_JPEG_QUALITY, int(damage.jpeg_quality)])
        if not ok:
            raise RuntimeError("JPEG encoding failed")
        out = cv2.imdecode(data, cv2.IMREAD_COLOR)
    return out


def capture(screen: np.ndarray, size=(SCREEN_COLUMNS, SCREEN_ROWS), frame=None, at=None,
            damage: Damage | None = None, seed: int = 0) -> np.ndarray:
    """A screen as a capture device or a window capture delivers it.

    The screen is scaled to `size` (width, height; area interpolation when
    shrinking, bicubic when enlarging), put at `at` (x, y; centred when None)
    into a black frame of `frame` (width, height; `size` when None), and the
    whole frame, bars too, is damaged as `damage` says.
    """
    width, height = size
    frame_width, frame_height = size if frame is None else frame
    if (width, height) == (screen.shape[1], screen.shape[0]):
        picture = screen
    else:
        shrinking = width <= screen.shape[1] and height <= screen.shape[0]
        picture = cv2.resize(screen, (width, height),
                             interpolation=cv2.INTER_AREA if shrinking else cv2.INTER_CUBIC)
    x, y = ((frame_width - width) // 2, (frame_height - height) // 2) if at is None else at
    out = np.zeros((frame_height, frame_width, 3), np.uint8)
    out[y:y + height, x:x + width] = picture
    return damage_image(out, damage, seed)


# ---------------------------------------------------------------------------
# Ally screens

def slots_of(slots) -> list[SpeciesId | None]:
    slots = list(slots)
    if len(slots) > SLOTS:
        raise ValueError(f"at most {SLOTS} slots, got {len(slots)}")
    return [None if s is None else (int(s[0]), int(s[1])) for s in slots] + [None] * (SLOTS - len(slots))


def _icon_offset(icon: np.ndarray, region_rows: int, region_cols: int) -> tuple[int, int]:
    """Where an icon sits in an icon region: centred, the same on every screen."""
    return (region_rows - icon.shape[0]) // 2, (region_cols - icon.shape[1]) // 2


def _paint_selection_slot(slot: np.ndarray, icon, selected: bool, rng, vary: bool) -> None:
    """Paints one selection slot (108 x 650) in place, showing the BGRA `icon`
    (None for an empty slot); slot-relative geometry."""
    colour = HIGHLIGHT_BGR if selected else SELECTION_SLOT_BGR
    slot[:] = _slot_colour_field(*slot.shape[:2], colour, rng, vary and selected)
    if icon is None:
        return
    ink = (250, 250, 250) if not selected else (40, 30, 30)
    # Name and level, kept clear of the colour sample at row 10, column 18.
    _text(slot, rng, (60, 48), 1.1, ink, 1)
    _text(slot, rng, (60, 92), 0.8, ink, 2)
    # Held item and a gauge beside and below the icon, outside its region.
    cv2.circle(slot, (628, 34), 14, (40, 200, 240) if not selected else (120, 60, 40), -1, cv2.LINE_AA)
    cv2.rectangle(slot, (460, 78), (460 + int(rng.integers(40, 140)), 90), (80, 220, 90), -1)
    region = slot[3:65, 453:600]
    top, left = _icon_offset(icon, *region.shape[:2])
    blend(region, icon, top, left)


def _paint_command_slot(slot: np.ndarray, icon, selected: bool, rng, vary: bool) -> None:
    """Paints one command slot (120 x 620 from column 80) in place, as
    _paint_selection_slot does."""
    colour = HIGHLIGHT_BGR if selected else COMMAND_SLOT_BGR
    slot[:] = _slot_colour_field(*slot.shape[:2], colour, rng, vary and selected)
    if icon is None:
        return
    ink = (250, 250, 250) if not selected else (40, 30, 30)
    _text(slot, rng, (400, 45), 1.0, ink, 1)
    _text(slot, rng, (40, 40), 0.7, ink, 1)
    # HP gauge along the bottom, right of the colour sample at column 10.
    cv2.rectangle(slot, (60, 86), (600, 104), (40, 40, 40), -1)
    cv2.rectangle(slot, (62, 88), (62 + int(rng.integers(50, 536)), 102), (70, 210, 90), -1)
    _text(slot, rng, (420, 80), 0.6, ink, 1, 1)
    region = slot[2:68, 230:390]
    top, left = _icon_offset(icon, *region.shape[:2])
    blend(region, icon, top, left)


SELECTION, COMMAND = 1, 2  # the ally screens, as ally_screen takes them


def ally_screen(screen_kind: int, slots, selected, seed: int, damage, vary: bool, art_seed, icon_of):
    """An ally screen (SELECTION or COMMAND) whose filled slots show
    icon_of(sid, art seed), a BGRA icon; the arguments as for
    selection_screen.  Shared by every world that draws ally screens."""
    painter, slot_box = {SELECTION: (_paint_selection_slot, selection_slot),
                         COMMAND: (_paint_command_slot, command_slot)}[screen_kind]
    truth = slots_of(slots)
    if selected is not None and not 0 <= selected < SLOTS:
        raise ValueError(f"selected must be a slot index 0..{SLOTS - 1} or None")
    rng = rng_of(seed, _SCREEN, screen_kind)
    art = int(seed if art_seed is None else art_seed)
    screen = background(rng)
    for i, sid in enumerate(truth):
        r0, r1, c0, c1 = slot_box(i)
        icon = None if sid is None else icon_of(sid, art)
        painter(screen[r0:r1, c0:c1], icon, i == selected, rng, vary)
    return damage_image(screen, damage, seed), truth


def selection_screen(slots, selected: int | None = None, seed: int = 0, damage: Damage | None = None,
                     vary: bool = False, art_seed: int | None = None):
    """The team-selection screen with `slots` (up to six ids or None) from the top.

    `seed` draws the scene (clutter, text, noise) and, unless `art_seed` is
    given, the species as the templates of the same seed show them.  `vary` gives the selected slot a
    gentle colour drift inside the wide tolerance; by default every slot is
    one flat colour.
    Returns (1080 x 1920 x 3 BGR image, truth: six ids or None).
    """
    return ally_screen(SELECTION, slots, selected, seed, damage, vary, art_seed, _ally_icon)


def command_screen(slots, selected: int | None = None, seed: int = 0, damage: Damage | None = None,
                   vary: bool = False, art_seed: int | None = None):
    """The command screen with `slots` (up to six ids or None) from the top;
    the arguments as for selection_screen."""
    return ally_screen(COMMAND, slots, selected, seed, damage, vary, art_seed, _ally_icon)


def clean_icon(region: np.ndarray, colour, lower_delta=NORMAL_LOWER_DELTA,
               upper_delta=NORMAL_UPPER_DELTA) -> np.ndarray:
    """Removes the slot colour from an icon region the way the recognisers do:
    crop to the foreground's bounding box, paint the background inside white."""
    c = np.asarray(colour, np.int32)
    lower = np.clip(c - np.array(lower_delta), 0, 255).astype(np.uint8)
    upper = np.clip(c + np.array(upper_delta), 0, 255).astype(np.uint8)
    copy = region.copy()
    foreground = cv2.bitwise_not(cv2.inRange(copy, lower, upper))
    rows, cols = np.nonzero(foreground)
    if rows.size == 0:
        return np.zeros((0, 0) + copy.shape[2:], copy.dtype)
    box = slice(rows.min(), rows.max() + 1), slice(cols.min(), cols.max() + 1)
    crop, mask = copy[box].copy(), foreground[box]
    crop[mask == 0] = 255
    return crop


def cut_ally_template(icon: np.ndarray, seed: int) -> np.ndarray:
    """The ally template a template author cuts from slot 0 of a clean,
    unselected selection screen of `seed` showing the BGRA `icon`."""
    # The slot's icon region does not depend on anything outside the slot,
    # so paint the slot alone.
    r0, r1, c0, c1 = selection_slot(0)
    slot = np.zeros((r1 - r0, c1 - c0, 3), np.uint8)
    _paint_selection_slot(slot, icon, False, rng_of(seed, _SCREEN, SELECTION), False)
    i0, i1, j0, j1 = selection_icon_region(0)
    return clean_icon(slot[i0 - r0:i1 - r0, j0 - c0:j1 - c0], SELECTION_SLOT_BGR)


@functools.lru_cache(maxsize=4096)
def _ally_template(sid: SpeciesId, seed: int) -> np.ndarray:
    image = cut_ally_template(_ally_icon(sid, seed), seed)
    image.setflags(write=False)
    return image


def ally_template(sid: SpeciesId, seed: int = 0) -> np.ndarray:
    """BGR ally template, cut and cleaned from a clean selection screen."""
    return _ally_template((int(sid[0]), int(sid[1])), int(seed)).copy()


# ---------------------------------------------------------------------------
# Opponent screen

def opponent_scale(index: int, seed: int = 0) -> float:
    """The scale a slot's sprite is drawn at when the caller gives none."""
    return OPPONENT_SCALES[hash_of(seed, index, 23) % len(OPPONENT_SCALES)]


def opponent_backdrop(seed: int) -> tuple[np.ndarray, np.random.Generator]:
    """The opponent preview screen of `seed` before its slots are drawn, and
    the generator that goes on to draw them."""
    rng = rng_of(seed, _SCREEN, 3)
    screen = background(rng)
    # The preview panel around the slot column.
    cv2.rectangle(screen, (1200, 200), (1380, 860), (60, 50, 45), -1)
    return screen, rng


def opponent_screen(slots, scales=None, seed: int = 0, damage: Damage | None = None,
                    art_seed: int | None = None):
    """The opponent team preview with `slots` (up to six ids or None) from the top.

    A filled slot shows the opponent template of `art_seed` (default `seed`)
    scaled by scales[i] (or opponent_scale(i, seed) when scales or scales[i]
    is None) on the panel colour; an empty one is the grey of an empty panel.
    """
    truth = slots_of(slots)
    scales = list(scales) if scales is not None else []
    screen, rng = opponent_backdrop(seed)
    for i, sid in enumerate(truth):
        r0, r1, c0, c1 = opponent_slot(i)
        slot = screen[r0:r1, c0:c1]
        if sid is None:
            slot[:] = EMPTY_SLOT_BGR
            # The slot's 3-row rims are not part of the emptiness test: let
            # them carry a shadow now and then.
            if rng.random() < 0.5:
                slot[:2] = (150, 150, 150)
                slot[-2:] = (200, 200, 200)
            continue
        slot[:] = OPPONENT_PANEL_BGR
        s = scales[i] if i < len(scales) and scales[i] is not None else opponent_scale(i, seed)
        art = seed if art_seed is None else art_seed
        image = cv2.resize(_sprite(sid, int(art)), None, fx=s, fy=s)
        top, left = (slot.shape[0] - image.shape[0]) // 2, (slot.shape[1] - image.shape[1]) // 2
        blend(slot, image, top, left)
    return damage_image(screen, damage, seed), truth


# ---------------------------------------------------------------------------
# Template files

def _png(image: np.ndarray) -> bytes:
    ok, data = cv2.imencode(".png", image)
    if not ok:
        raise RuntimeError("PNG encoding failed")
    return data.tobytes()


def ally_key(sid: SpeciesId) -> str:
    return f"images/pokemon/ally/{sid[0]:04d}-{sid[1]:02d}.png"


def opponent_key_in(category_name: str, sid: SpeciesId) -> str:
    return f"images/pokemon/opponent/{category_name}/{sid[0]:04d}-{sid[1]:02d}.png"


def opponent_key(sid: SpeciesId, seed: int = 0) -> str:
    return opponent_key_in(category(sid, seed), sid)


def files_of(species, ally_template_of, opponent_template_of, category_of) -> dict[str, bytes]:
    """PNG bytes by template key of a world whose templates and categories
    the three functions of a species id give: ally keys sorted, then
    opponent keys by category order and key."""
    species = [(int(n), int(f)) for n, f in species]
    files = {ally_key(sid): _png(ally_template_of(sid)) for sid in sorted(species)}
    order = {c: i for i, c in enumerate(CATEGORIES)}
    keyed = sorted(((order[category_of(sid)], opponent_key_in(category_of(sid), sid)), sid) for sid in species)
    for (_, key), sid in keyed:
        files[key] = _png(opponent_template_of(sid))
    return files


def template_files(species, seed: int = 0) -> dict[str, bytes]:
    """PNG bytes by template key: ally keys sorted, then opponent keys by
    category order and key."""
    return files_of(species, lambda sid: _ally_template(sid, seed), lambda sid: _sprite(sid, seed),
                    lambda sid: category(sid, seed))


def write_templates(folder, species, seed: int = 0) -> list[str]:
    """Writes template_files under `folder`; returns the keys in order."""
    folder = pathlib.Path(folder)
    files = template_files(species, seed)
    for key, data in files.items():
        path = folder / key
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return list(files)


# ---------------------------------------------------------------------------
# Command line

def _example_screens(species, seed: int):
    """A few screens, named, with their truth."""
    rng = rng_of(seed, _SCREEN, 99)
    pick = [species[int(i)] for i in rng.choice(len(species), size=min(6, len(species)), replace=False)]
    out = []
    out.append(("selection", *selection_screen(pick, selected=2, seed=seed)))
    out.append(("selection-damaged", *selection_screen(pick[:4], selected=0, seed=seed, damage=DAMAGED,
                                                       vary=True)))
    out.append(("command", *command_screen(pick, selected=1, seed=seed)))
    out.append(("command-damaged", *command_screen(pick, selected=3, seed=seed,
                                                   damage=Damage(noise_sigma=3.0, jpeg_quality=75,
                                                                 limited_range=True))))
    out.append(("opponent", *opponent_screen(pick[:4], seed=seed)))
    out.append(("opponent-damaged", *opponent_screen(pick, seed=seed, damage=DAMAGED)))
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="samples.py", description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("templates", "screens"):
        p = sub.add_parser(name)
        p.add_argument("out_dir", type=pathlib.Path)
        p.add_argument("--count", type=int, default=200)
        p.add_argument("--two-forms", type=int, default=20)
        p.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    species = species_set(args.count, args.two_forms, args.seed)
    args.out_dir.mkdir(parents=True, exist_ok=True)
    if args.command == "templates":
        keys = write_templates(args.out_dir, species, args.seed)
        print(f"wrote {len(keys)} templates under {args.out_dir}")
    else:
        truth = {}
        for name, image, slots in _example_screens(species, args.seed):
            cv2.imwrite(str(args.out_dir / f"{name}.png"), image)
            truth[f"{name}.png"] = [None if s is None else list(s) for s in slots]
        (args.out_dir / "truth.json").write_text(json.dumps(truth, indent=1) + "\n")
        print(f"wrote {len(truth)} screens and truth.json under {args.out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
