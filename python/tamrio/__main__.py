"""Recognise the Pokémon on a screenshot: ``python -m tamrio SCREEN IMAGE``.

SCREEN is ``selection`` (the ally team-selection screen), ``command`` (the
ally command screen) or ``opponent`` (the opponent team preview).
"""

import argparse
import sys


def _describe(species_id):
    if species_id is None:
        return "none"
    national, form = species_id
    return f"#{national:04d} form {form}"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m tamrio", description=__doc__.splitlines()[0])
    parser.add_argument("screen", choices=("selection", "command", "opponent"))
    parser.add_argument("image", help="screenshot file (1920 x 1080, as captured)")
    parser.add_argument("--index", type=int, help="recognise this slot only (0 is the top slot)")
    parser.add_argument("--preferred", type=int, nargs="+", metavar="NUMBER",
                        help="command screen: national numbers to try first")
    args = parser.parse_args(argv)

    import cv2

    from tamrio import optera, repos

    image = cv2.imread(args.image, cv2.IMREAD_COLOR)
    if image is None:
        parser.error(f"cannot read an image from {args.image!r}")
    if not repos.successful:
        print("warning: the template bundle did not load; nothing can be recognised",
              file=sys.stderr)

    slots = range(6) if args.index is None else [args.index]
    if args.screen == "selection":
        results = [optera.recognize_ally_pokemon_for_selection(image, i) for i in slots]
    elif args.screen == "command":
        results = [optera.recognize_ally_pokemon_for_command(image, i, args.preferred) for i in slots]
    elif args.index is None:
        results = list(optera.recognize_opponent_team(image))
        slots = range(len(results))
    else:
        results = [optera.recognize_opponent_pokemon(image, args.index)]

    for index, species_id in zip(slots, results):
        print(f"slot {index}: {_describe(species_id)}")
    return 0


if __name__ == "__main__":
    # Redirected output on Windows takes the system's code page (cp932, say),
    # which has no "é" for the help text: print what it can instead of failing.
    if sys.stdout is not None:
        sys.stdout.reconfigure(errors="replace")
    sys.exit(main())
