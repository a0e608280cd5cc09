"""Ally recognition on generated screens, with the real tamrio.utils and a
real tamrio.repos loading a bundle of generated templates."""

import pytest

import bundles
import samples

SPECIES = samples.species_set(30, 4)


@pytest.fixture
def recognise(run_python, tmp_path):
    """Runs code in a subprocess whose tamrio.repos holds the templates of
    SPECIES, with samples, numpy as np and tamrio.optera as optera imported."""
    path = bundles.write_resources_package(tmp_path / "bundle", samples.template_files(SPECIES))

    def run(body):
        run_python(bundles.substitute_resources_code(path) + f"""
import numpy as np
import samples
import tamrio.repos
from tamrio import optera
assert tamrio.repos.successful
SPECIES = {SPECIES!r}
{body}
""")
    return run


def test_every_selection_slot_is_recognised(recognise):
    recognise("""
from concurrent.futures import ThreadPoolExecutor
teams = [
    (SPECIES[0:6], None),
    (SPECIES[6:12], 0),
    (SPECIES[12:16] + [None, SPECIES[16]], 5),   # an empty slot among filled ones
    (SPECIES[-6:], 3),                           # two forms of one species among them
    ([SPECIES[20], None, None], None),           # trailing empty slots
]
for seed, (team, selected) in enumerate(teams):
    image, truth = samples.selection_screen(team, selected=selected, seed=seed, vary=True, art_seed=0)
    before = image.copy()
    found = [optera.recognize_ally_pokemon_for_selection(image, i) for i in range(6)]
    assert found == truth, (seed, found, truth)
    assert list(optera.recognize_ally_team_for_selection(image)) == truth
    assert optera.recognize_ally_team_for_selection(image, lambda f, r: [f(i) for i in r]) == truth
    with ThreadPoolExecutor(6) as pool:
        assert list(optera.recognize_ally_team_for_selection(image, pool.map)) == truth
    assert np.array_equal(image, before)
""")


def test_every_command_slot_is_recognised_with_and_without_preferred_numbers(recognise):
    recognise("""
log = []
teams = [
    (SPECIES[1:7], None),
    (SPECIES[7:13], 2),
    (SPECIES[-6:-2] + [None, SPECIES[-1]], 5),
    ([SPECIES[25], None, None], 0),
]
for seed, (team, selected) in enumerate(teams):
    image, truth = samples.command_screen(team, selected=selected, seed=seed, vary=True, art_seed=0)
    before = image.copy()
    numbers = [sid[0] for sid in truth if sid is not None]
    for i, sid in enumerate(truth):
        for preferred in (None, [], numbers, [sid[0]] if sid else None):
            found = optera.recognize_ally_pokemon_for_command(image, i, preferred)
            assert found == sid, (seed, i, preferred, found, sid)
    assert np.array_equal(image, before)
""")
