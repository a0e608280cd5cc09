"""How long the sample generators take: a template set and each screen, in both worlds.

    .venv/bin/python -m benchmarks.bench_samples [--count 200 --two-forms 20]
"""

import argparse
import time


import realistic
import samples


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
    worlds = (("kind", samples, lambda: samples.species_set(args.count, args.two_forms)),
              ("realistic", realistic, lambda: realistic.species_set(args.count)))
    for world, module, species_of in worlds:
        print(f"{world} world:")
        species = timed("species_set", species_of)
        files = timed(f"template_files ({len(species)} ids, first time)", lambda: module.template_files(species))
        timed("template_files (memoised art)", lambda: module.template_files(species))
        print(f"{len(files)} files, {sum(map(len, files.values())) / 1e6:.2f} MB of PNG")
        team = species[:6]
        damaged = samples.DAMAGED if module is samples else realistic.damaged(0)
        for name in ("selection_screen", "command_screen", "opponent_screen"):
            screen = getattr(module, name)
            seeds = iter(range(1000))
            timed(f"{name} (clean)", lambda: screen(team, seed=next(seeds)), repeat=5)
            timed(f"{name} (damaged)", lambda: screen(team, seed=next(seeds), damage=damaged), repeat=5)

if __name__ == "__main__":
    main()
