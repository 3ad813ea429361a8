"""Measures how strong bots are over many seeded games.

A line-up names the storms of a game: the arena's built-in bots (idle,
greedy, random) and client bots (nimbro, nimbro-tuned, nimbro-tuned-1, nimbro-tuned-2
of the build, or the command of any program that dials 127.0.0.1:1986: its
path, or a program with arguments, split like a shell would), each known
by its text or by a short name (NAME=ENTRY). A line-up of
built-ins only is played by the bot of --bot (by default nimbro) against
them; with two --bot the two are compared on the same seeds.

Every game is one job, a command line of tools/match-game. The job list goes
to GNU parallel, which runs --jobs of them at a time on this machine, or
spreads them over the machines of --hosts FILE. Each job prints one JSON line;
this program reads them as they arrive, shows the progress, and ends with a
table per bot and line-up, ratings of every participant with their
intervals, and how often each finished ahead of each other.

    tools/match                                  # 20 games against greedy,greedy
    tools/match --games 48 --lineup greedy,greedy --lineup idle,idle --jobs 6
    tools/match --bot old/nimbro --bot build/src/control/nimbro --json ab.json
    tools/match --games 40 --lineup nimbro-tuned,nimbro,greedy --report report.html
    tools/match --round-robin 3 --participants 'old=build-old/src/control/nimbro-tuned,nimbro-tuned,nimbro,greedy'
    tools/match --resume m.json --games 80       # the run of m.json grown to 80 seeds
    tools/match --sprt 0,20 --lineup new/nimbro,nimbro,greedy --lineup nimbro,greedy,new/nimbro \
        --lineup greedy,new/nimbro,nimbro       # until a sequential test decides

See docs/match.md.
"""

import os
import signal
import socket
import sys


def stop_quietly(_signum, _frame):
    print("\nmatch: interrupted", file=sys.stderr)
    sys.exit(130)


def stop_at_once(_signum, _frame):
    """Ctrl-C while modules load. Their code may catch or wrap the exit that
    stop_quietly raises (seen: an import that fails instead, a traceback
    from a class being created), and nothing needs cleaning up yet."""
    os.write(2, b"\nmatch: interrupted\n")
    os._exit(130)


# Until main's own handlers are in place, Ctrl-C ends the run without a
# traceback: at once while modules load, through stop_quietly otherwise.
signal.signal(signal.SIGINT, stop_at_once)

import argparse
import ctypes
import fcntl
import hashlib
import itertools
import json
import math
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import uuid
from collections import Counter

from nimbro_tools import common
from nimbro_tools import runner
from nimbro_tools import league_store
from nimbro_tools import sprt
from nimbro_tools.stats import finishing_order as seat_order, statistics_of
from nimbro_tools.tables import table
from nimbro_tools.common import positive_int, non_negative_int, seed_range  # checks of option values

signal.signal(signal.SIGINT, stop_quietly)

ROOT = common.ROOT
MATCH_GAME = os.path.join(ROOT, "tools", "match-game")
EXIT_FAILED_GAMES = 1
EXIT_BAD_ARGUMENTS = 2
EXIT_INTERRUPTED = 130
# Every game's job and result stay in memory and in the JSON; a run of more
# is split into several (--seeds A..B each).
MAX_GAMES = 100_000
# The seeds per line-up a run of --sprt plays at most, unless --games says.
SPRT_SEEDS = 1000
# --sprt's hypotheses at most this far apart from even: an expected score
# of 1 - 1e-5, well inside (0, 1) where the likelihoods are finite.
SPRT_MAX_ELO = 2000
# Options the runner sets for every game itself.
RESERVED_ARENA_OPTIONS = {"--port", "--host", "--players", "--bots", "--seed", "--quiet", "--replay", "--view"}
# Options of the arena that name one place for every game, where each game
# would write over the last: the runner's own option for it.
PER_GAME_OPTIONS = {"--client-log": "--logs DIR (it keeps every game's client logs apart)"}
# The tools every game runs: no output may replace them.
PACKAGE = os.path.dirname(os.path.abspath(__file__))
RUN_TOOLS = [os.path.join(ROOT, "tools", n) for n in ("match", "match-game")] + \
    [os.path.join(PACKAGE, n) for n in sorted(os.listdir(PACKAGE)) if n.endswith(".py")]


# ------------------------------------------------------------------- options

def lineup(text):
    error = common.lineup_error(text)
    if error:
        raise argparse.ArgumentTypeError(error)
    return text


def elo_pair(text):
    """--sprt's ELO0,ELO1: two finite numbers, the first below the second."""
    parts = text.split(",")
    try:
        values = [float(x) for x in parts]
    except ValueError:
        values = []
    if len(values) != 2 or not all(map(math.isfinite, values)):
        raise argparse.ArgumentTypeError(f"'{text}': expected ELO0,ELO1, two numbers of Elo points "
                                         f"(e.g. 0,20)")
    if any(abs(v) > SPRT_MAX_ELO for v in values):
        raise argparse.ArgumentTypeError(f"'{text}': Elo differences from -{SPRT_MAX_ELO} to {SPRT_MAX_ELO}")
    if values[0] >= values[1]:
        raise argparse.ArgumentTypeError(f"'{text}': ELO0 must be below ELO1")
    return tuple(values)


