"""Opponent recognition on both sample worlds: accuracy per condition, the
recoloured siblings, and the time of a team, for tamrio and for plain cv2.

Conditions: the kind world (tools/samples.py) clean, with samples.DAMAGED
(noise sigma 3, JPEG 75: its first figures) and with the capture chain of
realistic.damaged; the realistic world (tools/realistic.py) clean and with
that chain (colour shift -10..10 per channel from the screen's seed, TV
levels, noise sigma 3, JPEG 75).  Each on N screens (one to six filled
slots, every species in a shuffled cycle, at random scales) over the
world's 200 species and their second forms:

- tamrio: tamrio.optera.recognize_opponent_team with the world's bundle;
  its scores (for the all-template figures) from tamrio.utils.match_template.
- plain cv2: the same walk in Python (benchmarks/walks.py),
  cv2.matchTemplate TM_CCOEFF_NORMED with alpha / 255 as float mask weights,
  cv2.setNumThreads(1).

Printed per recogniser and condition: filled slots answered right (slots of
"near" recolours apart), whether the right template scores highest of all
(best of its three scales) and the lowest margin, empty slots answered with
a species (phantoms), teams of the right length; then, for every recoloured
pair, the right form's score on its own slot beside the sibling's and
whether the sibling clears its rate before the walk reaches the right form.
Last, the median time of a team on one core (tamrio and plain cv2 in turns,
one process pinned to one core) over 1,300 opponent templates, and the
share of the plain walk's time outside resize and matchTemplate.

    .venv/bin/python -m benchmarks.accuracy_opponent [--screens 300 --workers 12 --timing-screens 10]
"""

import statistics
import sys
import time

import numpy as np

from benchmarks import harness, walks


def strength_of(pairs):
    """Strength by the id of either form of a recoloured pair."""
    out = {}
    for first, second, strength in pairs:
        out[first] = out[second] = strength
    return out


def accuracy_rows(results, order, answers_of, strengths):
    """The accuracy figures of one recogniser and condition."""
    position = {walks.to_id(key): at for at, (key, _) in enumerate(order)}
    right = slots = near_right = near = empty = phantom = length_right = top = 0
    margins, misses = [], []
    for result in results:
        answers = answers_of(result)
        filled = sum(sid is not None for sid in result.truth)
        length_right += len(answers) == filled
        for index, sid in enumerate(result.truth):
            answer = answers[index] if index < len(answers) else None
            if sid is None:
                empty += 1
                phantom += answer is not None
                continue
            row = result.rows[index]
            own = row[position[sid]]
            others = np.delete(row, position[sid])
            is_near = strengths.get(sid) == "near"
            if is_near:
                near += 1
                near_right += answer == sid
                continue
            slots += 1
            right += answer == sid
            margins.append(own - others.max())
            top += own > others.max()
            if answer != sid:
                misses.append((sid, result.scales[index], answer, float(own),
                               float(row[position[answer]]) if answer in position else None))
    return dict(right=harness.share(right, slots), near=harness.share(near_right, near),
                top=harness.share(top, slots), margin=f"{min(margins):+.3f}" if margins else "-",
                phantom=harness.share(phantom, empty), length=harness.share(length_right, len(results)),
                misses=misses)


def sibling_rows(results, order, pairs):
    """Per pair: the slots showing either form, scored with both."""
    position = {walks.to_id(key): at for at, (key, _) in enumerate(order)}
    out = []
    for first, second, strength in pairs:
        for shown, sibling in ((second, first), (first, second)):
            right, other, clears_first = [], [], 0
            for result in results:
                for index, sid in enumerate(result.truth):
                    if sid != shown:
                        continue
                    row = result.rows[index]
                    right.append(row[position[shown]])
                    other.append(row[position[sibling]])
                    rate = walks.MATCH_RATE_SPECIAL.get(f"{sibling[0]:04d}-{sibling[1]:02d}",
                                                        walks.MATCH_RATE_DEFAULT)
                    clears_first += position[sibling] < position[shown] and other[-1] > rate
            if right:
                out.append((shown, sibling, strength, np.array(right), np.array(other), clears_first))
    return out


