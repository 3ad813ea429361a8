"""Plays seeded games of client bots against built-in opponents and sums up
how each bot spent its winds: wins, game length, WIND lines per game, the
share the arena refused and the WIND lines that repeat the previous one
exactly (the same wind sent twice in a row).

The games are played by tools/match (each in namespaces of its own, so that
they run side by side on the fixed port), one run per bot, keeping every
game's output; the WIND lines are read from the bots' own output. Per bot
DIR/NAME/match.json holds the match's result and DIR/NAME/A/ the logs (NAME:
the program's file name, or for a command with arguments its words joined
by '_'). A damaged match.json is refused with the field named (exit code 2).

    tools/wind-repeats --seeds 1001..1048 --jobs 10
    tools/wind-repeats --bot build/src/control/nimbro --bot build/src/control/nimbro-tuned --seeds 1001..1048
    tools/wind-repeats --out /tmp/repeats --no-play     # sum up again what was played
"""

import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
import tempfile

from nimbro_tools import common
from nimbro_tools.bots import ROOT
from nimbro_tools.option_values import positive_int, seeds_error
from nimbro_tools.record import read_run_json
from nimbro_tools.stats import wilson

MATCH = os.path.join(ROOT, "tools", "match")
SENDING = "sending WIND "


def wind_lines(log_text):
    """The WIND lines a bot announced ("sending WIND %f %f"), in order."""
    return [line for line in log_text.splitlines() if line.startswith(SENDING)]


def repeats(lines):
    """How many lines are identical to the one right before them."""
    return sum(1 for previous, line in zip(lines, lines[1:]) if line == previous)


def seed_of(path):
    match = re.search(r"seed(\d+)-", os.path.basename(path))
    return int(match.group(1)) if match else None


def bot_name(bot):
    """The folder name of a bot's runs: a program alone by its file name, a
    command with arguments by its words (file names only), blanks as '_'."""
    argv = common.entry_argv(bot)
    if len(argv) == 1:
        return os.path.basename(os.path.normpath(argv[0]))
    words = " ".join(os.path.basename(os.path.normpath(w)) if "/" in w else w for w in argv)
    return re.sub(r"[^\w.+-]+", "_", words).strip("_")[:100] or "bot"


def bot_problem(bot, check_program=True):
    """Why tools/match would refuse the --bot command, or None: it is split
    like a shell would, a bot of the build may still be built there, any
    other program must be there and startable."""
    try:
        argv = common.entry_argv(bot)
    except ValueError as e:
        return f"--bot {bot!r}: {e}"
    if not argv or not bot.strip():
        return "--bot needs a command, e.g. --bot build/src/control/nimbro or --bot 'python3 mybot.py'"
    error = common.lineup_error(bot) if "," not in bot else None
    if error:
        return f"--bot {error}"
    if not common.is_client(bot):
        return f"--bot {bot}: a built-in bot plays in --lineup; --bot names a client bot"
    if argv[0] in common.NAMED_CLIENTS or not check_program:
        return None  # tools/match builds it when it is missing
    problem = common.program_problem(common.command_program(common.resolve_command(bot, "")))
    return f"--bot: {problem}" if problem else None


class Damaged(Exception):
    """A match JSON that cannot be summed up; the message names the field."""


def whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def read_games(path):
    """The played games of a match JSON, by seed; Damaged, naming the file and
    the field, when it is not a match result this program can read."""
    try:
        data = read_run_json(path)
    except common.InputError as e:
        raise Damaged(f"{path}: cannot be read: {e}")
    except (ValueError, RecursionError) as e:
        raise Damaged(f"{path}: not a match result: {e if not isinstance(e, RecursionError) else 'nested too deep'}")
    games = data.get("games") if isinstance(data, dict) else None
    if not isinstance(games, list):
        raise Damaged(f"{path}: not a match result: it has no list 'games'")
    results = {}
    for i, game in enumerate(games):
        where = f"{path}: games[{i}]"
        if not isinstance(game, dict):
            raise Damaged(f"{where} is not an object")
        if game.get("outcome") not in ("win", "loss", "draw"):
            continue
        if not whole(game.get("seed")):
            raise Damaged(f"{where}.seed is not a whole number")
        if game.get("ticks") is not None and not whole(game["ticks"]):
            raise Damaged(f"{where}.ticks is not a whole number")
        seats = game.get("seats", [])
        if not isinstance(seats, list) or not all(isinstance(s, dict) for s in seats):
            raise Damaged(f"{where}.seats is not a list of objects")
        for j, seat in enumerate(seats):
            for field in ("commands", "refused"):
                if seat.get(field) is not None and not whole(seat[field]):
                    raise Damaged(f"{where}.seats[{j}].{field} is not a whole number")
        results[game["seed"]] = game
    return results


def play(bot, directory, args):
    """One tools/match run of the bot on the seeds and line-up; its exit code."""
    os.makedirs(directory, exist_ok=True)
    command = [MATCH, "--bot", bot, "--seeds", args.seeds, "--lineup", args.lineup, "--jobs", str(args.jobs),
               "--json", os.path.join(directory, "match.json"), "--logs", directory]
    if args.arena:
        command += ["--arena", args.arena]
    if args.arena_args:
        command += [f"--arena-args={args.arena_args}"]  # one word: the value starts with "--"
    print(f"wind-repeats: playing {bot} against {args.lineup}, seeds {args.seeds}", file=sys.stderr, flush=True)
    return subprocess.run(command, stdout=subprocess.DEVNULL).returncode


