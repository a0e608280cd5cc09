"""What the tamrio command and the watch show of a recognition: the table of
slots, the capture line, the JSON capture record, annotated copies, the
progress bar, and the warning and error lines on stderr.
"""

from __future__ import annotations

import pathlib
import sys

from tamrio.recognition import Failure

# The titles of the screen kinds, as the tables and the watch's summary name them.
KIND_TITLES = {"selection": "ally team selection", "command": "ally command",
               "opponent": "opponent team preview"}


# ---------------------------------------------------------------------------
# Captures

def capture_record(report) -> dict | None:
    """The "capture" of the JSON output, from tamrio.capture.normalize's
    report (None without one)."""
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
# Tables

def table(label, kind: str, slots: list[dict], seconds: float | None, capture: dict | None = None) -> str:
    """The slots as a table, under a title of label, the kind's title and
    the seconds the recognition took (left out when None)."""
    title = f"{label}: {KIND_TITLES[kind]}"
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


# ---------------------------------------------------------------------------
# Images

def write_image(path: pathlib.Path, image) -> None:
    """Writes image to path, encoded by its suffix (PNG without one).
    Raises Failure when it cannot."""
    import cv2

    ok, data = cv2.imencode(path.suffix.lower() or ".png", image)
    if not ok:
        raise Failure(f"cannot encode {path}")
    try:
        path.write_bytes(data.tobytes())
    except OSError as error:
        raise Failure(f"cannot write {path}: {error.strerror or error}") from None


def write_annotated(path: pathlib.Path, image, kind: str, slots: list[dict]) -> None:
    """Writes the screenshot with every slot of the records drawn in it."""
    from tamrio import _inspect, annotate

    regions = {slot["slot"]: _inspect.regions(kind, slot["slot"]) for slot in slots}
    write_image(path, annotate.draw(image, slots, regions))


def annotation_path(out: pathlib.Path, image_path, many: bool) -> pathlib.Path:
    """Where the annotated copy of image_path goes: out itself for one image,
    unless out is a folder; otherwise NAME-annotated.png inside it."""
    if many or out.is_dir():
        out.mkdir(parents=True, exist_ok=True)
        return out / f"{pathlib.Path(image_path).stem}-annotated.png"
    return out


# ---------------------------------------------------------------------------
# stderr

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


def progress_for(total: int, threshold: int = 2) -> Progress | None:
    """A Progress when there are many items and stderr is a terminal, else None."""
    return Progress(total, sys.stderr) if total >= threshold and sys.stderr.isatty() else None


def warn(message: str, progress: Progress | None = None) -> None:
    if progress is not None:
        progress.clear()
    print(f"tamrio: warning: {message}", file=sys.stderr)


def error(message: str) -> None:
    print(f"tamrio: error: {message}", file=sys.stderr)
