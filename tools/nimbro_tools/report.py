"""The HTML page of a match.

tools/match imports it: render_report / write_report make one
self-contained page of a run (tables, figures, the games to look at) from
the statistics of nimbro_tools.stats; the league's page (league_report)
uses its parts.

Run on its own it makes that page again from the JSON file of a run:

    tools/match_report.py match.json report.html

See docs/match.md.
"""

import argparse
import colorsys
import html
import io
import json
import math
import os
import re
import sys
import urllib.parse
import warnings

from collections import Counter, defaultdict

import numpy as np

from nimbro_tools import common, record, sprt, stats
from nimbro_tools.tables import WINRATE_COLUMNS, pct, real

import matplotlib

matplotlib.use("Agg")
import matplotlib.lines  # noqa: E402  (after the backend is chosen)
from matplotlib.figure import Figure  # noqa: E402


# ----------------------------------------------------------------- the page

def esc(value):
    """Text for HTML: escaped, control characters shown as U+FFFD."""
    text = "" if value is None else str(value)
    text = re.sub(r"[\x00-\x08\x0b-\x1f\x7f]", "\ufffd", text)
    return html.escape(text, quote=True)


def esc_name(value):
    """A bot's name, path or line-up for a table cell: escaped, with line
    breaks allowed after its commas and slashes."""
    return esc(value).replace(",", ",<wbr>").replace("/", "/<wbr>")


def _visible(text):
    return re.sub(r"[\x00-\x1f\x7f]", "\ufffd", str(text))


def cut(text, width):
    """text in at most width characters: a longer one keeps its start and,
    longer, its end (a path's file name, a command's last arguments) around
    an ellipsis."""
    text = str(text)
    if not width or len(text) <= width:
        return text
    head = (width - 1) * 2 // 5
    return text[:head] + "\u2026" + text[len(text) - (width - 1 - head):]


def plain(text, width=None):
    """Text for a figure: no mathtext (a '$' in a path is a dollar), no
    control characters, a long name cut in the middle (see cut)."""
    return cut(_visible(text), width).replace("$", r"\$")


def short_labels(names, width):
    """{name: its label in a figure}: each name cut to width characters as
    cut() does, but cut less where two labels would read the same, so that
    distinct names keep distinct labels (as far as their visible characters
    differ)."""
    names = list(dict.fromkeys(str(n) for n in names))
    widths = dict.fromkeys(names, width)
    while True:
        labels = {n: cut(_visible(n), widths[n]) for n in names}
        alike = defaultdict(list)
        for n, label in labels.items():
            alike[label].append(n)
        clashing = [n for group in alike.values() if len(group) > 1 for n in group if widths[n] < len(n)]
        if not clashing:
            return {n: label.replace("$", r"\$") for n, label in labels.items()}
        for n in clashing:
            widths[n] += 4


def href(path):
    """A relative or absolute file path as a URL: a ':' cannot start a
    scheme, and '#', '?', '%' and blanks stay part of the name."""
    return esc(urllib.parse.quote(str(path), safe="/"))


def _pair(x):
    """x as [lo, hi] of finite floats, or None."""
    if isinstance(x, (list, tuple)) and len(x) == 2 and None not in (real(x[0]), real(x[1])):
        return [float(x[0]), float(x[1])]
    return None


def _list(x):
    return x if isinstance(x, list) else []


def _text(x):
    return None if x is None else str(x)


def clean(doc):
    """The parts of a run's document the page shows, each of the type the
    page expects: what is missing or of another type is left out (a field)
    or dropped (a row, a game, a rating), so that an older or hand-edited
    file still gives a page."""
    games = []
    for g in _list(doc.get("games")):
        if not isinstance(g, dict):
            continue
        g = dict(g, lineup=_text(g.get("lineup")), ticks=real(g.get("ticks")),
                 seats=[s for s in _list(g.get("seats")) if isinstance(s, dict)],
                 lost_by=[str(x) for x in _list(g.get("lost_by"))])
        if not isinstance(g.get("winner_index"), int):
            g["winner_index"] = -1
        games.append(g)
    summary = doc.get("summary") if isinstance(doc.get("summary"), dict) else {}
    rows = []
    for r in _list(summary.get("rows")):
        if isinstance(r, dict):
            rows.append(dict(r, participant=_text(r.get("participant")), lineup=_text(r.get("lineup")),
                             win_rate=real(r.get("win_rate")), win_rate_interval=_pair(r.get("win_rate_interval")),
                             reasons=r.get("reasons") if isinstance(r.get("reasons"), dict) else {}))
    comparisons = [dict(c, difference=real(c.get("difference")), interval=_pair(c.get("interval")))
                   for c in _list(summary.get("comparisons")) if isinstance(c, dict)]
    ratings = {}
    if isinstance(doc.get("ratings"), dict):
        for name, r in doc["ratings"].items():
            if isinstance(r, dict) and real(r.get("rating")) is not None and _pair(r.get("interval")):
                ratings[str(name)] = {"rating": real(r["rating"]), "interval": _pair(r["interval"]),
                                      "games": r.get("games")}
    ahead = doc.get("pairwise") if isinstance(doc.get("pairwise"), dict) else {}
    names = list(dict.fromkeys(n for n in _list(ahead.get("participants")) if isinstance(n, str)))

    def counts(table):
        table = table if isinstance(table, dict) else {}
        out = {}
        for a in names:
            row = table.get(a) if isinstance(table.get(a), dict) else {}
            out[a] = {b: int(row[b]) if isinstance(row.get(b), int) and row[b] >= 0 else 0 for b in names}
        return out

    # Every line-up the page shows gets a number and a colour: those the run
    # names, then any that only its games or rows name (an edited file).
    lineups = list(dict.fromkeys([str(x) for x in _list(doc.get("lineups"))]
                                 + [g["lineup"] for g in games if g["lineup"] is not None]
                                 + [r["lineup"] for r in rows if r["lineup"] not in (None, "all")]))
    return dict(doc, games=games, lineups=lineups,
                summary={"rows": rows, "comparisons": comparisons}, ratings=ratings,
                pairwise={"participants": names, "ahead": counts(ahead.get("ahead")), "met": counts(ahead.get("met"))})


