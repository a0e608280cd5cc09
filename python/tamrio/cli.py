"""The tamrio command: recognise screenshots, show what was read, make
templates from them, pack and check template bundles, watch videos.

    tamrio selection|command|opponent IMAGE... [--slot N] [--preferred 25,6]
           [--json] [--threads N] [--annotate OUT] [--bundle FILE]
           [--no-normalize] [--force]
    tamrio cut selection|command|opponent IMAGE --slot N --id 25-0 -o FOLDER
           [--category CATEGORY] [--no-normalize] [--force]
    tamrio pack FOLDER -o OUT [--manifest FILE] [--key-numbers A B C D]
    tamrio check-bundle [BUNDLE] [--key-numbers A B C D]
           [--against SCREENSHOT --screen KIND --slot N] [--confusable]
    tamrio watch SOURCE [--fps 4] [--json] [--threads N] [--annotate DIR]
           [--preferred 25,6] [--bundle FILE] [--no-normalize]

Exit status: 0 when everything asked for was done, 1 when something failed
(an image that could not be read or recognised, a bundle that did not load,
a template key that does not parse, a problem in a checked bundle, a video
that ended early), 2 for a command line that does not parse, 130 for a watch
ended by Ctrl-C.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import pathlib
import sys
import time

SCREENS = ("selection", "command", "opponent")
SCREEN_NAMES = {"selection": "ally team selection", "command": "ally command",
                "opponent": "opponent team preview"}
SLOTS = 6
# The pixel grid that every coordinate of the recognisers assumes.
SCREEN_SIZE = (1920, 1080)
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg")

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


class Failure(Exception):
    """One line for the user, and the exit status 1."""


# ---------------------------------------------------------------------------
# Screenshots

def load_screenshot(path, *, force: bool = False, normalize: bool = True) -> tuple:
    """The screenshot at path as the recognisers take it (8-bit BGR,
    1920 x 1080, full range), the warnings about it, and the report of
    tamrio.capture.normalize (None when normalize is false). Raises Failure
    for a file that cannot be read, is no image, or (unless force, and only
    without normalize) is not 1920 x 1080."""
    import cv2
    import numpy as np

    try:
        data = pathlib.Path(path).read_bytes()
    except OSError as error:
        raise Failure(f"cannot read {path}: {error.strerror or error}") from None
    image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR) if data else None
    if image is None:
        raise Failure(f"{path} is not an image that can be read (PNG or JPEG)")
    return screenshot_of(image, path, force=force, normalize=normalize)


def screenshot_of(image, path, *, force: bool = False, normalize: bool = True) -> tuple:
    """load_screenshot for a decoded 8-bit BGR image (a video frame, say),
    named path in the warnings and the failure."""
    from tamrio import capture

    warnings = []
    if normalize:
        image, report = capture.normalize(image)
        if not report.is_16_9:
            crop_width, crop_height = report.crop[2:]
            warnings.append(f"{path}: the game picture found in it, {crop_width} x {crop_height}, is not 16:9; "
                            "it was stretched to 1920 x 1080 and its answers may be wrong")
        return image, warnings, report
    width, height = image.shape[1], image.shape[0]
    if (width, height) != SCREEN_SIZE:
        size = f"{path} is {width} x {height}, not the {SCREEN_SIZE[0]} x {SCREEN_SIZE[1]} the recognisers read"
        if not force:
            raise Failure(f"{size} (--force tries it anyway)")
        warnings.append(f"{size}; its answers may be wrong")
    return image, warnings, None


def capture_record(report) -> dict | None:
    """The "capture" of the JSON output."""
    if report is None:
        return None
    return {"source_size": list(report.source_size), "crop": list(report.crop), "scale": list(report.scale),
            "range_expanded": report.range_expanded, "is_16_9": report.is_16_9}


def capture_line(capture: dict | None) -> str | None:
    """What normalisation did (a "capture" record), for the table; None when
    it left the capture as it was."""
    if capture is None:
        return None
    width, height = capture["source_size"]
    done = []
    if capture["crop"] != [0, 0, width, height]:
        x, y, crop_width, crop_height = capture["crop"]
        done.append(f"cropped to {crop_width} x {crop_height} at ({x}, {y})")
    if capture["scale"] != [1.0, 1.0]:
        done.append("scaled by {:.3g} x {:.3g}".format(*capture["scale"]))
    if capture["range_expanded"]:
        done.append("limited range (16-235) expanded to full")
    if not done:
        return None
    return f"  capture {width} x {height}: " + ", ".join(done)


# ---------------------------------------------------------------------------
# Templates to walk

def use_bundle(path, key_numbers=None) -> None:
    """Makes the command's walks take their templates from the bundle at path
    instead of the installed one. Raises Failure when it does not load."""
    from tamrio import _inspect, pack

    try:
        templates = pack.load(pathlib.Path(path).read_bytes(), key_numbers)
    except OSError as error:
        raise Failure(f"cannot read {path}: {error.strerror or error}") from None
    except (ImportError, ValueError) as error:
        raise Failure(f"the bundle {path} did not load: {error}") from None
    _inspect.use_templates(templates)


def require_installed_bundle() -> None:
    """Raises Failure when the installed bundle did not load, which would
    leave every slot without an answer."""
    from tamrio import repos

    if not repos.successful:
        raise Failure(f"the template bundle {installed_bundle()} did not load, so nothing can be "
                      "recognised (tamrio check-bundle says why)")


def installed_bundle() -> pathlib.Path:
    import importlib.resources

    return pathlib.Path(str(importlib.resources.files("tamrio.resources") / "tamrio.dat"))


# ---------------------------------------------------------------------------
# Recognising

def slot_record(index: int, walked) -> dict:
    """A slot of the output, from what tamrio._inspect.slot answered."""
    species_id, key, score, rate, _ = walked
    if key is None:
        status = "none"
    else:
        status = "accepted" if score > rate else "below-rate"
    return {"slot": index, "id": None if species_id is None else list(species_id), "score": score,
            "template": key, "rate": rate, "status": status}


def empty_record(index: int) -> dict:
    return {"slot": index, "id": None, "score": None, "template": None, "rate": None, "status": "empty"}


def recognise(screen: str, image, slot, preferred, map_) -> list[dict]:
    """The slot records of one screenshot: slot `slot`, or the whole team as
    the library recognises it, each slot through map_."""
    from tamrio import _inspect

    if slot is not None:
        indices, empty = [slot], []
    elif screen == "opponent":
        filled = _inspect.filled(image)
        indices, empty = list(range(filled)), list(range(filled, SLOTS))
    else:
        indices, empty = list(range(SLOTS)), []
    walks = list(map_(lambda index: _inspect.slot(screen, image, index, preferred), indices))
    return [slot_record(index, walk) for index, walk in zip(indices, walks)] + \
        [empty_record(index) for index in empty]


def table(path, screen: str, slots: list[dict], seconds: float | None, capture: dict | None = None) -> str:
    """The slots as a table, under a title naming path, the screen and the
    seconds the recognition took (left out when None)."""
    title = f"{path}: {SCREEN_NAMES[screen]}"
    lines = [title if seconds is None else f"{title}, {seconds:.3f} s"]
    if (line := capture_line(capture)) is not None:
        lines.append(line)
    lines.append("  slot  answer    score  rate  status      template")
    for slot in slots:
        answer = "-" if slot["id"] is None else "{}-{}".format(*slot["id"])
        score = "-" if slot["score"] is None else f"{slot['score']:.3f}"
        rate = "-" if slot["rate"] is None else f"{slot['rate']:.2f}"
        template = slot["template"] or "-"
        lines.append(f"  {slot['slot']:>4}  {answer:<8}  {score:>5}  {rate:>4}  {slot['status']:<10}  {template}")
    return "\n".join(lines)


def annotation_path(out: pathlib.Path, image_path, many: bool) -> pathlib.Path:
    """Where the annotated copy of image_path goes: out itself for one image,
    unless out is a folder; otherwise NAME-annotated.png inside it."""
    if many or out.is_dir():
        out.mkdir(parents=True, exist_ok=True)
        return out / f"{pathlib.Path(image_path).stem}-annotated.png"
    return out


def write_image(path: pathlib.Path, image) -> None:
    import cv2

    ok, data = cv2.imencode(path.suffix.lower() or ".png", image)
    if not ok:
        raise Failure(f"cannot encode {path}")
    try:
        path.write_bytes(data.tobytes())
    except OSError as error:
        raise Failure(f"cannot write {path}: {error.strerror or error}") from None


class Progress:
    """A bar on a terminal's stderr, cleared before anything else is printed."""

    def __init__(self, total: int, stream):
        self.total, self.stream, self.shown = total, stream, False

    def show(self, done: int, label: str) -> None:
        width = 30
        filled = width * done // self.total
        self.stream.write(f"\r\x1b[K[{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} {label}")
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


