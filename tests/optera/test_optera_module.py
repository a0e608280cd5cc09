"""What the host sees of tamrio.optera: its namespace, its function objects,
the C-level variables it publishes, and its stub."""

import ast
import inspect
import os
import pickle
import sys
import typing
from typing import Callable, Iterable, Iterator, Optional

import cv2
import cv2.typing
import numpy as np
import pytest

from capsules import capsule_name, read_variable
from checkout import ROOT

optera = pytest.importorskip("tamrio.optera")

PUBLIC = {
    "recognize_ally_pokemon_for_selection": (
        {"image": "MatLike", "index": "int", "return": "Optional[tuple[int, int]]"}, None),
    "recognize_ally_team_for_selection": (
        {"image": "MatLike", "map_func": "Optional[MapFunc]",
         "return": "Iterator[Optional[tuple[int, int]]]"}, (None,)),
    "recognize_ally_pokemon_for_command": (
        {"image": "MatLike", "index": "int", "preferred_ids": "Optional[Iterable[int]]",
         "return": "Optional[tuple[int, int]]"}, (None,)),
    "recognize_opponent_pokemon": (
        {"image": "MatLike", "index": "int", "return": "Optional[tuple[int, int]]"}, None),
    "recognize_opponent_team": (
        {"image": "MatLike", "map_func": "Optional[MapFunc]",
         "return": "Iterator[Optional[tuple[int, int]]]"}, (None,)),
}

IMPORTED = {
    "functools": lambda: sys.modules["functools"],
    "itertools": lambda: sys.modules["itertools"],
    "os": lambda: os,
    "Callable": lambda: typing.Callable,
    "Iterable": lambda: typing.Iterable,
    "Iterator": lambda: typing.Iterator,
    "Optional": lambda: typing.Optional,
    "TypeAlias": lambda: typing.TypeAlias,
    "cv2": lambda: cv2,
    "np": lambda: np,
    "MatLike": lambda: cv2.typing.MatLike,
    "Point3i": lambda: cv2.typing.Point3i,
}


def test_the_namespace_holds_exactly_the_public_names_and_the_imports():
    names = {name for name in vars(optera) if not name.startswith("__")}
    assert names == set(PUBLIC) | set(IMPORTED) | {"MapFunc"}
    for name, expected in IMPORTED.items():
        assert getattr(optera, name) is expected(), name
    assert optera.__name__ == "tamrio.optera"
    assert optera.__doc__ is None
    assert optera.__spec__.name == "tamrio.optera"
    assert sys.modules["tamrio.optera"] is optera
    import tamrio
    assert tamrio.optera is optera


@pytest.mark.parametrize("name", ["_BACKGROUND_MIN", "_BACKGROUND_MAX", "_DAT", "_SELECTED_LOWER",
                                  "_SELECTED_UPPER", "iterate", "is_selected_color",
                                  "match_template", "map", "range", "max", "partial"])
def test_bound_and_published_entries_are_no_attributes(name):
    assert not hasattr(optera, name)


def test_map_func_is_the_typing_alias():
    assert optera.MapFunc == Callable[[Callable[[int], Optional[tuple[int, int]]], Iterable[int]],
                                      Iterator[Optional[tuple[int, int]]]]


def test_a_repeated_import_yields_the_same_module():
    import importlib
    assert importlib.import_module("tamrio.optera") is optera


# --- Function objects ---------------------------------------------------------

@pytest.mark.parametrize("name", PUBLIC)
def test_function_attributes(name):
    function = getattr(optera, name)
    annotations, defaults = PUBLIC[name]
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == "tamrio.optera"
    assert function.__globals__ is vars(optera)
    assert function.__doc__ is None
    assert function.__defaults__ == defaults
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert repr(function) == f"<function {name}>"