def seed_text(x):
    """A seed as the plain whole number it is (no digit grouping, no
    rounding through a float: seeds go up to 2^64-1)."""
    if isinstance(x, int) and not isinstance(x, bool):
        return str(x)
    if isinstance(x, float) and x.is_integer():
        return str(int(x))
    return "\u2013" if x is None else esc(x)


def num(x):
    x = real(x)
    if x is None:
        return "\u2013"
    return f"{x:,.1f}" if not x.is_integer() else f"{int(x):,}"


def wall(seconds):
    if seconds is None:
        return "\u2013"
    seconds = int(round(seconds))
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h} h {m:02d} min {s:02d} s" if h else f"{m} min {s:02d} s" if m else f"{s} s"


def points(x):
    return f"{x:+.0f}".replace("-", "\u2212")


PALETTE = ["#3a6ea5", "#d1603d", "#4d9a5a", "#8c62aa", "#c49a2c", "#2f9aa0", "#b04a78", "#8a5a2b", "#86a832",
           "#7f8fd9"]
ALL_COLOUR = "#222222"  # the rows of all line-ups together
MARKERS = ["o", "s", "D", "^", "v", "P", "X", "h", "<", ">"]


def lineup_colours(n):
    """n different colours: the ten of PALETTE, then hues a golden angle
    apart at three lightnesses, none of them grey."""
    out = PALETTE[:n]
    k = 0
    while len(out) < n:
        r, g, b = colorsys.hls_to_rgb((0.07 + 0.381966 * k) % 1.0, (0.42, 0.58, 0.30)[k % 3], 0.7)
        colour = "#{:02x}{:02x}{:02x}".format(*(round(255 * c) for c in (r, g, b)))
        if colour not in out:
            out.append(colour)
        k += 1
    return out


def lineup_key(lineups, labels=None):
    """{line-up: {"name": "L<n>", "colour", "marker", "label"}}, numbered from
    1 in the order given: the figures name a line-up by its number, the
    run's facts give each number its whole line-up; the label is the
    line-up by its participants' names (labels, from the run), else its
    text."""
    colours = lineup_colours(len(lineups))
    labels = labels or {}
    return {lu: {"name": f"L{i + 1}", "number": i + 1, "colour": colours[i], "marker": MARKERS[i % len(MARKERS)],
                 "label": labels.get(lu, lu)}
            for i, lu in enumerate(lineups)}


UNKNOWN = {"name": "?", "colour": "#9a9a9a", "marker": "o"}  # a game or row that names no line-up


def svg_of(fig, name):
    """The figure as inline SVG: no XML prologue, comments or metadata, and
    every id prefixed with the figure's name, so that several figures in
    one page neither clash nor change from run to run."""
    buf = io.StringIO()
    with matplotlib.rc_context({"svg.hashsalt": "match-report-" + name, "svg.fonttype": "path"}), \
            warnings.catch_warnings():
        warnings.simplefilter("ignore")  # glyphs a font lacks show as boxes; that is all
        fig.savefig(buf, format="svg", metadata={"Date": None, "Creator": None}, bbox_inches="tight")
    text = buf.getvalue()
    text = re.sub(r"<\?xml.*?\?>\s*|<!DOCTYPE.*?>\s*|<!--.*?-->\s*|<metadata>.*?</metadata>\s*", "",
                  text, flags=re.S)
    ids = set(re.findall(r'\sid="([^"]+)"', text))
    text = re.sub(r'(\sid="|href="#|url\(#)([^")]+)(?=[")])',
                  lambda m: m.group(1) + (f"{name}-{m.group(2)}" if m.group(2) in ids else m.group(2)), text)
    text = text.replace("<svg ", f'<svg id="{name}-svg" role="img" ', 1)
    return text


def new_figure(width, height):
    fig = Figure(figsize=(width, height), dpi=100)
    fig.patch.set_facecolor("white")
    return fig


def style_axes(ax):
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    ax.tick_params(labelsize=9)
    ax.grid(axis="x", color="#e2e2e2", linewidth=0.8)
    ax.set_axisbelow(True)


