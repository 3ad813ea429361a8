"""What tools/league reads from a league store: the played games as
finishing orders of participants or of versions, ratings over the whole
history (the Plackett-Luce fit of stats) on an anchor, their history run
by run, imports of a run's JSON or journal, and the league's page.

See docs/match.md.
"""

import hashlib
import json
from collections import defaultdict

from nimbro_tools import report as mr
from nimbro_tools import common, record, stats
from nimbro_tools.league_store import BadRecord, sprt_ended

DEFAULT_ANCHOR = "greedy"


# -------------------------------------------------------------- the games

def load(store):
    """The store's runs and games: {"runs": [{"id", "uuid", "started",
    "finished", "commit", "host", "ended", "settings"}] oldest first,
    "games": [{"id", "run", "seed", "lineup", "outcome", "ticks", "reason",
    "load", "seats": [{"seat", "participant", "version", "place", "vapor"}]}],
    "versions": {key: {"participant", "identity", "commit", "first_seen"}}}."""
    runs = [{"id": r[0], "uuid": r[1], "started": r[2], "finished": r[3], "commit": r[4], "host": r[5],
             "ended": r[6], "settings": _json(r[7])}
            for r in store.query("SELECT id, uuid, started, finished, commit_id, host, ended, settings FROM runs "
                                 "ORDER BY started, id")]
    games = {}
    for r in store.query("SELECT id, run, seed, lineup, outcome, ticks, reason, load, wall_seconds, winner, "
                         "replay, abnormal, host FROM games ORDER BY run, id"):
        games[r[0]] = {"id": r[0], "run": r[1], "seed": r[2], "lineup": r[3], "outcome": r[4], "ticks": r[5],
                       "reason": r[6], "load": r[7], "wall_seconds": r[8], "winner": r[9], "replay": r[10],
                       "abnormal": r[11], "host": r[12], "seats": []}
    for r in store.query("SELECT s.game, s.seat, p.name, v.key, s.place, s.vapor FROM seats s "
                         "JOIN participants p ON p.id = s.participant LEFT JOIN versions v ON v.id = s.version "
                         "ORDER BY s.game, s.seat"):
        if r[0] in games:
            games[r[0]]["seats"].append({"seat": r[1], "participant": r[2], "version": r[3], "place": r[4],
                                         "vapor": r[5]})
    versions = {r[0]: {"participant": r[1], "identity": _json(r[2]), "commit": r[3], "first_seen": r[4]}
                for r in store.query("SELECT v.key, p.name, v.identity, v.commit_id, v.first_seen FROM versions v "
                                     "JOIN participants p ON p.id = v.participant ORDER BY v.first_seen, v.id")}
    return {"runs": runs, "games": list(games.values()), "versions": versions}


def _json(text):
    try:
        return json.loads(text) if text else None
    except ValueError:
        return None


def version_name(participant, key):
    """A version as the tables name it: participant@ and its key's first 12
    digits (a built-in bot, which has no version, by its name alone)."""
    return f"{participant}@{key[:12]}" if key else participant


def entity(seat, by_version):
    return version_name(seat["participant"], seat["version"]) if by_version else seat["participant"]


def rankings(games, by_version=False):
    """The played games' finishing orders, each a list of groups of names
    (participants, or versions with by_version), best first."""
    out = []
    for g in games:
        if g["outcome"] == "failed" or not g["seats"] or any(s["place"] is None for s in g["seats"]):
            continue
        groups = defaultdict(list)
        for s in g["seats"]:
            groups[s["place"]].append(entity(s, by_version))
        out.append([groups[p] for p in sorted(groups)])
    return out


def choose_anchor(names, anchor):
    """The anchor to use: the one asked for ('none': the mean), else greedy
    when it played, else the mean (None). ValueError for an anchor without
    games."""
    if anchor == "none":
        return None
    if anchor is None:
        return DEFAULT_ANCHOR if DEFAULT_ANCHOR in names else None
    if anchor not in names:
        raise ValueError(f"--anchor {anchor}: it has no played games in the store (the rated are "
                         f"{', '.join(sorted(names)) or 'none'})")
    return anchor


def fit(games, by_version=False, anchor=None):
    """(model, ratings, anchor used) over the games."""
    ranks = rankings(games, by_version)
    model = stats.rating_model(ranks)
    used = choose_anchor(model["names"], anchor)
    return model, stats.ratings_of(model, used), used


