"""A scripted world for the opponent recognisers, for use in a subprocess
(run_script starts one).

install() puts stand-ins for tamrio.utils and tamrio.repos in place and
imports tamrio.optera over them. Each template is a 100 x 100 image filled
with its own number, so match_template can tell from the scaled template
which template and which scale it is scoring (100 px scaled by 0.86, 0.69,
0.56 gives 86, 69, 56 rows) and answer the score a case scripts for it.
"""

import json
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

PREFIX = "images/pokemon/opponent/"
SIDE = 100
SCALES = {86: 0, 69: 1, 56: 2}


class World:
    def __init__(self):
        self.templates = {}  # key -> image, in walking order
        self.scores = {}     # template number -> three scores, or an exception
        self.keys = {}       # template number -> key
        self.prefixes = []   # every prefix iterate was asked for
        self.scored = []     # (key, scale index) for every match_template call
        self.slots = []      # the first argument of every match_template call
        self.scorer = None   # replaces the scripted scores when set
        self.extra = []      # raw items every walk yields after the templates

    def reset(self, entries=()):
        """entries: (key, score) pairs; a score is a number (all three
        scales), a triple (one per scale), an exception to raise, or None for
        an entry that holds no image."""
        self.templates.clear()
        self.scores.clear()
        self.keys.clear()
        self.prefixes.clear()
        self.scored.clear()
        self.slots.clear()
        self.scorer = None
        self.extra = []
        for number, (key, score) in enumerate(entries, start=1):
            if score is None:
                self.templates[key] = None
                continue
            self.templates[key] = np.full((SIDE, SIDE, 3), number, np.uint8)
            self.keys[number] = key
            if isinstance(score, (int, float)):
                score = (score, score, score)
            self.scores[number] = score

    def iterate(self, prefix):
        self.prefixes.append(prefix)
        items = [(key, image) for key, image in self.templates.items() if key.startswith(prefix)]
        return iter(items + self.extra)

    def match_template(self, slot, scaled):
        self.slots.append(slot)
        if self.scorer is not None:
            return self.scorer(slot, scaled)
        number = int(scaled[0, 0, 0])
        scale = SCALES[scaled.shape[0]]
        self.scored.append((self.keys[number], scale))
        score = self.scores[number]
        if isinstance(score, BaseException):
            # A fresh one each time: a raised instance keeps its traceback,
            # and with it the frames' references to the images.
            raise type(score)(*score.args)
        return score[scale]


def install():
    """Installs the stand-ins, imports tamrio.optera and returns (world, optera)."""
    import standins

    world = World()
    standins.install_utils(match_template=world.match_template)
    standins.install_repos(world.iterate)
    import tamrio.optera as optera
    return world, optera


def screenshot(fill=220, rows=1080, columns=1920):
    return np.full((rows, columns, 3), fill, np.uint8)


def outcome(call):
    """[result] or the raised exception as [type name, message]."""
    try:
        result = call()
    except Exception as error:  # noqa: BLE001 - the outcome is what we record
        return {"error": [type(error).__name__, str(error)]}
    return {"result": list(result) if isinstance(result, tuple) else result}


def run_script(script, payload, cwd):
    """Runs script in a fresh interpreter with payload as JSON on its stdin
    and returns what it printed, read as JSON. cwd keeps the checkout (whose
    python/tamrio has no compiled modules) off sys.path."""
    tests = pathlib.Path(__file__).resolve().parent
    path = [str(tests.parent / "tools"), str(tests)]
    prelude = "import sys\nsys.path[:0] = %r\n" % path
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)],
                          input=json.dumps(payload), capture_output=True, text=True,
                          cwd=cwd, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
