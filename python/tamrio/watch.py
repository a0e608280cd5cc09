"""tamrio watch: the teams in a recorded video or a live capture, as a log of
events.

    tamrio watch SOURCE [--fps 4] [--json] [--threads N] [--annotate DIR]
           [--preferred 25,6] [--bundle FILE] [--reference REFERENCE]...
           [--screen KIND] [--no-normalize] [--record FILE.db]

SOURCE is a video file, a folder of images (taken in name order, one frame
every 1/fps seconds) or the index of a capture device. Frames are taken
--fps times a second of the video, normalised as the recognition commands
normalise a screenshot, and tested for a screen (tamrio.screens.detect,
knowing the screens by the references given, and by the shipped examples
those leave out), or all taken for the --screen given.
A screen is recognised once per appearance, when it settles: the same screen
over SETTLE_FRAMES frames whose slot regions (those the recognisers read:
an ally slot's icon region and colour sample, an opponent slot's band)
differ from the first of them by at most SETTLE_DIFFERENCE. While it stays,
it is read again only when its slot regions change and settle again; a team read differently then is a
correction of the appearance, not a new one. The appearance ends with
another screen, or after END_FRAMES frames without one. With --record, each
event is written into an SQLite record (tamrio.record) before it is
reported.

Exit status: 0 at the end of the source, 1 when it could not be opened or
ended early (a truncated file, an image that does not decode, a device that
stopped), 130 when interrupted (Ctrl-C); the summary is printed in each case
once frames were read. 2 for a command line that does not parse.
"""

from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import signal
import time

from tamrio import _layout, recognition, report
from tamrio.recognition import Failure

SETTLE_FRAMES = 3
# Mean absolute difference, in 8-bit levels, of any one slot region between
# two frames of one settled screen: capture noise and JPEG stay near 5, a
# step of a fade or a slot that changed go far above.
SETTLE_DIFFERENCE = 10.0
END_FRAMES = 2
FOLDER_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp")
STAGES = ("decode", "normalize", "detect", "recognize")

JSON_HELP = """\
--json writes one JSON object per event, one per line:
  {"t": 12.25, "frame": 49, "screen": "selection" | "command" | "opponent",
   "slots": [...as the recognition commands write them...],
   "appearance": 3, "correction": false, "capture": {...} or null}
"t" is the frame's time in the video in seconds (since the start, for a
device), "frame" its number from 0, counting every frame of the source.
"appearance" counts the screens' appearances from 1; "correction" is true
when a later frame of the same appearance read its team differently.
Last comes one summary:
  {"summary": {"source": SOURCE, "frames_read": 480, "frames_sampled": 160,
   "video_seconds": 40.0, "seconds": 3.2, "screens": {"selection": 1, ...},
   "events": 4, "corrections": 0, "recognitions": 5,
   "seconds_per_frame": {"decode": 0.004, "normalize": 0.001,
                         "detect": 0.0002, "recognize": 0.09},
   "end": "end" | "error" | "interrupted", "error": TEXT or null}}
"decode" is per frame read, "normalize" and "detect" per frame sampled,
"recognize" per recognition."""


@dataclasses.dataclass
class Stats:
    """What the summary says."""
    source: str
    frames_read: int = 0
    frames_sampled: int = 0
    video_seconds: float = 0.0
    screens: dict = dataclasses.field(default_factory=lambda: {kind: 0 for kind in _layout.KINDS})
    events: int = 0
    corrections: int = 0
    recognitions: int = 0
    stage_seconds: dict = dataclasses.field(default_factory=lambda: dict.fromkeys(STAGES, 0.0))
    started: float = dataclasses.field(default_factory=time.perf_counter)


# ---------------------------------------------------------------------------
# Sources: (frame number, seconds into the video, BGR image) of each frame
# due, at most fps of them a second.

def frames(source: str, fps: float, stats: Stats, stop):
    """The frames of source to watch; stop() ends them early. Raises
    Failure for a source that cannot be opened or ends in a fault."""
    if source.isdigit() and not os.path.exists(source):
        return _device_frames(int(source), fps, stats, stop)
    path = pathlib.Path(source)
    if path.is_dir():
        return _folder_frames(path, fps, stats, stop)
    return _video_frames(path, fps, stats, stop)


def _folder_frames(folder: pathlib.Path, fps: float, stats: Stats, stop):
    import cv2
    import numpy as np

    images = sorted(path for path in folder.iterdir() if path.suffix.lower() in FOLDER_SUFFIXES)
    if not images:
        raise Failure(f"{folder} holds no images ({', '.join(FOLDER_SUFFIXES)})")
    for number, path in enumerate(images):
        if stop():
            return
        started = time.perf_counter()
        try:
            data = path.read_bytes()
        except OSError as error:
            raise Failure(f"cannot read {path}: {error.strerror or error}") from None
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR) if data else None
        stats.stage_seconds["decode"] += time.perf_counter() - started
        if image is None:
            raise Failure(f"{path} is not an image that can be read; the watch ends there")
        stats.frames_read += 1
        stats.video_seconds = number / fps
        yield number, number / fps, image


