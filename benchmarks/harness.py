"""What the accuracy and speed benchmarks share.

- The two sample worlds (tools/samples.py, the kind one, and
  tools/realistic.py) and the conditions a screen is drawn under.
- Bundles of a world's templates, loaded by the real tamrio.repos in place
  of tamrio.resources.
- The recognisers' walks written in plain Python, as a user would write them
  with cv2, with the score a callable `score(slot_or_icon, template) -> float`:
  the opponent walk passes the slot and the template scaled by cv2.resize,
  the ally walk the cleaned icon and the template as the bundle holds it.
  cv2_opponent_score and cv2_ally_score make the plain cv2 recogniser;
  tamrio_opponent_score and tamrio_ally_score put tamrio.utils.match_template
  in the same walks; any other callable can be tried the same way.
- Scoring whole screens in worker processes (fork), each with
  cv2.setNumThreads(1): score_opponent_screens and score_ally_screens give a
  row of scores per slot (every template), from which the walks' answers
  follow exactly as the walks compute them.

Run the benchmarks from a development environment (bash tools/run-tests
sets one up), e.g. .venv/bin/python -m benchmarks.accuracy_opponent.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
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

OPPONENT_PREFIX = "images/pokemon/opponent/"
ALLY_PREFIX = "images/pokemon/ally/"
RESIZE_RATIOS = (0.86, 0.69, 0.56)
MATCH_RATE_DEFAULT = 0.8
MATCH_RATE_SPECIAL = {"0050-00": 0.85, "0128-00": 0.85, "0211-00": 0.9, "1017-00": 0.85, "1017-02": 0.85}
PREFERRED_RATE = 0.5
BACKGROUND_MIN = np.array([208, 208, 208])
BACKGROUND_MAX = np.array([240, 240, 240])
SELECTED_DELTAS = (np.array([10, 15, 45], np.uint8), np.array([55, 15, 10], np.uint8))
NORMAL_DELTAS = (np.array([10, 10, 10], np.uint8), np.array([20, 10, 10], np.uint8))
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
# The walks in plain Python

def template_name(key: str) -> str:
    file = key[max(key.rfind("/"), key.rfind("\\")) + 1:]
    dot = file.rfind(".")
    return file[:dot] if dot > 0 and file[:dot].strip(".") else file


def to_id(name: str) -> tuple[int, int]:
    national, form = name.rpartition("/")[2].partition(".")[0].split("-")
    return int(national), int(form)


@dataclasses.dataclass(frozen=True)
class Entry:
    key: str
    name: str
    image: np.ndarray


def opponent_order(templates) -> list[Entry]:
    """The opponent templates in the walk's order: by category, then in the
    bundle's order."""
    return [Entry(key, template_name(key), image)
            for category in samples.CATEGORIES
            for key, image in templates.items() if key.startswith(f"{OPPONENT_PREFIX}{category}/")]


def ally_order(templates) -> list[Entry]:
    return [Entry(key, template_name(key), image) for key, image in templates.items()
            if key.startswith(ALLY_PREFIX)]


def trim_opponent(image, index):
    top = 236 + (90 + 12) * index
    return image[top:top + 90, 1240:1342]


def is_background(region) -> bool:
    band = region[3:region.shape[0] - 3, :]
    return band.shape[0] > 0 and bool(np.all(cv2.inRange(band, BACKGROUND_MIN, BACKGROUND_MAX) == 255))


def filled_count(image) -> int:
    """How many slots the team walk recognises: trailing background slots dropped."""
    count = 6
    while count and is_background(trim_opponent(image, count - 1)):
        count -= 1
    return count


def best_of_scales(score, slot, template) -> float:
    """The best of a template's three scales, the first kept on ties."""
    return max(score(slot, cv2.resize(template, None, fx=r, fy=r)) for r in RESIZE_RATIOS)


