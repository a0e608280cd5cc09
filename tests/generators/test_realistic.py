"""The realistic sample world: sprites as shipped, screens as a renderer draws them."""

import hashlib

import cv2
import numpy as np

import realistic
import samples

SPECIES = realistic.species_set(30, recolours=2, reshaped=2)
PAIRS = realistic.recoloured_pairs(SPECIES)


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def in_empty_range(band):
    return bool(np.all((band >= 208) & (band <= 240)))


def test_species_set_lines_forms_and_categories():
    ids = realistic.species_set(200)
    assert ids == sorted(set(ids)) and len({n for n, _ in ids}) == 200
    assert set(samples.SPECIAL_SPECIES) <= set(ids)
    kinds = [realistic.form_kind(sid) for sid in ids if sid[1]]
    assert {k: kinds.count(k) for k in realistic.FORM_KINDS} == {"whole": 10, "region": 10, "near": 10,
                                                                 "reshape": 10}
    for nat, form in ids:
        category = realistic.category((nat, form))
        assert category == realistic.category((nat, 0))
        line = realistic.line_of(nat)
        assert line == tuple(range(line[0], line[0] + len(line))) and 1 <= len(line) <= 3
        stage, last = line.index(nat), len(line) - 1
        if stage == last:
            assert category not in ("not-evolved", "evolving")
        else:
            assert category == ("not-evolved" if stage == 0 else "evolving")
    assert sum(len(realistic.line_of(n)) > 1 for n, f in ids if f == 0) > 60


def test_templates_are_shipped_sprites():
    for sid in SPECIES:
        image = realistic.opponent_template(sid)
        rows, cols, channels = image.shape
        assert channels == 4 and 84 <= rows <= 100 and 84 <= cols <= 110
        alpha = image[..., 3]
        assert np.all(image[alpha == 0] == 0)
        levels = set(np.unique(alpha).tolist())
        assert any(levels <= set(allowed) for allowed in realistic.EDGE_LEVELS.values()), (sid, levels)
        # A transparent margin all round, and a dark outline inside it.
        assert not alpha[:2].any() and not alpha[-2:].any() and not alpha[:, :2].any() and not alpha[:, -2:].any()
        labels = realistic.sprite_truth(sid).labels
        assert np.all(image[labels == realistic.OUTLINE][:, :3] == realistic.OUTLINE_BGR)
        # Flat colour: few distinct colours, far fewer than a smooth image has.
        assert len(np.unique(image[alpha > 0].reshape(-1, 4), axis=0)) < 40


def test_recoloured_forms_keep_the_silhouette_and_a_region_pair_differs_in_one_region():
    assert {kind for _, _, kind in PAIRS} == set(realistic.STRENGTHS)
    for first, second, kind in PAIRS:
        a, b = realistic.sprite(first), realistic.sprite(second)
        assert np.array_equal(a[..., 3], b[..., 3])
        changed = np.any(a != b, axis=2)
        assert changed.any()
        truth = realistic.sprite_truth(second)
        assert np.array_equal(truth.labels, realistic.sprite_truth(first).labels)
        if kind == "region":
            assert np.all(truth.labels[changed] == truth.region_label)
            # The region turned is a good share of the sprite.
            assert np.count_nonzero(truth.labels == truth.region_label) >= 0.05 * np.count_nonzero(a[..., 3])


def test_a_rendered_sprite_is_not_the_bilinear_resize_of_its_template():
    team = SPECIES[:6]
    scales = [0.86, 0.69, 0.56, 0.86, 0.69, 0.56]
    image, truth = realistic.opponent_screen(team, scales, seed=4, art_seed=0)
    panel, placements = realistic.opponent_placements(team, scales, seed=4, art_seed=0)
    assert truth == team and 212 <= min(panel) and max(panel) <= 236
    for i, (sid, place) in enumerate(zip(team, placements)):
        r0, _, c0, _ = samples.opponent_slot(i)
        window = image[r0 + place.top:r0 + place.top + place.rows,
                       c0 + place.left:c0 + place.left + place.cols].astype(np.float32)
        assert abs(place.factor / scales[i] - 1) <= realistic.SCALE_SPREAD
        # What the renderer drew: area filtering on premultiplied alpha.
        premultiplied, alpha = realistic.render(realistic.sprite(sid), place.factor)
        opaque = alpha >= 1 - 1e-6
        assert np.abs(window - premultiplied)[opaque].max() <= 0.501
        # The recogniser's own scaling of the template, composited on the
        # panel, matches the drawn sprite at no alignment.
        bilinear = cv2.resize(realistic.sprite(sid), None, fx=scales[i], fy=scales[i])
        a = bilinear[..., 3:4].astype(np.float32) / 255
        guess = bilinear[..., :3] * a + (1 - a) * np.asarray(panel, np.float32)
        slot = image[r0:r0 + 90, c0:c0 + 102].astype(np.float32)
        rows, cols = guess.shape[:2]
        sprite_pixels = a[..., 0] > 0
        gaps = [np.abs(slot[y:y + rows, x:x + cols] - guess)[sprite_pixels].mean()
                for y in range(91 - rows) for x in range(103 - cols)]
        assert min(gaps) > 3, (sid, min(gaps))


def test_empty_slots_pass_the_empty_slot_test_clean_and_rims_stay_outside_it():
    from tamrio import optera

    rimmed = 0
    for seed in range(8):
        image, _ = realistic.opponent_screen([None] * 6, seed=seed)
        assert list(optera.recognize_opponent_team(image)) == []
        for i in range(6):
            r0, r1, c0, c1 = samples.opponent_slot(i)
            assert in_empty_range(image[r0 + 3:r1 - 3, c0:c1])
            rimmed += not in_empty_range(image[r0:r1, c0:c1])
    assert rimmed > 0


WORLD_DIGEST = """
import hashlib
import realistic

def world_digest():
    species = realistic.species_set(30, recolours=2, reshaped=2)
    h = hashlib.sha256()
    for key, data in realistic.template_files(species[:8]).items():
        h.update(key.encode() + data)
    for screen in (realistic.opponent_screen, realistic.selection_screen, realistic.command_screen):
        h.update(screen(species[8:12], seed=5, damage=realistic.damaged(5))[0].tobytes())
    return h.hexdigest()
"""


def test_the_world_is_deterministic_across_processes(run_python):
    scope = {}
    exec(WORLD_DIGEST, scope)
    assert run_python(WORLD_DIGEST + "print(world_digest())").stdout.strip() == scope["world_digest"]()


def test_ally_template_is_cut_from_a_clean_selection_screen():
    sid = PAIRS[0][1]
    screen, _ = realistic.selection_screen([sid], seed=0)
    r0, r1, c0, c1 = samples.selection_icon_region(0)
    expected = samples.clean_icon(screen[r0:r1, c0:c1], samples.SELECTION_SLOT_BGR)
    assert np.array_equal(realistic.ally_template(sid), expected)
    assert not np.array_equal(realistic.ally_template(sid), realistic.ally_template(PAIRS[0][0]))