def resolve(league, what, by_version):
    """The rated name (a participant, or with by_version a version) that
    `what` means: a participant's name, a version's name
    (participant@digits) or the first digits of a version's key (at least
    4). ValueError when it names none or several."""
    names = {entity(s, by_version) for g in league["games"] for s in g["seats"]}
    if what in names:
        return what
    if by_version:
        # A participant's name: its version, when it played one only.
        mine = sorted({entity(s, True) for g in league["games"] for s in g["seats"] if s["participant"] == what})
        if len(mine) == 1:
            return mine[0]
        if len(mine) > 1:
            raise ValueError(f"'{what}' played {len(mine)} versions: {', '.join(mine)}; name one")
    if by_version:
        hits = sorted({version_name(v["participant"], k) for k, v in league["versions"].items()
                       if (len(what) >= 4 and k.startswith(what)) or
                       ("@" in what and version_name(v["participant"], k).startswith(what))})
        hits = [h for h in hits if h in names]
        if len(hits) == 1:
            return hits[0]
        if len(hits) > 1:
            raise ValueError(f"'{what}' names several versions: {', '.join(hits)}")
    raise ValueError(f"'{what}' has no played games in the store")


def games_of(league, what):
    """The games a participant's name or a version (its name or key's
    first digits) took part in, with the seats that were it."""
    keys = set()
    if what not in {s["participant"] for g in league["games"] for s in g["seats"]}:
        name = resolve(league, what, True)
        keys = {k for k, v in league["versions"].items() if version_name(v["participant"], k) == name}
        if not keys:
            raise ValueError(f"'{what}' has no played games in the store")
    out = []
    for g in league["games"]:
        mine = [s for s in g["seats"] if (s["version"] in keys if keys else s["participant"] == what)]
        if mine:
            out.append((g, mine))
    return out


def history(league, name, anchor=None):
    """Run by run, for a participant: the run, the versions it played in
    it, its games there, and its rating over every game up to the end of
    that run (with the anchor used then)."""
    out = []
    runs = league["runs"]
    for k, run in enumerate(runs):
        mine = [g for g in league["games"] if g["run"] == run["id"]
                and any(s["participant"] == name for s in g["seats"])]
        if not mine:
            continue
        upto = {r["id"] for r in runs[:k + 1]}
        model, ratings, used = fit([g for g in league["games"] if g["run"] in upto], anchor=anchor_upto(anchor))
        versions = sorted({s["version"][:12] for g in mine for s in g["seats"]
                           if s["participant"] == name and s["version"]})
        played = [g for g in mine if g["outcome"] != "failed"]
        first = sum(1 for g in played for s in g["seats"] if s["participant"] == name and stats.won(g, s))
        out.append({"run": run, "versions": versions, "games": len(mine), "played": len(played),
                    "won": first, "rating": ratings.get(name), "anchor": used})
    return out


def anchor_upto(anchor):
    """An anchor asked for may not have played yet early in the history:
    then those runs use the default choice."""
    return None if anchor in (None, "none") else anchor


def rating_history(league, by_version=False, anchor=None):
    """Ratings after each run (over every game up to its end): a list of
    (run, {name: rating}), oldest first."""
    out = []
    runs = league["runs"]
    for k, run in enumerate(runs):
        upto = {r["id"] for r in runs[:k + 1]}
        games = [g for g in league["games"] if g["run"] in upto]
        if not rankings(games):
            continue
        model = stats.rating_model(rankings(games, by_version))
        try:
            used = choose_anchor(model["names"], anchor)
        except ValueError:
            used = choose_anchor(model["names"], None)
        out.append((run, stats.ratings_of(model, used)))
    return out


# ------------------------------------------------------------------ import

def run_id_of(settings):
    """A run's id: the one tools/match gave it, or for a file of a run
    made without one, a digest of its settings (so that the same file,
    imported twice, is the same run)."""
    if isinstance(settings, dict) and isinstance(settings.get("run_id"), str) and settings["run_id"]:
        return settings["run_id"]
    text = json.dumps(settings, sort_keys=True, default=str)
    return "import-" + hashlib.sha256(text.encode()).hexdigest()[:32]


