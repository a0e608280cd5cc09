"""The packer's rule for a template's file name against the walks' own two
readings of it (layout.toml's [keys]), over scripted scores: a name that the
packer admits without a warning, both walks answer with the species it names,
the preferred pass finds it under that species' number, and the opponent walk
holds it to that species' own rate. A name that parses but is written
otherwise is packed with a warning: folders that packed before still pack."""

import numpy as np

import scripted
from scripted import ALLY, OPPONENT
from tamrio import _layout, templates

MAJOR, NORMAL = OPPONENT + "major/", OPPONENT + "normal/"


def command_screen():
    """One colour, with a blob in slot 0's icon region, so the cleaned icon is not empty."""
    image = np.full((1080, 1920, 3), (120, 80, 40), np.uint8)
    image[180:190, 350:370] = 0
    return image


def walks_agree(world, name, species) -> bool:
    optera = world.optera
    rate = _layout.OPPONENT_MATCH_RATE_SPECIAL.get(templates.template_name(species),
                                                   _layout.OPPONENT_MATCH_RATE_DEFAULT)
    try:
        # At its rate the walk goes on to the next template; just above, it stops.
        world.opponent([(MAJOR + name, rate), (NORMAL + "0002-00.png", 0.99)])
        walks_on = optera.recognize_opponent_pokemon(command_screen(), 0) == (2, 0)
        world.opponent([(MAJOR + name, rate + 1e-6), (NORMAL + "0002-00.png", 0.99)])
        stops = optera.recognize_opponent_pokemon(command_screen(), 0) == species
        world.ally(name)
        world.scores[name] = 0.9
        found = optera.recognize_ally_pokemon_for_command(command_screen(), 0, [species[0]]) == species
        preferred = world.scored == [name]
    except ValueError:  # _to_id of a name that is no species id
        return False
    return walks_on and stops and found and preferred


@scripted.table("name, species, packed, agree", [
    ("0050-00.png", (50, 0), "yes", True),
    ("0211-00.png", (211, 0), "yes", True),
    ("1017-02", (1017, 2), "yes", True),            # no extension
    ("0025-01.webp", (25, 1), "yes", True),
    ("10000-00.png", (10000, 0), "yes", True),      # past four digits, written in full
    ("50-0.png", (50, 0), "warned", False),         # escapes "0050-" and the rate of 0050-00
    ("0050-0.png", (50, 0), "warned", False),       # the rate of 0050-00 missed
    ("0050-00.v2.png", (50, 0), "no", False),       # its template name is "0050-00.v2"
    ("+050-00.png", (50, 0), "no", False),          # int() reads the sign
    ("0050-00 .png", (50, 0), "no", False),         # and the space
    ("0050_00.png", (50, 0), "no", False),          # no dash: _to_id fails
    ("pikachu.png", (25, 0), "no", False),
])
def test_the_packer_admits_unwarned_only_names_that_the_walks_agree_on(world, name, species, packed, agree):
    for prefix in (ALLY, MAJOR):
        try:
            templates.check_key(prefix + name)
        except ValueError:
            seen = "no"
        else:
            seen = "yes" if templates.key_warning(prefix + name) is None else "warned"
        assert seen == packed, prefix
    assert walks_agree(world, name, species) == agree
