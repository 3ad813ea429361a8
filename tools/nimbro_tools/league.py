"""Reads a league store that tools/match --league fills: ratings over the
whole history, per participant or per version, on an anchor; the rating
difference of two; who finished ahead of whom; a participant's history;
the games of a participant or a version; imports of runs; and a page.

    tools/league league.db ratings
    tools/league league.db ratings --versions
    tools/league league.db diff nimbro-tuned nimbro
    tools/league postgresql://ladder@db.example/ladder history nimbro
    tools/league league.db import old-run.json
    tools/league league.db report league.html

See docs/match.md.
"""

import argparse
import os
import signal
import sys

from nimbro_tools.tables import print_table


EXIT_ERROR = 1
EXIT_BAD_ARGUMENTS = 2


def interval_text(r, name, anchor):
    return "anchor" if name == anchor else f"[{r['interval'][0]:+.0f}, {r['interval'][1]:+.0f}]"


def zero_text(anchor):
    return f"{anchor} at 0" if anchor else "mean 0"


def mode_note(league):
    """A line saying that the games rated mix lockstep and real-time ones
    (a lockstep run's settings hold its compute fraction); None when not."""
    lockstep = {r["id"] for r in league["runs"] if (r["settings"] or {}).get("compute_fraction") is not None}
    played = [g for g in league["games"] if g["outcome"] != "failed"]
    n = sum(g["run"] in lockstep for g in played)
    if n == 0 or n == len(played):
        return None
    return (f"note: {n} of these {len(played)} games were played in lockstep, {len(played) - n} in real time; "
            f"--versions rates them apart (a lockstep bot's command differs)")


def cmd_ratings(args, store, lr):
    league = lr.load(store)
    if not lr.rankings(league["games"]):
        print("no played games in the store")
        return 0
    _, ratings, anchor = lr.fit(league["games"], args.versions, args.anchor)
    played = sum(g["outcome"] != "failed" for g in league["games"])
    print(f"Ratings over {played} games of {len(league['runs'])} run(s) (Plackett-Luce on every game's "
          f"finishing order; 400 points = 10 times as strong; {zero_text(anchor)}):")
    note = mode_note(league)
    if note:
        print(note)
    ranked = sorted(ratings.items(), key=lambda kv: -kv[1]["rating"])
    if args.versions:
        by_name = {lr.version_name(v["participant"], k): (k, v) for k, v in league["versions"].items()}
        body = []
        for name, r in ranked:
            key, v = by_name.get(name, (None, None))
            body.append([name, f"{r['rating']:+.0f}", interval_text(r, name, anchor), str(r["games"]),
                         (v["commit"] or "-")[:12] if v else "-", v["first_seen"] if v else "-"])
        print_table(["version", "rating", "95% interval", "games", "commit", "first seen"], body)
    else:
        print_table(["participant", "rating", "95% interval", "games"],
                    [[n, f"{r['rating']:+.0f}", interval_text(r, n, anchor), str(r["games"])] for n, r in ranked])
    return 0


def cmd_diff(args, store, lr, stats):
    league = lr.load(store)
    a = lr.resolve(league, args.a, args.versions)
    b = lr.resolve(league, args.b, args.versions)
    if a == b:
        raise ValueError(f"'{args.a}' and '{args.b}' are the same")
    model, _, _ = lr.fit(league["games"], args.versions, "none")
    d = stats.rating_difference(model, a, b)
    lo, hi = d["interval"]
    verdict = f"{a} stronger" if lo > 0 else f"{b} stronger" if hi < 0 else "no difference shown"
    print(f"{a} - {b}: {d['difference']:+.0f} rating points [{lo:+.0f}, {hi:+.0f}] (95%) -> {verdict}")
    return 0


def cmd_pairwise(args, store, lr, stats):
    league = lr.load(store)
    ranks = lr.rankings(league["games"], args.versions)
    if not ranks:
        print("no played games in the store")
        return 0
    ahead = stats.pairwise(ranks)
    names = ahead["participants"]
    print("Finished ahead (row ahead of column, in the games they met):")
    body = []
    for x in names:
        cells = [x]
        for y in names:
            met = ahead["met"][x][y]
            cells.append("-" if x == y or met == 0 else f"{100 * ahead['ahead'][x][y] / met:.0f}% of {met}")
        body.append(cells)
    print_table(["ahead of ->", *names], body)
    return 0


