"""Share of filled opponent slots recognised correctly on generated screens.

300 team-preview screens over 200 species (20 of them with a second form,
plus the 1017-01 the species set always holds) spread over the six template
categories, one to six filled slots each at random scales, recognised by
tamrio.optera with the real tamrio.utils and tamrio.repos, once clean and
once damaged (samples.DAMAGED: noise sigma 3, JPEG quality 75):

    .venv/bin/python benchmarks/accuracy_opponent.py [--screens 300]
"""

import argparse
import collections
import concurrent.futures
import time

import numpy as np

import opponent_world as world
import samples


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screens", type=int, default=300)
    parser.add_argument("--species", type=int, default=200)
    parser.add_argument("--two-forms", type=int, default=20)
    args = parser.parse_args(argv)

    species = samples.species_set(count=args.species, two_forms=args.two_forms, seed=0)
    optera = world.load(world.write_bundle(world.opponent_files(species)))
    spread = collections.Counter(samples.category(sid) for sid in species)
    print(f"{len(species)} species ids over the categories: "
          + ", ".join(f"{c} {spread[c]}" for c in samples.CATEGORIES))

    # Every species shows up, in a shuffled cycle, at a random scale.
    rng = np.random.default_rng(2026)
    cycle = []
    screens = []
    for _ in range(args.screens):
        filled = int(rng.integers(1, 7))
        team = []
        while len(team) < filled:
            if not cycle:
                cycle = [species[int(i)] for i in rng.permutation(len(species))]
            sid = cycle.pop()
            if sid not in team:
                team.append(sid)
        scales = [samples.OPPONENT_SCALES[int(i)] for i in rng.integers(0, 3, filled)]
        screens.append((team, scales))

    pool = concurrent.futures.ThreadPoolExecutor(6)
    for label, damage in (("clean", None), ("damaged", samples.DAMAGED)):
        right = slots = wrong_count = empty = kept = 0
        misses = collections.Counter()
        started = time.perf_counter()
        for number, (team, scales) in enumerate(screens):
            # A background and damage of its own for every screen; the
            # species drawn as the templates were (art seed 0).
            image, truth = samples.opponent_screen(team, scales, seed=number, damage=damage, art_seed=0)
            got = list(optera.recognize_opponent_team(image, pool.map))
            expected = [sid for sid in truth if sid is not None]
            if len(got) != len(expected):
                wrong_count += 1
            empty += 6 - len(expected)
            kept += max(0, len(got) - len(expected))
            for at, sid in enumerate(expected):
                slots += 1
                if at < len(got) and got[at] == sid:
                    right += 1
                else:
                    misses[(sid, scales[at])] += 1
        elapsed = time.perf_counter() - started
        print(f"{label:8}: {right}/{slots} filled slots right = {100 * right / slots:.2f}%, "
              f"{wrong_count} screens with a wrong slot count "
              f"({kept}/{empty} trailing empty slots kept), {elapsed:.1f} s")
        if misses:
            print("          missed (species, scale): "
                  + ", ".join(f"{sid}@{scale} x{n}" for (sid, scale), n in misses.most_common(12)))
    pool.shutdown()


if __name__ == "__main__":
    main()
