"""SPSA over the numeric fields of a strategy record (tools/tune --spsa).

Simultaneous perturbation: every iteration moves every tunable field at once
by +c_k or -c_k (a fair coin per field), writes the two records (plus and
minus), plays them against each other as nimbro-lab in lockstep with a third
seat in every seating, on seeds no earlier iteration played, and moves every
field along the score difference D (plus's mean score less minus's):

    theta_i += a_k * D / (theta_i(plus) - theta_i(minus))

theta_i is the field's place in its range (0 at low, 1 at high), the
difference in the denominator the one the written records really have
(after clamping to the range and rounding integer fields), so a field that
rounding or an end of its range left unperturbed does not move. The gain
schedule is the standard one:

    a_k = a / (A + k + 1) ** alpha        c_k = c / (k + 1) ** gamma

with alpha 0.602 and gamma 0.101. c is a share of each field's range
(default 0.1, at least one unit for an integer field), a is dimensionless
(default: the first gain a_0 is 0.01), A is a tenth of the planned
iterations. A JSON file of per-field overrides ({"speedWeight": {"c": 2,
"a": 0.02}}: c in the field's own units, a as above) sets them per field.

The fields and their ranges come from nimbro-lab --fields, the record's own
table. The run keeps its state (iteration, parameters, history) in
OUT/spsa-state.json, written whole after every iteration; the same command
again resumes it (an iteration cut short resumes its tools/match journal, so
no game is played twice). OUT/spsa.html and OUT/spsa.png show each field's
path over the iterations; OUT/current.json is the record at the current
parameters. See docs/strategy.md.
"""

import argparse
import html
import json
import math
import os
import random
import shlex
import subprocess
import sys
import time

from nimbro_tools import common
from nimbro_tools.bots import ROOT
from nimbro_tools.option_values import positive_int
from nimbro_tools.record import journal_path, read_run_json
# tools/tune's programs and exit codes: --spsa is one of its modes.
from nimbro_tools.tune import DEFAULT_ARENA, DEFAULT_LAB, EXIT_BAD_ARGUMENTS, EXIT_FAILED, EXIT_INTERRUPTED, MATCH
STATE_FORMAT = 1

# The standard SPSA exponents, and the defaults of the gains (see above).
ALPHA = 0.602
GAMMA = 0.101
DEFAULT_C = 0.1
FIRST_GAIN = 0.01
# Seeds of the tuning games: far from the small seeds of the screens and the
# held-out checks (1001 on), so that no check replays a tuning game.
DEFAULT_FIRST_SEED = 2000001


class SpsaError(Exception):
    """A run that cannot start or go on; the message says why."""


# ------------------------------------------------------------ the update rule

def clamp(x, low, high):
    return min(max(x, low), high)


def value_of(field, theta):
    """The field's value at place theta of its range: clamped to the range,
    an integer field rounded (half away from zero, as 2.5 -> 3)."""
    low, high = field["low"], field["high"]
    x = clamp(low + clamp(theta, 0.0, 1.0) * (high - low), low, high)
    if field["type"] == "int":
        return int(clamp(math.floor(x + 0.5), low, high))
    return x


def theta_of(field, value):
    """The place of a value in the field's range, clamped to [0, 1]."""
    return clamp((value - field["low"]) / (field["high"] - field["low"]), 0.0, 1.0)


def gains(settings, field, k):
    """(a_k, c_k) of iteration k (0 first) for the field; c_k as a share of
    its range."""
    over = settings["overrides"].get(field["name"], {})
    span = field["high"] - field["low"]
    c = over["c"] / span if "c" in over else settings["c"]
    if field["type"] == "int":
        c = max(c, 1.0 / span)  # a perturbation rounding cannot erase
    a = over.get("a", settings["a"])
    c_k = c / (k + 1) ** settings["gamma"]
    if field["type"] == "int":
        c_k = max(c_k, 1.0 / span)
    return a / (settings["A"] + k + 1) ** settings["alpha"], c_k


def perturbation(seed, k, names):
    """The Rademacher signs (+1 or -1) of iteration k, one per field name:
    the same for the same run seed and iteration, so a resumed iteration
    plays what the interrupted one would have."""
    rng = random.Random(f"spsa:{seed}:{k}")
    return {name: (1 if rng.random() < 0.5 else -1) for name in names}


