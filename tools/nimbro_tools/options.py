"""tools/match's command line: its options, checked and completed (the
settings of a resumed run, the line-ups of a round robin), and the checks
that no output replaces an input, all before anything is built or played.
"""

import argparse
import dataclasses
import itertools
import math
import os
import re
import shlex
import sys
import uuid

from nimbro_tools import common, league_store, runner
from nimbro_tools.option_values import positive_int, non_negative_int, seed_range
from nimbro_tools.results import load_resume, run_id_of, run_json_id
from nimbro_tools.sprt import MAX_ELO as SPRT_MAX_ELO
from nimbro_tools.sprt import error_rate_problem as sprt_error_rate_problem

ROOT = common.ROOT
EXIT_BAD_ARGUMENTS = 2

# Every game's job and result stay in memory and in the JSON; a run of more
# is split into several (--seeds A..B each).
MAX_GAMES = 100_000
# The seeds per line-up a run of --sprt plays at most, unless --games says.
SPRT_SEEDS = 1000
# Options the runner sets for every game itself.
RESERVED_ARENA_OPTIONS = {"--port", "--host", "--players", "--bots", "--bot-seats", "--seed", "--quiet", "--replay",
                          "--view"}
# Options of the arena that name one place for every game, where each game
# would write over the last: the runner's own option for it.
PER_GAME_OPTIONS = {"--client-log": "--logs DIR (it keeps every game's client logs apart)"}
# The tools every game runs: no output may replace them.
PACKAGE = os.path.dirname(os.path.abspath(__file__))
RUN_TOOLS = [os.path.join(ROOT, "tools", n) for n in ("match", "match-game")] + \
    [os.path.join(PACKAGE, n) for n in sorted(os.listdir(PACKAGE)) if n.endswith(".py")]


@dataclasses.dataclass(slots=True)
class Settings:
    """A run's settings: its command line, checked and completed by
    parse_args (a resumed run's own settings taken over). Paths and
    commands are taken from `cwd`."""
    # The options as given (those a resumed run keeps replaced by its own).
    games: int = None            # --games: seeds per line-up, from 1 (or from a resumed run's first seed)
    seeds: tuple = None          # (first, last) seed of every line-up, once completed
    lineup: list = None          # the line-ups' texts, names written out, each once (round robin's included)
    round_robin: int = None      # --round-robin K
    participants: str = None     # --participants, names written out
    bot: list = None             # the commands of --bot (none, one or two)
    arena: str = None            # --arena; None: the build's
    build: str = None            # the build folder
    arena_args: str = ""         # --arena-args as given
    jobs: int = None             # --jobs; None: cores less one
    json: str = None             # --json
    report: str = None           # --report FILE.html
    replays: str = None          # --replays DIR
    replays_all: bool = False    # --replays-all
    hosts: str = None            # --hosts FILE
    ssh: str = None              # --ssh as given
    retries: int = 2             # --retries: tries again of a game whose host failed it
    resume: str = None           # --resume FILE (its JSON or its journal)
    log: str = None              # --log FILE
    logs: str = None             # --logs DIR
    exclude_crowded: bool = False  # --exclude-crowded (a resumed run's own too)
    league: str = None           # --league STORE
    sprt: dict = None            # the sequential test, {"elo0", "elo1", "alpha", "beta"} once completed; None without
    mirror: bool = None          # --mirror / --no-mirror; None: not given
    alpha: float = None          # --alpha as given
    beta: float = None           # --beta as given
    lockstep: bool = False       # whether every game is played in lockstep (--lockstep or in --arena-args)
    compute_fraction: float = None  # nimbro-lab's compute fraction in lockstep; None in real time
    time_limit: float = None     # seconds of wall time a game may take
    # What parse_args works out.
    out: str = None              # where the run's JSON goes (--json, else a resumed run's own)
    previous: dict = None        # the resumed run (results.load_resume, with its "path"); None for a new run
    run_id: str = None           # the run's id, a resumed run's own
    started: str = None          # when the run (its first part) started
    cwd: str = None              # the folder the relative paths and commands are taken from
    growth: str = None           # what a resumed run grows by, in words; None when nothing is added
    names: dict = None           # {entry: its participant's name} (common.participant_names)
    sprt_names: tuple = None     # the test's participants (A, B)
    sprt_paired: bool = None     # whether the test compares two --bot (A and B on the same seeds)
    seating: str = None          # how a line-up is seated on a seed (common.SEATINGS)
    arena_argv: list = None      # --arena-args split into words, --lockstep added when asked
    time_limit_given: float = None  # --time-limit as given (a resumed run's own); None: the default
    ssh_argv: list = None        # the ssh command's words