def print_condition(label, results, order, answers_of, pairs, show_pairs):
    strengths = strength_of(pairs)
    figures = accuracy_rows(results, order, answers_of, strengths)
    print(f"  {label:34} right {figures['right']:>20}  near {figures['near']:>16}  "
          f"highest {figures['top']:>20} (lowest margin {figures['margin']})  "
          f"phantoms {figures['phantom']:>16}  length right {figures['length']:>16}")
    for sid, scale, answer, own, theirs in figures["misses"][:6]:
        print(f"      missed {sid} at {scale}: answered {answer}, right {own:.3f}"
              + (f", answered {theirs:.3f}" if theirs is not None else ""))
    rows = sibling_rows(results, order, pairs)
    by_strength = {}
    for shown, sibling, strength, right, other, clears_first in rows:
        cell = by_strength.setdefault(strength, [0, 0, 0, 0])
        cell[0] += len(right)
        cell[1] += int(np.sum((right > 0.8) & (other <= 0.8)))
        cell[2] += clears_first
        cell[3] += int(np.sum(right > other))
    for strength, (n, separated, first, ranked) in sorted(by_strength.items()):
        print(f"      recoloured {strength:7}: {n:4} slots, separated (right > 0.8 >= sibling) "
              f"{harness.share(separated, n)}, sibling clears 0.8 first {first}, right above sibling "
              f"{harness.share(ranked, n)}")
    if show_pairs:
        for shown, sibling, strength, right, other, clears_first in rows:
            print(f"        {strength:7} {shown} vs {sibling}: {len(right)} slots, right "
                  f"{np.median(right):.3f} (min {right.min():.3f}), sibling {np.median(other):.3f} "
                  f"(max {other.max():.3f}), sibling clears first {clears_first}")


def accuracy(world, args):
    """In a process of its own (the world's bundle): the accuracy tables."""
    species = harness.accuracy_species(world)
    files = harness.template_files(world, species)
    optera = harness.load_tamrio(harness.write_bundle(files))
    order = walks.opponent_order(harness.decoded(files))
    pairs = harness.pairs_of(world, species)
    screens = harness.opponent_teams(species, args.screens)
    print(f"\n== {world} world: {len(order)} opponent templates, {len(pairs)} recoloured pairs, "
          f"{args.screens} screens, {sum(len(t) for t, _ in screens)} filled slots", flush=True)
    for condition in (d for w, d in harness.CONDITIONS if w == world):
        started = time.perf_counter()
        native = harness.score_opponent_screens(world, condition, screens, order, walks.tamrio_opponent_score,
                                                optera, args.workers)
        plain = harness.score_opponent_screens(world, condition, screens, order, walks.cv2_opponent_score,
                                               None, args.workers)
        disagree = sum(r.native != r.answers for r in native)
        print(f"\n {world} / {condition} ({time.perf_counter() - started:.0f} s; the Python walk on tamrio's "
              f"scores differs from tamrio.optera on {disagree} screens)")
        print_condition("tamrio", native, order, lambda r: r.native, pairs, args.pairs)
        print_condition("plain cv2 (TM_CCOEFF_NORMED, mask)", plain, order, lambda r: r.answers, pairs, args.pairs)
        sys.stdout.flush()


def timing(world, args):
    """In a process of its own, on one core: team times over 1,300 templates."""
    species = harness.speed_species(world)
    files = harness.template_files(world, species)
    optera = harness.load_tamrio(harness.write_bundle(files))
    order = walks.opponent_order(harness.decoded(files))
    core = harness.pin_to_one_core()
    screens = harness.opponent_teams(species, args.timing_screens, seed=99)
    print(f"\n== {world} world, {len(order)} opponent templates, {args.timing_screens} teams, core {core}")
    for condition in (d for w, d in harness.CONDITIONS if w == world):
        spent = {"tamrio": [], "plain cv2": []}
        outside = []
        for number, (team, scales) in enumerate(screens):
            image, _ = harness.opponent_image(world, condition, number, team, scales)
            image_work = [0.0]

            def scaled_score(trimmed, template):
                # The plain walk's image work: resize and matchTemplate.
                started = time.perf_counter()
                value = walks.best_of_scales(walks.cv2_opponent_score, trimmed, template)
                image_work[0] += time.perf_counter() - started
                return value

            def plain_team():
                slots = [walks.trim_opponent(image, i) for i in range(walks.filled_count(image))]
                return [walks.walk_opponent(order, lambda template: scaled_score(slot, template))
                        for slot in slots]

            runs = (("tamrio", lambda: list(optera.recognize_opponent_team(image))), ("plain cv2", plain_team))
            for label, run in runs if number % 2 == 0 else runs[::-1]:
                started = time.perf_counter()
                run()
                spent[label].append(time.perf_counter() - started)
            outside.append(1 - image_work[0] / spent["plain cv2"][-1])
        tamrio_median = statistics.median(spent["tamrio"])
        plain_median = statistics.median(spent["plain cv2"])
        print(f"  {condition:8} team median: tamrio {tamrio_median * 1e3:8.1f} ms, plain cv2 "
              f"{plain_median * 1e3:8.1f} ms ({plain_median / tamrio_median:.1f}x); plain walk outside "
              f"resize and matchTemplate {100 * statistics.median(outside):.2f}%", flush=True)


def main(argv=None):
    return harness.run_benchmark(__spec__.name, __doc__, accuracy, timing, argv)


if __name__ == "__main__":
    sys.exit(main())
