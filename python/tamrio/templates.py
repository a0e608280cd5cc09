"""Template keys, and templates cut from a user's own screenshots.

A template is filed under its key: ``images/pokemon/ally/NNNN-FF.png`` for
the ally screens, ``images/pokemon/opponent/CATEGORY/NNNN-FF.png`` for the
opponent team preview (NNNN the national number, FF the form). The opponent
walk searches the categories in the order of CATEGORIES. The prefixes, the
categories and the grammar of a key are layout.toml's (tamrio._layout),
where it also says why the packer's reading of a key is stricter than the
walks'.
"""

from __future__ import annotations

import re

import cv2
import numpy as np

from tamrio import _layout

ALLY_PREFIX = _layout.ALLY_PREFIX
OPPONENT_PREFIX = _layout.OPPONENT_PREFIX
CATEGORIES = _layout.OPPONENT_CATEGORIES

# A template's file name that the packer accepts: the species id, then at
# most one extension.
_FILE_NAME = re.compile(_layout.NAME_PATTERN)
_SPECIES_ID = re.compile(_layout.SPECIES_ID_PATTERN)

# A clean capture shows an opponent slot's panel as one flat colour; this
# many levels either side of it take in a capture's noise.
PANEL_TOLERANCE = 12


def parse_id(text: str) -> tuple[int, int]:
    """(national number, form) of a species id written ``25-0``."""
    match = _SPECIES_ID.fullmatch(text.strip())
    if match is None:
        raise ValueError(f"species id {text!r} does not parse: write the national number, "
                        "a dash and the form, as 25-0")
    return int(match[1]), int(match[2])


def template_name(species_id: tuple[int, int]) -> str:
    """The name of species_id's templates, as 0050-00: their file name
    without its extension, which the opponent walk keeps the rates by."""
    national, form = species_id
    return f"{national:{_layout.NATIONAL_FORMAT}}-{form:{_layout.FORM_FORMAT}}"


def file_name(species_id: tuple[int, int]) -> str:
    """The file name a template of species_id is filed under, as 0050-00.png."""
    return template_name(species_id) + _layout.EXTENSION


def ally_key(species_id: tuple[int, int]) -> str:
    return ALLY_PREFIX + file_name(species_id)


def opponent_key(species_id: tuple[int, int], category: str) -> str:
    if category not in CATEGORIES:
        raise ValueError(f"no template category {category!r}: one of {', '.join(CATEGORIES)}")
    return f"{OPPONENT_PREFIX}{category}/{file_name(species_id)}"


def check_key(key: str) -> None:
    """Raises ValueError for a key under the recognisers' prefixes that they
    could not answer from; any other key is left alone."""
    if key.startswith(ALLY_PREFIX):
        name = key[len(ALLY_PREFIX):]
        form = f"{ALLY_PREFIX}NNNN-FF.png"
    elif key.startswith(OPPONENT_PREFIX):
        category, _, name = key[len(OPPONENT_PREFIX):].partition("/")
        form = f"{OPPONENT_PREFIX}CATEGORY/NNNN-FF.png"
        if category not in CATEGORIES:
            raise ValueError(f"template key {key!r} does not parse: {category!r} is not a "
                            f"template category ({', '.join(CATEGORIES)}), so no walk would reach it")
    else:
        return
    if _FILE_NAME.fullmatch(name) is None:
        raise ValueError(f"template key {key!r} does not parse: expected {form}")


def key_warning(key: str) -> str | None:
    """What a walk would miss about a key that parses but is not written as
    the formats write it, or None. Such a key is still packed: the full pass
    answers it, but the preferred pass searches "0025-", and the special
    rates are kept by "0050-00"."""
    if key.startswith(ALLY_PREFIX):
        name, missed = key[len(ALLY_PREFIX):], "the preferred pass of the command screen will not try it"
    elif key.startswith(OPPONENT_PREFIX):
        name = key[len(OPPONENT_PREFIX):].partition("/")[2]
        missed = "a match rate kept for its species' name would not apply to it"
    else:
        return None
    match = _FILE_NAME.fullmatch(name)
    if match is None:
        return None
    written = template_name((int(match[1]), int(match[2])))
    if written == f"{match[1]}-{match[2]}":
        return None
    return f"template key {key!r} is not written as {written}{match[3] or ''}: {missed}"


