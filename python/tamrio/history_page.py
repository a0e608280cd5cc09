"""tamrio history --html: one self-contained page of a record's matches, with
the template of every recognised species inline, and a chart of the
opponent species met most often.

The page loads nothing: its images are data URIs, its chart is drawn in SVG,
and its content security policy forbids every other source.
"""

from __future__ import annotations

import base64
import html

from tamrio import history

CHART_BAR_COLOUR = "#3b6fb6"
_ICON_HEIGHT = 48
_CHART_ROW = 34
_CHART_LABEL = 140
_CHART_WIDTH = 460

_STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #1d232b; background: #fafbfc; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 28px 0 8px; }
p.meta { color: #5b6470; margin: 0 0 16px; }
table { border-collapse: collapse; background: #fff; }
th, td { border: 1px solid #d6dae0; padding: 6px 8px; vertical-align: top; text-align: left; }
th { background: #eef1f5; font-weight: 600; }
td.team, td.when { white-space: nowrap; }
figure.species { display: inline-block; margin: 0 4px 0 0; text-align: center; }
figure.species img { height: 48px; image-rendering: pixelated; display: block; margin: 0 auto; }
figure.species figcaption { font-size: 12px; color: #3c4450; }
span.none { display: inline-block; min-width: 24px; color: #9aa3ad; text-align: center; }
svg text { font: 13px system-ui, sans-serif; fill: #1d232b; }
"""


def page(title: str, matches: list[dict], stats: list[dict], total: int, image_of) -> str:
    """The page: matches as history.matches gives them, stats and total as
    history.opponent_stats, image_of(template key) the PNG bytes of a
    template or None."""
    data_uris = {}

    def uri_of(key):
        if key not in data_uris:
            png = None if key is None else image_of(key)
            data_uris[key] = None if png is None else "data:image/png;base64," + base64.b64encode(png).decode()
        return data_uris[key]

    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta http-equiv="Content-Security-Policy" '
        "content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'\">",
        f"<title>{html.escape(title)}</title>",
        f"<style>{_STYLE}</style></head><body>",
        f"<h1>{html.escape(title)}</h1>",
        f'<p class="meta">{len(matches)} match(es) shown; {total} with a team preview in the record.</p>',
        "<h2>Opponent species met most often</h2>",
        _chart(stats[:history.CHART_SPECIES], total, uri_of),
        "" if len(stats) <= history.CHART_SPECIES else
        f'<p class="meta">The {history.CHART_SPECIES} met most often of {len(stats)} species.</p>',
        "<h2>Matches</h2>",
        _table(matches, uri_of),
        "</body></html>",
    ]
    return "\n".join(parts) + "\n"


def _species(slot: dict | None, uri_of) -> str:
    if slot is None or slot["id"] is None:
        return '<span class="none">-</span>'
    text = html.escape(history.species_text(slot["id"]))
    uri = uri_of(slot["template"])
    image = "" if uri is None else f'<img src="{uri}" alt="{text}" title="{html.escape(slot["template"])}">'
    return f'<figure class="species">{image}<figcaption>{text}</figcaption></figure>'


def _team_cell(appearance: dict | None, uri_of) -> str:
    if appearance is None:
        return '<td class="team"><span class="none">not seen</span></td>'
    return '<td class="team">' + "".join(_species(slot, uri_of) for slot in appearance["slots"]) + "</td>"


def _table(matches: list[dict], uri_of) -> str:
    rows = ['<table id="matches">',
            "<thead><tr><th>seen</th><th>source</th><th>opponent</th><th>selection</th><th>command screens</th>"
            "</tr></thead><tbody>"]
    for match in matches:
        by_screen = {screen: [a for a in match["appearances"] if a["screen"] == screen]
                     for screen in ("opponent", "selection", "command")}
        opponent = by_screen["opponent"][0] if by_screen["opponent"] else None
        selection = by_screen["selection"][-1] if by_screen["selection"] else None
        commands = "<br>".join("".join(_species(slot, uri_of) for slot in a["slots"]) for a in by_screen["command"])
        rows.append(
            f'<tr data-match="{match["match"]}">'
            f'<td class="when"><time datetime="{html.escape(match["seen_at"])}">'
            f'{html.escape(history.wall_clock(match["seen_at"]))}</time></td>'
            f'<td title="{html.escape(match["source"])}">{html.escape(_file_name(match["source"]))}'
            f'<br>at {history.clock(match["t"])}</td>'
            f"{_team_cell(opponent, uri_of)}{_team_cell(selection, uri_of)}"
            f'<td class="team">{commands or "<span class=none>not seen</span>"}</td></tr>')
    rows.append("</tbody></table>")
    return "\n".join(rows)


def _file_name(source: str) -> str:
    """A source as the table shows it: its last part (the whole in its title)."""
    return source.replace("\\", "/").rstrip("/").rpartition("/")[2] or source


def _chart(stats: list[dict], total: int, uri_of) -> str:
    """Horizontal bars, one per species, as long as its share of the
    matches with a team preview."""
    if not stats:
        return '<p id="chart">No opponent team is recorded yet.</p>'
    height = _CHART_ROW * len(stats) + 8
    width = _CHART_LABEL + _CHART_WIDTH + 90
    most = max(row["matches"] for row in stats)
    parts = [f'<svg id="chart" role="img" width="{width}" height="{height}" viewBox="0 0 {width} {height}">',
             "<title>Opponent species met most often</title>"]
    for number, row in enumerate(stats):
        top = 4 + number * _CHART_ROW
        label = html.escape(history.species_text(row["id"]))
        length = max(2.0, _CHART_WIDTH * row["matches"] / most)
        parts.append(f'<text x="{_CHART_LABEL - 40}" y="{top + 21}" text-anchor="end">{label}</text>')
        if (uri := uri_of(row["template"])) is not None:
            parts.append(f'<image href="{uri}" x="{_CHART_LABEL - 34}" y="{top + 2}" width="28" '
                         f'height="{_CHART_ROW - 6}" preserveAspectRatio="xMidYMid meet"/>')
        parts.append(f'<rect class="bar" x="{_CHART_LABEL}" y="{top + 4}" width="{length:.1f}" '
                     f'height="{_CHART_ROW - 10}" fill="{CHART_BAR_COLOUR}"/>')
        parts.append(f'<text x="{_CHART_LABEL + length + 6:.1f}" y="{top + 21}">{row["matches"]} '
                     f'({row["share"]:.0%})</text>')
    parts.append("</svg>")
    return "\n".join(parts)
