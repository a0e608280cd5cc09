"""Share of slots recognised correctly on captures after tamrio.capture.normalize,
beside the same screens as the original 1080p screenshots, in both sample
worlds.

Selection, command and opponent screens (--screens of each, default 100;
the teams of harness.ally_teams and harness.opponent_teams) over a bundle of
the world's ally and opponent templates of 200 species and their second
forms, loaded by the real tamrio.repos. Each screen is captured under every
condition below (samples.capture: scaled, put into black bars, the whole
frame damaged), normalised and recognised by tamrio.optera. A condition's
baseline is the original 1080p screen with the same damage in full range:
"limited" damage is what normalize is to undo; noise, JPEG and a colour
shift stay on both sides. "capture chain" is realistic.damaged: a colour
shift of -10..10 per channel from the screen's seed, TV levels, noise sigma
3, JPEG 75.

Selection and command: all six slots (an empty one is right when answered
None). Opponent: all six slots of recognize_opponent_team, padded with None
(an empty slot kept as filled is wrong), and the filled slots alone. Slots
showing either form of a "near" recoloured pair of the realistic world (a
hue turned under 10 degrees) are counted apart, in a column of their own, as
the other accuracy benchmarks count them. Also per condition: how often
normalize found the crop and the range it should.

    .venv/bin/python -m benchmarks.accuracy_capture [--screens 100] [--workers 8] [--worlds kind realistic]
"""

import argparse
import dataclasses
import multiprocessing
import subprocess
import sys
import time

import cv2

from benchmarks import harness
import realistic
import samples

NOISE_JPEG = samples.DAMAGED
LIMITED = samples.Damage(limited_range=True)
LIMITED_NOISE_JPEG = dataclasses.replace(NOISE_JPEG, limited_range=True)
SIZE = (1920, 1080)

# name: (picture size, frame size, damage of screen seed, the crop normalize should find)
CONDITIONS = {
    "1280 x 720": ((1280, 720), None, None, (0, 0, 1280, 720)),
    "2560 x 1440": ((2560, 1440), None, None, (0, 0, 2560, 1440)),
    "3840 x 2160": ((3840, 2160), None, None, (0, 0, 3840, 2160)),
    "letterbox 1920 x 1200": (SIZE, (1920, 1200), None, (0, 60, 1920, 1080)),
    "letterbox 1280 x 960": ((1280, 720), (1280, 960), None, (0, 120, 1280, 720)),
    "pillarbox 2560 x 1080": (SIZE, (2560, 1080), None, (320, 0, 1920, 1080)),
    "window border 3 px": (SIZE, (1926, 1086), None, (3, 3, 1920, 1080)),
    "limited range": (SIZE, None, lambda seed: LIMITED, (0, 0, 1920, 1080)),
    "limited, letterbox 1920 x 1200": (SIZE, (1920, 1200), lambda seed: LIMITED, (0, 60, 1920, 1080)),
    "noise + JPEG": (SIZE, None, lambda seed: NOISE_JPEG, (0, 0, 1920, 1080)),
    "noise + JPEG, 1280 x 720": ((1280, 720), None, lambda seed: NOISE_JPEG, (0, 0, 1280, 720)),
    "noise + JPEG, pillarbox 2560 x 1080": (SIZE, (2560, 1080), lambda seed: NOISE_JPEG,
                                            (320, 0, 1920, 1080)),
    "limited, noise + JPEG": (SIZE, None, lambda seed: LIMITED_NOISE_JPEG, (0, 0, 1920, 1080)),
    "capture chain": (SIZE, None, realistic.damaged, (0, 0, 1920, 1080)),
    "capture chain, 1280 x 720": ((1280, 720), None, realistic.damaged, (0, 0, 1280, 720)),
}
KINDS = ("selection", "command", "opponent", "opponent filled", "near recolours")


def in_full_range(damage):
    """The damage of a condition's baseline, and its label."""
    if damage is None or damage == LIMITED:
        return None, "original 1080p"
    if damage.colour_shift != (0, 0, 0):
        return dataclasses.replace(damage, limited_range=False), "original 1080p, chain in full range"
    return dataclasses.replace(damage, limited_range=False), "original 1080p, noise + JPEG"


def recognise(optera, kind, image):
    """Six answers, None for a slot answered empty."""
    if kind == "selection":
        return list(optera.recognize_ally_team_for_selection(image))
    if kind == "command":
        return [optera.recognize_ally_pokemon_for_command(image, i) for i in range(6)]
    found = list(optera.recognize_opponent_team(image))
    return found + [None] * (6 - len(found))


def tally(counts, kind, name, found, truth):
    near = _JOB["near"]
    kinds = ((kind, False), ("opponent filled", True)) if kind == "opponent" else ((kind, False),)
    for label, filled_only in kinds:
        pairs = [(f, t) for f, t in zip(found, truth)
                 if (t is not None or not filled_only) and t not in near]
        entry = counts.setdefault((label, name), [0, 0])
        entry[0] += sum(f == t for f, t in pairs)
        entry[1] += len(pairs)
    entry = counts.setdefault(("near recolours", name), [0, 0])
    entry[0] += sum(f == t for f, t in zip(found, truth) if t in near)
    entry[1] += sum(t in near for t in truth)


