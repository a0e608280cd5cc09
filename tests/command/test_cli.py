"""The tamrio command, run as a user runs it: a process of its own."""

import json
import os
import pathlib
import pty
import signal
import subprocess
import sys

import cv2
import numpy as np
import pytest

import samples
from bundles import substitute_resources_code, write_resources_package
from checkout import EXAMPLES
from command import tamrio
import third_look
from tamrio import pack, references, report

TRUTH = json.loads((EXAMPLES / "truth.json").read_text())
SAMPLE = {"selection": EXAMPLES / "selection.png", "command": EXAMPLES / "command.png",
          "opponent": EXAMPLES / "opponent-preview.png"}

SLOT_KEYS = {"slot", "id", "score", "template", "rate", "status"}


def expected_answers(screen):
    """The truth of a shipped sample as the command answers it: the
    opponent slots below the last filled one are empty, not recognised."""
    truth = TRUTH[SAMPLE[screen].name]
    answers = [None if sid is None else list(sid) for sid in truth]
    statuses = []
    for index, sid in enumerate(truth):
        trailing = screen == "opponent" and all(later is None for later in truth[index:])
        statuses.append("empty" if trailing else ("none" if sid is None else "accepted"))
    return answers, statuses


def check_record(record, image, screen):
    """The documented shape of one --json object."""
    assert set(record) == {"image", "screen", "slots", "seconds", "capture"}
    assert record["image"] == str(image) and record["screen"] == screen
    assert isinstance(record["seconds"], float) and record["seconds"] >= 0
    for slot in record["slots"]:
        assert set(slot) == SLOT_KEYS
        assert slot["status"] in {"accepted", "below-rate", "none", "empty"}
        if slot["template"] is None:
            assert slot["id"] is None and slot["score"] is None and slot["rate"] is None
        else:
            assert isinstance(slot["score"], float) and isinstance(slot["rate"], float)
            assert slot["template"].startswith("images/pokemon/")
            assert (slot["status"] == "accepted") == (slot["score"] > slot["rate"])


# ---------------------------------------------------------------------------
# Recognising the shipped samples