def cmd_history(args, store, lr):
    league = lr.load(store)
    if not any(s["participant"] == args.name for g in league["games"] for s in g["seats"]):
        raise ValueError(f"'{args.name}' has no games in the store")
    rows = lr.history(league, args.name, args.anchor)
    print(f"{args.name}, run by run (rating over every game up to the end of each run):")
    body = []
    for h in rows:
        r = h["rating"]
        body.append([h["run"]["uuid"][:18], h["run"]["started"] or "-", ", ".join(h["versions"]) or "-",
                     str(h["games"]), str(h["won"]),
                     f"{r['rating']:+.0f}" if r else "-",
                     interval_text(r, args.name, h["anchor"]) if r else "-", zero_text(h["anchor"])])
    print_table(["run", "started", "versions", "games", "won", "rating", "95% interval", "on"], body)
    return 0


def cmd_games(args, store, lr):
    league = lr.load(store)
    found = lr.games_of(league, args.what)
    runs = {r["id"]: r for r in league["runs"]}
    body = []
    for g, mine in found:
        places = ", ".join(str(s["place"]) if s["place"] is not None else "-" for s in mine)
        body.append([(runs[g["run"]]["started"] or "-"), runs[g["run"]]["uuid"][:18], str(g["seed"]), g["lineup"] or "-",
                     g["outcome"], places if g["outcome"] != "failed" else "-", g["winner"] or "-",
                     str(g["ticks"]) if g["ticks"] is not None else "-",
                     ", ".join(sorted({s["version"][:12] for s in mine if s["version"]})) or "-"])
    versions = sorted({s["version"][:12] for _, mine in found for s in mine if s["version"]})
    name = args.what if any(s["participant"] == args.what for g in league["games"] for s in g["seats"]) \
        else lr.resolve(league, args.what, True)
    print(f"{len(found)} game(s) of {name}" + (f" (versions {', '.join(versions)})" if len(versions) > 1 else "") + ":")
    print_table(["run started", "run", "seed", "line-up", "outcome", "place", "winner", "ticks", "version"], body)
    return 0


def cmd_runs(args, store, lr):
    league = lr.load(store)
    body = []
    for r in league["runs"]:
        n = sum(1 for g in league["games"] if g["run"] == r["id"])
        body.append([r["uuid"], r["started"] or "-", r["finished"] or "-", (r["commit"] or "-")[:12],
                     r["host"] or "-", r["ended"] or "-", str(n)])
    print_table(["run", "started", "finished", "commit", "runner", "ended", "games"], body)
    return 0


def cmd_import(args, store, lr):
    code = 0
    for path in args.files:
        try:
            done = lr.import_run(store, path)
        except ValueError as e:
            print(f"league: import {path}: {e}", file=sys.stderr)
            code = EXIT_ERROR
            continue
        for note in done["skipped"]:
            print(f"league: import {path}: {note}", file=sys.stderr)
        print(f"{path}: {done['games']} game(s) of run {done['run']} in the store")
    return code


