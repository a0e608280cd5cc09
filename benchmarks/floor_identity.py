"""The walks' answers with match_template_above and without it: a table of
every slot's answer, answer template and that template's score, over the
sample worlds and their conditions, hashed, so that two builds (or the two
ways of one build) can be held to the same table.

For each world (harness.WORLDS) a bundle of 1,300 ally and 1,300 opponent
templates (harness.speed_species); for each condition of that world, N
screens of each kind (selection, command without and with the team's
national numbers preferred, opponent). Each way runs in a process of its
own: "floor" imports tamrio as it is; "exact" hides match_template_above
from tamrio.optera's load, so that every template is scored by
match_template alone. A build without the entry gives the "exact" table
either way.

    .venv/bin/python -m benchmarks.floor_identity [--screens 6] [--worlds kind realistic]
        [--ways floor exact] [--json FILE]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import subprocess
import sys

from benchmarks import child_environment, harness

KINDS = ("selection", "command", "command, preferred", "opponent")

# Hides the entry: a copy of tamrio.utils whose export table lacks it.
HIDE_FLOOR = """
import sys, types
import tamrio, tamrio.utils as real
copy = types.ModuleType("tamrio.utils")
copy.__dict__.update(real.__dict__)
copy.__pyx_capi__ = {name: capsule for name, capsule in real.__pyx_capi__.items()
                     if name != "match_template_above"}
sys.modules["tamrio.utils"] = copy
tamrio.utils = copy
"""


def rows_of(world, screens):
    """(condition, kind, screen, slot, answer, key, score) of every slot walked."""
    import tamrio._inspect as inspect_
    species = harness.speed_species(world)
    teams = {"opponent": harness.opponent_teams(species, screens, seed=4242),
             "ally": harness.ally_teams(species, screens)}
    rows = []
    for w, condition in harness.CONDITIONS:
        if w != world:
            continue
        for number in range(screens):
            team, scales = teams["opponent"][number]
            image, _ = harness.opponent_image(world, condition, number, team, scales)
            for index in range(inspect_.filled(image)):
                rows.append((condition, "opponent", number, index, *inspect_.slot("opponent", image, index)[:3]))
            team, selected, vary = teams["ally"][number]
            selection, command, truth = harness.ally_images(world, condition, number, team, selected, vary)
            numbers = [sid[0] for sid in truth if sid is not None]
            for index in range(6):
                for kind, image, preferred in (("selection", selection, None), ("command", command, None),
                                               ("command, preferred", command, numbers)):
                    screen = kind.partition(",")[0]
                    rows.append((condition, kind, number, index,
                                 *inspect_.slot(screen, image, index, preferred)[:3]))
    return [list(row[:4]) + [list(row[4]) if row[4] else None, row[5], row[6]] for row in rows]


def child(world, way, screens):
    if way == "exact":
        exec(HIDE_FLOOR, {})
    species = harness.speed_species(world)
    path = harness.write_bundle(harness.template_files(world, species))
    harness.load_tamrio(path)
    import tamrio.optera as optera  # noqa: F401  (bound before the walks)
    print(json.dumps(rows_of(world, screens)))


def digest(rows) -> str:
    return hashlib.sha256(json.dumps(rows).encode()).hexdigest()[:16]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screens", type=int, default=6)
    parser.add_argument("--worlds", nargs="+", default=list(harness.WORLDS))
    parser.add_argument("--ways", nargs="+", default=["floor", "exact"])
    parser.add_argument("--json", help="write every table here")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args.child[0], args.child[1], args.screens)
        return 0
    tables = {}
    for world in args.worlds:
        for way in args.ways:
            out = subprocess.run([sys.executable, "-m", __spec__.name, "--screens", str(args.screens),
                                  "--child", world, way], check=True, capture_output=True, text=True,
                                 env=child_environment())
            tables[world, way] = json.loads(out.stdout.splitlines()[-1])
    print("| world | condition | slots | " + " | ".join(f"{way} hash" for way in args.ways) + " |")
    print("|---|---|---:|" + "---|" * len(args.ways))
    for world in args.worlds:
        conditions = sorted({row[0] for row in tables[world, args.ways[0]]})
        for condition in conditions:
            parts = {way: [row for row in tables[world, way] if row[0] == condition] for way in args.ways}
            print(f"| {world} | {condition} | {len(parts[args.ways[0]])} | "
                  + " | ".join(digest(parts[way]) for way in args.ways) + " |")
        print(f"| {world} | all | {len(tables[world, args.ways[0]])} | "
              + " | ".join(digest(tables[world, way]) for way in args.ways) + " |")
    same = all(tables[world, way] == tables[world, args.ways[0]] for world in args.worlds for way in args.ways)
    print("every way gives the same table" if same else "THE TABLES DIFFER")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({f"{world} {way}": rows for (world, way), rows in tables.items()}, out)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