def lineup(text):
    # A participant's short name alone is checked once every line-up is
    # read: it may be given with its command in another (expand_names).
    error = common.lineup_error(text, common.ANY_NAME)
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


# A value of --sprt: a pair of numbers, the first of which may be negative.
SPRT_VALUE_RE = re.compile(r"-\.?[0-9].*")


def negative_values_joined(argv):
    """argv with '--sprt -10,0' written '--sprt=-10,0': argparse takes a
    word that starts with '-' and is no plain number for an option, and
    would say --sprt expected one argument."""
    out = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--":
            return out + list(argv[i:])
        if a == "--sprt" and i + 1 < len(argv) and SPRT_VALUE_RE.fullmatch(argv[i + 1]):
            out.append(f"--sprt={argv[i + 1]}")
            i += 2
            continue
        out.append(a)
        i += 1
    return out


def error_rate(text):
    """--alpha and --beta: a probability from sprt.MIN_ERROR_RATE to below
    0.5, so that the test's bounds are finite."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    problem = sprt_error_rate_problem(value)
    if problem:
        raise argparse.ArgumentTypeError(f"'{text}': {problem}")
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


class GivenOnce(argparse.Action):
    """An option that may be given once: a second one is refused rather
    than taking the first's place without a word."""

    def __call__(self, parser, namespace, values, option_string=None):
        before = getattr(namespace, self.dest, None)
        if before is not None:
            parser.error(f"{option_string} is given twice ({before} and {values}): one round robin a run "
                         f"(--round-robin K with --participants LIST); play another in a run of its own, or "
                         f"give its line-ups with --lineup")
        setattr(namespace, self.dest, values)


def compute_fraction(text):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value) or not 0.001 <= value <= 16:
        raise argparse.ArgumentTypeError(f"expected a number from 0.001 to 16, got '{text}'")
    return value


