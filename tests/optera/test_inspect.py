"""tamrio._inspect: the recognisers' walks as the command line shows them.

Its answers must be tamrio.optera's, slot for slot; what it adds (the key,
score and rate of the answer, the scores of every template, the regions)
must be what the same walk saw.
"""

import numpy as np
import pytest

import make_examples
import samples
from tamrio import _inspect, _layout, optera

SPECIES = samples.species_set(make_examples.SPECIES_COUNT, make_examples.TWO_FORMS, seed=make_examples.SEED)
SEED = make_examples.SEED


def screens():
    """Screens of the shipped bundle's species, clean and damaged, with
    empty slots, a selected slot and, on the opponent screen, the three
    scales."""
    rng = np.random.default_rng(11)
    out = []
    for number, damage in enumerate([None, samples.DAMAGED, None, samples.DAMAGED]):
        team = [SPECIES[int(i)] for i in rng.choice(len(SPECIES), 6, replace=False)]
        team[number % 3 + 2] = None
        seed = 100 + number
        out.append(("selection", samples.selection_screen(team, selected=number % 6, seed=seed, damage=damage,
                                                          art_seed=SEED)[0]))
        out.append(("command", samples.command_screen(team, selected=number % 6, seed=seed, damage=damage,
                                                      art_seed=SEED)[0]))
        out.append(("opponent", samples.opponent_screen(team[:6 - number % 3], seed=seed, damage=damage,
                                                        art_seed=SEED)[0]))
    return out


SCREENS = screens()


def bundle_templates():
    """The shipped bundle's templates, as the repository loaded them."""
    from tamrio import repos

    return repos._try_load()[0]


def library_answer(screen, image, index, preferred):
    if screen == "selection":
        return optera.recognize_ally_pokemon_for_selection(image, index)
    if screen == "command":
        return optera.recognize_ally_pokemon_for_command(image, index, preferred)
    return optera.recognize_opponent_pokemon(image, index)


@pytest.mark.parametrize("screen, image", SCREENS, ids=[f"{s}-{i // 3}" for i, (s, _) in enumerate(SCREENS)])
def test_answers_are_the_libraries(screen, image):
    preferences = [None, [SPECIES[3][0], SPECIES[9][0]]] if screen == "command" else [None]
    for preferred in preferences:
        for index in range(6):
            species_id, key, score, rate, stopped = _inspect.slot(screen, image, index, preferred)
            assert species_id == library_answer(screen, image, index, preferred)
            assert (key is None) == (species_id is None) == (score is None) == (rate is None)
            if screen == "opponent" and key is not None:
                assert stopped == (score > rate)
    if screen == "opponent":
        assert _inspect.filled(image) == len(list(optera.recognize_opponent_team(image)))


@pytest.mark.parametrize("screen, image", [SCREENS[0], SCREENS[2]], ids=["selection", "opponent"])
def test_scores_are_the_walks(screen, image):
    """Every template in walking order, once; the answer's score is its row's,
    and on the opponent screen the walk stops at the first row above its rate."""
    rows = _inspect.scores(screen, _inspect.slot_image(screen, image, 0))
    _, key, score, rate, stopped = _inspect.slot(screen, image, 0)
    keys = [row[0] for row in rows]
    prefixes = [_layout.ALLY_PREFIX] if screen == "selection" else \
        [f"{_layout.OPPONENT_PREFIX}{category}/" for category in _layout.OPPONENT_CATEGORIES]
    assert keys == [k for prefix in prefixes for k in bundle_templates() if k.startswith(prefix)]
    assert dict((k, s) for k, s, _ in rows)[key] == score
    if screen == "opponent":
        first = next(row for row in rows if row[1] > row[2])
        assert stopped and (first[0], first[1], first[2]) == (key, score, rate)
    else:
        assert all(r is None for _, _, r in rows) and score == max(s for _, s, _ in rows)


