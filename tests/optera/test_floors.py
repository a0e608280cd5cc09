"""The floors the walks give match_template_above, over stand-in exporters:
each call's floor is what the template must beat to matter to its walk, and
an entry that answers anything not above the floor below it leaves every
answer as match_template alone gives it."""

import json

import pytest

# Opponent templates are 100 x 100 images filled with their number, so a
# scaled copy tells which template and which scale; ally templates are
# 4 x 4 images filled with theirs. Each answers its scripted score; the
# floor entry answers `below(floor)` where that score is not above the floor.
WALKS = """
import json, math
import numpy as np, standins
SCALES = {{86: 0, 69: 1, 56: 2}}
scores = {scores!r}
kind = {kind!r}
floors = []
def exact(first, second):
    if kind == "opponent":
        return scores[int(second[0, 0, 0]) - 1][SCALES[second.shape[0]]]
    return scores[int(first[0, 0, 0]) - 1]
below = {below}
def above(first, second, floor):
    floors.append(floor)
    score = exact(first, second)
    return score if score > floor else below(floor)
standins.install_utils(match_template=exact, match_template_above=above if {floored} else None)
if kind == "opponent":
    names = {names!r}
    templates = {{"images/pokemon/opponent/" + name: np.full((100, 100, 3), at + 1, np.uint8)
                 for at, name in enumerate(names)}}
else:
    templates = {{"images/pokemon/ally/%04d-00" % (at + 1): np.full((4, 4, 3), at + 1, np.uint8)
                 for at in range(len(scores))}}
standins.install_repos(templates)
import tamrio.optera as optera
image = np.full((1080, 1920, 3), 40, np.uint8)
image[160:170, 650:670] = 200
if kind == "opponent":
    answer = optera.recognize_opponent_pokemon(image, 0)
else:
    answer = optera.recognize_ally_pokemon_for_selection(image, 0)
print(json.dumps([answer, floors]))
"""

BELOW = {"the floor": "lambda floor: floor", "far below": "lambda floor: floor - 5.0",
         "minus infinity": "lambda floor: -math.inf"}

# (kind, template names (opponent), scripted scores, the floors expected:
# one a call, in order).
CASES = [
    # The opponent walk: each template's first scale gets the lower of its
    # rate and the best so far; a later scale the higher of that and the
    # template's best scale before it.
    ("opponent", ["very-major/0001-00", "major/0002-00", "legend/0003-00"],
     [(0.2, 0.1, 0.3), (0.5, 0.6, 0.4), (0.7, 0.81, 0.2)],
     [0.0, 0.2, 0.2, 0.3, 0.5, 0.6, 0.6, 0.7, 0.81]),
    # A special rate: 0050-00 clears only above 0.85, so 0.84 is a candidate.
    ("opponent", ["very-major/0050-00", "major/0002-00"],
     [(0.84, 0.1, 0.1), (0.3, 0.9, 0.1)],
     [0.0, 0.84, 0.84, 0.8, 0.8, 0.9]),
    # Nothing clears: the best of the walk, the first of equals.
    ("opponent", ["very-major/0001-00", "major/0002-00", "normal/0003-00"],
     [(0.4, 0.4, 0.4), (0.4, 0.3, 0.2), (0.1, 0.5, 0.5)],
     [0.0, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.5]),
    # The ally full pass: the best so far, from 0.0.
    ("ally", None, [0.3, 0.2, 0.7, 0.7, 0.1], [0.0, 0.3, 0.3, 0.7, 0.7]),
    ("ally", None, [-0.2, 0.0, -0.5], [0.0, 0.0, 0.0]),
]


def run_walk(run_python, kind, names, scores, floored, below="lambda floor: floor"):
    result = run_python(WALKS.format(kind=kind, names=names, scores=scores, floored=floored,
                                     below=below))
    answer, floors = json.loads(result.stdout.splitlines()[-1])
    return (tuple(answer) if answer else None), floors


@pytest.mark.parametrize("kind, names, scores, expected", CASES)
def test_each_call_gets_the_floor_its_walk_allows(run_python, kind, names, scores, expected):
    answers = {run_walk(run_python, kind, names, scores, False)[0]}
    for text in BELOW.values():
        answer, floors = run_walk(run_python, kind, names, scores, True, text)
        assert floors == pytest.approx(expected)
        answers.add(answer)
    assert len(answers) == 1, answers