# ---------------------------------------------------------------------------
# Cutting

def cut_ally(walked: np.ndarray) -> np.ndarray:
    """The ally template of a slot: its cleaned icon, as the walk scores it
    (tamrio._inspect.slot_image), unchanged."""
    if walked.size == 0:
        raise ValueError("nothing is left of the slot's icon once its background is removed")
    return walked


def cut_opponent(slot: np.ndarray, band: tuple[int, int], scale: float) -> np.ndarray:
    """The opponent template of a cut slot: BGRA, the panel colour made
    transparent (stored as zero, as shipped sprites are), trimmed to what is
    left, and enlarged so that the walk's resize by scale shows it as the
    screen did.

    band: the rows of the slot between its frame, the rows the empty-slot
    test reads; the frame's rows are left out of the template.
    """
    top, bottom = band
    panel = _panel_colour(slot[top:bottom])
    lower = np.clip(panel.astype(np.int32) - PANEL_TOLERANCE, 0, 255).astype(np.uint8)
    upper = np.clip(panel.astype(np.int32) + PANEL_TOLERANCE, 0, 255).astype(np.uint8)
    alpha = cv2.bitwise_not(cv2.inRange(slot, lower, upper))
    alpha[:top] = 0
    alpha[bottom:] = 0
    rows, columns = np.nonzero(alpha)
    if rows.size == 0:
        raise ValueError("the slot shows nothing but its panel")
    box = np.s_[rows.min():rows.max() + 1, columns.min():columns.max() + 1]
    weight = alpha[box].astype(np.float32) / 255
    shown = np.dstack([slot[box].astype(np.float32) * weight[..., None], weight * 255])
    enlarged = _enlarged(shown, scale)
    weight = enlarged[..., 3:] / 255
    colour = np.where(weight > 0, enlarged[..., :3] / np.maximum(weight, 1e-6), 0)
    template = np.dstack([np.clip(np.round(colour), 0, 255), np.round(enlarged[..., 3])]).astype(np.uint8)
    template[template[..., 3] == 0, :3] = 0
    return template


# The walk shrinks a template by its scales with cv2.resize's bilinear
# filter. Enlarged once and shrunk again, a sprite comes back blurred, so the
# enlargement is corrected this many times by what the shrink still gets
# wrong (iterative back-projection), until it gives back the slot's pixels.
_ENLARGE_ROUNDS = 10


def _enlarged(shown: np.ndarray, scale: float) -> np.ndarray:
    """A float image, premultiplied colour and alpha, that cv2.resize by
    scale turns back into `shown`."""
    rows, columns = shown.shape[:2]
    size = (_size_before(columns, scale), _size_before(rows, scale))
    enlarged = cv2.resize(shown, size, interpolation=cv2.INTER_LINEAR)
    for _ in range(_ENLARGE_ROUNDS):
        error = shown - cv2.resize(enlarged, None, fx=scale, fy=scale)
        enlarged = np.clip(enlarged + cv2.resize(error, size, interpolation=cv2.INTER_LINEAR), 0, 255)
    return enlarged


def _size_before(length: int, scale: float) -> int:
    """A length that cv2.resize by scale turns into `length` (it rounds
    length x scale to the nearest whole pixel)."""
    guess = round(length / scale)
    return next(n for n in (guess, guess - 1, guess + 1) if round(n * scale) == length)


def _panel_colour(band: np.ndarray) -> np.ndarray:
    """The panel's colour: the median of the band's outer ring, which a
    sprite drawn in the middle of its slot leaves bare."""
    ring = np.concatenate([band[0], band[-1], band[:, 0], band[:, -1]])
    return np.median(ring, axis=0).round().astype(np.uint8)


def encode_png(image: np.ndarray) -> bytes:
    ok, data = cv2.imencode(".png", image)
    if not ok:
        raise ValueError("the template could not be encoded as PNG")
    return data.tobytes()
