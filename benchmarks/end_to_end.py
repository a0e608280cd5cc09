"""End to end: tamrio over a full-size bundle, beside a plain Python + cv2
implementation of the same recognisers.

For each sample world (tools/samples.py, the kind one, and tools/realistic.py)
a bundle of the generator's templates of 1,300 species ids over all 1,025
national numbers (harness.speed_species): 1,300 ally and 1,300 opponent
templates, loaded by the real tamrio.repos. Then, for tamrio and for the
plain walks of benchmarks/harness.py (cv2.matchTemplate, TM_CCOEFF_NORMED,
alpha / 255 as float mask weights, cv2.setNumThreads(1)):

- import: median time, resident memory added and peak memory of a fresh
  interpreter that imports tamrio.optera (which loads the bundle) once cv2
  and numpy are imported; for plain cv2, of one that reads the same bundle
  with cryptography's Fernet, pickle and cv2.imdecode;
- latency per recogniser (selection, command, opponent): median and p90 of
  one filled slot and of a whole team, on clean and damaged screens, the team
  single-threaded and through a six-thread pool's map; tamrio and plain cv2
  run in turns, screen by screen;
- accuracy on N screens of each kind, clean and damaged: the share of slots
  answered right (an empty slot is right when it gets no answer) and of
  filled slots.

"damaged" is the capture chain of realistic.damaged (colour shift, TV
levels, noise, JPEG); the kind world is also measured with samples.DAMAGED
(noise and JPEG only). The tables go to benchmarks/end_to_end.md. Takes
over an hour with both worlds; not part of CI.

    .venv/bin/python -m benchmarks.end_to_end [--screens 300] [--timing-screens 10]
        [--workers 12] [--worlds kind realistic] [--out benchmarks/end_to_end.md]
"""

from __future__ import annotations

import argparse
import functools
import json
import multiprocessing
import os
import pathlib
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from benchmarks import harness, walks

import cv2  # noqa: E402  (after harness, which sets the generator's threads)
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
KINDS = ("selection", "command", "opponent")
LATENCY_CONDITIONS = ("clean", "damaged")
IMPORT_RUNS = 5
TEAM_THREADS = 6

# The process's resident memory now and at its highest, in MiB (Linux).
MEMORY = """
def memory_mib():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return {name: int(fields[field].split()[0]) / 1024 for name, field in (("rss", "VmRSS"), ("peak", "VmHWM"))}
"""

IMPORT_TAMRIO = MEMORY + """
import json, sys, time
exec(sys.argv[1], {})
import cv2, numpy
before = memory_mib()
started = time.perf_counter()
import tamrio.optera, tamrio.repos
seconds = time.perf_counter() - started
assert tamrio.repos.successful
after = memory_mib()
print(json.dumps({"seconds": seconds, "peak": after["peak"], "added": after["rss"] - before["rss"],
                  "before": before["rss"]}))
"""

IMPORT_PLAIN = MEMORY + """
import json, pathlib, pickle, sys, time
import cv2, numpy
from cryptography.fernet import Fernet
from tamrio import pack
before = memory_mib()
started = time.perf_counter()
token = pathlib.Path(sys.argv[1]).read_bytes()
payload = pickle.loads(Fernet(pack.bundle_key()).decrypt(token))
templates = {key: cv2.imdecode(numpy.frombuffer(value, numpy.uint8), cv2.IMREAD_UNCHANGED)
             for key, value in payload.items()}
seconds = time.perf_counter() - started
after = memory_mib()
print(json.dumps({"seconds": seconds, "peak": after["peak"], "added": after["rss"] - before["rss"],
                  "before": before["rss"]}))
"""


# ---------------------------------------------------------------------------
# The two implementations, recogniser by recogniser

class Plain:
    """The plain walks of benchmarks/walks.py over the bundle's decoded templates."""

    def __init__(self, templates):
        self.source = walks.dict_source(templates)

    def slot(self, kind, image, index):
        if kind == "opponent":
            return walks.recognize_opponent_pokemon(image, index, self.source, walks.cv2_opponent_score)
        icon = walks.selection_icon(image, index) if kind == "selection" else walks.command_icon(image, index)
        return walks.recognize_ally(icon, self.source, walks.cv2_ally_score)

    def team(self, kind, image, map_=map):
        if kind == "opponent":
            return list(walks.recognize_opponent_team(image, self.source, walks.cv2_opponent_score, map_))
        return list(map_(functools.partial(self.slot, kind, image), range(6)))


class Tamrio:
    """The public recognisers of tamrio.optera."""

    def __init__(self, optera):
        self.optera = optera

    def slot(self, kind, image, index):
        if kind == "opponent":
            return self.optera.recognize_opponent_pokemon(image, index)
        if kind == "selection":
            return self.optera.recognize_ally_pokemon_for_selection(image, index)
        return self.optera.recognize_ally_pokemon_for_command(image, index)

    def team(self, kind, image, map_=map):
        if kind == "opponent":
            return list(self.optera.recognize_opponent_team(image, map_))
        if kind == "selection":
            return list(self.optera.recognize_ally_team_for_selection(image, map_))
        # The command screen has no team function: six slots through map_.
        return list(map_(functools.partial(self.optera.recognize_ally_pokemon_for_command, image), range(6)))