def walk_opponent(order: list[Entry], score_of) -> tuple[int, int] | None:
    """The opponent walk: the first template over its rate, else the best;
    score_of(position in order) gives a template's best-of-scales score."""
    candidate, current = None, 0.0
    for at, entry in enumerate(order):
        score = score_of(at)
        if score > MATCH_RATE_SPECIAL.get(entry.name, MATCH_RATE_DEFAULT):
            return to_id(entry.name)
        if score > current:
            current, candidate = score, entry.name
    return to_id(candidate) if candidate else None


def recognize_opponent_pokemon(image, index, order: list[Entry], score):
    trimmed = trim_opponent(image, index)
    return walk_opponent(order, lambda at: best_of_scales(score, trimmed, order[at].image))


def recognize_opponent_team(image, order: list[Entry], score, map_func=map):
    return map_func(functools.partial(recognize_opponent_pokemon, image, order=order, score=score),
                    range(filled_count(image)))


def is_selected_color(color) -> bool:
    import tamrio.utils  # its bounds: a user would copy them
    return bool(np.all((tamrio.utils._SELECTED_LOWER <= color) & (color <= tamrio.utils._SELECTED_UPPER)))


def clean_ally_icon(region, color):
    """Background removal, crop and whitening as the ally recognisers do them."""
    lower_delta, upper_delta = SELECTED_DELTAS if is_selected_color(color) else NORMAL_DELTAS
    color = np.asarray(color, np.uint8)
    lower, upper = color - lower_delta, color + upper_delta  # 8-bit, wrapping
    copy = region.copy()
    foreground = cv2.bitwise_not(cv2.inRange(copy, lower, upper))
    rows, columns = np.nonzero(foreground)
    if rows.size == 0:
        return np.zeros((0, 0) + copy.shape[2:], copy.dtype)
    box = np.s_[rows.min():rows.max() + 1, columns.min():columns.max() + 1]
    crop, mask = copy[box].copy(), foreground[box]
    crop[mask == 0] = 255
    return crop


def selection_icon(image, index):
    top = 147 + 116 * index
    trimmed = image[top:top + 108, 155:805]
    return clean_ally_icon(trimmed[3:65, 453:600], trimmed[10, 18])


def command_icon(image, index):
    top = 160 + 126 * index
    return clean_ally_icon(image[top + 2:top + 68, 310:470], image[top + 100, 90])


def walk_ally(order: list[Entry], score_of, preferred=None) -> tuple[int, int] | None:
    """The ally walk: the preferred numbers' templates first, accepted above
    0.5, then every template; score_of(position in order) gives a score."""
    candidate, best = None, 0.0
    if preferred:
        for number in preferred:
            prefix = f"{ALLY_PREFIX}{number:04d}-"
            for at, entry in enumerate(order):
                if entry.key.startswith(prefix):
                    score = score_of(at)
                    if score > best:
                        candidate, best = entry.name, score
        if candidate is not None and best > PREFERRED_RATE:
            return to_id(candidate)
    for at in range(len(order)):
        score = score_of(at)
        if score > best:
            candidate, best = order[at].name, score
    return None if candidate is None else to_id(candidate)


def recognize_ally(icon, order: list[Entry], score, preferred=None):
    return walk_ally(order, lambda at: score(icon, order[at].image), preferred)


# ---------------------------------------------------------------------------
# Scores

def cv2_opponent_score(slot, scaled) -> float:
    """cv2.matchTemplate, TM_CCOEFF_NORMED with alpha / 255 as float mask
    weights on all three channels; a template larger than the slot scores
    0.0, and so do positions where OpenCV's coefficient is not finite."""
    if scaled.shape[0] > slot.shape[0] or scaled.shape[1] > slot.shape[1]:
        return 0.0
    colour = np.ascontiguousarray(scaled[..., :3])
    if scaled.shape[2] == 4:
        weight = scaled[..., 3].astype(np.float32) / 255
        result = cv2.matchTemplate(slot, colour, cv2.TM_CCOEFF_NORMED, mask=cv2.merge([weight] * 3))
    else:
        result = cv2.matchTemplate(slot, colour, cv2.TM_CCOEFF_NORMED)
    result[~np.isfinite(result)] = 0.0
    return float(result.max())


