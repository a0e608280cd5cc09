"""The calling contract every public recogniser shares: how arguments bind
and which texts the refusals carry, before any recognition work."""

import ctypes
import re

import numpy as np
import pytest

optera = pytest.importorskip("tamrio.optera")

IMAGE = np.zeros((1080, 1920, 3), np.uint8)
# For calls the binder lets through: the bodies then fail at once, at their
# first cut, rather than recognise a whole screen.
UNCUT = None

SELECTION = "recognize_ally_pokemon_for_selection"
ALLY_TEAM = "recognize_ally_team_for_selection"
COMMAND = "recognize_ally_pokemon_for_command"
OPPONENT = "recognize_opponent_pokemon"
OPPONENT_TEAM = "recognize_opponent_team"
INDEXED = [SELECTION, COMMAND, OPPONENT]


class Int(int):
    pass


def count(name, bound, number, given):
    return (f"{name}() takes {bound} {number} positional argument{'' if number == 1 else 's'}"
            f" ({given} given)")


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def incorrect(type_name):
    return f"Argument 'index' has incorrect type (expected int, got {type_name})"


# The binder's own refusals: a call that raises none of them got past it.
BINDER_TEXTS = re.compile(
    r".*\(\) takes (exactly|at least|at most) \d+ positional arguments? \(\d+ given\)"
    r"|.*\(\) got multiple values for keyword argument '.*'"
    r"|.*\(\) keywords must be strings"
    r"|.*\(\) got an unexpected keyword argument '.*'"
    r"|Argument 'index' has incorrect type \(expected int, got .*\)")

REFUSED = [
    # too few, by position and with a required parameter missing from the keywords
    (SELECTION, (), {}, count(SELECTION, "exactly", 2, 0)),
    (SELECTION, (IMAGE,), {}, count(SELECTION, "exactly", 2, 1)),
    (SELECTION, (), {"image": IMAGE}, count(SELECTION, "exactly", 2, 1)),
    (SELECTION, (), {"index": 0}, count(SELECTION, "exactly", 2, 0)),
    (OPPONENT, (IMAGE,), {}, count(OPPONENT, "exactly", 2, 1)),
    (OPPONENT, (), {"image": IMAGE}, count(OPPONENT, "exactly", 2, 1)),
    (ALLY_TEAM, (), {}, count(ALLY_TEAM, "at least", 1, 0)),
    (ALLY_TEAM, (), {"map_func": None}, count(ALLY_TEAM, "at least", 1, 0)),
    (OPPONENT_TEAM, (), {}, count(OPPONENT_TEAM, "at least", 1, 0)),
    (COMMAND, (IMAGE,), {}, count(COMMAND, "at least", 2, 1)),
    (COMMAND, (), {}, count(COMMAND, "at least", 2, 0)),
    (COMMAND, (), {"image": IMAGE, "preferred_ids": None}, count(COMMAND, "at least", 2, 1)),
    (COMMAND, (), {"index": 0, "preferred_ids": None}, count(COMMAND, "at least", 2, 0)),
    # too many
    (SELECTION, (IMAGE, 0, None), {}, count(SELECTION, "exactly", 2, 3)),
    (OPPONENT, (IMAGE, 0, None, None), {}, count(OPPONENT, "exactly", 2, 4)),
    (ALLY_TEAM, (IMAGE, None, None), {}, count(ALLY_TEAM, "at most", 2, 3)),
    (OPPONENT_TEAM, (IMAGE, None, None), {}, count(OPPONENT_TEAM, "at most", 2, 3)),
    (COMMAND, (IMAGE, 0, None, None), {}, count(COMMAND, "at most", 3, 4)),
    # a keyword naming a parameter filled by position
    (OPPONENT, (IMAGE, 2), {"index": 2}, multiple(OPPONENT, "index")),
    (SELECTION, (IMAGE,), {"image": IMAGE}, multiple(SELECTION, "image")),
    (COMMAND, (IMAGE, 0, None), {"preferred_ids": None}, multiple(COMMAND, "preferred_ids")),
    (ALLY_TEAM, (IMAGE, None), {"map_func": None}, multiple(ALLY_TEAM, "map_func")),
    # a keyword naming no parameter; names are case-sensitive
    (SELECTION, (IMAGE, 0), {"slot": 0}, unexpected(SELECTION, "slot")),
    (OPPONENT_TEAM, (IMAGE,), {"Map_func": None}, unexpected(OPPONENT_TEAM, "Map_func")),
    (COMMAND, (IMAGE, 0), {"preferred_id": None}, unexpected(COMMAND, "preferred_id")),
    # keyword errors come before count errors
    (SELECTION, (IMAGE,), {"slot": 0}, unexpected(SELECTION, "slot")),
    (ALLY_TEAM, (IMAGE, None, None), {"map_func": None}, multiple(ALLY_TEAM, "map_func")),
    # index must be exactly an int
    *[(name, (IMAGE, value), {}, incorrect(type_name))
      for name in INDEXED
      for value, type_name in [(True, "bool"), (False, "bool"), (1.0, "float"), (None, "NoneType"),
                               (Int(1), "Int"), (np.int64(1), "numpy.int64"), ("1", "str")]],
    (COMMAND, (IMAGE,), {"index": True}, incorrect("bool")),
    (OPPONENT, (), {"image": IMAGE, "index": 2.0}, incorrect("float")),
    # count errors come before the type check
    (SELECTION, (IMAGE, True, None), {}, count(SELECTION, "exactly", 2, 3)),
]