def teams_of(species, count):
    """The teams of `count` screens of each kind: the opponent's (team,
    scales), the ally screens' (team, selected slot, vary)."""
    return {"opponent": harness.opponent_teams(species, count, seed=4242), "ally": harness.ally_teams(species, count)}


def screen_of(world, kind, condition, number, teams):
    """(image, truth) of screen `number` of a kind and condition."""
    if kind == "opponent":
        team, scales = teams["opponent"][number]
        return harness.opponent_image(world, condition, number, team, scales)
    team, selected, vary = teams["ally"][number]
    selection, command, truth = harness.ally_images(world, condition, number, team, selected, vary)
    return (selection if kind == "selection" else command), truth


# ---------------------------------------------------------------------------
# Measurements, each in a process of its own for the bundle it loads

def measure_import(world, path, bundle_file):
    """Median seconds and peak MiB of the tamrio and the plain import."""
    out = {}
    for label, code, argument in (("tamrio", IMPORT_TAMRIO, harness.bundles.substitute_resources_code(path)),
                                  ("plain cv2", IMPORT_PLAIN, str(bundle_file))):
        runs = [json.loads(subprocess.run([sys.executable, "-c", code, argument], check=True,
                                          capture_output=True, text=True).stdout)
                for _ in range(IMPORT_RUNS)]
        out[label] = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
    return out


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def measure_latency(world, teams, implementations, screens):
    """{(kind, condition, what): {label: [seconds]}}, what being "slot",
    "team" or "team, 6 threads"."""
    cv2.setNumThreads(1)
    spent = {}
    with ThreadPoolExecutor(TEAM_THREADS) as pool:
        for kind in KINDS:
            for condition in LATENCY_CONDITIONS:
                for number in range(screens):
                    image, truth = screen_of(world, kind, condition, number, teams)
                    runs = list(implementations.items())
                    # In turns, so that a busy moment of the machine falls on both.
                    for label, implementation in runs if number % 2 == 0 else runs[::-1]:
                        for index in (at for at, sid in enumerate(truth) if sid is not None):
                            started = time.perf_counter()
                            implementation.slot(kind, image, index)
                            spent.setdefault((kind, condition, "slot"), {}).setdefault(label, []).append(
                                time.perf_counter() - started)
                        for what, map_ in (("team", map), (f"team, {TEAM_THREADS} threads", pool.map)):
                            started = time.perf_counter()
                            implementation.team(kind, image, map_)
                            spent.setdefault((kind, condition, what), {}).setdefault(label, []).append(
                                time.perf_counter() - started)
                    print(f"  latency {world} {kind} {condition} {number + 1}/{screens}", file=sys.stderr,
                          flush=True)
    return spent


_JOB = {}


def _answer_screen(job):
    kind, condition, number = job
    world, teams, implementations = _JOB["world"], _JOB["teams"], _JOB["implementations"]
    image, truth = screen_of(world, kind, condition, number, teams)
    truth = [None if sid is None else tuple(sid) for sid in truth]
    answers = {label: implementation.team(kind, image) for label, implementation in implementations.items()}
    return truth, answers


def measure_accuracy(world, teams, implementations, screens, workers):
    """{(kind, condition): {label: (slots right, slots, filled right, filled)}}."""
    conditions = [damage for w, damage in harness.CONDITIONS if w == world]
    _JOB.update(world=world, teams=teams, implementations=implementations)
    out = {}
    with multiprocessing.get_context("fork").Pool(workers, initializer=cv2.setNumThreads, initargs=(1,)) as pool:
        for kind in KINDS:
            for condition in conditions:
                jobs = [(kind, condition, number) for number in range(screens)]
                counts = {label: [0, 0, 0, 0] for label in implementations}
                for truth, answers in pool.imap_unordered(_answer_screen, jobs, chunksize=2):
                    for label, team in answers.items():
                        team = list(team) + [None] * (6 - len(team))
                        count = counts[label]
                        for sid, answer in zip(truth, team):
                            count[0] += answer == sid
                            count[1] += 1
                            count[2] += sid is not None and answer == sid
                            count[3] += sid is not None
                out[kind, condition] = counts
                print(f"  accuracy {world} {kind} {condition} done", file=sys.stderr, flush=True)
    return out


