"""Generates the build's copies of layout.toml: the C++ header layout.hpp
(namespace tamrio::optera, the names the recognisers use) and the module
tamrio._layout. CMakeLists.txt runs it at configure time, and again when
layout.toml or this file changes:

    python tools/generate_layout.py layout.toml OUT_DIR

A file is rewritten only when its text changes, so that an unchanged layout
rebuilds nothing. A value of the wrong kind, a region outside its slot or
slots that overlap stop the build with the reason.
"""

from __future__ import annotations

import pathlib
import re
import sys
import tomllib

HEADER = """\
// Generated from layout.toml by tools/generate_layout.py; do not edit.
//
// The fixed values of the three screens and of the template keys: where a
// slot and its parts lie, in pixels of the screenshot as the host passes it
// (nothing is scaled; ends are exclusive), and what the recognisers match
// them with. The recognisers use them in C, and load_state.cpp makes the
// host objects that they use of them (slices, texts, arrays) once, at load.
"""

PYTHON = '''\
# Generated from layout.toml by tools/generate_layout.py; do not edit.
"""The fixed values of the recognisers' three screens and of the template
keys, as the recognisers use them (layout.toml says what each is)."""
'''


class LayoutError(ValueError):
    pass


def _check(condition: bool, message: str) -> None:
    if not condition:
        raise LayoutError(f"layout.toml: {message}")


def _int(table: dict, name: str, where: str) -> int:
    value = table.get(name)
    _check(type(value) is int and value >= 0, f"{where}.{name} must be a whole number of pixels or more, "
                                               f"not {value!r}")
    return value


def _float(table: dict, name: str, where: str) -> float:
    value = table.get(name)
    _check(type(value) in (int, float) and 0 < value <= 1, f"{where}.{name} must be a number above 0 and at "
                                                            f"most 1, not {value!r}")
    return float(value)


def _text(table: dict, name: str, where: str) -> str:
    value = table.get(name)
    _check(isinstance(value, str) and value and '"' not in value and "\\" not in value,
           f"{where}.{name} must be text without quotes or backslashes, not {value!r}")
    return value


def _channels(value, where: str) -> tuple[int, int, int]:
    _check(isinstance(value, list) and len(value) == 3 and all(type(v) is int and 0 <= v <= 255 for v in value),
           f"{where} must be three levels from 0 to 255 (blue, green, red), not {value!r}")
    return tuple(value)


GEOMETRY = {
    "selection": ("top", "height", "left", "width", "item_height", "template_top", "template_bottom",
                  "template_left", "template_right", "bg_color_x", "bg_color_y"),
    "command": ("top", "height", "left", "item_height", "template_top", "template_bottom", "template_left",
                "template_right", "bg_color_x", "bg_color_y"),
    "opponent": ("top", "height", "gap", "item_height", "left", "width", "background_border"),
}


