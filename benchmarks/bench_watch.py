"""tamrio watch on generated videos: per screen kind, the appearances found,
false events, team accuracy and the latency from the first settled frame to
the event; and the throughput by stage on two cores beside real time; last,
one table of every world and look.

For each world, look and capture condition a video of --seconds is generated
(tools/videos.py: random shots, half of the screens fading, the highlight
moving, other scenes between) at 10 frames a second with the capture's
damage drawn afresh on every frame, and written as a 1080p (or 720p) MJPG
AVI at 30 frames a second, each frame three times over, as a recording is.
`tamrio watch FILE --json --threads 6 --bundle B` runs on it in a process
pinned to two cores (0 and 1 unless --cores says others, as `taskset -c 0,1`
pins it), watching 4 frames a second. The kind world is recognised with the
shipped bundle, the realistic world with a bundle of its 200-species
accuracy set.

A look is who draws the screens: the world's own, known by the shipped
references (the kind world's examples); or the tests' third look
(tests/support/third_look.py: other panels, borders and background), still
or with a sweep of light moving over a fifth of its panels, known by
`--reference FOLDER`, one screenshot of each screen of that look with teams
of its own (the moving look's at the sweep's first phase).

Counting: an event belongs to the appearance of its screen whose frames hold
its frame; an event that belongs to none, or a second one (not a correction)
of an appearance, is false. A team is right when every filled slot has its
species (the first event's reading, and the last after corrections); empty
opponent slots read as filled are counted apart (the empty-slot test's
limit on rescaled and damaged captures). Latency is the video time from the
first frame that shows the screen whole to the frame of its event, and the
same plus the median recognition time, which a live capture adds.

    .venv/bin/python -m benchmarks.bench_watch [--seconds 120] [--worlds kind realistic]
        [--looks own third "third, moving"] [--cores 0,1]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time


import cv2

import realistic
import samples
import third_look
import videos
from tamrio import capture, pack, references, screens

RATE = 10
FILE_RATE = 30
WATCH_FPS = 4
CORES = {0, 1}
# name: (the look's drawing, whether it moves); None: the world's own.
LOOKS = {"own": None, "third": (third_look.screen, False), "third, moving": (third_look.screen, True)}
REFERENCE_NAMES = {"selection": "selection.png", "command": "command.png", "opponent": "opponent-preview.png"}
# name: (capture size, damage of the seed)
CONDITIONS = {
    "1080p clean": ((1920, 1080), lambda seed: None),
    "1080p capture chain": ((1920, 1080), realistic.damaged),
    "720p capture chain": ((1280, 720), realistic.damaged),
}


def write_video(world, shots, size, damage, path, seed):
    frames = videos.frames(world, shots, RATE, size, damage, seed)
    repeated = (image for image in frames for _ in range(FILE_RATE // RATE))
    return videos.write_avi(repeated, path, FILE_RATE, size) // (FILE_RATE // RATE)


def bundle_of(world, folder) -> str | None:
    if world == videos.SHIPPED:
        return None
    path = pathlib.Path(folder) / "bundle.dat"
    path.write_bytes(pack.pack(world.module.template_files(videos.species_of(world))))
    return str(path)


def world_in(world, look):
    """The world with its screens drawn in the look."""
    if LOOKS[look] is None:
        return world
    draw, moving = LOOKS[look]
    return videos.World(world.module, world.art_seed, draw, moving)


def reference_screens(world):
    """One screenshot of each screen of the world's look, with teams of the
    species list's last twenty, and on the moving look at phase 0."""
    species = videos.species_of(world)[-20:]
    teams = {"selection": (species[:5], 3), "command": (species[5:11], 0), "opponent": (species[11:16], None)}
    return {kind: world.look(kind, team, selected, art=world.module, art_seed=world.art_seed,
                             phase=0 if world.moving else None) for kind, (team, selected) in teams.items()}


def references_of(world, folder) -> str | None:
    """The --reference folder of a world's look (None: the shipped examples)."""
    if world.look is None:
        return None
    path = pathlib.Path(folder) / "references"
    path.mkdir(exist_ok=True)
    for kind, image in reference_screens(world).items():
        cv2.imwrite(str(path / REFERENCE_NAMES[kind]), image)
    return str(path)