def perturbed(fields, settings, theta, k):
    """The two records of iteration k: (signs, plus values, minus values)."""
    signs = perturbation(settings["seed"], k, [f["name"] for f in fields])
    plus, minus = {}, {}
    for f in fields:
        _, c_k = gains(settings, f, k)
        step = c_k * signs[f["name"]]
        plus[f["name"]] = value_of(f, theta[f["name"]] + step)
        minus[f["name"]] = value_of(f, theta[f["name"]] - step)
    return signs, plus, minus


def updated(fields, settings, theta, k, plus, minus, difference):
    """The parameters after iteration k, whose plus record scored
    `difference` more than its minus record (positive: plus was better):
    each field moves along the difference over the perturbation the two
    written records really had, and stays in [0, 1]."""
    new = dict(theta)
    for f in fields:
        name = f["name"]
        spread = theta_of(f, plus[name]) - theta_of(f, minus[name])
        if spread == 0:
            continue
        a_k, _ = gains(settings, f, k)
        new[name] = clamp(theta[name] + a_k * difference / spread, 0.0, 1.0)
    return new


def new_state(fields, settings, start_values):
    return {"format": STATE_FORMAT, "settings": settings, "table": fields, "iteration": 0,
            "start": {f["name"]: start_values[f["name"]] for f in fields},
            "theta": {f["name"]: theta_of(f, start_values[f["name"]]) for f in fields},
            "history": [], "games": 0, "failed": 0, "wall_seconds": 0.0}


def current_values(state):
    return {f["name"]: value_of(f, state["theta"][f["name"]]) for f in state["table"]}


def step(state, play):
    """Runs one iteration: play(k, plus, minus) returns a dict with at least
    "difference" (plus's mean score less minus's) and "games"; records the
    move in the state (in place) and returns the history entry."""
    fields, settings, k = state["table"], state["settings"], state["iteration"]
    signs, plus, minus = perturbed(fields, settings, state["theta"], k)
    before = current_values(state)
    result = play(k, plus, minus)
    state["theta"] = updated(fields, settings, state["theta"], k, plus, minus, result["difference"])
    after = current_values(state)
    entry = {"iteration": k, **result, "plus": plus, "minus": minus,
             "signs": signs, "theta": dict(state["theta"]), "values": after,
             "moved": {n: [before[n], after[n]] for n in after if after[n] != before[n]}}
    state["history"].append(entry)
    state["iteration"] = k + 1
    state["games"] += result["games"]
    state["failed"] += result.get("failed", 0)
    state["wall_seconds"] += result.get("wall_seconds", 0.0)
    return entry


# ----------------------------------------------------------- state on disk

def save_state(path, state):
    common.write_whole(path, (common.json_text(state, indent=1) + "\n").encode())


def load_state(path):
    """The state in path, or None when there is none; SpsaError when it
    cannot be read or is no state of this tool."""
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise SpsaError(f"cannot read the run's state {path}: {e}")
    keys = ("format", "settings", "table", "iteration", "theta", "history", "start")
    if not isinstance(state, dict) or any(k not in state for k in keys) or state["format"] != STATE_FORMAT:
        raise SpsaError(f"{path} is not the state of a tools/tune --spsa run; give another --out")
    names = [f.get("name") for f in state["table"]]
    if sorted(names) != sorted(state["theta"]) or state["iteration"] != len(state["history"]):
        raise SpsaError(f"{path} is damaged (its fields or its history do not agree); give another --out")
    return state


def resume_error(stored, given):
    """What a resumed run was asked to change, or None: an option given on
    the command line that differs from the run's setting."""
    for key, value in given.items():
        same = sorted(stored.get(key) or []) == sorted(value) if key == "fields" and value else stored.get(key) == value
        if value is not None and not same:
            return (f"the run was made with {key} = {json.dumps(stored.get(key))}, not {json.dumps(value)}: "
                    f"drop the option to resume it, or give another --out for a new run")
    return None


# ------------------------------------------------------------ playing games

