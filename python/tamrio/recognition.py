"""Recognition as the tamrio command and the watch do it: a screenshot made
into what the recognisers read, the templates to walk chosen, and the slots
recognised into the records that the command writes.

The walks are those of tamrio._inspect, built from the recognisers' own
code, so a record's answer is the library's answer for that slot.
"""

from __future__ import annotations

import contextlib
import pathlib

from tamrio import _layout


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
    if (width, height) != _layout.SCREEN_SIZE:
        size = (f"{path} is {width} x {height}, not the {_layout.SCREEN_SIZE[0]} x {_layout.SCREEN_SIZE[1]} "
                "the recognisers read")
        if not force:
            raise Failure(f"{size} (--force tries it anyway)")
        warnings.append(f"{size}; its answers may be wrong")
    return image, warnings, None


# ---------------------------------------------------------------------------
# Templates to walk

def use_bundle(path, key_numbers=None) -> None:
    """Makes the walks take their templates from the bundle at path instead
    of the installed one. Raises Failure when it does not load."""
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


def choose_bundle(path) -> None:
    """The bundle at path when one is named, otherwise the installed one."""
    if path is not None:
        use_bundle(path)
    else:
        require_installed_bundle()


# ---------------------------------------------------------------------------
# What the screens are known by

# The images of a folder of references; each one's name begins with the
# screen it shows.
REFERENCE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp")


def choose_references(given, *, normalize: bool = True) -> dict:
    """The furniture that each screen is known by (tamrio.screens.detect's
    references): learnt from the references given, the shipped examples' for
    the screens they leave out. given: (kind, path) pairs as the command
    line names them, a screenshot of that screen; or (None, path), a folder
    of screenshots named for their screens (selection.png,
    opponent-preview.png, ...) or a learnt-reference file. The screenshots
    of one screen are learnt together. Raises Failure for a reference that
    cannot be read or learnt from, or a screen that two of them give."""
    from tamrio import references

    screenshots, learnt, named_by = {}, {}, {}

    def claim(kind, source, learnt_file):
        # A screen's screenshots go together; a learnt file speaks for its
        # screens alone.
        earlier = named_by.get(kind)
        if earlier is not None and (learnt_file or earlier[1]):
            raise Failure(f"the {kind} screen is given by both {earlier[0]} and {source}: give screenshots of "
                          "it, or one learnt-reference file")
        named_by[kind] = (source, learnt_file)

    for kind, path in given or ():
        path = pathlib.Path(path)
        if kind is not None:
            claim(kind, path, False)
            screenshots.setdefault(kind, []).append(path)
        elif path.is_dir():
            for kind, image in _reference_folder(path):
                claim(kind, image, False)
                screenshots.setdefault(kind, []).append(image)
        else:
            try:
                with open(path, "rb") as file:
                    data = file.read(references.MAX_FILE_BYTES + 1)
            except OSError as error:
                raise Failure(f"cannot read {path}: {error.strerror or error}") from None
            try:
                known = references.loads(data, str(path))
            except ValueError as error:
                raise Failure(str(error)) from None
            for kind in known:
                claim(kind, path, True)
            learnt.update(known)
    for kind, paths in screenshots.items():
        images = []
        for path in paths:
            image, _, _ = load_screenshot(path, normalize=normalize)
            images.append(image)
        try:
            learnt.update(references.learn({kind: images}))
        except ValueError as error:
            raise Failure(f"{', '.join(map(str, paths))}: {error}") from None
    return references.completed(learnt)


def _reference_folder(folder: pathlib.Path) -> list[tuple[str, pathlib.Path]]:
    try:
        images = sorted(path for path in folder.iterdir() if path.suffix.lower() in REFERENCE_SUFFIXES)
    except OSError as error:
        raise Failure(f"cannot read {folder}: {error.strerror or error}") from None
    if not images:
        raise Failure(f"{folder} holds no reference screenshots ({', '.join(REFERENCE_SUFFIXES)})")
    found = []
    for image in images:
        kind = reference_kind(image.stem)
        if kind is None:
            raise Failure(f"{image} names no screen: the name of a reference begins with "
                          f"{', '.join(_layout.KINDS[:-1])} or {_layout.KINDS[-1]}")
        found.append((kind, image))
    return found


def reference_kind(name: str) -> str | None:
    """The screen that a reference's file name begins with: "opponent" for
    opponent-preview, None for commander."""
    name = name.lower()
    return next((kind for kind in _layout.KINDS
                 if name.startswith(kind) and not name[len(kind):len(kind) + 1].isalpha()), None)


# ---------------------------------------------------------------------------
# Recognising

def walk_errors() -> tuple[type[BaseException], ...]:
    """What a walk raises on inputs it cannot read, as opposed to a fault of
    its own: a screenshot smaller than its slots (IndexError), a template
    key that does not parse (ValueError), a template that did not decode
    (TypeError from the scoring, cv2.error from the resize)."""
    import cv2

    return IndexError, ValueError, TypeError, cv2.error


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


def recognise_slots(kind: str, image, slot, preferred, map_, where) -> list[dict]:
    """The slot records of one screenshot of kind: slot `slot`, or the whole
    team as the library recognises it, each slot through map_. Raises
    Failure, naming `where`, when the walk cannot read its inputs."""
    from tamrio import _inspect

    try:
        if slot is not None:
            indices, empty = [slot], []
        elif kind == "opponent":
            filled = _inspect.filled(image)
            indices, empty = list(range(filled)), list(range(filled, _layout.SLOTS))
        else:
            indices, empty = list(range(_layout.SLOTS)), []
        walks = list(map_(lambda index: _inspect.slot(kind, image, index, preferred), indices))
    except walk_errors() as error:
        raise Failure(f"{where}: recognition failed: {type(error).__name__}: {error}") from None
    return [slot_record(index, walk) for index, walk in zip(indices, walks)] + \
        [empty_record(index) for index in empty]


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
