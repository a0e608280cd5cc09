"""Tests of the recognisers against scripted scores, run in a subprocess.

A scripted test is a plain test function whose first parameter is `world`,
made a table of cases with ``table``:

    @scripted.table("entries, expected", [...])
    def test_the_walk(world, entries, expected):
        world.opponent(entries)
        assert world.optera.recognize_opponent_pokemon(screenshot(), 1) == expected

pytest sees one test per row. All rows of one table run in one subprocess,
started for the table, whose tamrio.utils and tamrio.repos are stand-ins
(standins.py) that answer from the World, with tamrio.optera imported over
them; the World is cleared before each row. A row that fails reports the
subprocess's traceback and the failing test's local variables.
"""

import importlib
import inspect
import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import traceback

import numpy as np
import pytest

ALLY = "images/pokemon/ally/"
OPPONENT = "images/pokemon/opponent/"

# Opponent templates are SIDE x SIDE images filled with their number, so the
# scaled copy that match_template gets tells which template it is and, by
# its rows, at which of the three scales.
SIDE = 100
SCALES = {86: 0, 69: 1, 56: 2}


class World:
    """What the stand-ins answer, and a log of what they were asked."""

    def __init__(self, optera):
        self.optera = optera  # tamrio.optera, bound to the stand-ins
        self.clear()

    def clear(self):
        self.templates = {}    # key -> template, in walking order
        self.scores = {}       # template -> score (see match_template)
        self.selected = False  # is_selected_color's answer, or an exception to raise
        self.walk = None       # walk(prefix) -> iterable, in place of the templates' walk
        self.extra = []        # raw items every walk yields after the templates
        self.scorer = None     # scorer(first, second) -> score, in place of the scores
        self.scaled = False    # scores by the scaled copy (opponent) or the template (ally)
        self.forget()

    def forget(self):
        """Empties the log, keeping what the world answers."""
        self.log = []    # ("selected", sample), ("iterate", prefix), ("score", template)
        self.calls = []  # the two arguments of every match_template call

    @property
    def prefixes(self):
        return [entry for kind, entry in self.log if kind == "iterate"]

    @property
    def scored(self):
        return [entry for kind, entry in self.log if kind == "score"]

    def ally(self, *names):
        """A cleared world of ally templates of these names, in this order,
        each template being its own name, so that scores and the log read by
        name."""
        self.clear()
        self.templates = {ALLY + name: name for name in names}

    def opponent(self, entries):
        """A cleared world of opponent templates from (key, score) pairs, in
        their order; a score is a number (all three scales), a triple (one
        per scale), an exception to raise, or None for an entry that holds no
        image."""
        self.clear()
        self.scaled = True
        for number, (key, score) in enumerate(entries, start=1):
            if score is None:
                self.templates[key] = None
                continue
            self.templates[key] = np.full((SIDE, SIDE, 3), number, np.uint8)
            self.scores[key] = (score, score, score) if isinstance(score, (int, float)) else score

    # --- The stand-ins' entries ------------------------------------------------

    def iterate(self, prefix):
        self.log.append(("iterate", prefix))
        if self.walk is not None:
            return self.walk(prefix)
        items = [(key, image) for key, image in self.templates.items() if key.startswith(prefix)]
        return iter(items + self.extra)

    def is_selected_color(self, sample):
        self.log.append(("selected", tuple(int(v) for v in np.asarray(sample).reshape(-1))))
        if isinstance(self.selected, BaseException):
            raise self.selected
        return self.selected

    def match_template(self, first, second):
        """The ally core passes (template, cleaned icon): a template scores
        scores[name], its name being itself (a text) or the last segment of
        the key it is stored under. The opponent walk passes (slot, scaled
        template): a template scores scores[key][scale]. A score that is an
        exception is raised."""
        self.calls.append((first, second))
        if self.scorer is not None:
            return self.scorer(first, second)
        if self.scaled:
            key = list(self.templates)[int(second[0, 0, 0]) - 1]
            scale = SCALES[second.shape[0]]
            self.log.append(("score", (key, scale)))
            score = self.scores[key]
            if isinstance(score, BaseException):
                # A fresh one each time: a raised instance keeps its traceback,
                # and with it the frames' references to the images.
                raise type(score)(*score.args)
            return score[scale]
        name = first if isinstance(first, str) else self._stored_name(first)
        self.log.append(("score", name))
        score = self.scores.get(name, 0.0)
        if isinstance(score, BaseException):
            raise score
        return score

    def _stored_name(self, template):
        key = next(key for key, stored in self.templates.items() if stored is template)
        return key.rpartition("/")[2]


def screenshot(fill=220, rows=1080, columns=1920):
    """A screenshot of one grey."""
    return np.full((rows, columns, 3), fill, np.uint8)


# --- Tables of scripted tests ----------------------------------------------------

WORKER = False  # true in the subprocess
TABLES = {}     # (module, test name) -> (test, parameter names, rows, rows are bare values)


