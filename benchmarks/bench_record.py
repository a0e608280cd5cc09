"""What tamrio watch --record costs, and how fast tamrio history reads.

- Recording: the time to write one event (its own transaction, synced to
  the disk before the watch reports it) into a fresh record, and into one
  that already holds 10,000 matches.
- Reading: tamrio history --stats, --species and the recent matches over a
  record of 10,000 matches (each a team preview, a selection and two command
  screens), in process and as a whole command.

    .venv/bin/python -m benchmarks.bench_record [--matches 10000] [--events 300]
"""

from __future__ import annotations

import argparse
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

from tamrio import history, record


def team_event(number: int, screen: str, team, t: float) -> dict:
    slots = [{"slot": slot, "id": None if sid is None else list(sid), "score": 0.9,
              "template": None if sid is None else f"images/pokemon/opponent/normal/{sid[0]:04d}-{sid[1]:02d}.png",
              "rate": 0.8, "status": "accepted" if sid is not None else "empty"}
             for slot, sid in enumerate(team)]
    return {"t": t, "frame": int(t * 30), "screen": screen, "slots": slots, "appearance": number,
            "correction": False, "capture": None}


def random_team(rng: random.Random, filled: int = 6):
    return [(rng.randrange(1, 1026), rng.choice((0, 0, 0, 1))) for _ in range(filled)] + [None] * (6 - filled)


def match_events(rng: random.Random, first: int, t: float) -> list[dict]:
    mine = random_team(rng)
    return [team_event(first, "opponent", random_team(rng, rng.choice((4, 5, 6))), t),
            team_event(first + 1, "selection", mine, t + 40),
            team_event(first + 2, "command", mine[:4] + [None, None], t + 90),
            team_event(first + 3, "command", mine[1:5] + [None, None], t + 150)]


def fill(path: pathlib.Path, matches: int, seed: int = 0) -> None:
    """A record of matches matches, written as a watch writes them but
    without waiting for the disk."""
    rng = random.Random(seed)
    recording = record.start(path, "season.avi")
    recording.connection.execute("PRAGMA synchronous = OFF")
    number = 1
    for match in range(matches):
        for event in match_events(rng, number, match * 300.0):
            record.record_event(recording, event)
        number += 4
    record.finish(recording, "end", None)


def per_event(path: pathlib.Path, events: int, seed: int = 1) -> list[float]:
    rng = random.Random(seed)
    recording = record.start(path, "watch.avi")
    # The watch's own numbering starts afresh in every watch.
    pending = [event for match in range(events // 4 + 1) for event in match_events(rng, 1 + 4 * match, match * 300.0)]
    times = []
    for event in pending[:events]:
        started = time.perf_counter()
        record.record_event(recording, event)
        times.append(time.perf_counter() - started)
    record.finish(recording, "end", None)
    return times


def timed(function, repeats: int = 7) -> float:
    best = []
    for _ in range(repeats):
        started = time.perf_counter()
        function()
        best.append(time.perf_counter() - started)
    return statistics.median(best)


def command_seconds(arguments, repeats: int = 5) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        subprocess.run([sys.executable, "-m", "tamrio", *arguments], check=True, capture_output=True)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--matches", type=int, default=10_000)
    parser.add_argument("--events", type=int, default=300)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="tamrio-record-") as folder:
        folder = pathlib.Path(folder)
        fresh = per_event(folder / "fresh.db", args.events)
        big = folder / "season.db"
        started = time.perf_counter()
        fill(big, args.matches)
        filled_in = time.perf_counter() - started
        full = per_event(big, args.events)
        size = big.stat().st_size
        connection = record.connect(big, create=False)
        species = history.parse_species("25")
        reads = {
            "--stats (every species)": timed(lambda: history.opponent_stats(connection)),
            "--stats --limit 20": timed(lambda: history.opponent_stats(connection, 20)),
            "recent 20 matches": timed(lambda: history.matches(connection)),
            "--species 25 (all of them)": timed(lambda: history.matches(connection, species, None)),
        }
        connection.close()
        commands = {
            "tamrio history --stats": command_seconds(["history", str(big), "--stats"]),
            "tamrio history": command_seconds(["history", str(big)]),
        }
        start_up = statistics.median(
            [timed(lambda: subprocess.run([sys.executable, "-c", "import tamrio.cli"], check=True), 1)
             for _ in range(5)])

    print(f"recording one event (median of {args.events}, each its own transaction, synced):")
    for label, times in (("into a new record", fresh), (f"into a record of {args.matches:,} matches", full)):
        times = sorted(times)
        print(f"  {label:<34} median {statistics.median(times) * 1000:6.2f} ms, "
              f"p90 {times[int(0.9 * len(times))] * 1000:6.2f} ms, max {times[-1] * 1000:6.2f} ms")
    print(f"a record of {args.matches:,} matches ({4 * args.matches:,} appearances): {size / 2**20:.1f} MiB, "
          f"written unsynced in {filled_in:.1f} s")
    print("reading it, in process (median of 7):")
    for label, seconds in reads.items():
        print(f"  {label:<34} {seconds * 1000:8.1f} ms")
    print("as a whole command (median of 5, interpreter start and imports included):")
    for label, seconds in commands.items():
        print(f"  {label:<34} {seconds * 1000:8.1f} ms")
    print(f"  {'python -c \"import tamrio.cli\"':<34} {start_up * 1000:8.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
