"""Ally recognition on both sample worlds: accuracy per condition, the
recoloured pairs, and the time of a team and of a slot, for tamrio and for
plain cv2.

The conditions of accuracy_opponent.py (the kind world clean, with
samples.DAMAGED and with realistic.damaged; the realistic world clean and
with realistic.damaged), each on N selection and N command screens over the
world's 200 species and their second forms: teams of up to six, some slots
empty (the right answer is then None), one slot selected on most screens.
Command slots are recognised without preferred numbers and with the team's
national numbers preferred.

- tamrio: tamrio.optera with the world's bundle of ally templates; its
  scores (for the pair table) from tamrio.utils.match_template.
- plain cv2: the same walks in Python (benchmarks/walks.py), the same
  cleaning (background removal within the tolerance the sample's colour
  picks, crop, whitening), cv2.matchTemplate TM_CCOEFF_NORMED of the
  template in the cleaned icon, the icon padded with white to the
  template's size where the template is taller or wider.

Last, median times on one core (tamrio and plain cv2 in turns, one process
pinned to one core) over 1,300 ally templates.

    .venv/bin/python -m benchmarks.accuracy_ally [--screens 300 --workers 12 --timing-screens 10]
"""

import statistics
import sys
import time

import numpy as np

from benchmarks import harness, walks


def print_condition(label, results, order, answers_of, pairs, show_pairs):
    position = {walks.to_id(key): at for at, (key, _) in enumerate(order)}
    sibling_of, strength_of = {}, {}
    for first, second, strength in pairs:
        sibling_of[first], sibling_of[second] = second, first
        strength_of[first] = strength_of[second] = strength
    print(f"  {label}")
    for kind in harness.ALLY_KINDS:
        counts = {"other": [0, 0], "empty": [0, 0]}
        per_pair, misses = {}, []
        for result in results:
            answers = answers_of(result)
            for index, sid in enumerate(result.truth):
                answer = answers[kind, index]
                group = "empty" if sid is None else strength_of.get(sid, "other")
                cell = counts.setdefault(group, [0, 0])
                cell[0] += answer == sid
                cell[1] += 1
                row = result.rows["selection" if kind == "selection" else "command", index]
                if sid is not None and answer != sid:
                    misses.append(f"{sid} {row[position[sid]]:.3f} answered {answer}"
                                  + (f" {row[position[answer]]:.3f}" if answer in position else ""))
                if sid in sibling_of:
                    per_pair.setdefault((sid, sibling_of[sid]), []).append(
                        (answer == sid, row[position[sid]], row[position[sibling_of[sid]]]))
        filled = [counts[g] for g in counts if g != "empty"]
        text = [f"filled {harness.share(sum(c[0] for c in filled), sum(c[1] for c in filled))}",
                f"not recoloured {harness.share(*counts['other'])}"]
        text += [f"{g} {harness.share(*counts[g])}" for g in sorted(counts) if g not in ("other", "empty")]
        text.append(f"empty answered None {harness.share(*counts['empty'])}")
        print(f"    {kind:24} " + ", ".join(text))
        if misses:
            print("      missed filled slots (right score, answered score): " + "; ".join(misses[:5]))
        ranked = {}
        for (shown, sibling), seen in per_pair.items():
            cell = ranked.setdefault(strength_of[shown], [0, 0])
            cell[0] += sum(right > other for _, right, other in seen)
            cell[1] += len(seen)
        if kind != "command, team preferred":
            print("      right form's score above the sibling's: "
                  + ", ".join(f"{s} {harness.share(*c)}" for s, c in sorted(ranked.items())))
        if show_pairs and kind != "command, team preferred":
            for (shown, sibling), seen in sorted(per_pair.items()):
                right = np.array([r for _, r, _ in seen])
                other = np.array([o for _, _, o in seen])
                print(f"        {strength_of[shown]:7} {shown} vs {sibling}: {len(seen)} slots, answered "
                      f"{sum(a for a, _, _ in seen)}, right {np.median(right):.3f} (min {right.min():.3f}), "
                      f"sibling {np.median(other):.3f} (max {other.max():.3f})")


