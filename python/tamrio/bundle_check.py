"""What a bundle's templates score, for its author: against a slot of a
screenshot, and against each other.

Both walk the bundle's templates with the recognisers' own scoring
(tamrio._inspect, after use_templates), so a score here is the score a walk
would see.
"""

from __future__ import annotations

import dataclasses
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np

from tamrio import _inspect, _layout, templates

# A filled opponent slot's panel colour is the game's; a flat grey stands in
# for it where a template is shown as a screen would show it.
SHOWN_PANEL = (128, 128, 128)


@dataclasses.dataclass(frozen=True)
class Scored:
    key: str
    score: float
    rate: float | None
    position: int  # in walking order, from 0


def against(kind: str, image: np.ndarray, index: int, count: int = 10):
    """(the `count` templates scoring highest on slot `index`, best first,
    ties in walking order; the template the walk answers with, and whether
    it stopped there). The walk's answer is None when no template scored
    above 0."""
    walked = _inspect.slot_image(kind, image, index)
    rows = [Scored(key, score, rate, at) for at, (key, score, rate) in enumerate(_inspect.scores(kind, walked))]
    best = sorted(rows, key=lambda row: -row.score)[:count]
    _, key, _, _, stopped = _inspect.slot(kind, image, index)
    answer = next((row for row in rows if row.key == key), None)
    return best, answer, stopped


@dataclasses.dataclass(frozen=True)
class Confusion:
    """Two templates of one category, first before second in walking order,
    and how each scores on a screen of the other."""

    first: Scored   # score: first's template on a screen of second
    second: Scored  # score: second's template on a screen of first

    @property
    def second_taken_for_first(self) -> bool:
        """A screen of the second stops the walk at the first."""
        return self.first.score > self.first.rate


def shown(template: np.ndarray) -> np.ndarray:
    """The template as an opponent slot shows it at the walk's first scale:
    resized, centred on a flat panel of the slot's size."""
    top, bottom, left, right = _inspect.regions("opponent", 0)["slot"]
    rows, columns = bottom - top, right - left
    scale = _layout.OPPONENT_RESIZE_RATIOS[0]
    sprite = cv2.resize(template, None, fx=scale, fy=scale)
    slot = np.empty((rows, columns, 3), np.uint8)
    slot[:] = SHOWN_PANEL
    # Centre the sprite, cutting whatever of it overhangs the slot.
    r0, c0 = (rows - sprite.shape[0]) // 2, (columns - sprite.shape[1]) // 2
    sr, sc = max(0, -r0), max(0, -c0)
    r0, c0 = max(0, r0), max(0, c0)
    h, w = min(rows - r0, sprite.shape[0] - sr), min(columns - c0, sprite.shape[1] - sc)
    part = sprite[sr:sr + h, sc:sc + w]
    target = slot[r0:r0 + h, c0:c0 + w]
    if part.ndim == 2:
        part = cv2.cvtColor(part, cv2.COLOR_GRAY2BGR)
    if part.shape[2] == 4:
        alpha = part[..., 3:4].astype(np.float32) / 255
        target[:] = np.round(target * (1 - alpha) + part[..., :3] * alpha).astype(np.uint8)
    else:
        target[:] = part[..., :3]
    return slot


def confusable(bundle: dict, threads: int = 1, progress=None) -> list[Confusion]:
    """Every pair of opponent templates of one category of which at least one
    scores above its own rate on a screen of the other. progress(done, total),
    when given, is called as templates are scored."""
    categories = [[key for key in bundle if key.startswith(f"{templates.OPPONENT_PREFIX}{category}/")
                   and bundle[key] is not None] for category in templates.CATEGORIES]
    total, done = sum(len(keys) for keys in categories), 0
    found = []
    with ThreadPoolExecutor(max(1, threads)) as pool:
        for keys in categories:
            # The walks of this module take only this category's templates.
            _inspect.use_templates({key: bundle[key] for key in keys})
            table = {}
            for key, rows in zip(keys, pool.map(lambda key: _inspect.scores("opponent", shown(bundle[key])), keys)):
                table[key] = {row[0]: (row[1], row[2]) for row in rows}
                done += 1
                if progress is not None:
                    progress(done, total)
            for i, first in enumerate(keys):
                for j in range(i + 1, len(keys)):
                    second = keys[j]
                    first_score, first_rate = table[second][first]
                    second_score, second_rate = table[first][second]
                    if first_score > first_rate or second_score > second_rate:
                        found.append(Confusion(Scored(first, first_score, first_rate, i),
                                               Scored(second, second_score, second_rate, j)))
    _inspect.use_templates(None)
    return found
