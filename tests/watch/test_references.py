"""What screens are known by: furniture learnt from reference screenshots
(tamrio.furniture), the shipped examples' as the default, and the
learnt-reference file (tamrio.references), read as outside input."""

import json

import cv2
import numpy as np
import pytest

import samples
from checkout import EXAMPLES, ROOT
from tamrio import furniture, references

SHIPPED_FILE = ROOT / "python" / "tamrio" / references.SHIPPED
EXAMPLE_SCREENS = {"selection": "selection.png", "command": "command.png", "opponent": "opponent-preview.png"}


@pytest.fixture(scope="module")
def learnt():
    return references.learn({kind: [cv2.imread(str(EXAMPLES / name))] for kind, name in EXAMPLE_SCREENS.items()})


def test_the_shipped_file_is_what_the_shipped_examples_teach(learnt):
    """The defaults are learnt from examples/ and nothing else: rerun
    tools/make_examples.py --screens when they change."""
    assert SHIPPED_FILE.read_text() == references.dumps(learnt)
    shipped = references.shipped()
    assert set(shipped) == set(furniture.KINDS)
    for kind, known in learnt.items():
        np.testing.assert_array_equal(shipped[kind].points, known.points)
        np.testing.assert_array_equal(shipped[kind].colours, known.colours)


def test_what_is_learnt(learnt):
    """A selection panel's colour at its colour sample, and none of a
    highlight, a species or a name; the opponent panel's two colours."""
    selection = learnt["selection"]
    assert tuple(selection.points[0]) == (157, 173)
    assert selection.colours[0].tolist() == [list(samples.SELECTION_SLOT_BGR)] * 2
    assert len(selection.points) == furniture.FURNITURE_POINTS
    # Every point of slot 0's period, where the other slots show the same.
    top, pitch = furniture.layout("selection").top, furniture.layout("selection").pitch
    assert np.all((top <= selection.points[:, 0]) & (selection.points[:, 0] < top + pitch))
    colours = {tuple(map(tuple, pair)) for pair in learnt["opponent"].colours.tolist()}
    assert (tuple(samples.OPPONENT_PANEL_BGR), tuple(samples.EMPTY_SLOT_BGR)) in colours
    assert all(np.all(pair[0] != samples.HIGHLIGHT_BGR) for pair in selection.colours.tolist())


@pytest.mark.parametrize("kind, screenshots, message", [
    ("menu", [np.zeros((1080, 1920, 3), np.uint8)], "a screen is one of selection, command, opponent, not 'menu'"),
    ("selection", [], "no screenshot of the selection screen to learn from"),
    ("selection", [np.zeros((720, 1280, 3), np.uint8)], "a reference is a 1920 x 1080 BGR screenshot"),
    ("command", [np.zeros((1080, 1920, 3), np.float32)], "a reference is a 1920 x 1080 BGR screenshot"),
    # Clutter shares nothing from slot to slot, black nothing but its one colour.
    ("opponent", [samples.background(samples.rng_of(4))], "the 1 reference(s) of the opponent screen share too "
     "little to know it by (0 furniture points): are they screenshots of it?"),
    ("selection", [np.zeros((1080, 1920, 3), np.uint8)], "the 1 reference(s) of the selection screen share too "
     f"little to know it by ({furniture.FURNITURE_POINTS} furniture points, of one colour): are they screenshots"),
])
def test_learning_refuses(kind, screenshots, message):
    with pytest.raises(ValueError) as raised:
        furniture.learn(kind, screenshots)
    assert str(raised.value).startswith(message)


def test_a_learnt_file_reads_back_as_written(learnt):
    text = references.dumps({"command": learnt["command"]})
    again = references.loads(text, "mine.json")
    assert list(again) == ["command"]
    for field in ("points", "colours"):
        np.testing.assert_array_equal(getattr(again["command"], field), getattr(learnt["command"], field))
    assert again["command"].references == 1
    assert references.loads(text.encode(), "mine.json")["command"].references == 1


def _file(**changes):
    """The shipped file's document with one of its parts replaced: a key
    path such as ("screens", "selection", "furniture", 0) maps to a value."""
    document = json.loads(SHIPPED_FILE.read_text())
    for path, value in changes.get("paths", {}).items():
        holder = document
        for key in path[:-1]:
            holder = holder[key]
        if value is _DELETE:
            del holder[path[-1]]
        else:
            holder[path[-1]] = value
    return json.dumps(document)