def _video_frames(path: pathlib.Path, fps: float, stats: Stats, stop):
    import cv2

    if not path.exists():
        raise Failure(f"cannot read {path}: No such file or directory")
    video = cv2.VideoCapture(str(path))
    if not video.isOpened():
        raise Failure(f"{path} is not a video that can be read")
    try:
        rate = video.get(cv2.CAP_PROP_FPS)
        announced = int(video.get(cv2.CAP_PROP_FRAME_COUNT))

        def seconds_of(number):
            return number / rate if rate > 0 else video.get(cv2.CAP_PROP_POS_MSEC) / 1000

        number, stopped = yield from _sampled(
            video, fps, stats, stop, seconds_of,
            lambda number: f"{path}: frame {number} does not decode; the watch ends there")
        if stopped:
            return
        if 0 < number < announced:
            raise Failure(f"{path} ends after {number} of the {announced} frames it announces: "
                              "it is truncated or damaged")
        if number == 0:
            raise Failure(f"{path} is not a video that can be read: it has no frame that decodes")
    finally:
        video.release()


def _device_frames(index: int, fps: float, stats: Stats, stop):
    import cv2

    device = cv2.VideoCapture(index)
    if not device.isOpened():
        raise Failure(f"cannot open capture device {index}")
    try:
        start = time.monotonic()
        _, stopped = yield from _sampled(
            device, fps, stats, stop, lambda number: time.monotonic() - start,
            lambda number: f"capture device {index} delivered a frame that does not decode")
        if not stopped:
            raise Failure(f"capture device {index} stopped delivering frames")
    finally:
        device.release()


def _sampled(capture, fps: float, stats: Stats, stop, seconds_of, undecodable):
    """The frames due of an opened cv2.VideoCapture, at most fps a second:
    every frame is grabbed (so that none waits in a device's buffer), only
    the due ones are decoded. seconds_of(number) is a frame's time,
    undecodable(number) the failure's text for a frame that does not decode.
    Returns (frames read, whether stop() ended them rather than the source)."""
    due = 0.0
    number = 0
    while not stop():
        started = time.perf_counter()
        if not capture.grab():
            stats.stage_seconds["decode"] += time.perf_counter() - started
            return number, False
        seconds = seconds_of(number)
        image = None
        if seconds >= due:
            ok, image = capture.retrieve()
            if not ok or image is None:
                raise Failure(undecodable(number))
        stats.stage_seconds["decode"] += time.perf_counter() - started
        stats.frames_read += 1
        stats.video_seconds = seconds
        if image is not None:
            while due <= seconds:
                due += 1 / fps
            yield number, seconds, image
        number += 1
    return number, True


# ---------------------------------------------------------------------------
# Appearances

def _slot_boxes() -> dict[str, list[tuple[int, int, int, int]]]:
    """Per screen, the regions of its slots that the recognisers read: an
    ally slot's icon region and a square round its colour sample, an
    opponent slot's band. A background that moves over the rest of a slot
    (a game's animated panels) does not keep the screen from settling."""
    from tamrio import _inspect

    boxes = {}
    for kind in _layout.KINDS:
        boxes[kind] = []
        for slot in range(_layout.SLOTS):
            regions = _inspect.regions(kind, slot)
            boxes[kind].append(regions.get("icon", regions.get("band")))
            if "sample" in regions:
                row, column = regions["sample"]
                boxes[kind].append((row - _SAMPLE_REACH, row + _SAMPLE_REACH + 1,
                                    column - _SAMPLE_REACH, column + _SAMPLE_REACH + 1))
    return boxes


# The square round an ally slot's colour sample: its highlight shows there.
_SAMPLE_REACH = 4


# Every other row and column of a slot region is enough to see it change.
_STRIDE = 2


def signature(boxes, frame, capture):
    """The slot regions of a screen, as compared between frames, read in the
    frame as captured (capture: what normalisation did to it, or None).
    Normalisation judges each frame's levels afresh, and a JPEG-compressed
    limited-range capture is judged limited on one frame and full on the
    next: in the capture itself, the regions of a screen that stays stay."""
    import numpy as np

    left_of, top_of, (horizontal, vertical) = (0, 0, (1.0, 1.0)) if capture is None else \
        (capture.crop[0], capture.crop[1], capture.scale)
    rows, columns = max(1, round(_STRIDE / vertical)), max(1, round(_STRIDE / horizontal))
    return [np.asarray(frame[top_of + int(top / vertical):top_of + int(bottom / vertical):rows,
                             left_of + int(left / horizontal):left_of + int(right / horizontal):columns], np.int16)
            for top, bottom, left, right in boxes]


