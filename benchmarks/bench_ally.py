"""Time of the ally recognisers with 1,300 ally templates.

One selection slot, a whole selection team, and one command slot without and
with accepted preferred numbers, each beside a plain Python implementation
of the same steps (numpy and cv2, the same tamrio.utils.match_template
called from Python, a walk over the same decoded templates) in the same run;
then the share of the native time that is spent outside match_template, two
ways: the native time less the time of the same match_template calls alone,
and the native time with a match_template that does nothing (a scripted
stand-in, in a subprocess; needs the test-only modules of a testing build).

    .venv/bin/python -m benchmarks.bench_ally [--repeat 15]
"""

import argparse
import functools
import json
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

import benchmarks
import bundles
import samples
from benchmarks import walks

# 1,000 species, 299 of them with a second form, 1017 with three: 1,300.
SPECIES = samples.species_set(1000, 299)


def best_times(calls, repeat):
    """The shortest of `repeat` timings of each call, taken in turns so that
    a busy machine slows all of them alike."""
    times = [[] for _ in calls]
    for _ in range(repeat):
        for call, taken in zip(calls, times):
            started = time.perf_counter()
            call()
            taken.append(time.perf_counter() - started)
    return [min(taken) for taken in times]


# ---------------------------------------------------------------------------
# The same steps in Python

def python_recognizer(templates, match_template, is_selected_color):
    """The plain walks of benchmarks/walks.py over templates {key: image},
    scoring with match_template(template, icon) and telling the highlight
    with is_selected_color: (selection(image, index), command(image, index,
    preferred_ids=None))."""
    source = walks.dict_source(templates)

    def walk(icon, preferred_ids=None):
        # One call between the walk and match_template, as a user would write it.
        return walks.walk_ally(source, lambda template: match_template(template, icon), preferred_ids)

    def selection(image, index):
        return walk(walks.selection_icon(image, index, is_selected_color))

    def command(image, index, preferred_ids=None):
        return walk(walks.command_icon(image, index, is_selected_color), preferred_ids)

    return selection, command


# ---------------------------------------------------------------------------
# The native time with a match_template that does nothing