_DELETE = object()
_FURNITURE = ("screens", "selection", "furniture")
_PREFIX = "mine.json is not a learnt-reference file of tamrio: "

REFUSED = [
    ("not JSON", "{\"format\": ", "it is not JSON (Expecting value: line 1 column 12 (char 11))"),
    ("nested deeply", "[" * 100_000 + "]" * 100_000, "it is not JSON (maximum recursion depth exceeded"),
    ("a list", "[]", 'it has no "format": "tamrio screens"'),
    ("another format", _file(paths={("format",): "tamrio bundle"}), 'it has no "format": "tamrio screens"'),
    ("an extra field", _file(paths={("extra",): 1}), "it has fields other than format, version and screens"),
    ("another version", _file(paths={("version",): 2}), "version 2 is not 1, the one this tamrio reads"),
    ("version true", _file(paths={("version",): True}), "version True is not 1, the one this tamrio reads"),
    ("no screens", _file(paths={("screens",): {}}), "its screens must be some of selection, command, opponent"),
    ("an unknown screen", _file(paths={("screens", "menu"): {}}),
     "its screens must be some of selection, command, opponent"),
    ("a screen without furniture", _file(paths={("screens", "command", "furniture"): _DELETE}),
     "the command screen must hold exactly references, furniture"),
    ("a screen with more", _file(paths={("screens", "command", "edges"): []}),
     "the command screen must hold exactly references, furniture"),
    ("no references", _file(paths={("screens", "opponent", "references"): 0}),
     "the opponent screen's references must be a count from 1"),
    ("too few points", _file(paths={_FURNITURE: [[157, 173, 96, 64, 48, 96, 64, 48]] * 10}),
     "the selection screen's furniture: a list of 200 to 1600 points"),
    ("too many points", _file(paths={_FURNITURE: [[157, 173, 96, 64, 48, 96, 64, 48]] * 1601}),
     "the selection screen's furniture: a list of 200 to 1600 points"),
    ("a short point", _file(paths={_FURNITURE + (3,): [157, 173, 96, 64, 48]}),
     "the selection screen's furniture: each point is 8 integers: row, column and two BGR colours"),
    ("a float", _file(paths={_FURNITURE + (3,): [157, 173.0, 96, 64, 48, 96, 64, 48]}),
     "the selection screen's furniture: each point is 8 integers"),
    ("a truth value", _file(paths={_FURNITURE + (3,): [157, 173, True, 64, 48, 96, 64, 48]}),
     "the selection screen's furniture: each point is 8 integers"),
    ("a huge number", _file(paths={_FURNITURE + (3,): [157, 10 ** 30, 96, 64, 48, 96, 64, 48]}),
     "the selection screen's furniture: each point is 8 integers"),
    ("a point of the next slot", _file(paths={_FURNITURE + (3,): [263, 173, 96, 64, 48, 96, 64, 48]}),
     "the selection screen's furniture: a point lies outside slot 0's period (rows 147 to 262, columns 0 to 1919)"),
    ("a point left of the screen", _file(paths={("screens", "opponent", "furniture", 0): [240, -1, 0, 0, 0, 0, 0, 0]}),
     "the opponent screen's furniture: a point lies outside slot 0's period (rows 236 to 337, columns 0 to 1919)"),
    ("a colour past 255", _file(paths={_FURNITURE + (3,): [157, 173, 96, 64, 256, 96, 64, 48]}),
     "the selection screen's furniture: a colour is outside 0 to 255"),
]


@pytest.mark.parametrize("data, message", [pytest.param(data, message, id=name) for name, data, message in REFUSED])
def test_a_file_that_is_not_one_is_refused(data, message):
    with pytest.raises(ValueError) as raised:
        references.loads(data, "mine.json")
    assert str(raised.value).startswith(_PREFIX + message)


def test_a_file_too_large_is_not_parsed():
    with pytest.raises(ValueError, match=f"^{_PREFIX}it is larger than 4194304 bytes$"):
        references.loads(b" " * (references.MAX_FILE_BYTES + 1), "mine.json")


def test_the_shipped_examples_complete_a_partial_set(learnt):
    mine = references.learn({"command": [cv2.imread(str(EXAMPLES / "command.png"))]})
    completed = references.completed(mine)
    assert completed["command"] is mine["command"]
    assert completed["selection"] is references.shipped()["selection"]
