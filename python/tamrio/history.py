"""tamrio history: the matches that tamrio watch --record kept, the opponent
species met most often, and a report page of both.

    tamrio history FILE.db [--species N] [--limit 20] [--stats] [--json]
           [--html OUT.html [--bundle FILE]]
"""

from __future__ import annotations

import dataclasses
import sqlite3

DEFAULT_LIMIT = 20
# The opponent species a page's chart shows.
CHART_SPECIES = 10

JSON_HELP = """\
--json writes one JSON object per match, newest first, one per line:
  {"match": 12, "source": SOURCE, "t": 10.75, "seen_at": "2027-01-04T17:40:03.120+00:00",
   "opponent": [[707, 0], null, ...] or null, "selection": [...] or null,
   "commands": [[[4, 0], ...], ...],
   "appearances": [{"number": 3, "screen": "opponent", "t": 10.75, "frame": 86,
                    "seen_at": ..., "corrections": 0,
                    "slots": [...as tamrio watch --json writes them...]}, ...]}
"t" is the time in the source of the match's first screen, "seen_at" the
wall clock when it was recorded; "opponent" and "selection" are the teams
of the match's preview and (last) selection screen, "commands" the team of
each command screen in turn.
With --stats, one object per opponent species, most met first:
  {"id": [707, 0], "matches": 14, "share": 0.117, "of": 120, "template": KEY}
"share" is the part of the matches with a team preview ("of") that met it;
"template" is one of the templates it was answered with."""


@dataclasses.dataclass(frozen=True)
class SpeciesFilter:
    """--species: a national number, and a form where one was given."""
    national: int
    form: int | None = None

    def __str__(self):
        return str(self.national) if self.form is None else f"{self.national}-{self.form}"


def parse_species(text: str) -> SpeciesFilter:
    """--species N or N-F, for argparse."""
    national, dash, form = text.strip().partition("-")
    try:
        parsed = SpeciesFilter(int(national), int(form) if dash else None)
    except ValueError:
        raise ValueError(f"not a species: {text!r} (write a national number, as 25, or a form, as 25-1)") \
            from None
    if parsed.national < 0 or (parsed.form is not None and parsed.form < 0):
        raise ValueError(f"not a species: {text!r}")
    return parsed


# ---------------------------------------------------------------------------
# Reading

def matches(connection: sqlite3.Connection, species: SpeciesFilter | None = None,
            limit: int | None = DEFAULT_LIMIT) -> list[dict]:
    """The matches of the record, newest first, at most limit of them (None:
    all); with species, only those where it stood in a slot of any screen."""
    where, parameters = "", []
    if species is not None:
        where = ("WHERE m.id IN (SELECT a.match_id FROM appearances a JOIN slots s ON s.appearance_id = a.id "
                 "WHERE s.national = ?" + ("" if species.form is None else " AND s.form = ?") + ")")
        parameters = [species.national] + ([] if species.form is None else [species.form])
    query = (f"SELECT m.id, w.source, m.t, m.seen_at FROM matches m JOIN watches w ON w.id = m.watch_id {where} "
             "ORDER BY m.id DESC")
    if limit is not None:
        query += " LIMIT ?"
        parameters.append(limit)
    found = [{"match": match_id, "source": source, "t": t, "seen_at": seen_at}
             for match_id, source, t, seen_at in connection.execute(query, parameters)]
    if not found:
        return []
    by_id = {match["match"]: match for match in found}
    for match in found:
        match["appearances"] = []
    marks = ",".join("?" * len(by_id))
    appearances = {}
    for row in connection.execute(
            "SELECT id, match_id, number, screen, t, frame, seen_at, corrections FROM appearances "
            f"WHERE match_id IN ({marks}) ORDER BY match_id, number", list(by_id)):
        appearance_id, match_id, number, screen, t, frame, seen_at, corrections = row
        appearance = {"number": number, "screen": screen, "t": t, "frame": frame, "seen_at": seen_at,
                      "corrections": corrections, "slots": []}
        appearances[appearance_id] = appearance
        by_id[match_id]["appearances"].append(appearance)
    for appearance_id, slot, national, form, score, template, rate, status in connection.execute(
            "SELECT s.appearance_id, s.slot, s.national, s.form, s.score, s.template, s.rate, s.status "
            f"FROM slots s JOIN appearances a ON a.id = s.appearance_id WHERE a.match_id IN ({marks}) "
            "ORDER BY s.appearance_id, s.slot", list(by_id)):
        appearances[appearance_id]["slots"].append(
            {"slot": slot, "id": None if national is None else [national, form], "score": score,
             "template": template, "rate": rate, "status": status})
    for match in found:
        teams = {screen: [team_of(a) for a in match["appearances"] if a["screen"] == screen]
                 for screen in ("opponent", "selection", "command")}
        match["opponent"] = teams["opponent"][0] if teams["opponent"] else None
        match["selection"] = teams["selection"][-1] if teams["selection"] else None
        match["commands"] = teams["command"]
    return found


def team_of(appearance: dict) -> list:
    """The species ids of an appearance's slots, None where a slot has none."""
    return [slot["id"] for slot in appearance["slots"]]


def opponent_stats(connection: sqlite3.Connection, limit: int | None = None) -> tuple[list[dict], int]:
    """The opponent species met, most matches first, and the number of
    matches with a team preview."""
    total = connection.execute(
        "SELECT COUNT(DISTINCT match_id) FROM appearances WHERE screen = 'opponent'").fetchone()[0]
    query = ("SELECT s.national, s.form, COUNT(DISTINCT a.match_id) AS met, MIN(s.template) FROM slots s "
             "JOIN appearances a ON a.id = s.appearance_id "
             "WHERE a.screen = 'opponent' AND s.national IS NOT NULL "
             "GROUP BY s.national, s.form ORDER BY met DESC, s.national, s.form")
    parameters = []
    if limit is not None:
        query += " LIMIT ?"
        parameters.append(limit)
    rows = [{"id": [national, form], "matches": met, "share": met / total, "of": total, "template": template}
            for national, form, met, template in connection.execute(query, parameters)]
    return rows, total


# ---------------------------------------------------------------------------
# Text

def species_text(species_id) -> str:
    return "-" if species_id is None else f"{species_id[0]}-{species_id[1]}"


def clock(seconds: float) -> str:
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(int(minutes), 60)
    return (f"{hours}:{minutes:02d}:" if hours else f"{minutes}:") + f"{seconds:05.2f}"


def wall_clock(seen_at: str) -> str:
    """An ISO time of the record, as a reader wants it: to the second."""
    return seen_at[:19].replace("T", " ")


def match_text(match: dict) -> str:
    lines = [f"match {match['match']}  {wall_clock(match['seen_at'])}  {match['source']} at {clock(match['t'])}"]
    rows = [("opponent", match["opponent"]), ("selection", match["selection"])]
    rows += [("command", team) for team in match["commands"]]
    for label, team in rows:
        if team is not None:
            lines.append(f"  {label:<10} " + "  ".join(f"{species_text(sid):>6}" for sid in team))
    return "\n".join(lines)


def stats_text(rows: list[dict], total: int) -> str:
    if total == 0:
        return "no match with a team preview is recorded"
    lines = [f"opponent species met, over {total} match(es) with a team preview:",
             "  species  matches   share"]
    lines += [f"  {species_text(row['id']):>7}  {row['matches']:>7}  {row['share']:>6.1%}" for row in rows]
    return "\n".join(lines)
