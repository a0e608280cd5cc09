"""The sample generator: determinism, screen geometry, templates, damage."""

import dataclasses
import hashlib
import json

import cv2
import numpy as np
import pytest

import samples

SPECIES = samples.species_set(30, 6)
TEAM = [SPECIES[3], SPECIES[7], SPECIES[11], SPECIES[15], SPECIES[19], SPECIES[23]]


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def clean(region, colour):
    """The ally recognisers' background removal with the narrow tolerance,
    written independently of the generator."""
    c = np.asarray(colour, np.int64)
    lower = np.clip(c - 10, 0, 255)
    upper = np.clip(c + np.array([20, 10, 10]), 0, 255)
    background = np.all((region >= lower) & (region <= upper), axis=2)
    ys, xs = np.nonzero(~background)
    box = slice(ys.min(), ys.max() + 1), slice(xs.min(), xs.max() + 1)
    out = region[box].copy()
    out[background[box]] = 255
    return out


# ---------------------------------------------------------------------------
# Species, sprites, templates

def test_species_set_holds_the_special_names_and_balanced_second_forms():
    ids = samples.species_set(200, 20)
    assert ids == sorted(set(ids)) == samples.species_set(200, 20)
    assert len({n for n, _ in ids}) == 200 and all(1 <= n <= 1025 for n, _ in ids)
    assert {(50, 0), (128, 0), (211, 0), (1017, 0), (1017, 1), (1017, 2)} <= set(ids)
    second = [sid for sid in ids if sid[1] and sid != (1017, 1)]
    assert len(second) == 20
    recoloured = [sid for sid in second if samples.variant_kind(sid, 0) == "recolour"]
    assert len(recoloured) == 10
    assert samples.species_set(200, 20, seed=1) != ids
    assert len(samples.species_set(5, 2)) == 7


def test_random_team_fills_the_top_slots():
    team = samples.random_team(SPECIES, 4, seed=2)
    assert team[4:] == [None, None] and len(set(team[:4])) == 4 and set(team[:4]) <= set(SPECIES)
    assert team == samples.random_team(SPECIES, 4, seed=2) != samples.random_team(SPECIES, 4, seed=3)


def test_categories_spread_over_all_six():
    ids = samples.species_set(200, 20)
    counts = {c: 0 for c in samples.CATEGORIES}
    for sid in ids:
        counts[samples.category(sid)] += 1
    assert min(counts.values()) >= len(ids) / 6 * 0.6


def test_sprites_are_soft_edged_and_keep_clear_of_slot_colours():
    for sid in SPECIES:
        image = samples.sprite(sid)
        rows, cols, channels = image.shape
        assert channels == 4 and image.dtype == np.uint8
        assert 84 <= max(rows, cols) <= 110 and rows <= 104 and cols <= 110
        alpha = image[..., 3]
        assert np.all(image[alpha == 0] == 0)
        assert np.any((alpha > 0) & (alpha < 255))
        opaque = image[alpha == 255][:, :3].astype(int)
        for colour in (samples.SELECTION_SLOT_BGR, samples.COMMAND_SLOT_BGR, samples.HIGHLIGHT_BGR):
            near = np.all(np.abs(opaque - colour) <= 30, axis=1)
            assert not near.any(), (sid, colour)


def test_second_forms_are_recoloured_or_reshaped():
    kinds = set()
    for nat, form in SPECIES:
        if form == 0 or (nat, 0) not in SPECIES:
            continue
        first, second = samples.sprite((nat, 0)), samples.sprite((nat, form))
        kind = samples.variant_kind((nat, form), 0)
        kinds.add(kind)
        if kind == "recolour":
            assert np.array_equal(first[..., 3], second[..., 3])
            assert not np.array_equal(first[..., :3], second[..., :3])
        else:
            assert first.shape != second.shape or not np.array_equal(first[..., 3], second[..., 3])
    assert kinds == {"recolour", "reshape"}


def test_ally_template_is_the_cleaned_icon_of_a_fresh_screen():
    for seed in (0, 3):
        screen, _ = samples.selection_screen(TEAM[:1], seed=seed + 7, art_seed=seed)
        r0, r1, c0, c1 = samples.selection_icon_region(0)
        expected = clean(screen[r0:r1, c0:c1], samples.SELECTION_SLOT_BGR)
        assert np.array_equal(samples.ally_template(TEAM[0], seed=seed), expected)
        rows, cols = samples.ally_icon(TEAM[0], seed=seed).shape[:2]
        assert rows == 56 and 56 <= cols <= 130
        assert 45 <= expected.shape[0] <= 56 and expected.shape[1] <= cols