def progress_for(total: int, threshold: int = 2):
    """A Progress when there are many items and stderr is a terminal, else None."""
    return Progress(total, sys.stderr) if total >= threshold and sys.stderr.isatty() else None


def warn(message: str, progress=None) -> None:
    if progress is not None:
        progress.clear()
    print(f"tamrio: warning: {message}", file=sys.stderr)


@contextlib.contextmanager
def slot_map(threads: int):
    """The mapping callable that runs the slots: the builtin map, or a pool of
    `threads` threads' map."""
    if threads == 1:
        yield map
        return
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(threads) as pool:
        yield pool.map


def recognise_image(args, path, map_, progress) -> dict:
    """The output record of one screenshot, annotated when asked; "error"
    says why it failed."""
    from tamrio import _inspect, annotate

    record = {"image": path, "screen": args.screen, "slots": [], "seconds": None, "capture": None}
    try:
        image, warnings, report = load_screenshot(path, force=args.force, normalize=args.normalize)
        record["capture"] = capture_record(report)
        for warning in warnings:
            warn(warning, progress)
        started = time.perf_counter()
        try:
            slots = recognise(args.screen, image, args.slot, getattr(args, "preferred", None), map_)
        except Exception as error:  # a forced screenshot of another size, say
            raise Failure(f"{path}: recognition failed: {type(error).__name__}: {error}") from None
        record.update(slots=slots, seconds=time.perf_counter() - started)
        if args.annotate is not None:
            regions = {slot["slot"]: _inspect.regions(args.screen, slot["slot"]) for slot in slots}
            out = annotation_path(pathlib.Path(args.annotate), path, len(args.images) > 1)
            write_image(out, annotate.draw(image, slots, regions))
    except Failure as error:
        record["error"] = str(error)
    return record