_JOB = {}


def _start_worker():
    cv2.setNumThreads(1)


def count(number):
    """({(kind, condition or baseline): [right, slots]}, {condition: [crop
    right, range right, captures]}) of screen `number` of each kind."""
    world, optera, capture = _JOB["world"], _JOB["optera"], _JOB["capture"]
    module = harness.module_of(world)
    team, selected, vary = _JOB["ally"][number]
    opponents, scales = _JOB["opponent"][number]
    screens = {
        "selection": module.selection_screen(team, selected, seed=number, vary=vary, art_seed=0),
        "command": module.command_screen(team, selected, seed=number, vary=vary, art_seed=0),
        "opponent": module.opponent_screen(opponents, scales, seed=number, art_seed=0),
    }
    counts, found = {}, {}
    for kind, (screen, truth) in screens.items():
        baselines = {}
        for name, (size, frame, damage_of, crop) in CONDITIONS.items():
            damage = damage_of(number) if damage_of else None
            full, baseline = in_full_range(damage)
            if baseline not in baselines:
                original = samples.damage_image(screen, full, number)
                baselines[baseline] = recognise(optera, kind, original)
                tally(counts, kind, baseline, baselines[baseline], truth)
            image = samples.capture(screen, size, frame, damage=damage, seed=number)
            normalized, report = capture.normalize(image)
            tally(counts, kind, name, recognise(optera, kind, normalized), truth)
            right = found.setdefault(name, [0, 0, 0])
            right[0] += report.crop == crop
            right[1] += report.range_expanded == bool(damage and damage.limited_range)
            right[2] += 1
    return counts, found


def accuracy(world, args):
    started = time.perf_counter()
    species = harness.accuracy_species(world)
    optera = harness.load_tamrio(harness.write_bundle(harness.template_files(world, species)))
    from tamrio import capture
    near = {sid for pair in harness.pairs_of(world, species) if pair[2] == "near" for sid in pair[:2]}
    _JOB.update(world=world, optera=optera, capture=capture, near=near,
                ally=harness.ally_teams(species, args.screens),
                opponent=harness.opponent_teams(species, args.screens))
    totals, found = {}, {}
    # fork: the workers inherit the job and the loaded tamrio.
    with multiprocessing.get_context("fork").Pool(args.workers, initializer=_start_worker) as pool:
        for counts, reports in pool.imap_unordered(count, range(args.screens)):
            for key, (right, slots) in counts.items():
                entry = totals.setdefault(key, [0, 0])
                entry[0] += right
                entry[1] += slots
            for name, values in reports.items():
                entry = found.setdefault(name, [0, 0, 0])
                for i, value in enumerate(values):
                    entry[i] += value

    def share(kind, name):
        right, slots = totals[kind, name]
        return right / slots if slots else None

    def cell(kind, name, baseline=None):
        value = share(kind, name)
        if value is None:
            return "-"
        if baseline is None:
            return f"{100 * value:.2f}%"
        base = share(kind, baseline)
        return f"{100 * value:6.2f}% ({100 * value / base:6.2f}%)" if base else f"{100 * value:6.2f}%"

    print(f"{world} world, {len(species)} species ids, {args.screens} screens of each kind: slots "
          f"right, and after normalisation the share of the baseline's (at least 98% wanted):")
    width = 36
    print(f"  {'condition':<{width}} " + " ".join(f"{kind:>22}" for kind in KINDS)
          + f" {'crop right':>11} {'range right':>12}")
    baselines = sorted({label for _, label in totals} - set(CONDITIONS))
    for name in baselines:
        print(f"  {name:<{width}} " + " ".join(f"{cell(kind, name):>22}" for kind in KINDS))
    for name, (_, _, damage_of, _) in CONDITIONS.items():
        baseline = in_full_range(damage_of(0) if damage_of else None)[1]
        crop, levels, seen = found[name]
        print(f"  {name:<{width}} " + " ".join(f"{cell(kind, name, baseline):>22}" for kind in KINDS)
              + f" {crop:>5}/{seen:<5} {levels:>6}/{seen:<5}")
    print(f"({time.perf_counter() - started:.1f} s)", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screens", type=int, default=100)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--worlds", nargs="+", choices=harness.WORLDS, default=list(harness.WORLDS))
    parser.add_argument("--world-of", choices=harness.WORLDS, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.world_of:
        return accuracy(args.world_of, args) or 0
    # One world a process: tamrio.repos loads one bundle per process.
    rest = sys.argv[1:] if argv is None else list(argv)
    for world in args.worlds:
        subprocess.run([sys.executable, "-m", __spec__.name, *rest, "--world-of", world], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
