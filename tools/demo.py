"""Recognises the shipped sample screenshots in examples/ with the installed
tamrio and its shipped bundle, compares the answers with the truth and writes
an annotated copy of each (what `tamrio KIND IMAGE --annotate OUT` writes)
to build/demo/.

Exits nonzero when an answer differs.
"""

import json
import pathlib
import sys
import time

import cv2

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
ANNOTATED = ROOT / "build" / "demo"


def recognise(name, image):
    from tamrio import optera

    if name.startswith("selection"):
        return list(optera.recognize_ally_team_for_selection(image))
    if name.startswith("command"):
        return [optera.recognize_ally_pokemon_for_command(image, i) for i in range(6)]
    return list(optera.recognize_opponent_team(image))


def write_annotated(name, image) -> pathlib.Path:
    from tamrio import recognition, report

    kind = name.split(".")[0].split("-")[0]
    slots = recognition.recognise_slots(kind, image, None, None, map, name)
    ANNOTATED.mkdir(parents=True, exist_ok=True)
    out = ANNOTATED / f"{pathlib.Path(name).stem}-annotated.png"
    report.write_annotated(out, image, kind, slots)
    return out


def main():
    started = time.perf_counter()
    from tamrio import repos

    print(f"tamrio loaded in {time.perf_counter() - started:.2f} s; bundle loaded: {repos.successful}")
    truth = json.loads((EXAMPLES / "truth.json").read_text())
    wrong = 0
    for name, expected in truth.items():
        # Trailing empty opponent slots are not answered at all.
        expected = [None if s is None else tuple(s) for s in expected]
        if name.startswith("opponent"):
            while expected and expected[-1] is None:
                expected.pop()
        image = cv2.imread(str(EXAMPLES / name), cv2.IMREAD_COLOR)
        started = time.perf_counter()
        answers = recognise(name, image)
        elapsed = time.perf_counter() - started
        print(f"\n{name} ({elapsed * 1000:.0f} ms)")
        for index, (answer, want) in enumerate(zip(answers, expected, strict=False)):
            mark = "ok" if answer == want else f"WRONG, expected {want}"
            print(f"  slot {index}: {answer}  {mark}")
        if answers != expected:
            wrong += 1
            if len(answers) != len(expected):
                print(f"  WRONG: {len(answers)} answers, expected {len(expected)}")
        print(f"  annotated copy: {write_annotated(name, image).relative_to(ROOT)}")
    print("\nall answers match the truth" if not wrong else f"\n{wrong} screenshot(s) answered wrongly")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