def error_rate(text):
    """--alpha and --beta: a probability above 0 and below 0.5."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < 0.5:
        raise argparse.ArgumentTypeError(f"'{text}': expected an error rate above 0 and below 0.5 (e.g. 0.05)")
    return value


def sprt_problem(args):
    """Why the run's line-ups and bots do not make a question between two
    participants A and B for --sprt, or None; sets args.sprt_names (A, B)
    and args.sprt_paired (the --bot A --bot B mode)."""
    # Participants by their names, so that two spellings of one bot are one.
    clients = [[args.names[e] for e in common.split_lineup(lu) if common.is_client(e)] for lu in args.lineup]
    if not any(clients):
        if len(args.bot) != 2:
            return ("--sprt compares two participants: give two --bot (A and B on the same seeds) or "
                    "line-ups that name the same two client bots")
        args.sprt_names = tuple(args.names[b] if common.entry_name(b)[0] else label
                                for label, b in zip("AB", args.bot))
        args.sprt_paired = True
        return None
    first = clients[0]
    if len(first) != 2 or first[0] == first[1]:
        return (f"--sprt: the line-up '{args.lineup[0]}' names {len(first)} client bot(s)"
                f"{' (one twice)' if len(first) == 2 else ''}; every line-up names the same two (A and B)")
    for lu, named in zip(args.lineup, clients):
        if sorted(named) != sorted(first):
            return (f"--sprt: the line-up '{lu}' does not name exactly the client bots of the first, "
                    f"{first[0]} and {first[1]}; every line-up names the same two (A and B)")
    args.sprt_names, args.sprt_paired = (first[0], first[1]), False
    return None


def bot_command(text):
    name, _ = common.entry_name(text)
    if name is not None and common.name_error(name):
        raise argparse.ArgumentTypeError(f"'{text}': {common.name_error(name)}")
    try:
        argv = common.entry_argv(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"'{text}': {e}")
    if not argv or argv[0].startswith("-"):
        raise argparse.ArgumentTypeError(f"'{text}': expected a program and its arguments")
    return text


def parse_args(argv):
    cores = common.usable_cores()
    p = argparse.ArgumentParser(
        prog="match",
        description="Play many seeded games of bots in the arena and report their strength: "
                    "win rates with 95% intervals per bot and line-up, a rating of every "
                    "participant with its interval, and how often each finished ahead of each "
                    "other. With two --bot, compare them on the same seeds. Games run through "
                    "GNU parallel, here or on --hosts.",
        epilog="A line-up entry is a built-in bot (idle, greedy, random), a bot of the build "
               "(nimbro, nimbro-tuned, nimbro-tuned-1, nimbro-tuned-2) or the command of a program that dials "
               "127.0.0.1:1986: its path, or a program with arguments, split like a shell would "
               "(\"python3 bots/mine.py --name A,greedy\"; quote a comma inside an argument). "
               "NAME=ENTRY gives it a short name, its name in every table, rating and page "
               "(\"old=build-old/src/control/nimbro-tuned,nimbro,greedy\"; --bot new=./mine.py): "
               "a word without blanks, quotes, '/', '=' or ','. "
               "Exit code: 0 when every game was played, 1 when some failed, 2 for bad "
               "arguments, 130 when interrupted. See docs/match.md.")
    p.add_argument("--games", type=positive_int, metavar="N",
                   help="games per line-up, seeds 1..N (default 20); with --resume, the run grows to N "
                        "seeds from its first")
    p.add_argument("--seeds", type=seed_range, metavar="A..B",
                   help="play exactly these seeds instead; with --resume, the run grows to them (they "
                        "continue its seeds)")
    p.add_argument("--lineup", type=lineup, action="append", metavar="LIST",
                   help="the storms of a game, comma-separated, e.g. nimbro-tuned,nimbro,greedy; "
                        "when no line-up names a client bot, --bot plays each against its "
                        "built-ins; repeatable (default greedy,greedy); with --resume, added to "
                        "the run's")
    p.add_argument("--round-robin", type=positive_int, metavar="K",
                   help="with --participants: a line-up of every K of them (in the list's order, "
                        "after any --lineup); as in every line-up the client bots' seats rotate "
                        "with the seed, so over K seeds in a row each takes each seat once")
    p.add_argument("--participants", type=lineup, metavar="LIST",
                   help="the participants of --round-robin, comma-separated like a line-up: built-ins, "
                        "bots of the build, commands, NAME=ENTRY")
    p.add_argument("--bot", type=bot_command, action="append", metavar="CMD",
                   help="the client bot that plays line-ups of built-ins only: a path or a "
                        "command with arguments, split like a shell would; give two for an "
                        "A/B comparison (default: BUILD/src/control/nimbro)")
    p.add_argument("--arena", metavar="PATH", help="arena executable (default: BUILD/arena/arena)")
    p.add_argument("--build", metavar="DIR",
                   help="build directory holding nimbro, nimbro-tuned, nimbro-tuned-1, nimbro-tuned-2 and arena, built "
                        "if they are missing (default: the tree's build/)")
    p.add_argument("--arena-args", default="", metavar='"..."',
                   help='options passed to every arena, e.g. "--max-ticks 4200"')
    p.add_argument("--jobs", type=positive_int, metavar="N",
                   help=f"games at once (default: cores less one, here {max(1, cores - 1)}); with "
                        f"--hosts, the games at once on a host whose line has no N/")
    p.add_argument("--json", metavar="FILE",
                   help="write every game and the summary to FILE; until then every game is kept, as "
                        "it ends, in a journal beside it (for m.json: m.journal.jsonl), for --resume")
    p.add_argument("--report", metavar="FILE.html",
                   help="write a page with the tables, the ratings and figures to FILE.html")
    p.add_argument("--replays", metavar="DIR",
                   help="keep the HTML replay of every game no client bot won and of abnormal "
                        "ones in DIR")
    p.add_argument("--replays-all", action="store_true", help="with --replays: keep every game's replay")
    p.add_argument("--hosts", metavar="FILE",
                   help="spread the games over the machines in FILE, one [N/]login a line: N games "
                        "at once on that host (default: its cores less one); ':' is this machine")
    p.add_argument("--ssh", metavar='"CMD"',
                   help='the ssh command for --hosts (default ssh), e.g. "ssh -F hosts.config"')
    p.add_argument("--retries", type=non_negative_int, default=2, metavar="N",
                   help="times a game whose host failed it (no result came back) is tried again on "
                        "another host (default %(default)s)")
    p.add_argument("--resume", metavar="FILE",
                   help="play only the games of that run that are missing or failed (FILE: its JSON "
                        "or its journal), and write the merged result (to --json, else back to its JSON); "
                        "with --games, --seeds, --lineup or --round-robin, the run grows by those games "
                        "(it never shrinks)")
    p.add_argument("--log", metavar="FILE",
                   help="where the messages of ssh and parallel go (default: a new file in /tmp, "
                        "made at the first message and named at the end)")
    p.add_argument("--logs", metavar="DIR", help="keep every game's arena and bot output in DIR")
    p.add_argument("--exclude-crowded", action="store_true",
                   help="leave the crowded games (while they ran, more client processes of all games "
                        "ran on their host than it has cores) out of the tables and ratings, saying "
                        "how many; they stay in the JSON, marked")
    p.add_argument("--league", metavar="STORE",
                   help="record every game, as it ends, in the league store STORE: an SQLite file "
                        "(made when missing) or a postgresql:// URL; see tools/league")
    p.add_argument("--sprt", type=elo_pair, metavar="ELO0,ELO1",
                   help="a sequential test between two participants A and B: play until the evidence "
                        "decides between H0 (A is ELO0 Elo stronger than B) and H1 (ELO1 stronger), "
                        "at most the games of --games (default then 1000 seeds)")
    p.add_argument("--alpha", type=error_rate, metavar="P",
                   help="with --sprt: the chance of accepting H1 when H0 holds (default 0.05)")
    p.add_argument("--beta", type=error_rate, metavar="P",
                   help="with --sprt: the chance of accepting H0 when H1 holds (default 0.05)")
    p.add_argument("--time-limit", type=common.positive_seconds, metavar="SECONDS",
                   help="wall time a game may take before it is stopped and counted as failed "
                        "(default: twice its tick limit at its tick rate, 30 s per client and 60 s)")
    args = p.parse_args(argv)
    # An empty name would otherwise be taken as the option not given.
    for option in ("json", "report", "log", "logs", "replays", "hosts", "arena", "build", "resume", "league"):
        if getattr(args, option) == "":
            p.error(f"--{option}: an empty name")

    if args.games is not None and args.seeds is not None:
        p.error("give --games or --seeds, not both")
    if (args.round_robin is None) != (args.participants is None):
        p.error("--round-robin K and --participants LIST go together")
    added = list(args.lineup or [])
    if args.round_robin is not None:
        added += round_robin_lineups(p, args.round_robin, args.participants)
    if args.resume:
        for option, value in (("--sprt", args.sprt), ("--alpha", args.alpha), ("--beta", args.beta)):
            if value is not None:
                p.error(f"--resume {args.resume}: {option} cannot be given: a resumed run goes on with its "
                        f"own test (its settings.sprt)")
        previous = resume_settings(p, args, added)
        if previous["settings"].get("sprt"):
            s = previous["settings"]["sprt"]
            args.sprt, args.alpha, args.beta = (s["elo0"], s["elo1"]), s["alpha"], s["beta"]
        args.out = args.json or previous["json"]
        enter_run_folder(args, previous["settings"].get("cwd"), p)
        previous["path"] = args.resume
        args.previous = previous
        args.run_id = previous["settings"].get("run_id") or str(uuid.uuid4())
        args.started = previous["settings"].get("started") or league_store.now()
    else:
        args.previous = None
        args.out = args.json
        args.build = args.build or os.path.join(ROOT, "build")
        if args.seeds is None:
            args.seeds = (1, args.games or (SPRT_SEEDS if args.sprt else 20))
        args.lineup = added or ["greedy,greedy"]
        args.run_id, args.started = str(uuid.uuid4()), league_store.now()
    args.cwd = os.getcwd()  # the folder the settings' relative paths and commands are taken from
    build = os.path.abspath(args.build)
    seen = {}
    for lu in args.lineup:
        other = seen.setdefault(common.lineup_key(lu, build), lu)
        if other is not lu:
            if args.previous and lu in added:
                continue  # a line-up the resumed run has already: nothing to add
            same = "" if other == lu else f" (as '{other}')"
            p.error(f"the line-up '{lu}' is given twice{same}")
    args.lineup = list(seen.values())
    args.growth = None
    if args.previous:
        grown(args, previous["settings"])
    args.bot = args.bot or []
    if len(args.bot) > 2:
        p.error("at most two --bot")
    with_clients = [lu for lu in args.lineup if any(map(common.is_client, common.split_lineup(lu)))]
    if args.bot and with_clients:
        p.error(f"--bot plays line-ups of built-in bots only; '{with_clients[0]}' names its client "
                f"bots itself")
    if args.participants:
        keys = {}
        for e in common.split_lineup(args.participants):
            other = keys.setdefault(common.command_key(e, build), e)
            if other is not e:
                p.error(f"--participants: '{other}' and '{e}' are one bot")
    try:
        args.names = common.participant_names(
            args.bot + [e for lu in args.lineup for e in common.split_lineup(lu)], build)
    except ValueError as e:
        p.error(str(e))
    if args.sprt is None and (args.alpha is not None or args.beta is not None):
        p.error(f"--{'alpha' if args.alpha is not None else 'beta'} is for --sprt")
    if args.sprt is not None:
        problem = sprt_problem(args)
        if problem:
            p.error(problem)
        args.sprt = {"elo0": args.sprt[0], "elo1": args.sprt[1],
                     "alpha": 0.05 if args.alpha is None else args.alpha,
                     "beta": 0.05 if args.beta is None else args.beta}
    if args.replays_all and not args.replays:
        p.error("--replays-all needs --replays DIR")
    if args.report and not args.report.lower().endswith((".html", ".htm")):
        p.error("--report: the page's name ends in .html")
    try:
        args.arena_argv = shlex.split(args.arena_args)
    except ValueError as e:
        p.error(f"--arena-args: {e}")
    for a in args.arena_argv:
        name = a.split("=", 1)[0]
        if name in RESERVED_ARENA_OPTIONS:
            p.error(f"--arena-args: {name} is set by the runner for every game")
        if name in PER_GAME_OPTIONS:
            p.error(f"--arena-args: {name} would make every game write over the last one's; use "
                    f"{PER_GAME_OPTIONS[name]}")
    max_ticks = common.arena_option(args.arena_argv, "--max-ticks")
    try:
        endless = max_ticks is not None and int(max_ticks) == 0
    except ValueError:
        endless = False  # the arena's own check names it
    if endless:
        p.error("--arena-args: --max-ticks 0 (no tick limit) would let a game whose clients have left "
                "run for ever; give a limit")
    refuse_control_characters(p, args)
    args.time_limit_given = args.time_limit  # None: the default, worked out again on --resume
    if args.time_limit is None:
        most = max(len([e for e in common.split_lineup(lu) if common.is_client(e)]) for lu in args.lineup)
        args.time_limit = common.default_time_limit(args.arena_argv, max(1, most))
    if args.hosts is not None and not os.path.isfile(args.hosts):
        p.error(f"--hosts {args.hosts}: no such file")
    if args.hosts is not None:
        # Read now, so that a bad file is refused before anything is built.
        try:
            runner.parse_hosts(args.hosts)
        except (OSError, ValueError) as e:
            print(f"match: --hosts: {e}", file=sys.stderr)
            raise SystemExit(EXIT_BAD_ARGUMENTS)
    if args.ssh is not None:
        if not args.hosts:
            p.error("--ssh is for --hosts")
        try:
            args.ssh_argv = shlex.split(args.ssh)
        except ValueError as e:
            p.error(f"--ssh: {e}")
        if not args.ssh_argv:
            p.error("--ssh: an empty command")
    else:
        args.ssh_argv = ["ssh"]
    per_seed = len(args.lineup) * (1 if lineups_name_clients(args) else max(1, len(args.bot)))
    games = (args.seeds[1] - args.seeds[0] + 1) * per_seed
    if games > MAX_GAMES:
        p.error(f"{games} games asked for; at most {MAX_GAMES} in one run (every game's result is "
                f"kept for the tables and the JSON): split the seeds over several runs")
    # The outputs are checked now, so that no game is played for a result
    # that could not be written.
    outputs = [("--json", args.out, False), ("--report", args.report, False),
               ("--log", args.log, False)]
    if not args.hosts:  # with --hosts these folders are on the hosts
        outputs += [("--logs", args.logs, True), ("--replays", args.replays, True)]
    if args.league and not league_store.is_url(args.league):
        outputs.append(("--league", args.league, False))
    for option, path, folder in outputs:
        error = path is not None and common.output_error(path, folder=folder)
        if error:
            p.error(f"{option} {path}: cannot write there: {error}")
    files = [(o, path) for o, path, folder in outputs if path is not None and not folder]
    error = output_over_input(args, files)
    if error:
        p.error(error)
    return args


def round_robin_lineups(p, k, participants):
    """Every line-up of k of the participants, in the list's order."""
    entries = common.split_lineup(participants)
    if not 2 <= k <= len(entries):
        p.error(f"--round-robin {k}: a line-up holds 2 to {len(entries)} of the {len(entries)} participants")
    return [",".join(c) for c in itertools.combinations(entries, k)]


def shown_setting(option, value):
    if option == "--arena":
        return value or "the build's arena"
    if option == "--arena-args":
        return shlex.join(value) or "no options"
    if option == "--bot":
        return " and ".join(value) or "nimbro (the default)"
    return value


def resume_settings(p, args, added):
    """Reads the run of --resume and sets args to its settings, grown by the
    seeds and the line-ups (added) given now; what cannot change (the
    arena, its options, the bots of --bot, the build) is refused when given
    otherwise. The run never shrinks: what it has already is kept."""
    try:
        previous = load_resume(args.resume)
    except ValueError as e:
        p.error(f"--resume {args.resume}: {e}")
    settings = previous["settings"]
    here = os.getcwd()
    there = settings.get("cwd") or here

    def same_path(given, kept):
        return kept is not None and os.path.abspath(given) == os.path.normpath(os.path.join(there, kept))

    def same_words(given, kept):
        try:
            return shlex.split(given) == kept
        except ValueError:
            return False

    fixed = [("--arena", args.arena, settings["arena"], same_path),
             ("--build", args.build, settings["build"], same_path),
             ("--arena-args", args.arena_args or None, settings["arena_args"], same_words),
             ("--bot", args.bot, settings["bot"], lambda given, kept: given == kept)]
    for option, given, kept, same in fixed:
        if given is not None and not same(given, kept):
            p.error(f"--resume {args.resume}: {option} cannot change in a resumed run, which plays with "
                    f"{shown_setting(option, kept)}; start a new run for another")
    old = tuple(settings["seeds"])
    new = args.seeds
    if args.games is not None:
        new = (old[0], old[0] + args.games - 1)
        if new[1] > common.MAX_SEED:
            p.error(f"--games {args.games}: from the run's first seed {old[0]} that goes past the last "
                    f"seed, {common.MAX_SEED}")
    args.seeds = old
    if new is not None:
        asked = f"--seeds {new[0]}..{new[1]}"  # --games grows from the first seed: never refused here
        if new[0] < old[0]:
            p.error(f"--resume {args.resume}: {asked}: the run plays seeds {old[0]}..{old[1]} and grows by "
                    f"later seeds only (earlier ones would turn its seats' rotation); play seeds below "
                    f"{old[0]} in a run of their own")
        if new[0] > old[1] + 1:
            p.error(f"--resume {args.resume}: {asked}: the run plays seeds {old[0]}..{old[1]}, and its seeds "
                    f"are one range: give --seeds {old[1] + 1}..{new[1]} (or --games "
                    f"{new[1] - old[0] + 1})")
        args.seeds = (old[0], max(old[1], new[1]))
    if added and os.path.realpath(there) != os.path.realpath(here):
        p.error(f"--resume {args.resume}: the run's commands are taken from its folder {there}; add "
                f"line-ups from there, so that their paths mean what the run's do")

    def names_clients(lineups):
        return any(common.is_client(e) for lu in lineups for e in common.split_lineup(lu))
    if not names_clients(settings["lineups"]) and names_clients(added):
        bots = shown_setting("--bot", settings["bot"])
        p.error(f"--resume {args.resume}: the run's line-ups are of built-in bots, each played by {bots}; "
                f"a line-up that names client bots cannot join them: play it in a run of its own")
    args.lineup = list(settings["lineups"]) + added
    args.bot = list(settings["bot"])
    args.arena = settings["arena"]
    args.build = settings["build"]
    args.arena_args = shlex.join(settings["arena_args"])
    if args.time_limit is None:
        args.time_limit = settings.get("time_limit")
    args.exclude_crowded = args.exclude_crowded or settings.get("exclude_crowded") is True
    return previous