def lab_fields(lab, record_path):
    """nimbro-lab's table of tunable fields with the record's values."""
    r = subprocess.run([lab, "--strategy", record_path, "--fields"], capture_output=True, text=True)
    if r.returncode != 0:
        raise SpsaError(f"nimbro-lab refuses {record_path}: {r.stderr.strip()}")
    try:
        table = json.loads(r.stdout)
    except ValueError as e:
        raise SpsaError(f"nimbro-lab --fields printed no JSON ({e}); is {lab} an older build?")
    return table


def write_record(path, start_record, values, name):
    record = {**start_record, **values, "playerName": name}
    os.makedirs(os.path.dirname(path), exist_ok=True)
    common.write_whole(path, (common.json_text(record, indent=2) + "\n").encode())
    return path


def third_entry(args, out):
    """The line-up entry of the third seat: a built-in bot as it is, a
    shipped bot's record played through nimbro-lab (the shipped bots play in
    real time only), any other entry as given."""
    third = args.third
    if third in common.SHIPPED_BOTS:
        path = write_record(os.path.join(out, f"third-{third}.json"), {"base": third}, {}, third.upper())
        # A shipped bot's own name stands for the shipped program, so the
        # record it plays through nimbro-lab goes by a name of its own.
        return f"third-{third}={shlex.join([args.lab, '--strategy', path])}"
    return third


def lineups(plus, minus, third):
    """The line-ups that seat plus, minus and the third in every seating
    there is over the seeds of a round, and the seeds of a round:
    tools/match rotates every seat of a line-up by one place per seed, so
    each of the two orders takes its three rotations over 3 seeds (6
    seatings)."""
    return [f"{plus},{minus},{third}", f"{minus},{plus},{third}"], 3


def default_rounds(_third):
    """Rounds of an iteration by default: one, 6 games."""
    return 1


def game_scores(game, score):
    """(plus's score, minus's score) in one played game: a win is 1, or the
    share of all vapor with score "vapor"."""
    total = game.get("total_vapor") or 0.0
    result = {}
    for seat in game["seats"]:
        if seat.get("participant") in ("plus", "minus"):
            if score == "vapor":
                result[seat["participant"]] = seat["vapor"] / total if total > 0 else 0.0
            else:
                result[seat["participant"]] = 1.0 if seat["seat"] == game["winner_index"] else 0.0
    return result.get("plus", 0.0), result.get("minus", 0.0)


def summarise(match_json, score):
    data = read_run_json(match_json)
    played = [g for g in data["games"] if g.get("outcome") != "failed"]
    failed = len(data["games"]) - len(played)
    scores = [game_scores(g, score) for g in played]
    wins = {"plus": 0, "minus": 0, "third": 0}
    for g in played:
        winner = next((s.get("participant") for s in g["seats"] if s["seat"] == g.get("winner_index")), None)
        wins[winner if winner in ("plus", "minus") else "third"] += 1
    difference = sum(p - m for p, m in scores) / len(scores) if scores else 0.0
    seatings = len({tuple(s.get("participant") for s in g["seats"]) for g in played})
    return {"difference": difference, "games": len(played), "failed": failed, "wins": wins,
            "seatings": seatings, "wall_seconds": data.get("wall_seconds", 0.0),
            "interrupted": bool(data.get("interrupted"))}


def run_match(command, log):
    """tools/match's exit code, its tables kept in the file log (its
    messages go to stderr); a stop signal is passed on as SIGINT, on which
    it ends its games and writes what it played."""
    import signal
    with open(log, "a", encoding="utf-8") as f:
        proc = subprocess.Popen(command, stdout=f)

    def pass_on(_signum, _frame):
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)

    old = {sig: signal.signal(sig, pass_on) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        return proc.wait()
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)