def winrate_figure(rows, key):
    """Every row's win rate and interval, labelled "participant · L<n>" (or
    "· all"), in its line-up's colour and marker, with a legend of the
    line-ups' numbers."""
    shown = [r for r in rows if r.get("win_rate") is not None and r.get("win_rate_interval")]
    if not shown:
        return None
    every = {"name": "all", "colour": ALL_COLOUR, "marker": "o"}
    marks = [every if r.get("lineup") == "all" else key.get(r.get("lineup"), UNKNOWN) for r in shown]
    who = short_labels([r.get("participant") for r in shown], 40)
    fig = new_figure(9.0, 0.9 + 0.34 * len(shown))
    ax = fig.add_subplot()
    style_axes(ax)
    for y, (r, m) in enumerate(zip(shown, marks)):
        lo, hi = r["win_rate_interval"]
        colour = m["colour"]
        ax.plot([100 * lo, 100 * hi], [y, y], color=colour, linewidth=2.4, solid_capstyle="butt")
        ax.plot([100 * lo, 100 * lo], [y - 0.18, y + 0.18], color=colour, linewidth=1.2)
        ax.plot([100 * hi, 100 * hi], [y - 0.18, y + 0.18], color=colour, linewidth=1.2)
        ax.plot([100 * r["win_rate"]], [y], m["marker"], color=colour, markersize=6.5, markeredgecolor="white")
    ax.set_yticks(range(len(shown)), [f"{who[str(r.get('participant'))]}  \u00b7  {m['name']}"
                                      for r, m in zip(shown, marks)])
    ax.set_ylim(len(shown) - 0.5, -0.5)
    ax.set_xlim(0, 100)
    ax.set_xlabel("win rate, % (point and 95 % Wilson interval)", fontsize=9)
    used = list({m["name"]: m for m in marks}.values())
    used.sort(key=lambda m: (m is every, m is UNKNOWN, m.get("number", 0)))
    handles = [matplotlib.lines.Line2D([], [], color=m["colour"], marker=m["marker"], markersize=6.5,
                                       markeredgecolor="white", linewidth=2.4,
                                       label={"all": "all line-ups", "?": "line-up unknown"}.get(m["name"], m["name"]))
               for m in used]
    ax.legend(handles=handles, title="line-up", title_fontsize=8, fontsize=8, frameon=False,
              loc="upper left", bbox_to_anchor=(1.01, 1.0), ncol=1 + (len(handles) - 1) // 30)
    return fig


def ratings_figure(ratings, anchor=None):
    ranked = sorted(ratings.items(), key=lambda kv: -kv[1]["rating"])
    fig = new_figure(9.0, 0.9 + 0.36 * len(ranked))
    ax = fig.add_subplot()
    style_axes(ax)
    ax.axvline(0, color="#9a9a9a", linewidth=0.8)
    for y, (name, r) in enumerate(ranked):
        lo, hi = r["interval"]
        colour = PALETTE[0] if name not in common.BUILTIN_KINDS else "#7a7a7a"
        ax.plot([lo, hi], [y, y], color=colour, linewidth=2.4, solid_capstyle="butt")
        ax.plot([r["rating"]], [y], "D", color=colour, markersize=6, markeredgecolor="white")
    labels = short_labels([n for n, _ in ranked], 44)
    ax.set_yticks(range(len(ranked)), [labels[n] for n, _ in ranked])
    ax.set_ylim(len(ranked) - 0.5, -0.5)
    zero = f"{plain(anchor, 24)} at 0" if anchor else "mean 0"
    ax.set_xlabel(f"rating, points (400 points = 10 times as strong; {zero}; 95 % interval)", fontsize=9)
    return fig


def pairwise_figure(names, ahead, met):
    n = len(names)
    share = np.full((n, n), np.nan)
    for i, a in enumerate(names):
        for j, b in enumerate(names):
            m = met.get(a, {}).get(b, 0)
            if a != b and m:
                share[i, j] = ahead.get(a, {}).get(b, 0) / m
    size = 1.2 + 0.75 * n
    fig = new_figure(size + 2.6, size)
    ax = fig.add_subplot()
    cmap = matplotlib.colormaps["RdBu"].copy()
    cmap.set_bad("#f0f0f0")
    # Quads rather than an image, so that the cells are vectors as the rest.
    image = ax.pcolormesh(np.arange(n + 1) - 0.5, np.arange(n + 1) - 0.5, np.ma.masked_invalid(share),
                          cmap=cmap, vmin=0.0, vmax=1.0, edgecolors="white", linewidth=1.5)
    ax.set_xlim(-0.5, n - 0.5)
    ax.set_ylim(n - 0.5, -0.5)
    ax.set_aspect("equal")
    for i, a in enumerate(names):
        for j, b in enumerate(names):
            m = met.get(a, {}).get(b, 0)
            if a == b or not m:
                text, colour = "\u2013", "#8a8a8a"
            else:
                text = f"{ahead.get(a, {}).get(b, 0)}/{m}"
                colour = "white" if abs(share[i, j] - 0.5) > 0.3 else "#1a1a1a"
            ax.text(j, i, text, ha="center", va="center", fontsize=9, color=colour)
    short = short_labels(names, 26)
    labels = [short[x] for x in names]
    ax.set_xticks(range(n), labels, rotation=30, ha="right")
    ax.set_yticks(range(n), labels)
    ax.tick_params(labelsize=9, length=0)
    for side in ax.spines.values():
        side.set_visible(False)
    ax.set_xlabel("finished behind (column)", fontsize=9)
    ax.set_ylabel("finished ahead (row)", fontsize=9)
    bar = fig.colorbar(image, ax=ax, fraction=0.05, pad=0.03)
    bar.solids.set_rasterized(False)  # vectors too, not an embedded picture
    bar.solids.set_edgecolor("face")  # no hairlines between its bands
    bar.set_label("share of meetings the row finished ahead", fontsize=9)
    bar.ax.tick_params(labelsize=8)
    return fig


def lengths_figure(games, lineups, key):
    by_lineup = defaultdict(list)
    for g in games:
        if g.get("outcome") != "failed" and isinstance(g.get("ticks"), (int, float)):
            by_lineup[g.get("lineup")].append(g["ticks"])
    if not by_lineup:
        return None
    order = [lu for lu in lineups if lu in by_lineup] + [lu for lu in by_lineup if lu not in lineups]
    every = np.concatenate([by_lineup[lu] for lu in order]).astype(float)
    if every.max() - every.min() < 1.0:
        # Every game as long (often all at the tick limit): one bar, of a
        # width one can see.
        half = max(25.0, 0.01 * every.max())
        edges = np.array([every.min() - half, every.min() + half])
        limits = (every.min() - 12 * half, every.min() + 12 * half)
    else:
        edges = np.histogram_bin_edges(every, bins="auto")
        if len(edges) > 31:
            edges = np.linspace(every.min(), every.max(), 31)
        limits = None
    fig = new_figure(9.0, 3.4)
    ax = fig.add_subplot()
    style_axes(ax)
    ax.grid(axis="y", color="#e2e2e2", linewidth=0.8)
    ax.grid(axis="x", visible=False)
    ax.hist([by_lineup[lu] for lu in order], bins=edges, stacked=True, edgecolor="white", linewidth=0.6,
            color=[key.get(lu, UNKNOWN)["colour"] for lu in order],
            label=[f"{key[lu]['name']}  {plain(key[lu]['label'], 48)}" if lu in key else "line-up unknown"
                   for lu in order])
    if limits:
        ax.set_xlim(*limits)
    ax.ticklabel_format(axis="x", style="plain", useOffset=False)
    ax.set_xlabel("game length, ticks", fontsize=9)
    ax.set_ylabel("games", fontsize=9)
    ax.yaxis.get_major_locator().set_params(integer=True)
    ax.legend(fontsize=8, frameon=False, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    return fig


CSS = """
:root { color-scheme: light; }
body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; color: #1d232b;
       background: #f6f7f9; margin: 0; }
main { max-width: 1280px; margin: 0 auto; padding: 24px 28px 48px; }
h1 { font-size: 26px; margin: 8px 0 4px; }
h2 { font-size: 19px; margin: 34px 0 10px; padding-bottom: 4px; border-bottom: 1px solid #d8dce2; }
section { background: #fff; border: 1px solid #e1e4e8; border-radius: 8px; padding: 6px 20px 18px;
          margin: 18px 0; }
.sub { color: #5b6470; margin: 0 0 8px; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 4px 18px; margin: 10px 0; }
dl.facts dt { color: #5b6470; }
dl.facts dd { margin: 0; }
.warning { background: #fff4e0; border-left: 4px solid #e29a1f; padding: 8px 12px; margin: 10px 0; }
.note { color: #5b6470; font-style: italic; margin: 10px 0; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; margin: 10px 0; font-size: 14px; }
th, td { padding: 4px 8px; text-align: left; vertical-align: top; border-bottom: 1px solid #eceef1; }
th { background: #f0f2f5; font-weight: 600; vertical-align: bottom; }
tbody tr:nth-child(even) td { background: #fafbfc; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.num { white-space: nowrap; }
td.name { overflow-wrap: anywhere; min-width: 7em; }
tr.all td { font-weight: 600; }
tr.loss td, tbody tr.loss:nth-child(even) td { background: #fde8e4; }
tr.failed td, tbody tr.failed:nth-child(even) td { background: #f1f1f1; color: #5b6470; }
.crowded { color: #a15c00; font-weight: 600; }
details.player { margin: 6px 0; }
details.player summary { cursor: pointer; padding: 3px 0; }
details.player summary .who { font-weight: 600; }
code { font: 12.5px/1.4 ui-monospace, "DejaVu Sans Mono", monospace; background: #f3f4f6;
       padding: 2px 4px; border-radius: 3px; overflow-wrap: anywhere; display: inline-block; max-width: 48em; }
figure { margin: 12px 0; }
figure svg { max-width: 100%; height: auto; display: block; }
figcaption { color: #5b6470; font-size: 13px; }
a { color: #2a5d9f; }
.swatch { display: inline-block; width: 11px; height: 11px; border-radius: 2px; margin-right: 4px;
          vertical-align: -1px; }
.lineup-mark { white-space: nowrap; font-weight: 600; }
table.key { margin: 0; font-size: inherit; }
table.key td { padding: 0 10px 2px 0; border: 0; background: none !important; }
"""


def table_html(head, body, classes=None, row_classes=None):
    """head: column titles; body: rows of already escaped cells; classes:
    a class per column ("num" right-aligns)."""
    classes = classes or [""] * len(head)
    out = ["<div class=\"scroll\"><table><thead><tr>"]
    out += [f"<th class=\"{c}\">{h}</th>" for h, c in zip(head, classes)]
    out.append("</tr></thead><tbody>")
    for k, row in enumerate(body):
        rc = f" class=\"{row_classes[k]}\"" if row_classes and row_classes[k] else ""
        out.append(f"<tr{rc}>" + "".join(f"<td class=\"{c}\">{cell}</td>" for cell, c in zip(row, classes))
                   + "</tr>")
    out.append("</tbody></table></div>")
    return "".join(out)


def figure_html(fig, name, caption):
    return f"<figure id=\"{name}\">{svg_of(fig, name)}<figcaption>{caption}</figcaption></figure>"


def note(text):
    return f"<p class=\"note\">{text}</p>"


def _hosts_text(doc):
    hosts = doc.get("hosts")
    if isinstance(hosts, list) and hosts:
        parts = []
        for h in hosts:
            if isinstance(h, dict):
                slots = f" ({h['slots']} at once)" if h.get("slots") else ""
                parts.append(esc(h.get("login")) + esc(slots))
            else:
                parts.append(esc(h))
        return ", ".join(parts)
    if isinstance(hosts, str) and hosts:
        return "the hosts in " + esc(hosts)
    jobs, cores = doc.get("jobs"), doc.get("host_cores")
    text = "this machine"
    if jobs:
        text += f", {esc(jobs)} games at once"
    if cores:
        text += f" on {esc(cores)} cores"
    return text


def lineup_mark(lu, key):
    """The line-up's number in its colour, as the figures name it."""
    m = key.get(lu)
    if lu == "all" or m is None:
        return ""
    return (f"<span class=\"lineup-mark\"><span class=\"swatch\" style=\"background:{m['colour']}\"></span>"
            f"{m['name']}</span> ")


def lineup_cell(lu, key):
    """A line-up in a table: its number in its colour, and its participants."""
    return lineup_mark(lu, key) + esc_name(key[lu]["label"] if lu in key else lu)


def lineup_table(key):
    """Each line-up's number, colour and whole line-up: the legend of the
    figures, which name line-ups by number."""
    rows = "".join(f"<tr><td>{lineup_mark(lu, key)}</td><td class=\"name\"><code>{esc(lu)}</code></td></tr>"
                   for lu in key)
    # Where a line-up names its participants otherwise than its text, by the names too.
    if any(m["label"] != lu for lu, m in key.items()):
        rows = "".join(f"<tr><td>{lineup_mark(lu, key)}</td><td class=\"name\">{esc_name(m['label'])}</td>"
                       f"<td class=\"name\"><code>{esc(lu)}</code></td></tr>" for lu, m in key.items())
    return f"<table id=\"lineups\" class=\"key\"><tbody>{rows}</tbody></table>"


def summary_section(doc, games, key):
    played = sum(g.get("outcome") != "failed" for g in games)
    failed = len(games) - played
    seeds = doc.get("seeds")
    seeds_text = (f"{seed_text(seeds[0])}..{seed_text(seeds[1])}" if isinstance(seeds, list) and len(seeds) == 2
                  else esc(seeds))
    facts = [("line-ups", lineup_table(key) if key else "\u2013"),
             ("seeds", seeds_text or "\u2013"),
             ("games", f"{played} played, {failed} failed" if games else "none")]
    facts += versions_facts(doc)
    resumed = doc.get("resumed_from")
    if resumed:
        facts.append(("resumed", f"from <code>{esc(resumed)}</code>: the games that run had played are counted "
                                 "here with the ones played since"))
    bots = doc.get("bots")
    if isinstance(bots, dict) and len(bots) > 1:
        facts.append(("bots", "<br>".join(f"{esc(k)}: <code>{esc(v)}</code>" for k, v in bots.items())))
    clients = doc.get("clients")
    if isinstance(clients, dict) and clients:
        facts.append(("client bots", "<br>".join(f"{esc_name(k)}: <code>{esc(v)}</code>"
                                                 for k, v in clients.items())))
    facts.append(("wall time", esc(wall(real(doc.get("wall_seconds"))))
                   + (", this run and the runs it resumed together" if resumed else "")))
    facts.append(("ran on", _hosts_text(doc)))
    per_host = Counter(str(g["host"]) for g in games if g.get("host"))
    if len(per_host) > 1 or (per_host and doc.get("hosts")):
        facts.append(("games per host", ", ".join(f"{esc(h)}: {n}" for h, n in per_host.most_common())))
    if doc.get("arena_args"):
        args = doc["arena_args"]
        facts.append(("arena options", f"<code>{esc(' '.join(map(str, args)) if isinstance(args, list) else args)}</code>"))
    out = ["<section id=\"run\"><h2>The run</h2><dl class=\"facts\">"]
    out += [f"<dt>{k}</dt><dd>{v}</dd>" for k, v in facts]
    out.append("</dl>")
    if doc.get("interrupted"):
        out.append(f"<p class=\"warning\">The run was interrupted: the tables count the {len(games)} games "
                   f"that had ended.</p>")
    if doc.get("load_warning"):
        out.append(f"<p class=\"warning\">{esc(doc['load_warning'])}</p>")
    played = [g for g in games if g.get("outcome") != "failed"]
    crowded = sum(1 for g in played if common.crowded(g))
    if crowded:
        left_out = ("They are left out of the win rates, the ratings and who finished ahead of whom "
                    "(--exclude-crowded); the game lengths and the lists of games show them."
                    if doc.get("crowded_left_out") is True else
                    "tools/match --exclude-crowded leaves them out of the statistics.")
        out.append(f"<p class=\"warning\" id=\"crowded\">{crowded} of {len(played)} games were crowded: more "
                   f"client processes ran on their host at once than it has cores, so their bots had less "
                   f"time to plan. {left_out}</p>")
    out.append("</section>")
    return "".join(out)


def llr_figure(history, lower, upper):
    """The sequential test's LLR after each observation, with both bounds."""
    fig = new_figure(9.0, 3.0)
    ax = fig.add_subplot()
    style_axes(ax)
    x = list(range(1, len(history) + 1))
    ax.axhline(upper, color=PALETTE[2], linewidth=1.2, linestyle="--", label=f"accept H1 ({upper:+.2f})")
    ax.axhline(lower, color=PALETTE[1], linewidth=1.2, linestyle="--", label=f"accept H0 ({lower:+.2f})")
    ax.axhline(0, color="#9a9a9a", linewidth=0.8)
    ax.plot(x, history, color=PALETTE[0], linewidth=1.6, marker="o" if len(history) <= 40 else None, markersize=3)
    ax.set_xlim(0.5, max(1, len(history)) + 0.5)
    ax.set_xlabel("observations (seeds)", fontsize=9)
    ax.set_ylabel("LLR", fontsize=9)
    ax.legend(fontsize=8, frameon=False, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    return fig


def sprt_section(result):
    """The sequential test's decision, when the run made one (--sprt); an
    edited or older file without its fields gives no section."""
    if not isinstance(result, dict) or not isinstance(result.get("settings"), dict):
        return ""
    s, c, b = result["settings"], result.get("counts"), _pair(result.get("bounds"))
    llr = real(result.get("llr"))
    if b is None or llr is None or not isinstance(c, dict):
        return ""
    a_name, b_name = esc_name(result.get("a")), esc_name(result.get("b"))
    facts = [("question", f"{a_name} against {b_name}: H0 {esc(s.get('elo0'))} Elo, H1 {esc(s.get('elo1'))} Elo "
                          f"(alpha {esc(s.get('alpha'))}, beta {esc(s.get('beta'))})"),
             ("decision", f"<strong>{esc(result.get('verdict'))}</strong>"),
             ("LLR", f"{llr:+.2f} within the bounds [{b[0]:+.2f}, {b[1]:+.2f}]"),
             ("counted", f"{esc(result.get('observations'))} observations of {esc(result.get('games'))} games: "
                         f"{a_name} ahead {esc(c.get('a_ahead'))}, neither {esc(c.get('neither'))}, "
                         f"{b_name} ahead {esc(c.get('b_ahead'))}")]
    left = [f"{esc(result[k])} {words}" for k, words in
            (("skipped_failed", "observation(s) skipped for a failed game"),
             ("beyond", sprt.beyond_words(result))) if result.get(k)]
    if _list(result.get("cancelled")):
        left.append(f"{len(result['cancelled'])} game(s) in flight cancelled")
    if left:
        facts.append(("not counted", "; ".join(left)))
    if isinstance(result.get("counting"), str):
        facts.insert(1, ("counting", esc(result["counting"])))
    if result.get("scale") == "paired":
        facts.insert(1, ("scale", f"paired Elo: {a_name}'s place in its games against {b_name}'s in the same "
                                  f"seeds, line-ups and seats, not the ratings' scale"))
    d = result.get("rating_difference")
    if isinstance(d, dict) and real(d.get("difference")) is not None and _pair(d.get("interval")):
        lo, hi = _pair(d["interval"])
        facts.append(("ratings", f"{a_name} {real(d['difference']):+.0f} [{lo:+.0f}, {hi:+.0f}] against {b_name} "
                                 f"(the rating fit's difference and its 95 % interval)"))
    for key in ("meaning", "warning"):
        if isinstance(result.get(key), str):
            facts.append((key, f"<strong>{esc(result[key])}</strong>" if key == "warning" else esc(result[key])))
    out = ["<section id=\"sprt\"><h2>Sequential test</h2><dl class=\"facts\">"]
    out += [f"<dt>{k}</dt><dd>{v}</dd>" for k, v in facts]
    out.append("</dl>")
    history = result.get("llr_history")
    if isinstance(history, list) and history and all(real(x) is not None for x in history):
        out.append(figure_html(llr_figure([real(x) for x in history], b[0], b[1]), "sprt-llr",
                               "The LLR after each seed counted, and the bounds at which the test decides."))
    out.append("</section>")
    return "".join(out)


def _page_rate(r, field, _key):
    iv = r.get(field + "_interval")
    return [pct(r.get(field)), f"{pct(iv[0])} \u2013 {pct(iv[1])}" if iv else "\u2013"]


# The page's cells of each kind of the win-rate table's columns
# (tables.WINRATE_COLUMNS): (row, field, line-up key) -> its cells, and
# their class.
PAGE_CELLS = {
    "name": lambda r, field, _key: [esc_name(r.get(field))],
    "lineup": lambda r, field, key: [lineup_cell(r.get(field), key)],
    "count": lambda r, field, _key: [num(r.get(field))],
    "rate": _page_rate,
    "number": lambda r, field, _key: [num(r.get(field))],
    "share": lambda r, field, _key: [pct(r.get(field))],
    "reasons": lambda r, field, _key: [esc(", ".join(f"{k} {v}" for k, v in (r.get(field) or {}).items()))
                                        or "\u2013"],
}
PAGE_CLASSES = {"name": "name", "lineup": "name", "count": "num", "rate": "num", "number": "num", "share": "num",
                "reasons": ""}


def winrate_section(summary, key):
    rows = summary.get("rows") or []
    out = ["<section id=\"win-rates\"><h2>Win rates</h2>",
           "<p class=\"sub\">Every seat a participant held is one of its games; a draw is a game "
           "without a winner.</p>"]
    if not rows:
        out.append(note("No games were played, so there is no win rate."))
        out.append("</section>")
        return "".join(out)
    fig = winrate_figure(rows, key)
    if fig is not None:
        out.append(figure_html(fig, "fig-win-rates", "Win rate per participant and line-up, with its 95 % "
                                                     "interval; line-ups by number, as listed under The run; "
                                                     "black: all line-ups together."))
    else:
        out.append(note("No participant has a played game yet, so there is no figure."))
    shown = [c for c in WINRATE_COLUMNS if c.page]
    head = [h for c in shown for h in c.page]
    classes = [PAGE_CLASSES[c.kind] for c in shown for _ in c.page]
    body = [[cell for c in shown for cell in PAGE_CELLS[c.kind](r, c.field, key)] for r in rows]
    kinds = ["all" if r.get("lineup") == "all" else "" for r in rows]
    out.append(table_html(head, body, classes, kinds))
    comparisons = [c for c in summary.get("comparisons") or [] if isinstance(c, dict)]
    if comparisons:
        out.append("<h3>A \u2212 B, win rate</h3>")
        body = []
        for c in comparisons:
            iv, d = c.get("interval"), c.get("difference")
            body.append([lineup_cell(c.get("lineup"), key),
                         "\u2013" if d is None else f"{100 * d:+.1f} points".replace("-", "\u2212"),
                         "\u2013" if not iv else f"{100 * iv[0]:+.1f} \u2013 {100 * iv[1]:+.1f}".replace("-", "\u2212"),
                         esc(c.get("verdict"))])
        out.append(table_html(["line-up", "difference", "95 % interval", "verdict"], body,
                              ["name", "num", "num", ""]))
    out.append("</section>")
    return "".join(out)


def ratings_section(ratings, anchor=None, difference=None, error=None):
    ratings = {k: v for k, v in (ratings or {}).items() if isinstance(v, dict) and "rating" in v}
    anchor = anchor if isinstance(anchor, str) and anchor in ratings else None
    zero = f"{esc_name(anchor)} is at 0, so that runs with other line-ups compare" if anchor else "The mean rating is 0"
    out = ["<section id=\"ratings\"><h2>Ratings</h2>",
           "<p class=\"sub\">A Plackett-Luce model of every game's finishing order: 400 points are 10 times "
           "the strength, so a participant 400 points above another finishes ahead of it in 10 of 11 "
           f"meetings. {zero}; the intervals are 95 %.</p>"]
    if isinstance(error, str) and not ratings:
        out.append(note(f"The ratings could not be fitted: {esc(error)}."))
        out.append("</section>")
        return "".join(out)
    if len(ratings) < 2:
        out.append(note("A rating compares participants: it needs games of at least two."
                        if ratings else "No games were played, so there are no ratings."))
        out.append("</section>")
        return "".join(out)
    out.append(figure_html(ratings_figure(ratings, anchor), "fig-ratings",
                           "Rating with its 95 % interval; grey: the arena's built-in bots."))
    ranked = sorted(ratings.items(), key=lambda kv: -kv[1]["rating"])
    body = [[esc_name(n), points(r["rating"]), "anchor" if n == anchor else
             f"{points(r['interval'][0])} \u2013 {points(r['interval'][1])}", num(r.get("games"))] for n, r in ranked]
    out.append(table_html(["participant", "rating", "95 % interval", "games"], body, ["name", "num", "num", "num"]))
    out.append(difference_html(difference))
    out.append("</section>")
    return "".join(out)


def difference_html(difference):
    """The line of two compared participants' rating difference, or ''."""
    if not isinstance(difference, dict) or real(difference.get("difference")) is None \
            or _pair(difference.get("interval")) is None:
        return ""
    lo, hi = _pair(difference["interval"])
    return (f"<p class=\"difference\"><b>{esc_name(difference.get('a'))} \u2212 {esc_name(difference.get('b'))}"
            f"</b>: {points(difference['difference'])} rating points, 95 % interval {points(lo)} \u2013 "
            f"{points(hi)}</p>")


def versions_facts(doc):
    """The facts of when, from which commit and with which versions a run
    played, for the page's list of facts."""
    facts = []
    started, finished = _text(doc.get("started")), _text(doc.get("finished"))
    if started or finished:
        facts.append(("date", esc(started or "?") + (f" to {esc(finished)}" if finished else "")))
    facts.append(("commit", f"<code>{esc(doc.get('commit'))}</code>" if doc.get("commit") else "unknown"))
    versions = doc.get("versions")
    if isinstance(versions, dict) and versions:
        lines = []
        for name, v in versions.items():
            if not isinstance(v, dict):
                continue
            files = v.get("files") if isinstance(v.get("files"), dict) else {}
            hashes = ", ".join(f"{esc(os.path.basename(str(f)))} {esc(str(h)[:12])}" for f, h in files.items())
            lines.append(f"{esc_name(name)}: <code>{esc(common.version_label(v))}</code>"
                         + (f" ({hashes})" if hashes else ""))
        facts.append(("versions", "<br>".join(lines)))
    return facts


def pairwise_section(ahead, ratings):
    out = ["<section id=\"pairwise\"><h2>Who finished ahead of whom</h2>"]
    names = list((ahead or {}).get("participants") or [])
    met = (ahead or {}).get("met") or {}
    count = (ahead or {}).get("ahead") or {}
    if len(names) < 2 or not any(met.get(a, {}).get(b) for a in names for b in names if a != b):
        out.append(note("No two different participants met in a game, so there is nothing to compare."))
        out.append("</section>")
        return "".join(out)
    if ratings:
        names.sort(key=lambda n: -(ratings.get(n) or {}).get("rating", -math.inf))
    out.append(figure_html(pairwise_figure(names, count, met), "fig-pairwise",
                           "Each cell: in how many of the games the two met the row finished ahead of the "
                           "column (a tie is neither); the colour is that share. A participant with two "
                           "copies in a game is placed by its better one."))
    out.append("</section>")
    return "".join(out)


def lengths_section(games, lineups, key):
    out = ["<section id=\"lengths\"><h2>Game lengths</h2>"]
    fig = lengths_figure(games, lineups, key)
    if fig is None:
        out.append(note("No game was played to its end, so there are no lengths to show."))
    else:
        out.append(figure_html(fig, "fig-lengths", "Ticks per played game, stacked by line-up."))
    out.append("</section>")
    return "".join(out)


def _winner_text(g):
    seats = g.get("seats") or []
    w = g.get("winner_index")
    if isinstance(w, int) and 0 <= w < len(seats) and isinstance(seats[w], dict):
        who = seats[w].get("participant") or seats[w].get("name")
        return esc_name(who)
    if g.get("winner"):
        return esc(g["winner"])
    return "nobody"


def games_section(games, two_bots, key):
    listed = [g for g in games if g.get("outcome") == "failed" or g.get("lost_by") or g.get("abnormal")]
    out = ["<section id=\"games\"><h2>Games to look at</h2>",
           "<p class=\"sub\">Every game no client bot won, that ended abnormally or failed, with the "
           "command that plays it again.</p>"]
    if not listed:
        out.append(note("None: client bots won every game, and every game ended normally."
                        if games else "No games."))
        out.append("</section>")
        return "".join(out)
    body = []
    for g in listed:
        failed = g.get("outcome") == "failed"
        remark = esc(g.get("error") or "failed") if failed else esc(g.get("abnormal") or "")
        lineup = lineup_cell(g.get("lineup"), key)
        if two_bots and g.get("bot_label"):
            lineup = f"{esc(g['bot_label'])} vs {lineup}"
        replay = g.get("replay")
        link = f"<a href=\"{href(replay)}\">replay</a>" if replay else "\u2013"
        body.append([seed_text(g.get("seed")), lineup, "\u2013" if failed else _winner_text(g),
                     esc(g.get("reason") or ("failed" if failed else "")), num(g.get("ticks")),
                     esc_name(", ".join(map(str, g.get("lost_by") or []))) or "\u2013", remark or "\u2013",
                     f"<code>{esc(g.get('command'))}</code>" if g.get("command") else "\u2013", link])
    out.append(table_html(["seed", "line-up", "winner", "reason", "ticks", "lost by", "remark",
                           "replay command", "page"], body,
                          ["num", "name", "name", "", "num", "name", "", "", ""]))
    out.append("</section>")
    return "".join(out)


def _place(order, seat):
    """A seat's place in a game's finishing order ("2 of 3", "1= of 3" for a
    tie), or None when the order does not hold it."""
    before = 0
    for group in order:
        if not isinstance(group, list):
            return None
        if seat in group:
            tie = "=" if len(group) > 1 else ""
            total = sum(len(grp) for grp in order if isinstance(grp, list))
            return f"{before + 1}{tie} of {total}"
        before += len(group)
    return None


def load_text(g):
    """The load a game saw: the most client processes (of all games) on its
    host at once against its cores, marked when crowded."""
    clients, games_, cores = (g.get(k) for k in ("clients_at_once", "games_at_once", "host_cores"))
    shown = [f"{esc(clients)} clients" if real(clients) is not None else None,
             f"{esc(games_)} games" if real(games_) is not None else None]
    text = ", ".join(x for x in shown if x)
    if text and real(cores) is not None:
        text += f" on {esc(cores)} cores"
    if common.crowded(g):
        text = "<span class=\"crowded\">crowded</span> " + text
    return text or "\u2013"


def client_participants(doc, games):
    """The client bots of the run in their order: those the run names, then
    any other that held a client's seat."""
    named = list(doc.get("clients") or {}) if isinstance(doc.get("clients"), dict) else []
    seated = [str(s.get("participant")) for g in games for s in g["seats"]
              if s.get("kind") == "client" and s.get("participant") is not None]
    return list(dict.fromkeys([str(n) for n in named] + seated))


def participants_section(doc, games, key):
    """Per client participant, every game it played (a row per seat it
    held) with its place, outcome and kept replay; losses marked."""
    out = ["<section id=\"participants\"><h2>Games per participant</h2>",
           "<p class=\"sub\">Each client bot's games, a row per seat it held, by seed: its place in the "
           "finishing order and the outcome (lost: another storm won; draw: nobody won). Losses are "
           "marked red; a crowded game (more client processes on its host than cores) is marked "
           "<span class=\"crowded\">crowded</span>. Open a participant to see its games.</p>"]
    names = client_participants(doc, games)
    if not names:
        out.append(note("No client bot played in this run."))
        out.append("</section>")
        return "".join(out)
    for k, name in enumerate(names):
        body, kinds = [], []
        counts = Counter()
        replays = 0
        for g in games:
            if g.get("outcome") == "failed":
                planned = [str(p) for p in _list(g.get("participants"))]
                if name in planned:
                    seats = [(None, None)] * planned.count(name)
                else:
                    continue
            else:
                seats = [(i, s) for i, s in enumerate(g["seats"]) if str(s.get("participant")) == name]
            for i, s in seats:
                if i is None:
                    outcome, place = "failed", "\u2013"
                else:
                    w = g.get("winner_index")
                    outcome = "won" if w == i else "draw" if not isinstance(w, int) or w < 0 else "lost"
                    place = esc(_place(_list(g.get("order")), i) or "\u2013")
                counts[outcome] += 1
                replay = g.get("replay")
                replays += bool(replay)
                link = f"<a href=\"{href(replay)}\">replay</a>" if replay else "\u2013"
                crowded = load_text(g)
                body.append([seed_text(g.get("seed")), lineup_cell(g.get("lineup"), key),
                             "\u2013" if i is None else str(i), place, outcome, num(g.get("ticks")), crowded, link])
                kinds.append({"lost": "loss", "failed": "failed"}.get(outcome, ""))
        if not body:
            continue
        tally = ", ".join(f"{counts[o]} {o}" for o in ("won", "lost", "draw", "failed") if counts[o])
        out.append(f"<details class=\"player\" id=\"player-{k + 1}\"><summary><span class=\"who\">"
                   f"{esc_name(name)}</span>: {len(body)} games, {tally}; {replays} replays kept</summary>")
        out.append(table_html(["seed", "line-up", "seat", "place", "outcome", "ticks", "load", "page"], body,
                              ["num", "name", "num", "num", "", "num", "", ""], kinds))
        out.append("</details>")
    out.append("</section>")
    return "".join(out)


def render_report(doc):
    """The page of a run (tools/match's JSON document) as one HTML string:
    nothing on it is loaded from elsewhere, and it opens from a file."""
    if not isinstance(doc, dict):
        raise ValueError(f"the report needs the run's JSON object, got {type(doc).__name__}")
    doc = clean(doc)
    games = doc["games"]
    lineups = doc["lineups"]
    labels = doc.get("lineup_names") if isinstance(doc.get("lineup_names"), dict) else {}
    key = lineup_key(lineups, {str(k): str(v) for k, v in labels.items() if isinstance(v, str)})
    title = ("Match: " + "; ".join(map(str, lineups)) if 0 < len(lineups) <= 2
             else f"Match: {len(lineups)} line-ups" if lineups else "Match")
    summary = doc.get("summary") or {}
    parts = [
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">",
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'; img-src data:\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        f"<title>{esc(title)}</title><style>{CSS}</style></head><body><main>",
        f"<h1>{esc(title)}</h1>",
        summary_section(doc, games, key),
        sprt_section(doc.get("sprt")),
        winrate_section(summary, key),
        ratings_section(doc.get("ratings"), doc.get("ratings_anchor"), doc.get("rating_difference"),
                        doc.get("ratings_error")),
        pairwise_section(doc.get("pairwise"), doc.get("ratings") or {}),
        lengths_section(games, lineups, key),
        participants_section(doc, games, key),
        games_section(games, len({g.get("bot_label") for g in games} - {None}) > 1
                      or len(doc.get("bots") or {}) > 1, key),
        "</main></body></html>\n",
    ]
    return "".join(parts)


def write_report(doc, path):
    """Writes the page to path whole or not at all (common.write_whole: a
    new file beside it renamed over it, a link followed, a device written
    directly), so that a reader never sees half a page. Raises OSError
    naming path when it cannot be written (the page's file is then left as
    it was)."""
    common.write_whole(path, render_report(doc).encode("utf-8"))


# ------------------------------------------------------------ from a file

def complete(doc):
    """A run's document with what an older file lacks filled in: each played
    game's finishing order, the ratings and the pairwise counts."""
    doc = dict(doc)
    games = []
    for g in doc.get("games") or []:
        if isinstance(g, dict) and g.get("outcome") != "failed" and g.get("seats") and g.get("order") is None:
            w = g.get("winner_index")
            g = dict(g, order=record.finishing_order(g["seats"], w))
        games.append(g)
    doc["games"] = games
    ranks = [[[g["seats"][i]["participant"] for i in group] for group in g["order"]]
             for g in games if isinstance(g, dict) and g.get("outcome") != "failed" and g.get("order")]
    if "ratings" not in doc:
        try:
            doc["ratings"] = stats.fit_ratings(ranks)
        except stats.FitError as e:
            doc["ratings"], doc["ratings_error"] = {}, str(e)
    if "pairwise" not in doc:
        doc["pairwise"] = stats.pairwise(ranks)
    return doc


def main(argv):
    p = argparse.ArgumentParser(
        prog="match_report.py",
        description="Make the HTML page of a match again from the JSON file tools/match --json wrote "
                    "(ratings and pairwise counts are computed when the file has none).")
    p.add_argument("json", metavar="RUN.json", help="the file of tools/match --json")
    p.add_argument("page", metavar="PAGE.html", help="the page to write")
    args = p.parse_args(argv)
    if common.same_file(args.json, args.page):
        print(f"match_report: the page would overwrite the run's file {args.json}; name another page",
              file=sys.stderr)
        return 2
    try:
        doc = record.read_run_json(args.json)
    except common.InputError as e:
        print(f"match_report: cannot read {args.json}: {e}", file=sys.stderr)
        return 1
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        print(f"match_report: {args.json} is not JSON: {e}", file=sys.stderr)
        return 1
    try:
        if not isinstance(doc, dict):
            raise ValueError("the file does not hold a JSON object")
        # The file names kept replays by absolute paths; the page links them
        # relative to itself, so that the folder can move as a whole.
        here = os.path.dirname(os.path.abspath(args.page))
        doc["games"] = [dict(g, replay=os.path.relpath(g["replay"], here))
                        if isinstance(g, dict) and isinstance(g.get("replay"), str) and os.path.isabs(g["replay"])
                        else g for g in doc.get("games") or []]
        write_report(complete(doc), args.page)
    except (ValueError, KeyError, IndexError, TypeError, AttributeError) as e:
        print(f"match_report: {args.json} is not a run of tools/match: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"match_report: cannot write the page: {e}", file=sys.stderr)
        return 1
    print(args.page)
    return 0