def cmd_report(args, store, lr):
    from nimbro_tools import common, league_store
    league = lr.load(store)
    league["name"] = store.name
    if not args.page.lower().endswith((".html", ".htm")):
        raise ValueError(f"{args.page}: the page's name ends in .html")
    error = common.output_error(args.page)
    if error:
        raise ValueError(f"{args.page}: cannot write there: {error}")
    error = common.replace_error(args.page, "page")
    if error:
        raise ValueError(f"{args.page}: {error}")
    if not league_store.is_url(store.name) and common.same_file(store.name, args.page):
        raise ValueError(f"{args.page} is the store itself; name another page")
    lr.write_page(league, args.page, args.anchor)
    print(f"report: {args.page}")
    return 0


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="league",
        description="Read the league store that tools/match --league writes: every game of every run. "
                    "Ratings over the whole history (Plackett-Luce, as tools/match), per participant or "
                    "per version, on an anchor; differences, pairwise counts, histories and games; "
                    "imports of runs; a page.",
        epilog="STORE: an SQLite file (a new one's name ends in .db, .sqlite or .sqlite3), or a PostgreSQL "
               "database as a postgresql:// URL or a libpq connection string ('host=... dbname=...'; a password "
               "comes best from ~/.pgpass or PGPASSWORD). A version is a participant's program, the "
               "files its command names and its arguments, and for a build of this tree its commit. "
               "See docs/match.md.")
    p.add_argument("store", metavar="STORE", help="the league store: FILE.db or postgresql://...")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def anchored(q):
        q.add_argument("--anchor", metavar="NAME",
                       help="the participant (or version) rated 0 (default: greedy when it has games, else "
                            "the mean of all; 'none' for the mean)")

    q = sub.add_parser("ratings", help="ratings over every game, with 95%% intervals")
    q.add_argument("--versions", action="store_true", help="rate each version of a participant on its own")
    anchored(q)
    q = sub.add_parser("diff", help="the rating difference A - B with its 95%% interval")
    q.add_argument("a", metavar="A", help="a participant, or with --versions a version (name@digits or digits)")
    q.add_argument("b", metavar="B")
    q.add_argument("--versions", action="store_true", help="compare versions")
    q = sub.add_parser("pairwise", help="how often each finished ahead of each other")
    q.add_argument("--versions", action="store_true", help="per version")
    q = sub.add_parser("history", help="a participant's runs, versions and rating over time")
    q.add_argument("name", metavar="NAME")
    anchored(q)
    q = sub.add_parser("games", help="the games of a participant or of a version")
    q.add_argument("what", metavar="VERSION-or-NAME", help="a participant's name, a version's name "
                   "(participant@digits) or the first digits (at least 4) of a version")
    sub.add_parser("runs", help="the runs in the store")
    q = sub.add_parser("import", help="add the games of runs (their JSON or journal); importing again adds nothing")
    q.add_argument("files", metavar="RUN.json", nargs="+")
    q = sub.add_parser("report", help="write the league's page")
    q.add_argument("page", metavar="FILE.html")
    anchored(q)
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    try:
        from nimbro_tools import league_report as lr
        from nimbro_tools import league_store
        from nimbro_tools import stats
    except ImportError as e:
        print(f"league: the statistics need numpy, scipy and matplotlib (tools/setup.sh): {e}", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
    if args.command != "import" and not league_store.is_url(args.store) and not os.path.exists(args.store):
        print(f"league: {args.store}: no such store (tools/match --league {args.store} makes one)", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
    try:
        store = league_store.open_store(args.store)
    except league_store.StoreError as e:
        print(f"league: {e}", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
    try:
        commands = {"ratings": lambda: cmd_ratings(args, store, lr), "diff": lambda: cmd_diff(args, store, lr, stats),
                    "pairwise": lambda: cmd_pairwise(args, store, lr, stats),
                    "history": lambda: cmd_history(args, store, lr), "games": lambda: cmd_games(args, store, lr),
                    "runs": lambda: cmd_runs(args, store, lr), "import": lambda: cmd_import(args, store, lr),
                    "report": lambda: cmd_report(args, store, lr)}
        return commands[args.command]()
    except league_store.StoreError as e:
        print(f"league: {e}", file=sys.stderr)
        return EXIT_ERROR
    except stats.FitError as e:
        print(f"league: {args.command}: no ratings: {e}", file=sys.stderr)
        return EXIT_ERROR
    except ValueError as e:
        print(f"league: {args.command}: {e}", file=sys.stderr)
        return EXIT_ERROR
    except BrokenPipeError:
        raise
    except OSError as e:
        print(f"league: {args.command}: {e}", file=sys.stderr)
        return EXIT_ERROR
    finally:
        store.close()


def run(argv):
    """tools/league's command line: ends the process with main's code."""
    signal.signal(signal.SIGINT, lambda *_: (print("\nleague: interrupted", file=sys.stderr), os._exit(130)))
    try:
        code = main(argv)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`| head`): the rest is not wanted.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        code = 0
    sys.exit(code)