def run_recognise(args) -> int:
    if args.annotate is not None:
        suffix = pathlib.Path(args.annotate).suffix.lower()
        if suffix not in IMAGE_SUFFIXES + ("",):
            raise Failure(f"--annotate {args.annotate}: name a .png or .jpg file, or a folder")
        if suffix and len(args.images) > 1:
            raise Failure(f"--annotate {args.annotate}: with several images, name a folder")
    if args.bundle is not None:
        use_bundle(args.bundle)
    else:
        require_installed_bundle()
    failed = 0
    progress = progress_for(len(args.images))
    with slot_map(args.threads) as map_:
        for done, path in enumerate(args.images):
            if progress is not None:
                progress.show(done, path)
            record = recognise_image(args, path, map_, progress)
            if progress is not None:
                progress.clear()
            if "error" in record:
                failed += 1
                print(f"tamrio: error: {record['error']}", file=sys.stderr)
            if args.json:
                print(json.dumps(record), flush=True)
            elif "error" not in record:
                print(table(path, args.screen, record["slots"], record["seconds"], record["capture"]),
                      flush=True)
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# Making templates

def run_cut(args) -> int:
    from tamrio import templates

    if args.screen == "opponent" and args.category is None:
        raise Failure("an opponent template needs --category, one of " + ", ".join(templates.CATEGORIES))
    if args.screen != "opponent" and args.category is not None:
        raise Failure("--category is for opponent templates only")
    try:
        species_id = templates.parse_id(args.id)
        key = (templates.opponent_key(species_id, args.category) if args.screen == "opponent"
               else templates.ally_key(species_id))
    except ValueError as error:
        raise Failure(str(error)) from None
    target = pathlib.Path(args.output) / key
    if target.exists() and not args.force:
        raise Failure(f"{target} exists (--force replaces it)")
    image, warnings, _ = load_screenshot(args.image, force=args.force, normalize=args.normalize)
    for warning in warnings:
        warn(warning)

    from tamrio import _inspect

    walked = _inspect.slot_image(args.screen, image, args.slot)
    try:
        if args.screen == "opponent":
            top, bottom, _, _ = _inspect.regions("opponent", args.slot)["band"]
            slot_top = _inspect.regions("opponent", args.slot)["slot"][0]
            template = templates.cut_opponent(walked, (top - slot_top, bottom - slot_top),
                                              _inspect.RESIZE_RATIOS[0])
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

    try:
        manifest = None if args.manifest is None else pack.read_manifest(args.manifest)
        entries = pack.build(args.folder, manifest)
        bundle = pack.pack(entries, args.key_numbers)
    except (OSError, ValueError, ImportError) as error:
        raise Failure(str(error)) from None
    try:
        pack.write_bundle(args.output, bundle)
    except OSError as error:
        raise Failure(f"cannot write {args.output}: {error.strerror or error}") from None
    print(f"packed {len(entries)} templates into {args.output}")
    return 0


