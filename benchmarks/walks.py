"""The recognisers' walks in plain Python, as a user would write them with
cv2 and numpy: the one reference walk that every benchmark measures beside
tamrio.optera.

A walk takes its templates from a source, `iterate(prefix)`, that yields
(key, template) in the bundle's order as tamrio.repos.iterate does
(dict_source makes one of a dict), and its scores from a callable `score(
what the screen shows, template)`: the opponent walk passes the slot and
the template scaled by cv2.resize, the ally walk the cleaned icon and the
template as the bundle holds it. cv2_opponent_score and cv2_ally_score make
the plain cv2 recogniser; tamrio_opponent_score and tamrio_ally_score put
tamrio.utils.match_template in the same walks. The walks themselves take
score_of(template), and a template is whatever the source yields: an
image, or a position in a row of scores worked out beforehand.

    walks.recognize_opponent_pokemon(image, 0, walks.dict_source(templates), walks.cv2_opponent_score)
"""

from __future__ import annotations

import functools

import cv2
import numpy as np

# The recognisers' numbers, as the build generated them from layout.toml: a
# user would copy them.
from tamrio import _layout as layout

OPPONENT_PREFIX = layout.OPPONENT_PREFIX
ALLY_PREFIX = layout.ALLY_PREFIX
CATEGORIES = layout.OPPONENT_CATEGORIES
SLOTS = layout.SLOTS
RESIZE_RATIOS = layout.OPPONENT_RESIZE_RATIOS
MATCH_RATE_DEFAULT = layout.OPPONENT_MATCH_RATE_DEFAULT
MATCH_RATE_SPECIAL = layout.OPPONENT_MATCH_RATE_SPECIAL
PREFERRED_RATE = layout.ALLY_ACCEPTANCE
BACKGROUND_MIN = np.array([layout.OPPONENT_BACKGROUND_MIN] * 3)
BACKGROUND_MAX = np.array([layout.OPPONENT_BACKGROUND_MAX] * 3)
SELECTED_DELTAS = tuple(np.array(bound) for bound in layout.ALLY_SELECTED_TOLERANCE)
NORMAL_DELTAS = tuple(np.array(bound) for bound in layout.ALLY_NORMAL_TOLERANCE)


def dict_source(templates: dict):
    """The template source of a dict {key: template}, in its order."""
    def iterate(prefix):
        return ((key, template) for key, template in templates.items() if key.startswith(prefix))
    return iterate


def opponent_order(templates: dict) -> list[tuple[str, object]]:
    """(key, template) of a dict's opponent templates, in the walk's order."""
    return list(opponent_walk_order(dict_source(templates)))


def ally_order(templates: dict) -> list[tuple[str, object]]:
    """(key, template) of a dict's ally templates, in the walk's order."""
    return list(dict_source(templates)(ALLY_PREFIX))


def position_source(order):
    """The source of a list of (key, template) that yields each key's
    position in the list in place of its template: the walk over a row of
    scores worked out beforehand, one per template of the list."""
    return dict_source({key: at for at, (key, _) in enumerate(order)})


# ---------------------------------------------------------------------------
# Keys

def template_name(key: str) -> str:
    """The opponent walk's name of a key: its last segment after "/" or
    "\\", without its last extension; the rates are looked up by it."""
    file = key[max(key.rfind("/"), key.rfind("\\")) + 1:]
    dot = file.rfind(".")
    return file[:dot] if dot > 0 and file[:dot].strip(".") else file


def to_id(name: str) -> tuple[int, int]:
    """(national number, form) of a key or a name: the text after its last
    "/", cut at its first ".", split at "-"."""
    national, form = name.rpartition("/")[2].partition(".")[0].split("-")
    return int(national), int(form)


# ---------------------------------------------------------------------------
# The opponent team preview