def ally_files(world, species):
    return {key: data for key, data in harness.template_files(world, species).items()
            if key.startswith(walks.ALLY_PREFIX)}


def accuracy(world, args):
    """In a process of its own (the world's bundle): the accuracy tables."""
    species = harness.accuracy_species(world)
    files = ally_files(world, species)
    optera = harness.load_tamrio(harness.write_bundle(files))
    order = walks.ally_order(harness.decoded(files))
    pairs = harness.pairs_of(world, species)
    screens = harness.ally_teams(species, args.screens)
    print(f"\n== {world} world: {len(order)} ally templates, {len(pairs)} recoloured pairs, "
          f"{args.screens} selection and {args.screens} command screens", flush=True)
    for condition in (d for w, d in harness.CONDITIONS if w == world):
        started = time.perf_counter()
        native = harness.score_ally_screens(world, condition, screens, order, walks.tamrio_ally_score,
                                            optera, args.workers)
        plain = harness.score_ally_screens(world, condition, screens, order, walks.cv2_ally_score,
                                           None, args.workers)
        disagree = sum(r.native != r.answers for r in native)
        print(f"\n {world} / {condition} ({time.perf_counter() - started:.0f} s; the Python walk on tamrio's "
              f"scores differs from tamrio.optera on {disagree} screens)")
        print_condition("tamrio", native, order, lambda r: r.native, pairs, args.pairs)
        print_condition("plain cv2 (TM_CCOEFF_NORMED, icon padded white)", plain, order, lambda r: r.answers,
                        pairs, args.pairs)
        sys.stdout.flush()


def timing(world, args):
    """In a process of its own, on one core: times over 1,300 ally templates."""
    species = harness.speed_species(world)
    files = ally_files(world, species)
    optera = harness.load_tamrio(harness.write_bundle(files))
    order = walks.ally_order(harness.decoded(files))
    core = harness.pin_to_one_core()
    screens = harness.ally_teams(species, args.timing_screens)
    source = walks.dict_source(dict(order))
    score = walks.cv2_ally_score
    print(f"\n== {world} world, {len(order)} ally templates, {args.timing_screens} screens, core {core}")
    for condition in (d for w, d in harness.CONDITIONS if w == world):
        spent = {}
        for number, (team, selected, vary) in enumerate(screens):
            selection, command, truth = harness.ally_images(world, condition, number, team, selected, vary)
            numbers = [sid[0] for sid in truth if sid is not None]
            slot = next(i for i, sid in enumerate(truth) if sid is not None)
            rows = {
                "selection team": (
                    lambda: list(optera.recognize_ally_team_for_selection(selection)),
                    lambda: [walks.recognize_ally(walks.selection_icon(selection, i), source, score)
                             for i in range(6)]),
                "command slot": (
                    lambda: optera.recognize_ally_pokemon_for_command(command, slot),
                    lambda: walks.recognize_ally(walks.command_icon(command, slot), source, score)),
                "command slot, team preferred": (
                    lambda: optera.recognize_ally_pokemon_for_command(command, slot, numbers),
                    lambda: walks.recognize_ally(walks.command_icon(command, slot), source, score, numbers)),
            }
            for label, (native, plain) in rows.items():
                for name, run in ((("tamrio", native), ("plain cv2", plain)) if number % 2 == 0
                                  else (("plain cv2", plain), ("tamrio", native))):
                    started = time.perf_counter()
                    run()
                    spent.setdefault((label, name), []).append(time.perf_counter() - started)
        for label in ("selection team", "command slot", "command slot, team preferred"):
            native = statistics.median(spent[label, "tamrio"])
            plain = statistics.median(spent[label, "plain cv2"])
            print(f"  {condition:8} {label:30} median: tamrio {native * 1e3:8.2f} ms, plain cv2 "
                  f"{plain * 1e3:8.2f} ms ({plain / native:.1f}x)", flush=True)


def main(argv=None):
    return harness.run_benchmark(__spec__.name, __doc__, accuracy, timing, argv)


if __name__ == "__main__":
    sys.exit(main())