def run_check_bundle(args) -> int:
    from tamrio import pack

    path = args.bundle or installed_bundle()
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

    image, warnings, _ = load_screenshot(args.against, force=args.force, normalize=args.normalize)
    for warning in warnings:
        warn(warning)
    _inspect.use_templates(bundle)
    try:
        best, answer, stopped = bundle_check.against(args.screen, image, args.slot)
    except Exception as error:  # what the walk itself would raise, such as a template that did not decode
        raise Failure(f"the walk of {args.against}, slot {args.slot} fails: {type(error).__name__}: {error}") \
            from None
    print(f"{args.against}, {SCREEN_NAMES[args.screen]} slot {args.slot}: "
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

    progress = progress_for(len(bundle), threshold=1)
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
# The command line

def _slot(text: str) -> int:
    try:
        slot = int(text)
    except ValueError:
        slot = -1
    if not 0 <= slot < SLOTS:
        raise argparse.ArgumentTypeError(f"a slot is a number from 0 (the top slot) to {SLOTS - 1}, not {text!r}")
    return slot


def _numbers(text: str) -> list[int]:
    try:
        return [int(part) for part in text.replace(" ", ",").split(",") if part]
    except ValueError:
        raise argparse.ArgumentTypeError(f"national numbers separated by commas, as 25,6; not {text!r}") from None


def _key_numbers(parser, values):
    if values is None:
        return None
    from tamrio import pack

    try:
        return pack.check_key_numbers(values)
    except ValueError as error:
        parser.error(str(error))


def add_normalize(sub) -> None:
    sub.add_argument("--no-normalize", dest="normalize", action="store_false",
                     help="read the image as it is: no cropping of black bars, no scaling to 1920 x 1080, "
                          "no expansion of limited-range levels")


def parser() -> argparse.ArgumentParser:
    from tamrio import watch

    top = argparse.ArgumentParser(prog="tamrio", description=" ".join(__doc__.split("\n\n")[0].split()))
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for screen in SCREENS:
        sub = commands.add_parser(screen, help=f"recognise {SCREEN_NAMES[screen]} screenshots",
                                  description=f"Recognises the slots of {SCREEN_NAMES[screen]} screenshots.",
                                  epilog=JSON_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
        sub.set_defaults(run=run_recognise, screen=screen)
        sub.add_argument("images", nargs="+", metavar="IMAGE", help="screenshot, PNG or JPEG, 1920 x 1080")
        sub.add_argument("--slot", type=_slot, metavar="N", help="this slot only (0 is the top slot)")
        if screen == "command":
            sub.add_argument("--preferred", type=_numbers, metavar="25,6",
                             help="national numbers to try first")
        sub.add_argument("--json", action="store_true", help="one JSON object per image (below)")
        sub.add_argument("--threads", type=int, default=1, metavar="N",
                         help="recognise the slots on N threads")
        sub.add_argument("--annotate", metavar="OUT",
                         help="write a copy of each screenshot with what was read: to OUT "
                              "(.png or .jpg), or into the folder OUT")
        sub.add_argument("--bundle", metavar="FILE", help="walk the templates of this bundle, not the installed one")
        add_normalize(sub)
        sub.add_argument("--force", action="store_true",
                         help="with --no-normalize: recognise a screenshot of another size too (with a warning)")

    cut = commands.add_parser(
        "cut", help="make a template from a slot of a clean screenshot",
        description="Cuts a slot's template out of a clean screenshot, cleaned as the recogniser sees "
                    "that slot (an ally icon without its background, cropped; an opponent sprite "
                    "trimmed with its panel made transparent, at the size the walk's first scale "
                    "shows as the screen did), and files it under its key in FOLDER.")
    cut.set_defaults(run=run_cut)
    cut.add_argument("screen", choices=SCREENS)
    cut.add_argument("image", metavar="IMAGE")
    cut.add_argument("--slot", type=_slot, required=True, metavar="N", help="the slot (0 is the top slot)")
    cut.add_argument("--id", required=True, metavar="25-0", help="the species: national number and form")
    cut.add_argument("-o", "--output", required=True, metavar="FOLDER", help="the template folder (as for pack)")
    cut.add_argument("--category", help="opponent templates: the template category, searched in the order "
                                        "very-major, major, legend, normal, evolving, not-evolved")
    add_normalize(cut)
    cut.add_argument("--force", action="store_true",
                     help="replace an existing template; with --no-normalize, cut from a screenshot of "
                          "another size")

    pack = commands.add_parser("pack", help="pack a folder of templates into a bundle",
                               description="Packs the files under FOLDER, keyed by their paths, into a bundle.")
    pack.set_defaults(run=run_pack)
    pack.add_argument("folder", metavar="FOLDER")
    pack.add_argument("-o", "--output", required=True, metavar="OUT", help="bundle file to write")
    pack.add_argument("--manifest", metavar="FILE", help="file listing the keys to pack, in order")

    check = commands.add_parser(
        "check-bundle", help="check a bundle, and what its templates score",
        description="Decrypts a bundle (by default the installed one), lists its keys, decodes every "
                    "template and checks every key.")
    check.set_defaults(run=run_check_bundle)
    check.add_argument("bundle", nargs="?", metavar="BUNDLE", help="the bundle file (default: the installed one)")
    check.add_argument("--against", metavar="SCREENSHOT",
                       help="list the ten templates scoring highest on a slot of SCREENSHOT")
    check.add_argument("--screen", choices=SCREENS, help="with --against: the screen SCREENSHOT shows")
    check.add_argument("--slot", type=_slot, metavar="N", help="with --against: the slot (0 is the top slot)")
    check.add_argument("--confusable", action="store_true",
                       help="list pairs of opponent templates of one category that score above "
                            "each other's rate")
    check.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1), metavar="N",
                       help="with --confusable: score on N threads")
    add_normalize(check)
    check.add_argument("--force", action="store_true",
                       help="with --against and --no-normalize: a screenshot of another size too")
    watch.add_parser(commands)
    for sub in (pack, check):
        sub.add_argument("--key-numbers", type=int, nargs=4, metavar=("A", "B", "C", "D"),
                         help="key numbers of the build (default: this build's)")
    return top


def main(argv=None) -> int:
    # Redirected output on Windows takes the system's code page (cp932, say),
    # which has no "é" for the help text: print what it can instead of failing.
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="replace")
    top = parser()
    args = top.parse_args(argv)
    if args.command == "check-bundle" and args.against is not None and (args.screen is None or args.slot is None):
        top.error("check-bundle --against needs --screen and --slot")
    if getattr(args, "threads", 1) < 1:
        top.error("--threads must be at least 1")
    if hasattr(args, "key_numbers"):
        args.key_numbers = _key_numbers(top, args.key_numbers)
    try:
        return args.run(args)
    except Failure as error:
        print(f"tamrio: error: {error}", file=sys.stderr)
        return 1
