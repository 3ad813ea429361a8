"""Screens candidate strategies for nimbro-tuned with seeded matches.

Each candidate is the standard strategy with a few fields changed. For each
one this program writes the record as a JSON file (OUT/NAME/candidate.json),
plays it as the bot `nimbro-lab --strategy OUT/NAME/candidate.json` with
tools/match on the given seeds and line-ups (nothing is built), and prints
one table of all candidates asked for, played on the same games.

    tools/tune --list
    tools/tune --candidates standard,speed1,speed0 --seeds 1..24 --jobs 12
    tools/tune --candidates speed1,speed1-wind45 --seeds 1..48 --lineup greedy,greedy --lineup random,random
    tools/tune --candidates speed1,speed0 --seeds 1..24 --table-only
    tools/tune --candidates t1-until --seeds 301..700 --sprt 0,20 --lineup candidate,nimbro-tuned,greedy

The first round tuned on seeds 1..48, the second on 201..248; the seeds from
1001 on are kept for the held-out checks of the chosen strategy. The line-up
entry "candidate" seats the candidate among other client bots:

    tools/tune --candidates t1-until --seeds 201..248 --lineup candidate,build/src/control/nimbro-tuned-1,greedy

tools/tune --spsa tunes every numeric field of a record at once instead
(nimbro_tools/spsa.py). See docs/strategy.md.
"""

import signal
import sys


def stop_quietly(_signum, _frame):
    print("\ntune: interrupted", file=sys.stderr)
    sys.exit(130)


# Ctrl-C ends at once, without a traceback; a running match ends its games
# itself (it gets the same Ctrl-C) and its exit code is passed on.
signal.signal(signal.SIGINT, stop_quietly)

import argparse
import hashlib
import json
import os
import shlex
import subprocess

from nimbro_tools import common
from nimbro_tools.bots import ROOT
from nimbro_tools.option_values import positive_int, seeds_error
from nimbro_tools.record import read_run_json
from nimbro_tools.stats import difference_interval, wilson

MATCH = os.path.join(ROOT, "tools", "match")
DEFAULT_ARENA = os.path.join(ROOT, "build", "arena", "arena")
DEFAULT_LAB = os.path.join(ROOT, "build", "src", "control", "nimbro-lab")
EXIT_FAILED = 1
EXIT_BAD_ARGUMENTS = 2
EXIT_INTERRUPTED = 130

# Candidate name -> fields of the Strategy record (by their code names) and
# the values they take; every other field keeps the standard value.
CANDIDATES = {
    "standard": {},
    "speed0": {"speedWeight": 0},
    "speed1": {"speedWeight": 1},
    "speed5": {"speedWeight": 5},
    "speed20": {"speedWeight": 20},
    "wind45": {"windStormShare": 0.45},
    "speed1-wind45": {"speedWeight": 1, "windStormShare": 0.45},
    "speed1-wind25": {"speedWeight": 1, "windStormShare": 0.25},
    "speed1-wind10": {"speedWeight": 1, "windStormShare": 0.1},
    "speed1-rescore": {"speedWeight": 1, "rescoreOnResync": True},
    "speed1-wind45-rescore": {"speedWeight": 1, "windStormShare": 0.45, "rescoreOnResync": True},
    "speed1-wind25-rescore": {"speedWeight": 1, "windStormShare": 0.25, "rescoreOnResync": True},
    "speed1-own2": {"speedWeight": 1, "ownVaporWeight": 2.0},
    "speed1-storm2": {"speedWeight": 1, "stormVaporWeight": 2.0},
    "speed1-wind25-own2": {"speedWeight": 1, "windStormShare": 0.25, "ownVaporWeight": 2.0},
    "speed1-wind25-storm2": {"speedWeight": 1, "windStormShare": 0.25, "stormVaporWeight": 2.0},
    "speed1-wind05": {"speedWeight": 1, "windStormShare": 0.05},
    "speed1-wind10-rescore": {"speedWeight": 1, "windStormShare": 0.1, "rescoreOnResync": True},
    "speed0-wind10": {"speedWeight": 0, "windStormShare": 0.1},
    "speed0-wind25": {"speedWeight": 0, "windStormShare": 0.25},
    "speed5-wind25": {"speedWeight": 5, "windStormShare": 0.25},
}