def difference(first, second) -> float:
    """The largest mean absolute difference of one slot region (infinite
    when the picture moved in the capture, and the regions with it)."""
    import numpy as np

    if any(a.shape != b.shape for a, b in zip(first, second)):
        return float("inf")
    return max(float(np.abs(a - b).mean()) for a, b in zip(first, second))


@dataclasses.dataclass
class Appearance:
    """One screen from the frame it was first seen to the frame it left."""
    kind: str
    number: int              # from 1, over the whole watch
    anchor: list             # the signature of the first frame of the current run
    run: int = 1             # frames of the run: frames since the anchor within SETTLE_DIFFERENCE
    missing: int = 0         # frames in a row without the screen
    read: list | None = None  # the signature last recognised
    ids: list | None = None   # the team last reported


class Tracker:
    """The appearances of the screens over the watched frames, and when each
    is to be recognised. boxes: the slot boxes of each kind (_slot_boxes)."""

    def __init__(self, boxes):
        self.boxes = boxes
        self.appearance: Appearance | None = None
        self.count = 0  # the appearances so far

    def see(self, kind: str | None, frame, capture) -> bool:
        """Takes the next watched frame, which shows the screen kind (None
        for none), as captured (capture: what normalisation did to it, or
        None); answers whether to recognise it now."""
        appearance = self.appearance
        if appearance is not None and kind != appearance.kind:
            if kind is None and appearance.missing + 1 < END_FRAMES:
                appearance.missing += 1
                appearance.run = 0
                return False
            appearance = self.appearance = None
        if kind is None:
            return False
        now = signature(self.boxes[kind], frame, capture)
        if appearance is None:
            self.count += 1
            appearance = self.appearance = Appearance(kind, self.count, now)
        elif appearance.run == 0 or difference(now, appearance.anchor) > SETTLE_DIFFERENCE:
            appearance.anchor, appearance.run, appearance.missing = now, 1, 0
        else:
            appearance.run += 1
            appearance.missing = 0
        return appearance.run == SETTLE_FRAMES and (
            appearance.read is None or difference(appearance.anchor, appearance.read) > SETTLE_DIFFERENCE)

    def read(self, ids: list) -> bool | None:
        """Takes the team that the frame see() asked for was recognised as:
        None when it is the team already reported, otherwise whether it
        corrects an earlier one of the same appearance."""
        appearance = self.appearance
        appearance.read = appearance.anchor
        if ids == appearance.ids:
            return None
        correction = appearance.ids is not None
        appearance.ids = ids
        return correction


# ---------------------------------------------------------------------------
# Output

def clock(seconds: float) -> str:
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(int(minutes), 60)
    return (f"{hours}:{minutes:02d}:" if hours else f"{minutes}:") + f"{seconds:05.2f}"


def summary_record(stats: Stats, end: str, error: str | None) -> dict:
    per = {"decode": stats.frames_read, "normalize": stats.frames_sampled, "detect": stats.frames_sampled,
           "recognize": stats.recognitions}
    return {"source": stats.source, "frames_read": stats.frames_read, "frames_sampled": stats.frames_sampled,
            "video_seconds": round(stats.video_seconds, 3),
            "seconds": round(time.perf_counter() - stats.started, 3),
            "screens": stats.screens, "events": stats.events, "corrections": stats.corrections,
            "recognitions": stats.recognitions,
            "seconds_per_frame": {stage: (stats.stage_seconds[stage] / per[stage] if per[stage] else None)
                                  for stage in STAGES},
            "end": end, "error": error}


def summary_text(record: dict) -> str:
    seen = ", ".join(f"{count} {report.KIND_TITLES[kind]}" for kind, count in record["screens"].items() if count)
    per = record["seconds_per_frame"]
    times = ", ".join(f"{stage} {per[stage] * 1000:.2f} ms" for stage in ("decode", "normalize", "detect")
                      if per[stage] is not None)
    lines = [f"{record['source']}: {record['frames_read']} frames read, {record['frames_sampled']} watched "
             f"({clock(record['video_seconds'])} of video) in {record['seconds']:.1f} s"
             + {"end": "", "error": ", ended early", "interrupted": ", interrupted"}[record["end"]],
             f"  screens seen: {seen or 'none'}; {record['events']} event(s), "
             f"{record['corrections']} of them correction(s)"]
    if times:
        lines.append(f"  time per frame: {times}")
    if per["recognize"] is not None:
        lines.append(f"  time per recognition: {per['recognize'] * 1000:.1f} ms ({record['recognitions']})")
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# The watch

