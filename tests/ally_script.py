"""Scripted tamrio.utils and tamrio.repos for the ally recognisers.

Import it in a subprocess before tamrio.optera: it installs stand-ins whose
match_template, is_selected_color and iterate are the functions below, which
log every call and answer from SCORES, SELECTED and TEMPLATES (set them
before recognising). Templates are their names ("0005-00"), so scores and
the log read by name.
"""

import numpy as np

import standins

ALLY = "images/pokemon/ally/"
BACKGROUND = (120, 80, 40)
BLOB = (0, 0, 0)

log = []      # ("selected", sample), ("iterate", prefix), template names
icons = []    # every cleaned icon that match_template received, copied
SCORES = {}   # template -> score, or an exception to raise
SELECTED = False  # is_selected_color's answer, or an exception to raise
TEMPLATES = {}    # key -> template; WALK, when set, replaces the walk
WALK = None


def match_template(template, icon):
    log.append(template)
    icons.append(np.array(icon, copy=True))
    value = SCORES.get(template, 0.0) if isinstance(template, str) else SCORES[id(template)]
    if isinstance(value, BaseException):
        raise value
    return value


def is_selected_color(sample):
    log.append(("selected", tuple(int(v) for v in np.asarray(sample).reshape(-1))))
    if isinstance(SELECTED, BaseException):
        raise SELECTED
    return SELECTED


def iterate(prefix):
    log.append(("iterate", prefix))
    if WALK is not None:
        return WALK(prefix)
    return iter([(key, image) for key, image in TEMPLATES.items() if key.startswith(prefix)])


standins.install_utils(match_template=match_template, is_selected_color=is_selected_color)
standins.install_repos(iterate)

from tamrio import optera  # noqa: E402


def ally(*names):
    """Sets TEMPLATES to ally keys of names (in order), each holding its name."""
    TEMPLATES.clear()
    TEMPLATES.update({ALLY + name: name for name in names})
    SCORES.clear()


def scores(**values):
    """Scores by name, written with "_" for "-": scores(_0005_00=0.7)."""
    for name, value in values.items():
        SCORES[name[1:].replace("_", "-")] = value


def reset():
    log.clear()
    icons.clear()


def prefixes():
    return [entry[1] for entry in log if isinstance(entry, tuple) and entry[0] == "iterate"]


def scored():
    return [entry for entry in log if isinstance(entry, str)]


def screen(rows=1080, columns=1920, background=BACKGROUND, blob=BLOB):
    """A screenshot of one colour with a 10 x 20 blob in slot 0's icon region
    of both screens (selection: rows 160-170, columns 650-670; command: rows
    180-190, columns 350-370)."""
    image = np.empty((rows, columns, 3), np.uint8)
    image[:] = background
    image[160:170, 650:670] = blob
    image[180:190, 350:370] = blob
    return image


def command(preferred_ids=None, image=None, index=0):
    reset()
    return optera.recognize_ally_pokemon_for_command(
        screen() if image is None else image, index, preferred_ids)


def selection(image=None, index=0):
    reset()
    return optera.recognize_ally_pokemon_for_selection(screen() if image is None else image, index)
