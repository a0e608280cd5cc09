"""A small world for long runs: a bundle of a dozen generated species and
screens of all three kinds that show them, for the soak (soak.py beside it)
and the thread tests.

    path = world.write_bundle(folder)        # then, in a fresh interpreter:
    exec(bundles.substitute_resources_code(path)); import tamrio.optera
    for kind, screen, truth in world.screens(6): ...

Every screen draws its species from the bundle's seed and its scene from
its own, so each one differs from the others and is recognised.
"""

import bundles
import samples

SEED = 11
SPECIES = samples.species_set(12, 2, seed=SEED)
KINDS = ("selection", "command", "opponent")


def write_bundle(folder):
    """Writes the world's bundle as a stand-in tamrio.resources under folder;
    returns the sys.path entry for bundles.substitute_resources_code."""
    return bundles.write_resources_package(folder, samples.template_files(SPECIES, seed=SEED))


def team(number, filled=6):
    """The number-th team of the world: `filled` species, then empty slots."""
    return samples.random_team(SPECIES, filled=filled, seed=number)


def screens(count):
    """(kind, screenshot, truth) for `count` screens, the kinds in turn."""
    made = []
    for number in range(count):
        kind = KINDS[number % len(KINDS)]
        scene = 100 + number
        if kind == "selection":
            screen, truth = samples.selection_screen(team(number, 6 - number % 3), selected=number % 6,
                                                     seed=scene, art_seed=SEED)
        elif kind == "command":
            screen, truth = samples.command_screen(team(number), selected=number % 6, seed=scene,
                                                   art_seed=SEED)
        else:
            screen, truth = samples.opponent_screen(team(number, 3 + number % 4), seed=scene,
                                                    art_seed=SEED)
        made.append((kind, screen, truth))
    return made