def test_opponent_template_fits_the_slot_at_every_scale():
    for sid in SPECIES:
        template = samples.opponent_template(sid)
        for s in samples.OPPONENT_SCALES:
            rows, cols = cv2.resize(template, None, fx=s, fy=s).shape[:2]
            assert rows <= 90 and cols <= 102


def test_template_files_keys_order_and_contents(tmp_path):
    species = SPECIES[:12]
    files = samples.template_files(species)
    keys = list(files)
    ally = [k for k in keys if k.startswith("images/pokemon/ally/")]
    opponent = keys[len(ally):]
    assert ally == sorted(ally) == [f"images/pokemon/ally/{n:04d}-{f:02d}.png" for n, f in sorted(species)]
    order = [samples.CATEGORIES.index(k.split("/")[3]) for k in opponent]
    assert order == sorted(order) and len(opponent) == len(species)
    for key in opponent:
        prefix, cat, name = key.rsplit("/", 2)
        assert prefix == "images/pokemon/opponent" and len(name) == len("0050-00.png")
        nat, form = int(name[:4]), int(name[5:7])
        assert cat == samples.category((nat, form))
        assert np.array_equal(cv2.imdecode(np.frombuffer(files[key], np.uint8), cv2.IMREAD_UNCHANGED),
                              samples.opponent_template((nat, form)))
    decoded = cv2.imdecode(np.frombuffer(files[ally[0]], np.uint8), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(decoded, samples.ally_template(sorted(species)[0]))
    assert samples.write_templates(tmp_path, species) == keys
    assert (tmp_path / keys[-1]).read_bytes() == files[keys[-1]]


# ---------------------------------------------------------------------------
# Screens

SCREENS = {
    "selection": lambda seed=0, **kw: samples.selection_screen(TEAM[:5], selected=2, seed=seed, **kw),
    "command": lambda seed=0, **kw: samples.command_screen(TEAM, selected=4, seed=seed, **kw),
    "opponent": lambda seed=0, **kw: samples.opponent_screen(TEAM[:4], seed=seed, **kw),
}


@pytest.mark.parametrize("name", SCREENS)
def test_screens_are_deterministic(name, run_python):
    image, truth = SCREENS[name]()
    assert image.shape == (1080, 1920, 3) and image.dtype == np.uint8
    assert digest(image) == digest(SCREENS[name]()[0])
    assert digest(image) != digest(SCREENS[name](seed=1)[0])
    damaged = SCREENS[name](damage=samples.DAMAGED)[0]
    assert digest(damaged) == digest(SCREENS[name](damage=samples.DAMAGED)[0])
    if name == "selection":
        # A fresh interpreter (no memoised sprites) gives the same bytes.
        out = run_python(f"""
            import hashlib, samples
            image, truth = samples.selection_screen({TEAM[:5]!r}, selected=2)
            print(hashlib.sha256(image.tobytes()).hexdigest())
        """)
        assert out.stdout.strip() == digest(image)


def test_scene_seed_and_art_seed_are_independent():
    region = samples.command_icon_region(2)
    cut = lambda image: image[region[0]:region[1], region[2]:region[3]]
    first, _ = samples.command_screen(TEAM, seed=1, art_seed=0)
    other_scene, _ = samples.command_screen(TEAM, seed=2, art_seed=0)
    other_art, _ = samples.command_screen(TEAM, seed=1, art_seed=2)
    assert np.array_equal(cut(first), cut(other_scene)) and not np.array_equal(first, other_scene)
    assert not np.array_equal(cut(first), cut(other_art))
    # By default the art follows the seed, as the templates of that seed do.
    assert np.array_equal(cut(samples.command_screen(TEAM, seed=2)[0]), cut(other_art))


@pytest.mark.parametrize("screen, slot, region, sample, colour", [
    (samples.selection_screen, samples.selection_slot, samples.selection_icon_region,
     samples.selection_sample, samples.SELECTION_SLOT_BGR),
    (samples.command_screen, samples.command_slot, samples.command_icon_region,
     samples.command_sample, samples.COMMAND_SLOT_BGR),
])
def test_ally_screen_geometry(screen, slot, region, sample, colour):
    image, truth = screen([TEAM[0], None, TEAM[2], TEAM[3]], selected=3, seed=2)
    assert truth == [TEAM[0], None, TEAM[2], TEAM[3], None, None]
    for i, sid in enumerate(truth):
        expected = samples.HIGHLIGHT_BGR if i == 3 else colour
        assert tuple(image[sample(i)]) == expected
        r0, r1, c0, c1 = region(i)
        icon_region = image[r0:r1, c0:c1]
        if sid is None:
            assert np.all(icon_region == expected)
            continue
        # The icon is centred, bare slot colour wherever it is transparent.
        icon = samples.ally_icon(sid, seed=2)
        top, left = (r1 - r0 - icon.shape[0]) // 2, (c1 - c0 - icon.shape[1]) // 2
        assert top >= 3 and left >= 8
        transparent = np.ones(icon_region.shape[:2], bool)
        transparent[top:top + icon.shape[0], left:left + icon.shape[1]] = icon[..., 3] == 0
        assert np.all(icon_region[transparent] == expected)
        assert np.count_nonzero(np.any(icon_region != expected, axis=2)) > 1000
        # The slot's own rectangle carries its colour at every corner.
        s0, s1, t0, t1 = slot(i)
        for y, x in ((s0, t0), (s0, t1 - 1), (s1 - 1, t0), (s1 - 1, t1 - 1)):
            assert tuple(image[y, x]) == expected


def test_selected_slot_variation_stays_in_the_wide_tolerance():
    image, _ = samples.selection_screen(TEAM, selected=1, vary=True)
    sample = image[samples.selection_sample(1)].astype(int)
    r0, r1, c0, c1 = samples.selection_icon_region(1)
    top_rows = image[r0:r0 + 3, c0:c1].reshape(-1, 3).astype(int)
    assert np.any(top_rows != samples.HIGHLIGHT_BGR)
    assert np.all(top_rows >= sample - (10, 15, 45)) and np.all(top_rows <= sample + (55, 15, 10))


def test_opponent_screen_geometry():
    team = [TEAM[0], TEAM[1], TEAM[2], None, None, None]
    image, truth = samples.opponent_screen(team, scales=[0.86, 0.69, None], seed=3, art_seed=4)
    assert truth == team
    for i, sid in enumerate(truth):
        r0, r1, c0, c1 = samples.opponent_slot(i)
        band = image[r0 + 3:r1 - 3, c0:c1]
        inside = np.all((band >= 208) & (band <= 240), axis=2)
        assert inside.all() == (sid is None)
        if sid is not None:
            assert tuple(image[r0, c0]) == samples.OPPONENT_PANEL_BGR
    # The first slot shows the template scaled by 0.86, centred.
    scaled = cv2.resize(samples.opponent_template(TEAM[0], seed=4), None, fx=0.86, fy=0.86)
    r0, r1, c0, c1 = samples.opponent_slot(0)
    top, left = (90 - scaled.shape[0]) // 2, (102 - scaled.shape[1]) // 2
    window = image[r0 + top:r0 + top + scaled.shape[0], c0 + left:c0 + left + scaled.shape[1]]
    opaque = scaled[..., 3] == 255
    assert np.array_equal(window[opaque], scaled[..., :3][opaque])


@pytest.mark.parametrize("damage", [
    samples.Damage(noise_sigma=3.0),
    samples.Damage(jpeg_quality=75),
    samples.Damage(brightness=6),
    samples.Damage(colour_shift=(4, -3, 0)),
    samples.Damage(limited_range=True),
])
def test_each_damage_changes_the_screen(damage):
    clean_image, truth = samples.opponent_screen(TEAM[:3], seed=1)
    damaged, damaged_truth = samples.opponent_screen(TEAM[:3], seed=1, damage=damage)
    assert damaged_truth == truth and damaged.shape == clean_image.shape
    difference = np.abs(damaged.astype(int) - clean_image).mean()
    assert 0.2 < difference < 20
    if damage.limited_range:
        assert damaged.min() >= 16 and damaged.max() <= 235


def test_damaged_is_noise_and_jpeg():
    assert samples.DAMAGED == samples.Damage(noise_sigma=3.0, jpeg_quality=75)
    with pytest.raises(dataclasses.FrozenInstanceError):
        samples.DAMAGED.noise_sigma = 0


def test_command_line_writes_templates_and_screens(run_python, tmp_path):
    run_python(f"""
        import samples
        samples.main(["templates", {str(tmp_path / "t")!r}, "--count", "4", "--two-forms", "1"])
        samples.main(["screens", {str(tmp_path / "s")!r}, "--count", "8", "--two-forms", "2"])
    """)
    assert len(list((tmp_path / "t").rglob("*.png"))) == 2 * 5
    truth = json.loads((tmp_path / "s" / "truth.json").read_text())
    assert truth and all((tmp_path / "s" / name).is_file() for name in truth)
    assert all(len(slots) == 6 for slots in truth.values())
