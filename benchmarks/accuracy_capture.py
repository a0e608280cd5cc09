"""Share of slots recognised correctly on captures after tamrio.capture.normalize,
beside the same screens as the original 1080p screenshots.

Selection, command and opponent screens (--screens of each, default 100)
over a bundle of the ally and opponent templates of 200 species, 20 of them
with a second form, loaded by the real tamrio.repos. Each screen is captured
under every condition below (samples.capture: scaled, put into black bars,
damaged as a whole), normalised and recognised. A condition's baseline is
the original 1080p screen with the same noise and JPEG damage, if any.

Selection and command: all six slots (an empty one is right when answered
None). Opponent: all six slots of recognize_opponent_team, padded with None
(an empty slot kept as filled is wrong), and the filled slots alone.

    .venv/bin/python benchmarks/accuracy_capture.py [--screens 100] [--workers 4]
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
NOISE_JPEG = samples.DAMAGED
LIMITED = samples.Damage(limited_range=True)
LIMITED_NOISE_JPEG = samples.Damage(noise_sigma=NOISE_JPEG.noise_sigma,
                                    jpeg_quality=NOISE_JPEG.jpeg_quality, limited_range=True)

# name: (picture size, frame size, damage, the crop normalize should find)
CONDITIONS = {
    "1280 x 720": ((1280, 720), None, None, (0, 0, 1280, 720)),
    "2560 x 1440": ((2560, 1440), None, None, (0, 0, 2560, 1440)),
    "3840 x 2160": ((3840, 2160), None, None, (0, 0, 3840, 2160)),
    "letterbox 1920 x 1200": ((1920, 1080), (1920, 1200), None, (0, 60, 1920, 1080)),
    "letterbox 1280 x 960": ((1280, 720), (1280, 960), None, (0, 120, 1280, 720)),
    "pillarbox 2560 x 1080": ((1920, 1080), (2560, 1080), None, (320, 0, 1920, 1080)),
    "window border 3 px": ((1920, 1080), (1926, 1086), None, (3, 3, 1920, 1080)),
    "limited range": ((1920, 1080), None, LIMITED, (0, 0, 1920, 1080)),
    "limited, letterbox 1920 x 1200": ((1920, 1080), (1920, 1200), LIMITED, (0, 60, 1920, 1080)),
    "noise + JPEG": ((1920, 1080), None, NOISE_JPEG, (0, 0, 1920, 1080)),
    "noise + JPEG, 1280 x 720": ((1280, 720), None, NOISE_JPEG, (0, 0, 1280, 720)),
    "noise + JPEG, pillarbox 2560 x 1080": ((1920, 1080), (2560, 1080), NOISE_JPEG,
                                            (320, 0, 1920, 1080)),
    "limited, noise + JPEG": ((1920, 1080), None, LIMITED_NOISE_JPEG, (0, 0, 1920, 1080)),
}
KINDS = ("selection", "command", "opponent", "opponent filled")


def screens_for(number):
    """The three screens of one number, with their truth: an ally team of
    six (some slots empty, one slot selected on most screens) and an
    opponent team of one to six at random scales."""
    rng = np.random.default_rng([12, number])
    picks = rng.choice(len(SPECIES), size=6, replace=False)
    team = [SPECIES[i] if rng.random() >= 0.1 else None for i in picks]
    selected = int(rng.integers(-1, 6))
    selected = None if selected < 0 else selected
    vary = bool(rng.random() < 0.5)
    filled = int(rng.integers(1, 7))
    opponents = [SPECIES[i] for i in picks[:filled]]
    scales = [samples.OPPONENT_SCALES[int(i)] for i in rng.integers(0, 3, filled)]
    return {
        "selection": samples.selection_screen(team, selected, seed=number, vary=vary, art_seed=0),
        "command": samples.command_screen(team, selected, seed=number, vary=vary, art_seed=0),
        "opponent": samples.opponent_screen(opponents, scales, seed=number, art_seed=0),
    }


def _load(path):
    global optera, capture
    exec(bundles.substitute_resources_code(path), {})
    import tamrio.repos
    from tamrio import capture as capture_module
    from tamrio import optera as optera_module
    if not tamrio.repos.successful:
        raise RuntimeError("the template bundle did not load")
    optera, capture = optera_module, capture_module


def recognise(kind, image):
    """Six answers, None for a slot answered empty."""
    if kind == "selection":
        return list(optera.recognize_ally_team_for_selection(image))
    if kind == "command":
        return [optera.recognize_ally_pokemon_for_command(image, i) for i in range(6)]
    found = list(optera.recognize_opponent_team(image))
    return found + [None] * (6 - len(found))


def tally(counts, key, found, truth):
    for kind, filled_only in (((key[0], False), ("opponent filled", True)) if key[0] == "opponent"
                              else ((key[0], False),)):
        pairs = [(f, t) for f, t in zip(found, truth) if t is not None or not filled_only]
        entry = counts.setdefault((kind,) + key[1:], [0, 0])
        entry[0] += sum(f == t for f, t in pairs)
        entry[1] += len(pairs)


def count(number):
    """{(kind, condition): [right, slots]} of one screen number under every
    condition and both baselines, and per condition how often normalize
    found the crop and the range it should have."""
    counts, reports = {}, {}
    for kind, (screen, truth) in screens_for(number).items():
        for damage in (None, NOISE_JPEG):
            original = samples.damage_image(screen, damage, number)
            baseline = "original 1080p" + (", noise + JPEG" if damage else "")
            tally(counts, (kind, baseline), recognise(kind, original), truth)
        for name, (size, frame, damage, crop) in CONDITIONS.items():
            image = samples.capture(screen, size, frame, damage=damage, seed=number)
            normalized, report = capture.normalize(image)
            tally(counts, (kind, name), recognise(kind, normalized), truth)
            expected = (crop, bool(damage and damage.limited_range))
            right = reports.setdefault(name, [0, 0, 0])
            right[0] += report.crop == expected[0]
            right[1] += report.range_expanded == expected[1]
            right[2] += 1
    return counts, reports


def baseline_of(name):
    damage = CONDITIONS[name][2]
    return "original 1080p" + (", noise + JPEG" if damage and damage.noise_sigma else "")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screens", type=int, default=100)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args(argv)

    started = time.perf_counter()
    folder = tempfile.mkdtemp(prefix="tamrio-accuracy-")
    path = bundles.write_resources_package(folder, samples.template_files(SPECIES))
    print(f"bundle: ally and opponent templates of {len(SPECIES)} species ids "
          f"({time.perf_counter() - started:.1f} s)", flush=True)

    totals, found = {}, {}
    with multiprocessing.Pool(args.workers, initializer=_load, initargs=(path,)) as pool:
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
        return right / max(slots, 1)

    print(f"{args.screens} screens of each kind; slots right, and after normalisation the share "
          f"of the baseline's (at least 98% wanted):")
    width = 36
    print(f"  {'condition':<{width}} " + " ".join(f"{kind:>22}" for kind in KINDS)
          + f" {'crop right':>11} {'range right':>12}")
    for name in ("original 1080p", "original 1080p, noise + JPEG"):
        print(f"  {name:<{width}} " + " ".join(f"{100 * share(kind, name):>21.2f}%" for kind in KINDS))
    for name in CONDITIONS:
        cells = []
        for kind in KINDS:
            value, base = share(kind, name), share(kind, baseline_of(name))
            cells.append(f"{100 * value:6.2f}% ({100 * value / base:6.2f}%)")
        crop, levels, seen = found[name]
        print(f"  {name:<{width}} " + " ".join(f"{c:>22}" for c in cells)
              + f" {crop:>5}/{seen:<5} {levels:>6}/{seen:<5}")
    print(f"({time.perf_counter() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