def grown(args, settings):
    """What the resumed run grows by, in words for the start (args.growth:
    None when nothing is added)."""
    parts = []
    old = tuple(settings["seeds"])
    if tuple(args.seeds) != old:
        parts.append(f"seeds {old[1] + 1}..{args.seeds[1]}")
    new = [lu for lu in args.lineup if lu not in settings["lineups"]]
    if new:
        parts.append(f"{len(new)} line-up{'s' if len(new) > 1 else ''} ({', '.join(new)})")
    args.growth = " and ".join(parts) or None


def refuse_control_characters(p, args):
    """Every value that goes into a game's command line must fit on its
    line of the job list: a newline (even one quoted) would cut it."""
    build = os.path.abspath(args.build)
    clients = [("--bot", b) for b in args.bot]
    clients += [("--lineup", e) for lu in args.lineup for e in common.split_lineup(lu) if common.is_client(e)]
    values = [("--replays", args.replays), ("--logs", args.logs), ("--arena", args.arena),
              ("--build", args.build), *clients, *(("--arena-args", a) for a in args.arena_argv)]
    for option, value in values:
        if value is None:
            continue
        # As the command line has them: paths made absolute, programs found.
        if option in ("--bot", "--lineup"):
            full = common.command_program(common.resolve_command(value, build))
        else:
            full = value if option == "--arena-args" else os.path.abspath(value)
        c = common.control_character(value + full)
        if c is not None:
            where = "" if c in value else f"its full path {full!r} "
            p.error(f"{option} {value!r}: {where}holds the control character {c!r}, which a "
                    f"game's command line cannot carry")


def output_over_input(args, files):
    """Why one of the output files (option, path) would replace a file the
    run reads or another output, or None. The inputs: the hosts file, the
    arena, the resumed JSON (which only --json may replace), every client
    command's program and the files its arguments name, the ssh command's
    files and the runner's own tools."""
    build = os.path.abspath(args.build)
    inputs = [("--hosts", args.hosts, None),
              ("--arena", args.arena or os.path.join(build, "arena", "arena"), None)]
    commands = [("--bot", b) for b in args.bot]
    if not args.bot and not lineups_name_clients(args):
        commands.append(("--bot", "nimbro"))
    commands += [("--lineup", e) for lu in args.lineup for e in common.split_lineup(lu) if common.is_client(e)]
    for option, command in commands:
        inputs += [(option, f, command) for f in common.command_files(command, build)]
    if args.hosts and args.ssh:
        inputs += [("--ssh", w, args.ssh) for w in args.ssh_argv if os.path.isfile(w)]
    inputs += [("the runner's own", t, None) for t in RUN_TOOLS]
    # The names the games give their pages and logs in those folders.
    written = []
    if args.replays and not args.hosts:
        written.append(("--replays", os.path.realpath(args.replays), r"seed\d+-.*\.html"))
    if args.logs and not args.hosts:
        written += [("--logs", os.path.realpath(os.path.join(args.logs, sub)), r"seed\d+-.*")
                    for sub in ("games", "A", "B")]
    for option, path in files:
        real = os.path.realpath(path)
        for folder_option, folder, names in written:
            if os.path.dirname(real) == folder and re.fullmatch(names, os.path.basename(real)):
                return f"{option} {path} is a name that {folder_option} gives a game's files; name another file"
    for i, (option, path) in enumerate(files):
        others = inputs + [(o, f, None) for o, f in files[:i]]
        if args.resume and option != "--json":
            others.append(("--resume", args.resume, None))
        for other, there, command in others:
            if there and common.same_file(there, path):
                whose = f"{other} '{command}' runs or reads" if command else f"{other} {there}"
                if command:
                    return f"{option} {path} is {there}, which {whose}; name another file"
                return f"{option} {path} is {whose}; name another file"
    return None


def enter_run_folder(args, cwd, p):
    """A resumed run plays from the folder its run was started in, so that
    its bots' commands, relative paths and all, mean what they meant then;
    the paths given now are taken from here first."""
    if cwd is None or os.path.realpath(cwd) == os.path.realpath(os.getcwd()):
        return
    if not os.path.isdir(cwd):
        p.error(f"--resume {args.resume}: settings.cwd: {cwd}: no such folder (the run was started "
                f"there, and its relative paths and commands are taken from there)")
    for name in ("json", "report", "log", "logs", "replays", "hosts", "resume", "out"):
        value = getattr(args, name)
        if value:
            setattr(args, name, os.path.abspath(value))
    os.chdir(cwd)


# -------------------------------------------------------------- participants

def lineups_name_clients(args):
    """Whether the run's line-ups name client bots themselves; then every
    line-up is played as it stands, a line-up of built-ins only without a
    client. Otherwise the bots of --bot play every line-up."""
    return any(common.is_client(e) for lu in args.lineup for e in common.split_lineup(lu))


def focus_participants(args, build):
    """(label, participant name, path) of the bots of --bot: the bots that
    play the line-ups of built-ins only."""
    if not args.bot:
        return [("A", "nimbro", os.path.join(build, common.NAMED_CLIENTS["nimbro"]))]
    if len(args.bot) == 1:
        return [("A", args.names[args.bot[0]], common.resolve_command(args.bot[0], build))]
    # Two bots are A and B, unless given names of their own.
    return [(label, args.names[b] if common.entry_name(b)[0] else label, common.resolve_command(b, build))
            for label, b in zip("AB", args.bot)]


