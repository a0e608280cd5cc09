"""What the accuracy and speed benchmarks share.

- The two sample worlds (tools/samples.py, the kind one, and
  tools/realistic.py) and the conditions a screen is drawn under.
- Bundles of a world's templates, loaded by the real tamrio.repos in place
  of tamrio.resources.
- Scoring whole screens in worker processes (fork), each with
  cv2.setNumThreads(1): score_opponent_screens and score_ally_screens give a
  row of scores per slot (every template), from which the answers of the
  plain walks (benchmarks/walks.py) follow exactly as the walks compute
  them.

Run the benchmarks from a development environment (bash tools/run-tests
sets one up), e.g. .venv/bin/python -m benchmarks.accuracy_opponent.
"""

from __future__ import annotations

import argparse
import dataclasses
import multiprocessing
import os
import subprocess
import sys
import tempfile

# Spinning BLAS threads of the generator would steal the workers' cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import bundles  # noqa: E402
import realistic  # noqa: E402
import samples  # noqa: E402
from benchmarks import walks  # noqa: E402

SPEED_TEMPLATES = 1300


# ---------------------------------------------------------------------------
# Worlds and conditions

WORLDS = ("kind", "realistic")
# (world, damage): "DAMAGED" is samples.DAMAGED (noise and JPEG, the kind
# world's figures as they were first measured); "damaged" is the capture
# chain of realistic.damaged, its colour shift drawn per screen.
CONDITIONS = (("kind", "clean"), ("kind", "DAMAGED"), ("kind", "damaged"),
              ("realistic", "clean"), ("realistic", "damaged"))


def module_of(world: str):
    return {"kind": samples, "realistic": realistic}[world]


def damage_of(damage: str, seed: int):
    """The samples.Damage of a condition's screen `seed`, or None."""
    if damage == "damaged":
        return realistic.damaged(seed)
    return {"clean": None, "DAMAGED": samples.DAMAGED}[damage]


def accuracy_species(world: str):
    """The species of a world's accuracy runs: 200 national numbers, with
    second forms (kind: 20, half recoloured; realistic: 10 recoloured of each
    strength and 10 reshaped) and the special-rate names."""
    return samples.species_set(200, 20) if world == "kind" else realistic.species_set(200)


def speed_species(world: str):
    """1,300 ids over all 1,025 national numbers, for the speed runs."""
    if world == "kind":
        return samples.species_set(1025, SPEED_TEMPLATES - 1025)[:SPEED_TEMPLATES]
    # 3 x 91 recolours and 2 reshapes, 1017-02 and 1017-01 among them.
    return realistic.species_set(1025, recolours=91, reshaped=2)


def pairs_of(world: str, species) -> list[tuple[tuple, tuple, str]]:
    """(form 00, recoloured form, strength) of every recoloured pair; the
    kind world's recolours are all of one strength, 'kind'."""
    if world == "realistic":
        return realistic.recoloured_pairs(species)
    ids = set(species)
    return [((n, 0), (n, f), "kind") for n, f in sorted(ids)
            if f and samples.variant_kind((n, f)) == "recolour" and (n, 0) in ids]


def template_files(world: str, species) -> dict[str, bytes]:
    return module_of(world).template_files(species)


# ---------------------------------------------------------------------------
# Bundles

def write_bundle(files) -> str:
    """Packs files into a stand-in tamrio.resources package in a new
    temporary folder (left in place for the process and its children) and
    returns its sys.path entry."""
    return bundles.write_resources_package(tempfile.mkdtemp(prefix="tamrio-bench-"), files)


def load_tamrio(path):
    """Makes the package under path tamrio.resources, imports tamrio.optera
    and returns it.  Once per process: the repository loads at import."""
    exec(bundles.substitute_resources_code(path), {})
    import tamrio.optera
    import tamrio.repos
    if not tamrio.repos.successful:
        raise RuntimeError("the benchmark bundle did not load")
    return tamrio.optera


def decoded(files) -> dict[str, np.ndarray]:
    """The templates as a user's program reads them: by key, in bundle order."""
    return {key: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
            for key, data in files.items()}