def run_watch(path, bundle, references_folder, threads, cores):
    command = [sys.executable, "-m", "tamrio", "watch", str(path), "--json", "--threads", str(threads)]
    if bundle is not None:
        command += ["--bundle", bundle]
    if references_folder is not None:
        command += ["--reference", references_folder]
    started = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True, check=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))
    wall = time.perf_counter() - started
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    return lines[:-1], lines[-1]["summary"], wall


def filled_right(reading, team):
    return all(got == want for got, want in zip(reading, team) if want is not None)


def score(events, appearances):
    """Per kind: found, false, teams right (first, last), empty read as filled, latencies."""
    rows = {kind: dict(appearances=0, found=0, false=0, corrections=0, first_right=0, last_right=0,
                       empty_as_filled=0, empty=0, latency=[]) for kind in videos.SCREENS}
    for truth in appearances:
        rows[truth.kind]["appearances"] += 1
    seen = {}
    for event in events:
        row = rows[event["screen"]]
        owner = next((number for number, truth in enumerate(appearances) if truth.kind == event["screen"]
                      and truth.first * FILE_RATE // RATE <= event["frame"] <= truth.last * FILE_RATE // RATE + 2),
                     None)
        if owner is None or (owner in seen and not event["correction"]):
            row["false"] += 1
            continue
        reading = [slot["id"] for slot in event["slots"]]
        if event["correction"]:
            row["corrections"] += 1
            seen[owner]["last"] = reading
            continue
        truth = appearances[owner]
        seen[owner] = {"first": reading, "last": reading, "event": event}
        row["found"] += 1
        row["latency"].append(event["t"] - truth.settled / RATE)
    for owner, reading in seen.items():
        truth = appearances[owner]
        row = rows[truth.kind]
        row["first_right"] += filled_right(reading["first"], truth.team)
        row["last_right"] += filled_right(reading["last"], truth.team)
        for slot, want in zip(reading["event"]["slots"], truth.team):
            if want is None and truth.kind == "opponent":
                row["empty"] += 1
                row["empty_as_filled"] += slot["status"] != "empty"
    return rows


def detect_cost(world, repeat=300):
    """Median microseconds of screens.detect on a normalised frame of each
    kind and another scene, with the references the watch is given."""
    species = videos.species_of(world)
    team = species[:6]
    known = None
    if world.look is None:
        module = world.module
        images = {
            "selection": module.selection_screen(team, 2, seed=1, art_seed=world.art_seed)[0],
            "command": module.command_screen(team, 2, seed=1, art_seed=world.art_seed)[0],
            "opponent": module.opponent_screen(team[:4], seed=1, art_seed=world.art_seed)[0],
        }
    else:
        images = {kind: world.look(kind, team[:4] if kind == "opponent" else team, 2, art=world.module,
                                   art_seed=world.art_seed, phase=7 if world.moving else None)
                  for kind in videos.SCREENS}
        known = references.completed(references.learn(
            {kind: [capture.normalize(image)[0]] for kind, image in reference_screens(world).items()}))
    images["other scene"] = samples.background(samples.rng_of(1))
    out = {}
    for name, image in images.items():
        image = capture.normalize(image)[0]
        times = []
        for _ in range(repeat):
            started = time.perf_counter()
            screens.detect(image, known)
            times.append(time.perf_counter() - started)
        out[name] = statistics.median(times) * 1e6
    return out


def other_scene_frames(appearances, frames: int, sampled: int) -> int:
    """How many of the watched frames show no screen's appearance (its
    frames from the first that shows it to the last), of a video of
    `frames` frames at RATE."""
    inside = sum(truth.last - truth.first + 1 for truth in appearances)
    return round(sampled * (frames - inside) / frames)


def share(right, total):
    return f"{right}/{total}" if total else "-"


def report(world_name, condition, rows, summary, wall, video_seconds, cores):
    per = summary["seconds_per_frame"]
    recognise = per["recognize"] or 0.0
    print(f"\n{world_name}, {condition}: {video_seconds:.0f} s of video, {summary['frames_read']} frames "
          f"read, {summary['frames_sampled']} watched, {summary['recognitions']} recognitions")
    print("| screen | appearances | found | false events | corrections | team right (first) | "
          "team right (after corrections) | empty opponent slots read as filled | latency median (video s) "
          "| latency max | latency median + recognition (s) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for kind, row in rows.items():
        latency = sorted(row["latency"])
        median = statistics.median(latency) if latency else float("nan")
        print(f"| {kind} | {row['appearances']} | {row['found']} | {row['false']} | {row['corrections']} | "
              f"{share(row['first_right'], row['found'])} | {share(row['last_right'], row['found'])} | "
              f"{share(row['empty_as_filled'], row['empty'])} | {median:.2f} | "
              f"{max(latency) if latency else float('nan'):.2f} | {median + recognise:.2f} |")
    stages = {"decode": summary["frames_read"], "normalize": summary["frames_sampled"],
              "detect": summary["frames_sampled"], "recognize": summary["recognitions"]}
    print("| stage | calls | ms per call | calls per second | share of the run |")
    print("|---|---:|---:|---:|---:|")
    for stage, calls in stages.items():
        seconds = (per[stage] or 0.0) * calls
        print(f"| {stage} | {calls} | {1000 * (per[stage] or 0):.2f} | "
              f"{1 / per[stage] if per[stage] else float('nan'):.0f} | {seconds / summary['seconds']:.0%} |")
    print(f"whole run on cores {','.join(map(str, sorted(cores)))}: {summary['seconds']:.1f} s in the watch "
          f"({wall:.1f} s with start-up) for "
          f"{video_seconds:.0f} s of video: {video_seconds / summary['seconds']:.1f}x real time")


def overall(row_of) -> dict:
    """The summary row of one world, look and condition."""
    rows, summary, other = row_of["rows"], row_of["summary"], row_of["other"]
    total = {key: sum(row[key] for row in rows.values())
             for key in ("appearances", "found", "false", "first_right")}
    per = summary["seconds_per_frame"]
    return {**total, "other": other, "detect": per["detect"], "normalize": per["normalize"]}


def report_all(results) -> None:
    print("\nevery world and look: appearances found, false events over the watched frames of other scenes, "
          "the first reading of each team right (every filled slot), and the time per watched frame")
    print("| world | look | capture | appearances found | false events (other-scene frames watched) | "
          "team right (first) | detect ms per frame | normalize + detect ms per frame |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    for (world_name, look, condition), row_of in results.items():
        row = overall(row_of)
        print(f"| {world_name} | {look} | {condition} | {share(row['found'], row['appearances'])} | "
              f"{row['false']} ({row['other']}) | {share(row['first_right'], row['found'])} | "
              f"{1000 * row['detect']:.2f} | {1000 * (row['detect'] + row['normalize']):.2f} |")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--worlds", nargs="+", choices=("kind", "realistic"), default=["kind", "realistic"])
    parser.add_argument("--looks", nargs="+", choices=list(LOOKS), default=list(LOOKS))
    parser.add_argument("--conditions", nargs="+", choices=list(CONDITIONS), default=list(CONDITIONS))
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cores", type=lambda text: {int(core) for core in text.split(",")}, default=CORES,
                        help="the cores the watch runs on, as 0,1")
    args = parser.parse_args(argv)
    if not args.cores <= os.sched_getaffinity(0):
        sys.exit(f"the benchmark runs the watch on cores {sorted(args.cores)}, which this process may not use")
    cv2.setNumThreads(1)
    results = {}
    for world_name in args.worlds:
        for look in args.looks:
            world = world_in(videos.world(world_name), look)
            name = f"{world_name} world, {look} look"
            print(f"\n{name}: screens.detect median per frame (us): "
                  + ", ".join(f"{kind} {cost:.0f}" for kind, cost in detect_cost(world).items()))
            with tempfile.TemporaryDirectory(prefix="tamrio-watch-") as folder:
                bundle = bundle_of(videos.world(world_name), folder)
                references_folder = references_of(world, folder)
                shots = videos.script(videos.species_of(world), args.seconds, args.seed)
                appearances = videos.truth(shots, RATE)
                for condition in args.conditions:
                    size, damage_of = CONDITIONS[condition]
                    path = pathlib.Path(folder) / "video.avi"
                    count = write_video(world, shots, size, damage_of(args.seed), path, args.seed)
                    events, summary, wall = run_watch(path, bundle, references_folder, args.threads, args.cores)
                    rows = score(events, appearances)
                    report(name, condition, rows, summary, wall, count / RATE, args.cores)
                    results[(world_name, look, condition)] = {
                        "rows": rows, "summary": summary,
                        "other": other_scene_frames(appearances, count, summary["frames_sampled"])}
    report_all(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
