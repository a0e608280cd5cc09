"""The tamrio command: recognise screenshots, show what was read, make
templates from them, pack and check template bundles, watch videos.

    tamrio selection|command|opponent IMAGE... [--slot N] [--preferred 25,6]
           [--json] [--threads N] [--annotate OUT] [--bundle FILE]
           [--reference REFERENCE]... [--no-normalize] [--force]
    tamrio cut selection|command|opponent IMAGE --slot N --id 25-0 -o FOLDER
           [--category CATEGORY] [--no-normalize] [--force]
    tamrio pack FOLDER -o OUT [--manifest FILE] [--key-numbers A B C D]
    tamrio check-bundle [BUNDLE] [--key-numbers A B C D]
           [--against SCREENSHOT --screen KIND --slot N] [--confusable]
    tamrio watch SOURCE [--fps 4] [--json] [--threads N] [--annotate DIR]
           [--preferred 25,6] [--bundle FILE] [--reference REFERENCE]...
           [--screen KIND] [--no-normalize] [--record FILE.db]
    tamrio history FILE.db [--species N] [--limit 20] [--stats] [--json]
           [--html OUT.html [--bundle FILE]]
    tamrio screens learn REFERENCE... -o FILE [--no-normalize]
    tamrio screens detect IMAGE... [--reference REFERENCE]... [--json]
           [--no-normalize]

A REFERENCE is KIND=SCREENSHOT (a screenshot of the selection, command or
opponent screen), a folder of screenshots named for their screens
(selection.png, opponent-preview.png, ...) or a learnt-reference file that
tamrio screens learn wrote.

Exit status: 0 when everything asked for was done, 1 when something failed
(an image that could not be read or recognised, a bundle that did not load,
a template key that does not parse, a problem in a checked bundle, a video
that ended early, a record that cannot be used), 2 for a command line that does not parse, 130 when
interrupted (Ctrl-C), 141 when the reader of the output went away (a closed
pipe, as `| head -1` leaves it).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import signal
import sys
import time

from tamrio import _layout, recognition, report, watch
from tamrio.recognition import Failure

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg")
# What a shell reports for a process ended by these signals.
INTERRUPTED_STATUS = 128 + signal.SIGINT
BROKEN_PIPE_STATUS = 128 + getattr(signal, "SIGPIPE", 13)

JSON_HELP = """\
--json writes one JSON object per image, one per line:
  {"image": PATH, "screen": "selection" | "command" | "opponent",
   "slots": [{"slot": 0, "id": [25, 0] or null, "score": 0.93 or null,
              "template": KEY or null, "rate": 0.8 or null,
              "status": "accepted" | "below-rate" | "none" | "empty"}, ...],
   "seconds": 0.012,
   "capture": {"source_size": [1280, 720], "crop": [0, 0, 1280, 720],
               "scale": [1.5, 1.5], "range_expanded": false, "is_16_9": true}}