# ---------------------------------------------------------------------------
# Screens

def opponent_teams(species, count: int, seed: int = 2026):
    """(team, scales) of `count` screens: one to six filled slots, every
    species in a shuffled cycle, each at a random one of the three scales."""
    rng = np.random.default_rng(seed)
    cycle, screens = [], []
    for _ in range(count):
        filled = int(rng.integers(1, 7))
        team = []
        while len(team) < filled:
            if not cycle:
                cycle = [species[int(i)] for i in rng.permutation(len(species))]
            sid = cycle.pop()
            if sid not in team:
                team.append(sid)
        screens.append((team, [samples.OPPONENT_SCALES[int(i)] for i in rng.integers(0, 3, filled)]))
    return screens


def ally_teams(species, count: int):
    """(team of six with None for empty slots, selected slot or None, vary) of `count` screens."""
    out = []
    for screen in range(count):
        rng = np.random.default_rng([7, screen])
        picks = rng.choice(len(species), size=6, replace=False)
        team = [species[i] if rng.random() >= 0.1 else None for i in picks]
        if rng.random() < 0.15:  # trailing empty slots, as with a team of fewer than six
            keep = int(rng.integers(1, 6))
            team[keep:] = [None] * (6 - keep)
        selected = int(rng.integers(-1, 6))
        out.append((team, None if selected < 0 else selected, bool(rng.random() < 0.5)))
    return out


def opponent_image(world: str, damage: str, number: int, team, scales):
    """Screen `number` of a condition: its own scene and damage, the species
    drawn as the templates are (art seed 0)."""
    return module_of(world).opponent_screen(team, scales, seed=number, damage=damage_of(damage, number),
                                            art_seed=0)


def ally_images(world: str, damage: str, number: int, team, selected, vary):
    """(selection image, command image, truth) of screen `number` of a condition."""
    module = module_of(world)
    hurt = damage_of(damage, number)
    selection, truth = module.selection_screen(team, selected, seed=number, damage=hurt, vary=vary, art_seed=0)
    command, _ = module.command_screen(team, selected, seed=number, damage=hurt, vary=vary, art_seed=0)
    return selection, command, truth


# ---------------------------------------------------------------------------
# Scoring screens in worker processes

_JOB: dict = {}


def _start_worker():
    cv2.setNumThreads(1)


def _pool(workers: int):
    # fork: the workers inherit the job, the loaded tamrio and any callable.
    return multiprocessing.get_context("fork").Pool(workers, initializer=_start_worker)


@dataclasses.dataclass
class OpponentResult:
    number: int
    truth: list                 # six ids or None
    scales: list
    count: int                  # slots the team walk recognises
    rows: dict                  # slot -> best-of-scales score of every template, in the order's
    answers: list               # the plain walk's team, from the rows
    native: list | None         # tamrio.optera's team, when asked for


def _score_opponent_screen(job):
    number, team, scales = job
    world, damage, order, score, native = (_JOB[k] for k in ("world", "damage", "order", "score", "native"))
    image, truth = opponent_image(world, damage, number, team, scales)
    count = walks.filled_count(image)
    rows = {}
    for index in range(max(count, len(team))):
        trimmed = walks.trim_opponent(image, index)
        rows[index] = np.array([walks.best_of_scales(score, trimmed, template) for _, template in order])
    positions = walks.position_source(order)
    answers = [walks.walk_opponent(walks.opponent_walk_order(positions), rows[index].__getitem__)
               for index in range(count)]
    found = list(native.recognize_opponent_team(image)) if native is not None else None
    return OpponentResult(number, truth, list(scales) + [None] * (6 - len(scales)), count, rows, answers, found)


def score_opponent_screens(world, damage, screens, order, score, native=None, workers=12):
    """OpponentResult of every (team, scales) screen of a condition, scored
    with `score` over order (walks.opponent_order); native: tamrio.optera,
    whose team answers are kept too."""
    _JOB.update(world=world, damage=damage, order=order, score=score, native=native)
    jobs = [(number, team, scales) for number, (team, scales) in enumerate(screens)]
    with _pool(workers) as pool:
        return pool.map(_score_opponent_screen, jobs, chunksize=2)


