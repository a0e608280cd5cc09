"""layout.toml, the one source of the screens' geometry and the template
keys: what the build generated of it for the Python side and for the walks,
and the layouts it refuses to build."""

import shutil
import subprocess
import sys
import tomllib

import pytest

from checkout import ROOT, TOOLS
from tamrio import _inspect, _layout

SOURCE = tomllib.loads((ROOT / "layout.toml").read_text())


def test_the_module_holds_the_files_values():
    screen, opponent, ally = SOURCE["screen"], SOURCE["opponent"], SOURCE["ally"]
    assert _layout.SCREEN_SIZE == (screen["width"], screen["height"])
    assert (_layout.SLOTS, _layout.KINDS) == (screen["slots"], tuple(screen["kinds"]))
    for kind in ("selection", "command", "opponent"):
        for name, value in SOURCE[kind].items():
            if isinstance(value, int):
                assert getattr(_layout, f"{kind.upper()}_{name.upper()}") == value, (kind, name)
    assert (_layout.ALLY_PREFIX, _layout.ALLY_ACCEPTANCE) == (ally["prefix"], ally["acceptance"])
    assert _layout.ALLY_SELECTED_TOLERANCE == tuple(tuple(ally["selected_tolerance"][side])
                                                    for side in ("lower", "upper"))
    assert _layout.OPPONENT_CATEGORIES == tuple(opponent["categories"])
    assert _layout.OPPONENT_RESIZE_RATIOS == tuple(opponent["resize_ratios"])
    assert _layout.OPPONENT_MATCH_RATE_SPECIAL == opponent["match_rate_special"]
    assert _layout.NAME_PATTERN == SOURCE["keys"]["name_pattern"]


def test_the_walks_cut_where_the_module_says():
    """The C++ half of the generated layout against the Python half."""
    L = _layout
    for index in range(L.SLOTS):
        top = L.SELECTION_TOP + L.SELECTION_ITEM_HEIGHT * index
        assert _inspect.regions("selection", index) == {
            "slot": (top, top + L.SELECTION_HEIGHT, L.SELECTION_LEFT, L.SELECTION_LEFT + L.SELECTION_WIDTH),
            "icon": (top + L.SELECTION_TEMPLATE_TOP, top + L.SELECTION_TEMPLATE_BOTTOM,
                     L.SELECTION_LEFT + L.SELECTION_TEMPLATE_LEFT, L.SELECTION_LEFT + L.SELECTION_TEMPLATE_RIGHT),
            "sample": (top + L.SELECTION_BG_COLOR_Y, L.SELECTION_LEFT + L.SELECTION_BG_COLOR_X)}
        top = L.COMMAND_TOP + L.COMMAND_ITEM_HEIGHT * index
        command = _inspect.regions("command", index)
        assert command["icon"] == (top + L.COMMAND_TEMPLATE_TOP, top + L.COMMAND_TEMPLATE_BOTTOM,
                                   L.COMMAND_TEMPLATE_LEFT, L.COMMAND_TEMPLATE_RIGHT)
        assert command["sample"] == (top + L.COMMAND_BG_COLOR_Y, L.COMMAND_BG_COLOR_X)
        top = L.OPPONENT_TOP + L.OPPONENT_ITEM_HEIGHT * index
        border = L.OPPONENT_BACKGROUND_BORDER
        slot = (top, top + L.OPPONENT_HEIGHT, L.OPPONENT_LEFT, L.OPPONENT_LEFT + L.OPPONENT_WIDTH)
        assert _inspect.regions("opponent", index) == {
            "slot": slot, "band": (slot[0] + border, slot[1] - border, slot[2], slot[3])}


# A line of layout.toml replaced, and what the generator says of it.
REFUSALS = [
    pytest.param("item_height = 116", "item_height = 100", "selection's slots overlap", id="slots overlap"),
    pytest.param("item_height = 102      # height + gap", "item_height = 103", "opponent.item_height must be "
                 "height + gap", id="opponent pitch"),
    pytest.param("top = 236", "top = 600", "opponent's last slot ends below the screen", id="below the screen"),
    pytest.param("template_bottom = 68", "template_bottom = 200", "command's icon region is empty or leaves "
                 "its slot", id="icon outside its slot"),
    pytest.param("\nheight = 108\n", "\nheight = -108\n", "selection.height must be a whole number", id="negative"),
    pytest.param("acceptance = 0.5", "acceptance = 1.5", "ally.acceptance must be a number above 0 and at most 1",
                 id="rate above 1"),
    pytest.param("lower = [10, 15, 45]", "lower = [10, 15, 450]", "ally.selected_tolerance.lower must be three "
                 "levels", id="tolerance not a level"),
    pytest.param('kinds = ["selection", "command", "opponent"]', 'kinds = ["selection", "opponent"]',
                 "screen.kinds must name the recognisers' three screens", id="a kind missing"),
    pytest.param('"not-evolved"]', '"normal"]', "opponent.categories must be distinct", id="category twice"),
    pytest.param(r"species_id_pattern = '(\d+)-(\d+)'", r"species_id_pattern = '(\d+)'",
                 "keys.species_id_pattern must capture the number and the form", id="pattern of one group"),
    pytest.param(r"name_pattern = '(\d+)-(\d+)(\.[^./\\]*)?'", r"name_pattern = '(\d+)_(\d+)(\..*)?'",
                 "keys.name_pattern refuses the names that the formats write", id="pattern against the formats"),
    pytest.param("[keys]", "[keys", "layout.toml", id="not TOML"),
]


def generate(toml, out):
    return subprocess.run([sys.executable, str(TOOLS / "generate_layout.py"), str(toml), str(out)],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("line, replacement, message", REFUSALS)
def test_the_generator_refuses_a_layout_it_cannot_build(tmp_path, line, replacement, message):
    text = (ROOT / "layout.toml").read_text()
    assert line in text
    (tmp_path / "layout.toml").write_text(text.replace(line, replacement, 1))
    result = generate(tmp_path / "layout.toml", tmp_path / "out")
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert not (tmp_path / "out").exists()


def test_an_unchanged_layout_rewrites_nothing(tmp_path):
    assert generate(ROOT / "layout.toml", tmp_path).returncode == 0
    written = {path.name: path.stat().st_mtime_ns for path in tmp_path.iterdir()}
    assert sorted(written) == ["_layout.py", "layout.hpp"]
    assert generate(ROOT / "layout.toml", tmp_path).returncode == 0
    assert {path.name: path.stat().st_mtime_ns for path in tmp_path.iterdir()} == written


@pytest.mark.skipif(shutil.which("cmake") is None and not (ROOT / ".venv/bin/cmake").exists(),
                    reason="cmake is not available")
def test_configure_stops_at_a_layout_it_cannot_build(tmp_path):
    cmake = shutil.which("cmake") or str(ROOT / ".venv/bin/cmake")
    source = tmp_path / "source"
    (source / "tools").mkdir(parents=True)
    for name in ("CMakeLists.txt", "bundle-key.toml", "tools/generate_layout.py"):
        shutil.copy(ROOT / name, source / name)
    (source / "layout.toml").write_text((ROOT / "layout.toml").read_text().replace("slots = 6", "slots = 11"))
    result = subprocess.run([cmake, "-S", str(source), "-B", str(tmp_path / "build"),
                             f"-DPython_EXECUTABLE={sys.executable}"], capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    assert "selection's last slot ends below the screen" in result.stderr
    assert "layout.toml could not be read into the build" in " ".join(result.stderr.split())
