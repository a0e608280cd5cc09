"""How long the sample generator takes: a template set and each screen.

    .venv/bin/python benchmarks/bench_samples.py [--count 200 --two-forms 20]
"""

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))

import samples  # noqa: E402


def timed(label, call, repeat=1):
    start = time.perf_counter()
    for _ in range(repeat):
        result = call()
    elapsed = (time.perf_counter() - start) / repeat
    print(f"{label:<44} {elapsed * 1000:9.1f} ms")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--two-forms", type=int, default=20)
    args = parser.parse_args()
    species = timed("species_set", lambda: samples.species_set(args.count, args.two_forms))
    files = timed(f"template_files ({len(species)} ids, first time)", lambda: samples.template_files(species))
    timed("template_files (memoised art)", lambda: samples.template_files(species))
    print(f"{len(files)} files, {sum(map(len, files.values())) / 1e6:.2f} MB of PNG")
    team = species[:6]
    for name, screen in (("selection_screen", samples.selection_screen),
                         ("command_screen", samples.command_screen),
                         ("opponent_screen", samples.opponent_screen)):
        seeds = iter(range(1000))
        timed(f"{name} (clean)", lambda: screen(team, seed=next(seeds)), repeat=5)
        timed(f"{name} (DAMAGED)", lambda: screen(team, seed=next(seeds), damage=samples.DAMAGED), repeat=5)


if __name__ == "__main__":
    main()