@dataclasses.dataclass
class AllyResult:
    number: int
    truth: list                 # six ids or None
    selected: int | None
    rows: dict                  # (screen kind, slot) -> score of every ally template, in the order's
    answers: dict               # (kind, slot) -> the plain walk's answer, kind as in ALLY_KINDS
    native: dict | None         # the same from tamrio.optera


ALLY_KINDS = ("selection", "command", "command, team preferred")


def _score_ally_screen(job):
    number, team, selected, vary = job
    world, damage, order, score, native = (_JOB[k] for k in ("world", "damage", "order", "score", "native"))
    selection, command, truth = ally_images(world, damage, number, team, selected, vary)
    numbers = [sid[0] for sid in truth if sid is not None]
    positions = walks.position_source(order)
    rows, answers, found = {}, {}, {}
    for index in range(walks.SLOTS):
        for screen, icon in (("selection", walks.selection_icon(selection, index)),
                             ("command", walks.command_icon(command, index))):
            rows[screen, index] = np.array([score(icon, template) for _, template in order])
        answers["selection", index] = walks.walk_ally(positions, rows["selection", index].__getitem__)
        answers["command", index] = walks.walk_ally(positions, rows["command", index].__getitem__)
        answers["command, team preferred", index] = walks.walk_ally(
            positions, rows["command", index].__getitem__, numbers)
        if native is not None:
            found["selection", index] = native.recognize_ally_pokemon_for_selection(selection, index)
            found["command", index] = native.recognize_ally_pokemon_for_command(command, index)
            found["command, team preferred", index] = native.recognize_ally_pokemon_for_command(
                command, index, numbers)
    return AllyResult(number, truth, selected, rows, answers, found if native is not None else None)


def score_ally_screens(world, damage, screens, order, score, native=None, workers=12):
    """AllyResult of every (team, selected, vary) screen of a condition."""
    _JOB.update(world=world, damage=damage, order=order, score=score, native=native)
    jobs = [(number, team, selected, vary) for number, (team, selected, vary) in enumerate(screens)]
    with _pool(workers) as pool:
        return pool.map(_score_ally_screen, jobs, chunksize=2)


# ---------------------------------------------------------------------------
# Printing

def share(right: int, total: int) -> str:
    return f"{right}/{total} = {100 * right / total:.2f}%" if total else "-"


def pin_to_one_core() -> int:
    """Pins this process to the last core it may run on; returns that core."""
    core = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})
    cv2.setNumThreads(1)
    return core


def run_benchmark(module, doc, accuracy, timing, argv=None) -> int:
    """The command line of the accuracy benchmark module (its __spec__.name):
    accuracy(world, args) for each world, then timing(world, args), each in a
    process of its own, since tamrio.repos loads one bundle per process."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--screens", type=int, default=300)
    parser.add_argument("--timing-screens", type=int, default=10)
    parser.add_argument("--workers", type=int, default=12)
    parser.add_argument("--worlds", nargs="+", choices=WORLDS, default=list(WORLDS))
    parser.add_argument("--pairs", action="store_true", help="a line for every recoloured pair")
    parser.add_argument("--no-timing", action="store_true")
    parser.add_argument("--accuracy-of", choices=WORLDS, help=argparse.SUPPRESS)
    parser.add_argument("--timing-of", choices=WORLDS, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.accuracy_of:
        return accuracy(args.accuracy_of, args) or 0
    if args.timing_of:
        return timing(args.timing_of, args) or 0
    rest = sys.argv[1:] if argv is None else list(argv)
    for world in args.worlds:
        subprocess.run([sys.executable, "-m", module, *rest, "--accuracy-of", world], check=True)
    if not args.no_timing:
        for world in args.worlds:
            subprocess.run([sys.executable, "-m", module, *rest, "--timing-of", world], check=True)
    return 0
