"""Per-call timings of tamrio.utils.match_template beside OpenCV's matchTemplate.

Prints, for the ally sizes and the three opponent scales (with and without
alpha): the time per call of match_template and of cv2.matchTemplate +
minMaxLoc on the same inputs (OpenCV's masked form where the template has
alpha), their ratio and match_template's effective GMAC/s (multiply-adds of
a direct correlation: positions x template samples); then one opponent
slot's worth of calls (every template at three scales, no early stop) and
the speed-up of six slots scored on six threads against one.

    .venv/bin/python benchmarks/bench_match_template.py [--templates 1300]
"""

import argparse
import os

# Spinning BLAS threads of the sample generator would steal the cores timed here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import sys
import threading
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import samples  # noqa: E402

from tamrio import utils  # noqa: E402

SCALES = samples.OPPONENT_SCALES


def per_call(function, *args, budget=0.4):
    function(*args)
    count, started = 0, time.perf_counter()
    while True:
        function(*args)
        count += 1
        elapsed = time.perf_counter() - started
        if elapsed > budget and count >= 5:
            return elapsed / count


def opencv_score(slot, template):
    if template.ndim == 3 and template.shape[2] == 4:
        alpha = template[:, :, 3]
        result = cv2.matchTemplate(slot, np.ascontiguousarray(template[:, :, :3]),
                                   cv2.TM_CCOEFF_NORMED, mask=cv2.merge([alpha] * 3))
    else:
        result = cv2.matchTemplate(slot, template, cv2.TM_CCOEFF_NORMED)
    return cv2.minMaxLoc(result)[1]


def macs(first, second):
    rows = abs(first.shape[0] - second.shape[0]) + 1
    cols = abs(first.shape[1] - second.shape[1]) + 1
    inner = min(first.shape[0], second.shape[0]) * min(first.shape[1], second.shape[1]) * 3
    return rows * cols * inner


def row(label, first, second, cv_first, cv_second):
    ours = per_call(utils.match_template, first, second)
    theirs = per_call(opencv_score, cv_first, cv_second)
    gmacs = macs(first, second) / ours / 1e9
    print(f"{label:34s} {ours * 1e6:9.1f} us {theirs * 1e6:9.1f} us {theirs / ours:7.1f}x"
          f" {gmacs:7.1f}")
    return ours


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--templates", type=int, default=1300)
    args = parser.parse_args(argv)
    cv2.setNumThreads(1)
    print(f"kernel {utils._KERNEL}; OpenCV {cv2.__version__}, one thread")
    print(f"{'inputs':34s} {'match_template':>12s} {'OpenCV':>12s} {'ratio':>8s} {'GMAC/s':>7s}")

    species = samples.species_set(200, 20, seed=0)
    # Ally sizes: a template against the icon cleaned from a screen.
    screen, truth = samples.selection_screen(species[:6], seed=1, art_seed=0)
    for index in (0, 3):
        r0, r1, c0, c1 = samples.selection_icon_region(index)
        region = screen[r0:r1, c0:c1]
        icon = samples.clean_icon(region, screen[samples.selection_sample(index)])
        template = samples.ally_template(truth[index])
        # OpenCV needs the larger image first.
        big, small = (icon, template) if icon.shape[0] >= template.shape[0] and \
            icon.shape[1] >= template.shape[1] else (template, icon)
        if small.shape[0] <= big.shape[0] and small.shape[1] <= big.shape[1]:
            row(f"ally {template.shape[:2]} vs {icon.shape[:2]}", template, icon, big, small)
        row(f"ally {template.shape[:2]} vs region {region.shape[:2]}", template, region,
            region, template)

    # Opponent scales: a slot with a sprite against a 100 x 100 template.
    screen, truth = samples.opponent_screen(species[:6], scales=[0.69] * 6, seed=2, art_seed=0)
    r0, r1, c0, c1 = samples.opponent_slot(0)
    slot = screen[r0:r1, c0:c1]
    sprite = samples.opponent_template(truth[0])
    # The generator's own template, and the same sprite on a 100 x 100 canvas.
    square = np.zeros((100, 100, 4), np.uint8)
    top, left = (100 - sprite.shape[0]) // 2, (100 - sprite.shape[1]) // 2
    square[top:top + sprite.shape[0], left:left + sprite.shape[1]] = sprite
    for template in (sprite, square):
        for scale in SCALES:
            scaled = cv2.resize(template, None, fx=scale, fy=scale)
            for alpha in (True, False):
                candidate = scaled if alpha else np.ascontiguousarray(scaled[:, :, :3])
                row(f"opponent {scale} {'alpha' if alpha else 'opaque'} {candidate.shape}",
                    slot, candidate, slot, candidate)

    # One opponent slot's worth: every template at every scale, no early stop.
    rng = np.random.default_rng(0)
    sids = [species[i % len(species)] for i in range(args.templates)]
    templates = {sid: samples.opponent_template(sid) for sid in set(sids)}
    scaled = [[cv2.resize(templates[sid], None, fx=s, fy=s) for s in SCALES] for sid in sids]
    slots = [np.ascontiguousarray(screen[r0:r1, c0:c1]) for r0, r1, c0, c1 in
             (samples.opponent_slot(i) for i in range(6))]

    def whole_slot(slot):
        best = 0.0
        for three in scaled:
            for candidate in three:
                best = max(best, utils.match_template(slot, candidate))
        return best

    started = time.perf_counter()
    whole_slot(slots[0])
    one = time.perf_counter() - started
    print(f"one opponent slot: {args.templates} templates x 3 scales = "
          f"{3 * args.templates} calls in {one:.3f} s ({one / (3 * args.templates) * 1e6:.1f} us/call)")
    del rng

    started = time.perf_counter()
    for slot in slots:
        whole_slot(slot)
    serial = time.perf_counter() - started
    threads = [threading.Thread(target=whole_slot, args=(slot,)) for slot in slots]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    parallel = time.perf_counter() - started
    print(f"six slots: {serial:.3f} s on one thread, {parallel:.3f} s on six threads: "
          f"{serial / parallel:.2f}x")


if __name__ == "__main__":
    main()
