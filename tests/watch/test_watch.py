"""tamrio watch, run as a user runs it, on short generated videos of the
shipped bundle's world: an image folder and an MJPG AVI; and of the same
species in a look of their own (third_look.py), known from reference
screenshots of other teams."""

import json
import os
import signal
import subprocess
import sys

import cv2
import pytest

import samples
import third_look
import videos
from command import tamrio

RATE = 8
SPECIES = videos.species_of(videos.SHIPPED)
# (231, 0) and (1008, 0) of this world the ally recognisers take for others.
TEAM = tuple(SPECIES[i] for i in (3, 11, 21, 27, 35, 43))
OPPONENT = tuple(SPECIES[i] for i in (5, 14, 23, 32)) + (None, None)
# Another scene, the opponent preview fading in and out, black, the team
# selection (its highlight moving from slot 0 to 3) cut straight to the
# command screen, another scene.
SHOTS = [
    videos.Shot("moving", 1.0, scene=1),
    videos.Shot("opponent", 2.0, OPPONENT, fade=0.5, scene=2),
    videos.Shot("black", 0.5),
    videos.Shot("selection", 2.5, TEAM[:5] + (None,), (0, 3), fade=0.5, scene=3),
    videos.Shot("command", 1.5, TEAM, (1,), scene=4),
    videos.Shot("moving", 1.0, scene=5),
]
FRAMES = sum(videos.frame_count(shot, RATE) for shot in SHOTS)
# A capture card's 720p, TV levels and a colour cast, and noise; the AVI's
# own JPEG on top.
CAPTURE_CHAIN = samples.Damage(noise_sigma=3.0, colour_shift=(6, -4, 3), limited_range=True)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """{"folder": clean 1080p PNG frames, "avi": the capture chain at 720p}."""
    folder = tmp_path_factory.mktemp("watch")
    world = videos.SHIPPED
    videos.write_folder(videos.frames(world, SHOTS, RATE), folder / "frames")
    videos.write_avi(videos.frames(world, SHOTS, RATE, (1280, 720), CAPTURE_CHAIN, seed=1), folder / "video.avi",
                     RATE, (1280, 720))
    return {"folder": folder / "frames", "avi": folder / "video.avi"}


def watch(*arguments, cwd, **options):
    result = tamrio("watch", *arguments, cwd=cwd, **options)
    assert "Traceback" not in result.stderr, result.stderr
    return result


def json_lines(result):
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert "summary" in lines[-1] and all("summary" not in line for line in lines[:-1])
    return lines[:-1], lines[-1]["summary"]


def filled_ids(team):
    return [None if sid is None else list(sid) for sid in team]