def cv2_ally_score(icon, template) -> float:
    """cv2.matchTemplate, TM_CCOEFF_NORMED, of the template in the cleaned
    icon; where the template is taller or wider than the icon, the icon is
    padded with white (what the cleaning paints its background) to the
    template's size, centred.  An empty icon scores 0.0."""
    if icon.size == 0:
        return 0.0
    rows, cols = max(0, template.shape[0] - icon.shape[0]), max(0, template.shape[1] - icon.shape[1])
    if rows or cols:
        icon = cv2.copyMakeBorder(icon, rows // 2, rows - rows // 2, cols // 2, cols - cols // 2,
                                  cv2.BORDER_CONSTANT, value=(255, 255, 255))
    result = cv2.matchTemplate(icon, np.ascontiguousarray(template[..., :3]), cv2.TM_CCOEFF_NORMED)
    result[~np.isfinite(result)] = 0.0
    return float(result.max())


def tamrio_opponent_score(slot, scaled) -> float:
    import tamrio.utils
    return tamrio.utils.match_template(slot, scaled)


def tamrio_ally_score(icon, template) -> float:
    import tamrio.utils
    return tamrio.utils.match_template(template, icon)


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
    rows: dict                  # slot -> best-of-scales score of every template, in walk order
    answers: list               # the plain walk's team, from the rows
    native: list | None         # tamrio.optera's team, when asked for


def _score_opponent_screen(job):
    number, team, scales = job
    world, damage, order, score, native = (_JOB[k] for k in ("world", "damage", "order", "score", "native"))
    image, truth = opponent_image(world, damage, number, team, scales)
    count = filled_count(image)
    rows = {}
    for index in range(max(count, len(team))):
        trimmed = trim_opponent(image, index)
        rows[index] = np.array([best_of_scales(score, trimmed, entry.image) for entry in order])
    answers = [walk_opponent(order, rows[index].__getitem__) for index in range(count)]
    found = list(native.recognize_opponent_team(image)) if native is not None else None
    return OpponentResult(number, truth, list(scales) + [None] * (6 - len(scales)), count, rows, answers, found)


def score_opponent_screens(world, damage, screens, order, score, native=None, workers=12):
    """OpponentResult of every (team, scales) screen of a condition, scored
    with `score`; native: tamrio.optera, whose team answers are kept too."""
    _JOB.update(world=world, damage=damage, order=order, score=score, native=native)
    jobs = [(number, team, scales) for number, (team, scales) in enumerate(screens)]
    with _pool(workers) as pool:
        return pool.map(_score_opponent_screen, jobs, chunksize=2)


@dataclasses.dataclass
class AllyResult:
    number: int
    truth: list                 # six ids or None
    selected: int | None
    rows: dict                  # (screen kind, slot) -> score of every ally template, in bundle order
    answers: dict               # (kind, slot) -> the plain walk's answer, kind as in ALLY_KINDS
    native: dict | None         # the same from tamrio.optera


ALLY_KINDS = ("selection", "command", "command, team preferred")


def _score_ally_screen(job):
    number, team, selected, vary = job
    world, damage, order, score, native = (_JOB[k] for k in ("world", "damage", "order", "score", "native"))
    selection, command, truth = ally_images(world, damage, number, team, selected, vary)
    numbers = [sid[0] for sid in truth if sid is not None]
    rows, answers, found = {}, {}, {}
    for index in range(6):
        for screen, icon in (("selection", selection_icon(selection, index)),
                             ("command", command_icon(command, index))):
            rows[screen, index] = np.array([score(icon, entry.image) for entry in order])
        answers["selection", index] = walk_ally(order, rows["selection", index].__getitem__)
        answers["command", index] = walk_ally(order, rows["command", index].__getitem__)
        answers["command, team preferred", index] = walk_ally(order, rows["command", index].__getitem__, numbers)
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
