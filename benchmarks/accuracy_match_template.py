"""Accuracy of tamrio.utils.match_template on generated screens.

For 200 species with a second form for 20 of them (half recoloured only),
every species is shown once on an ally screen (selection and command
screens, one slot selected on each) and once on the opponent preview, clean
and damaged (noise sigma 3 plus JPEG quality 75). Each slot is scored
against every template as the recognisers score it:

- ally: match_template(template, icon) with the icon cleaned of the slot
  colour within the tolerance that is_selected_color picks;
- opponent: match_template(slot, resize(template, s)) for s in 0.86, 0.69,
  0.56, the best of the three.

Prints, per side and condition: the share of slots where the correct
template outscores every other one; the share the opponent walk (first
template above its match rate, else the best) answers right; the
distribution of the correct and the best wrong scores; the templates that
score highest against wrong slots; and the scores of recoloured siblings.

    .venv/bin/python -m benchmarks.accuracy_match_template [--count 200 --two-forms 20 --threads 6]
"""

import argparse
import concurrent.futures
import os

# Spinning BLAS threads of the sample generator would steal the scoring threads' cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import cv2
import numpy as np

import samples  # noqa: E402
from benchmarks import walks  # noqa: E402
from tamrio import utils  # noqa: E402


def name(sid):
    return f"{sid[0]:04d}-{sid[1]:02d}"


def teams(species, seed):
    order = list(species)
    np.random.default_rng(seed).shuffle(order)
    return [order[i:i + 6] for i in range(0, len(order), 6)]


def ally_slots(species, damage):
    """(truth, cleaned icon) for every species, on selection and command screens."""
    out = []
    for k, team in enumerate(teams(species, 1)):
        command = k % 2 == 1
        screen_of = samples.command_screen if command else samples.selection_screen
        region_of = samples.command_icon_region if command else samples.selection_icon_region
        sample_of = samples.command_sample if command else samples.selection_sample
        screen, truth = screen_of(team, selected=k % len(team), seed=100 + k, damage=damage,
                                  art_seed=0)
        for i, sid in enumerate(truth[:len(team)]):
            r0, r1, c0, c1 = region_of(i)
            out.append((sid, walks.clean_ally_icon(screen[r0:r1, c0:c1], screen[sample_of(i)],
                                                   utils.is_selected_color)))
    return out


def opponent_slots(species, damage):
    out = []
    for k, team in enumerate(teams(species, 2)):
        screen, truth = samples.opponent_screen(team, seed=200 + k, damage=damage, art_seed=0)
        for i, sid in enumerate(truth[:len(team)]):
            r0, r1, c0, c1 = samples.opponent_slot(i)
            out.append((sid, screen[r0:r1, c0:c1]))
    return out


def score_all(slots, templates, score, threads):
    ids = list(templates)

    def one(item):
        return np.array([score(item[1], templates[sid]) for sid in ids])

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return ids, np.array(list(pool.map(one, slots)))


def percentiles(values):
    values = np.asarray(values)
    return " ".join(f"{p}%={np.percentile(values, p):.3f}" for p in (0, 5, 25, 50, 75, 95, 100))


def opencv_per_channel(slot, three):
    """OpenCV's TM_CCOEFF_NORMED (a mean per channel) with alpha / 255 as the
    mask, best of the three scales: the recoloured-sibling scores that
    per-channel means would give."""
    best = -1.0
    for template in three:
        mask = cv2.merge([template[:, :, 3].astype(np.float32) / 255] * 3)
        result = cv2.matchTemplate(slot, np.ascontiguousarray(template[:, :, :3]),
                                   cv2.TM_CCOEFF_NORMED, mask=mask)
        result[~np.isfinite(result)] = -1.0
        best = max(best, float(result.max()))
    return best