# Every path into the function: the host's own call, and the type's tp_call
# slot (PyVectorcall_Call), which turns a keyword dict into keyword names.
CALLERS = {
    "call": lambda function, args, kwargs: function(*args, **kwargs),
    "tp_call": lambda function, args, kwargs: type(function).__call__(function, *args, **kwargs),
}


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("name, args, kwargs, message", REFUSED)
def test_refused_calls_raise_the_exact_text(caller, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        CALLERS[caller](getattr(optera, name), args, kwargs)
    assert str(caught.value) == message


def vectorcall(function, args, kwnames):
    """PyObject_Vectorcall as a C caller makes it, kwnames as given."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    array = (ctypes.py_object * max(len(args), 1))(*args)
    positional = len(args) - (len(kwnames) if kwnames is not None else 0)
    return call(function, ctypes.cast(array, ctypes.c_void_p), positional,
                None if kwnames is None else id(kwnames))


@pytest.mark.parametrize("name", [SELECTION, ALLY_TEAM, COMMAND, OPPONENT, OPPONENT_TEAM])
def test_a_keyword_that_is_not_text(name):
    function = getattr(optera, name)
    # Only a C caller can hand over such keyword names; the host refuses them
    # itself, with its own text, before the function is reached.
    with pytest.raises(TypeError) as caught:
        vectorcall(function, (IMAGE, 0), (1,))
    assert str(caught.value) == f"{name}() keywords must be strings"
    with pytest.raises(TypeError, match=r"^keywords must be strings$"):
        function(IMAGE, **{1: 2})


def test_keywords_named_twice_by_a_c_caller():
    kwnames = ("image", "image")
    with pytest.raises(TypeError) as caught:
        vectorcall(optera.recognize_opponent_team, (IMAGE, IMAGE), kwnames)
    assert str(caught.value) == multiple(OPPONENT_TEAM, "image")


def passes_binder(call):
    """Runs call; true unless the binder refused it. The recogniser bodies
    may answer or fail as they like after the binder let a call through."""
    try:
        call()
    except Exception as error:
        if isinstance(error, TypeError) and BINDER_TEXTS.fullmatch(str(error)):
            raise
    return True


INDEX = "index"


class Text(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


@pytest.mark.parametrize("index", [0, 5, -1, 2**100, -(2**100), 2**63, -(2**63) - 1])
@pytest.mark.parametrize("name", INDEXED)
def test_any_int_index_passes(name, index):
    function = getattr(optera, name)
    assert passes_binder(lambda: function(UNCUT, index))
    assert passes_binder(lambda: function(image=UNCUT, index=index))


@pytest.mark.parametrize("keyword", [
    "".join(["ind", "ex"]),  # equal text, not the same object
    Text("index"),           # equal text, whatever the subclass's __eq__ says
])
def test_keywords_match_by_equal_text(keyword):
    assert keyword is not INDEX
    for name in INDEXED:
        assert passes_binder(lambda: getattr(optera, name)(UNCUT, **{keyword: 1}))
    assert passes_binder(lambda: vectorcall(optera.recognize_opponent_pokemon, (UNCUT, 1), (keyword,)))


@pytest.mark.parametrize("call", [
    lambda: optera.recognize_ally_pokemon_for_command(UNCUT, 0, [25]),
    lambda: optera.recognize_ally_pokemon_for_command(UNCUT, index=0, preferred_ids=None),
    lambda: optera.recognize_ally_pokemon_for_command(preferred_ids=(1,), index=0, image=UNCUT),
    lambda: optera.recognize_ally_pokemon_for_command(UNCUT, 0, preferred_ids="not checked"),
    lambda: optera.recognize_ally_team_for_selection(image=UNCUT),
    lambda: optera.recognize_opponent_team(UNCUT, map_func=list),
    lambda: optera.recognize_opponent_pokemon("image is not checked", 0),
])
def test_accepted_shapes(call):
    assert passes_binder(call)