def test_use_templates_walks_a_given_dictionary():
    _, image = SCREENS[2]
    before = _inspect.slot("opponent", image, 0)
    decoded = bundle_templates()
    only = {before[1]: decoded[before[1]]}
    try:
        _inspect.use_templates(only)
        assert _inspect.slot("opponent", image, 0)[:2] == before[:2]
        assert [row[0] for row in _inspect.scores("opponent", _inspect.slot_image("opponent", image, 0))] == \
            list(only)
        _inspect.use_templates({})
        assert _inspect.slot("opponent", image, 0)[0] is None
        # tamrio.optera walks the repository whatever this module was given.
        assert optera.recognize_opponent_pokemon(image, 0) == before[0]
        with pytest.raises(TypeError, match="templates must be a dict or None, not list"):
            _inspect.use_templates([])
    finally:
        _inspect.use_templates(None)
    assert _inspect.slot("opponent", image, 0) == before


def test_regions_are_where_the_screens_draw_their_slots():
    for index in range(6):
        selection = _inspect.regions("selection", index)
        assert selection["slot"] == samples.selection_slot(index)
        assert selection["icon"] == samples.selection_icon_region(index)
        assert selection["sample"] == samples.selection_sample(index)
        command = _inspect.regions("command", index)
        assert command["icon"] == samples.command_icon_region(index)
        assert command["sample"] == samples.command_sample(index)
        opponent = _inspect.regions("opponent", index)
        top, bottom, left, right = samples.opponent_slot(index)
        assert opponent == {"slot": (top, bottom, left, right), "band": (top + 3, bottom - 3, left, right)}


@pytest.mark.parametrize("call, error, message", [
    (lambda: _inspect.slot("preview", SCREENS[0][1], 0), ValueError,
     "no screen named 'preview' (selection, command or opponent)"),
    (lambda: _inspect.slot("selection", SCREENS[0][1], True), TypeError, "index must be an int, not bool"),
    (lambda: _inspect.regions("opponent", "0"), TypeError, "cannot be interpreted as an integer"),
])
def test_bad_calls(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


def test_the_cleaned_icon_is_what_the_generator_cleans():
    """slot_image of an ally slot: the icon region without the slot colour,
    cropped and whitened, as tools/samples.py cleans its templates."""
    image, _ = samples.selection_screen([SPECIES[5]], seed=3, art_seed=SEED)
    r0, r1, c0, c1 = samples.selection_icon_region(0)
    expected = samples.clean_icon(image[r0:r1, c0:c1], image[samples.selection_sample(0)])
    assert np.array_equal(_inspect.slot_image("selection", image, 0), expected)


def test_calls_leak_no_references():
    import sys
    import tracemalloc

    _, image = SCREENS[1]
    _, opponent = SCREENS[2]
    preferred = [SPECIES[3][0]]
    given = bundle_templates()
    key = next(iter(given))
    held = (image, opponent, preferred, given[key], key)

    def calls():
        _inspect.slot("command", image, 0, preferred)
        _inspect.slot("opponent", opponent, 1)
        _inspect.scores("command", _inspect.slot_image("command", image, 0))
        _inspect.filled(opponent)
        _inspect.regions("selection", 2)
        _inspect.use_templates(given)
        _inspect.slot("opponent", opponent, 0)
        _inspect.use_templates(None)
        with pytest.raises(TypeError):
            _inspect.slot("opponent", opponent, 1.0)

    calls()
    before = [sys.getrefcount(o) for o in held]
    tracemalloc.start()
    start = tracemalloc.get_traced_memory()[0]
    for _ in range(20):
        calls()
    grown = tracemalloc.get_traced_memory()[0] - start
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in held] == before
    assert grown < 64 * 1024


def test_a_failed_load_is_retried_and_a_module_made_after_it_works(run_python):
    run_python("""
        import sys
        import numpy as np
        import standins
        utils = standins.install_utils(omit=["match_template"])
        try:
            import tamrio._inspect
        except ImportError as error:
            assert str(error) == "tamrio.utils does not export expected C function match_template"
        else:
            raise AssertionError("loaded without match_template")
        assert "tamrio._inspect" not in sys.modules

        standins.install_utils()
        import tamrio._inspect as first
        image = np.zeros((1080, 1920, 3), np.uint8)
        assert first.filled(image) == 6
        # Made again once its entry is gone: nothing is bound again (an entry
        # gone from tamrio.utils would fail a load), and its walks work.
        del sys.modules["tamrio.utils"].__pyx_capi__["match_template"]
        del sys.modules["tamrio._inspect"]
        import tamrio._inspect as again
        assert again is not first and again.np is np
        assert again.filled(image) == 6
    """)