def report(side, condition, slots, ids, scores, order, siblings, templates=None):
    index = {sid: i for i, sid in enumerate(ids)}
    truth = [sid for sid, _ in slots]
    correct = np.array([scores[s, index[sid]] for s, sid in enumerate(truth)])
    masked = scores.copy()
    for s, sid in enumerate(truth):
        masked[s, index[sid]] = -np.inf
    best_wrong = masked.max(axis=1)
    wins = correct > best_wrong
    print(f"\n== {side}, {condition}: {len(slots)} slots x {len(ids)} templates")
    print(f"correct template outscores every other one: {wins.mean() * 100:.2f}% "
          f"({wins.sum()}/{len(wins)})")
    if side == "opponent":
        positions = [(key, index[walks.to_id(key)]) for key in order]
        right = sum(walks.walk_opponent(positions, scores[s].__getitem__) == sid for s, sid in enumerate(truth))
        print(f"opponent walk (early stop above the match rate) answers right: "
              f"{right / len(truth) * 100:.2f}% ({right}/{len(truth)})")
    print(f"correct scores:    {percentiles(correct)}")
    print(f"best wrong scores: {percentiles(best_wrong)}")
    for s in np.flatnonzero(~wins)[:10]:
        print(f"  miss: slot {name(truth[s])} scores {correct[s]:.3f}, "
              f"{name(ids[int(np.argmax(masked[s]))])} scores {best_wrong[s]:.3f}")
    # Per template: its best score against slots showing another species.
    wrong_best = masked.max(axis=0)
    worst = np.argsort(-wrong_best)[:8]
    print("templates scoring highest against wrong slots: " +
          ", ".join(f"{name(ids[t])} {wrong_best[t]:.3f}" for t in worst))
    above = (wrong_best > 0.8).sum() if side == "opponent" else (wrong_best > 0.5).sum()
    print(f"templates above {'0.8' if side == 'opponent' else '0.5'} against some wrong slot: "
          f"{above}")
    for first, second in siblings:
        pairs = []
        for template, shown in ((first, second), (second, first)):
            s = truth.index(shown)
            text = (f"{name(template)} on {name(shown)}: {scores[s, index[template]]:.3f} "
                    f"(own {scores[s, index[shown]]:.3f}")
            if templates is not None:
                text += f", per-channel means {opencv_per_channel(slots[s][1], templates[template]):.3f}"
            pairs.append(text + ")")
        print("  recoloured sibling: " + "; ".join(pairs))


def speck_icons(count=120, seed=0):
    """Empty selection slots with a few specks of foreground left: the
    cleaned icons an empty slot can give (a small, mostly white crop)."""
    screen, _ = samples.selection_screen([None] * 6, seed=5)
    rng = np.random.default_rng(seed)
    icons = []
    while len(icons) < count:
        i = len(icons) % 6
        r0, r1, c0, c1 = samples.selection_icon_region(i)
        region = screen[r0:r1, c0:c1].copy()
        rows, cols = rng.integers(2, r1 - r0), rng.integers(2, c1 - c0 - 4)
        for _ in range(rng.integers(1, 8)):
            y, x = rng.integers(0, rows), rng.integers(0, cols)
            region[y:y + rng.integers(1, 4), x:x + rng.integers(1, 4)] = rng.integers(0, 256, 3)
        icon = samples.clean_icon(region, screen[samples.selection_sample(i)])
        if icon.size:
            icons.append(icon)
    return icons


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--two-forms", type=int, default=20)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--side", choices=("ally", "opponent", "both"), default="both")
    args = parser.parse_args(argv)
    cv2.setNumThreads(1)
    species = samples.species_set(args.count, args.two_forms, seed=0)
    siblings = [((n, 0), (n, f)) for n, f in species
                if f != 0 and samples.variant_kind((n, f)) == "recolour" and (n, 0) in species]
    print(f"{len(species)} templates per side; {len(siblings)} recoloured second forms; "
          f"kernel {utils._KERNEL}")
    files = samples.template_files(species)
    opponent_order = [key for key, _ in walks.opponent_walk_order(walks.dict_source(files))]
    for condition, damage in (("clean", None), ("damaged (noise 3 + JPEG 75)", samples.DAMAGED)):
        if args.side in ("ally", "both"):
            templates = {sid: samples.ally_template(sid) for sid in species}
            slots = ally_slots(species, damage)
            ids, scores = score_all(slots, templates,
                                    lambda icon, t: utils.match_template(t, icon), args.threads)
            report("ally", condition, slots, ids, scores, None, siblings)
            if damage is None:
                icons = speck_icons()
                best = [max(utils.match_template(t, icon) for t in templates.values())
                        for icon in icons]
                print(f"specks in an empty slot ({len(icons)} crops, best template each): "
                      f"{percentiles(best)}; above 0.5: {sum(b > 0.5 for b in best)}")
        if args.side in ("opponent", "both"):
            templates = {sid: [cv2.resize(samples.opponent_template(sid), None, fx=s, fy=s)
                               for s in samples.OPPONENT_SCALES] for sid in species}
            slots = opponent_slots(species, damage)

            def best_scale(slot, three):
                return max(utils.match_template(slot, t) for t in three)

            ids, scores = score_all(slots, templates, best_scale, args.threads)
            report("opponent", condition, slots, ids, scores, opponent_order, siblings, templates)


if __name__ == "__main__":
    main()