TRIVIAL = """
import json, sys, time
exec({substitute!r})
import numpy as np
import standins
import samples
from tamrio import _testing_scripted_capi  # noqa: F401  (a testing build)
import tamrio.utils as real_utils
standins.install_utils(match_template=lambda a, b: 0.0,
                       is_selected_color=real_utils.is_selected_color)
from tamrio import optera
team = {team!r}
image, _ = samples.selection_screen(team)
command_image, _ = samples.command_screen(team)
def best(call):
    times = []
    for _ in range({repeat}):
        started = time.perf_counter(); call(); times.append(time.perf_counter() - started)
    return min(times)
from benchmarks import bench_ally
templates = {{samples.ally_key(sid): samples.ally_template(sid) for sid in bench_ally.SPECIES}}
py_selection, py_command = bench_ally.python_recognizer(
    templates, lambda a, b: 0.0, real_utils.is_selected_color)
print(json.dumps({{
    "selection slot": [best(lambda: optera.recognize_ally_pokemon_for_selection(image, 0)),
                       best(lambda: py_selection(image, 0))],
    "command slot, no preferred":
        [best(lambda: optera.recognize_ally_pokemon_for_command(command_image, 0)),
         best(lambda: py_command(command_image, 0))],
}}))
"""


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args(argv)

    started = time.perf_counter()
    templates = {samples.ally_key(sid): samples.ally_template(sid) for sid in SPECIES}
    entries = {}
    for key, image in templates.items():
        ok, data = cv2.imencode(".png", image)
        entries[key] = data.tobytes()
    folder = tempfile.mkdtemp(prefix="tamrio-bench-")
    path = bundles.write_resources_package(folder, entries)
    substitute = bundles.substitute_resources_code(path)
    exec(substitute, {})
    import tamrio.repos
    import tamrio.utils
    from tamrio import optera
    assert tamrio.repos.successful
    # The Python walk goes over the same decoded images, in the bundle's order.
    decoded = {key: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
               for key, data in entries.items()}
    print(f"{len(entries)} ally templates of {len({n for n, _ in SPECIES})} species "
          f"(set-up {time.perf_counter() - started:.1f} s)")

    py_selection, py_command = python_recognizer(
        decoded, tamrio.utils.match_template, tamrio.utils.is_selected_color)
    team = SPECIES[100:106]
    image, truth = samples.selection_screen(team, selected=2)
    command_image, command_truth = samples.command_screen(team, selected=2)
    numbers = [sid[0] for sid in command_truth]
    for index in range(6):
        assert optera.recognize_ally_pokemon_for_selection(image, index) == truth[index]
        assert py_selection(image, index) == truth[index]
        assert optera.recognize_ally_pokemon_for_command(command_image, index, numbers) \
            == py_command(command_image, index, numbers) == command_truth[index]

    rows = [
        ("selection slot", lambda: optera.recognize_ally_pokemon_for_selection(image, 0),
         lambda: py_selection(image, 0), args.repeat),
        ("selection team of six", lambda: list(optera.recognize_ally_team_for_selection(image)),
         lambda: list(map(functools.partial(py_selection, image), range(6))),
         max(3, args.repeat // 3)),
        ("command slot, no preferred",
         lambda: optera.recognize_ally_pokemon_for_command(command_image, 0),
         lambda: py_command(command_image, 0), args.repeat),
        ("command slot, preferred accepted",
         lambda: optera.recognize_ally_pokemon_for_command(command_image, 0, [team[0][0]]),
         lambda: py_command(command_image, 0, [team[0][0]]), args.repeat * 20),
        ("command slot, team preferred",
         lambda: optera.recognize_ally_pokemon_for_command(command_image, 0, numbers),
         lambda: py_command(command_image, 0, numbers), args.repeat * 20),
    ]
    print(f"{'':34} {'native':>10} {'Python':>10} {'ratio':>7}")
    native = {}
    for name, fast, slow, repeat in rows:
        native[name], python = best_times([fast, slow], repeat)
        print(f"{name:34} {native[name] * 1e3:8.3f} ms {python * 1e3:8.3f} ms "
              f"{python / native[name]:6.2f}x")

    # Share outside match_template (1): the same calls of match_template alone,
    # on the cleaned icon the core makes for slot 0 (found here by the Python
    # steps, which the tests hold to the native ones).
    trimmed = image[147:255, 155:805]
    cleaned = samples.clean_icon(trimmed[3:65, 453:600], trimmed[10, 18])
    match = tamrio.utils.match_template
    pairs = list(decoded.values())

    def match_only():
        for template in pairs:
            match(template, cleaned)

    slot, alone = best_times(
        [lambda: optera.recognize_ally_pokemon_for_selection(image, 0), match_only], args.repeat)
    print(f"match_template alone, {len(pairs)} calls from Python: {alone * 1e3:.3f} ms "
          f"({alone / len(pairs) * 1e6:.2f} us a call); outside it: "
          f"{(slot - alone) * 1e3:.3f} ms = {100 * (slot - alone) / slot:.2f}% of a selection slot")

    # Share outside match_template (2): a match_template that does nothing.
    code = TRIVIAL.format(substitute=substitute, team=team, repeat=args.repeat * 4)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            cwd=folder, env=benchmarks.child_environment())
    if result.returncode != 0:
        print("trivial match_template run failed (needs a testing build):",
              result.stderr.strip().splitlines()[-1])
    else:
        trivial = json.loads(result.stdout)
        for name, (taken, python) in trivial.items():
            print(f"{name} with a match_template that does nothing: native "
                  f"{taken * 1e3:.3f} ms = {100 * taken / native[name]:.3f}% of the real one; "
                  f"Python {python * 1e3:.3f} ms ({python / taken:.1f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
