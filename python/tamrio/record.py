"""The record of what tamrio watch saw: an SQLite database of every
appearance of a screen, grouped into matches, for tamrio history.

A match is the screens of one battle as the game shows them: the opponent's
team preview, then the team selection, then the command screens, until the
next preview. A watch that starts inside a match records the screens it
sees as a match without a preview.

Each event is written in a transaction of its own before the watch reports
it, so a watch that is killed leaves every reported event in the file.
Several watches may record into one file at once: the file is in SQLite's
write-ahead mode and a writer waits for another's transaction.

The schema's version is the database's user_version; a file of an older
version is migrated forward when it is opened, one of a newer version is
refused and left as it is.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import json
import os
import pathlib
import sqlite3
import time

SCHEMA_VERSION = 1
# How long a writer waits for another watch's transaction to end, or a
# reader for a writer that holds the whole file.
BUSY_SECONDS = 5.0
_HEADER = b"SQLite format 3\x00"

# Each entry brings a database from the version before it to its own
# version (the first from an empty file); they run in order, in one
# transaction with the new user_version.
MIGRATIONS = (
    """
    CREATE TABLE watches (
        id INTEGER PRIMARY KEY,
        source TEXT NOT NULL,
        started_at TEXT NOT NULL,        -- wall clock, ISO 8601 with its offset
        ended_at TEXT,                   -- null while it runs, or if it was killed
        end_state TEXT,                  -- "end", "error" or "interrupted"
        error TEXT
    );
    CREATE TABLE matches (
        id INTEGER PRIMARY KEY,
        watch_id INTEGER NOT NULL REFERENCES watches (id),
        t REAL NOT NULL,                 -- seconds into the source of its first screen
        seen_at TEXT NOT NULL
    );
    CREATE TABLE appearances (
        id INTEGER PRIMARY KEY,
        watch_id INTEGER NOT NULL REFERENCES watches (id),
        number INTEGER NOT NULL,         -- the watch's count of appearances, from 1
        match_id INTEGER NOT NULL REFERENCES matches (id),
        screen TEXT NOT NULL CHECK (screen IN ('selection', 'command', 'opponent')),
        t REAL NOT NULL,
        frame INTEGER NOT NULL,
        seen_at TEXT NOT NULL,
        corrections INTEGER NOT NULL DEFAULT 0,
        corrected_t REAL,
        corrected_at TEXT,
        capture TEXT,                    -- what normalisation did, as JSON
        UNIQUE (watch_id, number)
    );
    CREATE TABLE slots (
        appearance_id INTEGER NOT NULL REFERENCES appearances (id),
        slot INTEGER NOT NULL,
        national INTEGER,
        form INTEGER,
        score REAL,
        template TEXT,
        rate REAL,
        status TEXT NOT NULL,
        PRIMARY KEY (appearance_id, slot)
    );
    CREATE INDEX appearances_of_match ON appearances (match_id);
    CREATE INDEX appearances_of_screen ON appearances (screen, match_id);
    CREATE INDEX slots_of_species ON slots (national, form);
    """,
)
_TABLES = {"watches", "matches", "appearances", "slots"}


class RecordError(Exception):
    """A database that cannot be used, in one line for the user."""


def now() -> str:
    """The wall clock, as the record keeps it."""
    return datetime.datetime.now(datetime.timezone.utc).astimezone().isoformat(timespec="milliseconds")


# ---------------------------------------------------------------------------
# Opening

def connect(path, *, create: bool) -> sqlite3.Connection:
    """The record at path, at SCHEMA_VERSION. With create, a missing or empty
    file becomes a new record; otherwise it must be one already. Raises
    RecordError for a file that is not a tamrio record, is damaged, is
    locked beyond BUSY_SECONDS or was written by a newer tamrio; such a file
    is never written to."""
    path = pathlib.Path(path)
    try:
        with open(path, "rb") as file:
            header = file.read(len(_HEADER))
    except FileNotFoundError:
        if not create:
            raise RecordError(f"{path}: no such file") from None
        header = b""
    except OSError as error:
        raise RecordError(f"cannot read {path}: {error.strerror or error}") from None
    if header and header != _HEADER:
        raise RecordError(f"{path} is not a tamrio record: it is no SQLite database")
    if not header and not create:
        raise RecordError(f"{path} is not a tamrio record: it is empty")
    try:
        connection = sqlite3.connect(path, timeout=BUSY_SECONDS, isolation_level=None)
    except sqlite3.Error as error:
        raise RecordError(f"cannot open {path}: {error}") from None
    try:
        _prepare(connection, path)
    except sqlite3.Error as error:
        connection.close()
        raise database_error(path, error) from None
    except RecordError:
        connection.close()
        raise
    return connection


def _prepare(connection: sqlite3.Connection, path: pathlib.Path) -> None:
    connection.execute("PRAGMA foreign_keys = ON")
    # The version and the tables in one snapshot: read apart, a watch that
    # makes the record between the two reads would show its tables at
    # version 0, as another program's database.
    connection.execute("BEGIN")
    try:
        version, tables = _version_and_tables(connection, path)
    finally:
        connection.execute("COMMIT")
    # Readers go on while a watch writes. The mode is the file's own, kept
    # once set, and set before anything is made in it.
    _write_ahead(connection, path)
    if version < SCHEMA_VERSION:
        # Immediate: of two watches that open a new file at once, the second
        # waits, and then finds it made.
        connection.execute("BEGIN IMMEDIATE")
        try:
            version, tables = _version_and_tables(connection, path)
            for migration in MIGRATIONS[version:]:
                for statement in _statements(migration):
                    connection.execute(statement)
            connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
            connection.execute("COMMIT")
        except BaseException:
            connection.execute("ROLLBACK")
            raise
        tables = _tables(connection)
    if not _TABLES <= tables:
        raise RecordError(f"{path} is not a tamrio record: it lacks the tables "
                          f"{', '.join(sorted(_TABLES - tables))}")
    # Each commit reaches the disk before the event is reported.
    connection.execute("PRAGMA synchronous = FULL")


def _write_ahead(connection: sqlite3.Connection, path) -> None:
    """Puts the file in write-ahead mode. The change needs the file to
    itself, and SQLite does not wait for that: of watches that open a new
    record at once, all but one try again until it is made."""
    deadline = time.monotonic() + BUSY_SECONDS
    while connection.execute("PRAGMA journal_mode").fetchone()[0] != "wal":
        try:
            mode = connection.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.005)
            continue
        if mode != "wal":
            raise RecordError(f"{path} cannot be kept in write-ahead mode here (it stays in {mode} mode)")


def _tables(connection: sqlite3.Connection) -> set[str]:
    return {row[0] for row in connection.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")}


def _version_and_tables(connection: sqlite3.Connection, path) -> tuple[int, set[str]]:
    """The record's version and tables, inside the caller's transaction;
    RecordError where they are not a record's this tamrio can read."""
    version = connection.execute("PRAGMA user_version").fetchone()[0]
    if version > SCHEMA_VERSION:
        raise RecordError(f"{path} was written by a newer tamrio (record version {version}; this one "
                          f"reads up to {SCHEMA_VERSION}); it is left as it is")
    tables = _tables(connection)
    if version == 0 and tables:
        raise RecordError(f"{path} is not a tamrio record: it is another SQLite database")
    return version, tables