def opponent_walk_order(iterate):
    """(key, template) of the opponent templates in the walk's order: by
    category, then as the source yields them."""
    for category in CATEGORIES:
        yield from iterate(f"{OPPONENT_PREFIX}{category}/")


def trim_opponent(image, index):
    top = layout.OPPONENT_TOP + layout.OPPONENT_ITEM_HEIGHT * index
    left = layout.OPPONENT_LEFT
    return image[top:top + layout.OPPONENT_HEIGHT, left:left + layout.OPPONENT_WIDTH]


def is_background(region) -> bool:
    border = layout.OPPONENT_BACKGROUND_BORDER
    band = region[border:region.shape[0] - border, :]
    return band.shape[0] > 0 and bool(np.all(cv2.inRange(band, BACKGROUND_MIN, BACKGROUND_MAX) == 255))


def filled_count(image) -> int:
    """How many slots the team walk recognises: trailing background slots dropped."""
    count = SLOTS
    while count and is_background(trim_opponent(image, count - 1)):
        count -= 1
    return count


def best_of_scales(score, slot, template) -> float:
    """The best of a template's three scales, the first kept on ties."""
    return max(score(slot, cv2.resize(template, None, fx=r, fy=r)) for r in RESIZE_RATIOS)


def walk_opponent(templates, score_of) -> tuple[int, int] | None:
    """The opponent walk over templates, (key, template) in the walk's
    order: the first whose score_of(template) clears its rate, else the
    best; None when none scores above 0."""
    candidate, current = None, 0.0
    for key, template in templates:
        name = template_name(key)
        score = score_of(template)
        if score > MATCH_RATE_SPECIAL.get(name, MATCH_RATE_DEFAULT):
            return to_id(name)
        if score > current:
            current, candidate = score, name
    return to_id(candidate) if candidate else None


def recognize_opponent_pokemon(image, index, iterate, score):
    slot = trim_opponent(image, index)
    return walk_opponent(opponent_walk_order(iterate), lambda template: best_of_scales(score, slot, template))


def recognize_opponent_team(image, iterate, score, map_func=map):
    return map_func(functools.partial(recognize_opponent_pokemon, image, iterate=iterate, score=score),
                    range(filled_count(image)))


# ---------------------------------------------------------------------------
# The ally screens

def is_selected_color(color) -> bool:
    import tamrio.utils  # its bounds: a user would copy them
    return bool(np.all((tamrio.utils._SELECTED_LOWER <= color) & (color <= tamrio.utils._SELECTED_UPPER)))


def clean_ally_icon(region, color, is_selected=is_selected_color):
    """Background removal, crop and whitening as the ally recognisers do them:
    the background's bounds saturate at 0 and 255."""
    lower_delta, upper_delta = SELECTED_DELTAS if is_selected(color) else NORMAL_DELTAS
    sample = np.asarray(color).astype(np.int64)
    lower = np.clip(sample - lower_delta, 0, 255).astype(np.uint8)
    upper = np.clip(sample + upper_delta, 0, 255).astype(np.uint8)
    copy = region.copy()
    foreground = cv2.bitwise_not(cv2.inRange(copy, lower, upper))
    rows, columns = np.nonzero(foreground)
    if rows.size == 0:
        return np.zeros((0, 0) + copy.shape[2:], copy.dtype)
    box = np.s_[rows.min():rows.max() + 1, columns.min():columns.max() + 1]
    crop, mask = copy[box].copy(), foreground[box]
    crop[mask == 0] = 255
    return crop


def selection_icon(image, index, is_selected=is_selected_color):
    top = layout.SELECTION_TOP + layout.SELECTION_ITEM_HEIGHT * index
    left = layout.SELECTION_LEFT
    trimmed = image[top:top + layout.SELECTION_HEIGHT, left:left + layout.SELECTION_WIDTH]
    icon = trimmed[layout.SELECTION_TEMPLATE_TOP:layout.SELECTION_TEMPLATE_BOTTOM,
                   layout.SELECTION_TEMPLATE_LEFT:layout.SELECTION_TEMPLATE_RIGHT]
    return clean_ally_icon(icon, trimmed[layout.SELECTION_BG_COLOR_Y, layout.SELECTION_BG_COLOR_X], is_selected)


