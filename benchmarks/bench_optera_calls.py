"""Per-call cost of tamrio.optera's argument binder and whole-team convention,
beside a Python function doing the same work.

    .venv/bin/python -m benchmarks.bench_optera_calls [--number 200000]
"""

import argparse
import functools
import timeit

import numpy as np

import tamrio.optera as optera

IMAGE = np.zeros((1080, 1920, 3), np.uint8)


def python_single(image, index):
    if type(index) is not int:
        raise TypeError("Argument 'index' has incorrect type (expected int, got %s)"
                        % type(index).__name__)
    return None


def python_team(image, map_func=None):
    return (map_func or map)(functools.partial(python_single, image), range(6))


def refused(function):
    def call():
        try:
            function(IMAGE, True)
        except TypeError:
            pass
    return call


def nothing(per_slot, slots):
    return None


CASES = [
    ("refused index, positional", refused(optera.recognize_opponent_pokemon), refused(python_single)),
    ("refused index, keywords",
     lambda: refused(lambda image, index: optera.recognize_opponent_pokemon(image=image, index=index))(),
     lambda: refused(lambda image, index: python_single(image=image, index=index))()),
    ("team call, trivial map_func",
     lambda: optera.recognize_ally_team_for_selection(IMAGE, nothing),
     lambda: python_team(IMAGE, nothing)),
    ("team call, default map (not advanced)",
     lambda: optera.recognize_ally_team_for_selection(IMAGE),
     lambda: python_team(IMAGE)),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    arguments = parser.parse_args()
    print(f"{'case':40} {'optera ns':>10} {'python ns':>10}")
    for name, ours, theirs in CASES:
        figures = [min(timeit.repeat(call, number=arguments.number, repeat=arguments.repeat))
                   / arguments.number * 1e9 for call in (ours, theirs)]
        print(f"{name:40} {figures[0]:10.0f} {figures[1]:10.0f}")


if __name__ == "__main__":
    main()