# The later rounds, each named by the shipped bot whose record it starts
# from (its base): a candidate is that record with the candidate's changes,
# written as nimbro's with the fields the base sets over it (read from the
# bots' header, common.record_changes) and then the changes.
#
# The second round starts from the first round's tuned strategy (the bot
# nimbro-tuned-1); its candidates are named t1-...
ROUND2 = {"base": "nimbro-tuned-1", "candidates": {
    "t1": {},
    "t1-until": {"playUntilClosed": True},
    "t1-until-wind07": {"playUntilClosed": True, "windStormShare": 0.07},
    "t1-until-wind15": {"playUntilClosed": True, "windStormShare": 0.15},
    "t1-until-own2": {"playUntilClosed": True, "ownVaporWeight": 2.0},
    "t1-until-storm2": {"playUntilClosed": True, "stormVaporWeight": 2.0},
    "t1-until-storm08": {"playUntilClosed": True, "stormVaporWeight": 0.8},
    # Fewer changes per command: 60 % of the commands keep their timing and wind.
    "t1-until-calm": {"playUntilClosed": True, "timingBand": 0.1, "jitterBand": 0.2,
                      "rotationBand": 0.3, "shrinkBand": 0.4},
    # No shrinking: the shrink band's share goes to no change.
    "t1-until-noshrink": {"playUntilClosed": True, "shrinkBand": 0.6},
    # Shorter random plans: 2 commands plus a run of 0.5 each.
    "t1-until-short": {"playUntilClosed": True, "minRandomCommands": 2, "continueChance": 0.5},
    # Longer random plans: 6 commands plus a run of 0.6 each.
    "t1-until-long": {"playUntilClosed": True, "minRandomCommands": 6},
    # A longer look past the last command, to see storms that close in later.
    "t1-until-tail600": {"playUntilClosed": True, "tailTicks": 600},
    # Other storms grow four times as fast in the prediction (they eat too).
    "t1-until-growth": {"playUntilClosed": True, "stormGrowth": 0.0005},
}}

# The third round starts from the second round's tuned strategy (the bot
# nimbro-tuned-2), and screens models of the other storms' steering
# (planner/opponents.h); its candidates are named t2-...
ROUND3 = {"base": "nimbro-tuned-2", "candidates": {
    "t2": {},
    "t2-steer": {"steeringStorms": True},
    "t2-steer-half": {"steeringStorms": True, "steerScale": 0.5},
    "t2-steer2": {"steeringStorms": True, "steerScale": 2.0},
    "t2-steer4": {"steeringStorms": True, "steerScale": 4.0},
    # A shorter memory: the rate follows the last 100 ticks' winds, peaks included.
    "t2-steer-mem100": {"steeringStorms": True, "steerMemoryTicks": 100},
    # A longer one: the rate is the game's average.
    "t2-steer-mem1000": {"steeringStorms": True, "steerMemoryTicks": 1000},
    # Distance weighs less against vapor when a storm picks its target.
    "t2-steer2-slack50": {"steeringStorms": True, "steerScale": 2.0, "chaseSlack": 50.0},
    # The other storms taken a share larger than predicted (startOpponents).
    "t2-margin10": {"stormVaporMargin": 0.1},
    "t2-margin20": {"stormVaporMargin": 0.2},
    "t2-margin30": {"stormVaporMargin": 0.3},
    "t2-margin20-later": {"stormVaporMargin": 0.2, "lossDelayWeight": 1.0},
    "t2-margin20-steer": {"stormVaporMargin": 0.2, "steeringStorms": True},
}}