def find_programs(args):
    """The arena's path and every client bot's command (participant ->
    command, its program absolute); builds what is missing in the build
    directory."""
    build = os.path.abspath(args.build)
    arena = os.path.abspath(args.arena) if args.arena else os.path.join(build, "arena", "arena")
    clients = {}
    if not lineups_name_clients(args):
        clients.update({name: path for _, name, path in focus_participants(args, build)})
    for lu in args.lineup:
        for e in common.split_lineup(lu):
            if common.is_client(e):
                clients[args.names[e]] = common.resolve_command(e, build)
    needed = [arena, *map(common.command_program, clients.values())]
    missing = [x for x in needed if not common.executable(x)]
    # Only the build's own programs are built; any other path must be there.
    products = {os.path.join(build, "arena", "arena"),
                *(os.path.join(build, rel) for rel in common.NAMED_CLIENTS.values())}
    built = [x for x in missing if x in products]
    if built:
        targets = sorted({os.path.basename(x) for x in built})
        print(f"match: building {', '.join(targets)} in {build}", file=sys.stderr)
        steps = [["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                 ["cmake", "--build", build, "-j", str(args.jobs or common.usable_cores()), "--target", *targets]]
        for step in steps:
            if subprocess.run(step, stdout=sys.stderr).returncode != 0:
                raise SystemExit(f"match: the build failed: {shlex.join(step)}")
    for x in needed:
        problem = common.program_problem(x)
        if problem:
            print(f"match: {problem}", file=sys.stderr)
            raise SystemExit(EXIT_BAD_ARGUMENTS)
    return arena, clients


# The arena's refusal when its rainclouds do not fit: whether they fit
# depends on the seed and the number of storms, so it is a game's failure,
# not a fault of the arguments.
CLOUDS_DO_NOT_FIT = "do not fit in the field"


def without_clouds(arena_argv):
    """arena_argv with the value of --clouds (either form) set to 0."""
    out, skip = [], False
    for a in arena_argv:
        if skip:
            out.append("0")
            skip = False
        elif a == "--clouds":
            out.append(a)
            skip = True
        elif a.startswith("--clouds="):
            out.append("--clouds=0")
        else:
            out.append(a)
    return out


def arena_refusal(arena, arena_argv):
    """What the arena says when started with arena_argv, or None when it
    takes them: it is started (waiting for a client that never comes) and
    stopped once it listens."""
    argv = [arena, "--port", "0", "--players", "1", "--bots", "none", *arena_argv]
    try:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, text=True, errors="replace")
    except OSError as e:
        return f"the arena could not be started: {e}"
    output = []
    try:
        for line in proc.stdout:
            if "listening on" in line:
                return None
            output.append(line.strip())
        code = proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
    if code == 0:
        return "the arena plays no game with them (only --help or --version ends at once)"
    return " | ".join(line for line in output if line)[-400:] or f"the arena ended with code {code}"


def arena_args_error(arena, arena_argv):
    """What the arena says of --arena-args that holds for every game, or
    None when it takes them. Only what does not depend on the seed is
    decided here: when the rainclouds do not fit (a matter of the seed),
    the check is made again without them, and the games whose seeds place
    no field fail one by one with that reason."""
    if not arena_argv:
        return None
    refused = arena_refusal(arena, arena_argv)
    if refused and CLOUDS_DO_NOT_FIT in refused:
        refused = arena_refusal(arena, without_clouds(arena_argv))
    return refused


# ---------------------------------------------------------------------- jobs

REPLAY_STEM_CHARS = 100  # the readable part of a page's name, well inside a file name's 255 bytes


def replay_stem(text, names=None):
    """A line-up as part of a file name: entries by their participants'
    names, a command's by its program's base name and its arguments."""
    def words(entry):
        argv = common.entry_argv((names or {}).get(entry, entry))
        return "-".join([os.path.basename(argv[0]), *argv[1:]])
    return "_".join(re.sub(r"[^A-Za-z0-9.-]", "-", words(e)) for e in common.split_lineup(text))


def replay_stems(lineups, names=None):
    """Each line-up's part of its pages' names, unique in the run: the
    readable stem, with a short hash of the line-up's text added where it
    had to be cut or where two line-ups give the same one (v1/bot.py and
    v2/bot.py are both bot.py)."""
    readable = {lu: replay_stem(lu, names) for lu in lineups}
    count = Counter(readable.values())
    stems = {}
    for lu, stem in readable.items():
        if len(stem) > REPLAY_STEM_CHARS or count[stem] > 1:
            digest = hashlib.sha256(lu.encode("utf-8", "surrogateescape")).hexdigest()[:10]
            stem = f"{stem[:REPLAY_STEM_CHARS]}-{digest}"
        stems[lu] = stem
    return stems


def make_jobs(args, arena, clients, isolation_none):
    """One job per (seed, line-up) and, for line-ups of built-ins only, per
    bot of --bot, the bots next to each other so that a comparison advances
    evenly. The client bots of a line-up join in its order rotated by one
    place per seed, so that none always joins first."""
    build = os.path.abspath(args.build)
    focus = focus_participants(args, build)
    stems = replay_stems(args.lineup, args.names)
    jobs = []
    for seed in range(args.seeds[0], args.seeds[1] + 1):
        turn = seed - args.seeds[0]
        for lu in args.lineup:
            entries = common.split_lineup(lu)
            kinds = [common.entry_argv(e)[0] for e in entries if not common.is_client(e)]
            builtins = [args.names[e] for e in entries if not common.is_client(e)]
            named = [args.names[e] for e in entries if common.is_client(e)]
            if lineups_name_clients(args):
                variants = [(None, common.rotated(named, turn))]
            else:
                variants = [(label, [name]) for label, name, _ in focus]
            for label, seated in variants:
                job_id = str(len(jobs) + 1)
                cmd = [MATCH_GAME, "--arena", arena]
                for name in seated:
                    cmd += ["--bot", clients[name]]
                cmd += ["--seed", str(seed), "--bots", ",".join(kinds) or "none", "--label", job_id,
                        "--time-limit", common.seconds_text(args.time_limit)]
                if isolation_none:
                    cmd += ["--isolation", "none"]
                if args.logs:
                    cmd += ["--logs", os.path.join(os.path.abspath(args.logs), label or "games")]
                if args.replays:
                    page = f"seed{seed}-{stems[lu]}{'-' + label if label else ''}.html"
                    cmd += ["--replay", os.path.join(os.path.abspath(args.replays), page),
                            "--keep-replay", "all" if args.replays_all else "lost"]
                cmd += ["--", *args.arena_argv]
                jobs.append({"id": job_id, "label": label, "seed": seed, "lineup": lu,
                             "seats": seated + builtins, "clients": len(seated),
                             "command": shlex.join(cmd)})
    return jobs


def finishing_order(seats, winner):
    return seat_order([dict(s, winner=(i == winner)) for i, s in enumerate(seats)])


def game_record(job, rec):
    """A game for the JSON file and the tables, from the job's JSON line."""
    g = {"job": job["id"], "seed": job["seed"], "lineup": job["lineup"], "command": job["command"],
         "host": rec.get("host"), "wall_seconds": rec.get("wall_seconds"),
         "arena_exit": rec.get("arena_exit"), "games_at_once": rec.get("games_at_once"),
         "clients_at_once": rec.get("clients_at_once"), "host_cores": rec.get("host_cores"),
         "replay": rec.get("replay")}
    g["crowded"] = common.crowded(g)
    if job["label"]:
        g["bot_label"] = job["label"]
    result = rec.get("result")
    if not result or rec.get("error"):
        g.update(outcome="failed", error=rec.get("error", "no result"), reason=(result or {}).get("reason"),
                 participants=job["seats"])
        return g
    players = result.get("players", [])
    clients = rec.get("clients", [])
    seats = []
    for i, pl in enumerate(players):
        seat = {"seat": i, "participant": job["seats"][i] if i < len(job["seats"]) else pl.get("kind"),
                **{k: pl.get(k) for k in ("kind", "name", "vapor", "in_game", "out_tick", "left_tick",
                                          "commands", "refused", "errors", "dropped")}}
        if i < job["clients"]:
            seat["exit"] = clients[i].get("exit") if i < len(clients) else None
            if seat["participant"] in job.get("versions", {}):
                seat["version"] = job["versions"][seat["participant"]]
        seats.append(seat)
    winner = result.get("winner_index")
    winner = -1 if winner is None else winner
    total = result.get("total_vapor") or 0.0
    client_won = 0 <= winner < job["clients"]
    abnormal = []
    if result.get("reason") == "interrupted":
        abnormal.append("interrupted")
    if isinstance(rec.get("abnormal"), list):
        # match-game's reasons: seats held by another process, clients
        # without a seat, dropped connections, failed client processes.
        abnormal += [str(a) for a in rec["abnormal"]]
    else:
        for s in seats[:job["clients"]]:
            if s.get("exit") != 0:
                how = "was stopped" if s.get("exit") is None else f"exited with code {s['exit']}"
                abnormal.append(f"client {s['participant']} {how}")
    g.update(outcome="played", winner=result.get("winner"), winner_index=winner,
             reason=result.get("reason"), ticks=result.get("ticks"), seconds=result.get("seconds"),
             total_vapor=total, seats=seats, order=finishing_order(seats, winner),
             lost_by=[] if client_won else sorted({s["participant"] for s in seats[:job["clients"]]}),
             abnormal="; ".join(abnormal) or None)
    if job["label"]:
        # A line-up of built-ins against one bot: the game from that bot's side.
        g["outcome"] = "draw" if winner < 0 else "win" if winner == 0 else "loss"
        g["bot"] = clients[0].get("path") if clients else None
        g["vapor_share"] = (seats[0].get("vapor") or 0.0) / total if total > 0 else 0.0
        g["bot_exit"] = seats[0].get("exit")
    return g


# -------------------------------------------------------------------- output

def fmt_time(seconds):
    seconds = int(round(seconds))
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}h{m:02d}m{s:02d}s" if h else f"{m}m{s:02d}s" if m else f"{s}s"