def run_world(world, args):
    """Everything for one world, in this process; prints one JSON document."""
    species = harness.speed_species(world)
    files = harness.template_files(world, species)
    path = harness.write_bundle(files)
    bundle_file = pathlib.Path(path) / harness.bundles.PACKAGE / "tamrio.dat"
    result = {"world": world, "ally": sum(k.startswith(walks.ALLY_PREFIX) for k in files),
              "opponent": sum(k.startswith(walks.OPPONENT_PREFIX) for k in files),
              "bundle_mib": bundle_file.stat().st_size / 2**20}
    result["import"] = measure_import(world, path, bundle_file)
    implementations = {"tamrio": Tamrio(harness.load_tamrio(path)), "plain cv2": Plain(harness.decoded(files))}
    teams = teams_of(species, max(args.screens, args.timing_screens))
    latency = measure_latency(world, teams, implementations, args.timing_screens)
    result["latency"] = [[*key, label, statistics.median(values), percentile(values, 0.9)]
                         for key, by_label in latency.items() for label, values in by_label.items()]
    accuracy = measure_accuracy(world, teams, implementations, args.screens, args.workers)
    result["accuracy"] = [[*key, label, *count] for key, by_label in accuracy.items()
                          for label, count in by_label.items()]
    print(json.dumps(result))


# ---------------------------------------------------------------------------
# The Markdown

def milliseconds(seconds):
    return f"{seconds * 1e3:.1f}" if seconds < 10 else f"{seconds:.0f} s"


def markdown(results, args) -> str:
    lines = ["# End-to-end figures", "",
             f"`python -m benchmarks.end_to_end --screens {args.screens} --timing-screens {args.timing_screens}"
             f" --workers {args.workers}`, on a shared machine of {os.cpu_count()} cores"
             " (medians; timings are noisy). Plain cv2: the walks of `benchmarks/walks.py` with"
             " `cv2.matchTemplate` (alpha as float mask weights), `cv2.setNumThreads(1)`.", ""]
    for result in results:
        world = result["world"]
        lines += [f"## The {world} world: {result['ally']:,} ally and {result['opponent']:,} opponent templates "
                  f"({result['bundle_mib']:.1f} MiB bundle)", "",
                  "| import | tamrio | plain cv2 | plain / tamrio |", "|---|---:|---:|---:|"]
        imports = result["import"]
        t, p = imports["tamrio"], imports["plain cv2"]
        lines.append(f"| time (s) | {t['seconds']:.2f} | {p['seconds']:.2f} | {p['seconds'] / t['seconds']:.1f}x |")
        lines.append(f"| resident memory added (MiB) | {t['added']:.0f} | {p['added']:.0f} | "
                     f"{p['added'] / t['added']:.2f}x |")
        lines.append(f"| peak resident memory (MiB; {t['before']:.0f} with cv2 and numpy alone) | "
                     f"{t['peak']:.0f} | {p['peak']:.0f} | {p['peak'] / t['peak']:.2f}x |")
        lines += ["", "| recogniser | screens | call | tamrio median (ms) | tamrio p90 | "
                  "plain cv2 median | plain cv2 p90 | plain / tamrio (median) |",
                  "|---|---|---|---:|---:|---:|---:|---:|"]
        rows = {}
        for kind, condition, what, label, median, p90 in result["latency"]:
            rows.setdefault((kind, condition, what), {})[label] = (median, p90)
        for (kind, condition, what), by_label in rows.items():
            tm, tp = by_label["tamrio"]
            pm, pp = by_label["plain cv2"]
            lines.append(f"| {kind} | {condition} | {what} | {milliseconds(tm)} | {milliseconds(tp)} | "
                         f"{milliseconds(pm)} | {milliseconds(pp)} | {pm / tm:.1f}x |")
        lines += ["", f"| recogniser | screens | tamrio: slots right | filled slots right | "
                  "plain cv2: slots right | filled slots right |", "|---|---|---:|---:|---:|---:|"]
        counts = {}
        for kind, condition, label, right, slots, filled_right, filled in result["accuracy"]:
            counts.setdefault((kind, condition), {})[label] = (right, slots, filled_right, filled)
        for (kind, condition), by_label in counts.items():
            cells = []
            for label in ("tamrio", "plain cv2"):
                right, slots, filled_right, filled = by_label[label]
                cells += [f"{100 * right / slots:.2f}%", f"{100 * filled_right / filled:.2f}%"]
            screens = args.screens
            lines.append(f"| {kind} | {condition} ({screens}) | " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--screens", type=int, default=300)
    parser.add_argument("--timing-screens", type=int, default=10)
    parser.add_argument("--workers", type=int, default=12)
    parser.add_argument("--worlds", nargs="+", choices=harness.WORLDS, default=list(harness.WORLDS))
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "end_to_end.md")
    parser.add_argument("--world-of", choices=harness.WORLDS, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.world_of:
        run_world(args.world_of, args)
        return 0
    rest = sys.argv[1:] if argv is None else list(argv)
    results = []
    for world in args.worlds:
        # A process per world: tamrio.repos loads one bundle per process.
        done = subprocess.run([sys.executable, "-m", __spec__.name, *rest, "--world-of", world], check=True,
                              stdout=subprocess.PIPE, text=True)
        results.append(json.loads(done.stdout.splitlines()[-1]))
    text = markdown(results, args)
    args.out.write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
