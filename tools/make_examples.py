"""Regenerates the shipped data from the sample generator: the template bundle
resources/tamrio.dat, the sample screenshots in examples/ with their truth,
the screens' furniture learnt from them (python/tamrio/shipped-screens.json,
what tamrio.screens.detect knows the screens by unless told otherwise), and
the README's annotated picture, docs/annotated-opponent.png.

    python tools/make_examples.py
    python tools/make_examples.py --screens    # only the furniture, from examples/ as they are

The bundle is packed with the key numbers of the installed build (by default
bundle-key.toml's): run it with the environment that tools/run-tests sets up,
.venv/bin/python tools/make_examples.py.
"""

import argparse
import json
import pathlib
import sys
import tempfile

import cv2

import samples
from tamrio import cli, pack, references

ROOT = pathlib.Path(__file__).resolve().parent.parent
SPECIES_COUNT = 60
TWO_FORMS = 8
SEED = 7
# The opponent panel of the annotated sample, with the labels beside it.
PICTURE_BOX = (200, 870, 1190, 1480)  # top, bottom, left, right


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


# Which shipped screenshot shows which screen.
REFERENCES = {"selection": "selection.png", "command": "command.png", "opponent": "opponent-preview.png"}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screens", action="store_true",
                        help="only the furniture, learnt from examples/ as they are")
    if parser.parse_args(argv).screens:
        write_screens(ROOT / "examples", ROOT / "python" / "tamrio" / references.SHIPPED)
        return 0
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
    write_screens(examples, ROOT / "python" / "tamrio" / references.SHIPPED)
    write_picture(bundle, examples / "opponent-preview.png", ROOT / "docs" / "annotated-opponent.png")
    return 0


def write_screens(examples, out):
    """The furniture of the three screens, learnt from the screenshots as
    written (PNG keeps every pixel), into the learnt-reference file out."""
    screenshots = {kind: [cv2.imread(str(examples / name))] for kind, name in REFERENCES.items()}
    pathlib.Path(out).write_text(references.dumps(references.learn(screenshots)))
    print(f"{out.relative_to(ROOT)}")


def write_picture(bundle, screenshot, out):
    """The part of `tamrio opponent SCREENSHOT --annotate` that shows the
    slots, read with the bundle just written."""
    with tempfile.TemporaryDirectory() as folder:
        annotated = pathlib.Path(folder) / "annotated.png"
        if cli.main(["opponent", str(screenshot), "--bundle", str(bundle), "--annotate", str(annotated)]) != 0:
            raise RuntimeError("the annotated sample could not be made")
        top, bottom, left, right = PICTURE_BOX
        cv2.imwrite(str(out), cv2.imread(str(annotated))[top:bottom, left:right],
                    [cv2.IMWRITE_PNG_COMPRESSION, 9])
    print(f"{out.relative_to(ROOT)}")


if __name__ == "__main__":
    sys.exit(main())
