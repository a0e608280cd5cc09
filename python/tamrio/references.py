"""The references that screens are known by, and the learnt-reference file
that keeps what was learnt from them.

    known = references.shipped()                 # learnt from the shipped examples
    mine = references.learn({"selection": [screenshot], ...})
    text = references.dumps(mine)                # a learnt-reference file
    mine = references.loads(text, "mine.json")   # refuses anything else

A learnt-reference file is JSON:

    {"format": "tamrio screens", "version": 1,
     "screens": {"selection": {"references": 1,
                               "furniture": [[row, column, b, g, r, b, g, r], ...]},
                 ...}}

one entry per screen it knows (any of the three), each point of slot 0's
period as its row and column in the 1920 x 1080 screenshot and its two
colours (tamrio.furniture). A file is outside input: it is read as JSON
only, and every field is checked before any of it is used.
"""

from __future__ import annotations

import functools
import importlib.resources
import json

import numpy as np

from tamrio import furniture

FORMAT = "tamrio screens"
VERSION = 1
# The furniture learnt from examples/, inside the package.
SHIPPED = "shipped-screens.json"
# A learnt file is a few hundred kilobytes at most; anything far larger is
# not one, and is not read into memory.
MAX_FILE_BYTES = 4 << 20
# The most points a screen may hold in a file: what a frame
# reads stays bounded whatever the file says.
MAX_POINTS = 4 * furniture.FURNITURE_POINTS
_FIELDS = ("references", "furniture")


@functools.cache
def shipped() -> dict[str, furniture.Furniture]:
    """Every screen's furniture, learnt from the shipped examples."""
    text = (importlib.resources.files("tamrio") / SHIPPED).read_text(encoding="utf-8")
    return loads(text, SHIPPED)


def learn(screenshots: dict) -> dict[str, furniture.Furniture]:
    """The furniture of each screen of `screenshots` (kind: list of
    normalised screenshots). Raises ValueError as tamrio.furniture.learn."""
    return {kind: furniture.learn(kind, images) for kind, images in screenshots.items()}


def completed(known: dict) -> dict[str, furniture.Furniture]:
    """known, with the shipped furniture of each screen it leaves out."""
    return {kind: known.get(kind) or shipped()[kind] for kind in furniture.KINDS}


# ---------------------------------------------------------------------------
# The learnt-reference file

def dumps(known: dict) -> str:
    """The learnt-reference file of `known` (kind: Furniture): one point a line."""
    screens = []
    for kind in furniture.KINDS:
        if kind not in known:
            continue
        learnt = known[kind]
        rows = ",\n".join("   " + json.dumps([*map(int, point), *map(int, colour.reshape(-1))])
                          for point, colour in zip(learnt.points, learnt.colours))
        screens.append(f'  "{kind}": {{"references": {learnt.references},\n  "furniture": [\n{rows}]}}')
    return (f'{{"format": "{FORMAT}", "version": {VERSION},\n "screens": {{\n'
            + ",\n".join(screens) + "}}\n")


def loads(data: str | bytes, name: str) -> dict[str, furniture.Furniture]:
    """The screens of a learnt-reference file, named `name` in the errors.
    Raises ValueError for anything but a whole, well-formed one."""
    def refuse(why):
        return ValueError(f"{name} is not a learnt-reference file of tamrio: {why}")

    if len(data) > MAX_FILE_BYTES:
        raise refuse(f"it is larger than {MAX_FILE_BYTES} bytes")
    try:
        document = json.loads(data)
    except (ValueError, RecursionError) as error:   # ValueError: JSONDecodeError, bad UTF-8, huge numbers
        raise refuse(f"it is not JSON ({error})") from None
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise refuse(f'it has no "format": "{FORMAT}"')
    if set(document) != {"format", "version", "screens"}:
        raise refuse("it has fields other than format, version and screens")
    if not _is_int(document["version"]) or document["version"] != VERSION:
        raise refuse(f"version {document['version']!r} is not {VERSION}, the one this tamrio reads")
    screens = document["screens"]
    if not isinstance(screens, dict) or not screens or not set(screens) <= set(furniture.KINDS):
        raise refuse(f"its screens must be some of {', '.join(furniture.KINDS)}")
    known = {}
    for kind, entry in screens.items():
        if not isinstance(entry, dict) or set(entry) != set(_FIELDS):
            raise refuse(f"the {kind} screen must hold exactly {', '.join(_FIELDS)}")
        if not _is_int(entry["references"]) or entry["references"] < 1:
            raise refuse(f"the {kind} screen's references must be a count from 1")
        try:
            points, colours = _points(entry["furniture"], furniture.MIN_FURNITURE_POINTS, furniture.layout(kind))
        except ValueError as error:
            raise refuse(f"the {kind} screen's furniture: {error}") from None
        known[kind] = furniture.Furniture(kind=kind, points=points, colours=colours, references=entry["references"])
    return known


def _is_int(value) -> bool:
    return type(value) is int


def _is_small_int(value) -> bool:
    return _is_int(value) and -(1 << 31) <= value < 1 << 31


def _points(entries, least: int, where: furniture.Layout) -> tuple[np.ndarray, np.ndarray]:
    """(points, colours) of a list of [row, column, b, g, r, b, g, r]."""
    if not isinstance(entries, list) or not least <= len(entries) <= MAX_POINTS:
        raise ValueError(f"a list of {least} to {MAX_POINTS} points")
    if not all(isinstance(entry, list) and len(entry) == 8 and all(map(_is_small_int, entry)) for entry in entries):
        raise ValueError("each point is 8 integers: row, column and two BGR colours")
    values = np.array(entries, np.int64)
    rows, columns, colours = values[:, 0], values[:, 1], values[:, 2:]
    top, bottom = where.top, where.top + where.pitch
    if not (np.all((top <= rows) & (rows < bottom)) and np.all((0 <= columns) & (columns < furniture.SCREEN_SHAPE[1]))):
        raise ValueError(f"a point lies outside slot 0's period (rows {top} to {bottom - 1}, columns 0 to 1919)")
    if not np.all((0 <= colours) & (colours <= 255)):
        raise ValueError("a colour is outside 0 to 255")
    return values[:, :2].astype(np.int32), colours.astype(np.uint8).reshape(-1, 2, 3)
