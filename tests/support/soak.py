"""Soak: every public recogniser called tens of thousands of times on
generated screens, and every error path thousands of times, in one process.

At checkpoints it prints the process's peak and current RSS, the number of
memory blocks the interpreter's allocator holds, and the reference counts of
the inputs (the screenshots, a template of each side as the repository
holds it, the preferred_ids, the mapping callables). After the warm-up all
of them stay flat: a reference kept per call shows in a count at once, and
an object kept per call in the blocks.

    PYTHONPATH=tools .venv/bin/python tests/support/soak.py [--calls 20000] [--errors 2000] [--check]

--check exits 1 when a reference count moves after the warm-up, or the
blocks or the peak RSS grow by more than their margins. tests/optera/test_soak.py
runs a short form in every run of the suite and this long one as a slow test.
"""

import argparse
import concurrent.futures
import resource
import sys
import tempfile
import time

import numpy as np

import bundles
import world


def current_rss_mib():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * resource.getpagesize() / 2**20
    except OSError:
        return float("nan")


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


class Floats:
    """A mapping callable that hands the per-slot callable floats."""

    def __call__(self, per_slot, slots):
        return [per_slot(float(slot)) for slot in slots]


class Raising:
    """A mapping callable that fails before it calls anything."""

    def __call__(self, per_slot, slots):
        raise LookupError("the mapping callable failed")


def setup(pool):
    """The recognisers with the world's bundle, the calls to soak and the
    inputs to watch."""
    exec(bundles.substitute_resources_code(world.write_bundle(tempfile.mkdtemp(prefix="tamrio-soak-"))), {})
    import capsules
    import tamrio.optera as optera
    import tamrio.repos as repos
    assert repos.successful, "the soak bundle did not load"
    dat = capsules.variable_slot(repos.__pyx_capi__["_DAT"])[0]

    (_, selection, selection_truth), (_, command, command_truth), (_, opponent, opponent_truth) = \
        world.screens(3)
    filled = [sid for sid in opponent_truth if sid is not None]
    preferred = [command_truth[1][0], 25]
    pool_map = pool.map  # one bound method, watched like any input
    floats, raising = Floats(), Raising()
    four_channels = np.zeros((1080, 1920, 4), np.uint8)
    text_preferred = ["25"]
    array_preferred = np.array([25, 50])

    def answer(call, expected):
        def soaked(i):
            got = call(i)
            if got != expected(i):
                raise AssertionError(f"call {i} answered {got!r}, not {expected(i)!r}")
        return soaked

    recognitions = {
        "ally pokemon for selection": answer(
            lambda i: optera.recognize_ally_pokemon_for_selection(selection, i % 6),
            lambda i: selection_truth[i % 6]),
        "ally team for selection": answer(
            lambda i: list(optera.recognize_ally_team_for_selection(selection)),
            lambda i: selection_truth),
        "ally team, thread pool": answer(
            lambda i: list(optera.recognize_ally_team_for_selection(selection, pool_map)),
            lambda i: selection_truth),
        "ally pokemon for command": answer(
            lambda i: optera.recognize_ally_pokemon_for_command(command, i % 6, preferred),
            lambda i: command_truth[i % 6]),
        "opponent pokemon": answer(
            lambda i: optera.recognize_opponent_pokemon(opponent, i % len(filled)),
            lambda i: filled[i % len(filled)]),
        "opponent team, thread pool": answer(
            lambda i: list(optera.recognize_opponent_team(opponent, map_func=pool_map)),
            lambda i: filled),
    }
    # Each fails with its exception type, before or during recognition.
    errors = {
        "index of another type": (TypeError, lambda: optera.recognize_ally_pokemon_for_selection(selection, True)),
        "too few arguments": (TypeError, lambda: optera.recognize_ally_pokemon_for_command(command)),
        "index twice": (TypeError, lambda: optera.recognize_opponent_pokemon(opponent, 2, index=2)),
        "unknown keyword": (TypeError, lambda: optera.recognize_opponent_team(opponent, mapfunc=pool_map)),
        "preferred number as text": (ValueError, lambda: optera.recognize_ally_pokemon_for_command(
            command, 1, text_preferred)),
        "preferred_ids without a truth value": (ValueError, lambda: optera.recognize_ally_pokemon_for_command(
            command, 1, array_preferred)),
        "four-channel screenshot": (Exception, lambda: optera.recognize_ally_pokemon_for_selection(
            four_channels, 0)),
        "slot outside the screenshot": (IndexError, lambda: optera.recognize_ally_pokemon_for_command(
            command, 40)),
        "mapping callable passing floats": (TypeError, lambda: optera.recognize_ally_team_for_selection(
            selection, floats)),
        "mapping callable raising": (LookupError, lambda: optera.recognize_opponent_team(opponent, raising)),
        "default map, failing slot": (IndexError, lambda: list(optera.recognize_ally_team_for_selection(
            selection[:400]))),
        "screenshot that is no array": (TypeError, lambda: optera.recognize_opponent_pokemon(None, 0)),
    }
    template_keys = [next(key for key in dat if key.startswith(prefix))
                     for prefix in ("images/pokemon/ally/", "images/pokemon/opponent/")]
    watched = {
        "selection screen": selection, "command screen": command, "opponent screen": opponent,
        "ally template": dat[template_keys[0]], "opponent template": dat[template_keys[1]],
        "preferred_ids": preferred, "text preferred_ids": text_preferred,
        "array preferred_ids": array_preferred, "pool map": pool_map,
        "float map": floats, "raising map": raising,
    }
    return recognitions, errors, watched