class Progress:
    """A bar on a terminal; plain lines now and then otherwise."""

    def __init__(self, total, stream=sys.stderr):
        self.total, self.stream = total, stream
        self.tty = stream.isatty()
        self.started = time.monotonic()
        self.done = 0
        self.wins = Counter()
        self.failed = 0
        self.last_plain = 0.0
        self.note = ""  # the sequential test's standing, with --sprt

    def update(self, game):
        self.done += 1
        if game["outcome"] == "failed":
            self.failed += 1
        elif game["winner_index"] >= 0:
            self.wins[game["seats"][game["winner_index"]]["participant"]] += 1
        self.show()

    def text(self):
        elapsed = time.monotonic() - self.started
        left = elapsed / self.done * (self.total - self.done) if self.done else None
        wins = ", ".join(f"{p} won {n}" for p, n in self.wins.most_common(4))
        failed = f", {self.failed} failed" if self.failed else ""
        eta = f"~{fmt_time(left)} left" if left is not None else "estimating"
        note = f", {self.note}" if self.note else ""
        return f"{self.done}/{self.total} games{', ' + wins if wins else ''}{failed}{note}, " \
               f"{fmt_time(elapsed)} elapsed, {eta}"

    def show(self, force=False):
        if self.tty:
            width = 24
            filled = width * self.done // max(self.total, 1)
            self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.text()}\033[K")
            self.stream.flush()
        else:
            now = time.monotonic()
            if force or self.done == self.total or now - self.last_plain >= 30:
                self.last_plain = now
                self.stream.write(f"match: {self.text()}\n")
                self.stream.flush()

    def finish(self):
        if self.tty:
            self.stream.write("\n")
            self.stream.flush()


# ---------------------------------------------------------------------- main

def set_parent_death_signal():
    """In the child: get SIGINT if the runner dies, so parallel never outlives it."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGINT)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def load_warning(jobs_at_once, cores):
    if jobs_at_once <= max(1, cores - 1):
        return None
    return (f"{jobs_at_once} games at once on {cores} cores: games share cores, so each bot plans "
            f"with fewer generations in its real time and may play weaker than on a free machine "
            f"(docs/match.md shows what was measured); --jobs {max(1, cores - 1)} leaves a core free")


def job_key(seed, lineup, label):
    """What names a game across runs (job ids do not)."""
    return (seed, lineup, label or None)


# ------------------------------------------------------------------ resume

def _whole(x):
    return isinstance(x, int) and not isinstance(x, bool)


def _number(x):
    return (isinstance(x, (int, float)) and not isinstance(x, bool)) and math.isfinite(x)


def _shown(x):
    """A value of a file as it reads there, shortened."""
    try:
        text = json.dumps(x) if not isinstance(x, str) else repr(x)
    except (RecursionError, ValueError):
        return "a value nested too deeply"
    return text if len(text) <= 40 else text[:37] + "..."


# The fields of a game record that the tables, the ratings and the lists
# of games rely on, checked before it is kept: (field, check, what it must
# be, required). A record that fails one is played again; other fields are
# kept as they are.
_OPTIONAL_TEXT = (lambda x: x is None or isinstance(x, str), "text or null")
_OPTIONAL_WHOLE = (lambda x: x is None or _whole(x), "a whole number or null")
_OPTIONAL_NUMBER = (lambda x: x is None or _number(x), "a number or null")
GAME_FIELDS = [
    ("seed", lambda x: _whole(x) and 0 <= x <= common.MAX_SEED, "a seed (a whole number)", True),
    ("lineup", lambda x: isinstance(x, str), "a line-up's text", True),
    ("bot_label", lambda x: x in (None, "A", "B"), "A, B or null", False),
    ("outcome", lambda x: x in ("played", "win", "loss", "draw", "failed"),
     "played, win, loss, draw or failed", True),
    ("command", lambda x: isinstance(x, str), "the game's command", True),
    ("attempts", lambda x: isinstance(x, list) and all(isinstance(a, dict) for a in x), "a list of objects", False),
    ("replay", *_OPTIONAL_TEXT, False), ("error", *_OPTIONAL_TEXT, False),
    ("games_at_once", *_OPTIONAL_WHOLE, False), ("clients_at_once", *_OPTIONAL_WHOLE, False),
    ("host_cores", *_OPTIONAL_WHOLE, False),
]
PLAYED_FIELDS = [
    ("seats", lambda x: isinstance(x, list) and x and all(isinstance(s, dict) for s in x),
     "a list of seats (objects)", True),
    ("winner_index", _whole, "a seat's number or -1", True),
    ("reason", lambda x: isinstance(x, str), "the reason the game ended", True),
    ("ticks", lambda x: _whole(x) and x >= 0, "a whole number of ticks", True),
    ("total_vapor", lambda x: _number(x) and x >= 0, "a number", True),
    ("order", lambda x: isinstance(x, list) and all(isinstance(grp, list) and all(map(_whole, grp)) for grp in x),
     "groups of seat numbers", True),
    ("vapor_share", *_OPTIONAL_NUMBER, False),
]
SEAT_FIELDS = [
    ("participant", lambda x: isinstance(x, str), "a participant's name", True),
    ("kind", lambda x: isinstance(x, str), "a kind of storm", True),
    ("vapor", *_OPTIONAL_NUMBER, False), ("commands", *_OPTIONAL_WHOLE, False),
    ("refused", *_OPTIONAL_WHOLE, False),
]


def _fields_problem(record, fields, where=""):
    for name, check, words, required in fields:
        if name not in record:
            if required:
                return f"{where}{name} is missing"
            continue
        if not check(record[name]):
            return f"{where}{name} is {_shown(record[name])}, expected {words}"
    return None


# Deeper than this, a record is no runner's (its seats' fields are three
# levels down), and writing it out again could exhaust Python's stack.
MAX_RECORD_DEPTH = 16


def _depth(x):
    """How deeply lists and objects nest in x (0 for a plain value)."""
    deepest, stack = 0, [(x, 0)]
    while stack:
        item, level = stack.pop()
        if isinstance(item, (list, dict)):
            level += 1
            deepest = max(deepest, level)
            if level > MAX_RECORD_DEPTH:
                break
            stack.extend((v, level) for v in (item.values() if isinstance(item, dict) else item))
    return deepest


def game_problem(g):
    """What is wrong with a game record of a run's JSON or journal, naming
    the field; None when it can be kept as it stands."""
    if not isinstance(g, dict):
        return f"not an object but {_shown(g)}"
    deep = [k for k, v in g.items() if _depth(v) >= MAX_RECORD_DEPTH]
    if deep:
        return f"{deep[0]} is nested too deeply"
    problem = _fields_problem(g, GAME_FIELDS)
    if problem or g["outcome"] == "failed":
        return problem
    problem = _fields_problem(g, PLAYED_FIELDS)
    if problem:
        return problem
    seats = g["seats"]
    for i, seat in enumerate(seats):
        if seat.get("seat") != i:
            return f"seats[{i}].seat is {_shown(seat.get('seat'))}, expected {i}"
        problem = _fields_problem(seat, SEAT_FIELDS, f"seats[{i}].")
        if problem:
            return problem
    if not -1 <= g["winner_index"] < len(seats):
        return f"winner_index is {g['winner_index']}, expected -1 or a seat from 0 to {len(seats) - 1}"
    if sorted(i for grp in g["order"] for i in grp) != list(range(len(seats))):
        return f"order is {_shown(g['order'])}, expected every seat from 0 to {len(seats) - 1} once"
    return None


def lineups_problem(lineups, cwd):
    """Whether a line-up of the settings is none, read from the run's folder
    (where its entries' files are)."""
    here = os.getcwd()
    try:
        if isinstance(cwd, str) and os.path.isabs(cwd) and os.path.isdir(cwd):
            os.chdir(cwd)
        return any(map(common.lineup_error, lineups))
    finally:
        os.chdir(here)


def sprt_settings_good(s):
    return (isinstance(s, dict) and set(s) == {"elo0", "elo1", "alpha", "beta"} and all(map(_number, s.values()))
            and -SPRT_MAX_ELO <= s["elo0"] < s["elo1"] <= SPRT_MAX_ELO
            and all(0 < s[k] < 0.5 for k in ("alpha", "beta")))


def settings_problem(settings):
    """What is wrong with the settings of a run's JSON or journal, naming
    the field; None when a run can be resumed with them."""
    if not isinstance(settings, dict):
        return f"settings is {_shown(settings)}, expected an object"
    seeds = settings.get("seeds")
    lineups = settings.get("lineups")
    checks = [
        ("lineups", isinstance(lineups, list) and lineups and all(isinstance(lu, str) for lu in lineups)
         and not lineups_problem(lineups, settings.get("cwd")) and len(set(lineups)) == len(lineups),
         "a list of different line-ups"),
        ("seeds", isinstance(seeds, list) and len(seeds) == 2 and all(_whole(x) for x in seeds)
         and 0 <= seeds[0] <= seeds[1] <= common.MAX_SEED, "[first, last], whole numbers, first <= last"),
        ("bot", isinstance(settings.get("bot"), list) and len(settings["bot"]) <= 2
         and all(isinstance(b, str) and b.strip() for b in settings["bot"]), "a list of at most two commands"),
        ("arena", settings.get("arena") is None or isinstance(settings.get("arena"), str), "a path or null"),
        ("build", isinstance(settings.get("build"), str) and settings.get("build") != "", "a path"),
        ("arena_args", isinstance(settings.get("arena_args"), list)
         and all(isinstance(a, str) for a in settings["arena_args"]), "a list of words"),
        ("cwd", settings.get("cwd") is None or (isinstance(settings.get("cwd"), str)
                                                and os.path.isabs(settings["cwd"])), "an absolute path"),
        ("sprt", settings.get("sprt") is None or sprt_settings_good(settings["sprt"]),
         f"null or {{elo0, elo1, alpha, beta}}: elo0 below elo1, both within ±{SPRT_MAX_ELO}, error rates "
         f"above 0 and below 0.5"),
        ("time_limit", settings.get("time_limit") is None
         or (isinstance(settings["time_limit"], (int, float)) and not isinstance(settings["time_limit"], bool)
             and math.isfinite(settings["time_limit"]) and settings["time_limit"] > 0),
         "a number of seconds above 0, or null"),
        ("exclude_crowded", settings.get("exclude_crowded") is None
         or isinstance(settings["exclude_crowded"], bool), "true, false or null"),
        ("run_id", settings.get("run_id") is None
         or (isinstance(settings["run_id"], str) and settings["run_id"].strip()), "a run's id or null"),
        ("started", settings.get("started") is None or isinstance(settings["started"], str),
         "a UTC time or null"),
    ]
    optional = ("cwd", "time_limit", "exclude_crowded", "run_id", "started")
    for name, good, words in checks:
        if name not in settings and name not in optional + ("sprt",):
            return f"settings.{name} is missing"
        if not good:
            return f"settings.{name} is {_shown(settings.get(name))}, expected {words}"
    return None


def extends(newer, older):
    """Whether the settings newer are those of older grown by a resume:
    the same bots of --bot, arena, options and build, its seeds continued,
    its line-ups and more."""
    same = all(newer.get(k) == older.get(k) for k in ("bot", "arena", "arena_args", "build", "cwd"))
    return (same and newer["seeds"][0] == older["seeds"][0] and newer["seeds"][1] >= older["seeds"][1]
            and newer["lineups"][:len(older["lineups"])] == older["lineups"])


def load_resume(path):
    """The run to resume from FILE: its JSON, the journal beside it, or a
    journal given itself; everything read and checked before anything is
    played. Returns {"settings", "games" (the records that can be kept, by
    order), "wall_seconds", "json" (where the merged result goes when no
    --json is given), "journal" (the source's journal, or None), "notes"
    (records that will be played again, and why)}. Raises ValueError with
    the reason when the file cannot be resumed."""
    notes = []
    doc, journal = None, None
    path = os.path.abspath(path)
    if common.is_journal(path):
        journal = path
    else:
        beside = common.journal_path(path)
        journal = beside if os.path.isfile(beside) else None
        if os.path.exists(path) or journal is None:
            try:
                with open(path, "rb") as f:
                    doc = json.load(f)
            except RecursionError:
                raise ValueError("nested too deeply to be the JSON of a match run")
            except (OSError, ValueError) as e:
                raise ValueError(f"not the JSON of a match run ({getattr(e, 'strerror', None) or e})")
            if not isinstance(doc, dict):
                raise ValueError("not the JSON of a match run (not an object)")
    read = None
    if journal:
        try:
            read = common.read_journal(journal)
        except (OSError, ValueError) as e:
            raise ValueError(f"{journal}: {getattr(e, 'strerror', None) or e}")
        notes += [f"{journal}: {n}" for n in read["notes"]]
    settings = doc.get("settings") if doc is not None else read["settings"]
    problem = settings_problem(settings)
    if problem:
        raise ValueError(problem)
    if doc is not None and read is not None and read["settings"] != settings:
        problem = settings_problem(read["settings"])
        if problem:
            raise ValueError(f"its journal {journal} is of another run (its settings differ)")
        # A run grown when resumed: its journal plays more than its JSON holds.
        if extends(read["settings"], settings):
            settings = read["settings"]
        elif not extends(settings, read["settings"]):
            raise ValueError(f"its journal {journal} is of another run (its settings differ)")
    records = []
    if doc is not None:
        games = doc.get("games")
        if not isinstance(games, list):
            raise ValueError(f"games is {_shown(games)}, expected a list of games")
        wall = doc.get("wall_seconds", 0.0)
        if not _number(wall) or wall < 0:
            raise ValueError(f"wall_seconds is {_shown(wall)}, expected a number of seconds")
        records += [(f"games[{i}]", g) for i, g in enumerate(games)]
    else:
        wall = 0.0
    if read is not None:
        records += [(f"{journal}: game {i + 1}", g) for i, g in enumerate(read["games"])]
        wall = max(wall, read["wall_seconds"])
    kept = {}
    for where, g in records:
        problem = game_problem(g)
        if problem:
            seen = (f" (seed {g.get('seed')}, {g.get('lineup')})" if isinstance(g, dict) and "seed" in g
                    and "lineup" in g else "")
            notes.append(f"{where}{seen}: {problem}; it is played again")
            continue
        key = job_key(g["seed"], g["lineup"], g.get("bot_label"))
        earlier = kept.get(key)
        # A later record replaces an earlier one, but a played game is
        # never replaced by a failed attempt at it.
        if earlier is None or earlier["outcome"] == "failed" or g["outcome"] != "failed":
            kept[key] = g
    out = path if doc is not None or not journal else read["json"]
    if doc is None and journal != path:
        out = path  # FILE.json was never written: its journal is all there is
    return {"settings": settings, "games": list(kept.values()), "wall_seconds": float(wall),
            "json": out, "journal": journal, "notes": notes}


def resumed_games(previous, jobs):
    """The games of an earlier run among these jobs, by these jobs' ids:
    the played ones, kept, and the attempts of those that failed, to be
    added to their new attempts. Exits (code 2) when a game of the file is
    none of these jobs: the file was edited, and a game would be lost."""
    ids = {job_key(j["seed"], j["lineup"], j["label"]): j for j in jobs}
    kept, earlier = {}, {}
    for g in previous["games"]:
        job = ids.get(job_key(g["seed"], g["lineup"], g.get("bot_label")))
        if job is None:
            label = f" bot {g['bot_label']}" if g.get("bot_label") else ""
            print(f"match: --resume {previous['path']}: the game of seed {g['seed']}, line-up "
                  f"'{g['lineup']}'{label} is not one of its settings' games (seeds "
                  f"{previous['settings']['seeds'][0]}..{previous['settings']['seeds'][1]}, line-ups "
                  f"{', '.join(previous['settings']['lineups'])}); it would be lost, so nothing is played",
                  file=sys.stderr)
            raise SystemExit(EXIT_BAD_ARGUMENTS)
        if g["outcome"] != "failed":
            seated = sorted(s["participant"] for s in g["seats"])
            if seated != sorted(job["seats"]):
                print(f"match: --resume {previous['path']}: seed {g['seed']}, {g['lineup']}: its seats "
                      f"are {', '.join(seated)}, not this run's {', '.join(sorted(job['seats']))}; it is "
                      f"played again", file=sys.stderr)
            else:
                kept[job["id"]] = dict(g, job=job["id"])
                continue
        earlier[job["id"]] = list(g.get("attempts") or [])
    return kept, earlier


def check_command(arena, clients):
    """match-game --check for the executables of this run."""
    argv = [MATCH_GAME, "--check", "--arena", arena]
    for path in clients.values():
        argv += ["--bot", path]
    return argv


def host_groups(pending, hosts, failed_on):
    """The pending jobs grouped by the hosts they may go to: those on which
    they have not failed, or every host when they failed on all. Locally a
    single group. Returns a list of (hosts or None, jobs)."""
    if not hosts:
        return [(None, list(pending))]
    groups = {}
    for j in pending:
        usable = [h for h in hosts if h["login"] not in failed_on[j["id"]]] or hosts
        groups.setdefault(tuple(h["login"] for h in usable), (usable, []))[1].append(j)
    return list(groups.values())


def programs_of(arena, clients):
    """The programs a game runs, as the host check names them."""
    return [arena, *map(common.command_program, clients.values())]


def recheck_hosts(hosts, troubled, args, check_argv, checks, for_good=()):
    """Checks the hosts on which attempts failed again. Returns the hosts
    still in the run and those left out, each with its reason (those of
    for_good without a check: they failed games in an earlier round too),
    or None when a stop ended the check (it then tells nothing)."""
    gone = [dict(h, reason="it failed jobs on its own fault in two rounds") for h in hosts if h["login"] in for_good]
    again = [h for h in hosts if h["login"] in troubled and h["login"] not in for_good]
    if again:
        _, bad, stopped = runner.check_hosts(again, args.ssh_argv, check_argv, checks)
        if stopped:
            return None
        gone += bad
    logins = {h["login"] for h in gone}
    return [h for h in hosts if h["login"] not in logins], gone


def prepare_hosts(args, arena, clients, here):
    """The hosts of --hosts that can play, each with its slots, and those
    left out, each with its reason; prints a line for every host left out.
    `here` is this machine's build identity, which each host's must match.
    No hosts (after printing why) when none can play."""
    try:
        listed = runner.parse_hosts(args.hosts)
    except (OSError, ValueError) as e:
        print(f"match: --hosts: {e}", file=sys.stderr)
        raise SystemExit(EXIT_BAD_ARGUMENTS)
    print(f"match: checking {len(listed)} host(s)", file=sys.stderr)
    good, bad, _ = runner.check_hosts(listed, args.ssh_argv, check_command(arena, clients))
    for h in good:
        differs = runner.build_difference(h.get("build"), here)
        if differs:
            h["reason"] = f"it would run another build than this machine's: {differs}"
            bad.append(h)
    good = [h for h in good if "reason" not in h]
    for first, others in runner.same_machines(good).items():
        for h in others:
            h["reason"] = (f"the same machine as {first} ({h['hostname']}): its games go to {first}, "
                           f"whose slots count once")
            bad.append(h)
    good = [h for h in good if "reason" not in h]
    bad.sort(key=lambda h: h["line"])
    for h in bad:
        print(f"match: leaving out {h['login']} (line {h['line']} of {args.hosts}): {h['reason']}",
              file=sys.stderr)
    left_out = [{"login": h["login"], "line": h["line"], "reason": h["reason"], "when": "start"} for h in bad]
    if not good:
        print("match: no host can play; nothing was started", file=sys.stderr)
        return None, left_out
    for h in good:
        h["slots"] = runner.slots_of(h, args.jobs)
        if h.get("cores") and h["slots"] > max(1, h["cores"] - 1):
            print(f"match: warning: {h['login']}: {load_warning(h['slots'], h['cores'])}", file=sys.stderr)
    return good, left_out


class Log:
    """The log of ssh's and parallel's messages: --log's file, or a new file
    in the temporary folder made at its first line, so that a run with
    nothing to say (or killed before it said anything) leaves no empty
    file. Written from the round's threads."""

    def __init__(self, path):
        self.path, self.file, self.used = path, None, False
        self.lock = threading.Lock()
        if path:
            self.file = open(path, "w")

    def write(self, text):
        with self.lock:
            if self.file is None:
                try:
                    fd, self.path = tempfile.mkstemp(prefix="match-", suffix=".log")
                    self.file = os.fdopen(fd, "w")
                except OSError:
                    self.file = open(os.devnull, "w")  # the messages are lost; the games are not
                    return
            self.used = self.path is not None
            self.file.write(text)

    def flush(self):
        with self.lock:
            if self.file:
                self.file.flush()

    def close(self):
        with self.lock:
            if self.file:
                self.file.close()


def open_log(args):
    return Log(args.log)


def preflight(args):
    """GNU parallel, the programs and the statistics' module, checked before
    anything runs: (parallel, arena, clients, match_report), or the exit
    code after printing why the run cannot start."""
    parallel = shutil.which("parallel")
    if not parallel:
        print("match: GNU parallel is missing; install it with tools/setup.sh "
              "(Debian package 'parallel')", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
    arena, clients = find_programs(args)
    refused = arena_args_error(arena, args.arena_argv)
    if refused:
        print(f"match: --arena-args {shlex.join(args.arena_argv)}: {refused}", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
    signal.signal(signal.SIGINT, stop_at_once)
    try:
        from nimbro_tools import report as match_report
    except ImportError as e:
        print(f"match: the statistics need numpy, scipy and matplotlib (tools/setup.sh): {e}",
              file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
    finally:
        signal.signal(signal.SIGINT, stop_quietly)
    return parallel, arena, clients, match_report


def choose_place(args, arena, clients):
    """Where the games run: the hosts of --hosts that can play (None for
    this machine), how many games at once, whether without namespaces, the
    load warning and this machine's cores. None when no host can play."""
    cores = common.usable_cores()
    here = runner.build_identity(ROOT, programs_of(arena, clients))  # what this machine would run
    place = {"hosts": None, "jobs_at_once": args.jobs or max(1, cores - 1), "isolation_none": False,
             "warning": None, "cores": cores, "left_out": [],
             "build": runner.build_label(here)}
    if args.hosts:
        place["hosts"], place["left_out"] = prepare_hosts(args, arena, clients, here)
        return place if place["hosts"] is not None else None
    if common.pick_isolation("auto") == "none":
        place["isolation_none"] = True
        if place["jobs_at_once"] > 1:
            print("match: this machine allows no private network namespace (neither 'unshare -n' "
                  "nor 'unshare -rn'); the games share 127.0.0.1:1986 and run one at a time",
                  file=sys.stderr)
        place["jobs_at_once"] = 1
    place["warning"] = load_warning(place["jobs_at_once"], cores)
    if place["warning"]:
        print(f"match: warning: {place['warning']}", file=sys.stderr)
    return place


def announce(args, jobs, resumed, to_play, place):
    """The line that says what is about to be played, and where."""
    if place["hosts"]:
        where = "hosts " + ", ".join(f"{h['login']} ({h['slots']} at once)" for h in place["hosts"])
    else:
        where = f"this machine, {place['jobs_at_once']} at a time"
    seeds = args.seeds[1] - args.seeds[0] + 1
    before = f"; {resumed} played before, {len(to_play)} to play" if args.previous else ""
    bots = f" x {len(args.bot)} bots" if len(args.bot) > 1 else ""
    most = " at most, until the test decides," if args.sprt else ""
    print(f"match: {len(jobs)} games ({seeds} seeds {args.seeds[0]}..{args.seeds[1]} x "
          f"{len(args.lineup)} line-ups{bots}){most} on {where}{before}", file=sys.stderr)


class Run:
    """The games being played: rounds of GNU parallel until every job has
    a result or has failed its attempts, or a stop signal ends the run. A
    game whose arena refused to play it (its seed places no field, its
    replay cannot be written) is a failed game like any other. `games`
    holds the results by job id (those of a resumed run too); every game
    goes to the journal as it ends. `earlier` holds the attempts of the
    runs before, by job id, for the games played again."""

    def __init__(self, args, parallel, place, check_argv, games, to_play, log, journal, earlier):
        self.args, self.parallel, self.check_argv, self.log = args, parallel, check_argv, log
        self.journal, self.earlier = journal, earlier
        self.league = args.league_run
        self.started = time.monotonic()
        self.workdir = None  # parallel's files, while playing
        self.hosts = place["hosts"]  # those still in the run; a host that fails games again is left out
        self.listed = len(place["hosts"] or [])
        self.left_out = place["left_out"]  # the hosts left out, at the start and during the run
        self.builds = {h["login"]: runner.build_label(h.get("build")) for h in place["hosts"] or []}
        self.local_build = place["build"]
        self.failed_rounds = Counter()  # per host, the rounds in which it failed jobs on its own fault
        self.faulted = set()  # the hosts that failed jobs on their own fault this round
        self.checks = runner.Checks()  # the between-rounds check, which a stop ends
        self.jobs_at_once = place["jobs_at_once"]
        self.games = games
        self.interrupted = []    # the stop signals received
        self.current = []        # the round being played
        self.progress = Progress(len(to_play))
        self.attempts = {j["id"]: [] for j in to_play}
        self.failed_on = {j["id"]: set() for j in to_play}  # the hosts a job failed on
        self.tracker = None      # --sprt's test, which stops the run once it decides
        self.decided = False
        self.cancelled = []      # the games in flight when it decided: stopped, not counted

    def stopping(self):
        return bool(self.interrupted) or self.decided

    def check_test(self):
        """Advances --sprt's test over the games ended so far; once it
        decides, the games still running are stopped."""
        if self.tracker is None or self.decided:
            return
        decided = self.tracker.advance(self.games)
        self.progress.note = self.tracker.progress()
        if decided:
            self.decided = True
            for r in self.current:
                r.cancel()

    def stop_round(self):
        for r in self.current:
            r.stop()

    def on_signal(self, signum, _frame):
        self.interrupted.append(signum)
        self.stop_round()
        self.checks.stop()

    def on_host_fault(self, login, reason):
        """A host failed a job during a round; the round has left it out."""
        if not self.stopping():
            print(f"\nmatch: leaving out {login} for now: {reason}; its games go to the other hosts",
                  file=sys.stderr)

    def attempts_of(self, job):
        """Every attempt at the job: the earlier runs' and this one's."""
        return self.earlier.get(job["id"], []) + self.attempts[job["id"]]

    def keep(self, game):
        """Puts a finished game on disk at once: a run killed later keeps it."""
        self.journal.game(game, time.monotonic() - self.started)
        self.league.record(game)

    def on_record(self, job, rec):
        game = game_record(job, rec)
        if self.decided and game["outcome"] == "failed":
            return  # stopped because the test had decided: cancelled (see settle), not a failure
        game["attempts"] = self.attempts_of(job)  # this round's is added when it is settled
        self.games[job["id"]] = game
        self.keep(game)
        self.check_test()
        self.progress.update(game)

    def fail(self, job, why=None):
        self.games[job["id"]] = failed_game(job, self.attempts_of(job), why)
        self.keep(self.games[job["id"]])
        self.check_test()
        self.progress.update(self.games[job["id"]])

    def play(self, to_play, workdir):
        self.workdir = workdir
        pending = list(to_play)
        while pending and not self.stopping():
            # Jobs that failed on some hosts go to the others; usually all of
            # a round's failures share their hosts, so this is one group.
            groups = host_groups(pending, self.hosts, self.failed_on)
            pending = []
            troubled = set()
            for usable, group in groups:
                if self.stopping():
                    break
                pending += self.play_round(usable, group, troubled)
            self.failed_rounds.update(self.faulted)
            self.faulted = set()
            if self.hosts and troubled and pending and not self.stopping():
                twice = {login for login, n in self.failed_rounds.items() if n >= 2}
                kept = recheck_hosts(self.hosts, troubled, self.args, self.check_argv, self.checks, twice)
                if kept is None:
                    break  # a stop during the check: a stop, not a host's failure
                self.hosts, gone = kept
                for h in gone:
                    print(f"\nmatch: leaving out {h['login']}: {h['reason']} (it failed games)", file=sys.stderr)
                    self.left_out.append({"login": h["login"], "line": h.get("line"),
                                          "reason": h["reason"], "when": "run"})
                if not self.hosts:
                    for j in pending:
                        self.fail(j, "no host is left to play it")
                    pending = []

    def play_round(self, usable, group, troubled):
        """One round of parallel over the group's jobs on the usable hosts;
        the jobs to try again. Adds the hosts that failed a game to troubled."""
        r = runner.Round(self.parallel, group, usable, self.jobs_at_once, self.args.ssh_argv, self.log,
                            self.on_record, self.workdir, self.on_host_fault)
        r.start(preexec_fn=set_parent_death_signal)
        self.current[:] = [r]
        if self.stopping():
            # The signal came while parallel was being started, before
            # on_signal could see it (parallel has a session of its
            # own, so a Ctrl-C on the terminal does not reach it).
            r.stop()
        r.read()
        r.wait()
        self.current.clear()
        self.note_login_limits(r.login_limits)
        again = []
        for j in group:
            if self.settle(j, r.attempts[j["id"]], troubled, r.no_host_left):
                again.append(j)
        # The round's played games again, now with their attempt of it (in
        # one write: a run killed before loses only that attempt's line).
        played = [self.games[j["id"]] for j in group if r.attempts[j["id"]]["played"] and j["id"] in self.games]
        if played:
            self.journal.games(played, time.monotonic() - self.started)
            for g in played:
                self.league.record(g)
        return again

    def note_login_limits(self, limits):
        """Sets the slots of the hosts whose sshd took fewer logins at once
        than their slots to those parallel used, with a line saying so."""
        for h in self.hosts or []:
            used = limits.get(h["login"])
            if used is not None and used < h["slots"]:
                print(f"\nmatch: {h['login']} runs only {used} games at once, not {h['slots']}: its sshd "
                      f"takes fewer logins at once (MaxStartups; see docs/match.md)", file=sys.stderr)
                h.setdefault("slots_listed", h["slots"])
                h["slots"] = used

    def settle(self, job, a, troubled, no_host_left=False):
        """Books the job's attempt of a round; True when it is to be tried again."""
        if not self.args.hosts:
            a["host"] = None  # the job log's ':'; the game names this machine
        if not a["started"] and (self.stopping() or no_host_left):
            return not self.stopping()  # never started: not an attempt
        attempts = self.attempts[job["id"]]
        attempt = {k: a[k] for k in ("host", "exit", "signal", "error") if k in a}
        # The host's failure (ssh, a missing build or perl), not the game's:
        # it spends none of the game's retries (up to twice the listed hosts).
        if self.args.hosts and runner.host_fault(a):
            attempt["host_fault"] = True
            self.faulted.add(a["host"])
        attempts.append(attempt)
        if self.decided and job["id"] not in self.games:
            # In flight when the test decided: cancelled, neither failed
            # nor tried again.
            self.cancelled.append({"job": job["id"], "seed": job["seed"], "lineup": job["lineup"],
                                   "bot_label": job["label"]})
            return False
        if a["played"]:
            g = self.games[job["id"]]
            if self.args.hosts:
                g["host"] = a["host"]  # the ssh login, not the host's own name
            g["build"] = self.builds.get(a["host"]) if self.args.hosts else self.local_build
            g["attempts"] = self.attempts_of(job)
            return False
        if self.stopping():
            return False
        if a["host"]:
            self.failed_on[job["id"]].add(a["host"])
            troubled.add(a["host"])
        faults = sum(1 for x in attempts if x.get("host_fault"))
        if len(attempts) - min(faults, 2 * self.listed) <= self.args.retries:
            return True
        self.fail(job)
        return False


WORKDIR_PREFIX = "match-run-"
WORKDIR_LOCK = "lock"


def remove_stale_workdirs():
    """Removes the folders of parallel's files that killed runs left in the
    temporary folder: a run holds a lock on its folder's lock file while it
    plays, so a folder of ours whose lock is free is left over. One without
    a lock file (its run was killed while making it) goes once it is an
    hour old."""
    tmp = tempfile.gettempdir()
    try:
        names = os.listdir(tmp)
    except OSError:
        return
    for name in names:
        if not name.startswith(WORKDIR_PREFIX):
            continue
        path = os.path.join(tmp, name)
        try:
            st = os.lstat(path)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
                continue
            fd = os.open(os.path.join(path, WORKDIR_LOCK), os.O_RDONLY | os.O_NOFOLLOW)
        except FileNotFoundError:
            if time.time() - st.st_mtime > 3600:
                shutil.rmtree(path, ignore_errors=True)
            continue
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue  # its run is playing
        finally:
            os.close(fd)
        shutil.rmtree(path, ignore_errors=True)


class Workdir:
    """A folder of parallel's files (job logs, login files) for this run,
    locked while it plays and removed after; the folders of killed runs
    are removed first."""

    def __enter__(self):
        remove_stale_workdirs()
        self.path = tempfile.mkdtemp(prefix=WORKDIR_PREFIX)
        # Locked under another name first, so that no other run's clean-up
        # ever sees the lock file unlocked.
        temp = os.path.join(self.path, "." + WORKDIR_LOCK)
        self.fd = os.open(temp, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        os.rename(temp, os.path.join(self.path, WORKDIR_LOCK))
        return self.path

    def __exit__(self, *_):
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self.fd)


def play_games(args, parallel, place, check_argv, games, to_play, log, journal, earlier, tracker=None):
    """Plays the jobs to play, adding their results to games (by job id),
    with a progress line on stderr; the Run and its wall seconds. With
    --sprt's tracker, the run stops once the test decides."""
    run = Run(args, parallel, place, check_argv, games, to_play, log, journal, earlier)
    run.tracker = tracker
    if tracker:
        run.progress.note = tracker.progress()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, run.on_signal)
    run.progress.show(force=True)
    with Workdir() as workdir:
        run.play(to_play, workdir)
    run.progress.finish()
    return run, time.monotonic() - run.started


def choose_journal(args):
    """Where this run's journal goes: beside the JSON it writes
    (FILE.journal.jsonl), else into the journal it resumes, else (None) a
    new file in the temporary folder. Exits (code 2) when a journal stands
    there that is not the one being resumed: its run did not finish, and
    its games are not to be written over."""
    source = args.previous["journal"] if args.previous else None
    out = args.out
    if out and (not os.path.exists(out) or os.path.isfile(os.path.realpath(out))):
        path = common.journal_path(os.path.abspath(out))
    elif source and not out:
        path = source
    else:
        return None
    if os.path.exists(path) and not (source and common.same_file(path, source)):
        print(f"match: {path} holds the games of a run that is still playing or did not finish: "
              f"--resume {out or path} plays the rest of it (or remove that file to start afresh)",
              file=sys.stderr)
        raise SystemExit(EXIT_BAD_ARGUMENTS)
    return path


def open_journal(args, path):
    """Opens the journal (a new one in the temporary folder when path is
    None) and writes the line of this part, then, into a new journal, the
    games carried over from the run resumed, so that it holds the whole run."""
    try:
        if path is None:
            fd, path = tempfile.mkstemp(prefix="match-", suffix=common.JOURNAL_SUFFIX)
            os.close(fd)
        journal = common.Journal(path)
        carried = args.previous["games"] if journal.fresh and args.previous else []
        journal.part(run_settings(args), os.path.abspath(args.out) if args.out else None, whole_wall(args, 0.0),
                     carried)
    except common.JournalBusy as e:
        print(f"match: the journal {e}", file=sys.stderr)
        raise SystemExit(EXIT_BAD_ARGUMENTS)
    except OSError as e:
        print(f"match: cannot write the journal {path}: {e.strerror or e}", file=sys.stderr)
        raise SystemExit(EXIT_BAD_ARGUMENTS)
    if not args.out or path != common.journal_path(os.path.abspath(args.out)):
        print(f"match: every game is kept in {path} as it ends; should the run be cut short, "
              f"--resume {path} plays the rest", file=sys.stderr)
    return journal


def whole_wall(args, wall):
    """The wall time of the whole run: this part's and the parts' before it."""
    return wall + (args.previous["wall_seconds"] if args.previous else 0.0)


def main(argv):
    args = parse_args(argv)
    journal_path = choose_journal(args)
    checked = preflight(args)
    if isinstance(checked, int):
        return checked
    args.league_store = open_league(args) if args.league else None
    parallel, arena, clients, match_report = checked
    place = choose_place(args, arena, clients)
    if place is None:
        return EXIT_FAILED_GAMES
    jobs = make_jobs(args, arena, clients, place["isolation_none"])
    versions = args.versions = client_versions(args, clients)
    for j in jobs:
        j["versions"] = versions
    games, earlier = resumed_games(args.previous, jobs) if args.previous else ({}, {})
    for note in args.previous["notes"] if args.previous else []:
        print(f"match: --resume {args.previous['path']}: {note}", file=sys.stderr)
    if args.growth:
        print(f"match: --resume {args.previous['path']}: the run grows by {args.growth}", file=sys.stderr)
    to_play = [j for j in jobs if j["id"] not in games]
    tracker = sprt_tracker(args, jobs) if args.sprt else None
    if tracker and tracker.advance(games):
        print(f"match: --resume {args.previous['path']}: the test has decided already "
              f"({tracker.verdict()}); nothing is played", file=sys.stderr)
        to_play = []
    args.resumed = len(games)
    announce(args, jobs, len(games), to_play, place)
    # The store first: a store that refuses the run leaves no journal behind.
    args.league_run = LeagueRun(args, place, games.values())
    journal = open_journal(args, journal_path)
    log = open_log(args)
    run, wall = play_games(args, parallel, place, check_command(arena, clients), games, to_play, log,
                           journal, earlier, tracker)
    log.close()
    journal.close()
    games = [games[j["id"]] for j in jobs if j["id"] in games]
    args.sprt_result = tracker.summary(run.cancelled, games) if tracker else None
    args.league_run.end(run.interrupted, games, jobs)
    return report(args, jobs, games, bool(run.interrupted), wall, place, arena, clients, match_report,
                  log.path if log.used else None, journal.path)


# -------------------------------------------------------------------- league

def client_versions(args, clients):
    """The version of every client participant (common.version_identity),
    worked out once for the run. With two --bot, the league knows A and B
    by their commands as given."""
    names = dict(zip("AB", args.bot)) if len(args.bot) == 2 and not lineups_name_clients(args) else {}
    return {name: common.version_identity(names.get(name, name), command) for name, command in clients.items()}


def open_league(args):
    """The store of --league, opened (made or migrated) before any game is
    played; exits (code 2) with the reason when it cannot be used."""
    try:
        return league_store.open_store(args.league)
    except league_store.StoreError as e:
        print(f"match: --league: {e}", file=sys.stderr)
        raise SystemExit(EXIT_BAD_ARGUMENTS)


class LeagueRun:
    """The run in the store of --league (nothing without it): every game is
    written as it ends, by this runner (with --hosts too). A game that
    cannot be written is said once and kept in the journal, from which
    tools/league import takes it later; the run goes on."""

    def __init__(self, args, place, carried):
        self.store, self.args, self.failed = None, args, 0
        if not args.league:
            return
        self.store = args.league_store
        try:
            self.store.begin_run(args.run_id, run_settings(args), commit=(place.get("build") or {}).get("commit"),
                                 host=socket.gethostname(), started=args.started)
        except league_store.StoreError as e:
            print(f"match: --league: {e}", file=sys.stderr)
            raise SystemExit(EXIT_BAD_ARGUMENTS)
        for g in carried:  # a resumed run's games: the same run and job, so never counted twice
            self.record(g)

    def record(self, game):
        if self.store is None:
            return
        try:
            self.store.record_game(self.args.run_id, game)
        except league_store.StoreError as e:
            self.failed += 1
            if self.failed == 1:
                print(f"\nmatch: --league: a game could not be recorded: {e}; the run goes on, its games "
                      f"are in its journal and JSON (tools/league STORE import FILE adds them)", file=sys.stderr)

    def end(self, interrupted, games, jobs):
        if self.store is None:
            return
        ended = ("interrupted" if interrupted else "failed games"
                 if len(games) < len(jobs) or any(g["outcome"] == "failed" for g in games) else "complete")
        try:
            self.store.end_run(self.args.run_id, ended)
        except league_store.StoreError as e:
            print(f"match: --league: {e}", file=sys.stderr)
        self.store.close()
        if self.failed:
            print(f"match: --league: {self.failed} game(s) could not be recorded in {self.store.name}",
                  file=sys.stderr)


def sprt_tracker(args, jobs):
    """--sprt's test over the run's observations, in job order (seed by
    seed): a game of each line-up seating A and B, or with two --bot the
    pair of A's and B's games of a seed and line-up."""
    groups = {}
    for j in jobs:
        groups.setdefault((j["seed"], j["lineup"]), []).append(j["id"])
    a, b = args.sprt_names
    if args.sprt_paired:
        def score(games):
            by = {g["bot_label"]: g for g in games}
            return sprt.paired_score(by["A"], by["B"])
    else:
        def score(games):
            return sprt.head_to_head_score(games[0], a, b)
    return sprt.Tracker(args.sprt, list(groups.values()), score, args.sprt_names)


def print_sprt(result):
    """The sequential test's result lines."""
    s = result["settings"]
    c = result["counts"]
    print(f"\nSequential test, {result['a']} against {result['b']}: H0 {s['elo0']:g} Elo, H1 {s['elo1']:g} Elo, "
          f"alpha {s['alpha']:g}, beta {s['beta']:g}")
    print(f"  {result['verdict']}")
    print(f"  LLR {result['llr']:+.2f} [{result['bounds'][0]:+.2f}, {result['bounds'][1]:+.2f}] after "
          f"{result['observations']} observations ({result['games']} games): {result['a']} ahead {c['a_ahead']}, "
          f"neither {c['neither']}, {result['b']} ahead {c['b_ahead']}")
    notes = []
    if result["skipped_failed"]:
        notes.append(f"{result['skipped_failed']} observation(s) skipped for a failed game")
    if result["beyond"]:
        notes.append(f"{result['beyond']} game(s) that ended beyond the decision kept but not counted")
    if result["cancelled"]:
        notes.append(f"{len(result['cancelled'])} game(s) in flight cancelled")
    if notes:
        print("  " + "; ".join(notes))


# -------------------------------------------------------------------- report

def print_crowded(played, left_out):
    crowded = [g for g in played if common.crowded(g)]
    if crowded:
        print(f"\nnote: {len(crowded)} of {len(played)} games were crowded: more client processes ran "
              f"on their host at once than it has cores, so their bots had less time to plan; "
              + ("they are left out of the tables and ratings above (--exclude-crowded)" if left_out
                 else "--exclude-crowded leaves them out of the tables and ratings"))


def print_notable(games, lineup_names):
    """The games no client bot won, abnormal or failed, each with its command."""
    listed = [g for g in games if g["outcome"] == "failed" or g.get("lost_by") or g.get("abnormal")]
    if not listed:
        return
    print("\nGames no client bot won, abnormal or failed; replay one with its command:")
    for g in listed:
        who = f"{g['bot_label']} " if g.get("bot_label") else ""
        if g["outcome"] == "failed":
            where = f" on {g['host']}" if g.get("host") else ""
            code = f" (exit {g['exit']})" if g.get("exit") is not None else ""
            why = f"failed{where}{code}: {(g.get('error') or '')[:160]}"
        else:
            why = f"won by {g.get('winner') or 'nobody'} ({g['reason']})"
            if g.get("abnormal"):
                why += f"; {g['abnormal']}"
        print(f"  {who}{lineup_names.get(g['lineup'], g['lineup'])} seed {g['seed']}: {why}\n    {g['command']}")
        if g.get("replay"):
            print(f"    replay: {g['replay']}")


def print_results(args, games, played, stats, wall, place):
    """The wall time, the table, ratings and finishing order, and the games
    worth a look."""
    part = (f" (this part: {len(games) - args.resumed} games in {fmt_time(wall)})" if args.previous else "")
    print(f"\n{len(games)} games in {fmt_time(whole_wall(args, wall))} wall time{part}, "
          + (f"on {len(place['hosts'])} host(s)" if args.hosts else f"--jobs {place['jobs_at_once']}"))
    legend = [(label if name == label else f"{label} ({name})", path)
              for label, name, path in focus_participants(args, os.path.abspath(args.build))
              ] if len(args.bot) == 2 else []
    table(stats["rows"], stats["comparisons"], legend, stats["ratings"], stats["ahead"], lineup_names(args),
          anchor=stats["anchor"], difference=stats["difference"])
    print_crowded(played, args.exclude_crowded)
    print_notable(games, lineup_names(args))


def lineup_names(args):
    """Each line-up by its participants' names, as the tables show it."""
    return {lu: ",".join(args.names[e] for e in common.split_lineup(lu)) for lu in args.lineup}


def run_settings(args):
    """What the user gave, as given, for --resume: the bots' commands and
    the paths are taken from `cwd`, the folder the run was started in."""
    return {"lineups": args.lineup, "seeds": list(args.seeds), "bot": list(args.bot), "arena": args.arena,
            "build": args.build, "arena_args": args.arena_argv, "cwd": args.cwd,
            "time_limit": args.time_limit_given, "exclude_crowded": args.exclude_crowded,
            "run_id": args.run_id, "started": args.started, **({"sprt": args.sprt} if args.sprt else {})}


def match_doc(args, arena, clients, place, games, stats, wall, interrupted):
    """The JSON document of the run."""
    build = os.path.abspath(args.build)
    hosts = place["hosts"]  # as they were at the start
    return {"settings": run_settings(args),
            "started": args.started, "finished": league_store.now(),
            "commit": (place.get("build") or {}).get("commit"), "versions": args.versions,
            "league": league_store.redacted(args.league) if args.league else None,
            "lineups": args.lineup, "seeds": list(args.seeds), "arena": arena,
            "lineup_names": lineup_names(args),
            "bots": {label: path for label, _, path in focus_participants(args, build)},
            "clients": clients, "arena_args": args.arena_argv,
            "jobs": None if args.hosts else place["jobs_at_once"],
            "host_cores": None if args.hosts else place["cores"],
            "hosts": [dict({k: h.get(k) for k in ("login", "slots", "cores", "hostname")},
                           **({"slots_listed": h["slots_listed"]} if "slots_listed" in h else {}))
                      for h in hosts] if args.hosts else None,
            "hosts_left_out": place["left_out"] if args.hosts else None,
            "hosts_file": os.path.abspath(args.hosts) if args.hosts else None,
            "resumed_from": os.path.abspath(args.resume) if args.resume else None,
            "load_warning": place["warning"], "interrupted": interrupted,
            "crowded": sum(1 for g in games if g["outcome"] != "failed" and common.crowded(g)),
            "crowded_left_out": args.exclude_crowded,
            # A resumed run counts the time of the runs before it too.
            "wall_seconds": round(whole_wall(args, wall), 3), "part_wall_seconds": round(wall, 3),
            "games": games, "summary": {"rows": stats["rows"], "comparisons": stats["comparisons"]},
            "ratings": stats["ratings"], "ratings_anchor": stats["anchor"],
            "rating_difference": stats["difference"], "pairwise": stats["ahead"]}


def write_page(doc, path, match_report):
    """The report page, its replay links relative to the page; False (after
    saying why) when it cannot be written."""
    here = os.path.dirname(os.path.abspath(path))
    page = dict(doc, games=[dict(g, replay=os.path.relpath(g["replay"], here) if g.get("replay") else None)
                            for g in doc["games"]])
    try:
        match_report.write_report(page, path)
    except OSError as e:
        print(f"match: cannot write the report {path}: {e}", file=sys.stderr)
        return False
    print(f"\nreport: {path}")
    return True


def settle_journal(args, journal_path, written, complete):
    """After the JSON: the journal goes once the JSON holds every game of
    it, and so does the journal of a run without a JSON that was resumed
    into it; otherwise the journal stays, named, for --resume."""
    if written if args.out else complete:
        gone = [journal_path]
        if written and args.previous and args.previous["journal"] and args.previous["json"] is None:
            gone.append(args.previous["journal"])
        for path in gone:
            try:
                os.unlink(path)
            except OSError:
                pass
        return
    print(f"match: the games so far are kept in {journal_path}; --resume {journal_path} plays the rest"
          if not args.out else f"match: the games are kept in {journal_path} too", file=sys.stderr)


def report(args, jobs, games, interrupted, wall, place, arena, clients, match_report, log_path, journal_path):
    """Prints the results, writes the JSON and the report page, removes the
    journal they make needless; the exit code."""
    played = [g for g in games if g["outcome"] != "failed"]
    failed = [g for g in games if g["outcome"] == "failed"]
    not_played = len(jobs) - len(games)
    result = getattr(args, "sprt_result", None)
    needless = 0  # the games a decided test did not need
    if result and result["decision"]:
        needless, not_played = not_played, 0
    # With --exclude-crowded the statistics count only the games that had
    # their cores; the JSON keeps every game, each marked.
    counted = [g for g in games if not (args.exclude_crowded and common.crowded(g))]
    stats = statistics_of(counted, jobs, args.lineup)
    if interrupted:
        print(f"match: interrupted after {len(games)} of {len(jobs)} games; the table counts those",
              file=sys.stderr)
    print_results(args, games, played, stats, wall, place)
    doc = match_doc(args, arena, clients, place, games, stats, wall, interrupted)
    if result:
        print_sprt(result)
        doc["sprt"] = result
    written = bool(args.out) and write_json(doc, args.out)  # True, or the file that holds them instead
    settle_journal(args, journal_path, bool(written), not (interrupted or failed or not_played))
    if args.out and written is not True:
        return EXIT_FAILED_GAMES
    if args.report and not write_page(doc, args.report, match_report):
        return EXIT_FAILED_GAMES
    if log_path:
        print(f"match: the messages of ssh and parallel are in {log_path}", file=sys.stderr)
    print(f"\n{len(jobs)} games: {len(played)} played, {len(failed)} failed"
          + (f", {not_played} not played (interrupted)" if not_played else "")
          + (f", {needless} not needed (the test decided)" if needless else ""))
    if interrupted:
        return EXIT_INTERRUPTED
    if not_played or failed:
        return EXIT_FAILED_GAMES
    return 0


def failed_game(job, attempts, why=None):
    """A game without a result, after its last attempt."""
    last = attempts[-1] if attempts else {}
    g = {"job": job["id"], "seed": job["seed"], "lineup": job["lineup"], "command": job["command"],
         "outcome": "failed", "host": last.get("host"), "exit": last.get("exit"),
         "error": why or last.get("error") or "no result", "attempts": attempts,
         "participants": job["seats"]}
    if job["label"]:
        g["bot_label"] = job["label"]
    return g


def write_json(doc, path):
    """Writes the JSON whole or not at all (a resumed run may overwrite its
    input): True then. When it cannot be written, the results go to a new
    file in the temporary folder, named on stderr, so that no run's games
    are lost: that file's path then, or False when that failed too."""
    data = (json.dumps(doc, indent=1) + "\n").encode()
    try:
        common.write_whole(path, data)
        return True
    except OSError as e:
        why = f"match: cannot write the JSON {path}: {e.strerror}"
    try:
        fd, kept = tempfile.mkstemp(prefix="match-", suffix=".json")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        print(f"{why}; the results are kept in {kept}", file=sys.stderr)
        return kept
    except OSError as e:
        print(f"{why}; nor could they be kept in {tempfile.gettempdir()} ({e.strerror}): the table above "
              f"is all that is left", file=sys.stderr)
    return False


def run(argv):
    """tools/match's command line: ends the process with main's code."""
    try:
        sys.exit(main(argv))
    except KeyboardInterrupt:
        # Before the handlers are in place (or after they are gone): stop quietly.
        print("\nmatch: interrupted", file=sys.stderr)
        sys.exit(EXIT_INTERRUPTED)
