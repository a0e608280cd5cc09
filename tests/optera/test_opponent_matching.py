"""The opponent recognisers on generated team-preview screens, with the real
tamrio.utils and tamrio.repos loading a bundle of generated templates."""

import bundles
import samples

SPECIES = samples.species_set(count=30, two_forms=4, seed=0)


def test_every_filled_slot_at_every_scale(run_python, tmp_path):
    opponents = {key: data for key, data in samples.template_files(SPECIES).items()
                 if key.startswith("images/pokemon/opponent/")}
    path = bundles.write_resources_package(tmp_path, opponents)
    run_python(bundles.substitute_resources_code(path) + f"""
import samples
import tamrio.optera as optera
import tamrio.repos

assert tamrio.repos.successful
species = {SPECIES!r}
wrong = []
screens = 0
for scale in samples.OPPONENT_SCALES:
    # Six species a screen, and one screen of three whose last slots are empty.
    teams = [species[start:start + 6] for start in range(0, len(species), 6)]
    for slots in teams + [teams[0][:3]]:
        image, truth = samples.opponent_screen(slots, [scale] * 6, seed=screens, art_seed=0)
        screens += 1
        expected = [sid for sid in truth if sid is not None]
        assert len(expected) == len(slots) and truth[len(slots):] == [None] * (6 - len(slots))
        got = list(optera.recognize_opponent_team(image))
        if got != expected:
            wrong.append((scale, expected, got))
# A captured screen: noise and JPEG. All six slots filled, so that no
# empty slot has to pass the strict emptiness test through JPEG's ringing.
for start in (0, 6):
    team = species[start:start + 6]
    image, truth = samples.opponent_screen(team, seed=100 + start, damage=samples.DAMAGED, art_seed=0)
    got = list(optera.recognize_opponent_team(image))
    if got != truth:
        wrong.append(("damaged", truth, got))
assert not wrong, wrong
# Each slot alone gives what the team gave.
image, truth = samples.opponent_screen(species[:2], [0.56, 0.86])
assert [optera.recognize_opponent_pokemon(image, i) for i in range(2)] == truth[:2]
""")
