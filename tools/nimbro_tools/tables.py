"""The win-rate table's columns, which the terminal's table (tools/match)
and the page (report.py) both show, and the tables of the terminal.

A statistic of the table is one entry of WINRATE_COLUMNS: the row's field
(filled by stats.summarise), its heading in the terminal's table and on the
page (none: not shown there) and its kind, which says how a value is
written in each (TEXT_CELLS here, report.PAGE_CELLS on the page).
"""

import math
import sys
from collections import namedtuple

MISSING = "\u2013"  # the page's mark for a value that is not there
TEXT_MISSING = "-"  # the terminal's


def real(x):
    """x as a finite float, or None when it is not a number."""
    if isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x):
        return float(x)
    return None


def pct(x, digits=1, missing=MISSING):
    """A share as a percentage; `missing` when it is not a finite number."""
    x = real(x)
    return missing if x is None else f"{100 * x:.{digits}f}%"


# text: the terminal's heading; page: the page's headings (a rate takes two
# cells there, the rate and its interval); kind: how its cells are written.
Column = namedtuple("Column", "field text page kind")
WINRATE_COLUMNS = [
    Column("participant", "bot", ("participant",), "name"),
    Column("lineup", "line-up", ("line-up",), "lineup"),
    Column("games", "games", ("games",), "count"),
    Column("wins", "wins", ("wins",), "count"),
    Column("losses", "losses", ("losses",), "count"),
    Column("draws", "draws", ("draws",), "count"),
    Column("failed", "failed", ("failed",), "count"),
    Column("win_rate", "win rate (95% CI)", ("win rate", "95 % interval"), "rate"),
    Column("median_ticks", "median ticks", ("median ticks",), "number"),
    Column("mean_vapor_share", "vapor share", ("vapor share",), "share"),
    Column("refused_share", "refused", ("refused",), "share"),
    Column("errors", "errors", (), "count"),
    Column("abnormal", "abnormal", (), "count"),
    Column("crowded", "crowded", ("crowded",), "count"),
    Column("reasons", "ends by reason", ("ends by reason",), "reasons"),
]


def _text_pct(x):
    return pct(x, missing=TEXT_MISSING)


def _text_rate(r, field, _names):
    iv = r[field + "_interval"]
    return TEXT_MISSING if iv is None else f"{_text_pct(r[field])} [{_text_pct(iv[0])}, {_text_pct(iv[1])}]"


# The terminal's cell of each kind of column: (row, field, line-up names) -> text.
TEXT_CELLS = {
    "name": lambda r, field, _names: r[field],
    "lineup": lambda r, field, names: names.get(r[field], r[field]),
    "count": lambda r, field, _names: str(r.get(field, 0)),
    "rate": _text_rate,
    "number": lambda r, field, _names: TEXT_MISSING if r[field] is None else f"{r[field]:g}",
    "share": lambda r, field, _names: _text_pct(r[field]),
    "reasons": lambda r, field, _names: ", ".join(f"{k} {v}" for k, v in r[field].items()) or TEXT_MISSING,
}


def print_table(head, body, out=None):
    """A table of text cells in columns as wide as their widest cell; out:
    a stream (None: standard output)."""
    widths = [max(len(x) for x in col) for col in zip(head, *body)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(head), file=out)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|", file=out)
    for b in body:
        print(line(b), file=out)


def table(rows, comparisons, legend, ratings=None, ahead=None, lineup_names=None, out=sys.stdout, anchor=None,
          difference=None):
    """The tables of the terminal; line-ups shown by lineup_names (by their
    participants' names) where given."""
    lineup_names = lineup_names or {}
    for label, path in legend:
        print(f"bot {label}: {path}", file=out)
    shown = [c for c in WINRATE_COLUMNS if c.text]
    body = [[TEXT_CELLS[c.kind](r, c.field, lineup_names) for c in shown] for r in rows]
    print_table([c.text for c in shown], body, out)
    if comparisons:
        print("\nA - B, win rate:", file=out)
        for c in comparisons:
            shown = lineup_names.get(c["lineup"], c["lineup"])
            if c["interval"] is None:
                print(f"  {shown}: {c['verdict']}", file=out)
                continue
            lo, hi = c["interval"]
            print(f"  {shown}: {100 * c['difference']:+.1f} points "
                  f"[{100 * lo:+.1f}, {100 * hi:+.1f}] -> {c['verdict']}", file=out)
    if ratings:
        print("\nRatings (Plackett-Luce on every game's finishing order; 400 points = 10 times "
              f"as strong; {anchor + ' at 0' if anchor else 'mean 0'}):", file=out)
        ranked = sorted(ratings.items(), key=lambda kv: -kv[1]["rating"])
        print_table(["participant", "rating", "95% interval", "games"],
                    [[name, f"{r['rating']:+.0f}", "anchor" if name == anchor else
                      f"[{r['interval'][0]:+.0f}, {r['interval'][1]:+.0f}]",
                      str(r["games"])] for name, r in ranked], out)
        if difference:
            lo, hi = difference["interval"]
            print(f"\n{difference['a']} - {difference['b']}: {difference['difference']:+.0f} rating points "
                  f"[{lo:+.0f}, {hi:+.0f}] (95%)", file=out)
    if ahead and len(ahead["participants"]) > 1:
        names = ahead["participants"]
        print("\nFinished ahead (row ahead of column, in the games they met):", file=out)
        body = []
        for a in names:
            cells = [a]
            for b in names:
                met = ahead["met"].get(a, {}).get(b, 0)
                cells.append("-" if a == b or met == 0 else
                             f"{100 * ahead['ahead'][a].get(b, 0) / met:.0f}% of {met}")
            body.append(cells)
        print_table(["ahead of ->", *names], body, out)
