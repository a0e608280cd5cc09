"""Regenerates the shipped data from the sample generator: the template bundle
resources/tamrio.dat and the sample screenshots in examples/ with their truth.

    python tools/make_examples.py

The bundle is packed with the default key numbers of bundle-key.toml.
"""

import json
import pathlib
import sys

import cv2

import pack
import samples

ROOT = pathlib.Path(__file__).resolve().parent.parent
SPECIES_COUNT = 60
TWO_FORMS = 8
SEED = 7


def screens(species):
    """The shipped screenshots by file name, each with its truth."""
    team = species[:6]
    selection, selection_truth = samples.selection_screen(team[:5], selected=1, seed=SEED)
    command, command_truth = samples.command_screen(team, selected=2, seed=SEED)
    opponent, opponent_truth = samples.opponent_screen(species[6:10], seed=SEED)
    return {
        "selection.png": (selection, selection_truth),
        "command.png": (command, command_truth),
        "opponent-preview.png": (opponent, opponent_truth),
    }


def main():
    species = samples.species_set(SPECIES_COUNT, TWO_FORMS, seed=SEED)
    entries = samples.template_files(species, seed=SEED)
    bundle = ROOT / "resources" / "tamrio.dat"
    pack.write_bundle(bundle, pack.pack(entries))
    print(f"{bundle.relative_to(ROOT)}: {len(entries)} templates, {bundle.stat().st_size} bytes")

    examples = ROOT / "examples"
    examples.mkdir(exist_ok=True)
    truth = {}
    for name, (image, slots) in screens(species).items():
        cv2.imwrite(str(examples / name), image, [cv2.IMWRITE_PNG_COMPRESSION, 9])
        truth[name] = [None if s is None else list(s) for s in slots]
        print(f"examples/{name}: {truth[name]}")
    (examples / "truth.json").write_text(json.dumps(truth, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
