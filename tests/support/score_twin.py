"""match_template's score written out plainly in numpy, to hold the native
kernels to: slow, direct, one position at a time."""

import numpy as np

FLOOR_AREA = 1024
FLOOR_SPREAD = 64
CONTENT_FLOOR = 256
CONTRAST_LOW, CONTRAST_HIGH = 0.05, 0.15
FLAT = 0.5 * 16  # half a sample step squared, in the features' quarter units
PANEL_TOLERANCE = 12
PANEL_MARGIN = 6  # columns of panel on either side of the second of two opaque colour images


def _round(values):
    """Half away from zero, as the features are rounded."""
    return np.trunc(values + np.where(values < 0, -0.5, 0.5))


def _bgr(image):
    image = np.asarray(image)
    if image.ndim == 2:
        image = image[:, :, None]
    if image.shape[2] == 1:
        image = np.repeat(image, 3, axis=2)
    return image


def panel_colour(image):
    """The colour most of the outermost pixels lie within 12 levels of: the
    rounded mean of those, the first such candidate (every other ring pixel,
    clockwise from the top-left corner) with the most of them."""
    bgr = _bgr(image)[:, :, :3].astype(int)
    rows, cols = bgr.shape[:2]
    ring = [bgr[0, c] for c in range(cols)]
    ring += [bgr[r, cols - 1] for r in range(1, rows)]
    if rows > 1:
        ring += [bgr[rows - 1, c] for c in range(cols - 2, -1, -1)]
    if cols > 1:
        ring += [bgr[r, 0] for r in range(rows - 2, 0, -1)]
    ring = np.array(ring)
    close = np.abs(ring[:, None, :] - ring[None, :, :]).max(axis=2) <= PANEL_TOLERANCE
    votes = close.sum(axis=1)
    candidates = np.arange(0, len(ring), 2)
    best = candidates[np.argmax(votes[candidates])]
    members = ring[close[best]]
    return (members.sum(axis=0) + len(members) // 2) // len(members)


def flatten(image, panel):
    """Opaque BGR: alpha composited over panel, colour taken as premultiplied."""
    image = _bgr(image).astype(int)
    if image.shape[2] == 3:
        return image
    clear = 255 - image[:, :, 3:4]
    return np.minimum(image[:, :, :3] + (clear * np.asarray(panel) + 127) // 255, 255)


def subsample_chroma(bgr, phase):
    """Opaque BGR with its colour kept as a 4:2:0 capture keeps it: each
    pixel's mean stays; what each channel holds beyond it is averaged over
    the 2 x 2 blocks of a grid shifted by phase (bit 1 a row, bit 0 a
    column) and brought back by the decoders' 9-3-3-1 triangle filter."""
    bgr = np.asarray(bgr).astype(np.int64)
    rows, cols = bgr.shape[:2]
    shift_rows, shift_cols = (phase >> 1) & 1, phase & 1
    total = bgr.sum(axis=2, keepdims=True)
    beyond = 3 * bgr - total
    block_r = (np.arange(rows) + shift_rows) >> 1
    block_c = (np.arange(cols) + shift_cols) >> 1
    nr, nc = block_r[-1] + 1, block_c[-1] + 1
    sums = np.zeros((nr, nc, 3), np.int64)
    counts = np.zeros((nr, nc), np.int64)
    np.add.at(sums, (block_r[:, None], block_c[None, :]), beyond)
    np.add.at(counts, (block_r[:, None], block_c[None, :]), 1)
    blocks = sums * (4 // counts)[:, :, None]
    beside_r = np.clip(np.where((np.arange(rows) + shift_rows) & 1, block_r + 1, block_r - 1), 0, nr - 1)
    beside_c = np.clip(np.where((np.arange(cols) + shift_cols) & 1, block_c + 1, block_c - 1), 0, nc - 1)
    filtered = (9 * blocks[block_r][:, block_c] + 3 * blocks[block_r][:, beside_c]
                + 3 * blocks[beside_r][:, block_c] + blocks[beside_r][:, beside_c])
    return np.clip((64 * total + filtered + 96) // 192, 0, 255)


def _box(plane):
    padded = np.pad(plane, 1, mode="edge")
    rows, cols = plane.shape
    return sum(padded[dy:dy + rows, dx:dx + cols] for dy in range(3) for dx in range(3))


def features(bgr, kind):
    """(luma planes, colour planes) of opaque BGR samples."""
    b, g, r = (bgr[:, :, k].astype(float) for k in range(3))
    luma = _round((b + g + r) * 4 / np.sqrt(3))[:, :, None]
    if kind == "grey":
        return luma, np.zeros(bgr.shape[:2] + (0,))
    x = _box(r - g) / 9 / np.sqrt(2)
    y = _box(r + g - 2 * b) / 9 / np.sqrt(6)
    square = x * x + y * y
    inverse = np.divide(12.0, square, out=np.zeros_like(square), where=square > 0)
    return luma, np.dstack([_round(8 * x), _round(8 * y),
                            _round(x * (x * x - 3 * y * y) * inverse),
                            _round(y * (3 * x * x - y * y) * inverse)])


def spread(bgr):
    """Pixels the variance is spread over: (sum a)^2 / sum a^2 of the
    samples' shares a = (x - m)^2, per channel."""
    samples = bgr.astype(float).ravel()
    shares = (samples - samples.mean()) ** 2
    squares = (shares ** 2).sum()
    return shares.sum() ** 2 / squares / 3 if squares > 0 else 0.0


def content(image):
    image = np.asarray(image)
    if image.ndim == 3 and image.shape[2] == 4:
        return 2 * CONTENT_FLOOR
    not_white = image != 255 if image.ndim == 2 else (image != 255).any(axis=2)
    return int(not_white.sum())


COLOUR_SHARE = 0.05
REGION_SHARE, REGION_SLACK, REGION_WEIGHT = 0.5, 0.08, 0.5


def _coefficient(x, y):
    """(the lowest coefficient or None for no variance, outer variance,
    inner variance) of two windows' (luma, colour) planes."""
    parts = []
    for a, b in zip(x, y):
        if a.shape[2] == 0:
            continue
        da, db = a - a.mean(axis=(0, 1)), b - b.mean(axis=(0, 1))
        parts.append(((da * da).sum(), (db * db).sum(), (da * db).sum()))
    va, vb, c = (sum(p[k] for p in parts) for k in range(3))
    if not (va >= FLAT and vb >= FLAT):
        return None, va, vb
    r = c / np.sqrt(va * vb)
    luma = parts[0]
    if luma[0] >= FLAT and luma[1] >= FLAT:
        r = min(r, luma[2] / np.sqrt(luma[0] * luma[1]))
    if len(parts) > 1:
        colour = parts[1]
        if (colour[0] >= COLOUR_SHARE * va and colour[1] >= COLOUR_SHARE * vb
                and colour[0] >= FLAT and colour[1] >= FLAT):
            r = min(r, colour[2] / np.sqrt(colour[0] * colour[1]))
    return r, va, vb


def _deviations(x, y, planes):
    """Squared deviations of the windows' planes: of x, of y, their products."""
    a = np.dstack([p for p in x])[:, :, planes].astype(float)
    b = np.dstack([p for p in y])[:, :, planes].astype(float)
    if a.size == 0:
        return 0.0, 0.0, 0.0
    da, db = a - a.mean(axis=(0, 1)), b - b.mean(axis=(0, 1))
    return (da * da).sum(), (db * db).sum(), (da * db).sum()


def _colour_r(d):
    return d[2] / np.sqrt(d[0] * d[1]) if d[0] >= FLAT and d[1] >= FLAT else None


def in_quarters(r, x, y, sprite):
    """The coefficient r of the windows x and y at the best position, looked
    at in quarters: on the sprite's side (sprite 0 for x's image, 1 for y's),
    or on both where sprite is None (two opaque images)."""
    rows, cols = x[0].shape[:2]
    everything, colour = slice(None), slice(1, None)
    overall = _colour_r(_deviations(x, y, colour))
    if overall is None:
        return r
    sides = (0, 1) if sprite is None else (sprite,)
    spread = _deviations(x, y, everything)
    lowest = None
    for rs in (slice(0, rows // 2), slice(rows // 2, rows)):
        for cs in (slice(0, cols // 2), slice(cols // 2, cols)):
            qx, qy = [p[rs, cs] for p in x], [p[rs, cs] for p in y]
            every, col = _deviations(qx, qy, everything), _deviations(qx, qy, colour)
            q = _colour_r(col)
            shows = all(every[side] >= REGION_SHARE * spread[side] / 4
                        and col[side] >= COLOUR_SHARE * every[side] for side in sides)
            if shows and q is not None:
                lowest = q if lowest is None else min(lowest, q)
    if lowest is None:
        return r
    return max(-1.0, r - REGION_WEIGHT * max(0.0, overall - lowest - REGION_SLACK))


def _score(first, second, chroma_phase=None):
    """(the score of two 8-bit images, either order; where a sprite meets an
    opaque image and lies inside it, its best position (top, left), else None).
    A sprite's colour is kept as a capture's at chroma_phase, unless None."""
    if 0 in first.shape[:2] or 0 in second.shape[:2]:
        return 0.0, None
    channels = [1 if i.ndim == 2 else i.shape[2] for i in (first, second)]
    kind = "grey" if 1 in channels else "colour"
    white = np.array([255, 255, 255])
    panels = [white, white]
    if channels[0] == 4 and channels[1] != 4:
        panels[0] = panel_colour(second)
    if channels[1] == 4 and channels[0] != 4:
        panels[1] = panel_colour(first)
    flat = [flatten(image, panel) for image, panel in zip((first, second), panels)]
    if chroma_phase is not None:
        flat = [subsample_chroma(f, chroma_phase) if c == 4 else f for f, c in zip(flat, channels)]
    floors = min(1.0, max(0.0, (min(content(first), content(second)) - CONTENT_FLOOR)
                          / CONTENT_FLOOR))
    if floors == 0.0:
        return 0.0, None
    floors *= min(1.0, min(spread(f) for f in flat) / FLOOR_SPREAD)
    a, b = (features(f, kind) for f in flat)
    if channels == [3, 3]:
        # The second stands on its panel: its own features, inside the panel's.
        m = ((0, 0), (PANEL_MARGIN, PANEL_MARGIN))
        surround = features(np.asarray(panel_colour(second)).reshape(1, 1, 3), kind)
        b = [np.dstack([np.pad(p[:, :, k], m, constant_values=w[0, 0, k]) for k in range(p.shape[2])])
             for p, w in zip(b, surround)]
        flat[1] = np.pad(flat[1], m + ((0, 0),))  # its size; its spread is taken above
    rows = min(flat[0].shape[0], flat[1].shape[0])
    cols = min(flat[0].shape[1], flat[1].shape[1])
    # The overlap of the images' own pixels: a margin holds none.
    area = min(1.0, min(first.shape[0], second.shape[0]) * min(first.shape[1], second.shape[1]) / FLOOR_AREA)
    sprites = [c == 4 for c in channels]
    best, at = -2.0, None
    for dy in range(abs(flat[0].shape[0] - flat[1].shape[0]) + 1):
        for dx in range(abs(flat[0].shape[1] - flat[1].shape[1]) + 1):
            ay, by = (dy, 0) if flat[0].shape[0] > flat[1].shape[0] else (0, dy)
            ax, bx = (dx, 0) if flat[0].shape[1] > flat[1].shape[1] else (0, dx)
            x = [p[ay:ay + rows, ax:ax + cols] for p in a]
            y = [p[by:by + rows, bx:bx + cols] for p in b]
            r, va, vb = _coefficient(x, y)
            if r is None:
                value = factor = 0.0
            else:
                r = max(-1.0, min(1.0, r))
                ratio = min(va, vb) / max(va, vb)
                contrast = min(1.0, max(0.0, (ratio - CONTRAST_LOW) / (CONTRAST_HIGH - CONTRAST_LOW)))
                factor = floors * area * contrast
                value = r * abs(r) * factor
            if value > best:  # the first of the best
                best, at = value, (r, factor, x, y, (ay, ax) if sprites[1] else (by, bx))
    placed = None
    if sprites[0] != sprites[1] and kind == "colour":
        sprite, other = (first, second) if sprites[0] else (second, first)
        if sprite.shape[0] <= other.shape[0] and sprite.shape[1] <= other.shape[1]:
            placed = at[4]
    if best > 0.0 and kind == "colour" and not all(sprites):
        r, factor, x, y, _ = at
        # y is the second image's window.
        r = in_quarters(r, x, y, sprite=None if not any(sprites) else int(sprites[1]))
        best = r * abs(r) * factor
    return float(best), placed


REFINE_FLOOR = 0.3
REFINE_SCALES = (980, 990, 1010, 1020)  # thousandths
OFFSET_PIXELS, OFFSET_LIMIT = 64, 16
CHROMA_PHASES = 4


def _taps(count, extent):
    """(first neighbour, second's weight in 1/2048) of each of count samples
    resized from extent, pixel centres aligned."""
    numerator = (2 * np.arange(count) + 1) * extent - count
    denominator = 2 * count
    first = np.where(numerator > 0, numerator // denominator, 0)
    weight = np.where(numerator > 0, ((numerator % denominator) * 2 * 2048 + denominator) // (2 * denominator), 0)
    last = first >= extent - 1
    return np.where(last, extent - 1, first), np.where(last, 0, weight)


def rescale_sprite(sprite, rows, cols):
    """Bilinear, in whole numbers, as the native resize."""
    sprite = sprite.astype(np.int64)
    r0, wr = _taps(rows, sprite.shape[0])
    c0, wc = _taps(cols, sprite.shape[1])
    r1, c1 = np.minimum(r0 + 1, sprite.shape[0] - 1), np.minimum(c0 + 1, sprite.shape[1] - 1)
    wc = wc[None, :, None]
    top = sprite[r0][:, c0] * (2048 - wc) + sprite[r0][:, c1] * wc
    bottom = sprite[r1][:, c0] * (2048 - wc) + sprite[r1][:, c1] * wc
    wr = wr[:, None, None]
    return ((top * (2048 - wr) + bottom * wr + (1 << 21)) >> 22).astype(np.uint8)


def capture_offset(opaque, top, left, sprite):
    """Per channel, the lower median of opaque - sprite over the sprite's
    inner pixels of full alpha, held within the limit; or None."""
    full = np.pad(sprite[:, :, 3] == 255, 1, constant_values=True)
    rows, cols = sprite.shape[:2]
    inner = np.ones((rows, cols), bool)
    for dy in range(3):
        for dx in range(3):
            inner &= full[dy:dy + rows, dx:dx + cols]
    if inner.sum() < OFFSET_PIXELS:
        return None
    window = _bgr(opaque)[top:top + rows, left:left + cols, :3].astype(int)
    differences = np.sort(window[inner] - sprite[:, :, :3].astype(int)[inner], axis=0)
    return np.clip(differences[(len(differences) - 1) // 2], -OFFSET_LIMIT, OFFSET_LIMIT)


def score(first, second):
    """The score of two 8-bit images, either order: where a sprite scores at
    least the refine floor inside an opaque image, its best of a few scales
    near its own, then that one's colours moved by the capture offset, and
    the best of that and of it as a 4:2:0 capture keeps it, at each phase."""
    first, second = np.asarray(first), np.asarray(second)
    value, placed = _score(first, second)
    if placed is None or value < REFINE_FLOOR:
        return value
    sprite_first = first.ndim == 3 and first.shape[2] == 4
    sprite, opaque = (first, second) if sprite_first else (second, first)

    def scored(candidate, chroma_phase=None):
        return (_score(candidate, opaque, chroma_phase) if sprite_first
                else _score(opaque, candidate, chroma_phase))

    best, tried = sprite, {sprite.shape[:2]}
    for scale in REFINE_SCALES:
        size = tuple((n * scale + 500) // 1000 for n in sprite.shape[:2])
        if size in tried or size[0] > opaque.shape[0] or size[1] > opaque.shape[1]:
            continue
        tried.add(size)
        candidate = rescale_sprite(sprite, *size)
        candidate_value, at = scored(candidate)
        if candidate_value > value and at is not None:
            value, placed, best = candidate_value, at, candidate
    offset = capture_offset(opaque, *placed, best)
    if offset is not None and offset.any():
        shifted = best.astype(int)
        shifted[:, :, :3] = np.where(best[:, :, 3:4] > 0, np.clip(shifted[:, :, :3] + offset, 0, 255),
                                     shifted[:, :, :3])
        best = shifted.astype(np.uint8)
        value = scored(best)[0]
    return max([value] + [scored(best, phase)[0] for phase in range(CHROMA_PHASES)])