def fail(call):
    exception_type, function = call
    try:
        function()
    except exception_type:
        return
    raise AssertionError("an error path did not fail")


def snapshot(watched):
    # getrefcount's own argument is the same extra reference every time.
    return {name: sys.getrefcount(value) for name, value in watched.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20_000, help="calls of each recogniser")
    parser.add_argument("--errors", type=int, default=2_000, help="calls of each error path")
    parser.add_argument("--checkpoints", type=int, default=5)
    parser.add_argument("--check", action="store_true", help="exit 1 unless everything stays flat")
    parser.add_argument("--rss-margin", type=float, default=16.0, help="MiB the peak RSS may grow")
    parser.add_argument("--blocks-margin", type=int, default=100,
                        help="blocks the allocator may hold more")
    arguments = parser.parse_args()

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        recognitions, errors, watched = setup(pool)
        warm_up = max(20, arguments.calls // 50)
        every = max(1, arguments.calls // max(1, arguments.errors))
        checkpoints = {warm_up} | {warm_up + (arguments.calls - warm_up) * k // arguments.checkpoints
                                   for k in range(1, arguments.checkpoints + 1)}
        print(f"{len(recognitions)} recognitions x {arguments.calls} calls, "
              f"{len(errors)} error paths x {len(range(0, arguments.calls, every))} calls")
        print(f"{'calls':>7} {'seconds':>8} {'peak RSS MiB':>13} {'RSS MiB':>8} {'blocks':>9}  reference counts")
        started = time.perf_counter()
        # Only the first and the latest figures are kept, so that the soak's
        # own records do not grow with the checkpoints.
        first = latest = None
        for i in range(arguments.calls + 1):
            if i in checkpoints:
                latest = (peak_rss_mib(), sys.getallocatedblocks(), snapshot(watched))
                first = first or latest
                print(f"{i:7d} {time.perf_counter() - started:8.1f} {latest[0]:13.1f} "
                      f"{current_rss_mib():8.1f} {latest[1]:9d}  {' '.join(map(str, latest[2].values()))}")
            if i == arguments.calls:
                break
            for call in recognitions.values():
                call(i)
            if i % every == 0:
                for call in errors.values():
                    fail(call)

    print("reference counts, in order: " + ", ".join(watched))
    (rss0, blocks0, counts0), (rss1, blocks1, counts1) = first, latest
    moved = [name for name in counts0 if counts0[name] != counts1[name]]
    print(f"after the warm-up: peak RSS {rss1 - rss0:+.1f} MiB, blocks {blocks1 - blocks0:+d}, "
          f"reference counts moved: {', '.join(moved) or 'none'}")
    if arguments.check and (moved or rss1 - rss0 > arguments.rss_margin
                            or blocks1 - blocks0 > arguments.blocks_margin):
        print("soak: not flat", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
