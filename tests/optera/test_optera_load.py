"""The load sequence of tamrio.optera and how it fails, each case in a fresh
interpreter with stand-in exporters (tests/support/standins.py)."""

import json

import pytest

from import_failures import import_and_statement_failures

# Runs the case's set-up, then imports tamrio.optera and prints what came of
# it, and whether anything of the failed module was left registered.
IMPORT = """
import json, sys
import standins
{setup}
try:
    import tamrio.optera
except BaseException as error:
    import tamrio
    print(json.dumps({{"type": type(error).__name__, "message": str(error),
                      "registered": "tamrio.optera" in sys.modules,
                      "attribute": hasattr(tamrio, "optera")}}))
else:
    print(json.dumps({{"type": None}}))
"""


def import_outcome(run_python, setup):
    result = run_python(IMPORT.format(setup=setup))
    return json.loads(result.stdout.splitlines()[-1])


BROKEN_IMPORT = """
def fail(module):
    raise LookupError("tamrio.utils could not start")
standins.intercept_import("tamrio.utils", fail)
sys.modules.pop("tamrio.utils", None)
"""

EXPORTER_FAILURES = [
    ("missing function", "standins.install_utils(omit=['match_template'])",
     "ImportError", "tamrio.utils does not export expected C function match_template"),
    ("function signature", "standins.install_utils(signatures={'match_template': 'float (PyObject *, PyObject *)'})",
     "TypeError", "C function tamrio.utils.match_template has wrong signature "
                  "(expected double (PyObject *, PyObject *), got float (PyObject *, PyObject *))"),
    ("int function signature", "standins.install_utils(signatures={'is_selected_color': 'int (PyObject *, PyObject *)'})",
     "TypeError", "C function tamrio.utils.is_selected_color has wrong signature "
                  "(expected int (PyObject *), got int (PyObject *, PyObject *))"),
    ("missing variable", "standins.install_utils(omit=['_SELECTED_UPPER'])",
     "ImportError", "tamrio.utils does not export expected C variable _SELECTED_UPPER"),
    ("variable signature", "standins.install_utils(signatures={'_SELECTED_LOWER': 'PyObject **'})",
     "TypeError", "C variable tamrio.utils._SELECTED_LOWER has wrong signature "
                  "(expected PyObject *, got PyObject **)"),
    ("no export table", "del standins.install_utils().__pyx_capi__",
     "AttributeError", "module 'tamrio.utils' has no attribute '__pyx_capi__'"),
    ("exporter import raises", BROKEN_IMPORT,
     "LookupError", "tamrio.utils could not start"),
    ("exporter halted", "sys.modules['tamrio.utils'] = None",
     "ModuleNotFoundError", "import of tamrio.utils halted; None in sys.modules"),
    ("floor entry signature",
     "standins.install_utils(match_template_above=lambda a, b, floor: 0.0, "
     "signatures={'match_template_above': 'double (PyObject *, PyObject *)'})",
     "TypeError", "C function tamrio.utils.match_template_above has wrong signature "
                  "(expected double (PyObject *, PyObject *, double), got double (PyObject *, PyObject *))"),
    ("repos missing iterate", "standins.install_utils(); standins.install_repos({}, omit=['iterate'])",
     "ImportError", "tamrio.repos does not export expected C function iterate"),
    ("repos variable signature", "standins.install_utils(); standins.install_repos({}, signatures={'_DAT': 'PyObject'})",
     "TypeError", "C variable tamrio.repos._DAT has wrong signature (expected PyObject *, got PyObject)"),
]


@pytest.mark.parametrize("setup, kind, message",
                         [case[1:] for case in EXPORTER_FAILURES],
                         ids=[case[0] for case in EXPORTER_FAILURES])
def test_exporter_failures_fail_the_import_with_their_texts(run_python, setup, kind, message):
    outcome = import_outcome(run_python, setup)
    assert outcome == {"type": kind, "message": message, "registered": False, "attribute": False}


ENTRIES = [("repos", "_DAT", "variable"), ("utils", "_SELECTED_LOWER", "variable"),
           ("utils", "_SELECTED_UPPER", "variable"), ("repos", "iterate", "function"),
           ("utils", "is_selected_color", "function"), ("utils", "match_template", "function")]


@pytest.mark.parametrize("at", range(len(ENTRIES)), ids=[name for _, name, _ in ENTRIES])
def test_entries_are_bound_in_order(run_python, at):
    # Every entry from this one on is missing: the first of them is reported.
    missing = [name for _, name, _ in ENTRIES[at:]]
    outcome = import_outcome(run_python, f"""
        standins.install_repos({{}}, omit={missing!r})
        standins.install_utils(omit={missing!r})
    """.replace("\n        ", "\n"))
    exporter, name, kind = ENTRIES[at]
    assert outcome["message"] == f"tamrio.{exporter} does not export expected C {kind} {name}"


