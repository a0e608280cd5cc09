"""Cost of tamrio.capture.normalize per capture, at each source size, beside
one whole-team recognition.

The captures are of one generated opponent screen with six filled slots; the
recognitions are recognize_opponent_team and recognize_ally_team_for_selection
on single threads over a bundle of 1,300 ally and 1,300 opponent templates
(--species fewer for a quicker run). Medians and 90th percentiles of
--repeat runs, the captures taken in turns so that a busy machine slows all
of them alike.

    .venv/bin/python -m benchmarks.bench_capture [--repeat 30] [--species 1300]
"""

import argparse
import statistics
import sys
import tempfile
import time


import bundles
import samples

LIMITED = samples.Damage(limited_range=True)

# name: (picture size, frame size, damage)
CAPTURES = {
    "1920 x 1080 full range": ((1920, 1080), None, None),
    "1920 x 1080 limited range": ((1920, 1080), None, LIMITED),
    "1920 x 1200 letterbox": ((1920, 1080), (1920, 1200), None),
    "2560 x 1080 pillarbox": ((1920, 1080), (2560, 1080), None),
    "1280 x 720": ((1280, 720), None, None),
    "1280 x 720 limited range": ((1280, 720), None, LIMITED),
    "2560 x 1440": ((2560, 1440), None, None),
    "3840 x 2160": ((3840, 2160), None, None),
    "3840 x 2160 limited range": ((3840, 2160), None, LIMITED),
}


def figures(times):
    ordered = sorted(times)
    return statistics.median(ordered), ordered[int(0.9 * (len(ordered) - 1))]


def timed_in_turns(calls, repeat):
    """Seconds of each call, `repeat` times, the calls taken in turns."""
    times = {name: [] for name in calls}
    for _ in range(repeat):
        for name, call in calls.items():
            started = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - started)
    return times


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--species", type=int, default=1300,
                        help="species ids in the bundle (1,025 national numbers, then second forms)")
    args = parser.parse_args(argv)

    started = time.perf_counter()
    count = min(args.species, 1025)
    species = samples.species_set(count, args.species - count)[:args.species]
    folder = tempfile.mkdtemp(prefix="tamrio-bench-")
    path = bundles.write_resources_package(folder, samples.template_files(species))
    exec(bundles.substitute_resources_code(path), {})
    import tamrio.repos
    from tamrio import capture, optera
    assert tamrio.repos.successful, "the benchmark bundle did not load"
    print(f"bundle: ally and opponent templates of {len(species)} species ids "
          f"({time.perf_counter() - started:.1f} s)", flush=True)

    team = species[::max(1, len(species) // 6)][:6]
    opponent = samples.opponent_screen(team, seed=1, art_seed=0)[0]
    selection = samples.selection_screen(team, 2, seed=1, art_seed=0)[0]
    captures = {name: samples.capture(opponent, size, frame, damage=damage)
                for name, (size, frame, damage) in CAPTURES.items()}
    did = {}
    for name, image in captures.items():
        normalized, report = capture.normalize(image)
        did[name] = ("as it is" if normalized is image else
                     "cut" if report.scale == (1.0, 1.0) and not report.range_expanded else
                     ", ".join(part for part in (
                         "cut" if report.crop[2:] != report.source_size else "",
                         f"scaled {report.scale[0]:g}" if report.scale != (1.0, 1.0) else "",
                         "expanded" if report.range_expanded else "") if part))

    normalize_times = timed_in_turns(
        {name: (lambda image=image: capture.normalize(image)) for name, image in captures.items()},
        args.repeat)
    team_times = timed_in_turns({
        "recognize_opponent_team": lambda: list(optera.recognize_opponent_team(opponent)),
        "recognize_ally_team_for_selection":
            lambda: list(optera.recognize_ally_team_for_selection(selection)),
    }, max(3, args.repeat // 10))

    print(f"one whole-team recognition, single thread, {len(species)} species ids "
          f"(median, 90th percentile of {max(3, args.repeat // 10)}):")
    for name, times in team_times.items():
        median, p90 = figures(times)
        print(f"  {name:<36} {1e3 * median:9.1f} ms {1e3 * p90:9.1f} ms")
    selection_team = statistics.median(team_times["recognize_ally_team_for_selection"])
    opponent_team = statistics.median(team_times["recognize_opponent_team"])
    print(f"normalize per capture (median, 90th percentile of {args.repeat}; shares of the "
          f"medians of the selection team and the opponent team):")
    for name, times in normalize_times.items():
        median, p90 = figures(times)
        print(f"  {name:<28} {did[name]:<24} {1e3 * median:8.3f} ms {1e3 * p90:8.3f} ms "
              f"{100 * median / selection_team:7.2f}% {100 * median / opponent_team:7.2f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