def real_play(args, state, out, third):
    """The play function of a real run: each iteration's records and its
    match in OUT/iterations/K/."""
    settings = state["settings"]
    start_record = settings["start_record"]

    def play(k, plus, minus):
        folder = os.path.join(out, "iterations", f"{k:05d}")
        plus_path = write_record(os.path.join(folder, "plus.json"), start_record, plus, "SPSA-PLUS")
        minus_path = write_record(os.path.join(folder, "minus.json"), start_record, minus, "SPSA-MINUS")
        match_json = os.path.join(folder, "match.json")
        journal = journal_path(match_json)
        ups, per_round = lineups(f"plus={shlex.join([args.lab, '--strategy', plus_path])}",
                                 f"minus={shlex.join([args.lab, '--strategy', minus_path])}", third)
        seeds_per_iteration = per_round * settings["rounds"]
        first = settings["first_seed"] + k * seeds_per_iteration
        seeds = f"{first}..{first + seeds_per_iteration - 1}"
        # A run cut short left its JSON (marked interrupted) or its journal:
        # tools/match plays only what is missing, so no game is played twice.
        if not os.path.exists(match_json) or summarise(match_json, settings["score"])["interrupted"]:
            if os.path.exists(match_json):
                command = [MATCH, "--resume", match_json, "--jobs", str(args.jobs)]
            elif os.path.exists(journal):
                command = [MATCH, "--resume", journal, "--json", match_json, "--jobs", str(args.jobs)]
            else:
                command = [MATCH, "--arena", args.arena, "--seeds", seeds, "--jobs", str(args.jobs),
                           "--json", match_json, "--arena-args", settings["arena_args"], "--lockstep",
                           "--compute-fraction", repr(settings["compute_fraction"])]
                for lineup in ups:
                    command += ["--lineup", lineup]
            if args.league:
                command += ["--league", args.league]
            code = run_match(command, os.path.join(folder, "match.log"))
            if code == EXIT_INTERRUPTED or code < 0:
                raise KeyboardInterrupt
            if code == EXIT_BAD_ARGUMENTS:
                raise SpsaError("tools/match refused its arguments (above)")
            if not os.path.exists(match_json):
                raise SpsaError(f"tools/match wrote no result for iteration {k} (exit code {code})")
        result = summarise(match_json, settings["score"])
        if result["interrupted"]:
            raise KeyboardInterrupt
        if result["games"] == 0:
            raise SpsaError(f"every game of iteration {k} failed (see {match_json}); nothing moved")
        result["seeds"] = seeds
        return result

    return play


# ------------------------------------------------------------------ the page

def write_page(out, state):
    """OUT/spsa.png (each field's place in its range over the iterations)
    and OUT/spsa.html around it; False when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    names = [f["name"] for f in state["table"]]
    start_theta = {f["name"]: theta_of(f, state["start"][f["name"]]) for f in state["table"]}
    xs = list(range(len(state["history"]) + 1))
    fig, ax = plt.subplots(figsize=(12, 7), dpi=90)
    cmap = plt.get_cmap("tab20")
    for i, name in enumerate(names):
        ys = [start_theta[name]] + [h["theta"][name] for h in state["history"]]
        ax.plot(xs, ys, label=name, color=cmap(i % 20), linestyle="-" if i < 20 else "--", linewidth=1.2)
    ax.set_xlabel("iteration")
    ax.set_ylabel("place in the field's range (0 low, 1 high)")
    ax.set_ylim(-0.02, 1.02)
    ax.set_title(f"SPSA: {state['iteration']} iterations, {state['games']} games")
    ax.legend(fontsize=7, ncol=2, loc="center left", bbox_to_anchor=(1.0, 0.5))
    fig.tight_layout()
    png = os.path.join(out, "spsa.png")
    tmp = png + f".{os.getpid()}.tmp.png"
    fig.savefig(tmp)
    plt.close(fig)
    os.replace(tmp, png)
    values = current_values(state)
    rows = "\n".join(
        f"<tr><td>{f['name']}</td><td>{f['low']}</td><td>{f['high']}</td><td>{state['start'][f['name']]}</td>"
        f"<td>{values[f['name']]:.6g}</td></tr>" for f in state["table"])
    s = state["settings"]
    page = f"""<!doctype html>