# The fourth round starts from the third round's tuned strategy (the bot
# nimbro-tuned), and screens two rules beside the constants tools/tune
# --spsa tunes; its candidates are named t3-...
ROUND4 = {"base": "nimbro-tuned", "candidates": {
    "t3": {},
    # At most one wind per tick when the loop has fallen behind.
    "t3-onewind": {"oneWindPerTick": True},
    # Other storms closing in at speed 5 count a tenth larger still.
    "t3-speedmargin": {"stormSpeedMargin": 0.02},
    "t3-onewind-speedmargin": {"oneWindPerTick": True, "stormSpeedMargin": 0.02},
}}
for _round in (ROUND2, ROUND3, ROUND4):
    _base = common.record_changes(_round["base"])
    for name, changes in _round["candidates"].items():
        CANDIDATES[name] = {**_base, **changes}

# A line-up entry that stands for the candidate's own bot, so that it can
# meet other client bots in one game (e.g. candidate,build/src/control/nimbro-tuned-1,greedy).
CANDIDATE_SEAT = "candidate"

# The option of nimbro-lab that names the record it plays.
STRATEGY_OPTION = "--strategy"


def candidate_record(changes):
    """The candidate's record as nimbro-lab reads it: the standard record
    (its base by default) with the candidate's changes."""
    return {"base": "nimbro", **changes}


def candidate_file(out, name):
    """Where the candidate's record is written."""
    return os.path.join(out, name, "candidate.json")


