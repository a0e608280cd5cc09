"""Share of ally slots recognised correctly on generated screens.

Selection and command screens (300 each by default) over a bundle of the
ally templates of 200 species, 20 of them with a second form, loaded by the
real tamrio.repos; every screen clean and damaged (noise sigma 3, JPEG 75).
Teams of up to six, some slots empty (a correct answer is then None), one
slot selected on most screens. Command slots are recognised without
preferred numbers and with the team's national numbers preferred.

    .venv/bin/python benchmarks/accuracy_ally.py [--screens 300] [--workers 4]
"""

import argparse
import multiprocessing
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import numpy as np  # noqa: E402

import bundles  # noqa: E402
import samples  # noqa: E402

SPECIES = samples.species_set(200, 20)
KINDS = ("selection", "command", "command, team preferred")


def team_for(screen):
    """A team of six (None for an empty slot) and the selected slot."""
    rng = np.random.default_rng([7, screen])
    picks = rng.choice(len(SPECIES), size=6, replace=False)
    team = [SPECIES[i] if rng.random() >= 0.1 else None for i in picks]
    if rng.random() < 0.15:
        # trailing empty slots, as with a team of fewer than six
        keep = int(rng.integers(1, 6))
        team[keep:] = [None] * (6 - keep)
    selected = int(rng.integers(-1, 6))
    return team, None if selected < 0 else selected, bool(rng.random() < 0.5)


def _load(path):
    global optera
    exec(bundles.substitute_resources_code(path), {})
    import tamrio.repos
    from tamrio import optera as module
    if not tamrio.repos.successful:
        raise RuntimeError("the template bundle did not load")
    optera = module


def count(job):
    """(screen index, damaged) -> {kind: (correct, slots)} and the misses."""
    screen, damaged = job
    team, selected, vary = team_for(screen)
    damage = samples.DAMAGED if damaged else None
    counts = {(kind, filled): [0, 0] for kind in KINDS for filled in (True, False)}
    misses = []

    def tally(kind, found, sid, index):
        counts[kind, sid is not None][0] += found == sid
        counts[kind, sid is not None][1] += 1
        if found != sid:
            misses.append((kind, screen, damaged, index, sid, found))

    image, truth = samples.selection_screen(team, selected, seed=screen, damage=damage, vary=vary,
                                           art_seed=0)
    for index, found in enumerate(optera.recognize_ally_team_for_selection(image)):
        tally("selection", found, truth[index], index)
    image, truth = samples.command_screen(team, selected, seed=screen, damage=damage, vary=vary,
                                           art_seed=0)
    numbers = [sid[0] for sid in truth if sid is not None]
    for index, sid in enumerate(truth):
        tally("command", optera.recognize_ally_pokemon_for_command(image, index), sid, index)
        tally("command, team preferred",
              optera.recognize_ally_pokemon_for_command(image, index, numbers), sid, index)
    return counts, misses


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screens", type=int, default=300)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args(argv)

    started = time.perf_counter()
    entries = {key: data for key, data in samples.template_files(SPECIES).items()
               if key.startswith("images/pokemon/ally/")}
    folder = tempfile.mkdtemp(prefix="tamrio-accuracy-")
    path = bundles.write_resources_package(folder, entries)
    print(f"bundle: {len(entries)} ally templates of {len({n for n, _ in SPECIES})} species "
          f"({time.perf_counter() - started:.1f} s)", flush=True)

    jobs = [(screen, damaged) for damaged in (False, True) for screen in range(args.screens)]
    totals = {(kind, filled, damaged): [0, 0]
              for kind in KINDS for filled in (True, False) for damaged in (False, True)}
    misses = []
    with multiprocessing.Pool(args.workers, initializer=_load, initargs=(path,)) as pool:
        for (screen, damaged), (counts, missed) in zip(jobs, pool.imap(count, jobs, chunksize=4)):
            for (kind, filled), (right, slots) in counts.items():
                totals[kind, filled, damaged][0] += right
                totals[kind, filled, damaged][1] += slots
            misses.extend(missed)

    print(f"{args.screens} selection and {args.screens} command screens, each clean and damaged "
          f"(noise sigma {samples.DAMAGED.noise_sigma}, JPEG {samples.DAMAGED.jpeg_quality}):")
    print(f"  {'':<24} {'':<8} {'all slots':>20} {'filled slots':>20} {'empty slots':>20}")
    for kind in KINDS:
        for damaged in (False, True):
            cells = []
            for filled in (None, True, False):
                right = slots = 0
                for f in (True, False) if filled is None else (filled,):
                    right += totals[kind, f, damaged][0]
                    slots += totals[kind, f, damaged][1]
                cells.append(f"{right}/{slots} = {100 * right / max(slots, 1):6.2f}%")
            print(f"  {kind:<24} {'damaged' if damaged else 'clean':<8} "
                  + " ".join(f"{c:>20}" for c in cells))
    filled_misses = [m for m in misses if m[4] is not None]
    print(f"{len(misses)} misses, {len(filled_misses)} of them on filled slots")
    for miss in (filled_misses + misses)[:20]:
        print("  missed: %s screen %d damaged=%s slot %d: %s, found %s" % miss)
    print(f"({time.perf_counter() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
