"""Times of the opponent recognisers over 1,300 opponent templates.

One slot found at once, one slot that walks every template, a full team on
one thread and on six, for tamrio.optera and for the same steps in plain
Python over the same tamrio.utils and tamrio.repos, and the share of a full
walk spent outside cv2.resize and match_template. Needs the test-only
modules (a TAMRIO_TESTING build, as tools/run-tests makes):

    .venv/bin/python benchmarks/bench_opponent.py [--repeat 5]
"""

import argparse
import concurrent.futures
import statistics
import time

import numpy as np

import opponent_world as world
import samples

TEMPLATES = 1300


def timed(call, repeat):
    """(median, best) seconds of repeat calls; the last answer."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        answer = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), answer


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)

    species = samples.species_set(count=1025, two_forms=TEMPLATES - 1025, seed=0)[:TEMPLATES]
    started = time.perf_counter()
    files = world.opponent_files(species)
    optera = world.load(files)
    print(f"{len(files)} opponent templates, generated and loaded in {time.perf_counter() - started:.1f} s")
    from tamrio import _testing_opponent_core as core

    python = world.PythonRecognizer()
    walk_order = list(files)
    first_key = walk_order[0]
    first_sid = python.to_id(python.name(first_key))

    # A slot that stops at the first template, one that shows a species drawn
    # with another seed (so no template clears its rate) and a full team.
    early, _ = samples.opponent_screen([first_sid], [0.86])
    stranger = samples.species_set(count=1, two_forms=0, seed=5)[0]
    stranger_screen, _ = samples.opponent_screen([stranger], [0.69], seed=5)
    rng = np.random.default_rng(2026)
    team_ids = [species[int(i)] for i in rng.choice(len(species), 6, replace=False)]
    team_scales = [samples.OPPONENT_SCALES[int(i)] for i in rng.integers(0, 3, 6)]
    team_screen, team_truth = samples.opponent_screen(team_ids, team_scales)

    def scored_by_python(call):
        python.scored = 0
        answer = call()
        return python.scored, answer

    checks = {
        "early slot": (early, 0),
        "full walk": (stranger_screen, 0),
    }
    for label, (image, index) in checks.items():
        count, answer = scored_by_python(lambda: python.pokemon(image, index))
        assert optera.recognize_opponent_pokemon(image, index) == answer
        print(f"{label}: {count} templates scored, answer {answer}")
    count, answer = scored_by_python(lambda: list(python.team(team_screen)))
    native_team = list(optera.recognize_opponent_team(team_screen))
    assert native_team == answer, (native_team, answer)
    print(f"team: {count} templates scored over 6 slots, answer {'right' if answer == team_truth else answer}")

    pool = concurrent.futures.ThreadPoolExecutor(6)
    repeat = args.repeat
    rows = [
        ("one slot, found at once", repeat * 40,
         lambda: optera.recognize_opponent_pokemon(early, 0),
         lambda: python.pokemon(early, 0)),
        ("one slot, every template", repeat,
         lambda: optera.recognize_opponent_pokemon(stranger_screen, 0),
         lambda: python.pokemon(stranger_screen, 0)),
        ("full team, one thread", repeat,
         lambda: list(optera.recognize_opponent_team(team_screen)),
         lambda: list(python.team(team_screen))),
        ("full team, six threads", repeat,
         lambda: list(optera.recognize_opponent_team(team_screen, pool.map)),
         lambda: list(python.team(team_screen, pool.map))),
    ]
    print()
    print(f"{'':28} {'tamrio.optera':>24} {'plain Python':>24} {'ratio':>6}")
    print(f"{'':28} {'median':>11} {'best':>12} {'median':>11} {'best':>12}")
    results = {}
    for label, times, native, plain in rows:
        native(), plain()  # warm up
        n_median, n_best, _ = timed(native, times)
        p_median, p_best, _ = timed(plain, times)
        results[label] = (n_median, p_median)
        print(f"{label:28} {n_median * 1e3:9.3f}ms {n_best * 1e3:10.3f}ms "
              f"{p_median * 1e3:9.3f}ms {p_best * 1e3:10.3f}ms {p_median / n_median:6.2f}")

    # The image work of a full walk alone: the same resize and match_template
    # calls, in a C loop, on the same slot and templates.
    trimmed = python.trim(stranger_screen, 0)
    templates = [image for _, image in python.iterate(world.PREFIX)]
    assert len(templates) == TEMPLATES
    core.score_all(trimmed, templates)
    c_median, c_best, calls = timed(lambda: core.score_all(trimmed, templates), repeat)
    n_median, p_median = results["one slot, every template"]
    print()
    print(f"image work of a full walk ({calls} resize + match_template calls): "
          f"median {c_median * 1e3:.3f} ms, best {c_best * 1e3:.3f} ms")
    print(f"share of a full walk outside resize and match_template: "
          f"tamrio.optera {100 * (n_median - c_median) / n_median:.2f}%, "
          f"plain Python {100 * (p_median - c_median) / p_median:.2f}%")
    pool.shutdown()


if __name__ == "__main__":
    main()
