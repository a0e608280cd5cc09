"""Per-call timings of tamrio.utils.match_template beside OpenCV's matchTemplate,
on the sizes the recognisers' walks produce, with a roofline.

The inputs come from the realistic sample world (tools/realistic.py):

- ally: each template against the icon cleaned from a selection screen, as
  the ally walk scores them (the template first), where the two nest and
  where they do not; OpenCV gets the icon padded with white to nest, as the
  plain recogniser of benchmarks/harness.py does;
- opponent: a slot against a template scaled by each of the walk's three
  factors (OpenCV: TM_CCOEFF_NORMED with alpha / 255 as a float mask).

For each: the time per call of both, their ratio, the multiply-adds of the
direct search (positions x overlap pixels x feature planes) and the GMAC/s
that works out to, against the peak the correlation kernel reaches on a
large direct search on this machine. Then the fixed cost of a call (two
one-pixel images), one whole opponent slot (every template at three scales,
no early stop, cv2.resize included as the walk does it), and six slots on
six threads against one, with cv2.resize in the threads and with the
templates scaled beforehand. One core; OpenCV with cv2.setNumThreads(1).

    .venv/bin/python -m benchmarks.bench_match_template [--templates 1300]
"""

import argparse
import os

# Spinning BLAS threads of the sample generator would steal the cores timed here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import realistic  # noqa: E402
import samples  # noqa: E402

from tamrio import utils  # noqa: E402

SCALES = samples.OPPONENT_SCALES
PLANES = 5  # luma, two averaged chroma, two of tripled hue


def per_call(function, *args, budget=0.3):
    """The median of five timings of about budget / 5 seconds each."""
    function(*args)
    medians = []
    for _ in range(5):
        count, started = 0, time.perf_counter()
        while True:
            function(*args)
            count += 1
            elapsed = time.perf_counter() - started
            if elapsed > budget / 5 and count >= 3:
                break
        medians.append(elapsed / count)
    return statistics.median(medians)


def opencv_opponent(slot, template):
    mask = cv2.merge([template[:, :, 3].astype(np.float32) / 255] * 3)
    result = cv2.matchTemplate(slot.astype(np.float32), template[:, :, :3].astype(np.float32),
                               cv2.TM_CCOEFF_NORMED, mask=mask)
    result[~np.isfinite(result)] = -1.0
    return float(result.max())


def opencv_ally(icon, template):
    rows, cols = max(icon.shape[0], template.shape[0]), max(icon.shape[1], template.shape[1])
    top, left = (rows - icon.shape[0]) // 2, (cols - icon.shape[1]) // 2
    padded = cv2.copyMakeBorder(icon, top, rows - icon.shape[0] - top, left,
                                cols - icon.shape[1] - left, cv2.BORDER_CONSTANT, value=(255, 255, 255))
    return float(cv2.matchTemplate(padded, template, cv2.TM_CCOEFF_NORMED).max())


def macs(first, second):
    """Multiply-adds of the direct search: positions x overlap x planes."""
    positions = (abs(first.shape[0] - second.shape[0]) + 1) * (abs(first.shape[1] - second.shape[1]) + 1)
    overlap = min(first.shape[0], second.shape[0]) * min(first.shape[1], second.shape[1])
    return positions * overlap * PLANES


PEAK = """
import time, numpy as np
from tamrio import utils
rng = np.random.default_rng(0)
outer, inner = rng.integers(0, 256, (240, 240, 3), np.uint8), rng.integers(0, 256, (160, 160, 3), np.uint8)
utils.match_template(outer, inner)
started = time.perf_counter()
for _ in range(3):
    utils.match_template(outer, inner)
print((time.perf_counter() - started) / 3)
"""


def kernel_peak():
    """GMAC/s of the correlation kernel on a large direct search."""
    env = dict(os.environ, TAMRIO_UTILS_PATH="direct")
    seconds = float(subprocess.run([sys.executable, "-c", PEAK], env=env, check=True,
                                   capture_output=True, text=True).stdout)
    return 81 * 81 * 160 * 160 * PLANES / seconds / 1e9


def row(label, ours_args, theirs, theirs_args, peak):
    ours = per_call(utils.match_template, *ours_args)
    other = per_call(theirs, *theirs_args)
    gmacs = macs(*ours_args) / ours / 1e9
    print(f"{label:40s} {ours * 1e6:8.1f} us {other * 1e6:9.1f} us {other / ours:6.1f}x "
          f"{macs(*ours_args) / 1e6:7.2f} M {gmacs:7.1f} {100 * gmacs / peak:6.0f}%")
    return ours