def read(path: pathlib.Path) -> dict:
    """The layout, every value checked."""
    with open(path, "rb") as file:
        source = tomllib.load(file)
    for table in ("screen", "selection", "command", "ally", "opponent", "keys"):
        _check(isinstance(source.get(table), dict), f"no table [{table}]")
    screen = source["screen"]
    layout = {"screen": {"width": _int(screen, "width", "screen"), "height": _int(screen, "height", "screen"),
                         "slots": _int(screen, "slots", "screen")}}
    kinds = screen.get("kinds")
    _check(kinds == ["selection", "command", "opponent"],
           f"screen.kinds must name the recognisers' three screens, not {kinds!r}")
    layout["screen"]["kinds"] = tuple(kinds)
    for kind, names in GEOMETRY.items():
        layout[kind] = {name: _int(source[kind], name, kind) for name in names}
    rows = layout["screen"]["height"]
    for kind in GEOMETRY:
        slot = layout[kind]
        _check(slot["item_height"] >= slot["height"], f"{kind}'s slots overlap (item_height below height)")
        _check(slot["top"] + slot["item_height"] * (layout["screen"]["slots"] - 1) + slot["height"] <= rows,
               f"{kind}'s last slot ends below the screen")
    for kind in ("selection", "command"):
        parts = layout[kind]
        _check(parts["template_top"] < parts["template_bottom"] <= parts["height"]
               and parts["template_left"] < parts["template_right"],
               f"{kind}'s icon region is empty or leaves its slot")
        _check(parts["bg_color_y"] < parts["height"], f"{kind}'s background sample lies below its slot")
    opponent = source["opponent"]
    _check(layout["opponent"]["item_height"] == layout["opponent"]["height"] + layout["opponent"]["gap"],
           "opponent.item_height must be height + gap")

    ally = source["ally"]
    layout["ally"] = {"prefix": _text(ally, "prefix", "ally"), "acceptance": _float(ally, "acceptance", "ally")}
    for tolerance in ("selected_tolerance", "normal_tolerance"):
        bounds = ally.get(tolerance)
        _check(isinstance(bounds, dict) and set(bounds) == {"lower", "upper"},
               f"ally.{tolerance} must give lower and upper")
        layout["ally"][tolerance] = {side: _channels(bounds[side], f"ally.{tolerance}.{side}")
                                     for side in ("lower", "upper")}

    layout["opponent"].update(prefix=_text(opponent, "prefix", "opponent"),
                              background_min=_int(opponent, "background_min", "opponent"),
                              background_max=_int(opponent, "background_max", "opponent"),
                              match_rate_default=_float(opponent, "match_rate_default", "opponent"))
    _check(layout["opponent"]["background_min"] <= layout["opponent"]["background_max"] <= 255,
           "opponent's background bounds must be levels, the lower first")
    ratios = opponent.get("resize_ratios")
    _check(isinstance(ratios, list) and ratios and all(type(r) is float and 0 < r <= 1 for r in ratios),
           f"opponent.resize_ratios must be scale factors above 0, at most 1, not {ratios!r}")
    layout["opponent"]["resize_ratios"] = tuple(ratios)
    categories = opponent.get("categories")
    _check(isinstance(categories, list) and categories and len(set(categories)) == len(categories)
           and all(isinstance(c, str) and re.fullmatch(r"[a-z][a-z-]*", c) for c in categories),
           f"opponent.categories must be distinct lower-case names, not {categories!r}")
    layout["opponent"]["categories"] = tuple(categories)
    special = opponent.get("match_rate_special")
    _check(isinstance(special, dict), "no table [opponent.match_rate_special]")
    layout["opponent"]["match_rate_special"] = {
        _text({"name": name}, "name", "opponent.match_rate_special"):
            _float(special, name, "opponent.match_rate_special") for name in special}

    keys = source["keys"]
    layout["keys"] = {name: _text(keys, name, "keys") for name in ("national_format", "form_format", "extension")}
    for name in ("national_format", "form_format"):
        _check(re.fullmatch(r"0\dd", layout["keys"][name]) is not None,
               f"keys.{name} must be a zero-padded decimal format, as 04d")
    for name in ("name_pattern", "species_id_pattern"):
        pattern = keys.get(name)
        _check(isinstance(pattern, str), f"keys.{name} must be a regular expression")
        try:
            _check(re.compile(pattern).groups >= 2, f"keys.{name} must capture the number and the form")
        except re.error as error:
            raise LayoutError(f"layout.toml: keys.{name} does not compile: {error}") from None
        layout["keys"][name] = pattern
    example = format(50, layout["keys"]["national_format"]) + "-" + format(0, layout["keys"]["form_format"])
    _check(re.fullmatch(layout["keys"]["name_pattern"], example + layout["keys"]["extension"]) is not None,
           "keys.name_pattern refuses the names that the formats write")
    return layout


# ---------------------------------------------------------------------------
# C++

def _cpp_number(value) -> str:
    return repr(value) if isinstance(value, float) else str(value)


def _cpp_text(value: str) -> str:
    return '"' + value + '"'


