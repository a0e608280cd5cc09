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
    # The module made as the import system makes it, then loaded: neither a
    # load that fails nor one that succeeds touches the registry, whose entry
    # is the import system's to make.
    run_python("""
        import importlib.util, sys
        import standins
        found = importlib.util.find_spec("tamrio.optera")
        placeholder = object()
        sys.modules["tamrio.optera"] = placeholder
        standins.install_utils(omit=["match_template"])
        module = importlib.util.module_from_spec(found)
        try:
            found.loader.exec_module(module)
        except ImportError:
            pass
        else:
            raise AssertionError("loaded without match_template")
        assert sys.modules["tamrio.optera"] is placeholder
        standins.install_utils()
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        assert module.__name__ == "tamrio.optera"
        assert module.recognize_opponent_pokemon.__globals__ is vars(module)
        assert sys.modules["tamrio.optera"] is placeholder
        # The import statement registers the module it loads.
        del sys.modules["tamrio.optera"]
        import tamrio.optera
        assert sys.modules["tamrio.optera"] is tamrio.optera
    """)


def test_the_load_runs_once_per_process(run_python):
    run_python("""
        import importlib.util, sys
        import capsules, standins
        utils = standins.install_utils()
        found = importlib.util.find_spec("tamrio.optera")
        refused = []

        # A module made and run by hand while the import's load binds:
        # refused, and the import's own load goes on.
        def load_again(module):
            sys.meta_path.remove(watching)
            module.__pyx_capi__ = utils.__pyx_capi__
            inner = importlib.util.module_from_spec(found)
            try:
                found.loader.exec_module(inner)
            except ImportError as error:
                refused.append(str(error))

        watching = standins.intercept_import("tamrio.utils", load_again)
        sys.modules.pop("tamrio.utils")
        import tamrio.optera as first
        assert refused == ["tamrio.optera is already being loaded"], refused

        # Imported again once its entry is gone, the module is a new object
        # that offers the loaded one's functions and export table: nothing is
        # bound again (an entry gone from tamrio.utils would fail a load).
        del utils.__pyx_capi__["match_template"]
        del sys.modules["tamrio.optera"]
        import tamrio.optera as again
        assert again is not first and sys.modules["tamrio.optera"] is again
        assert again.__spec__ is not first.__spec__
        for name in ["recognize_opponent_pokemon", "recognize_ally_team_for_selection",
                     "MapFunc", "np", "__pyx_capi__"]:
            assert getattr(again, name) is getattr(first, name), name
        assert again.recognize_opponent_pokemon.__globals__ is vars(first)
        assert capsules.read_variable(again.__pyx_capi__["_BACKGROUND_MIN"]).tolist() == [208] * 3
    """)


def test_subinterpreters_are_refused(run_python):
    # The load's state is the process's: the main interpreter alone loads it,
    # whatever GIL a subinterpreter has.
    run_python("""
        import _interpreters
        for gil in ("own", "shared"):
            config = _interpreters.new_config("isolated")
            config.gil = gil
            interpreter = _interpreters.create(config)
            for name in ("tamrio.optera", "tamrio._inspect"):
                failure = _interpreters.run_string(interpreter, f"import {name}")
                assert failure.type.__name__ == "ImportError", (gil, name, failure)
                assert failure.msg == f"module {name} does not support loading in subinterpreters"
            _interpreters.destroy(interpreter)
        import tamrio.optera, tamrio._inspect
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
        import _imp, importlib.util, re, sys
        import _testcapi
        import numpy as np
        import capsules, standins
        standins.install_utils()
        standins.install_repos({})

        # The module made and run as the import system makes and runs an
        # extension module, so that every attempt runs a whole load until one
        # succeeds: an import would answer the first module.
        found = importlib.util.find_spec("tamrio.optera")

        def load():
            module = _imp.create_dynamic(found)
            _imp.exec_dynamic(module)
            return module

        # One load first fills the caches of what the load calls (typing's
        # above all), failing at its last arrays so that the sweep still
        # finds the process not loaded.
        array = np.array
        np.array = lambda *args, **kwargs: array(*args, **kwargs) if kwargs else 1 / 0
        try:
            load()
        except ZeroDivisionError:
            pass
        np.array = array

        # The host (3.13) can lose the MemoryError of an allocation that fails
        # in a module's __getattr__ (typing's, asked for __path__ by the body's
        # `from typing import`): a failed load all the same.
        hosts = re.compile(r"<function __getattr__ at 0x[0-9a-f]+> returned NULL without "
                           r"setting an exception")

        def sweep():
            failures = clean = at = 0
            first = None
            while clean < 100:
                _testcapi.set_nomemory(at, at + 1)  # only the allocation numbered at
                try:
                    module = load()
                except MemoryError:
                    module = None
                except SystemError as error:
                    _testcapi.remove_mem_hooks()
                    assert hosts.fullmatch(str(error)), error
                    module = None
                finally:
                    _testcapi.remove_mem_hooks()
                assert "tamrio.optera" not in sys.modules, at
                if module is None:
                    failures, clean = failures + 1, 0
                else:
                    first = first or module
                    clean += 1
                at += 1
            return failures, first

        # Whole loads, until the first succeeds; then the modules made after
        # it, each taking the loaded namespace.
        failures, module = sweep()
        assert failures > 100, failures
        assert sweep()[0] > 0

        assert capsules.read_variable(module.__pyx_capi__["_BACKGROUND_MAX"]).tolist() == [240] * 3
        image = np.zeros((1080, 1920, 3), np.uint8)
        per_slot, slots = module.recognize_opponent_team(image, lambda *args: args)
        assert per_slot.func is module.recognize_opponent_pokemon and slots == range(6)
        assert load().recognize_opponent_team is module.recognize_opponent_team
    """)