def _statements(script: str) -> list[str]:
    """The statements of a migration, one at a time, so that they run inside
    the migration's transaction (executescript would commit first)."""
    statements, pending = [], ""
    for line in script.splitlines(keepends=True):
        pending += line
        if sqlite3.complete_statement(pending):
            statements.append(pending.strip())
            pending = ""
    if pending.strip():
        raise ValueError(f"incomplete statement in a migration: {pending.strip()[:60]}")
    return statements


def database_error(path, error: sqlite3.Error) -> RecordError:
    """The one line for an SQLite error on the record at path."""
    text = str(error)
    if "locked" in text or "busy" in text:
        return RecordError(f"{path} is locked by another program (waited {BUSY_SECONDS:g} s)")
    if isinstance(error, sqlite3.DatabaseError) and ("not a database" in text or "malformed" in text):
        return RecordError(f"{path} is damaged: {text}; it is left as it is")
    return RecordError(f"{path}: {text}")


# ---------------------------------------------------------------------------
# Writing

@dataclasses.dataclass
class Recording:
    """One watch's writing into a record."""
    connection: sqlite3.Connection
    path: pathlib.Path
    watch_id: int
    match_id: int | None = None
    # The current match's opponent team, and whether an ally screen came
    # after it: a preview seen again, with the same team and nothing between,
    # is the same match.
    match_opponent: list | None = None
    match_has_ally: bool = False
    appearance_ids: dict = dataclasses.field(default_factory=dict)