def on_one_and_six_threads(work, slots):
    """Seconds for work(slot) over the slots one after the other, then on a
    thread each."""
    started = time.perf_counter()
    for slot in slots:
        work(slot)
    serial = time.perf_counter() - started
    threads = [threading.Thread(target=work, args=(slot,)) for slot in slots]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return serial, time.perf_counter() - started


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--templates", type=int, default=1300)
    args = parser.parse_args(argv)
    cv2.setNumThreads(1)
    peak = kernel_peak()
    print(f"kernel {utils._KERNEL}; OpenCV {cv2.__version__}, one thread; the correlation "
          f"kernel's peak on a large direct search: {peak:.1f} GMAC/s")
    print(f"{'inputs':40s} {'tamrio':>11s} {'OpenCV':>12s} {'ratio':>7s} {'MACs':>9s} "
          f"{'GMAC/s':>7s} {'of peak':>7s}")

    species = realistic.species_set(200)
    # Ally sizes: an icon cleaned from a screen against the templates of a
    # walk, which differ from it by a few rows and up to many columns.
    screen, truth = realistic.selection_screen(species[:6], seed=1, art_seed=0)
    r0, r1, c0, c1 = samples.selection_icon_region(0)
    icon = samples.clean_icon(screen[r0:r1, c0:c1], screen[samples.selection_sample(0)])
    templates = [realistic.ally_template(sid) for sid in species]

    def nests(a, b):
        return (a.shape[0] <= b.shape[0] and a.shape[1] <= b.shape[1]) or \
            (b.shape[0] <= a.shape[0] and b.shape[1] <= a.shape[1])

    picked = sorted(templates, key=lambda t: macs(t, icon))
    for template in (picked[0], picked[len(picked) // 2], picked[-1],
                     next(t for t in picked[len(picked) // 2:] if not nests(t, icon))):
        kind = "nesting" if nests(template, icon) else "not nesting"
        row(f"ally {template.shape[:2]} vs {icon.shape[:2]} {kind}",
            (template, icon), opencv_ally, (icon, template), peak)

    def walk(score):
        for template in templates:
            score(template, icon) if score is utils.match_template else score(icon, template)

    ours, theirs = per_call(walk, utils.match_template), per_call(walk, opencv_ally)
    total = sum(macs(t, icon) for t in templates)
    share = sum(not nests(t, icon) for t in templates) / len(templates)
    print(f"{'ally walk: ' + str(len(templates)) + ' templates, mean':40s} "
          f"{ours / len(templates) * 1e6:8.1f} us {theirs / len(templates) * 1e6:9.1f} us "
          f"{theirs / ours:6.1f}x {total / len(templates) / 1e6:7.2f} M "
          f"{total / ours / 1e9:7.1f} {100 * total / ours / 1e9 / peak:6.0f}%  "
          f"({100 * share:.0f}% not nesting)")

    # Opponent scales: a slot against each template scale.
    screen, truth = realistic.opponent_screen(species[:6], scales=[0.69] * 6, seed=2, art_seed=0)
    r0, r1, c0, c1 = samples.opponent_slot(0)
    slot = np.ascontiguousarray(screen[r0:r1, c0:c1])
    for scale in SCALES:
        scaled = cv2.resize(realistic.sprite(truth[0]), None, fx=scale, fy=scale)
        row(f"opponent {scale} {scaled.shape}", (slot, scaled), opencv_opponent, (slot, scaled), peak)

    tiny = np.zeros((1, 1, 3), np.uint8)
    fixed = per_call(utils.match_template, tiny, tiny)
    print(f"fixed cost of a call (two 1 x 1 images): {fixed * 1e6:.2f} us, "
          f"{100 * fixed / (ours / len(templates)):.1f}% of the mean call of the ally walk")

    # One opponent slot's worth: every template at every scale, no early stop.
    sids = [species[i % len(species)] for i in range(args.templates)]
    templates = [realistic.sprite(sid) for sid in sids]
    slots = [np.ascontiguousarray(screen[r0:r1, c0:c1]) for r0, r1, c0, c1 in
             (samples.opponent_slot(i) for i in range(6))]

    def whole_slot(slot):
        best = 0.0
        for template in templates:
            for scale in SCALES:
                best = max(best, utils.match_template(slot, cv2.resize(template, None, fx=scale, fy=scale)))
        return best

    started = time.perf_counter()
    whole_slot(slots[0])
    one = time.perf_counter() - started
    print(f"one opponent slot, no early stop: {args.templates} templates x 3 scales = "
          f"{3 * args.templates} calls with their resize in {one:.3f} s "
          f"({one / (3 * args.templates) * 1e6:.1f} us a call)")

    serial, parallel = on_one_and_six_threads(whole_slot, slots)
    print(f"six slots: {serial:.3f} s on one thread, {parallel:.3f} s on six threads: "
          f"{serial / parallel:.2f}x")

    # The same with every template scaled beforehand: the scoring's own
    # scaling, without cv2.resize's short calls handing the GIL about.
    scaled = [[cv2.resize(template, None, fx=scale, fy=scale) for scale in SCALES]
              for template in templates]

    def scored_slot(slot):
        for scales in scaled:
            for template in scales:
                utils.match_template(slot, template)

    serial, parallel = on_one_and_six_threads(scored_slot, slots)
    print(f"six slots, templates scaled beforehand: {serial:.3f} s on one thread, "
          f"{parallel:.3f} s on six threads: {serial / parallel:.2f}x")


if __name__ == "__main__":
    main()