def command_icon(image, index, is_selected=is_selected_color):
    top = layout.COMMAND_TOP + layout.COMMAND_ITEM_HEIGHT * index
    icon = image[top + layout.COMMAND_TEMPLATE_TOP:top + layout.COMMAND_TEMPLATE_BOTTOM,
                 layout.COMMAND_TEMPLATE_LEFT:layout.COMMAND_TEMPLATE_RIGHT]
    return clean_ally_icon(icon, image[top + layout.COMMAND_BG_COLOR_Y, layout.COMMAND_BG_COLOR_X], is_selected)


def walk_ally(iterate, score_of, preferred=None) -> tuple[int, int] | None:
    """The ally walk: the preferred numbers' templates first, accepted above
    PREFERRED_RATE, then every template; score_of(template) gives a score."""
    candidate, best = None, 0.0
    if preferred:
        for number in preferred:
            for key, template in iterate(f"{ALLY_PREFIX}{number:{layout.NATIONAL_FORMAT}}-"):
                score = score_of(template)
                if score > best:
                    candidate, best = key, score
        if candidate is not None and best > PREFERRED_RATE:
            return to_id(candidate)
    for key, template in iterate(ALLY_PREFIX):
        score = score_of(template)
        if score > best:
            candidate, best = key, score
    return None if candidate is None else to_id(candidate)


def recognize_ally(icon, iterate, score, preferred=None):
    return walk_ally(iterate, lambda template: score(icon, template), preferred)


# ---------------------------------------------------------------------------
# Scores

def cv2_opponent_score(slot, scaled) -> float:
    """cv2.matchTemplate, TM_CCOEFF_NORMED with alpha / 255 as float mask
    weights on all three channels; a template larger than the slot scores
    0.0, and so do positions where OpenCV's coefficient is not finite."""
    if scaled.shape[0] > slot.shape[0] or scaled.shape[1] > slot.shape[1]:
        return 0.0
    colour = np.ascontiguousarray(scaled[..., :3])
    if scaled.shape[2] == 4:
        weight = scaled[..., 3].astype(np.float32) / 255
        result = cv2.matchTemplate(slot, colour, cv2.TM_CCOEFF_NORMED, mask=cv2.merge([weight] * 3))
    else:
        result = cv2.matchTemplate(slot, colour, cv2.TM_CCOEFF_NORMED)
    result[~np.isfinite(result)] = 0.0
    return float(result.max())


def cv2_ally_score(icon, template) -> float:
    """cv2.matchTemplate, TM_CCOEFF_NORMED, of the template in the cleaned
    icon; where the template is taller or wider than the icon, the icon is
    padded with white (what the cleaning paints its background) to the
    template's size, centred.  An empty icon scores 0.0."""
    if icon.size == 0:
        return 0.0
    rows, cols = max(0, template.shape[0] - icon.shape[0]), max(0, template.shape[1] - icon.shape[1])
    if rows or cols:
        icon = cv2.copyMakeBorder(icon, rows // 2, rows - rows // 2, cols // 2, cols - cols // 2,
                                  cv2.BORDER_CONSTANT, value=(255, 255, 255))
    result = cv2.matchTemplate(icon, np.ascontiguousarray(template[..., :3]), cv2.TM_CCOEFF_NORMED)
    result[~np.isfinite(result)] = 0.0
    return float(result.max())


def tamrio_opponent_score(slot, scaled) -> float:
    import tamrio.utils
    return tamrio.utils.match_template(slot, scaled)


def tamrio_ally_score(icon, template) -> float:
    import tamrio.utils
    return tamrio.utils.match_template(template, icon)
