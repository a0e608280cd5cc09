"""tamrio watch --record and tamrio history: the record of what a watch saw,
written as it goes, read back as matches, statistics and a report page."""

import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys

import cv2
import numpy as np
import pytest

import videos
from command import tamrio

from tamrio import cli, history, history_page, record

RATE = 4
SPECIES = videos.species_of(videos.SHIPPED)
# Ids of this world that every recogniser answers right (test_watch.py).
TEAM = tuple(SPECIES[i] for i in (3, 11, 21, 27, 35, 43))
OTHER_TEAM = tuple(SPECIES[i] for i in (1, 9, 17, 29, 37, 45))
OPPONENT = tuple(SPECIES[i] for i in (5, 14, 23, 32)) + (None, None)
OTHER_OPPONENT = tuple(SPECIES[i] for i in (2, 4, 6)) + (None,) * 3
# Two matches: a preview, the selection, the command screen; then another
# scene, and a second preview and selection.
SHOTS = [
    videos.Shot("opponent", 1.5, OPPONENT, scene=2),
    videos.Shot("selection", 1.5, TEAM[:5] + (None,), (0,), scene=3),
    videos.Shot("command", 1.5, TEAM, (1,), scene=4),
    videos.Shot("moving", 1.0, scene=5),
    videos.Shot("opponent", 1.5, OTHER_OPPONENT, scene=6),
    videos.Shot("selection", 1.5, OTHER_TEAM, (None,), scene=7),
]


def ids(team):
    return [None if sid is None else list(sid) for sid in team]


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    folder = tmp_path_factory.mktemp("record") / "frames"
    videos.write_folder(videos.frames(videos.SHIPPED, SHOTS, RATE), folder)
    return folder


