import pytest

from capsules import DOUBLE, INT, OBJECT, c_function, capsule_name, variable_slot
from tamrio import _testing_scripted_capi as scripted


def test_double_function_answers_the_script_and_passes_its_exception():
    calls = []

    def score(first, second):
        calls.append((first, second))
        if first == "bad":
            raise LookupError("scripted failure")
        return 0.75

    capsule = scripted.double_function(score)
    assert capsule_name(capsule) == b"double (PyObject *, PyObject *)"
    call = c_function(capsule, DOUBLE)
    assert call("a", "b") == 0.75
    assert calls == [("a", "b")]
    with pytest.raises(LookupError, match="scripted failure"):
        call("bad", "b")


@pytest.mark.parametrize("answer, expected", [(True, 1), (False, 0), (-1, -1), (7, 7), ([], 0), ("x", 1)])
def test_int_function_answers_ints_by_value_and_the_rest_by_truth(answer, expected):
    call = c_function(scripted.int_function(lambda sample: answer), INT)
    assert call(None) == expected


def test_object_function_and_variable():
    capsule = scripted.object_function(lambda prefix: [prefix])
    assert capsule_name(capsule) == b"PyObject *(PyObject *)"
    assert c_function(capsule, OBJECT)("p") == ["p"]
    with pytest.raises(ZeroDivisionError):
        c_function(scripted.object_function(lambda a: 1 / 0), OBJECT)(None)

    held = object()
    variable = scripted.variable(held)
    assert capsule_name(variable) == b"PyObject *"
    assert variable_slot(variable)[0] is held


def test_capsule_of_any_name_and_refusals():
    assert capsule_name(scripted.capsule(0x1000, "int (PyObject *, PyObject *)")) == b"int (PyObject *, PyObject *)"
    assert capsule_name(scripted.capsule(0x1000, None)) is None
    with pytest.raises(ValueError):
        scripted.capsule(0, "PyObject *")
    with pytest.raises(TypeError, match="expected a callable"):
        scripted.double_function(3)


def test_an_exhausted_pool_says_so(run_python):
    run_python("""
        from tamrio import _testing_scripted_capi as scripted
        for _ in range(32):
            scripted.int_function(bool)
        try:
            scripted.int_function(bool)
        except RuntimeError as error:
            assert 'trampolines of signature "int (PyObject *)" are taken' in str(error), error
        else:
            raise AssertionError("no error")
        scripted.double_function(max)
    """)


def test_standins_install_scripted_exporters(run_python):
    run_python("""
        import sys
        import capsules, standins, tamrio

        utils = standins.install_utils(match_template=lambda a, b: 0.25,
                                       omit=("_SELECTED_UPPER",),
                                       signatures={"is_selected_color": "long (PyObject *)"})
        assert sys.modules["tamrio.utils"] is utils is tamrio.utils
        assert sorted(utils.__pyx_capi__) == ["_SELECTED_LOWER", "is_selected_color", "match_template"]
        assert capsules.capsule_name(utils.__pyx_capi__["is_selected_color"]) == b"long (PyObject *)"
        score = capsules.c_function(utils.__pyx_capi__["match_template"], capsules.DOUBLE)
        assert score(1, 2) == 0.25

        templates = {"images/a/1": 1, "images/ab/2": 2, "images/b/3": 3}
        repos = standins.install_repos(templates)
        iterate = capsules.c_function(repos.__pyx_capi__["iterate"], capsules.OBJECT)
        assert list(iterate("images/a")) == [("images/a/1", 1), ("images/ab/2", 2)]
        assert list(iterate("")) == list(templates.items())
        dat = capsules.variable_slot(repos.__pyx_capi__["_DAT"])
        assert dat[0] is templates
    """)


@pytest.mark.parametrize("failing", ["match_template", "is_selected_color"])
def test_a_scripted_exception_reaches_the_caller_of_a_bound_entry(run_python, failing):
    run_python(f"""
        import numpy as np
        import standins

        def fail(*args):
            raise LookupError("scripted {failing}")

        scripts = {{"match_template": lambda a, b: 0.1, "is_selected_color": lambda s: 0}}
        scripts[{failing!r}] = fail
        standins.install_utils(**scripts)
        standins.install_repos({{"images/pokemon/ally/0025-00.png": np.zeros((60, 60, 3), np.uint8)}})
        import tamrio.optera as optera
        try:
            optera.recognize_ally_pokemon_for_selection(np.zeros((1080, 1920, 3), np.uint8), 0)
        except LookupError as error:
            assert str(error) == "scripted {failing}", error
        else:
            raise AssertionError("no error")
    """)