# The folder's images are frames 1/8 s apart, as --fps 8 says; the AVI's
# frames are watched at the default 4 a second, every other one.
@pytest.mark.parametrize("source, extra", [("folder", ["--fps", "8"]), ("avi", ["--threads", "6"])])
def test_each_appearance_is_reported_once_with_its_team(sources, tmp_path, source, extra):
    result = watch(sources[source], "--json", *extra, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    events, summary = json_lines(result)
    appearances = videos.truth(SHOTS, RATE)
    assert len(events) == len(appearances)
    for number, (event, truth) in enumerate(zip(events, appearances), 1):
        assert set(event) == {"t", "frame", "screen", "slots", "appearance", "correction", "capture"}
        assert (event["screen"], event["appearance"], event["correction"]) == (truth.kind, number, False)
        # Reported once it has settled: on SETTLE_FRAMES sampled frames of the whole screen.
        assert truth.settled + 2 <= event["frame"] <= truth.last
        assert event["t"] == pytest.approx(event["frame"] / RATE)
        ids = [slot["id"] for slot in event["slots"]]
        if truth.kind == "opponent":
            # Past the last filled slot, a rescaled capture's empty panels
            # fail the empty-slot test: only the filled ones are compared.
            filled = sum(sid is not None for sid in truth.team)
            assert ids[:filled] == truth.team[:filled]
            if source == "folder":
                assert [slot["status"] for slot in event["slots"][filled:]] == ["empty"] * (6 - filled)
        else:
            assert ids == truth.team
    assert event["capture"]["source_size"] == ([1920, 1080] if source == "folder" else [1280, 720])
    assert summary["frames_read"] == FRAMES
    assert summary["frames_sampled"] == {"folder": FRAMES, "avi": (FRAMES + 1) // 2}[source]
    assert summary["screens"] == {"selection": 1, "command": 1, "opponent": 1}
    assert (summary["events"], summary["corrections"], summary["end"], summary["error"]) == (3, 0, "end", None)
    # The highlight's move re-read the selection, which said nothing new.
    assert summary["recognitions"] == 4
    assert all(summary["seconds_per_frame"][stage] > 0 for stage in ("decode", "normalize", "detect", "recognize"))


# ---------------------------------------------------------------------------
# A look of its own

LOOK = videos.World(samples, videos.SHIPPED_SEED, third_look.screen)
MOVING_LOOK = videos.World(samples, videos.SHIPPED_SEED, third_look.screen, moving=True)
# Reference screenshots: each screen once, with teams that the videos do not show.
REFERENCE_TEAMS = {"selection": (SPECIES[40:45], 3), "command": (SPECIES[44:50], 0),
                   "opponent": (SPECIES[50:55], None)}
REFERENCE_NAMES = {"selection": "selection.png", "command": "command.png", "opponent": "opponent-preview.png"}


@pytest.fixture(scope="module")
def look_sources(tmp_path_factory):
    """The SHOTS in the look: {"folder": clean 1080p PNG frames, "avi": the
    moving look through the capture chain at 720p, "references": a folder of
    one screenshot of each screen, "moving references": the moving look's}."""
    folder = tmp_path_factory.mktemp("look")
    videos.write_folder(videos.frames(LOOK, SHOTS, RATE), folder / "frames")
    videos.write_avi(videos.frames(MOVING_LOOK, SHOTS, RATE, (1280, 720), CAPTURE_CHAIN, seed=2),
                     folder / "moving.avi", RATE, (1280, 720))
    for name, phase in (("references", None), ("moving references", 0)):
        (folder / name).mkdir()
        for kind, (team, selected) in REFERENCE_TEAMS.items():
            image = third_look.screen(kind, team, selected, art=samples, art_seed=videos.SHIPPED_SEED, phase=phase)
            cv2.imwrite(str(folder / name / REFERENCE_NAMES[kind]), image)
    return {"folder": folder / "frames", "avi": folder / "moving.avi", "references": folder / "references",
            "moving references": folder / "moving references"}


def test_a_look_of_its_own_is_not_known_by_the_shipped_examples(look_sources, tmp_path):
    events, summary = json_lines(watch(look_sources["folder"], "--json", "--fps", RATE, cwd=tmp_path))
    assert events == [] and summary["frames_read"] == FRAMES and summary["screens"] == dict.fromkeys(
        ("selection", "command", "opponent"), 0)


@pytest.mark.parametrize("source, references", [
    ("folder", lambda sources: ["--reference", sources["references"]]),
    ("folder", lambda sources: [option for kind, name in REFERENCE_NAMES.items()
                                for option in ("--reference", f"{kind}={sources['references'] / name}")]),
    ("avi", lambda sources: ["--reference", sources["moving references"]]),
], ids=["folder of references", "a screenshot of each screen", "moving, through the capture chain"])
def test_a_look_of_its_own_is_known_by_its_references(look_sources, tmp_path, source, references):
    extra = ["--fps", RATE] if source == "folder" else []
    result = watch(look_sources[source], "--json", *extra, *references(look_sources), cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    events, summary = json_lines(result)
    appearances = videos.truth(SHOTS, RATE)
    assert [(event["screen"], event["appearance"], event["correction"]) for event in events] == \
        [(truth.kind, number, False) for number, truth in enumerate(appearances, 1)]
    for event, truth in zip(events, appearances):
        # Settled as soon as a still screen would: the sweep moves round
        # the regions the recognisers read, not over them.
        assert truth.settled + 2 <= event["frame"] <= truth.settled + 6
        filled = sum(sid is not None for sid in truth.team)
        assert [slot["id"] for slot in event["slots"]][:filled] == truth.team[:filled]
    assert (summary["events"], summary["corrections"]) == (3, 0)


def test_a_learnt_file_stands_for_its_screenshots(look_sources, tmp_path):
    learnt = tmp_path / "look.json"
    result = tamrio("screens", "learn", look_sources["references"], "-o", learnt, cwd=tmp_path)
    assert result.returncode == 0 and result.stdout == (
        f"wrote {learnt}: selection from 1 screenshot(s), command from 1 screenshot(s), "
        "opponent from 1 screenshot(s)\n"), result.stderr
    by_file = json_lines(watch(look_sources["folder"], "--json", "--fps", RATE, "--reference", learnt, cwd=tmp_path))
    by_screenshots = json_lines(watch(look_sources["folder"], "--json", "--fps", RATE, "--reference",
                                      look_sources["references"], cwd=tmp_path))
    assert [(event["frame"], event["slots"]) for event in by_file[0]] == \
        [(event["frame"], event["slots"]) for event in by_screenshots[0]]


def test_a_screen_forced_for_a_source_that_shows_nothing_else(look_sources, tmp_path):
    """A folder of the look's command screen alone: unknown to the shipped
    examples, read with --screen command."""
    folder = tmp_path / "command"
    shots = [videos.Shot("command", 1.5, TEAM, (2,), scene=4)]
    videos.write_folder(videos.frames(LOOK, shots, 4), folder)
    assert json_lines(watch(folder, "--json", cwd=tmp_path))[1]["events"] == 0
    events, summary = json_lines(watch(folder, "--json", "--screen", "command", cwd=tmp_path))
    assert [(event["screen"], event["frame"]) for event in events] == [("command", 2)]
    assert [slot["id"] for slot in events[0]["slots"]] == filled_ids(TEAM)


def test_a_team_read_differently_later_is_a_correction(tmp_path):
    """One opponent preview whose third slot changes while it stays up."""
    first = tuple(SPECIES[i] for i in (2, 4, 6)) + (None,) * 3
    second = first[:2] + (SPECIES[8],) + first[3:]
    shots = [videos.Shot("opponent", 1.5, first, scene=6), videos.Shot("opponent", 1.5, second, scene=6)]
    videos.write_folder(videos.frames(videos.SHIPPED, shots, 4), tmp_path / "frames")
    events, summary = json_lines(watch(tmp_path / "frames", "--json", cwd=tmp_path))
    assert [(event["appearance"], event["correction"]) for event in events] == [(1, False), (1, True)]
    assert [slot["id"] for slot in events[1]["slots"]] == filled_ids(second)
    assert (summary["screens"]["opponent"], summary["events"], summary["corrections"]) == (1, 2, 1)


def test_the_log_and_the_annotated_frames(sources, tmp_path):
    result = watch(sources["folder"], "--fps", 8, "--annotate", tmp_path / "annotated", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    titles = [line for line in lines if " frame " in line and line.endswith(("preview", "selection", "command"))]
    assert [title.split(": ")[1] for title in titles] == ["opponent team preview", "ally team selection",
                                                         "ally command"]
    assert titles[0].startswith("0:0") and "  frame " in titles[0]
    assert lines[-4].startswith(f"{sources['folder']}: {FRAMES} frames read, {FRAMES} watched (0:08.38 of video)")
    assert lines[-3] == "  screens seen: 1 ally team selection, 1 ally command, 1 opponent team preview; " \
                        "3 event(s), 0 of them correction(s)"
    assert lines[-2].startswith("  time per frame: decode ")
    assert lines[-1].startswith("  time per recognition: ") and lines[-1].endswith(" ms (4)")
    written = sorted(path.name for path in (tmp_path / "annotated").iterdir())
    frames = [int(title.split("frame ")[1].split(":")[0]) for title in titles]
    assert written == sorted(f"{frame:06d}-{kind}.png" for frame, kind in
                             zip(frames, ("opponent", "selection", "command")))
    assert cv2.imread(str(tmp_path / "annotated" / written[0])).shape == (1080, 1920, 3)


# ---------------------------------------------------------------------------
# Bad input

@pytest.fixture
def bad(sources, tmp_path):
    data = sources["avi"].read_bytes()
    (tmp_path / "truncated.avi").write_bytes(data[:len(data) * 3 // 4])
    (tmp_path / "notes.avi").write_text("not a video")
    (tmp_path / "empty").mkdir()
    broken = tmp_path / "broken"
    broken.mkdir()
    for name in sorted(os.listdir(sources["folder"]))[:30]:
        os.symlink(sources["folder"] / name, broken / name)
    (broken / "frame-00030.png").write_text("not an image")
    os.symlink(sources["folder"], tmp_path / "clean")
    return tmp_path


BAD = [
    pytest.param(["missing.avi"], 1, "tamrio: error: cannot read missing.avi: No such file or directory", False,
                 id="missing file"),
    pytest.param(["notes.avi"], 1, "tamrio: error: notes.avi is not a video that can be read", False,
                 id="not a video"),
    pytest.param(["empty"], 1, "tamrio: error: empty holds no images", False, id="folder without images"),
    pytest.param(["99"], 1, "tamrio: error: cannot open capture device 99", False, id="no such device"),
    pytest.param(["truncated.avi"], 1, "tamrio: error: truncated.avi ends after ", True, id="truncated"),
    pytest.param(["broken"], 1, "tamrio: error: broken/frame-00030.png is not an image that can be read; "
                 "the watch ends there", True, id="image that does not decode"),
    pytest.param(["clean", "--no-normalize", "--fps", "8"], 0, "", True, id="1080p without normalisation"),
    pytest.param(["truncated.avi", "--no-normalize"], 1, "tamrio: error: truncated.avi: its frames are "
                 "1280 x 720, not the 1920 x 1080 the recognisers read", True, id="720p without normalisation"),
    pytest.param(["broken", "--fps", "0"], 2, "argument --fps: frames a second is a number above 0, not '0'",
                 False, id="fps 0"),
    pytest.param(["broken", "--fps", "inf"], 2, "argument --fps: frames a second is a number above 0, not 'inf'",
                 False, id="fps inf"),
    pytest.param(["broken", "--fps", "nan"], 2, "argument --fps: frames a second is a number above 0, not 'nan'",
                 False, id="fps nan"),
    pytest.param(["broken", "--threads", "0"], 2, "argument --threads: a number of threads is a whole number "
                 "from 1, not '0'", False, id="threads 0"),
    # A reference that cannot be read ends the watch before the source is opened.
    pytest.param(["clean", "--reference", "notes.avi"], 1, "tamrio: error: notes.avi is not a learnt-reference "
                 "file of tamrio: it is not JSON", False, id="reference that is not one"),
    pytest.param(["clean", "--screen", "menu"], 2, "argument --screen: invalid choice: 'menu'", False,
                 id="screen unknown"),
]


@pytest.mark.parametrize("arguments, code, message, summary", BAD)
def test_bad_input(bad, arguments, code, message, summary):
    result = watch(*arguments, "--json", cwd=bad)
    assert result.returncode == code
    assert message in result.stderr and result.stderr.count("tamrio: error:") == (code == 1)
    if not summary:
        assert result.stdout == ""
        return
    events, record = json_lines(result)
    assert record["end"] == ("end" if code == 0 else "error")
    assert record["error"] == (None if code == 0 else result.stderr.strip().removeprefix("tamrio: error: "))
    if "ends after" in message:
        assert f"of the {FRAMES} frames it announces: it is truncated or damaged" in result.stderr
        # The preview came before the cut: found, and reported.
        assert [event["screen"] for event in events][:1] == ["opponent"]


def test_ctrl_c_ends_with_the_summary(sources, tmp_path):
    """A long folder (the frames over and over) interrupted after its first event."""
    folder = tmp_path / "long"
    folder.mkdir()
    names = sorted(os.listdir(sources["folder"]))
    for number in range(2000):
        os.symlink(sources["folder"] / names[number % len(names)], folder / f"{number:05d}.png")
    process = subprocess.Popen([sys.executable, "-m", "tamrio", "watch", str(folder), "--json"], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = json.loads(process.stdout.readline())
        process.send_signal(signal.SIGINT)
        rest, errors = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130 and errors == "", errors
    summary = json.loads(rest.splitlines()[-1])["summary"]
    assert first["screen"] == "opponent"
    assert summary["end"] == "interrupted" and summary["error"] is None
    assert first["frame"] < summary["frames_read"] < 2000
