"""The recognisers' latency over a full-size bundle, beside plain cv2 in the
same run: the figures by which match_template_above's floors are judged.

A bundle of 1,300 ally and 1,300 opponent templates of one world
(harness.speed_species), loaded by the real tamrio.repos; for each
condition of that world, N screens: the opponent team, the selection team,
the command slot without preferred numbers (every filled slot), and the
worst-case opponent slot (a sprite of other art than the bundle's, so that
no template clears its rate and every one is walked). Plain cv2 is the reference walk
of benchmarks/walks.py with cv2.matchTemplate, cv2.setNumThreads(1),
timed on the first screen of each (it takes seconds a team). One pinned
core; medians.

    .venv/bin/python -m benchmarks.bench_floor [--world realistic] [--screens 6] [--no-plain]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time

from benchmarks import harness, walks

import cv2
import numpy as np


def timed(call) -> float:
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--world", default="realistic", choices=harness.WORLDS)
    parser.add_argument("--screens", type=int, default=6)
    parser.add_argument("--no-plain", action="store_true")
    args = parser.parse_args(argv)
    core = harness.pin_to_one_core()
    species = harness.speed_species(args.world)
    files = harness.template_files(args.world, species)
    optera = harness.load_tamrio(harness.write_bundle(files))
    import tamrio.utils
    floored = "match_template_above" in tamrio.utils.__pyx_capi__
    templates = harness.decoded(files)
    iterate = walks.dict_source(templates)
    opponent_teams = harness.opponent_teams(species, args.screens, seed=4242)
    ally_teams = harness.ally_teams(species, args.screens)
    # A sprite drawn from other art than the bundle's: no template clears
    # its rate, every one is walked.
    module = harness.module_of(args.world)
    print(f"# {args.world} world, core {core}, floor entry {'bound' if floored else 'absent'}")
    print("| recogniser | condition | tamrio median (ms) | plain cv2 (ms) | plain / tamrio |")
    print("|---|---|---:|---:|---:|")
    for world, condition in harness.CONDITIONS:
        if world != args.world:
            continue
        spent = {}
        plain = {}
        for number in range(args.screens):
            team, scales = opponent_teams[number]
            image, _ = harness.opponent_image(args.world, condition, number, team, scales)
            spent.setdefault("opponent team", []).append(timed(lambda: list(optera.recognize_opponent_team(image))))
            if number == 0 and not args.no_plain:
                plain["opponent team"] = timed(lambda: list(walks.recognize_opponent_team(
                    image, iterate, walks.cv2_opponent_score)))
            team, selected, vary = ally_teams[number]
            selection, command, truth = harness.ally_images(args.world, condition, number, team, selected, vary)
            spent.setdefault("selection team", []).append(
                timed(lambda: list(optera.recognize_ally_team_for_selection(selection))))
            if number == 0 and not args.no_plain:
                plain["selection team"] = timed(lambda: [walks.recognize_ally(
                    walks.selection_icon(selection, i), iterate, walks.cv2_ally_score) for i in range(6)])
            for index in (i for i, sid in enumerate(truth) if sid is not None):
                spent.setdefault("command slot", []).append(
                    timed(lambda: optera.recognize_ally_pokemon_for_command(command, index)))
                if "command slot" not in plain and not args.no_plain:
                    plain["command slot"] = timed(lambda: walks.recognize_ally(
                        walks.command_icon(command, index), iterate, walks.cv2_ally_score))
        image, _ = module.opponent_screen([species[0]], [0.69], seed=5,
                                          damage=harness.damage_of(condition, 5), art_seed=99)
        spent["worst-case opponent slot"] = [timed(lambda: optera.recognize_opponent_pokemon(image, 0))
                                             for _ in range(3)]
        for what, values in spent.items():
            median = statistics.median(values) * 1e3
            reference = plain.get(what)
            ratio = f"{reference * 1e3 / median:.1f}x" if reference else "-"
            shown = f"{reference * 1e3:.1f}" if reference else "-"
            print(f"| {what} | {condition} | {median:.1f} | {shown} | {ratio} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