@pytest.mark.parametrize("screen", ["selection", "command", "opponent"])
@pytest.mark.parametrize("extra", [[], ["--threads", "6"]], ids=["serial", "six threads"])
def test_json_answers_the_shipped_samples(tmp_path, screen, extra):
    result = tamrio(screen, SAMPLE[screen], "--json", *extra, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    [line] = result.stdout.splitlines()
    record = json.loads(line)
    check_record(record, SAMPLE[screen], screen)
    answers, statuses = expected_answers(screen)
    assert [slot["slot"] for slot in record["slots"]] == list(range(6))
    assert [slot["id"] for slot in record["slots"]] == answers
    assert [slot["status"] for slot in record["slots"]] == statuses


@pytest.mark.parametrize("arguments, lines", [
    (["opponent", SAMPLE["opponent"]],
     ["opponent team preview", "     0  106-0", "accepted    images/pokemon/opponent/",
      "     5  -             -     -  empty"]),
    (["selection", SAMPLE["selection"], "--slot", "1"], ["     1  13-0 "]),
    (["command", SAMPLE["command"], "--slot", "2", "--preferred", "50,4"],
     ["     2  50-0 ", "images/pokemon/ally/0050-00.png"]),
], ids=["opponent team", "selection slot", "command preferred"])
def test_table(tmp_path, arguments, lines):
    result = tamrio(*arguments, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    for line in lines:
        assert line in result.stdout
    if "--slot" in arguments:
        assert len(result.stdout.splitlines()) == 3  # title, heading, the slot


@pytest.mark.parametrize("encoding", ["utf-8", "cp1252", "cp932", "ascii"])
@pytest.mark.parametrize("arguments, expected", [
    (["--help"], "usage: tamrio"),
    (["opponent", str(SAMPLE["opponent"])], "     0  106-0"),
], ids=["help", "recognition"])
def test_output_in_any_encoding(tmp_path, encoding, arguments, expected):
    """python -m tamrio where the output's encoding is a legacy code page."""
    result = subprocess.run([sys.executable, "-m", "tamrio", *arguments], cwd=tmp_path,
                            capture_output=True, env=dict(os.environ, PYTHONIOENCODING=encoding),
                            timeout=600)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert expected in result.stdout.decode(encoding)


def test_console_script_is_installed(tmp_path):
    script = pathlib.Path(sys.executable).parent / "tamrio"
    result = subprocess.run([str(script), "opponent", str(SAMPLE["opponent"])], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and "106-0" in result.stdout, result.stderr


# ---------------------------------------------------------------------------
# Captures of other sizes, bars and colour ranges

def limited_range(image):
    return (16 + image.astype(np.float32) * (219 / 255)).round().astype(np.uint8)


def letterboxed(image):
    boxed = np.zeros((1200, 1920, 3), np.uint8)
    boxed[60:1140] = image
    return boxed


CAPTURES = [
    pytest.param("selection", lambda image: cv2.resize(image, (1280, 720), interpolation=cv2.INTER_AREA),
                 {"source_size": [1280, 720], "crop": [0, 0, 1280, 720], "scale": [1.5, 1.5],
                  "range_expanded": False, "is_16_9": True}, "capture 1280 x 720: scaled by 1.5 x 1.5", id="720p"),
    pytest.param("command", limited_range,
                 {"source_size": [1920, 1080], "crop": [0, 0, 1920, 1080], "scale": [1.0, 1.0],
                  "range_expanded": True, "is_16_9": True},
                 "capture 1920 x 1080: limited range (16-235) expanded to full", id="limited range"),
    pytest.param("opponent", letterboxed,
                 {"source_size": [1920, 1200], "crop": [0, 60, 1920, 1080], "scale": [1.0, 1.0],
                  "range_expanded": False, "is_16_9": True},
                 "capture 1920 x 1200: cropped to 1920 x 1080 at (0, 60)", id="letterbox"),
]


@pytest.mark.parametrize("screen, made, report, line", CAPTURES)
def test_captures_are_normalized_and_say_how(tmp_path, screen, made, report, line):
    cv2.imwrite(str(tmp_path / "capture.png"), made(cv2.imread(str(SAMPLE[screen]))))
    result = tamrio(screen, "capture.png", "--json", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    record = json.loads(result.stdout)
    check_record(record, "capture.png", screen)
    assert record["capture"] == report
    assert [slot["id"] for slot in record["slots"]] == expected_answers(screen)[0]
    assert line in tamrio(screen, "capture.png", cwd=tmp_path).stdout
    # The capture as it is: nothing read, nothing said, or refused for its size.
    plain = tamrio(screen, "capture.png", "--json", "--no-normalize", "--force", cwd=tmp_path)
    assert json.loads(plain.stdout)["capture"] is None


def test_a_picture_that_is_not_16_9_is_a_warning(tmp_path):
    cv2.imwrite(str(tmp_path / "narrow.png"), cv2.resize(cv2.imread(str(SAMPLE["opponent"])), (1440, 1080)))
    result = tamrio("opponent", "narrow.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ("tamrio: warning: narrow.png: the game picture found in it, 1440 x 1080, is not "
                             "16:9; it was stretched to 1920 x 1080 and its answers may be wrong\n")
    assert "capture 1440 x 1080: scaled by 1.33 x 1" in result.stdout


@pytest.mark.parametrize("screen", ["selection", "command", "opponent"])
def test_a_picture_of_something_else_is_answered_with_a_warning(tmp_path, screen):
    """Black, or another screen: the slots are still recognised."""
    cv2.imwrite(str(tmp_path / "black.png"), np.zeros((1080, 1920, 3), np.uint8))
    other = SAMPLE["opponent" if screen != "opponent" else "selection"]
    for image in ("black.png", other):
        result = tamrio(screen, image, "--json", cwd=tmp_path)
        assert result.returncode == 0
        assert result.stderr == (f"tamrio: warning: {image} does not look like the "
                                 f"{report.KIND_TITLES[screen]} screen; its answers may be wrong\n")
        assert len(json.loads(result.stdout)["slots"]) == 6
    # Its own screen, as the shipped examples know it: nothing to warn of.
    assert tamrio(screen, SAMPLE[screen], cwd=tmp_path).stderr == ""


def test_a_screenshot_known_by_a_reference_of_the_user(tmp_path):
    """A selection screen in a look of its own: unlike the shipped examples,
    like the user's reference, which shows another team."""
    species = samples.species_set(60, 8, seed=7)
    cv2.imwrite(str(tmp_path / "mine.png"), third_look.screen("selection", species[:6], 2, art=samples, art_seed=7))
    cv2.imwrite(str(tmp_path / "reference.png"),
                third_look.screen("selection", species[20:24], None, art=samples, art_seed=7))
    warned = tamrio("selection", "mine.png", "--json", cwd=tmp_path)
    assert "mine.png does not look like the ally team selection screen" in warned.stderr
    known = tamrio("selection", "mine.png", "--reference", "selection=reference.png", "--json", cwd=tmp_path)
    assert known.returncode == 0 and known.stderr == "", known.stderr
    assert [slot["id"] for slot in json.loads(known.stdout)["slots"]] == [list(sid) for sid in species[:6]]
    # The warning changes nothing of the answers.
    assert json.loads(warned.stdout)["slots"] == json.loads(known.stdout)["slots"]


def test_screens_learn_and_detect(tmp_path):
    learnt = tmp_path / "shipped.json"
    result = tamrio("screens", "learn", EXAMPLES, "-o", learnt, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert learnt.read_text() == (pathlib.Path(references.__file__).parent / references.SHIPPED).read_text()
    cv2.imwrite(str(tmp_path / "black.png"), np.zeros((1080, 1920, 3), np.uint8))
    result = tamrio("screens", "detect", SAMPLE["command"], "black.png", "--reference", learnt, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"{SAMPLE['command']}: ally command"
    assert lines[2].startswith("  command    shown      100/100f") and "sf" in lines[2]
    assert lines[4] == "black.png: no screen"
    records = [json.loads(line) for line in tamrio("screens", "detect", SAMPLE["opponent"], "--json",
                                                   cwd=tmp_path).stdout.splitlines()]
    assert records[0]["screen"] == "opponent" and set(records[0]["readings"]) == {"selection", "command", "opponent"}
    assert records[0]["readings"]["opponent"]["empty"] == [False] * 4 + [True] * 2


def test_a_full_range_1080p_screenshot_is_read_as_it_is(tmp_path):
    result = tamrio("opponent", SAMPLE["opponent"], "--json", cwd=tmp_path)
    assert json.loads(result.stdout)["capture"] == {
        "source_size": [1920, 1080], "crop": [0, 0, 1920, 1080], "scale": [1.0, 1.0],
        "range_expanded": False, "is_16_9": True}
    assert "capture" not in tamrio("opponent", SAMPLE["opponent"], cwd=tmp_path).stdout


# ---------------------------------------------------------------------------
# Annotated copies

def test_annotate_one_image_and_many(tmp_path):
    out = tmp_path / "annotated.png"
    result = tamrio("opponent", SAMPLE["opponent"], "--annotate", out, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    original = cv2.imread(str(SAMPLE["opponent"]))
    annotated = cv2.imread(str(out))
    assert annotated.shape == original.shape
    assert np.count_nonzero(np.any(annotated != original, axis=2)) > 1000

    folder = tmp_path / "many"
    result = tamrio("selection", SAMPLE["selection"], SAMPLE["command"], "--annotate", folder,
                    "--json", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    written = sorted(path.name for path in folder.iterdir())
    assert written == ["command-annotated.png", "selection-annotated.png"]
    for name in ("selection", "command"):
        image = cv2.imread(str(folder / f"{name}-annotated.png"))
        assert image.shape == original.shape
        assert np.any(image != cv2.imread(str(SAMPLE[name])))


# ---------------------------------------------------------------------------
# Errors

@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "notes.png").write_text("not an image")
    (tmp_path / "notes.json").write_text("{}")
    cv2.imwrite(str(tmp_path / "black.png"), np.zeros((1080, 1920, 3), np.uint8))
    for name, contents in (("misnamed", ["selection.png", "shot.png"]), ("bare", ["notes.txt"])):
        (tmp_path / name).mkdir()
        for file in contents:
            (tmp_path / name / file).write_bytes((EXAMPLES / "selection.png").read_bytes())
    small = cv2.resize(cv2.imread(str(SAMPLE["selection"])), (1280, 720), interpolation=cv2.INTER_AREA)
    cv2.imwrite(str(tmp_path / "small.png"), small)
    (tmp_path / "wrong-key.dat").write_bytes(pack.pack({"a.png": b""}, (1, 2, 3, 4)))
    return tmp_path


ERRORS = [
    pytest.param(["selection", "missing.png"], 1,
                 "tamrio: error: cannot read missing.png: No such file or directory", id="missing file"),
    pytest.param(["opponent", "notes.png"], 1,
                 "tamrio: error: notes.png is not an image that can be read (PNG or JPEG)", id="not an image"),
    pytest.param(["selection", "small.png", "--no-normalize"], 1,
                 "tamrio: error: small.png is 1280 x 720, not the 1920 x 1080 the recognisers read "
                 "(--force tries it anyway)", id="wrong size"),
    pytest.param(["selection", "small.png", "--no-normalize", "--force"], 1,
                 "tamrio: error: small.png: recognition failed: IndexError", id="forced, fails"),
    pytest.param(["opponent", "small.png", "--bundle", "wrong-key.dat"], 1,
                 "tamrio: error: the bundle wrong-key.dat did not load: the bundle does not decrypt under "
                 "this key", id="bundle that does not load"),
    pytest.param(["cut", "selection", SAMPLE["selection"], "--slot", "0", "--id", "25_0", "-o", "out"], 2,
                 "argument --id: species id '25_0' does not parse", id="species id"),
    pytest.param(["cut", "opponent", SAMPLE["opponent"], "--slot", "0", "--id", "25-0", "-o", "out"], 2,
                 "tamrio cut: error: an opponent template needs --category", id="no category"),
    pytest.param(["cut", "opponent", SAMPLE["opponent"], "--slot", "0", "--id", "25-0", "-o", "out",
                  "--category", "rare"], 2, "argument --category: invalid choice: 'rare'", id="unknown category"),
    pytest.param(["cut", "selection", SAMPLE["selection"], "--slot", "0", "--id", "25-0", "-o", "out",
                  "--category", "normal"], 2, "--category is for opponent templates only",
                 id="category of an ally template"),
    pytest.param(["cut", "opponent", SAMPLE["opponent"], "--slot", "5", "--id", "25-0", "-o", "out",
                  "--category", "normal"], 1,
                 "slot 5: the slot shows nothing but its panel", id="cut of an empty slot"),
    pytest.param(["opponent", SAMPLE["opponent"], "--slot", "6"], 2,
                 "a slot is a number from 0 (the top slot) to 5, not '6'", id="slot out of range"),
    pytest.param(["check-bundle", "--against", SAMPLE["opponent"]], 2,
                 "check-bundle --against needs --screen and --slot", id="against without slot"),
    pytest.param(["opponent", SAMPLE["opponent"], "--threads", "0"], 2,
                 "argument --threads: a number of threads is a whole number from 1, not '0'", id="threads 0"),
    pytest.param(["check-bundle", "--confusable", "--threads", "two"], 2,
                 "argument --threads: a number of threads is a whole number from 1, not 'two'",
                 id="threads not a number"),
    pytest.param(["command", SAMPLE["command"], "--preferred", "25,pikachu"], 2,
                 "argument --preferred: national numbers separated by commas", id="preferred not numbers"),
    pytest.param(["opponent", SAMPLE["opponent"], "--annotate", "out.gif"], 2,
                 "argument --annotate: name a .png or .jpg file, or a folder, not 'out.gif'",
                 id="annotate to another format"),
    pytest.param(["opponent", SAMPLE["opponent"], SAMPLE["opponent"], "--annotate", "out.png"], 2,
                 "--annotate out.png: with several images, name a folder", id="annotate many to one file"),
    pytest.param(["pack", "folder", "-o", "out.dat", "--key-numbers", "1", "2", "3", "123456"], 2,
                 "argument --key-numbers: key number 4 = 123456 does not fit in 5 characters",
                 id="key number too wide"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "menu=shot.png"], 2,
                 "argument --reference: a reference is KIND=SCREENSHOT with KIND one of selection, command, "
                 "opponent, a folder or a learnt-reference file; not 'menu=shot.png'", id="reference of no screen"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "opponent="], 2,
                 "argument --reference: opponent= names no screenshot", id="reference without screenshot"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "opponent=missing.png"], 1,
                 "tamrio: error: cannot read missing.png: No such file or directory", id="reference missing"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "opponent=notes.png"], 1,
                 "tamrio: error: notes.png is not an image that can be read", id="reference not an image"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "opponent=black.png"], 1,
                 "furniture points, of one colour): are they screenshots of it?", id="reference of nothing"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "misnamed"], 1,
                 "tamrio: error: misnamed/shot.png names no screen: the name of a reference begins with "
                 "selection, command or opponent", id="reference folder with another image"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "bare"], 1,
                 "tamrio: error: bare holds no reference screenshots (.png, .jpg, .jpeg, .bmp)",
                 id="reference folder without screenshots"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "notes.json"], 1,
                 "tamrio: error: notes.json is not a learnt-reference file of tamrio: it has no \"format\"",
                 id="reference file that is not one"),
    pytest.param(["opponent", SAMPLE["opponent"], "--reference", "selection=misnamed/selection.png",
                  "--reference", "misnamed/../learnt.json"], 1,
                 "tamrio: error: the selection screen is given by both misnamed/selection.png and "
                 "misnamed/../learnt.json", id="a screen given twice"),
    pytest.param(["screens", "learn", "-o", "out.json"], 2, "the following arguments are required: REFERENCE",
                 id="learn from nothing"),
]


