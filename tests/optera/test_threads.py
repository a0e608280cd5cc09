"""Recognition from many threads at once answers exactly what it answers
from one, and the first import may happen on several threads together.
Each runs in a fresh interpreter over the small world of tests/support/world.py."""

import pytest

import world
from checkout import SANITIZED

# The world's bundle as tamrio.resources, then the recognisers.
PRELUDE = """
import bundles, world
exec(bundles.substitute_resources_code({path!r}))
"""

# Eight threads, each with its own screens, call the recognisers directly
# and through a shared thread pool's map, round after round; every answer is
# compared with the one a single thread got for the same call.
EIGHT_THREADS = PRELUDE + """
import concurrent.futures, threading
import tamrio.optera as optera

screens = world.screens(24)

def calls(kind, screen):
    if kind == "selection":
        yield lambda pool_map: list(optera.recognize_ally_team_for_selection(screen, pool_map))
        yield lambda pool_map: list(optera.recognize_ally_team_for_selection(screen))
        for index in range(6):
            yield lambda pool_map, index=index: optera.recognize_ally_pokemon_for_selection(screen, index)
    elif kind == "command":
        for index in range(6):
            yield lambda pool_map, index=index: optera.recognize_ally_pokemon_for_command(
                screen, index, [25, 2])
    else:
        yield lambda pool_map: list(optera.recognize_opponent_team(screen, pool_map))
        for index in range(3):
            yield lambda pool_map, index=index: optera.recognize_opponent_pokemon(screen, index)

work = [list(calls(kind, screen)) for kind, screen, truth in screens]
expected = [[call(map) for call in screen_calls] for screen_calls in work]
assert expected[0][0] == screens[0][2], "the world's first screen is not recognised"

THREADS, ROUNDS = 8, {rounds}
failures, done = [], [0] * THREADS
start = threading.Barrier(THREADS)

def worker(number, pool_map):
    start.wait()
    mine = range(number, len(work), THREADS)
    for round in range(ROUNDS):
        for screen in mine:
            for call, answer in zip(work[screen], expected[screen]):
                got = call(pool_map)
                done[number] += 1
                if got != answer:
                    failures.append((number, screen, got, answer))

with concurrent.futures.ThreadPoolExecutor(6) as pool:
    threads = [threading.Thread(target=worker, args=(n, pool.map)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
assert not failures, failures[:5]
print(sum(done))
"""


def test_eight_threads_answer_as_one(run_python, tmp_path):
    path = world.write_bundle(tmp_path)
    rounds = 4 if SANITIZED else 15
    result = run_python(EIGHT_THREADS.format(path=path, rounds=rounds))
    assert int(result.stdout) == rounds * 144  # 2,160 calls, 576 under the sanitizers


# Threads that reach tamrio.optera, tamrio.repos or tamrio.utils first all
# at once: each waits for the one load, none sees a half-made module.
FIRST_IMPORT = PRELUDE + """
import importlib, sys, threading

(_, screen, truth), = world.screens(1)
THREADS = 8
start = threading.Barrier(THREADS)
got, errors = [None] * THREADS, []

def worker(number):
    start.wait()
    try:
        if number % 4 == 3:
            importlib.import_module(("tamrio.repos", "tamrio.utils")[number % 2])
        import tamrio.optera as optera
        got[number] = (optera, list(optera.recognize_ally_team_for_selection(screen)))
    except BaseException as error:
        errors.append(repr(error))

threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not errors, errors
assert all(answer == (sys.modules["tamrio.optera"], truth) for answer in got), got
import tamrio.repos
assert tamrio.repos.successful
"""


@pytest.mark.parametrize("run", range(4))
def test_first_import_on_several_threads(run_python, tmp_path, run):
    path = world.write_bundle(tmp_path)
    run_python(FIRST_IMPORT.format(path=path))
