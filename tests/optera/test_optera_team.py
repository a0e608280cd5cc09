"""The whole-team convention: map_(partial(<single-slot function>, image), range(...))."""

import builtins
import functools

import numpy as np
import pytest

optera = pytest.importorskip("tamrio.optera")

# Black everywhere: no opponent slot shows the empty panel's colour, so the
# opponent team keeps all six slots.
IMAGE = np.zeros((1080, 1920, 3), np.uint8)

TEAMS = [
    ("recognize_ally_team_for_selection", "recognize_ally_pokemon_for_selection"),
    ("recognize_opponent_team", "recognize_opponent_pokemon"),
]


@pytest.fixture(params=TEAMS, ids=[team for team, _ in TEAMS])
def team(request, monkeypatch):
    """(team function, single-slot name, calls, recorder): the module's single-slot function is replaced
    by a recorder, which the team function must find by name at its call."""
    team_name, single_name = request.param
    calls = []

    def recorder(image, index):
        calls.append((image, index))
        return ("slot", index)

    monkeypatch.setattr(optera, single_name, recorder)
    return getattr(optera, team_name), single_name, calls, recorder


@pytest.mark.parametrize("map_func", ["omitted", None, False, 0, [], "", ()])
def test_a_false_map_func_selects_the_lazy_builtin_map(team, map_func):
    function, _, calls, _ = team
    result = function(IMAGE) if map_func == "omitted" else function(IMAGE, map_func)
    assert type(result) is builtins.map
    assert calls == []
    assert next(result) == ("slot", 0)
    assert len(calls) == 1 and calls[0][0] is IMAGE
    assert list(result) == [("slot", i) for i in range(1, 6)]
    assert [index for _, index in calls] == list(range(6))


def test_a_true_map_func_gets_the_partial_and_the_range_and_its_answer_is_returned(team):
    function, _, calls, recorder = team
    seen = []
    answer = object()

    def map_func(*args, **kwargs):
        seen.append((args, kwargs))
        return answer

    assert function(IMAGE, map_func) is answer
    assert function(image=IMAGE, map_func=map_func) is answer
    for args, kwargs in seen:
        assert kwargs == {}
        per_slot, slots = args
        assert type(per_slot) is functools.partial
        assert per_slot.func is recorder
        assert per_slot.args == (IMAGE,) and per_slot.args[0] is IMAGE
        assert per_slot.keywords == {}
        assert slots == range(6) and type(slots) is range
    assert calls == []


def test_the_single_slot_function_is_looked_up_at_each_call(team, monkeypatch):
    function, single_name, _, recorder = team
    assert function(IMAGE, lambda f, r: f.func) is recorder
    monkeypatch.setattr(optera, single_name, len)
    assert function(IMAGE, lambda f, r: f.func) is len
    monkeypatch.delattr(optera, single_name)
    with pytest.raises(NameError) as caught:
        function(IMAGE, lambda f, r: None)
    assert str(caught.value) == f"name '{single_name}' is not defined"


@pytest.mark.parametrize("team_name, single_name", TEAMS)
def test_a_map_func_handing_other_than_ints_fails_each_call(team_name, single_name):
    errors = []

    def map_func(per_slot, slots):
        for index in slots:
            try:
                per_slot(float(index))
            except TypeError as error:
                errors.append(str(error))
        return "done"

    assert getattr(optera, team_name)(IMAGE, map_func) == "done"
    assert errors == ["Argument 'index' has incorrect type (expected int, got float)"] * 6


def test_map_func_truth_errors_propagate(team):
    function, _, calls, _ = team

    class Untestable:
        def __bool__(self):
            raise LookupError("no truth value")

    with pytest.raises(LookupError, match="no truth value"):
        function(IMAGE, Untestable())
    assert calls == []


def test_a_true_map_func_that_cannot_be_called_fails_with_the_hosts_error(team):
    function, _, _, _ = team
    with pytest.raises(TypeError, match="'int' object is not callable"):
        function(IMAGE, 1)