@pytest.mark.parametrize("arguments, code, message", ERRORS)
def test_errors(inputs, arguments, code, message):
    if "misnamed/../learnt.json" in arguments:
        assert tamrio("screens", "learn", EXAMPLES, "-o", "learnt.json", cwd=inputs).returncode == 0
    result = tamrio(*arguments, cwd=inputs)
    assert result.returncode == code, result.stderr
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    if code == 1:
        assert result.stderr.count("tamrio: error:") == 1
    else:
        assert result.stderr.startswith("usage: tamrio") and result.stdout == ""


def test_a_forced_screenshot_of_another_size_is_a_warning(inputs):
    result = tamrio("command", "small.png", "--slot", 0, "--no-normalize", "--force", cwd=inputs)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ("tamrio: warning: small.png is 1280 x 720, not the 1920 x 1080 the "
                             "recognisers read; its answers may be wrong\n")


def test_an_image_that_fails_is_reported_and_the_others_answered(inputs):
    result = tamrio("opponent", "notes.png", SAMPLE["opponent"], "--json", cwd=inputs)
    assert result.returncode == 1
    failed, answered = map(json.loads, result.stdout.splitlines())
    assert failed == {"image": "notes.png", "screen": "opponent", "slots": [], "seconds": None,
                      "capture": None, "error": "notes.png is not an image that can be read (PNG or JPEG)"}
    check_record(answered, SAMPLE["opponent"], "opponent")