@pytest.mark.parametrize("floored", [False, True], ids=["without the floor entry", "with it"])
def test_the_floor_entry_is_bound_only_where_exported(run_python, floored):
    # Bound after the six, so a stand-in without it still loads and is
    # called through match_template alone.
    outcome = run_python(f"""
        import numpy as np, standins
        calls = []
        standins.install_utils(match_template=lambda a, b: calls.append("exact") or 0.3,
                               match_template_above=(lambda a, b, floor: calls.append(floor) or 0.3)
                               if {floored} else None)
        standins.install_repos({{"images/pokemon/ally/0001-00": np.zeros((4, 4, 3), np.uint8)}})
        import tamrio.optera as optera
        image = np.zeros((1080, 1920, 3), np.uint8)
        print(optera.recognize_ally_pokemon_for_selection(image, 0), calls)
    """.replace("\n        ", "\n"))
    assert outcome.stdout.split("\n")[-2] == ("(1, 0) [0.0]" if floored else "(1, 0) ['exact']")


# Each breaks one import of the module body; the host's own statement, run
# after the failed load, must fail the same way.
BODY_FAILURES = [
    ("halted module", "import tamrio.repos; sys.modules['itertools'] = None", "import itertools"),
    ("halted submodule", "import tamrio.repos, cv2; sys.modules['cv2.typing'] = None",
     "from cv2.typing import MatLike, Point3i"),
    ("halted numpy", "import cv2; sys.modules['numpy'] = None", "import numpy as np"),
    ("missing name", "import tamrio.repos, typing; del typing.TypeAlias",
     "from typing import Callable, Iterable, Iterator, Optional, TypeAlias"),
    ("missing name in a package", "import tamrio.repos, cv2.typing; del cv2.typing.Point3i",
     "from cv2.typing import MatLike, Point3i"),
    ("module without a file", "import tamrio.repos, types, cv2; sys.modules['cv2.typing'] = types.ModuleType('cv2.typing')",
     "from cv2.typing import MatLike, Point3i"),
]


@pytest.mark.parametrize("setup, statement", [case[1:] for case in BODY_FAILURES],
                         ids=[case[0] for case in BODY_FAILURES])
def test_a_failing_body_import_fails_the_load_with_the_hosts_error(run_python, setup, statement):
    ours, hosts = import_and_statement_failures(
        run_python, f"import standins; standins.install_utils(); {setup}", "tamrio.optera",
        statement)
    assert ours == hosts


def test_modules_import_in_a_fresh_interpreter(run_python):
    run_python("import tamrio.repos, tamrio.utils, tamrio.optera")


def test_the_module_is_registered_and_publishes_before_it_binds(run_python):
    run_python("""
        import sys
        import capsules, standins

        seen = {}

        def watch(module):
            loading = sys.modules["tamrio.optera"]
            seen["name"] = loading.__name__
            seen["published"] = {name: capsules.read_variable(capsule)
                                 for name, capsule in loading.__pyx_capi__.items()}
            seen["functions"] = hasattr(loading, "recognize_opponent_pokemon")
            sys.meta_path.remove(watching)
            stand_in = standins.install_utils()
            module.__pyx_capi__ = stand_in.__pyx_capi__

        watching = standins.intercept_import("tamrio.utils", watch)
        import tamrio.optera
        assert seen == {"name": "tamrio.optera", "functions": False,
                        "published": {"_BACKGROUND_MIN": None, "_BACKGROUND_MAX": None}}, seen
        assert sys.modules["tamrio.optera"] is tamrio.optera
    """)


def test_an_existing_registry_entry_is_left_alone(run_python):
    run_python("""
        import importlib.util, sys
        import standins
        found = importlib.util.find_spec("tamrio.optera")
        placeholder = object()
        sys.modules["tamrio.optera"] = placeholder
        standins.install_utils(omit=["match_template"])
        try:
            importlib.util.module_from_spec(found)
        except ImportError:
            pass
        assert sys.modules["tamrio.optera"] is placeholder
        # A load that succeeds is registered by the host itself, in place of
        # whatever stood there.
        standins.install_utils()
        module = importlib.util.module_from_spec(found)
        assert module.__name__ == "tamrio.optera"
        assert sys.modules["tamrio.optera"] is module
    """)