@pytest.mark.parametrize("name", PUBLIC)
def test_inspect_signature_gives_the_real_parameters(name):
    function = getattr(optera, name)
    annotations, defaults = PUBLIC[name]
    signature = inspect.signature(function)
    parameters = list(signature.parameters.values())
    assert [p.name for p in parameters] == list(annotations)[:-1]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert [p.annotation for p in parameters] == list(annotations.values())[:-1]
    assert signature.return_annotation == annotations["return"]
    optional = [p.default for p in parameters if p.default is not inspect.Parameter.empty]
    assert tuple(optional) == (defaults or ())
    assert inspect.signature(function) is signature
    # The annotation texts resolve in the module's own namespace.
    hints = typing.get_type_hints(function)
    assert hints["image"] == cv2.typing.MatLike


def test_functions_are_no_methods_and_cannot_be_made_by_the_host():
    class Holder:
        recognize = optera.recognize_opponent_pokemon

    assert Holder().recognize is optera.recognize_opponent_pokemon
    assert Holder.__dict__["recognize"] is optera.recognize_opponent_pokemon
    with pytest.raises(TypeError):
        type(optera.recognize_opponent_pokemon)()
    with pytest.raises(AttributeError):
        optera.recognize_opponent_pokemon.__name__ = "other"


@pytest.mark.parametrize("name", PUBLIC)
def test_functions_pickle_by_reference(name):
    function = getattr(optera, name)
    assert pickle.loads(pickle.dumps(function)) is function


def test_calls_leak_no_references():
    image = np.zeros((4, 4, 3), np.uint8)
    marker = object()
    before = sys.getrefcount(image), sys.getrefcount(marker)
    for _ in range(200):
        with pytest.raises(TypeError):
            optera.recognize_opponent_pokemon(image, True)
        with pytest.raises(TypeError):
            optera.recognize_ally_pokemon_for_command(image, 0, marker, extra=1)
        optera.recognize_ally_team_for_selection(image, lambda f, r: marker)
        optera.recognize_ally_team_for_selection(image=image, map_func=None)
    assert (sys.getrefcount(image), sys.getrefcount(marker)) == before


# --- Published C-level variables ---------------------------------------------

@pytest.mark.parametrize("name, value", [("_BACKGROUND_MIN", 208), ("_BACKGROUND_MAX", 240)])
def test_published_background_bounds(name, value):
    table = optera.__pyx_capi__
    assert list(table) == ["_BACKGROUND_MIN", "_BACKGROUND_MAX"]
    capsule = table[name]
    assert capsule_name(capsule) == b"PyObject *"
    array = read_variable(capsule)
    assert isinstance(array, np.ndarray)
    assert array.tolist() == [value] * 3
    assert array.dtype == np.array([value]).dtype  # numpy's default integer, not 8-bit
    assert read_variable(capsule) is array


# --- The stub -----------------------------------------------------------------

STUB = ROOT / "python" / "tamrio" / "optera.pyi"


def test_the_stub_declares_the_public_api_with_the_same_annotations():
    tree = ast.parse(STUB.read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert set(functions) == set(PUBLIC)
    for name, node in functions.items():
        annotations, defaults = PUBLIC[name]
        parameters = node.args.args
        assert {p.arg: ast.unparse(p.annotation) for p in parameters} | {
            "return": ast.unparse(node.returns)} == annotations
        assert not node.args.posonlyargs and not node.args.kwonlyargs
        assert tuple(ast.literal_eval(d) for d in node.args.defaults) == (defaults or ())
    aliases = [node for node in tree.body if isinstance(node, ast.AnnAssign)]
    assert [ast.unparse(node.target) for node in aliases] == ["MapFunc"]
    assert ast.unparse(aliases[0].annotation) == "TypeAlias"
    namespace = {name: getattr(typing, name)
                 for name in ("Callable", "Iterable", "Iterator", "Optional")}
    assert eval(ast.unparse(aliases[0].value), namespace) == optera.MapFunc
    assert (STUB.parent / "py.typed").exists()