<html><head><meta charset="utf-8"><title>SPSA run</title>
<style>body{{font-family:sans-serif;margin:2em}}td,th{{padding:2px 10px;text-align:right}}
td:first-child,th:first-child{{text-align:left}}</style></head><body>
<h1>SPSA run</h1>
<p>{state['iteration']} iterations, {state['games']} games ({state['failed']} failed),
{state['wall_seconds']:.0f} s of play; start record {html.escape(str(s['start']))}, third seat
{html.escape(str(s['third']))},
lockstep at compute fraction {s['compute_fraction']}, score {s['score']}.</p>
<img src="spsa.png" alt="each field's place in its range over the iterations">
<table><tr><th>field</th><th>low</th><th>high</th><th>start</th><th>now</th></tr>
{rows}
</table></body></html>
"""
    common.write_whole(os.path.join(out, "spsa.html"), page.encode())
    return True


def moved_text(entry, table, most=6):
    """The moved fields of an iteration, the largest moves first."""
    spans = {f["name"]: f["high"] - f["low"] for f in table}
    moves = sorted(entry["moved"].items(), key=lambda kv: -abs(kv[1][1] - kv[1][0]) / spans[kv[0]])
    shown = ", ".join(f"{n} {common_number(a)}->{common_number(b)}" for n, (a, b) in moves[:most])
    more = f" and {len(moves) - most} more" if len(moves) > most else ""
    return (shown + more) if moves else "nothing"


def common_number(x):
    return str(x) if isinstance(x, int) else f"{x:.4g}"


# ------------------------------------------------------------------ the tool

def parse(argv):
    p = argparse.ArgumentParser(
        prog="tune --spsa",
        description="SPSA over the numeric fields of a strategy record: each iteration plays the record with "
                    "every field perturbed by +c_k against the same by -c_k (a fair coin per field), as "
                    "nimbro-lab in lockstep, with a third seat in every seating on fresh seeds, and moves the "
                    "fields along the score difference. Running the same command again resumes the run.",
        epilog="Exit code: 0 when the iterations are done, 1 when a run failed, 2 for bad arguments, 130 when "
               "interrupted (the state holds every finished iteration). See docs/strategy.md.")
    p.add_argument("--spsa", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--out", default=os.path.join(ROOT, "build-spsa"),
                   help="folder of the run: its state, records, matches and page (default build-spsa/)")
    p.add_argument("--iterations", type=positive_int, default=100,
                   help="iterations in all, those of a resumed run included (default 100)")
    p.add_argument("--start", help="the record to start from: a shipped bot's name or a strategy file "
                                   "(default nimbro-tuned)")
    p.add_argument("--fields", help="comma-separated fields to tune (default: every field of nimbro-lab --fields)")
    p.add_argument("--rounds", type=positive_int, help="times each iteration plays every seating (default 1: 6 "
                                                       "games an iteration)")
    p.add_argument("--third", help="the third seat: a built-in bot, a shipped bot (played as its record through "
                                   "nimbro-lab) or a line-up entry (default greedy)")
    p.add_argument("--score", choices=("wins", "vapor"),
                   help="a game's score: 1 for a win (default), or the share of all vapor at the end")
    p.add_argument("--c", type=float, help=f"perturbation c as a share of each field's range (default {DEFAULT_C})")
    p.add_argument("--a", type=float, help=f"gain a (default: the first gain a_0 is {FIRST_GAIN})")
    p.add_argument("--A", type=float, help="stability constant A (default: a tenth of --iterations)")
    p.add_argument("--alpha", type=float, help=f"exponent of a_k (default {ALPHA})")
    p.add_argument("--gamma", type=float, help=f"exponent of c_k (default {GAMMA})")
    p.add_argument("--gains", metavar="FILE.json",
                   help='per-field overrides, e.g. {"speedWeight": {"c": 2, "a": 0.02}} (c in the field\'s units)')
    p.add_argument("--compute-fraction", type=float, help="nimbro-lab's compute fraction (default 0.25)")
    p.add_argument("--first-seed", type=positive_int, help=f"the first seed played (default {DEFAULT_FIRST_SEED})")
    p.add_argument("--arena-args", help='options passed to every arena, e.g. "--max-ticks 4200"')
    p.add_argument("--seed", type=int, help="seed of the perturbations (default 1)")
    p.add_argument("--jobs", type=positive_int, default=6, help="games at once (default 6)")
    p.add_argument("--league", metavar="STORE", help="record every game in this league store (tools/match --league)")
    p.add_argument("--arena", default=DEFAULT_ARENA, help="arena executable (default build/arena/arena)")
    p.add_argument("--lab", default=DEFAULT_LAB, help="nimbro-lab executable (default build/src/control/nimbro-lab)")
    return p, p.parse_args(argv)


def check_number(p, name, value, low, high):
    if value is not None and not (math.isfinite(value) and low <= value <= high):
        p.error(f"--{name} must be a number from {low} to {high}")


def read_overrides(p, path, table):
    if path is None:
        return None
    try:
        with open(path, encoding="utf-8") as f:
            overrides = json.load(f)
    except (OSError, ValueError) as e:
        p.error(f"--gains {path}: {e}")
    names = {f["name"]: f for f in table}
    if not isinstance(overrides, dict):
        p.error(f"--gains {path}: expected an object of fields")
    for name, over in overrides.items():
        if name not in names:
            p.error(f"--gains {path}: {name} is no tunable field (see nimbro-lab --fields)")
        if not isinstance(over, dict) or any(k not in ("a", "c") for k in over):
            p.error(f"--gains {path}: {name}: expected {{\"c\": ..., \"a\": ...}}")
        for k, v in over.items():
            span = names[name]["high"] - names[name]["low"]
            limit = span if k == "c" else 10.0
            if not isinstance(v, (int, float)) or isinstance(v, bool) or not (0 < v <= limit):
                p.error(f"--gains {path}: {name}.{k} must be a number above 0 and at most {limit:g}")
    return overrides


def main(argv=None):
    p, args = parse(sys.argv[1:] if argv is None else argv)
    check_number(p, "c", args.c, 1e-6, 0.5)
    check_number(p, "a", args.a, 1e-9, 10.0)
    check_number(p, "A", args.A, 0.0, 1e9)
    check_number(p, "alpha", args.alpha, 0.0, 2.0)
    check_number(p, "gamma", args.gamma, 0.0, 2.0)
    check_number(p, "compute-fraction", args.compute_fraction, 0.001, 16.0)
    for path, what in ((args.arena, "--arena"), (args.lab, "--lab")):
        if not common.executable(path):
            p.error(f"{what} {path}: not an executable file; build the tree first")
    out_error = common.output_error(args.out, folder=True)
    if out_error:
        p.error(f"--out {args.out}: cannot write there: {out_error}")
    out = os.path.abspath(args.out)
    args.lab = os.path.abspath(args.lab)
    args.arena = os.path.abspath(args.arena)
    os.makedirs(out, exist_ok=True)
    state_path = os.path.join(out, "spsa-state.json")

    try:
        state = load_state(state_path)
        given = {"start": args.start, "c": args.c, "a": args.a, "A": args.A, "alpha": args.alpha,
                 "gamma": args.gamma, "third": args.third, "rounds": args.rounds,
                 "compute_fraction": args.compute_fraction, "first_seed": args.first_seed,
                 "arena_args": args.arena_args, "score": args.score, "seed": args.seed,
                 "fields": args.fields.split(",") if args.fields else None}
        if state is not None:
            problem = resume_error(state["settings"], given)
            if problem is None and args.gains is not None:
                if read_overrides(p, args.gains, state["table"]) != state["settings"]["overrides"]:
                    problem = "the run was made with other --gains: drop the option to resume it"
            if problem:
                print(f"tune: {problem}", file=sys.stderr)
                return EXIT_BAD_ARGUMENTS
            print(f"tune: resuming {state_path} after iteration {state['iteration']}", flush=True)
        else:
            state = start_state(p, args, out, given)
            save_state(state_path, state)
        third = third_entry(argparse.Namespace(third=state["settings"]["third"], lab=args.lab), out)
        lineup_problem = common.lineup_error(f"idle,{third}")
        if lineup_problem:
            print(f"tune: --third {state['settings']['third']}: {lineup_problem}", file=sys.stderr)
            return EXIT_BAD_ARGUMENTS
        play = real_play(args, state, out, third)
        total = args.iterations
        while state["iteration"] < total:
            began = time.monotonic()
            entry = step(state, play)
            save_state(state_path, state)
            write_record(os.path.join(out, "current.json"), state["settings"]["start_record"],
                         current_values(state), "NIMBRO-SPSA")
            write_page(out, state)
            w = entry["wins"]
            print(f"tune: iteration {entry['iteration'] + 1}/{total}, seeds {entry['seeds']}: {entry['games']} games "
                  f"({entry['failed']} failed) in {time.monotonic() - began:.0f} s; wins plus {w['plus']}, minus "
                  f"{w['minus']}, third {w['third']}; D {entry['difference']:+.3f}; moved: "
                  f"{moved_text(entry, state['table'])}", flush=True)
    except KeyboardInterrupt:
        print(f"\ntune: interrupted; the state after iteration {state['iteration']} is in {state_path}",
              file=sys.stderr)
        return EXIT_INTERRUPTED
    except SpsaError as e:
        print(f"tune: {e}", file=sys.stderr)
        return EXIT_FAILED
    except OSError as e:
        print(f"tune: {e}", file=sys.stderr)
        return EXIT_FAILED
    print(f"tune: {state['iteration']} iterations, {state['games']} games, {state['wall_seconds']:.0f} s of play; "
          f"the record is {os.path.join(out, 'current.json')}, the page {os.path.join(out, 'spsa.html')}")
    return 0


def start_state(p, args, out, given):
    """A new run's state: the start record's tunable fields and the
    settings, defaults filled in."""
    start = args.start or "nimbro-tuned"
    if start in common.SHIPPED_BOTS:
        start_record = {"base": start}
    else:
        try:
            with open(start, encoding="utf-8") as f:
                start_record = json.load(f)
        except (OSError, ValueError) as e:
            p.error(f"--start {start}: neither a shipped bot ({', '.join(common.SHIPPED_BOTS)}) nor a record: {e}")
        if not isinstance(start_record, dict):
            p.error(f"--start {start}: expected a JSON object of strategy fields")
    start_path = write_record(os.path.join(out, "start.json"), start_record, {},
                              start_record.get("playerName", "NIMBRO-LAB"))
    table = lab_fields(args.lab, start_path)
    if given["fields"] is not None:
        known = {f["name"] for f in table}
        unknown = [n for n in given["fields"] if n not in known]
        if unknown or len(set(given["fields"])) != len(given["fields"]):
            p.error(f"--fields: {', '.join(unknown) or 'a field named twice'}: the tunable fields are "
                    f"{', '.join(sorted(known))}")
        table = [f for f in table if f["name"] in given["fields"]]
    values = {f["name"]: f.pop("value") for f in table}
    for f in table:
        if not f["low"] <= values[f["name"]] <= f["high"]:
            print(f"tune: {f['name']} = {values[f['name']]} lies outside its range {f['low']}..{f['high']}; "
                  f"the run starts from the nearest end", file=sys.stderr)
            values[f["name"]] = clamp(values[f["name"]], f["low"], f["high"])
    settings = {
        "start": start, "start_record": start_record, "fields": [f["name"] for f in table],
        "c": given["c"] if given["c"] is not None else DEFAULT_C,
        "A": given["A"] if given["A"] is not None else args.iterations / 10,
        "alpha": given["alpha"] if given["alpha"] is not None else ALPHA,
        "gamma": given["gamma"] if given["gamma"] is not None else GAMMA,
        "overrides": read_overrides(p, args.gains, table) or {},
        "third": given["third"] or "greedy",
        "rounds": given["rounds"] or default_rounds(third_entry(argparse.Namespace(third=given["third"] or "greedy",
                                                                                   lab=args.lab), out)),
        "compute_fraction": given["compute_fraction"] if given["compute_fraction"] is not None else 0.25,
        "first_seed": given["first_seed"] or DEFAULT_FIRST_SEED,
        "arena_args": given["arena_args"] if given["arena_args"] is not None else "",
        "score": given["score"] or "wins", "seed": given["seed"] if given["seed"] is not None else 1,
    }
    settings["a"] = given["a"] if given["a"] is not None else FIRST_GAIN * (settings["A"] + 1) ** settings["alpha"]
    return new_state(table, settings, values)