def watch(args, stats: Stats, stop, emit) -> None:
    """Watches args.source, calling emit(event, image) for each event.
    Raises Failure when the source cannot be opened or ends in a fault."""
    from tamrio import screens

    known = recognition.choose_references(args.reference, normalize=args.normalize)
    tracker = Tracker(_slot_boxes())
    warned = False
    with recognition.slot_map(args.threads) as map_:
        for number, seconds, frame in frames(args.source, args.fps, stats, stop):
            stats.frames_sampled += 1
            started = time.perf_counter()
            if not args.normalize and (frame.shape[1], frame.shape[0]) != _layout.SCREEN_SIZE:
                raise Failure(f"{args.source}: its frames are {frame.shape[1]} x {frame.shape[0]}, not the "
                              "1920 x 1080 the recognisers read (without --no-normalize they are scaled)")
            image, warnings, capture = recognition.screenshot_of(frame, args.source, normalize=args.normalize)
            if warnings and not warned:
                for warning in warnings:
                    report.warn(warning)
                warned = True
            checked = time.perf_counter()
            kind = args.kind if args.kind is not None else screens.detect(image, known)
            tracked = time.perf_counter()
            stats.stage_seconds["normalize"] += checked - started
            stats.stage_seconds["detect"] += tracked - checked
            if not tracker.see(kind, frame, capture):
                continue
            slots = recognition.recognise_slots(kind, image, None, args.preferred if kind == "command" else None,
                                                map_, f"{args.source}, frame {number}")
            stats.stage_seconds["recognize"] += time.perf_counter() - tracked
            stats.recognitions += 1
            correction = tracker.read([slot["id"] for slot in slots])
            if correction is None:
                continue
            stats.events += 1
            if correction:
                stats.corrections += 1
            else:
                stats.screens[kind] += 1
            emit({"t": round(seconds, 3), "frame": number, "screen": kind, "slots": slots,
                  "appearance": tracker.appearance.number, "correction": correction,
                  "capture": report.capture_record(capture)}, image)


def run_watch(args) -> int:
    import cv2

    # The decoder's own complaints about a damaged file would come before
    # the command's message, which says it once.
    os.environ.setdefault("OPENCV_FFMPEG_LOGLEVEL", "-8")
    cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_ERROR)
    recognition.choose_bundle(args.bundle)
    annotate_to = None
    if args.annotate is not None:
        annotate_to = pathlib.Path(args.annotate)
        try:
            annotate_to.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise Failure(f"cannot make {annotate_to}: {error.strerror or error}") from None

    def emit(event, image):
        if recording is not None:
            try:
                record.record_event(recording, event)
            except record.RecordError as error:
                raise Failure(f"the event at frame {event['frame']} could not be recorded: {error}") from None
        if annotate_to is not None:
            report.write_annotated(annotate_to / f"{event['frame']:06d}-{event['screen']}.png", image,
                                   event["screen"], event["slots"])
        if args.json:
            print(json.dumps(event), flush=True)
            return
        label = f"{clock(event['t'])}  frame {event['frame']}"
        if event["correction"]:
            label += f", correcting appearance {event['appearance']}"
        print(report.table(label, event["screen"], event["slots"], None, event["capture"]), flush=True)

    # Opened last, so that nothing above fails with the record left open.
    recording = None
    if args.record is not None:
        from tamrio import record

        try:
            recording = record.start(args.record, args.source)
        except record.RecordError as error:
            raise Failure(str(error)) from None
    stats = Stats(source=args.source)
    interrupted = []

    def interrupt(signum, frame):
        interrupted.append(signum)
        # A second Ctrl-C stops at once, inside whatever is running.
        signal.signal(signal.SIGINT, signal.default_int_handler)

    previous = signal.signal(signal.SIGINT, interrupt)
    end, error = "end", None
    try:
        watch(args, stats, lambda: bool(interrupted), emit)
    except Failure as failure:
        end, error = "error", str(failure)
    except KeyboardInterrupt:
        interrupted.append(signal.SIGINT)
    finally:
        signal.signal(signal.SIGINT, previous)
    if interrupted and end == "end":
        end = "interrupted"
    if recording is not None:
        try:
            record.finish(recording, end, error)
        except record.RecordError as failure:
            if error is None:
                end, error = "error", str(failure)
            else:
                report.error(str(failure))
    if error is not None:
        report.error(error)
        if stats.frames_read == 0:
            return 1
    summary = summary_record(stats, end, error)
    if args.json:
        print(json.dumps({"summary": summary}), flush=True)
    else:
        print(summary_text(summary), flush=True)
    return {"end": 0, "error": 1, "interrupted": 130}[end]