def test_a_bundle_that_did_not_load_stops_the_command(run_python, tmp_path):
    path = write_resources_package(tmp_path, pack.pack({"a.png": b""}, (1, 2, 3, 4)))
    result = run_python(substitute_resources_code(path) + f"""
from tamrio.cli import main
sys.exit(main(["opponent", {str(SAMPLE["opponent"])!r}]))
""", check=False)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith("tamrio: error: the template bundle ")
    assert "tamrio.dat did not load, so nothing can be recognised" in result.stderr


def test_a_fault_of_the_walk_itself_is_not_taken_for_bad_input(run_python):
    """Only what a walk raises on inputs it cannot read becomes "recognition
    failed"; any other exception is a fault, and shows as one."""
    result = run_python(f"""
from tamrio import _inspect
from tamrio.cli import main

def faulty(*arguments):
    raise ZeroDivisionError("a fault of the walk")

_inspect.slot = faulty
sys.exit(main(["selection", {str(SAMPLE["selection"])!r}, "--slot", "0"]))
""", check=False)
    assert result.returncode == 1
    assert "Traceback" in result.stderr and "ZeroDivisionError: a fault of the walk" in result.stderr
    assert "recognition failed" not in result.stderr


@pytest.mark.parametrize("form", [[], ["--json"]], ids=["table", "json"])
def test_a_reader_that_goes_away_ends_the_command_quietly(tmp_path, form):
    images = " ".join([str(SAMPLE["opponent"])] * 8)
    result = subprocess.run(
        ["bash", "-c", f"{sys.executable} -m tamrio opponent {images} {' '.join(form)} | head -1; "
                       "exit ${PIPESTATUS[0]}"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 141, result.stderr
    assert result.stderr == "" and len(result.stdout.splitlines()) == 1


def test_ctrl_c_ends_the_command_with_130(tmp_path):
    images = [str(SAMPLE["opponent"])] * 500
    # A run started in the background inherits SIGINT ignored, and the
    # interpreter then leaves it so: the command is started as a terminal would.
    process = subprocess.Popen([sys.executable, "-m", "tamrio", "opponent", *images, "--json"], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        json.loads(process.stdout.readline())
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130 and errors == "", errors


def test_progress_goes_to_a_terminal_only(tmp_path):
    images = [SAMPLE["opponent"]] * 3
    quiet = tamrio("opponent", *images, "--json", cwd=tmp_path)
    assert quiet.returncode == 0 and quiet.stderr == ""
    leader, follower = pty.openpty()
    try:
        shown = subprocess.run([sys.executable, "-m", "tamrio", "opponent", *map(str, images), "--json"],
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=follower, timeout=300)
        os.close(follower)
        follower = None
        bar = os.read(leader, 65536).decode()
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert shown.returncode == 0
    assert len(shown.stdout.splitlines()) == 3
    assert "] 2/3 " in bar and bar.endswith("\r\x1b[K")


# ---------------------------------------------------------------------------
# Authoring templates

SPECIES = samples.species_set(16, 2, seed=5)
MISSING = SPECIES[4]


def test_cut_templates_pack_and_recognise(tmp_path):
    folder = tmp_path / "templates"
    samples.write_templates(folder, [sid for sid in SPECIES if sid != MISSING], seed=5)
    opponent, _ = samples.opponent_screen([SPECIES[1], MISSING, SPECIES[2]], scales=[0.86, 0.69, 0.56],
                                          seed=5)
    selection, _ = samples.selection_screen([SPECIES[1], SPECIES[2], MISSING], selected=2, seed=5)
    cv2.imwrite(str(tmp_path / "opponent.png"), opponent)
    cv2.imwrite(str(tmp_path / "selection.png"), selection)
    sid = f"{MISSING[0]}-{MISSING[1]}"

    cut = tamrio("cut", "opponent", "opponent.png", "--slot", 1, "--id", sid, "--category", "legend",
                 "-o", folder, cwd=tmp_path)
    assert cut.returncode == 0, cut.stderr
    opponent_key = f"images/pokemon/opponent/legend/{MISSING[0]:04d}-{MISSING[1]:02d}.png"
    assert opponent_key in cut.stdout
    template = cv2.imread(str(folder / opponent_key), cv2.IMREAD_UNCHANGED)
    # The panel is transparent, stored as zero as shipped sprites are.
    assert template.shape[2] == 4 and template[0, 0, 3] == 0
    assert not template[template[..., 3] == 0, :3].any()

    cut = tamrio("cut", "selection", "selection.png", "--slot", 2, "--id", sid, "-o", folder, cwd=tmp_path)
    assert cut.returncode == 0, cut.stderr
    again = tamrio("cut", "selection", "selection.png", "--slot", 2, "--id", sid, "-o", folder, cwd=tmp_path)
    assert again.returncode == 1 and "exists (--force replaces it)" in again.stderr
    forced = tamrio("cut", "selection", "selection.png", "--slot", 2, "--id", sid, "-o", folder, "--force",
                    cwd=tmp_path)
    assert forced.returncode == 0, forced.stderr

    packed = tamrio("pack", folder, "-o", "authored.dat", cwd=tmp_path)
    assert packed.returncode == 0, packed.stderr
    for screen, image, slot in [("opponent", "opponent.png", 1), ("selection", "selection.png", 2)]:
        result = tamrio(screen, image, "--slot", slot, "--bundle", "authored.dat", "--json", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        [answer] = json.loads(result.stdout)["slots"]
        assert answer["id"] == list(MISSING) and answer["status"] == "accepted"

    against = tamrio("check-bundle", "authored.dat", "--against", "opponent.png", "--screen", "opponent",
                     "--slot", 1, cwd=tmp_path)
    assert against.returncode == 0, against.stderr
    lines = against.stdout.splitlines()
    assert len([line for line in lines if "images/pokemon/opponent/" in line]) == 11  # ten, and the verdict
    assert lines[2].endswith(f"{opponent_key}  <- the walk stops here")
    assert lines[-1].startswith(f"the walk stops at {opponent_key}")


def test_check_bundle_finds_a_planted_confusable_pair(tmp_path):
    files = samples.template_files(SPECIES, seed=5)
    keys = [key for key in files if key.startswith("images/pokemon/opponent/")]
    # A copy of one template beside it in its category, under a species of
    # its own, and one in another category, which a check of one category's
    # pairs leaves out.
    free = [number for number in range(999, 0, -1) if all(number != sid[0] for sid in SPECIES)]
    original = keys[0]
    category = original.split("/")[3]
    twin = f"images/pokemon/opponent/{category}/{free[0]:04d}-00.png"
    elsewhere = "normal" if category != "normal" else "legend"
    files[twin] = files[original]
    files[f"images/pokemon/opponent/{elsewhere}/{free[1]:04d}-00.png"] = files[original]
    (tmp_path / "planted.dat").write_bytes(pack.pack(files))

    result = tamrio("check-bundle", "planted.dat", "--confusable", "--threads", 2, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("1 confusable pair(s) of opponent templates of one category\n")
    assert f"  {original}  (" in result.stdout and f"  {twin}  (" in result.stdout
    assert "a screen of the second stops the walk at the first, which it reaches first" in result.stdout