@pytest.mark.parametrize("break_it, mend_it", [
    ("standins.install_utils(omit=['match_template'])", "standins.install_utils()"),
    ("import tamrio.repos, cv2; typing_module = sys.modules['cv2.typing']; sys.modules['cv2.typing'] = None",
     "sys.modules['cv2.typing'] = typing_module"),
    # Fails once the ally functions exist, at the first array made with no
    # dtype (the lower bound): the dropped module's cycles must go cleanly.
    ("import tamrio.repos, numpy; array = numpy.array; "
     "numpy.array = lambda *args, **kwargs: array(*args, **kwargs) if kwargs "
     "else (_ for _ in ()).throw(LookupError('no arrays today'))",
     "numpy.array = array"),
], ids=["binding", "body import", "bounds"])
def test_a_failed_load_retried_after_mending_yields_a_working_module(run_python, break_it, mend_it):
    run_python(f"""
        import sys
        import numpy as np
        import capsules, standins
        standins.install_utils()
        {break_it}
        try:
            import tamrio.optera
        except (ImportError, LookupError):
            pass
        else:
            raise AssertionError("the broken load succeeded")
        assert "tamrio.optera" not in sys.modules
        import gc
        gc.collect()

        {mend_it}
        import tamrio.optera as optera
        assert sys.modules["tamrio.optera"] is optera

        def read(name):
            return capsules.read_variable(optera.__pyx_capi__[name])
        assert read("_BACKGROUND_MIN").tolist() == [208] * 3
        assert read("_BACKGROUND_MAX").tolist() == [240] * 3

        image = np.zeros((1080, 1920, 3), np.uint8)
        try:
            optera.recognize_opponent_pokemon(image, True)
        except TypeError as error:
            assert str(error) == "Argument 'index' has incorrect type (expected int, got bool)"
        per_slot, slots = optera.recognize_ally_team_for_selection(image, lambda *args: args)
        assert per_slot.func is optera.recognize_ally_pokemon_for_selection and slots == range(6)
        assert type(optera.recognize_ally_team_for_selection(image)) is map
        assert optera.recognize_opponent_pokemon.__globals__ is vars(optera)
    """)


def test_a_failing_subscript_of_map_func_fails_the_load_and_a_retry_succeeds(run_python):
    # Each typing name in turn answers LookupError at one of its subscripts;
    # the last load, with typing mended, must succeed.
    run_python("""
        import sys, typing
        import standins
        standins.install_utils()
        standins.install_repos({})

        class Failing:
            def __init__(self, real, failing_call):
                self.real, self.calls, self.failing_call = real, 0, failing_call

            def __getitem__(self, key):
                self.calls += 1
                if self.calls == self.failing_call:
                    raise LookupError(f"subscript {self.calls}")
                return self.real[key]

        for name, failing_call in [("Optional", 1), ("Callable", 1), ("Iterable", 1),
                                   ("Iterator", 1), ("Callable", 2)]:
            real = getattr(typing, name)
            setattr(typing, name, Failing(real, failing_call))
            try:
                import tamrio.optera
            except LookupError as error:
                assert str(error) == f"subscript {failing_call}", (name, error)
            else:
                raise AssertionError(f"loaded with {name} failing")
            finally:
                setattr(typing, name, real)
            assert "tamrio.optera" not in sys.modules

        import tamrio.optera as optera
        from typing import Callable, Iterable, Iterator, Optional
        assert optera.MapFunc == Callable[[Callable[[int], Optional[tuple[int, int]]],
                                           Iterable[int]], Iterator[Optional[tuple[int, int]]]]
    """)


def test_every_failing_allocation_of_a_load_fails_it_cleanly(run_python):
    pytest.importorskip("_testcapi")
    run_python("""
        import ctypes, importlib.util, sys
        import _testcapi
        import numpy as np
        import capsules, standins
        standins.install_utils()
        standins.install_repos({})

        # PyInit_optera called as the import system calls it, so that every
        # call runs a whole load: an import would answer the first module.
        found = importlib.util.find_spec("tamrio.optera")
        init = ctypes.PYFUNCTYPE(ctypes.py_object)(("PyInit_optera", ctypes.PyDLL(found.origin)))
        # One load first fills the caches of what the load calls (typing's
        # above all), so that the sweep fails the load's own allocations.
        init()
        del sys.modules["tamrio.optera"]

        failures = clean = at = 0
        while clean < 100:
            _testcapi.set_nomemory(at, at + 1)  # only the allocation numbered at
            try:
                module = init()
            except MemoryError:
                module = None
            finally:
                _testcapi.remove_mem_hooks()
            if module is None:
                assert "tamrio.optera" not in sys.modules, at
                failures, clean = failures + 1, 0
            else:
                del sys.modules["tamrio.optera"], module
                clean += 1
            at += 1
        assert failures > 100, failures

        module = init()
        assert capsules.read_variable(module.__pyx_capi__["_BACKGROUND_MAX"]).tolist() == [240] * 3
        image = np.zeros((1080, 1920, 3), np.uint8)
        per_slot, slots = module.recognize_opponent_team(image, lambda *args: args)
        assert per_slot.func is module.recognize_opponent_pokemon and slots == range(6)
    """)
