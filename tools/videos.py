"""Generated videos for tamrio watch: the screens of a sample world appear,
stay, fade and change, with other scenes between them, through a capture's
damage; with the truth of every appearance.

A video is a list of shots. A shot is one screen (the ally team selection,
the ally command screen, the opponent team preview) or another scene
(moving clutter, black, white) for some seconds, optionally fading in from
black and out to black; on an ally screen the highlight may move from slot
to slot while the shot lasts, which changes the slot regions but not the
team. Every frame goes through samples.capture (a capture size, damage with
noise drawn per frame).

Written as an image folder (frame-00000.png, ...) or an MJPG AVI, which the
opencv-python-headless of this project both writes and reads:

    python tools/videos.py OUT.avi [--seconds 60 --rate 8 --world kind --seed 0]
    python tools/videos.py OUT_FOLDER --folder ...

and the truth beside it, OUT.json: each appearance's screen, team and
frames (first shown, first fully shown after its fade, last).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import pathlib
import sys

import cv2
import numpy as np

import realistic
import samples

SCREENS = ("selection", "command", "opponent")
OTHER_SCENES = ("moving", "black", "white")
# The world of the shipped bundle (tools/make_examples.py): its screens are
# recognised with the installed templates.
SHIPPED_SPECIES = (60, 8)
SHIPPED_SEED = 7


@dataclasses.dataclass(frozen=True)
class Shot:
    """One stretch of a video: a screen (kind one of SCREENS, with its team
    of six ids or None) or another scene (kind one of OTHER_SCENES)."""
    kind: str
    seconds: float
    team: tuple = ()
    # Ally screens: the selected slot (or None) in each equal part of the shot.
    selected: tuple = (None,)
    fade: float = 0.0       # seconds of fading in from black, and out to it
    scene: int = 0          # the seed of the scene's drawing


@dataclasses.dataclass(frozen=True)
class Appearance:
    """The truth of one screen shot: frames numbered from 0 over the video."""
    kind: str
    team: list              # six [national, form] or None
    first: int              # the first frame that shows it at all
    settled: int            # the first frame that shows it whole (after its fade-in)
    last: int


@dataclasses.dataclass(frozen=True)
class World:
    """Which sample world's species art the screens show, and who draws
    them: the world itself, or a look of its own, look(kind, team,
    selected, art=module, art_seed=..., phase=...) -> BGR screen, whose
    screens change from frame to frame when moving (phase: the frame's
    number in its shot; None for a look that does not move)."""
    module: object
    art_seed: int
    look: object = None
    moving: bool = False

    @property
    def name(self) -> str:
        return "kind" if self.module is samples else "realistic"


SHIPPED = World(samples, SHIPPED_SEED)


def world(name: str, art_seed: int | None = None) -> World:
    if name == "kind":
        return World(samples, SHIPPED_SEED if art_seed is None else art_seed)
    return World(realistic, 0 if art_seed is None else art_seed)


def species_of(world_: World):
    """The species the templates of a world's bundle show: the shipped
    bundle's for the kind world at seed 7, the accuracy runs' otherwise."""
    if world_.module is samples and world_.art_seed == SHIPPED_SEED:
        return samples.species_set(*SHIPPED_SPECIES, seed=SHIPPED_SEED)
    return samples.species_set(200, 20) if world_.module is samples else realistic.species_set(200)


# ---------------------------------------------------------------------------
# Frames

def frame_count(shot: Shot, rate: float) -> int:
    return max(1, round(shot.seconds * rate))


def _screen(world_: World, shot: Shot, selected, at: int) -> np.ndarray:
    module = world_.module
    if world_.look is not None:
        return world_.look(shot.kind, list(shot.team), selected, art=module, art_seed=world_.art_seed,
                           phase=at if world_.moving else None)
    if shot.kind == "opponent":
        return module.opponent_screen(list(shot.team), seed=shot.scene, art_seed=world_.art_seed)[0]
    draw = module.selection_screen if shot.kind == "selection" else module.command_screen
    return draw(list(shot.team), selected, seed=shot.scene, vary=shot.scene % 2 == 0, art_seed=world_.art_seed)[0]


def _other(shot: Shot, at: int) -> np.ndarray:
    if shot.kind == "black":
        return np.zeros((samples.SCREEN_ROWS, samples.SCREEN_COLUMNS, 3), np.uint8)
    if shot.kind == "white":
        return np.full((samples.SCREEN_ROWS, samples.SCREEN_COLUMNS, 3), 245, np.uint8)
    # Clutter that pans, so that no two frames are alike.
    scene = samples.background(samples.rng_of(shot.scene, 77))
    return np.roll(scene, (5 * at, 17 * at), axis=(0, 1))


def _alpha(shot: Shot, at: int, count: int) -> float:
    """How much of the shot a frame shows over black: fading in over the
    first `fade` seconds, out over the last."""
    if shot.fade <= 0:
        return 1.0
    span = shot.fade * count / shot.seconds
    return float(min(1.0, at / span, (count - 1 - at) / span))


def shot_frames(world_: World, shot: Shot, rate: float, first: int = 0):
    """The screens of one shot, frame by frame, before capture; first: the
    number of its first frame in the video, which a moving look moves by."""
    count = frame_count(shot, rate)
    drawn = {}
    for at in range(count):
        if shot.kind not in SCREENS:
            image = _other(shot, at)
        else:
            selected = shot.selected[min(len(shot.selected) - 1, at * len(shot.selected) // count)]
            if world_.moving:
                image = _screen(world_, shot, selected, first + at)
            else:
                if selected not in drawn:
                    drawn[selected] = _screen(world_, shot, selected, first + at)
                image = drawn[selected]
        alpha = _alpha(shot, at, count)
        yield image if alpha == 1.0 else np.round(image * np.float32(alpha)).astype(np.uint8)


def frames(world_: World, shots, rate: float, size=(1920, 1080), damage: samples.Damage | None = None,
           seed: int = 0):
    """Every frame of the video as a capture delivers it: at `size`, damaged
    with noise drawn afresh for each frame."""
    number = 0
    for shot in shots:
        for image in shot_frames(world_, shot, rate, number):
            yield samples.capture(image, size, damage=damage, seed=seed * 100_003 + number)
            number += 1


def truth(shots, rate: float) -> list[Appearance]:
    out, first = [], 0
    for shot in shots:
        count = frame_count(shot, rate)
        if shot.kind in SCREENS:
            span = 0 if shot.fade <= 0 else int(np.ceil(shot.fade * count / shot.seconds))
            team = [None if sid is None else list(sid) for sid in samples.slots_of(shot.team)]
            out.append(Appearance(shot.kind, team, first + (1 if span else 0), first + span,
                                  first + count - 1 - (1 if span else 0)))
        first += count
    return out


# ---------------------------------------------------------------------------
# Scripts

def script(species, seconds: float, seed: int = 0) -> list[Shot]:
    """A random video of about `seconds`: another scene, then a screen, and
    so on; half of the screens fade in and out, an ally team selection is
    often cut straight to its command screen, and the highlight moves on
    ally screens now and then."""
    rng = np.random.default_rng([seed, 16])
    shots, total, scene = [], 0.0, seed * 1000
    while total < seconds:
        scene += 1
        shots.append(Shot(str(rng.choice(OTHER_SCENES, p=[0.7, 0.2, 0.1])), float(rng.uniform(1, 3)),
                          scene=scene))
        kind = str(rng.choice(SCREENS))
        fade = float(rng.choice([0.0, 0.5]))
        picks = [species[int(i)] for i in rng.choice(len(species), size=6, replace=False)]
        filled = int(rng.integers(1, 7)) if kind == "opponent" else int(rng.integers(3, 7))
        team = tuple(picks[:filled]) + (None,) * (6 - filled)
        length = float(rng.uniform(2, 5))
        if kind == "opponent":
            shots.append(Shot(kind, length, team, fade=fade, scene=scene))
        else:
            moves = tuple(int(v) for v in rng.integers(0, 6, int(rng.integers(1, 3))))
            shots.append(Shot(kind, length, team, moves, fade=fade, scene=scene))
            if kind == "selection" and rng.random() < 0.5:
                shots.append(Shot("command", float(rng.uniform(2, 4)), team,
                                  (int(rng.integers(0, 6)),), fade=0.0, scene=scene + 500))
        total += sum(shot.seconds for shot in shots[-2:])
    return shots


# ---------------------------------------------------------------------------
# Files

def write_folder(images, folder) -> int:
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    count = 0
    for count, image in enumerate(images, 1):
        if not cv2.imwrite(str(folder / f"frame-{count - 1:05d}.png"), image, [cv2.IMWRITE_PNG_COMPRESSION, 1]):
            raise RuntimeError(f"cannot write a frame into {folder}")
    return count


def write_avi(images, path, rate: float, size=(1920, 1080)) -> int:
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), rate, size)
    if not writer.isOpened():
        raise RuntimeError(f"this OpenCV cannot write an MJPG AVI to {path}")
    count = 0
    try:
        for count, image in enumerate(images, 1):
            writer.write(image)
    finally:
        writer.release()
    return count


def write_truth(path, appearances, rate: float) -> None:
    pathlib.Path(path).write_text(json.dumps(
        {"rate": rate, "appearances": [dataclasses.asdict(a) for a in appearances]}, indent=1) + "\n")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="videos.py", description=__doc__.splitlines()[0])
    parser.add_argument("out", type=pathlib.Path, help="the AVI to write (or, with --folder, the folder)")
    parser.add_argument("--folder", action="store_true", help="write PNG frames into the folder OUT")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=float, default=8, help="frames a second")
    parser.add_argument("--world", choices=("kind", "realistic"), default="kind",
                        help="kind: the shipped bundle's world, recognised with the installed templates")
    parser.add_argument("--size", type=int, nargs=2, default=(1920, 1080), metavar=("WIDTH", "HEIGHT"))
    parser.add_argument("--damaged", action="store_true", help="a capture chain's damage (realistic.damaged)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    world_ = world(args.world)
    shots = script(species_of(world_), args.seconds, args.seed)
    damage = realistic.damaged(args.seed) if args.damaged else None
    images = frames(world_, shots, args.rate, tuple(args.size), damage, args.seed)
    count = write_folder(images, args.out) if args.folder else write_avi(images, args.out, args.rate, tuple(args.size))
    appearances = truth(shots, args.rate)
    write_truth(args.out.with_suffix(".json"), appearances, args.rate)
    print(f"wrote {count} frames to {args.out}, {len(appearances)} appearances in {args.out.with_suffix('.json')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