def lockstep_command(command, fraction):
    """A client bot's command as a lockstep game starts it: nimbro-lab with
    its compute clock, any other bot with --lockstep. None for a shipped
    bot, which takes no command line and plays in real time only."""
    name = os.path.basename(common.command_program(command))
    if name in common.SHIPPED_BOTS:
        return None
    extra = ["--lockstep"]
    if name == "nimbro-lab":
        extra += ["--compute-fraction", repr(float(fraction))]
    return command + " " + shlex.join(extra)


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
    """The run's Settings from tools/match's command line; exits (code 2) naming
    what is wrong."""
    cores = common.usable_cores()
    p = argparse.ArgumentParser(
        prog="match",
        description="Play many seeded games of bots in the arena and report their strength: "
                    "win rates with 95% intervals per bot and line-up, a rating of every "
                    "participant with its interval, and how often each finished ahead of each "
                    "other. With two --bot, compare them on the same seeds. Games run through "
                    "GNU parallel, here or on --hosts.",
        epilog="A line-up entry is a built-in bot (idle, greedy, random), a bot of the build "
               f"({', '.join(common.SHIPPED_BOTS)}) or the command of a program that dials "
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
    p.add_argument("--round-robin", type=positive_int, action=GivenOnce, metavar="K",
                   help="with --participants: a line-up of every K of them (in the list's order, "
                        "after any --lineup); as in every line-up the client bots' seats rotate "
                        "with the seed, so over K seeds in a row each takes each seat once")
    p.add_argument("--participants", type=lineup, action=GivenOnce, metavar="LIST",
                   help="the participants of --round-robin, comma-separated like a line-up: built-ins, "
                        "bots of the build, commands, NAME=ENTRY")
    p.add_argument("--bot", type=bot_command, action="append", metavar="CMD",
                   help="the client bot that plays line-ups of built-ins only: a path or a "
                        "command with arguments, split like a shell would; give two for an "
                        "A/B comparison (default: BUILD/src/control/nimbro)")
    p.add_argument("--arena", metavar="PATH", help="arena executable (default: BUILD/arena/arena)")
    p.add_argument("--build", metavar="DIR",
                   help=f"build directory holding {', '.join(common.SHIPPED_BOTS)} and arena, built "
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
                        "(made when missing; a new one's name ends in .db, .sqlite or .sqlite3), a "
                        "postgresql:// URL or a libpq connection string ('host=... dbname=...'); see tools/league")
    p.add_argument("--sprt", type=elo_pair, metavar="ELO0,ELO1",
                   help="a sequential test between two participants A and B: play until the evidence "
                        "decides between H0 (A is ELO0 Elo stronger than B) and H1 (ELO1 stronger), "
                        "at most the games of --games (default then 1000 seeds); e.g. 0,20 or -10,0")
    p.add_argument("--mirror", action=argparse.BooleanOptionalAction, default=None,
                   help="play every seating of the two compared bots on each seed: of a line-up's two "
                        "client bots every pair of seats, or a bot of --bot at every seat among the "
                        "built-ins (default with --sprt and with two --bot; --no-mirror: the line-up's "
                        "seats rotated by one place per seed)")
    p.add_argument("--alpha", type=error_rate, metavar="P",
                   help="with --sprt: the chance of accepting H1 when H0 holds (default 0.05)")
    p.add_argument("--beta", type=error_rate, metavar="P",
                   help="with --sprt: the chance of accepting H0 when H1 holds (default 0.05)")
    p.add_argument("--lockstep", action="store_true",
                   help="play every game in a lockstep arena (arena --lockstep), where a tick passes once "
                        "every client released it: a game then depends only on its seed, its bots and their "
                        "settings, not on the machine's load. nimbro-lab plays with its compute clock "
                        "(--lockstep --compute-fraction F), every other client bot is given --lockstep; the "
                        "shipped bots play in real time only. Also when --arena-args holds --lockstep")
    p.add_argument("--compute-fraction", type=compute_fraction, metavar="F",
                   help="with --lockstep: the share of the real-time bot's planning nimbro-lab's compute "
                        "clock allows, above 0 and at most 16 (default 1: as many generations per tick as "
                        "in real time on a quiet machine)")
    p.add_argument("--time-limit", type=common.game_seconds, metavar="SECONDS",
                   help="wall time a game may take before it is stopped and counted as failed "
                        "(default: twice its tick limit at its tick rate, 30 s per client and 60 s)")
    args = Settings(**vars(p.parse_args(negative_values_joined(argv))))
    # An empty name would otherwise be taken as the option not given.
    for option in ("json", "report", "log", "logs", "replays", "hosts", "arena", "build", "resume", "league"):
        if getattr(args, option) == "":
            p.error(f"--{option}: an empty name")

    if args.games is not None and args.seeds is not None:
        p.error("give --games or --seeds, not both")
    if (args.round_robin is None) != (args.participants is None):
        p.error("--round-robin K and --participants LIST go together")
    added = list(args.lineup or [])
    robin = []  # the round robin's line-ups
    if args.round_robin is not None:
        robin = round_robin_lineups(p, args.round_robin, args.participants)
        added += robin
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
        if not args.json and previous["json"]:
            # Where the run writes by itself: never over another run's JSON.
            ours = run_id_of(previous["settings"])
            theirs = previous["json_run_id"] if "json_run_id" in previous else run_json_id(previous["json"])
            if ours and theirs and ours != theirs:
                p.error(f"--resume {args.resume}: its run (run id {ours}) writes to {previous['json']}, "
                        f"which is the JSON of another run (run id {theirs}); give --json FILE for this one")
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
    expand = expand_names(p, args)
    added, robin = [expand(lu) for lu in added], [expand(lu) for lu in robin]
    if args.participants:
        keys = {}
        for e in common.split_lineup(args.participants):
            other = keys.setdefault(common.command_key(e, build), e)
            if other is not e:
                p.error(f"--participants: '{e}' is listed twice" if other == e else
                        f"--participants: '{other}' and '{e}' are one bot")
    seen = {}
    for lu in args.lineup:
        other = seen.setdefault(common.lineup_key(lu, build), lu)
        if other is not lu:
            if args.previous and lu in added:
                continue  # a line-up the resumed run has already: nothing to add
            if lu in robin:
                p.error(f"--round-robin {args.round_robin} makes the line-up '{lu}', which --lineup gives "
                        f"already{'' if other == lu else f' (as {other!r})'}: leave that --lineup out")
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
    try:
        args.names = common.participant_names(
            args.bot + [e for lu in args.lineup for e in common.split_lineup(lu)], build)
    except ValueError as e:
        p.error(str(e))
    if len(args.bot) == 2:
        # Two --bot are A and B unless named: a name may not be the other's.
        a, b = (args.names[x] if common.entry_name(x)[0] else label for label, x in zip("AB", args.bot))
        if a == b:
            p.error(f"--bot '{args.bot[0]}' and --bot '{args.bot[1]}' would both be participant {a} (two --bot "
                    f"are A and B unless named): one name stands for one bot, so name them apart")
    if args.sprt is None and (args.alpha is not None or args.beta is not None):
        p.error(f"--{'alpha' if args.alpha is not None else 'beta'} is for --sprt")
    if args.sprt is not None:
        problem = sprt_problem(args)
        if problem:
            p.error(problem)
        args.sprt = {"elo0": args.sprt[0], "elo1": args.sprt[1],
                     "alpha": 0.05 if args.alpha is None else args.alpha,
                     "beta": 0.05 if args.beta is None else args.beta}
    problem = choose_seating(args)
    if problem:
        p.error(problem)
    if args.replays_all and not args.replays:
        p.error("--replays-all needs --replays DIR")
    if args.report and not args.report.lower().endswith((".html", ".htm")):
        p.error("--report: the page's name ends in .html")
    try:
        args.arena_argv = shlex.split(args.arena_args)
    except ValueError as e:
        p.error(f"--arena-args: {e}")
    if args.lockstep and "--lockstep" not in args.arena_argv:
        args.arena_argv.append("--lockstep")
    args.lockstep = "--lockstep" in args.arena_argv
    if args.compute_fraction is not None and not args.lockstep:
        p.error("--compute-fraction is for --lockstep")
    if args.lockstep and args.compute_fraction is None:
        args.compute_fraction = 1.0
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
        if args.lockstep:
            # A lockstep game lasts as long as its bots compute: at fraction
            # 1 about as long as in real time on a quiet machine, longer on a
            # busy one (three times over at a load of three times the cores).
            args.time_limit *= 4 * max(1.0, args.compute_fraction)
    if args.hosts is not None and common.input_error(args.hosts):
        p.error(f"--hosts {args.hosts}: "
                + (common.input_error(args.hosts) if os.path.exists(args.hosts) else "no such file"))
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
    per_seed = sum(seatings_per_seed(args, lu) for lu in args.lineup) * \
        (1 if lineups_name_clients(args) else max(1, len(args.bot)))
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
    if args.league:
        error = league_store.target_error(args.league)
        if error:
            p.error(f"--league: {error}")
    if args.league and not league_store.is_url(args.league):
        error = league_store.file_target_error(args.league)
        if error:
            p.error(f"--league: {error}")
        outputs.append(("--league", args.league, False))
    for option, path, folder in outputs:
        error = path is not None and common.output_error(path, folder=folder)
        if error:
            p.error(f"{option} {path}: cannot write there: {error}")
    files = [(o, path) for o, path, folder in outputs if path is not None and not folder]
    error = output_over_input(args, files)
    if error:
        p.error(error)
    # What stands at an output's name is replaced only when it is that
    # kind of output: never a journal, a store, a program or another file.
    kinds = {"--json": "json", "--report": "page", "--log": "log", "--league": "store"}
    for option, path in files:
        error = common.replace_error(path, kinds[option])
        if error:
            p.error(f"{option} {path}: {error}")
    return args


def seatings_per_seed(args, lineup):
    """The games one seed of a line-up plays (per bot of --bot)."""
    n = len(common.split_lineup(lineup))
    if args.seating != "mirror":
        return 1
    return n * (n - 1) if lineups_name_clients(args) else n + 1


def choose_seating(args):
    """Sets args.seating (common.SEATINGS): a resumed run keeps its own
    (runs made before seatings were recorded rotated only their clients);
    else --mirror, by default with --sprt and with two --bot. The reason a
    mirror cannot be made, or None."""
    if args.previous:
        kept = args.previous["settings"].get("seating", "clients")
        if args.mirror is not None and args.mirror != (kept == "mirror"):
            return (f"--resume {args.resume}: --{'' if args.mirror else 'no-'}mirror cannot change in a "
                    f"resumed run, which seats its games {'with' if kept == 'mirror' else 'without'} a mirror")
        args.seating = kept if kept in common.SEATINGS else "clients"
    else:
        mirror = args.mirror if args.mirror is not None else (args.sprt is not None or len(args.bot) == 2)
        args.seating = "mirror" if mirror else "rotated"
    if args.seating != "mirror" or not lineups_name_clients(args):
        return None
    seen = {}
    for lu in args.lineup:
        named = [args.names[e] for e in common.split_lineup(lu) if common.is_client(e)]
        if len(named) != 2 or named[0] == named[1]:
            return (f"--mirror: the line-up '{lu}' names {len(named)} client bot(s)"
                    f"{' (one twice)' if len(named) == 2 and named[0] == named[1] else ''}; a mirror seats "
                    f"two (A and B) at every pair of seats: give --no-mirror to play it as written")
        key = tuple(sorted(args.names[e] for e in common.split_lineup(lu)))
        if key in seen:
            return (f"--mirror: the line-ups '{seen[key]}' and '{lu}' are seatings of one game, which the mirror "
                    f"plays in every seating already: give one of them")
        seen[key] = lu
    return None


def round_robin_lineups(p, k, participants):
    """Every line-up of k of the participants, in the list's order."""
    entries = common.split_lineup(participants)
    if k < 2:
        p.error(f"--round-robin {k}: a line-up of a round robin holds at least 2 participants")
    if k > len(entries):
        listed = f"only {len(entries)} participant{'s' if len(entries) != 1 else ''} ({participants})"
        p.error(f"--round-robin {k}: --participants lists {listed}; a line-up of {k} needs at least {k}: "
                f"list more, or give a smaller K")
    # Counted before they are listed: every line-up is a game per seed, so
    # more line-ups than the run's games could never be played, and listing
    # them all (millions) would take minutes and the memory.
    count = math.comb(len(entries), k)
    if count > MAX_GAMES:
        p.error(f"--round-robin {k} of {len(entries)} participants: {count:,} line-ups, each a game per seed; "
                f"at most {MAX_GAMES:,} games in one run: choose fewer participants or another K")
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

    def same_bots(given, kept):
        build = os.path.normpath(os.path.join(there, kept_build))
        mine = bots_are(given, here, build)
        return mine is not None and mine == bots_are(kept, there, build)

    kept_build = settings["build"]
    fixed = [("--arena", args.arena, settings["arena"], same_path),
             ("--build", args.build, settings["build"], same_path),
             ("--arena-args", args.arena_args or None, settings["arena_args"], same_words),
             ("--bot", args.bot, settings["bot"], same_bots)]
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
    kept_fraction = settings.get("compute_fraction")
    if args.compute_fraction is not None and args.compute_fraction != kept_fraction:
        p.error(f"--resume {args.resume}: --compute-fraction cannot change in a resumed run, which plays "
                f"{'with ' + common.seconds_text(kept_fraction) if kept_fraction else 'in real time'}; "
                f"start a new run for another")
    if args.lockstep and "--lockstep" not in settings["arena_args"]:
        p.error(f"--resume {args.resume}: the run plays in real time; lockstep games cannot join it (their "
                f"results would be pooled with real-time ones): start a new run")
    args.compute_fraction = kept_fraction
    if args.time_limit is None:
        args.time_limit = settings.get("time_limit")
    args.exclude_crowded = args.exclude_crowded or settings.get("exclude_crowded") is True
    return previous


def bots_are(bots, folder, build):
    """What the bots of --bot are, their commands read from folder: each
    one's name and command_key, the default (no --bot) being nimbro; None
    when a command cannot be read."""
    here = os.getcwd()
    try:
        if os.path.isdir(folder):
            os.chdir(folder)
        return [(common.entry_name(b)[0], common.command_key(b, build)) for b in bots or ["nimbro"]]
    except ValueError:
        return None
    finally:
        os.chdir(here)


def expand_names(p, args):
    """A function that writes out every entry of a line-up that is a
    participant's short name alone as the NAME=ENTRY that gives it (in
    --bot, a line-up or --participants of the run, a resumed run's too),
    so that the name stands for its participant everywhere; it also does so
    to args' line-ups, --participants and --bot. A lone word that is no
    name given in the run is refused."""
    entries = list(args.bot or []) + [e for lu in args.lineup for e in common.split_lineup(lu)]
    if args.participants:
        entries += common.split_lineup(args.participants)
    given = {}
    for e in entries:
        name, _ = common.entry_name(e)
        if name is not None:
            given.setdefault(name, e)  # one name for two bots is refused with both named later

    def entry(e, option="--lineup"):
        if not common.bare_name(e):
            return e
        if e in given:
            return given[e]
        if option == "--bot":
            return e  # a program on the PATH
        p.error(f"{option}: '{e}' is no name given to a participant of the run (NAME=ENTRY, e.g. "
                f"{e}=./mybot.py, in this or another line-up), nor a built-in bot "
                f"({', '.join(common.BUILTIN_KINDS)}), a bot of the build ({', '.join(common.NAMED_CLIENTS)}), "
                f"a path (with a '/') or a command with arguments")

    def expand(lu, option="--lineup"):
        entries = common.split_lineup(lu)
        out = [entry(e, option) for e in entries]
        return lu if out == entries else ",".join(out)

    if args.participants:  # first: the round robin's line-ups are made of them
        args.participants = expand(args.participants, "--participants")
    args.lineup = [expand(lu) for lu in args.lineup]
    args.bot = [entry(b, "--bot") for b in args.bot or []]
    return expand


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


def lineups_name_clients(args):
    """Whether the run's line-ups name client bots themselves; then every
    line-up is played as it stands, a line-up of built-ins only without a
    client. Otherwise the bots of --bot play every line-up."""
    return any(common.is_client(e) for lu in args.lineup for e in common.split_lineup(lu))