def start(path, source: str) -> Recording:
    """Opens (or makes) the record at path for a watch of source."""
    path = pathlib.Path(path)
    connection = connect(path, create=True)
    try:
        with _transaction(connection, path):
            cursor = connection.execute("INSERT INTO watches (source, started_at) VALUES (?, ?)",
                                        (source, now()))
    except BaseException:
        connection.close()
        raise
    return Recording(connection, path, cursor.lastrowid)


def record_event(recording: Recording, event: dict) -> None:
    """Writes one event of the watch (as tamrio watch --json writes it) in a
    transaction of its own."""
    seen_at = now()
    ids = [slot["id"] for slot in event["slots"]]
    with _transaction(recording.connection, recording.path):
        if event["correction"]:
            appearance_id = recording.appearance_ids[event["appearance"]]
            recording.connection.execute(
                "UPDATE appearances SET corrections = corrections + 1, corrected_t = ?, corrected_at = ? "
                "WHERE id = ?", (event["t"], seen_at, appearance_id))
            recording.connection.execute("DELETE FROM slots WHERE appearance_id = ?", (appearance_id,))
        else:
            match_id = _match_for(recording, event, ids, seen_at)
            appearance_id = recording.connection.execute(
                "INSERT INTO appearances (watch_id, number, match_id, screen, t, frame, seen_at, capture) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (recording.watch_id, event["appearance"], match_id, event["screen"], event["t"], event["frame"],
                 seen_at, None if event.get("capture") is None else json.dumps(event["capture"]))).lastrowid
        recording.connection.executemany(
            "INSERT INTO slots (appearance_id, slot, national, form, score, template, rate, status) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            [(appearance_id, slot["slot"], *(slot["id"] or (None, None)), slot["score"], slot["template"],
              slot["rate"], slot["status"]) for slot in event["slots"]])
    # Only once committed: a rolled-back event leaves the state as it was.
    if not event["correction"]:
        recording.appearance_ids[event["appearance"]] = appearance_id
        if event["screen"] == "opponent":
            if recording.match_has_ally or recording.match_opponent != ids:
                recording.match_opponent, recording.match_has_ally = ids, False
        else:
            recording.match_has_ally = True
    elif event["screen"] == "opponent" and not recording.match_has_ally:
        recording.match_opponent = ids


def _match_for(recording: Recording, event: dict, ids: list, seen_at: str) -> int:
    """The match a new appearance belongs to, made when it begins one."""
    same_preview = (event["screen"] == "opponent" and recording.match_id is not None
                    and not recording.match_has_ally and recording.match_opponent == ids)
    if recording.match_id is not None and (event["screen"] != "opponent" or same_preview):
        return recording.match_id
    match_id = recording.connection.execute(
        "INSERT INTO matches (watch_id, t, seen_at) VALUES (?, ?, ?)",
        (recording.watch_id, event["t"], seen_at)).lastrowid
    # Set now for the rest of this event; a rollback ends the watch.
    recording.match_id = match_id
    return match_id


def finish(recording: Recording, end: str, error: str | None) -> None:
    """Notes how the watch ended, and closes the record."""
    try:
        with _transaction(recording.connection, recording.path):
            recording.connection.execute(
                "UPDATE watches SET ended_at = ?, end_state = ?, error = ? WHERE id = ?",
                (now(), end, error, recording.watch_id))
    finally:
        recording.connection.close()


@contextlib.contextmanager
def _transaction(connection: sqlite3.Connection, path):
    """BEGIN IMMEDIATE ... COMMIT, or ROLLBACK on any error; an SQLite error
    comes out as a RecordError."""
    try:
        connection.execute("BEGIN IMMEDIATE")
    except sqlite3.Error as error:
        raise database_error(path, error) from None
    try:
        yield
        connection.execute("COMMIT")
    except BaseException as error:
        try:
            connection.execute("ROLLBACK")
        except sqlite3.Error:
            pass  # SQLite has rolled it back itself
        if isinstance(error, sqlite3.Error):
            raise database_error(path, error) from None
        raise


def same_file(a, b) -> bool:
    """Whether two paths name one file (the second need not exist)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return pathlib.Path(a).resolve() == pathlib.Path(b).resolve()