def read_run(path):
    """A run's settings and games from its JSON or its journal: (settings,
    games, ended, notes, finished, facts), facts the run's commit and
    runner (None where the file does not say). ValueError when the file is
    neither."""
    why = common.input_error(path)
    if why:
        raise ValueError(f"cannot be read: {why}")
    if record.is_journal(path):
        read = record.read_journal(path)
        return read["settings"], read["games"], "unfinished", read["notes"], None, {"commit": None, "runner": None}
    try:
        doc = record.read_run_json(path)
    except common.InputError as e:
        raise ValueError(f"cannot be read: {e}")
    except RecursionError:
        raise ValueError("nested too deeply to be the JSON of a match run")
    except OSError as e:
        raise ValueError(f"cannot be read: {e.strerror}")
    except ValueError as e:
        raise ValueError(f"neither the JSON of a match run nor its journal ({e})")
    if not isinstance(doc, dict) or not isinstance(doc.get("games"), list):
        raise ValueError("not the JSON of a match run (no list of games)")
    ended = "interrupted" if doc.get("interrupted") else "complete"
    tested = None if doc.get("interrupted") else sprt_ended(doc.get("sprt"))
    if tested:
        failed = sum(1 for g in doc["games"] if isinstance(g, dict) and g.get("outcome") == "failed")
        ended = tested + (f"; {failed} failed game(s)" if failed else "")
    facts = {k: doc[k] if isinstance(doc.get(k), str) else None for k in ("commit", "runner")}
    if facts["runner"] is None and not doc.get("hosts"):
        # A run of an older runner on one machine: its games name it.
        hosts = {g.get("host") for g in doc["games"] if isinstance(g, dict) and g.get("outcome") != "failed"}
        if len(hosts) == 1 and isinstance(next(iter(hosts)), str):
            facts["runner"] = hosts.pop()
    return doc.get("settings"), doc["games"], ended, [], doc.get("finished"), facts


def import_run(store, path):
    """Adds a run's games to the store: {"run", "games" (recorded),
    "skipped" (records that are not games, in words)}. Importing it again,
    or a run tools/match already recorded with --league, adds nothing."""
    settings, games, ended, notes, finished, facts = read_run(path)
    uuid = run_id_of(settings)
    started = settings.get("started") if isinstance(settings, dict) else None
    store.begin_run(uuid, settings, commit=facts["commit"], host=facts["runner"], started=started)
    recorded, skipped = 0, list(notes)
    for i, g in enumerate(games):
        if not isinstance(g, dict) or g.get("job") is None or not isinstance(g.get("outcome"), str):
            skipped.append(f"game {i + 1}: not a game record (no job or outcome)")
            continue
        which = f"game {i + 1} (job {g['job']}" + (f", seed {g['seed']}" if "seed" in g else "") + ")"
        if g["outcome"] != "failed" and g.get("order") is None and isinstance(g.get("seats"), list):
            w = g.get("winner_index")
            try:
                g = dict(g, order=record.finishing_order(g["seats"], w))
            except ValueError as e:
                skipped.append(f"{which}: {e}")
                continue
        try:
            store.record_game(uuid, g)
        except BadRecord as e:
            skipped.append(f"{which}: {e}; skipped")
            continue
        recorded += 1
    store.end_run(uuid, ended, finished if isinstance(finished, str) else None)
    return {"run": uuid, "games": recorded, "skipped": skipped}


# ------------------------------------------------------------------ the page