def write_candidate(out, name, changes):
    """Writes the candidate's record (only when it changed) and returns its path."""
    path = candidate_file(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = common.json_text(candidate_record(changes), indent=2) + "\n"
    try:
        with open(path) as f:
            same = f.read() == text
    except OSError:
        same = False
    if not same:
        with open(path, "w") as f:
            f.write(text)
    return path


def lab_command(lab, record):
    """The line-up command that plays the record through nimbro-lab."""
    return shlex.join([lab, STRATEGY_OPTION, record])


def check_candidate(lab, record):
    """nimbro-lab's reason for refusing the record, or None when it plays it."""
    r = subprocess.run([lab, STRATEGY_OPTION, record, "--check"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    return None if r.returncode == 0 else (r.stderr.strip() or f"nimbro-lab ended with exit code {r.returncode}")


def strategy_file_of(argv):
    """The record file a nimbro-lab command line names, or None."""
    for i, word in enumerate(argv):
        if word == STRATEGY_OPTION and i + 1 < len(argv):
            return argv[i + 1]
        if word.startswith(STRATEGY_OPTION + "="):
            return word.split("=", 1)[1]
    return None


def entry_key(entry):
    """A line-up entry as compared with the entries a match JSON names: a
    candidate played through nimbro-lab stands for the real path of its
    record (whichever nimbro-lab played it), a program given by a path for
    its real path, however --out was spelled (relative or absolute, with
    links or '..')."""
    argv = common.entry_argv(entry)
    record = strategy_file_of(argv)
    if record is not None:
        return shlex.join([STRATEGY_OPTION, os.path.realpath(record)])
    if argv and "/" in argv[0]:
        argv[0] = os.path.realpath(argv[0])
    return shlex.join(argv)


def lineup_key(text):
    return ",".join(entry_key(e) for e in common.split_lineup(text))


def summarise(path, bot=None):
    """Per line-up: games, wins, mean vapor share, from a match JSON; the
    wall time and whether that run was interrupted. With bot (the
    candidate's command as its line-ups name it), the line-ups name client
    bots: the candidate's seat is counted, and "rival" counts the wins of
    the other client bots in the same games."""
    data = read_run_json(path)
    rows = {}
    bot_key = entry_key(bot) if bot is not None else None
    for game in data["games"]:
        row = rows.setdefault(lineup_key(game["lineup"]), {"games": 0, "wins": 0, "failed": 0, "share": 0.0, "rival": 0})
        if game["outcome"] == "failed":
            row["failed"] += 1
            continue
        row["games"] += 1
        if bot is None:
            row["wins"] += game["outcome"] == "win"
            row["share"] += game.get("vapor_share") or 0.0
            continue
        total = game.get("total_vapor") or 0.0
        for seat in game["seats"]:
            won = seat["seat"] == game["winner_index"]
            if seat["kind"] == "client" and entry_key(seat["participant"]) == bot_key:
                row["wins"] += won
                row["share"] += seat["vapor"] / total if total > 0 else 0.0
            elif seat["kind"] == "client":
                row["rival"] += won
    return rows, data.get("wall_seconds", 0.0), bool(data.get("interrupted"))


def lineup_text(lineup, bot):
    """The line-up as tools/match gets it: the candidate entry is its bot."""
    return ",".join(bot if entry == CANDIDATE_SEAT else entry for entry in common.split_lineup(lineup))


def games_key(arena, lab, arena_args):
    """A short digest of what, besides the candidate, its seeds and its
    line-ups, changes the games: the arena and the nimbro-lab that play
    them (by their real paths) and the arena's options (as words, so that
    spacing and quoting do not count). Results of other settings get other
    names and never replace each other."""
    try:
        words = shlex.split(arena_args)
    except ValueError:
        words = arena_args  # tools/match refuses it; the key only has to differ
    key = json.dumps({"arena": os.path.realpath(arena), "lab": os.path.realpath(lab), "arena_args": words})
    return hashlib.sha256(key.encode()).hexdigest()[:12]


def result_path(out, name, seeds, lineup, key, mode=""):
    """The match JSON of one candidate, seed range and line-up, played with
    the settings of games_key; `mode` keeps lockstep results apart from
    real-time ones ("" for real time)."""
    label = lineup.replace("/", "_")
    return os.path.join(out, name, f"match-{seeds}{mode}-{label}-{key}.json")


def lockstep_mode(args):
    """The part of a result's name that tells a lockstep run by its compute
    fraction; "" in real time."""
    return f"-lockstep{args.compute_fraction!r}" if args.lockstep else ""


def mode_options(args):
    """tools/match's options that play in lockstep; none in real time."""
    return ["--lockstep", "--compute-fraction", repr(args.compute_fraction)] if args.lockstep else []


def print_table(out, names, lineups, seeds, lab, key, mode=""):
    print(f"\nseeds {seeds}" + (f", in lockstep (compute fraction {mode[len('-lockstep'):]})" if mode else ""))
    print("| candidate | changes | line-up | wins/games | win rate | 95 % interval | vapor share "
          "| other clients' wins | difference (95 % interval) | failed | wall s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name in names:
        changes = changes_text(CANDIDATES[name]) or "none"
        for lineup in lineups:
            path = result_path(out, name, seeds, lineup, key, mode)
            if not os.path.exists(path):
                print(f"| {name} | {changes} | {lineup} | not played | | | | | | | |")
                continue
            clients = CANDIDATE_SEAT in common.split_lineup(lineup)
            bot = lab_command(lab, candidate_file(out, name))
            try:
                rows, wall, interrupted = summarise(path, bot if clients else None)
            except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
                print(f"| {name} | {changes} | {lineup} | unreadable result ({e}) | | | | | | | |")
                continue
            row = rows.get(lineup_key(lineup_text(lineup, bot)))
            cut = " (interrupted)" if interrupted else ""
            if row is None or row["games"] == 0:
                print(f"| {name} | {changes} | {lineup} | 0/0{cut} | | | | | | {(row or {}).get('failed', 0)} | |")
                continue
            n, w = row["games"], row["wins"]
            lo, hi = wilson(w, n)
            rival = difference = ""
            if clients:
                r = row["rival"]
                _, d_lo, d_hi = difference_interval(w, n, r, n)
                rival = f"{r}/{n}"
                difference = f"{100 * (w - r) / n:+.1f} ({100 * d_lo:+.1f} to {100 * d_hi:+.1f}) points"
            print(f"| {name} | {changes} | {lineup} | {w}/{n}{cut} | {100 * w / n:.1f} % | "
                  f"{100 * lo:.1f}–{100 * hi:.1f} % | {row['share'] / n:.3f} | {rival} | {difference} "
                  f"| {row['failed']} | {wall:.0f} |")


def sprt_path(args, name, lineups):
    """The match JSON of one candidate's sequential test: its seeds, its
    line-ups and the test's settings make the name."""
    key = json.dumps([args.seeds, lineups, args.sprt, args.alpha, args.beta,
                      games_key(args.arena, args.lab, args.arena_args)]
                     + ([args.compute_fraction] if args.lockstep else []))
    return os.path.join(args.out, name, f"sprt-{args.seeds}-{hashlib.sha256(key.encode()).hexdigest()[:12]}.json")


def play_sprt(args, name, bot, lineups):
    """Plays a candidate's sequential test: every line-up in one tools/match
    run, so that the seatings count together; its exit code."""
    print(f"tune: testing {name} with --sprt {args.sprt} on {', '.join(lineups)}", flush=True)
    path = sprt_path(args, name, lineups)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    played = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{os.getpid()}.tmp")
    command = [MATCH, "--arena", args.arena, "--seeds", args.seeds, "--jobs", str(args.jobs), "--json", played,
               "--arena-args", args.arena_args, "--sprt", args.sprt, *mode_options(args)]
    for option, value in (("--alpha", args.alpha), ("--beta", args.beta)):
        if value is not None:
            command += [option, value]
    for lineup in lineups:
        # The candidate under its own name, so that the test's lines name it.
        command += ["--lineup", lineup_text(lineup, f"{name}={bot}")]
    code = run_match(command)
    print(f"tune: {name}: {keep_result(played, path, code)}", flush=True)
    if code == EXIT_INTERRUPTED or code < 0:
        print("tune: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    if code == EXIT_BAD_ARGUMENTS:
        print("tune: tools/match refused its arguments (above)", file=sys.stderr)
    return code


def print_sprt_table(args, names, lineups):
    """One line per candidate: the sequential test's decision, as its run
    recorded it."""
    print(f"\nseeds {args.seeds}, --sprt {args.sprt}: each candidate against the other client bot of "
          f"{', '.join(lineups)}")
    print("| candidate | changes | decision | LLR | bounds | observations | games |")
    print("|---|---|---|---|---|---|---|")
    for name in names:
        changes = changes_text(CANDIDATES[name]) or "none"
        path = sprt_path(args, name, lineups)
        try:
            if not os.path.exists(path):
                raise FileNotFoundError(path)
            result = read_run_json(path)["sprt"]
            row = (f"{result['verdict']} | {result['llr']:+.2f} | [{result['bounds'][0]:+.2f}, "
                   f"{result['bounds'][1]:+.2f}] | {result['observations']} | {result['games']}")
        except FileNotFoundError:
            row = "not played | | | |"
        except (OSError, ValueError, KeyError, TypeError, IndexError) as e:
            row = f"unreadable result ({e}) | | | |"
        print(f"| {name} | {changes} | {row} |")


def changes_text(changes):
    """The candidate's changes as the list and the table show them."""
    return ", ".join(f"{k} = {json.dumps(v)}" for k, v in changes.items())


def keep_result(played, path, code):
    """Moves the JSON a match run wrote (`played`) to the candidate's result
    `path`. A complete run replaces an earlier result; an interrupted one
    (exit code 130) only takes the place when no result stands there, so
    a complete result is never replaced by a part of one. Returns what
    happened, in words."""
    if not os.path.exists(played):
        return "no result was written"
    if code == EXIT_INTERRUPTED and os.path.exists(path):
        os.unlink(played)
        return f"interrupted: the earlier result {path} is kept"
    os.replace(played, path)
    return "interrupted: its part is in " + path if code == EXIT_INTERRUPTED else "result in " + path


def run_match(command):
    """Runs tools/match and returns its exit code. A stop signal (Ctrl-C
    reaches both; SIGTERM only this program) is passed on as SIGINT, on
    which the match stops its games and writes what it played."""
    proc = subprocess.Popen(command)

    def pass_on(_signum, _frame):
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, pass_on)
    try:
        return proc.wait()
    finally:
        signal.signal(signal.SIGINT, stop_quietly)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGHUP, signal.SIG_DFL)


def main():
    if "--spsa" in sys.argv[1:]:
        from nimbro_tools import spsa
        return spsa.main()
    p = argparse.ArgumentParser(description="Screen candidate strategies of nimbro-tuned, played through "
                                            "nimbro-lab.",
                                epilog="Exit code: 0 when every game was played, 1 when some failed, 2 for "
                                       "bad arguments (also those tools/match or nimbro-lab refuses), 130 "
                                       "when interrupted.")
    p.add_argument("--list", action="store_true", help="list the candidates and exit")
    p.add_argument("--spsa", action="store_true",
                   help="tune every numeric field of a record at once by SPSA instead (see tools/tune --spsa --help)")
    p.add_argument("--candidates", default="standard,speed1",
                   help="comma-separated candidate names (default standard,speed1)")
    p.add_argument("--seeds", default="1..24", help="seeds A..B to play (default 1..24)")
    p.add_argument("--lineup", action="append",
                   help="line-up, repeatable (default greedy,greedy); the entry 'candidate' seats the "
                        "candidate's bot among other client bots, e.g. candidate,build/src/control/nimbro-tuned-1,greedy")
    p.add_argument("--jobs", type=positive_int, default=12, help="games at once (default 12)")
    # Candidates are no longer built; the option stays so that old command lines run.
    p.add_argument("--build-jobs", type=positive_int, default=4,
                   help="no longer used: candidates play through nimbro-lab, without a build")
    p.add_argument("--out", default=os.path.join(ROOT, "build-tune"),
                   help="directory of the candidates' records and results (default build-tune/)")
    p.add_argument("--arena", default=DEFAULT_ARENA,
                   help="arena executable (default build/arena/arena)")
    p.add_argument("--lab", default=DEFAULT_LAB,
                   help="nimbro-lab executable that plays the candidates (default build/src/control/nimbro-lab)")
    p.add_argument("--arena-args", default="", metavar='"..."',
                   help='options passed to every arena, as tools/match takes them, e.g. "--max-ticks 4200"')
    p.add_argument("--sprt", metavar="ELO0,ELO1",
                   help="screen each candidate with tools/match's sequential test against the other client "
                        "bot of its line-ups (each line-up seats 'candidate' and one other client bot; give "
                        "its seatings as line-ups): all line-ups in one run, until the test decides or the "
                        "seeds run out")
    p.add_argument("--alpha", metavar="P", help="with --sprt, as tools/match takes it (default 0.05)")
    p.add_argument("--beta", metavar="P", help="with --sprt, as tools/match takes it (default 0.05)")
    p.add_argument("--lockstep", action="store_true",
                   help="play the candidates in lockstep, as tools/match --lockstep: every game the same on "
                        "any machine and under any load; the results are kept apart from real-time ones")
    p.add_argument("--compute-fraction", type=float, metavar="F",
                   help="with --lockstep: nimbro-lab's compute fraction, as tools/match takes it (default 1)")
    p.add_argument("--table-only", action="store_true", help="print the table of results already played")
    args = p.parse_args()
    if args.compute_fraction is not None and not args.lockstep:
        p.error("--compute-fraction is for --lockstep")
    if args.lockstep and args.compute_fraction is None:
        args.compute_fraction = 1.0

    if args.list:
        for name, changes in CANDIDATES.items():
            print(f"{name}: " + (changes_text(changes) or "the standard strategy"))
        return 0
    names = [n for n in args.candidates.split(",") if n]
    if not names:
        print("tune: --candidates names no candidate; give one or more names, e.g. standard,speed1 (see --list)",
              file=sys.stderr)
        return 2
    unknown = [n for n in names if n not in CANDIDATES]
    if unknown:
        print(f"tune: unknown candidates: {', '.join(unknown)} (see --list)", file=sys.stderr)
        return 2
    lineups = args.lineup or ["greedy,greedy"]
    # Everything tools/match would refuse is refused before any game.
    problems = [f"--seeds: {seeds_error(args.seeds)}"] if seeds_error(args.seeds) else []
    for lu in lineups:
        # The candidate's entry stands for a bot of the build while checking.
        try:
            checked = lineup_text(lu, "nimbro")
        except ValueError as e:
            problems.append(f"--lineup '{lu}': {e}")
            continue
        error = common.lineup_error(checked)
        if error:
            problems.append(f"--lineup: {error}")
        elif CANDIDATE_SEAT not in common.split_lineup(lu) and any(
                common.is_client(e) for e in common.split_lineup(lu)):
            problems.append(f"--lineup {lu}: without the entry '{CANDIDATE_SEAT}' the candidate is the only "
                            f"client bot; give built-in bots only")
    if args.sprt is None and (args.alpha is not None or args.beta is not None):
        problems.append("--alpha and --beta are for --sprt")
    if args.sprt is not None:
        for lu in lineups:
            try:
                others = [e for e in common.split_lineup(lu) if e != CANDIDATE_SEAT and common.is_client(e)]
            except ValueError:
                continue  # named above
            if CANDIDATE_SEAT not in common.split_lineup(lu) or len(others) != 1:
                problems.append(f"--lineup {lu}: with --sprt every line-up seats '{CANDIDATE_SEAT}' and one other "
                                f"client bot, the one the candidate is tested against")
    if not args.out:
        problems.append("--out needs a folder")
    elif not args.table_only:
        if not common.executable(args.arena):
            problems.append(f"--arena {args.arena}: not an executable file; build the tree first")
        if not common.executable(args.lab):
            problems.append(f"--lab {args.lab}: not an executable file; build the tree first")
        out_error = common.output_error(args.out, folder=True)
        if out_error:
            problems.append(f"--out {args.out}: cannot write there: {out_error}")
    if problems:
        for problem in problems:
            print(f"tune: {problem}", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS

    # The candidates' bots are given to tools/match by absolute paths, so
    # that its JSON names them the same from any folder.
    args.out = os.path.abspath(args.out)
    args.lab = os.path.abspath(args.lab)
    key = games_key(args.arena, args.lab, args.arena_args)
    failed = False
    if not args.table_only:
        bots = {}
        for name in names:
            try:
                record = write_candidate(args.out, name, CANDIDATES[name])
                refusal = check_candidate(args.lab, record)
            except OSError as e:
                print(f"tune: candidate {name}: cannot write or check its record: {e}", file=sys.stderr)
                return EXIT_FAILED
            if refusal:
                print(f"tune: candidate {name}: nimbro-lab refuses its record: {refusal}", file=sys.stderr)
                return EXIT_BAD_ARGUMENTS
            bots[name] = lab_command(args.lab, record)
        for name in names:
            if args.sprt is not None:
                code = play_sprt(args, name, bots[name], lineups)
                if code in (EXIT_INTERRUPTED, EXIT_BAD_ARGUMENTS):
                    return code
                failed = failed or code != 0
                continue
            for lineup in lineups:
                print(f"tune: playing {name} against {lineup}", flush=True)
                path = result_path(args.out, name, args.seeds, lineup, key, lockstep_mode(args))
                played = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{os.getpid()}.tmp")
                command = [MATCH, "--arena", args.arena, "--seeds", args.seeds,
                           "--lineup", lineup_text(lineup, bots[name]), "--jobs", str(args.jobs),
                           "--json", played, "--arena-args", args.arena_args, *mode_options(args)]
                if CANDIDATE_SEAT not in common.split_lineup(lineup):
                    command += ["--bot", bots[name]]
                code = run_match(command)
                print(f"tune: {name} against {lineup}: {keep_result(played, path, code)}", flush=True)
                if code == EXIT_INTERRUPTED or code < 0:
                    print("tune: interrupted", file=sys.stderr)
                    return EXIT_INTERRUPTED
                if code == EXIT_BAD_ARGUMENTS:
                    print("tune: tools/match refused its arguments (above)", file=sys.stderr)
                    return EXIT_BAD_ARGUMENTS
                failed = failed or code != 0
    if args.sprt is not None:
        print_sprt_table(args, names, lineups)
    else:
        print_table(args.out, names, lineups, args.seeds, args.lab, key, lockstep_mode(args))
    if failed:
        print("tune: some games failed or were not played (see the table's failed column)", file=sys.stderr)
    return EXIT_FAILED if failed else 0
