"""Annotated copies of screenshots: where the recognisers read each slot, and
what they answered there.

Every slot box is drawn in the colour of its answer: green for an answer
that cleared its rate, amber for the best template of a walk that none
cleared, grey for an empty slot or no answer. Inside it, thinner, the region
the walk scores (the icon region of an ally slot, the rows the empty-slot
test reads of an opponent one) and the colour-sample point of an ally slot.
"""

from __future__ import annotations

import cv2
import numpy as np

STATUS_COLOURS = {  # BGR
    "accepted": (60, 200, 60),
    "below-rate": (0, 170, 255),
    "none": (170, 170, 170),
    "empty": (170, 170, 170),
}
REGION_COLOUR = (255, 230, 0)
SAMPLE_COLOUR = (255, 0, 255)
LABEL_BACKGROUND = (32, 32, 32)
LEGEND = (("accepted", "cleared its rate"), ("below-rate", "best, below its rate"),
          ("empty", "empty or no answer"))

_FONT = cv2.FONT_HERSHEY_SIMPLEX
_SCALE = 0.6
_LINE = 22


def draw(image: np.ndarray, slots: list[dict], regions: dict[int, dict]) -> np.ndarray:
    """A copy of image with every slot of `slots` (the command line's slot
    records) drawn over the regions that tamrio._inspect.regions gave for it."""
    out = image.copy()
    for slot in slots:
        where = regions[slot["slot"]]
        colour = STATUS_COLOURS[slot["status"]]
        _box(out, where["slot"], colour, 2)
        inner = where.get("icon", where.get("band"))
        _box(out, inner, REGION_COLOUR, 1)
        if "sample" in where:
            row, column = where["sample"]
            cv2.circle(out, (column, row), 5, SAMPLE_COLOUR, 2, cv2.LINE_AA)
        top, bottom, _, right = where["slot"]
        _label(out, (right + 8, (top + bottom) // 2 - _LINE // 2), [(text, colour) for text in _lines(slot)])
    _legend(out)
    return out


def _lines(slot: dict) -> list[str]:
    if slot["status"] == "empty":
        return ["empty"]
    if slot["id"] is None:
        return ["no answer"]
    national, form = slot["id"]
    comparison = ">" if slot["status"] == "accepted" else "<="
    return [f"{national}-{form}  {slot['score']:.3f}", f"{comparison} rate {slot['rate']:.2f}"]


def _box(image, box, colour, thickness):
    top, bottom, left, right = box
    cv2.rectangle(image, (left, top), (right - 1, bottom - 1), colour, thickness)


def _label(image, origin, lines):
    """Lines of (text, colour) on a dark box whose top left is at origin."""
    x, y = origin
    width = max(cv2.getTextSize(text, _FONT, _SCALE, 1)[0][0] for text, _ in lines)
    cv2.rectangle(image, (x - 4, y - 4), (x + width + 4, y + _LINE * len(lines)), LABEL_BACKGROUND, -1)
    for at, (text, colour) in enumerate(lines):
        cv2.putText(image, text, (x, y + 16 + _LINE * at), _FONT, _SCALE, colour, 1, cv2.LINE_AA)


def _legend(image):
    _label(image, (12, 12), [(f"{status}: {meaning}", STATUS_COLOURS[status]) for status, meaning in LEGEND])
