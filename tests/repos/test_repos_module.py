"""The module tamrio.repos: its attributes, export table and initialisation."""

import inspect
import typing

import cv2.typing
import pytest

import tamrio.repos as repos
from bundles import CAPSULES, ORDERED, substitute_resources_code, write_resources_package
from capsules import capsule_name
from import_failures import import_and_statement_failures

STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_host_visible_attributes():
    assert set(vars(repos)) - STANDARD == {"_try_load", "successful", "Iterator", "MatLike",
                                            "__pyx_capi__"}
    assert repos.__doc__ is None
    assert repos.Iterator is typing.Iterator and repos.MatLike is cv2.typing.MatLike
    assert repos.successful is True  # the shipped bundle loads with the default key


def test_export_table():
    table = repos.__pyx_capi__
    assert type(table) is dict
    assert [(key, capsule_name(capsule)) for key, capsule in table.items()] == [
        ("_DAT", b"PyObject *"), ("get", b"PyObject *(PyObject *)"),
        ("iterate", b"PyObject *(PyObject *)")]


def test_try_load_shows_as_an_annotated_function():
    function = repos._try_load
    assert function.__name__ == function.__qualname__ == "_try_load"
    assert function.__module__ == "tamrio.repos" and function.__doc__ is None
    assert function.__annotations__ == {"return": "tuple[dict[str, MatLike], bool]"}
    assert function.__globals__ is vars(repos) and function.__defaults__ is None
    assert repr(function) == "<built-in function _try_load>"
    assert str(inspect.signature(function)) == "() -> 'tuple[dict[str, MatLike], bool]'"
    assert typing.get_type_hints(function) == {
        "return": tuple[dict[str, cv2.typing.MatLike], bool]}


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "_try_load() takes no arguments (1 given)"),
    ((1, 2), {}, "_try_load() takes no arguments (2 given)"),
    ((), {"x": 1}, "_try_load() takes no keyword arguments"),
    ((1,), {"x": 1}, "_try_load() takes no keyword arguments"),
])
def test_try_load_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        repos._try_load(*args, **kwargs)
    assert str(caught.value) == message


def test_one_load_per_process(run_python, tmp_path):
    path = write_resources_package(tmp_path, ORDERED)
    run_python(substitute_resources_code(path) + """
import importlib.resources
loads = []
real_files = importlib.resources.files
importlib.resources.files = lambda anchor: loads.append(anchor) or real_files(anchor)
import tamrio.repos as first
import tamrio.repos as again
assert again is first and loads == ["tamrio.resources"]
del sys.modules["tamrio.repos"]
import tamrio.repos as fresh
assert loads == ["tamrio.resources"] and fresh.successful is True
""" + CAPSULES + f"""
assert list(dat()) == {list(ORDERED)!r}
""")


def test_dat_is_none_until_the_load_returns(run_python, tmp_path):
    # Seen from inside the import's own load, through the export table of the
    # module object that is being initialised.
    path = write_resources_package(tmp_path, ORDERED)
    run_python(substitute_resources_code(path) + """
import gc, importlib.resources, types
import capsules
seen = []
real_files = importlib.resources.files
def files(anchor):
    module, = [m for m in gc.get_objects()
               if isinstance(m, types.ModuleType) and m.__name__ == "tamrio.repos"]
    table = module.__pyx_capi__
    slot = capsules.variable_slot(table["_DAT"])
    get = capsules.c_function(table["get"], capsules.OBJECT, b"PyObject *(PyObject *)")
    iterate = capsules.c_function(table["iterate"], capsules.OBJECT, b"PyObject *(PyObject *)")
    seen.append(slot[0])
    walk = iterate("")
    for call in (lambda: get("a"), lambda: next(walk)):
        try:
            call()
        except AttributeError as error:
            seen.append(str(error))
    return real_files(anchor)
importlib.resources.files = files
import tamrio.repos
assert seen == [None, "'NoneType' object has no attribute 'get'",
                "'NoneType' object has no attribute 'items'"], seen
assert tamrio.repos.successful is True
""")


def test_failed_initialisation_can_be_retried(run_python, tmp_path):
    path = write_resources_package(tmp_path, ORDERED)
    run_python(substitute_resources_code(path) + """
import importlib.resources
real_files = importlib.resources.files
def interrupted(anchor):
    raise KeyboardInterrupt
import cv2.typing
saved = sys.modules["cv2.typing"]
sys.modules["cv2.typing"] = None  # MatLike cannot be imported: the import fails
try:
    import tamrio.repos
except ImportError:
    pass
else:
    raise AssertionError("imported without MatLike")
sys.modules["cv2.typing"] = saved
importlib.resources.files = interrupted  # not an ordinary failure: it fails the import
try:
    import tamrio.repos
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("KeyboardInterrupt was swallowed")
assert "tamrio.repos" not in sys.modules
importlib.resources.files = real_files
""" + CAPSULES + f"""
assert repos.successful is True and list(dat()) == {list(ORDERED)!r}
""")


@pytest.mark.parametrize("setup, statement", [
    ("import typing; del typing.Iterator", "from typing import Iterator"),
    ("import cv2.typing; del cv2.typing.MatLike", "from cv2.typing import MatLike"),
    ("import types; sys.modules['cv2.typing'] = types.ModuleType('cv2.typing')",
     "from cv2.typing import MatLike"),
], ids=["typing", "cv2.typing", "module without a file"])
def test_a_failing_import_fails_as_the_hosts_statement(run_python, setup, statement):
    ours, hosts = import_and_statement_failures(run_python, setup, "tamrio.repos", statement)
    assert ours == hosts