def history_figure(history_points, anchor):
    """Each participant's rating after each run, over the runs' dates."""
    fig = mr.new_figure(9.0, 3.8)
    ax = fig.add_subplot(1, 1, 1)
    mr.style_axes(ax)
    names = list(dict.fromkeys(n for _, ratings in history_points for n in ratings))
    colours = mr.lineup_colours(len(names))
    labels = mr.short_labels(names, 28)
    for name, colour in zip(names, colours):
        xs, ys, lo, hi = [], [], [], []
        for k, (_, ratings) in enumerate(history_points):
            r = ratings.get(name)
            if r:
                xs.append(k + 1)
                ys.append(r["rating"])
                lo.append(r["interval"][0])
                hi.append(r["interval"][1])
        grey = name in common.BUILTIN_KINDS
        ax.plot(xs, ys, marker="o", color="#9a9a9a" if grey else colour, label=labels[name], linewidth=1.5)
        ax.fill_between(xs, lo, hi, color="#9a9a9a" if grey else colour, alpha=0.12, linewidth=0)
    ax.set_xticks(range(1, len(history_points) + 1))
    ax.set_xticklabels([mr.plain((run["started"] or "?")[:16].replace("T", " ")) for run, _ in history_points],
                       fontsize=7, rotation=20, ha="right")
    ax.set_ylabel(f"rating ({mr.plain(anchor)} at 0)" if anchor else "rating (mean 0)", fontsize=9)
    ax.legend(fontsize=8, frameon=False, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    return fig


def render_page(league, anchor=None):
    """The league's page: the run page's figures over the whole history,
    the ratings per version, the ratings' history run by run, and tables
    of the versions and the runs."""
    esc = mr.esc
    games = league["games"]
    played = [g for g in games if g["outcome"] != "failed"]
    lineups = list(dict.fromkeys(g["lineup"] for g in games if g["lineup"]))
    key = mr.lineup_key(lineups)
    out = ["<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">",
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'; img-src data:\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           f"<title>League</title><style>{mr.CSS}</style></head><body><main>", "<h1>League</h1>"]
    runs = league["runs"]
    dates = [r["started"] for r in runs if r["started"]] + [r["finished"] for r in runs if r["finished"]]
    commits = list(dict.fromkeys(r["commit"] for r in runs if r["commit"]))
    facts = [("store", f"<code>{esc(league.get('name'))}</code>"),
             ("runs", str(len(runs))),
             ("games", f"{len(played)} played, {len(games) - len(played)} failed"),
             ("date", f"{esc(min(dates))} to {esc(max(dates))}" if dates else "\u2013"),
             ("commits", "<br>".join(f"<code>{esc(c)}</code>" for c in commits) or "unknown"),
             ("line-ups", mr.lineup_table(key) if key else "\u2013")]
    out.append("<section id=\"run\"><h2>The league</h2><dl class=\"facts\">")
    out += [f"<dt>{k}</dt><dd>{v}</dd>" for k, v in facts]
    out.append("</dl></section>")
    model, ratings, used = fit(games, anchor=anchor) if rankings(games) else (None, {}, None)
    out.append(mr.winrate_section({"rows": stats.league_rows(games)}, key))
    out.append(mr.ratings_section(ratings, used))
    vmodel, vratings, vused = fit(games, True, anchor) if rankings(games) else (None, {}, None)
    out.append(versions_section(league, vratings, vused))
    points = rating_history(league, anchor=anchor)
    out.append("<section id=\"history\"><h2>Ratings over time</h2>")
    if len(points) >= 1 and ratings:
        out.append(mr.figure_html(history_figure(points, used), "fig-history",
                                  "Each participant's rating over every game up to the end of each run, with "
                                  "its 95 % interval (shaded); grey: the arena's built-in bots."))
    else:
        out.append(mr.note("No games were played, so there is no history."))
    out.append("</section>")
    ranks = rankings(games)
    out.append(mr.pairwise_section(stats.pairwise(ranks) if ranks else {}, ratings))
    out.append(mr.lengths_section(played, lineups, key))
    out.append(runs_section(league))
    out.append("</main></body></html>\n")
    return "".join(out)


def versions_section(league, vratings, anchor):
    esc, esc_name = mr.esc, mr.esc_name
    out = ["<section id=\"versions\"><h2>Versions</h2>",
           "<p class=\"sub\">A version is what ran for a participant: the contents of its program and of "
           "the files its command names, its other arguments and, for a build of this tree, the build's "
           "commit. Rated here each on its own"
           + (f", {esc_name(anchor)} at 0" if anchor else ", mean 0") + ".</p>"]
    body = []
    for k, v in league["versions"].items():
        name = version_name(v["participant"], k)
        r = vratings.get(name)
        identity = v["identity"] if isinstance(v["identity"], dict) else {}
        games = sum(1 for g in league["games"] for s in g["seats"] if s["version"] == k)
        body.append([esc_name(v["participant"]), f"<code>{esc(k[:12])}</code>",
                     f"<code>{esc((v['commit'] or '')[:12])}</code>" if v["commit"] else "\u2013",
                     f"<code>{esc(identity.get('command'))}</code>" if identity.get("command") else "\u2013",
                     esc(v["first_seen"]), mr.num(games),
                     mr.points(r["rating"]) if r else "\u2013",
                     f"{mr.points(r['interval'][0])} \u2013 {mr.points(r['interval'][1])}" if r else "\u2013"])
    if body:
        out.append(mr.table_html(["participant", "version", "commit", "command", "first seen", "games", "rating",
                                  "95 % interval"], body, ["name", "", "", "", "", "num", "num", "num"]))
    else:
        out.append(mr.note("No client bot has played yet."))
    out.append("</section>")
    return "".join(out)


def runs_section(league):
    esc = mr.esc
    body = []
    for run in league["runs"]:
        games = [g for g in league["games"] if g["run"] == run["id"]]
        loads = [g["load"] for g in games if g["load"] is not None]
        body.append([f"<code>{esc(run['uuid'][:18])}</code>", esc(run["started"]), esc(run["finished"] or "\u2013"),
                     f"<code>{esc((run['commit'] or '')[:12])}</code>" if run["commit"] else "\u2013",
                     esc(run["host"] or "\u2013"), esc(run["ended"]), mr.num(len(games)),
                     f"{max(loads):.2f}" if loads else "\u2013"])
    out = ["<section id=\"runs\"><h2>Runs</h2>"]
    out.append(mr.table_html(["run", "started", "finished", "commit", "runner", "ended", "games",
                              "most games per core"], body, ["", "", "", "", "", "", "num", "num"])
               if body else mr.note("No runs."))
    out.append("</section>")
    return "".join(out)


def write_page(league, path, anchor=None):
    common.write_whole(path, render_page(league, anchor).encode("utf-8"))

