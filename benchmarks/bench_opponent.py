"""Times of the opponent recognisers over 1,300 opponent templates.

One slot found at once, one slot that walks every template, a full team on
one thread and on six, for tamrio.optera and for the same steps in plain
Python over the same tamrio.utils and tamrio.repos, and the share of a full
walk spent outside cv2.resize and match_template. Needs the test-only
modules (a TAMRIO_TESTING build, as tools/run-tests makes):

    .venv/bin/python -m benchmarks.bench_opponent [--repeat 5]
"""

import argparse
import concurrent.futures
import json
import statistics
import subprocess
import sys
import time

import numpy as np

from benchmarks import opponent_world as world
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


def stranger_slot():
    """A screen whose slot 0 shows a species drawn with another seed than the
    templates', so that no template clears its rate."""
    stranger = samples.species_set(count=1, two_forms=0, seed=5)[0]
    return samples.opponent_screen([stranger], [0.69], seed=5)[0]


def machinery(bundle, runs):
    """In a process of its own: full walks with a stand-in match_template
    that answers 0.0 at once, beside the same resize and match_template calls
    alone, so that what is left is the walk's own work. Prints processor
    seconds of each run as JSON."""
    import standins

    standins.install_utils(match_template=lambda slot, scaled: 0.0)
    optera = world.load(bundle)
    from tamrio import _testing_opponent_core as core

    python = world.PythonRecognizer()
    image = stranger_slot()
    trimmed = python.trim(image, 0)
    templates = [template for _, template in python.iterate(world.PREFIX)]
    calls = {"tamrio.optera": lambda: optera.recognize_opponent_pokemon(image, 0),
             "plain Python": lambda: python.pokemon(image, 0),
             "image work": lambda: core.score_all(trimmed, templates)}
    spent = {label: [] for label in calls}
    for _ in range(runs):
        for label, call in calls.items():
            start = time.process_time()
            call()
            spent[label].append(time.process_time() - start)
    print(json.dumps(spent))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--pairs", type=int, default=7, help="interleaved runs for the share")
    parser.add_argument("--machinery", metavar="BUNDLE", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.machinery:
        return machinery(args.machinery, 25)

    species = samples.species_set(count=1025, two_forms=TEMPLATES - 1025, seed=0)[:TEMPLATES]
    started = time.perf_counter()
    files = world.opponent_files(species)
    bundle = world.write_bundle(files)
    optera = world.load(bundle)
    print(f"{len(files)} opponent templates, generated and loaded in {time.perf_counter() - started:.1f} s")
    from tamrio import _testing_opponent_core as core

    python = world.PythonRecognizer()
    walk_order = list(files)
    first_key = walk_order[0]
    first_sid = python.to_id(python.name(first_key))

    # A slot that stops at the first template, one that shows a species drawn
    # with another seed (so no template clears its rate) and a full team.
    early, _ = samples.opponent_screen([first_sid], [0.86])
    stranger_screen = stranger_slot()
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
    for label, times, native, plain in rows:
        native(), plain()  # warm up
        # Alternated, so that a busy machine weighs on both alike.
        spent = {native: [], plain: []}
        for turn in range(times):
            for call in ((native, plain) if turn % 2 == 0 else (plain, native)):
                spent[call].append(timed(call, 1)[0])
        n_median, n_best = statistics.median(spent[native]), min(spent[native])
        p_median, p_best = statistics.median(spent[plain]), min(spent[plain])
        print(f"{label:28} {n_median * 1e3:9.3f}ms {n_best * 1e3:10.3f}ms "
              f"{p_median * 1e3:9.3f}ms {p_best * 1e3:10.3f}ms {p_median / n_median:6.2f}")

    # The image work of a full walk alone: the same resize and match_template
    # calls, in a C loop, on the same slot and templates. Interleaved with
    # the walks, so that a busy machine weighs on both alike; in processor
    # time as well as wall time, which other processes disturb less.
    trimmed = python.trim(stranger_screen, 0)
    templates = [image for _, image in python.iterate(world.PREFIX)]
    assert len(templates) == TEMPLATES
    runs = {"tamrio.optera": lambda: optera.recognize_opponent_pokemon(stranger_screen, 0),
            "plain Python": lambda: python.pokemon(stranger_screen, 0),
            "image work": lambda: core.score_all(trimmed, templates)}
    spent = {label: [] for label in runs}
    for _ in range(args.pairs):
        for label, run in runs.items():
            wall, cpu = time.perf_counter(), time.process_time()
            run()
            spent[label].append((time.perf_counter() - wall, time.process_time() - cpu))
    print()
    work = spent.pop("image work")
    print(f"image work alone of a full walk ({3 * len(templates)} resize + match_template calls), "
          f"{args.pairs} runs: wall median {statistics.median(w for w, _ in work) * 1e3:.1f} ms, "
          f"processor median {statistics.median(c for _, c in work) * 1e3:.1f} ms")
    for label, times in spent.items():
        shares = []
        for kind in (0, 1):
            paired = [(walk[kind] - alone[kind]) / walk[kind] for walk, alone in zip(times, work)]
            shares.append(f"{100 * statistics.median(paired):.2f}%")
        print(f"share of a full walk outside resize and match_template, {label}: "
              f"wall {shares[0]}, processor {shares[1]} (median of {len(times)} interleaved runs)")

    # The walk's own work, measured apart from the image work: with a
    # match_template that costs next to nothing, in a process of its own.
    done = subprocess.run([sys.executable, "-m", __spec__.name, "--machinery", bundle],
                          capture_output=True, text=True, check=True)
    free = json.loads(done.stdout)
    alone = statistics.median(free.pop("image work"))
    real_walk = statistics.median(c for _, c in spent["tamrio.optera"])
    print()
    print(f"with a match_template that answers at once ({TEMPLATES} templates, "
          f"25 interleaved runs): resize and the calls alone {alone * 1e3:.2f} ms")
    for label, times in free.items():
        own = statistics.median(times) - alone
        print(f"  {label}: walk {statistics.median(times) * 1e3:.2f} ms, its own work {own * 1e3:.2f} ms "
              f"= {own / TEMPLATES * 1e6:.2f} us a template = {100 * own / real_walk:.3f}% "
              f"of a real full walk ({real_walk * 1e3:.0f} ms)")
    pool.shutdown()


if __name__ == "__main__":
    main()