def cpp(layout: dict) -> str:
    screen, opponent, ally = layout["screen"], layout["opponent"], layout["ally"]
    lines = [HEADER, "#pragma once", "", "#include <array>", "", "namespace tamrio::optera {", "",
             f"constexpr long SCREEN_WIDTH = {screen['width']};",
             f"constexpr long SCREEN_HEIGHT = {screen['height']};",
             f"constexpr long SLOTS = {screen['slots']};", ""]
    for kind in ("selection", "command"):
        lines.append(f"namespace {kind} {{")
        lines += [f"constexpr long {name.upper()} = {value};" for name, value in layout[kind].items()]
        lines += [f"}}  // namespace {kind}", ""]
    tolerance = ("{{" + ", ".join(map(str, ally["selected_tolerance"]["lower"])) + "}, {"
                 + ", ".join(map(str, ally["selected_tolerance"]["upper"])) + "}}")
    normal = ("{{" + ", ".join(map(str, ally["normal_tolerance"]["lower"])) + "}, {"
              + ", ".join(map(str, ally["normal_tolerance"]["upper"])) + "}}")
    lines += [
        "namespace ally {",
        f"constexpr const char PREFIX[] = {_cpp_text(ally['prefix'])};",
        "// A preferred national number's prefix is PREFIX, the number in this",
        "// format of the host, then \"-\".",
        f"constexpr const char NUMBER_FORMAT[] = {_cpp_text(layout['keys']['national_format'])};",
        f"constexpr double ACCEPTANCE = {_cpp_number(ally['acceptance'])};",
        "// Background tolerance per channel (blue, green, red).",
        "struct Tolerance {",
        "    unsigned char lower[3];",
        "    unsigned char upper[3];",
        "};",
        f"constexpr Tolerance SELECTED_TOLERANCE = {tolerance};",
        f"constexpr Tolerance NORMAL_TOLERANCE = {normal};",
        "}  // namespace ally", "",
        "namespace opponent {",
    ]
    lines += [f"constexpr long {name.upper()} = {opponent[name]};"
              for name in GEOMETRY["opponent"] + ("background_min", "background_max")]
    ratios = ", ".join(map(_cpp_number, opponent["resize_ratios"]))
    special = ",\n".join(f"    {{{_cpp_text(name)}, {_cpp_number(rate)}}}"
                         for name, rate in opponent["match_rate_special"].items())
    prefixes = ",\n".join(f"    {_cpp_text(opponent['prefix'] + category + '/')}"
                          for category in opponent["categories"])
    lines += [
        f"constexpr std::array<double, {len(opponent['resize_ratios'])}> RESIZE_RATIOS = {{{ratios}}};",
        f"constexpr double MATCH_RATE_DEFAULT = {_cpp_number(opponent['match_rate_default'])};",
        "struct SpecialRate {",
        "    const char *name;",
        "    double rate;",
        "};",
        f"constexpr std::array<SpecialRate, {len(opponent['match_rate_special'])}> MATCH_RATE_SPECIAL = {{{{",
        special,
        "}};",
        "// The categories' prefixes, in search order.",
        f"constexpr std::array<const char *, {len(opponent['categories'])}> CATEGORIES = {{",
        prefixes,
        "};",
        "}  // namespace opponent", "",
        "}  // namespace tamrio::optera", "",
    ]
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Python

def python(layout: dict) -> str:
    screen, keys = layout["screen"], layout["keys"]
    lines = [PYTHON,
             f"SCREEN_SIZE = ({screen['width']}, {screen['height']})",
             f"SLOTS = {screen['slots']}",
             f"KINDS = {screen['kinds']!r}", ""]
    for kind in ("selection", "command", "opponent"):
        lines += [f"{kind.upper()}_{name.upper()} = {layout[kind][name]}" for name in GEOMETRY[kind]]
        lines.append("")
    ally, opponent = layout["ally"], layout["opponent"]
    lines += [
        f"ALLY_PREFIX = {ally['prefix']!r}",
        f"ALLY_ACCEPTANCE = {ally['acceptance']!r}",
        "# (lower, upper) per channel, blue, green, red.",
        f"ALLY_SELECTED_TOLERANCE = ({ally['selected_tolerance']['lower']!r}, "
        f"{ally['selected_tolerance']['upper']!r})",
        f"ALLY_NORMAL_TOLERANCE = ({ally['normal_tolerance']['lower']!r}, {ally['normal_tolerance']['upper']!r})",
        "",
        f"OPPONENT_PREFIX = {opponent['prefix']!r}",
        f"OPPONENT_BACKGROUND_MIN = {opponent['background_min']}",
        f"OPPONENT_BACKGROUND_MAX = {opponent['background_max']}",
        f"OPPONENT_RESIZE_RATIOS = {opponent['resize_ratios']!r}",
        f"OPPONENT_CATEGORIES = {opponent['categories']!r}",
        f"OPPONENT_MATCH_RATE_DEFAULT = {opponent['match_rate_default']!r}",
        f"OPPONENT_MATCH_RATE_SPECIAL = {opponent['match_rate_special']!r}",
        "",
        f"NATIONAL_FORMAT = {keys['national_format']!r}",
        f"FORM_FORMAT = {keys['form_format']!r}",
        f"EXTENSION = {keys['extension']!r}",
        f"NAME_PATTERN = {keys['name_pattern']!r}",
        f"SPECIES_ID_PATTERN = {keys['species_id_pattern']!r}",
        "",
    ]
    return "\n".join(lines)


def _write(path: pathlib.Path, text: str) -> None:
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def main(argv) -> int:
    if len(argv) != 2:
        print("usage: generate_layout.py LAYOUT_TOML OUT_DIR", file=sys.stderr)
        return 2
    source = pathlib.Path(argv[0])
    try:
        layout = read(source)
    except LayoutError as error:
        print(f"generate_layout: {error}", file=sys.stderr)
        return 1
    except (OSError, tomllib.TOMLDecodeError) as error:
        print(f"generate_layout: {source}: {error}", file=sys.stderr)
        return 1
    out = pathlib.Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    _write(out / "layout.hpp", cpp(layout))
    _write(out / "_layout.py", python(layout))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