and, for an image that failed, "error": TEXT (then "slots" is [] and
"seconds" null). "capture" says how the capture was made into the
1920 x 1080 full-range screenshot the recognisers read (crop: x, y, width,
height of the game picture in it); it is null with --no-normalize, or when
the image could not be read. "score" and "template" are those of the template the walk
answered with; "rate" is what that answer is held to (its match rate on the
opponent screen, the preferred pass's acceptance on the ally screens).
"status": "accepted" above the rate, "below-rate" the best of a walk that no
template cleared, "none" no template scored above 0, "empty" an opponent
slot below the last filled one, which the team recogniser leaves out."""


# ---------------------------------------------------------------------------
# Recognising screenshots

def recognise_image(args, path, map_, progress, known) -> dict:
    """The output record of one screenshot, annotated when asked; "error"
    says why it failed. known: what the screens are known by, to warn of a
    screenshot that does not look like the screen asked for."""
    from tamrio import screens

    record = {"image": path, "screen": args.kind, "slots": [], "seconds": None, "capture": None}
    try:
        image, warnings, capture = recognition.load_screenshot(path, force=args.force, normalize=args.normalize)
        record["capture"] = report.capture_record(capture)
        # A screenshot of another size (forced) is the one warned of already.
        if image.shape == screens.SCREEN_SHAPE and not screens.read(image, known)[args.kind].shown:
            warnings.append(f"{path} does not look like the {report.KIND_TITLES[args.kind]} screen; "
                            "its answers may be wrong")
        for warning in warnings:
            report.warn(warning, progress)
        started = time.perf_counter()
        slots = recognition.recognise_slots(args.kind, image, args.slot, getattr(args, "preferred", None),
                                            map_, path)
        record.update(slots=slots, seconds=time.perf_counter() - started)
        if args.annotate is not None:
            out = report.annotation_path(pathlib.Path(args.annotate), path, len(args.images) > 1)
            report.write_annotated(out, image, args.kind, slots)
    except Failure as error:
        record["error"] = str(error)
    return record


def run_recognise(args) -> int:
    recognition.choose_bundle(args.bundle)
    known = recognition.choose_references(args.reference, normalize=args.normalize)
    failed = 0
    progress = report.progress_for(len(args.images))
    try:
        with recognition.slot_map(args.threads) as map_:
            for done, path in enumerate(args.images):
                if progress is not None:
                    progress.show(done, path)
                record = recognise_image(args, path, map_, progress, known)
                if progress is not None:
                    progress.clear()
                if "error" in record:
                    failed += 1
                    report.error(record["error"])
                if args.json:
                    print(json.dumps(record), flush=True)
                elif "error" not in record:
                    print(report.table(path, args.kind, record["slots"], record["seconds"], record["capture"]),
                          flush=True)
    finally:
        if progress is not None:
            progress.clear()
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# What the screens are known by

def run_screens_learn(args) -> int:
    from tamrio import references

    known = recognition.choose_references(args.references, normalize=args.normalize)
    given = {kind: learnt for kind, learnt in known.items() if learnt is not references.shipped().get(kind)}
    try:
        pathlib.Path(args.output).write_text(references.dumps(given), encoding="utf-8")
    except OSError as error:
        raise Failure(f"cannot write {args.output}: {error.strerror or error}") from None
    learnt = ", ".join(f"{kind} from {learnt.references} screenshot(s)" for kind, learnt in given.items())
    print(f"wrote {args.output}: {learnt}")
    return 0


def run_screens_detect(args) -> int:
    from tamrio import screens

    known = recognition.choose_references(args.reference, normalize=args.normalize)
    failed = 0
    for path in args.images:
        try:
            image, warnings, _ = recognition.load_screenshot(path, normalize=args.normalize)
        except Failure as error:
            failed += 1
            report.error(str(error))
            continue
        for warning in warnings:
            report.warn(warning)
        readings = screens.read(image, known)
        shown = [kind for kind, reading in readings.items() if reading.shown]
        kind = shown[0] if len(shown) == 1 else None
        if args.json:
            print(json.dumps({"image": path, "screen": kind,
                              "readings": {name: _reading_record(reading) for name, reading in readings.items()}}),
                  flush=True)
            continue
        print(f"{path}: {report.KIND_TITLES[kind] if kind else 'no screen'}"
              + (f" (both {' and '.join(shown)} would pass)" if len(shown) > 1 else ""))
        for name, reading in readings.items():
            slots = "  ".join(_slot_reading(reading, slot) for slot in range(_layout.SLOTS))
            print(f"  {name:<9}  {'shown' if reading.shown else 'not shown':<9}  {slots}")
    return 1 if failed else 0


def _reading_record(reading) -> dict:
    return {"shown": reading.shown, "inside": [round(share, 3) for share in reading.inside],
            "around": [None if share is None else round(share, 3) for share in reading.around],
            "selected": list(reading.selected),
            "empty": list(reading.empty), "filled": list(reading.filled), "limited_range": bool(reading.limited)}


def _slot_reading(reading, slot: int) -> str:
    """A slot's share of furniture that agrees inside it and around it, in
    percent ("-" where there is none around), and what it shows besides:
    s(elected), e(mpty) panel, f(illed) icon region."""
    around = reading.around[slot]
    marks = "".join(mark for mark, shows in (("s", reading.selected[slot]), ("e", reading.empty[slot]),
                                            ("f", reading.filled[slot])) if shows)
    return f"{round(100 * reading.inside[slot]):3d}/{'-' if around is None else round(100 * around):>3}{marks:<2}"


# ---------------------------------------------------------------------------
# Making templates

def run_cut(args) -> int:
    from tamrio import _inspect, templates

    key = (templates.opponent_key(args.id, args.category) if args.kind == "opponent"
           else templates.ally_key(args.id))
    target = pathlib.Path(args.output) / key
    if target.exists() and not args.force:
        raise Failure(f"{target} exists (--force replaces it)")
    image, warnings, _ = recognition.load_screenshot(args.image, force=args.force, normalize=args.normalize)
    for warning in warnings:
        report.warn(warning)

    walked = _inspect.slot_image(args.kind, image, args.slot)
    try:
        if args.kind == "opponent":
            top, bottom, _, _ = _inspect.regions("opponent", args.slot)["band"]
            slot_top = _inspect.regions("opponent", args.slot)["slot"][0]
            template = templates.cut_opponent(walked, (top - slot_top, bottom - slot_top),
                                              _layout.OPPONENT_RESIZE_RATIOS[0])
        else:
            template = templates.cut_ally(walked)
    except ValueError as error:
        raise Failure(f"{args.image}, slot {args.slot}: {error}") from None
    target.parent.mkdir(parents=True, exist_ok=True)
    try:
        target.write_bytes(templates.encode_png(template))
    except OSError as error:
        raise Failure(f"cannot write {target}: {error.strerror or error}") from None
    print(f"wrote {target} ({template.shape[1]} x {template.shape[0]}), key {key}")
    return 0


# ---------------------------------------------------------------------------
# Bundles

def run_pack(args) -> int:
    from tamrio import pack

    from tamrio import templates

    try:
        manifest = None if args.manifest is None else pack.read_manifest(args.manifest)
        entries = pack.build(args.folder, manifest)
        bundle = pack.pack(entries, args.key_numbers)
    except (OSError, ValueError, ImportError) as error:
        raise Failure(str(error)) from None
    for key in entries:
        if (warning := templates.key_warning(key)) is not None:
            report.warn(warning)
    try:
        pack.write_bundle(args.output, bundle)
    except OSError as error:
        raise Failure(f"cannot write {args.output}: {error.strerror or error}") from None
    print(f"packed {len(entries)} templates into {args.output}")
    return 0


def run_check_bundle(args) -> int:
    from tamrio import pack

    path = args.bundle or recognition.installed_bundle()
    try:
        bundle_bytes = pathlib.Path(path).read_bytes()
    except OSError as error:
        raise Failure(f"cannot read {path}: {error.strerror or error}") from None
    try:
        keys, problems = pack.check(bundle_bytes, args.key_numbers)
    except ImportError as error:
        raise Failure(str(error)) from None
    if args.against is None and not args.confusable:
        for key in keys:
            print(key)
    for problem in problems:
        print(f"problem: {problem}", file=sys.stderr)
    from tamrio import templates

    for key in keys:
        if isinstance(key, str) and (warning := templates.key_warning(key)) is not None:
            report.warn(warning)
    print(f"{path}: {len(keys)} templates, {len(problems)} problem(s)", file=sys.stderr)
    if not keys and problems:
        return 1
    if args.against is not None or args.confusable:
        try:
            bundle = pack.load(bundle_bytes, args.key_numbers)
        except ValueError as error:
            raise Failure(f"the bundle {path} did not load: {error}") from None
        if args.against is not None:
            check_against(args, bundle)
        if args.confusable:
            check_confusable(args, bundle)
    return 1 if problems else 0


def check_against(args, bundle) -> None:
    from tamrio import _inspect, bundle_check

    image, warnings, _ = recognition.load_screenshot(args.against, force=args.force, normalize=args.normalize)
    for warning in warnings:
        report.warn(warning)
    _inspect.use_templates(bundle)
    try:
        best, answer, stopped = bundle_check.against(args.kind, image, args.slot)
    except recognition.walk_errors() as error:
        raise Failure(f"the walk of {args.against}, slot {args.slot} fails: {type(error).__name__}: {error}") \
            from None
    print(f"{args.against}, {report.KIND_TITLES[args.kind]} slot {args.slot}: "
          f"the {len(best)} templates scoring highest")
    print("  score  rate  walked  template")
    for row in best:
        print("  " + _scored_line(row, answer, stopped))
    if answer is None:
        print("the walk answers nothing: no template scored above 0")
        return
    if answer not in best:
        print("  ...\n  " + _scored_line(answer, answer, stopped))
    if stopped:
        how = "stops at"
    elif answer.rate is None:
        how = "scores every template and answers the best,"
    else:
        how = "finds no template above its rate and answers the best,"
    print(f"the walk {how} {answer.key} ({_ordinal(answer.position + 1)} of the walk)")


def _scored_line(row, answer, stopped) -> str:
    rate = "-" if row.rate is None else f"{row.rate:.2f}"
    mark = ""
    if answer is not None and row.key == answer.key:
        mark = "  <- the walk stops here" if stopped else "  <- the walk's answer"
    return f"{row.score:5.3f}  {rate:>4}  {row.position + 1:>6}  {row.key}{mark}"


def _ordinal(number: int) -> str:
    suffix = "th" if 10 <= number % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(number % 10, "th")
    return f"{number}{suffix}"


def check_confusable(args, bundle) -> None:
    from tamrio import bundle_check

    progress = report.progress_for(len(bundle), threshold=1)
    found = bundle_check.confusable(bundle, args.threads,
                                    None if progress is None else lambda done, total: progress.show(done, f"of {total}"))
    if progress is not None:
        progress.clear()
    print(f"{len(found)} confusable pair(s) of opponent templates of one category")
    for pair in found:
        first, second = pair.first, pair.second
        print(f"  {first.key}  ({_ordinal(first.position + 1)} of its category)\n"
              f"  {second.key}  ({_ordinal(second.position + 1)})\n"
              f"    on a screen of the second, the first scores {first.score:.3f} (rate {first.rate:.2f})\n"
              f"    on a screen of the first, the second scores {second.score:.3f} (rate {second.rate:.2f})")
        if pair.second_taken_for_first:
            print("    a screen of the second stops the walk at the first, which it reaches first")
        else:
            print("    a screen of the first stops the walk at the second, unless the first clears its own "
                  "rate there")
    if found:
        print("such a pair needs a better template, or a special rate for the one the walk reaches first")


# ---------------------------------------------------------------------------
# The record of a watch

def run_history(args) -> int:
    import sqlite3

    from tamrio import history, record

    limit = None if args.limit == 0 else args.limit
    try:
        connection = record.connect(args.record, create=False)
    except record.RecordError as error:
        raise Failure(str(error)) from None
    try:
        if args.html is not None:
            found = history.matches(connection, args.species, limit)
            stats, total = history.opponent_stats(connection)
        elif args.stats:
            stats, total = history.opponent_stats(connection, limit)
        else:
            found = history.matches(connection, args.species, limit)
    except sqlite3.Error as error:
        raise Failure(str(record.database_error(args.record, error))) from None
    finally:
        connection.close()
    if args.html is not None:
        write_history_page(args, found, stats, total)
        print(f"{args.html}: {len(found)} match(es), {len(stats)} opponent species")
    elif args.stats:
        if args.json:
            for row in stats:
                print(json.dumps(row))
        else:
            print(history.stats_text(stats, total))
    elif args.json:
        for match in found:
            print(json.dumps(match))
    elif found:
        print("\n".join(history.match_text(match) for match in found))
    else:
        print(f"{args.record}: no match recorded" + ("" if args.species is None else f" with {args.species}"))
    return 0


def write_history_page(args, found, stats, total) -> None:
    """The report page of tamrio history --html, with the templates of the
    bundle the watch walked (the installed one unless --bundle names it)."""
    import cv2

    from tamrio import history_page, pack

    path = args.bundle or recognition.installed_bundle()
    try:
        templates = pack.load(pathlib.Path(path).read_bytes())
    except OSError as error:
        report.warn(f"cannot read {path}: {error.strerror or error}; the page shows no template images")
        templates = {}
    except (ImportError, ValueError) as error:
        report.warn(f"the bundle {path} did not load ({error}); the page shows no template images")
        templates = {}

    def image_of(key):
        image = templates.get(key)
        if image is None:
            return None
        ok, data = cv2.imencode(".png", image)
        return data.tobytes() if ok else None

    text = history_page.page(f"tamrio history: {pathlib.Path(args.record).name}", found, stats, total, image_of)
    out = pathlib.Path(args.html)
    # Whole or not at all: a page cut short by a full disk is never left.
    temporary = out.with_name(f".{out.name}.{os.getpid()}.tmp")
    try:
        temporary.write_text(text, encoding="utf-8")
        os.replace(temporary, out)
    except OSError as error:
        temporary.unlink(missing_ok=True)
        raise Failure(f"cannot write {out}: {error.strerror or error}") from None


# ---------------------------------------------------------------------------
# Arguments: each value is checked as it is parsed, so that every bad one
# ends the command with status 2 before anything is read.

def _slot(text: str) -> int:
    try:
        slot = int(text)
    except ValueError:
        slot = -1
    if not 0 <= slot < _layout.SLOTS:
        raise argparse.ArgumentTypeError(
            f"a slot is a number from 0 (the top slot) to {_layout.SLOTS - 1}, not {text!r}")
    return slot


def _national_numbers(text: str) -> list[int]:
    try:
        return [int(part) for part in text.replace(" ", ",").split(",") if part]
    except ValueError:
        raise argparse.ArgumentTypeError(f"national numbers separated by commas, as 25,6; not {text!r}") from None


def _threads(text: str) -> int:
    try:
        threads = int(text)
    except ValueError:
        threads = 0
    if threads < 1:
        raise argparse.ArgumentTypeError(f"a number of threads is a whole number from 1, not {text!r}")
    return threads


def _fps(text: str) -> float:
    try:
        fps = float(text)
    except ValueError:
        fps = math.nan
    # An infinite rate would never move the next frame's time on.
    if not 0 < fps < math.inf:
        raise argparse.ArgumentTypeError(f"frames a second is a number above 0, not {text!r}")
    return fps


def _species(text: str):
    from tamrio import history

    try:
        return history.parse_species(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if count < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {count}")
    return count


def _species_id(text: str) -> tuple[int, int]:
    from tamrio import templates

    try:
        return templates.parse_id(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


class _KeyNumbers(argparse.Action):
    """--key-numbers A B C D, each fitting its width in the key."""

    def __call__(self, parser, namespace, values, option_string=None):
        from tamrio import pack

        try:
            setattr(namespace, self.dest, pack.check_key_numbers(values))
        except ValueError as error:
            raise argparse.ArgumentError(self, str(error)) from None


def _reference(text: str) -> tuple[str | None, str]:
    """KIND=SCREENSHOT, or the path of a folder or a learnt-reference file."""
    kind, equals, path = text.partition("=")
    if equals and kind in _layout.KINDS:
        if not path:
            raise argparse.ArgumentTypeError(f"{kind}= names no screenshot")
        return kind, path
    if equals and recognition.reference_kind(kind) is None and not pathlib.Path(text).exists():
        raise argparse.ArgumentTypeError(
            f"a reference is KIND=SCREENSHOT with KIND one of {', '.join(_layout.KINDS)}, a folder or a "
            f"learnt-reference file; not {text!r}")
    return None, text


def _add_references(sub) -> None:
    sub.add_argument("--reference", type=_reference, action="append", metavar="REFERENCE",
                     help="know a screen by this: KIND=SCREENSHOT, a folder of screenshots named for their "
                          "screens, or a learnt-reference file (tamrio screens learn); again for more. The "
                          "shipped examples know the screens it leaves out")


def _annotation_target(text: str) -> str:
    if pathlib.Path(text).suffix.lower() not in IMAGE_SUFFIXES + ("",):
        raise argparse.ArgumentTypeError(f"name a .png or .jpg file, or a folder, not {text!r}")
    return text


def _add_normalize(sub) -> None:
    sub.add_argument("--no-normalize", dest="normalize", action="store_false",
                     help="read the image as it is: no cropping of black bars, no scaling to 1920 x 1080, "
                          "no expansion of limited-range levels")


def _add_bundle(sub) -> None:
    sub.add_argument("--bundle", metavar="FILE", help="walk the templates of this bundle, not the installed one")


def _add_key_numbers(sub) -> None:
    sub.add_argument("--key-numbers", type=int, nargs=4, action=_KeyNumbers, metavar=("A", "B", "C", "D"),
                     help="key numbers of the build (default: this build's)")


def _add_recognise(commands, kind: str) -> None:
    title = report.KIND_TITLES[kind]
    sub = commands.add_parser(kind, help=f"recognise {title} screenshots",
                              description=f"Recognises the slots of {title} screenshots.",
                              epilog=JSON_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub.set_defaults(run=run_recognise, kind=kind, command_parser=sub)
    sub.add_argument("images", nargs="+", metavar="IMAGE", help="screenshot, PNG or JPEG, 1920 x 1080")
    sub.add_argument("--slot", type=_slot, metavar="N", help="this slot only (0 is the top slot)")
    if kind == "command":
        sub.add_argument("--preferred", type=_national_numbers, metavar="25,6",
                         help="national numbers to try first")
    sub.add_argument("--json", action="store_true", help="one JSON object per image (below)")
    sub.add_argument("--threads", type=_threads, default=1, metavar="N",
                     help="recognise the slots on N threads")
    sub.add_argument("--annotate", type=_annotation_target, metavar="OUT",
                     help="write a copy of each screenshot with what was read: to OUT "
                          "(.png or .jpg), or into the folder OUT")
    _add_bundle(sub)
    _add_references(sub)
    _add_normalize(sub)
    sub.add_argument("--force", action="store_true",
                     help="with --no-normalize: recognise a screenshot of another size too (with a warning)")


def _add_cut(commands) -> None:
    from tamrio import templates

    cut = commands.add_parser(
        "cut", help="make a template from a slot of a clean screenshot",
        description="Cuts a slot's template out of a clean screenshot, cleaned as the recogniser sees "
                    "that slot (an ally icon without its background, cropped; an opponent sprite "
                    "trimmed with its panel made transparent, at the size the walk's first scale "
                    "shows as the screen did), and files it under its key in FOLDER.")
    cut.set_defaults(run=run_cut, command_parser=cut)
    cut.add_argument("kind", choices=_layout.KINDS, metavar="KIND",
                     help="the screen the screenshot shows: " + ", ".join(_layout.KINDS))
    cut.add_argument("image", metavar="IMAGE")
    cut.add_argument("--slot", type=_slot, required=True, metavar="N", help="the slot (0 is the top slot)")
    cut.add_argument("--id", type=_species_id, required=True, metavar="25-0",
                     help="the species: national number and form")
    cut.add_argument("-o", "--output", required=True, metavar="FOLDER", help="the template folder (as for pack)")
    cut.add_argument("--category", choices=templates.CATEGORIES, metavar="CATEGORY",
                     help="opponent templates: the template category, searched in the order "
                          + ", ".join(templates.CATEGORIES))
    _add_normalize(cut)
    cut.add_argument("--force", action="store_true",
                     help="replace an existing template; with --no-normalize, cut from a screenshot of "
                          "another size")


def _add_pack(commands) -> None:
    sub = commands.add_parser("pack", help="pack a folder of templates into a bundle",
                              description="Packs the files under FOLDER, keyed by their paths, into a bundle.")
    sub.set_defaults(run=run_pack)
    sub.add_argument("folder", metavar="FOLDER")
    sub.add_argument("-o", "--output", required=True, metavar="OUT", help="bundle file to write")
    sub.add_argument("--manifest", metavar="FILE", help="file listing the keys to pack, in order")
    _add_key_numbers(sub)


def _add_check_bundle(commands) -> None:
    check = commands.add_parser(
        "check-bundle", help="check a bundle, and what its templates score",
        description="Decrypts a bundle (by default the installed one), lists its keys, decodes every "
                    "template and checks every key.")
    check.set_defaults(run=run_check_bundle, command_parser=check)
    check.add_argument("bundle", nargs="?", metavar="BUNDLE", help="the bundle file (default: the installed one)")
    check.add_argument("--against", metavar="SCREENSHOT",
                       help="list the ten templates scoring highest on a slot of SCREENSHOT")
    check.add_argument("--screen", dest="kind", choices=_layout.KINDS,
                       help="with --against: the screen SCREENSHOT shows")
    check.add_argument("--slot", type=_slot, metavar="N", help="with --against: the slot (0 is the top slot)")
    check.add_argument("--confusable", action="store_true",
                       help="list pairs of opponent templates of one category that score above "
                            "each other's rate")
    check.add_argument("--threads", type=_threads, default=min(8, os.cpu_count() or 1), metavar="N",
                       help="with --confusable: score on N threads")
    _add_normalize(check)
    check.add_argument("--force", action="store_true",
                       help="with --against and --no-normalize: a screenshot of another size too")
    _add_key_numbers(check)


def _add_watch(commands) -> None:
    sub = commands.add_parser(
        "watch", help="recognise the screens of a video, an image folder or a capture device, as a log",
        description="Watches a video file, a folder of images (in name order) or a capture device (its "
                    "index) and recognises each screen once per appearance, when it settles; a team "
                    "that a later frame of the same appearance reads differently is a correction.",
        epilog=watch.JSON_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub.set_defaults(run=watch.run_watch)
    sub.add_argument("source", metavar="SOURCE", help="video file, image folder or capture device index")
    sub.add_argument("--fps", type=_fps, default=4.0,
                     help="frames watched per second of video (default 4); an image folder's images are "
                          "frames this far apart")
    sub.add_argument("--json", action="store_true", help="one JSON object per event, then a summary (below)")
    sub.add_argument("--threads", type=_threads, default=1, metavar="N", help="recognise the slots on N threads")
    sub.add_argument("--annotate", metavar="DIR",
                     help="write the annotated frame of each event into DIR, as FRAME-SCREEN.png")
    sub.add_argument("--preferred", type=_national_numbers, metavar="25,6",
                     help="national numbers to try first on the ally command screen")
    _add_bundle(sub)
    _add_references(sub)
    sub.add_argument("--screen", dest="kind", choices=_layout.KINDS, metavar="KIND",
                     help="take every frame for this screen (one of " + ", ".join(_layout.KINDS)
                          + "), for a source that shows nothing else")
    _add_normalize(sub)
    sub.add_argument("--record", metavar="FILE.db",
                     help="write every event into this SQLite record (made if missing), for tamrio history")


def _add_history(commands) -> None:
    from tamrio import history

    sub = commands.add_parser(
        "history", help="the matches a watch recorded (--record), the opponents met, a report page",
        description="Reads a record that tamrio watch --record wrote: the recent matches (the opponent's "
                    "team preview, the team selection and the command screens that followed it), newest "
                    "first; the opponent species met most often; or a report page of both.",
        epilog=history.JSON_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub.set_defaults(run=run_history, command_parser=sub)
    sub.add_argument("record", metavar="FILE.db", help="the record tamrio watch --record wrote")
    sub.add_argument("--species", type=_species, metavar="N",
                     help="only the matches where national number N (or the form N-F) stood in a slot")
    sub.add_argument("--limit", type=_count, default=history.DEFAULT_LIMIT, metavar="N",
                     help=f"at most N matches, or N species with --stats (default {history.DEFAULT_LIMIT}; "
                          "0: all)")
    sub.add_argument("--stats", action="store_true",
                     help="the opponent species met most often, with their counts and shares")
    sub.add_argument("--json", action="store_true", help="one JSON object per line (below)")
    sub.add_argument("--html", metavar="OUT.html",
                     help="write a self-contained report page: the matches with their templates, and a chart "
                          "of the opponents met most often")
    sub.add_argument("--bundle", metavar="FILE",
                     help="with --html: take the template images from this bundle, not the installed one")


def _add_screens(commands) -> None:
    screens = commands.add_parser(
        "screens", help="learn what the screens are known by, and see what an image shows",
        description="The watch and the recognition commands know each screen by its furniture, learnt "
                    "from reference screenshots: by default the shipped examples'.")
    jobs = screens.add_subparsers(dest="job", required=True, metavar="JOB")
    learn = jobs.add_parser(
        "learn", help="learn screens from reference screenshots into a learnt-reference file",
        description="Learns each screen that the references show (one screenshot of each is enough; "
                    "more of one screen are learnt together) and writes what was learnt into FILE, for "
                    "--reference FILE.")
    learn.set_defaults(run=run_screens_learn)
    learn.add_argument("references", nargs="+", type=_reference, metavar="REFERENCE",
                       help="KIND=SCREENSHOT, a folder of screenshots named for their screens, or a "
                            "learnt-reference file")
    learn.add_argument("-o", "--output", required=True, metavar="FILE", help="the learnt-reference file to write")
    _add_normalize(learn)
    detect = jobs.add_parser(
        "detect", help="say which screen each image shows, and how each screen's furniture agrees",
        description="Says which screen each image shows and, per screen, each slot's share of furniture "
                    "that agrees inside it and around it, in percent (s: read as selected, e: an empty "
                    "panel, f: a species in its icon region).")
    detect.set_defaults(run=run_screens_detect)
    detect.add_argument("images", nargs="+", metavar="IMAGE")
    _add_references(detect)
    detect.add_argument("--json", action="store_true", help="one JSON object per image")
    _add_normalize(detect)


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="tamrio", description=" ".join(__doc__.split("\n\n")[0].split()))
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for kind in _layout.KINDS:
        _add_recognise(commands, kind)
    _add_cut(commands)
    _add_pack(commands)
    _add_check_bundle(commands)
    _add_watch(commands)
    _add_history(commands)
    _add_screens(commands)
    return top


def parse(top: argparse.ArgumentParser, argv) -> argparse.Namespace:
    """The arguments, with the rules between them checked too (status 2 as
    well, from the command's own parser)."""
    args = top.parse_args(argv)
    if args.command in _layout.KINDS and args.annotate is not None and len(args.images) > 1 \
            and pathlib.Path(args.annotate).suffix:
        args.command_parser.error(f"--annotate {args.annotate}: with several images, name a folder")
    if args.command == "cut" and (args.kind == "opponent") != (args.category is not None):
        from tamrio import templates

        args.command_parser.error(
            "an opponent template needs --category, one of " + ", ".join(templates.CATEGORIES)
            if args.kind == "opponent" else "--category is for opponent templates only")
    if args.command == "check-bundle" and args.against is not None and (args.kind is None or args.slot is None):
        args.command_parser.error("check-bundle --against needs --screen and --slot")
    if args.command == "history":
        from tamrio import record

        if args.bundle is not None and args.html is None:
            args.command_parser.error("--bundle needs --html")
        if args.stats and args.species is not None:
            args.command_parser.error("--stats counts every match: it takes no --species")
        if args.html is not None and record.same_file(args.html, args.record):
            args.command_parser.error(f"--html {args.html} is the record itself; name another file")
    return args


# ---------------------------------------------------------------------------
# The command

def main(argv=None) -> int:
    # Redirected output on Windows takes the system's code page (cp932, say),
    # which has no "é" for the help text: print what it can instead of failing.
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="replace")
    try:
        args = parse(parser(), argv)
        return args.run(args)
    except Failure as error:
        report.error(str(error))
        return 1
    except KeyboardInterrupt:
        return INTERRUPTED_STATUS
    except BrokenPipeError:
        # The reader is gone: nothing more can be said to it, and the
        # interpreter's own flush at exit must not complain either.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return BROKEN_PIPE_STATUS