def summarise(directory):
    """Per game (by seed) of one bot's run: won, ticks, WIND lines, repeats,
    commands and refused winds; games without a log or result are left out."""
    path = os.path.join(directory, "match.json")
    results = read_games(path) if os.path.exists(path) else {}
    rows = []
    # A game played again never writes over an earlier one's logs but
    # beside them (seedS-J.2.bot0.log): the newest log of a seed is its game's.
    newest = {}
    for log in sorted(glob.glob(os.path.join(directory, "*", "seed*.bot0.log")), key=os.path.getmtime):
        newest[seed_of(log)] = log
    for seed, log in sorted((s, log) for s, log in newest.items() if s is not None):
        game = results.get(seed)
        if game is None:
            continue
        try:
            with open(log, errors="replace") as f:
                lines = wind_lines(f.read())
        except OSError as e:
            raise Damaged(f"{log}: cannot be read: {e.strerror}")
        client = next((s for s in game.get("seats", []) if s.get("kind") == "client"), {})
        rows.append({"seed": seed, "won": game["outcome"] == "win", "ticks": game.get("ticks") or 0,
                     "winds": len(lines), "repeats": repeats(lines),
                     "commands": client.get("commands") or 0, "refused": client.get("refused") or 0})
    return rows


def print_rows(name, rows):
    print(f"\n{name}")
    print(f"{'seed':>6} {'won':>4} {'ticks':>6} {'winds':>6} {'commands':>8} {'refused':>8} {'repeats':>8}")
    for r in rows:
        print(f"{r['seed']:>6} {int(r['won']):>4} {r['ticks']:>6} {r['winds']:>6} {r['commands']:>8} "
              f"{r['refused']:>8} {r['repeats']:>8}")


def total_row(name, rows):
    games = len(rows)
    wins = sum(r["won"] for r in rows)
    winds = sum(r["winds"] for r in rows)
    commands = sum(r["commands"] for r in rows)
    lo, hi = wilson(wins, games)
    return (f"| {name} | {games} | {wins} ({100 * lo:.1f}–{100 * hi:.1f} %) | "
            f"{statistics.median(r['ticks'] for r in rows):g} | {winds / games:.1f} | "
            f"{100 * sum(r['refused'] for r in rows) / commands if commands else 0:.1f} % | "
            f"{sum(r['repeats'] for r in rows)} | {sum(1 for r in rows if r['repeats'])} |")


def main():
    p = argparse.ArgumentParser(description="Count the WIND lines client bots send twice in a row, over seeded games.")
    p.add_argument("--bot", action="append",
                   help="client bot to play, repeatable (default build/src/control/nimbro): a path, a bot of the "
                        "build or a command with arguments, as tools/match takes it")
    p.add_argument("--seeds", default="1..24", help="seeds A..B to play (default 1..24)")
    p.add_argument("--lineup", default="greedy,greedy", help="the built-in opponents (default greedy,greedy)")
    p.add_argument("--jobs", type=positive_int, default=5, help="games at once (default 5)")
    p.add_argument("--arena", help="arena executable (default: tools/match's, build/arena/arena)")
    p.add_argument("--arena-args", help='extra arena options, e.g. --arena-args="--max-ticks 4200"')
    p.add_argument("--out", help="directory of the runs (default: a new temporary one)")
    p.add_argument("--no-play", action="store_true", help="only sum up the runs already in --out")
    p.add_argument("--games", action="store_true", help="also print one line per game")
    args = p.parse_args()

    bots = args.bot or [os.path.join(ROOT, "build", "src", "control", "nimbro")]
    if seeds_error(args.seeds):
        p.error(f"--seeds: {seeds_error(args.seeds)}")
    for bot in bots:
        problem = bot_problem(bot, check_program=not args.no_play)
        if problem:
            p.error(problem)
    names = [bot_name(b) for b in bots]
    if len(set(names)) != len(names):
        p.error("two bots of the same file name; their runs would share a directory")
    if args.no_play and not args.out:
        p.error("--no-play needs --out")
    if args.out is not None:
        if args.no_play and not os.path.isdir(args.out):
            p.error(f"--out {args.out}: not a folder of runs")
        out_error = None if args.no_play else common.output_error(args.out, folder=True)
        if out_error:
            p.error(f"--out {args.out}: cannot write there: {out_error}")
        for name in names:
            run = os.path.join(args.out, name)
            if not args.no_play and os.path.exists(run) and not os.path.isdir(run):
                p.error(f"--out {args.out}: {run} is there and is not a folder")
    out = os.path.abspath(args.out or tempfile.mkdtemp(prefix="wind-repeats."))

    if not args.no_play:
        for bot, name in zip(bots, names):
            code = play(bot, os.path.join(out, name), args)
            if code in (2, 130):
                return code
    try:
        everything = {name: summarise(os.path.join(out, name)) for name in names}
    except Damaged as e:
        print(f"wind-repeats: {e}", file=sys.stderr)
        return 2
    print(f"runs in {out}")
    print("| bot | games | wins (95 % interval) | median ticks | WIND lines per game | refused "
          "| identical repeats | games with a repeat |")
    print("|---|---|---|---|---|---|---|---|")
    for name, rows in everything.items():
        if rows:
            print(total_row(name, rows))
        else:
            print(f"| {name} | 0 | | | | | | |")
    if args.games:
        for name, rows in everything.items():
            print_rows(name, rows)
    return 0 if all(everything.values()) else 1