@pytest.fixture
def long_folder(frames, tmp_path):
    """The frames over and over: an event every second or so, for minutes."""
    folder = tmp_path / "long"
    folder.mkdir()
    names = sorted(os.listdir(frames))
    for number in range(3000):
        os.symlink(frames / names[number % len(names)], folder / f"{number:05d}.png")
    return folder


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def history_json(path, *arguments, cwd):
    result = tamrio("history", path, "--json", *arguments, cwd=cwd)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def test_a_watched_video_is_recorded_as_its_matches(frames, tmp_path):
    database = tmp_path / "seen.db"
    result = tamrio("watch", frames, "--record", database, "--json", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    events = [json.loads(line) for line in result.stdout.splitlines()[:-1]]
    truth = videos.truth(SHOTS, RATE)
    assert [event["screen"] for event in events] == [appearance.kind for appearance in truth]

    newest, oldest = history_json(database, cwd=tmp_path)
    assert (oldest["opponent"], oldest["selection"], oldest["commands"]) == (
        ids(OPPONENT[:4]) + [None, None], ids(TEAM[:5] + (None,)), [ids(TEAM)])
    assert (newest["opponent"], newest["selection"], newest["commands"]) == (
        ids(OTHER_OPPONENT[:3]) + [None] * 3, ids(OTHER_TEAM), [])
    assert oldest["source"] == str(frames) and oldest["match"] < newest["match"]
    # Each appearance as the watch reported it, at its time in the source.
    recorded = oldest["appearances"] + newest["appearances"]
    assert [(a["number"], a["screen"], a["t"], a["frame"], a["slots"]) for a in recorded] == \
        [(e["appearance"], e["screen"], e["t"], e["frame"], e["slots"]) for e in events]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", oldest["seen_at"])

    assert history_json(database, "--species", str(OTHER_TEAM[2][0]), cwd=tmp_path)[0]["match"] == newest["match"]
    text = tamrio("history", database, cwd=tmp_path).stdout.splitlines()
    assert text[0].startswith(f"match {newest['match']}  ") and text[0].endswith(f"{frames} at 0:06.00")
    assert text[1].split() == ["opponent"] + [history.species_text(sid) for sid in newest["opponent"]]
    stats = history_json(database, "--stats", cwd=tmp_path)
    assert {tuple(row["id"]) for row in stats} == {sid for sid in OPPONENT + OTHER_OPPONENT if sid is not None}
    assert all((row["matches"], row["of"], row["share"]) == (1, 2, 0.5) for row in stats)


# ---------------------------------------------------------------------------
# Matches out of events, written in process

def event(number, screen, team, correction=False, t=None):
    slots = [{"slot": slot, "id": None if sid is None else list(sid), "score": None if sid is None else 0.9,
              "template": None if sid is None else f"images/pokemon/ally/{sid[0]:04d}-{sid[1]:02d}.png",
              "rate": None if sid is None else 0.5, "status": "none" if sid is None else "accepted"}
             for slot, sid in enumerate(team)]
    return {"t": float(number if t is None else t), "frame": number * 4, "screen": screen, "slots": slots,
            "appearance": number, "correction": correction, "capture": None}


A, B = ((25, 0), (6, 0)), ((150, 0), (151, 0))
MINE = ((1, 0), (4, 0), (7, 0))
# Each case: the events of one watch, and the matches they make, oldest
# first, each as (opponent, selection, commands).
GROUPING = [
    pytest.param([event(1, "opponent", A), event(2, "selection", MINE), event(3, "command", MINE),
                  event(4, "command", MINE[::-1]), event(5, "opponent", B), event(6, "selection", MINE)],
                 [(A, MINE, [MINE, MINE[::-1]]), (B, MINE, [])], id="two matches"),
    pytest.param([event(1, "selection", MINE), event(2, "command", MINE), event(3, "opponent", A)],
                 [(None, MINE, [MINE]), (A, None, [])], id="the watch starts inside a match"),
    pytest.param([event(1, "opponent", A), event(2, "opponent", A), event(3, "selection", MINE),
                  event(4, "opponent", A)],
                 [(A, MINE, []), (A, None, [])], id="a preview seen again before the selection"),
    pytest.param([event(1, "opponent", A), event(2, "opponent", B)], [(A, None, []), (B, None, [])],
                 id="another team's preview"),
    pytest.param([event(1, "opponent", A), event(1, "opponent", B, correction=True, t=1.5),
                  event(2, "opponent", B)],
                 [(B, None, [])], id="a correction, then the corrected team again"),
]


def recorded_matches(path):
    connection = record.connect(path, create=False)
    try:
        found = history.matches(connection, limit=None)[::-1]
    finally:
        connection.close()
    return [(match["opponent"], match["selection"], match["commands"]) for match in found]


@pytest.mark.parametrize("events, expected", GROUPING)
def test_appearances_make_matches(tmp_path, events, expected):
    recording = record.start(tmp_path / "r.db", "source.avi")
    for one in events:
        record.record_event(recording, one)
    record.finish(recording, "end", None)
    assert recorded_matches(tmp_path / "r.db") == [
        (None if opponent is None else ids(opponent), None if selection is None else ids(selection),
         [ids(team) for team in commands]) for opponent, selection, commands in expected]


def test_a_correction_updates_its_appearance(tmp_path):
    recording = record.start(tmp_path / "r.db", "source.avi")
    record.record_event(recording, event(1, "selection", MINE))
    record.record_event(recording, event(1, "selection", MINE[:2] + ((9, 0),), correction=True, t=3.25))
    record.finish(recording, "interrupted", None)
    connection = sqlite3.connect(tmp_path / "r.db")
    rows = connection.execute("SELECT number, t, corrections, corrected_t FROM appearances").fetchall()
    assert rows == [(1, 1.0, 1, 3.25)]
    assert connection.execute("SELECT national FROM slots ORDER BY slot").fetchall() == [(1,), (4,), (9,)]
    assert connection.execute("SELECT end_state, ended_at IS NOT NULL FROM watches").fetchall() == \
        [("interrupted", 1)]


def test_species_and_stats(tmp_path):
    recording = record.start(tmp_path / "r.db", "source.avi")
    number = 0
    # Three matches meet A's first species, one of them also 151-0; one match has no preview.
    for team in (A, A, (A[0], (151, 0))):
        for screen, shown in (("opponent", team), ("selection", MINE)):
            number += 1
            record.record_event(recording, event(number, screen, shown))
    record.record_event(recording, event(number + 1, "opponent", B))
    record.finish(recording, "end", None)
    connection = record.connect(tmp_path / "r.db", create=False)
    stats, total = history.opponent_stats(connection)
    assert total == 4
    assert [(tuple(row["id"]), row["matches"], row["share"]) for row in stats] == [
        ((25, 0), 3, 0.75), ((6, 0), 2, 0.5), ((151, 0), 2, 0.5), ((150, 0), 1, 0.25)]
    assert len(history.matches(connection, history.parse_species("151"))) == 2
    assert len(history.matches(connection, history.parse_species("151-1"))) == 0
    assert len(history.matches(connection, history.parse_species("4"))) == 3  # in the selections
    assert len(history.matches(connection, limit=2)) == 2
    connection.close()


def test_a_record_is_migrated_forward(tmp_path, monkeypatch):
    recording = record.start(tmp_path / "r.db", "source.avi")
    record.record_event(recording, event(1, "opponent", A))
    record.finish(recording, "end", None)
    monkeypatch.setattr(record, "MIGRATIONS", record.MIGRATIONS + ("ALTER TABLE watches ADD COLUMN note TEXT;",))
    monkeypatch.setattr(record, "SCHEMA_VERSION", 2)
    connection = record.connect(tmp_path / "r.db", create=False)
    assert connection.execute("PRAGMA user_version").fetchone() == (2,)
    assert connection.execute("SELECT source, note FROM watches").fetchall() == [("source.avi", None)]
    assert len(history.matches(connection)) == 1
    connection.close()


# ---------------------------------------------------------------------------
# A killed watch, two watches at once

def watch_process(source, database, cwd):
    return subprocess.Popen([sys.executable, "-m", "tamrio", "watch", str(source), "--record", str(database),
                             "--json", "--fps", "8"], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("events_before_kill", [1, 4])
def test_a_killed_watch_leaves_every_reported_event(frames, long_folder, tmp_path, events_before_kill):
    database = tmp_path / "seen.db"
    process = watch_process(long_folder, database, tmp_path)
    try:
        reported = [json.loads(process.stdout.readline()) for _ in range(events_before_kill)]
        # Killed while it goes on watching, and writing.
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=60)
    finally:
        process.kill()
        process.stdout.close()
        process.stderr.close()
    connection = sqlite3.connect(database)
    assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    rows = connection.execute("SELECT number, screen, frame FROM appearances ORDER BY number").fetchall()
    assert rows[:len(reported)] == [(e["appearance"], e["screen"], e["frame"]) for e in reported]
    assert connection.execute("SELECT ended_at FROM watches").fetchall() == [(None,)]
    connection.close()
    # The record goes on being read, and written.
    assert len(history_json(database, "--limit", "0", cwd=tmp_path)) >= 1
    assert tamrio("watch", frames, "--record", database, cwd=tmp_path).returncode == 0


def test_two_watches_record_into_one_file_at_once(frames, tmp_path):
    database = tmp_path / "seen.db"
    processes = [watch_process(frames, database, tmp_path) for _ in range(2)]
    outputs = [process.communicate(timeout=300) for process in processes]
    for process, (out, errors) in zip(processes, outputs):
        assert process.returncode == 0 and errors == "", errors
    connection = sqlite3.connect(database)
    assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    per_watch = connection.execute(
        "SELECT w.id, COUNT(DISTINCT m.id), COUNT(a.id) FROM watches w JOIN matches m ON m.watch_id = w.id "
        "JOIN appearances a ON a.match_id = m.id GROUP BY w.id").fetchall()
    assert [row[1:] for row in per_watch] == [(2, len(SHOTS) - 1)] * 2
    connection.close()


# ---------------------------------------------------------------------------
# Records that cannot be used

def newer(path):
    connection = sqlite3.connect(path)
    connection.execute(f"PRAGMA user_version = {record.SCHEMA_VERSION + 1}")
    connection.close()


def foreign(path):
    path.unlink()
    connection = sqlite3.connect(path)
    connection.execute("CREATE TABLE songs (title TEXT)")
    connection.commit()
    connection.close()


def damaged(path):
    data = bytearray(path.read_bytes())
    data[100:4096] = os.urandom(4096 - 100)  # the schema's page
    path.write_bytes(bytes(data))


def not_sqlite(path):
    path.write_bytes(b"just some notes\n" * 64)


BAD_RECORDS = [
    pytest.param(newer, "was written by a newer tamrio (record version 2; this one reads up to 1)", id="newer"),
    pytest.param(foreign, "is not a tamrio record: it is another SQLite database", id="another database"),
    pytest.param(damaged, "is damaged: ", id="damaged"),
    pytest.param(not_sqlite, "is not a tamrio record: it is no SQLite database", id="not SQLite"),
]


@pytest.fixture
def a_record(tmp_path):
    path = tmp_path / "seen.db"
    recording = record.start(path, "source.avi")
    record.record_event(recording, event(1, "opponent", A))
    record.finish(recording, "end", None)
    return path


@pytest.mark.parametrize("spoil, message", BAD_RECORDS)
@pytest.mark.parametrize("command", ["history", "watch"])
def test_a_bad_record_is_refused_and_left_alone(frames, a_record, tmp_path, spoil, message, command):
    spoil(a_record)
    before = digest(a_record)
    arguments = ["history", a_record] if command == "history" else ["watch", frames, "--record", a_record]
    result = tamrio(*arguments, cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.count("\n") == 1 and result.stderr.startswith(f"tamrio: error: {a_record}")
    assert message in result.stderr
    assert digest(a_record) == before and not (tmp_path / "seen.db-wal").exists()


def test_a_locked_record_is_refused(frames, a_record, tmp_path, monkeypatch):
    monkeypatch.setattr(record, "BUSY_SECONDS", 0.2)
    holder = sqlite3.connect(a_record, isolation_level=None)
    holder.execute("PRAGMA locking_mode = EXCLUSIVE")
    holder.execute("BEGIN EXCLUSIVE")
    try:
        for arguments in (["history", str(a_record)], ["watch", str(frames), "--record", str(a_record)]):
            assert cli.main(arguments) == 1
    finally:
        holder.execute("ROLLBACK")
        holder.close()


def test_missing_record_and_the_page_over_the_record(a_record, tmp_path):
    result = tamrio("history", tmp_path / "missing.db", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (1, f"tamrio: error: {tmp_path / 'missing.db'}: no such file\n")
    assert not (tmp_path / "missing.db").exists()
    before = digest(a_record)
    result = tamrio("history", a_record, "--html", a_record, cwd=tmp_path)
    assert result.returncode == 2 and "is the record itself" in result.stderr
    assert digest(a_record) == before


# ---------------------------------------------------------------------------
# The report page

def browser():
    for name in ("chromium-headless-shell", "chromium", "chromium-browser", "google-chrome"):
        if path := shutil.which(name):
            return path
    return None


def run_browser(*arguments):
    # Not under the sanitizer run's preloaded runtime: the browser is no
    # code of ours.
    environment = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    return subprocess.run([browser(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                           *arguments], capture_output=True, text=True, timeout=120, env=environment)


def test_the_page_escapes_what_it_shows():
    match = {"match": 1, "source": "<script>alert(1)</script>.avi", "t": 0.0,
             "seen_at": "2027-01-04T10:00:00.000+00:00",
             "appearances": [{"number": 1, "screen": "opponent", "t": 0.0, "frame": 0, "seen_at": "",
                              "corrections": 0, "slots": event(1, "opponent", A)["slots"]}]}
    text = history_page.page("<b>title</b>", [match], [], 0, lambda key: None)
    assert "<script>" not in text and "&lt;script&gt;" in text and "<b>title" not in text
    # Nothing outside the page is reachable.
    assert "default-src 'none'" in text and not re.search(r"(src|href)=\"(?!data:)", text)


@pytest.mark.skipif(browser() is None, reason="no headless browser (Debian's chromium-headless-shell)")
def test_the_page_draws_its_table_and_chart_in_a_browser(frames, tmp_path):
    database = tmp_path / "seen.db"
    assert tamrio("watch", frames, "--record", database, cwd=tmp_path).returncode == 0
    page = tmp_path / "report.html"
    result = tamrio("history", database, "--html", page, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    dom = run_browser("--dump-dom", page.as_uri()).stdout
    assert dom.count("<tr data-match=") == 2
    assert dom.count('<rect class="bar"') == sum(sid is not None for sid in OPPONENT + OTHER_OPPONENT)
    # Every species has its template's picture, inline.
    assert dom.count('<img src="data:image/png;base64,') == sum(
        sid is not None for sid in OPPONENT + OTHER_OPPONENT + TEAM[:5] + TEAM + OTHER_TEAM)
    shot = tmp_path / "page.png"
    assert run_browser(f"--screenshot={shot}", "--window-size=1400,1000", page.as_uri()).returncode == 0
    pixels = cv2.imread(str(shot))
    bar = np.array([int(history_page.CHART_BAR_COLOUR[i:i + 2], 16) for i in (5, 3, 1)])
    assert np.count_nonzero(np.all(np.abs(pixels.astype(int) - bar) <= 2, axis=2)) > 7 * 200


@pytest.mark.parametrize("arguments, message", [
    (["--bundle", "my.dat"], "tamrio history: error: --bundle needs --html"),
    (["--stats", "--species", "25"], "tamrio history: error: --stats counts every match: it takes no --species"),
    (["--limit", "-1"], "argument --limit: must be 0 or more, not -1"),
    (["--species", "pikachu"], "argument --species: not a species: 'pikachu'"),
])
def test_a_bad_history_command_line(a_record, tmp_path, arguments, message):
    result = tamrio("history", a_record, *arguments, cwd=tmp_path)
    assert result.returncode == 2 and message in result.stderr and result.stdout == ""


def test_watches_that_make_one_record_at_once_all_find_it(tmp_path):
    """Each opens a new file as its first act; none may take another's half
    of the making for another program's database."""
    import concurrent.futures
    import threading

    for attempt in range(5):
        path = tmp_path / f"new-{attempt}.db"
        start = threading.Barrier(8)

        def open_it(number):
            start.wait()
            recording = record.start(path, f"watch {number}")
            record.finish(recording, "end", None)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(open_it, range(8)))
        connection = sqlite3.connect(path)
        assert connection.execute("SELECT COUNT(*) FROM watches").fetchone() == (8,)
        connection.close()