def _names(argnames):
    """The parameter names, and whether a row is a bare value, as pytest
    reads argnames."""
    if isinstance(argnames, str):
        names = [name.strip() for name in argnames.split(",") if name.strip()]
        return names, len(names) == 1 and not argnames.rstrip().endswith(",")
    return list(argnames), False


def _row_values(row, bare):
    if isinstance(row, type(pytest.param())):
        return tuple(row.values)
    return (row,) if bare else tuple(row)


def table(argnames=(), rows=((),)):
    """Makes test(world, <argnames>) a table of cases, one per row (rows as
    pytest.mark.parametrize takes them), run in the table's subprocess.
    Without arguments, a table of one case."""
    names, bare = _names(argnames)

    def decorate(test):
        TABLES[test.__module__, test.__name__] = (test, names, rows, bare)
        if WORKER:
            return test

        def run(scripted_worker, **values):
            # pytest hands over the row's own objects, which tell the row.
            at = next(at for at, row in enumerate(rows)
                      if all(value is values[name]
                             for name, value in zip(names, _row_values(row, bare))))
            scripted_worker.run(test.__module__, test.__name__, at,
                                os.path.dirname(test.__code__.co_filename))

        run.__name__, run.__qualname__ = test.__name__, test.__qualname__
        run.__module__, run.__doc__ = test.__module__, test.__doc__
        run.__signature__ = inspect.Signature(
            [inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD)
             for name in ["scripted_worker", *names]])
        return pytest.mark.parametrize(argnames, rows)(run) if names else run

    return decorate


def install():
    """Installs the stand-ins and imports tamrio.optera over them; answers the World."""
    import standins

    world = World(None)
    standins.install_utils(match_template=world.match_template,
                           is_selected_color=world.is_selected_color)
    standins.install_repos(world.iterate)
    import tamrio.optera
    world.optera = tamrio.optera
    return world


def _failure(error, test):
    """The traceback, then the locals of the innermost frame in the test's file."""
    text = "".join(traceback.format_exception(error))
    frames = [frame for frame, _ in traceback.walk_tb(error.__traceback__)
              if frame.f_code.co_filename == test.__code__.co_filename]
    if frames:
        shown = {name: value for name, value in frames[-1].f_locals.items() if name != "world"}
        lines = [f"    {name} = {_short(value)}" for name, value in shown.items()]
        text += "locals of the failing frame:\n" + "\n".join(lines) + "\n"
    return text


def _short(value):
    if isinstance(value, np.ndarray):
        return f"<array of shape {value.shape}, {value.dtype}>"
    text = repr(value)
    return text if len(text) <= 400 else text[:400] + " ..."


def serve():
    """The subprocess: runs the rows it is sent, one JSON line each, and
    answers each with a JSON line."""
    global WORKER
    WORKER = True
    answers = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)  # what the tests print goes to stderr
    world = install()
    for line in sys.stdin:
        request = json.loads(line)
        # The table's module by the name pytest gave it, from its own folder.
        if request["folder"] not in sys.path:
            sys.path.insert(0, request["folder"])
        importlib.import_module(request["module"])
        test, names, rows, bare = TABLES[request["module"], request["test"]]
        values = _row_values(rows[request["row"]], bare)
        world.clear()
        try:
            test(world, **dict(zip(names, values)))
        except BaseException as error:  # noqa: BLE001 - every failure is the row's
            failure = _failure(error, test)
        else:
            failure = None
        answers.write(json.dumps({"failure": failure}) + "\n")
        answers.flush()


# --- The pytest side ------------------------------------------------------------

SUPPORT = pathlib.Path(__file__).resolve().parent
TIMEOUT = 600


class Workers:
    """The subprocess of the table now running, replaced when another
    table's row comes."""

    def __init__(self, cwd):
        self.cwd = cwd
        self.table = None
        self.process = None
        self.stderr = None

    def run(self, module, test, row, folder):
        if self.table != (module, test) or self.process is None:
            self.close()
            self._start((module, test))
        self.process.stdin.write(
            json.dumps({"module": module, "test": test, "row": row, "folder": folder}) + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], TIMEOUT)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            if ready:
                what = f"exited with status {self.process.wait(timeout=60)}"
            else:
                what = f"gave no answer in {TIMEOUT} s"
            self.process.kill()
            output = self._output()
            self.close()
            pytest.fail(f"the scripted subprocess {what}:\n{output}", pytrace=False)
        failure = json.loads(line)["failure"]
        if failure is not None:
            pytest.fail(f"in the scripted subprocess:\n{failure}", pytrace=False)

    def _start(self, table):
        path = [str(SUPPORT.parents[1] / "tools"), str(SUPPORT)]
        code = f"import sys\nsys.path[:0] = {path!r}\nimport scripted\nscripted.serve()\n"
        self.stderr = tempfile.TemporaryFile()
        # cwd keeps the checkout (whose python/tamrio has no compiled
        # modules) off sys.path.
        self.process = subprocess.Popen([sys.executable, "-c", code], cwd=self.cwd, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr)
        self.table = table

    def _output(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")[-8000:]

    def close(self):
        if self.process is not None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.stderr.close()
        self.process = None
        self.table = None
