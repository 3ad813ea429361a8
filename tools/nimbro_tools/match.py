"""Measures how strong bots are over many seeded games.

A line-up names the storms of a game: the arena's built-in bots (idle,
greedy, random) and client bots (the shipped bots of the build by name,
or the command of any program that dials 127.0.0.1:1986: its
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
    tools/match --sprt 0,20 --lineup new/nimbro,nimbro,greedy   # every seating, until a sequential test decides

See docs/match.md.
"""

import dataclasses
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

import ctypes
import fcntl
import hashlib
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import threading
import time
from collections import Counter

from nimbro_tools import common, match_game, record
from nimbro_tools import runner
from nimbro_tools import league_store
from nimbro_tools import sprt
from nimbro_tools.stats import counts_of, with_ratings
from nimbro_tools.tables import table
from nimbro_tools.options import EXIT_BAD_ARGUMENTS, Settings, lineups_name_clients, lockstep_command, parse_args
from nimbro_tools.results import job_key

signal.signal(signal.SIGINT, stop_quietly)

ROOT = common.ROOT
MATCH_GAME = os.path.join(ROOT, "tools", "match-game")
EXIT_FAILED_GAMES = 1
EXIT_INTERRUPTED = 130


# -------------------------------------------------------------- participants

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
    if args.lockstep:
        clients = lockstep_clients(clients, args.compute_fraction)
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


LAB = "nimbro-lab"
# nimbro-lab's options that print a record instead of playing a game.
LAB_PRINTS = ("--show", "--check", "--help", "-h")


def lab_problems(clients):
    """Why the nimbro-lab entries of the run cannot play, each naming its
    participant, in a list: one that prints a record instead of playing
    (--show, --check), or whose strategy file nimbro-lab refuses (read
    with --check, as it would read it in every game; its first error
    lines are the reason)."""
    problems = []
    for name, command in clients.items():
        argv = common.entry_argv(command)
        if os.path.basename(argv[0]) != LAB:
            continue
        prints = [a for a in argv[1:] if a.split("=", 1)[0] in LAB_PRINTS]
        if prints:
            problems.append(f"{name}: {LAB} {prints[0]} prints a record and plays no game; give it "
                            f"--strategy FILE.json alone")
            continue
        try:
            p = subprocess.run([*argv, "--check"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, timeout=30, text=True, errors="replace")
        except (OSError, subprocess.TimeoutExpired) as e:
            problems.append(f"{name}: {LAB} could not check its strategy: {e}")
            continue
        if p.returncode != 0:
            lines = [line.strip() for line in p.stderr.splitlines() if line.strip()][:3]
            problems.append(f"{name}: {' | '.join(lines) or f'{LAB} refused it (exit {p.returncode})'}")
    return problems


def lockstep_clients(clients, fraction):
    """The client bots' commands for lockstep games (lockstep_command);
    a shipped bot among them stops the run, with the way to play its record."""
    out = {}
    for name, command in clients.items():
        out[name] = lockstep_command(command, fraction)
        if out[name] is None:
            print(f"match: {name} plays in real time only (a shipped bot takes no command line); in a "
                  f"lockstep run play its record with nimbro-lab: nimbro-lab --show {name} > {name}.json, "
                  f"then \"nimbro-lab --strategy {name}.json\"", file=sys.stderr)
            raise SystemExit(EXIT_BAD_ARGUMENTS)
    return out


# The problem the arena's "refused" event names when its rainclouds do not
# fit: whether they fit depends on the seed and the number of storms, so it
# is a game's failure, not a fault of the arguments.
CLOUDS_DO_NOT_FIT = "clouds"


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


def arena_start(arena, arena_argv):
    """Whether the arena takes arena_argv: it is started (waiting for a
    client that never comes) and stopped once its events say it listens.
    Returns (None, None) when it takes them, else what it said (its
    terminal output, quoted) and the problem its "refused" event names
    (None when it told none, e.g. a wrong option)."""
    events_read, events_write = os.pipe()
    argv = [arena, "--events", f"fd:{events_write}", "--port", "0", "--players", "1", "--bots", "none",
            *arena_argv]
    with tempfile.TemporaryFile() as said, os.fdopen(events_read, "rb") as events:
        try:
            proc = subprocess.Popen(argv, stdout=said, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    pass_fds=(events_write,))
        except OSError as e:
            return f"the arena could not be started: {e}", None
        finally:
            os.close(events_write)
        problem = None
        try:
            for event in filter(None, map(match_game.arena_event, events)):
                if event.get("event") == "listening":
                    return None, None
                if event.get("event") == "refused":
                    problem = event.get("problem")
            code = proc.wait()
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        said.seek(0)
        output = [line.strip() for line in said.read().decode("utf-8", "replace").splitlines()]
    if code == 0:
        return "the arena plays no game with them (only --help or --version ends at once)", None
    return " | ".join(line for line in output if line)[-400:] or f"the arena ended with code {code}", problem


def arena_refusal(arena, arena_argv):
    """What the arena says when started with arena_argv, or None when it
    takes them (arena_start)."""
    return arena_start(arena, arena_argv)[0]


def arena_args_error(arena, arena_argv):
    """What the arena says of --arena-args that holds for every game, or
    None when it takes them. Only what does not depend on the seed is
    decided here: when the rainclouds do not fit (a matter of the seed),
    the check is made again without them, and the games whose seeds place
    no field fail one by one with that reason."""
    if not arena_argv:
        return None
    refused, problem = arena_start(arena, arena_argv)
    if problem == CLOUDS_DO_NOT_FIT:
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
    """One job per (seed, line-up, seating) and, for line-ups of built-ins
    only, per bot of --bot, the bots next to each other so that a
    comparison advances evenly. The seats of a line-up on a seed are those
    of its seating (common.seat_orders): rotated by one place per seed,
    built-ins included, or with --mirror every seating of the two compared
    bots; a bot of --bot sits first, or with --mirror at every seat."""
    build = os.path.abspath(args.build)
    focus = focus_participants(args, build)
    stems = replay_stems(args.lineup, args.names)
    seating = getattr(args, "seating", "clients")
    jobs = []
    for seed in range(args.seeds[0], args.seeds[1] + 1):
        turn = seed - args.seeds[0]
        for lu in args.lineup:
            entries = common.split_lineup(lu)
            is_client = [common.is_client(e) for e in entries]
            # Each seat: (participant, the client's command or None, the built-in's kind or None).
            seat_of = [(args.names[e], clients[args.names[e]] if c else None, None if c else common.entry_argv(e)[0])
                       for e, c in zip(entries, is_client)]
            if lineups_name_clients(args):
                orders = [[(None, [seat_of[i] for i in order])]
                          for order in common.seat_orders(entries, is_client, seating, turn)]
            else:
                places = range(len(entries) + 1) if seating == "mirror" else [0]
                # The client's command as the run plays it (in lockstep, with its clock).
                orders = [[(label, seat_of[:k] + [(name, clients[name], None)] + seat_of[k:]) for label, name, _ in focus]
                          for k in places]
            for k, variants in enumerate(orders):
                for label, seated in variants:
                    job_id = str(len(jobs) + 1)
                    client_seats = [i for i, (_, command, _) in enumerate(seated) if command]
                    page = None
                    if args.replays:
                        seat_part = f"-seating{k + 1}" if len(orders) > 1 else ""
                        page = os.path.join(os.path.abspath(args.replays),
                                            f"seed{seed}-{stems[lu]}{seat_part}{'-' + label if label else ''}.html")
                    cmd = [MATCH_GAME, *match_game.job_argv(
                        arena, seed, ",".join(kind for *_, kind in seated if kind) or "none",
                        [command for _, command, _ in seated if command],
                        bot_seats=(",".join(str(i) for i, (*_, kind) in enumerate(seated) if kind)
                                   if client_seats != list(range(len(client_seats))) else None),
                        label=job_id, time_limit=args.time_limit, isolation="none" if isolation_none else None,
                        logs=os.path.join(os.path.abspath(args.logs), label or "games") if args.logs else None,
                        replay=page, keep_replay=("all" if args.replays_all else "lost") if page else None,
                        arena_args=args.arena_argv)]
                    job = {"id": job_id, "label": label, "seed": seed, "lineup": lu,
                           "seats": [name for name, *_ in seated], "clients": len(client_seats),
                           "command": shlex.join(cmd)}
                    if client_seats != list(range(len(client_seats))):
                        job["client_seats"] = client_seats
                    if len(orders) > 1:
                        job["seating"] = k
                    if args.lockstep:
                        job["lockstep"] = {"compute_fraction": args.compute_fraction}
                    jobs.append(job)
    return jobs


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
        # With --sprt: the games the test is expected to need still (None
        # while it cannot tell); the total is then only the most it plays.
        self.expected_games = None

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
        if left is not None and self.expected_games is not None:
            expected = self.expected_games()
            if expected is None:
                eta = f"at most ~{fmt_time(left)} left"
            else:
                soon = elapsed / self.done * min(expected, self.total - self.done)
                eta = f"~{fmt_time(soon)} left at the test's current estimate (at most {fmt_time(left)})"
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


# ------------------------------------------------------------------ resume

def resumed_games(previous, jobs):
    """The games of an earlier run among these jobs, by these jobs' ids:
    the played ones, kept, and the attempts of those that failed, to be
    added to their new attempts. Exits (code 2) when a game of the file is
    none of these jobs: the file was edited, and a game would be lost."""
    ids = {job_key(j["seed"], j["lineup"], j["label"], j.get("seating")): j for j in jobs}
    kept, earlier = {}, {}
    for g in previous["games"]:
        job = ids.get(job_key(g["seed"], g["lineup"], g.get("bot_label"), g.get("seating")))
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


def carried_cancelled(args, jobs, games):
    """The games that the run resumed had cancelled when its test decided,
    under this run's job ids; those played since are no longer cancelled."""
    if not args.previous:
        return []
    ids = {job_key(j["seed"], j["lineup"], j["label"], j.get("seating")): j["id"] for j in jobs}
    played = {g["job"] for g in games}
    carried = []
    for c in args.previous.get("cancelled", []):
        job = ids.get(job_key(c["seed"], c["lineup"], c["bot_label"], c.get("seating")))
        if job is not None and job not in played and all(x["job"] != job for x in carried):
            carried.append(dict(c, job=job))
    return carried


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


def recheck_hosts(hosts, troubled, args, check_argv, checks, for_good=(), here=None):
    """Checks the hosts on which attempts failed again. Returns the hosts
    still in the run and those left out, each with its reason (those of
    for_good without a check: they failed games in an earlier round too),
    or None when a stop ended the check (it then tells nothing). With here
    (this run's build identity), a host whose build now differs is left out
    as at the start."""
    gone = [dict(h, reason="it failed jobs on its own fault in two rounds") for h in hosts if h["login"] in for_good]
    again = [h for h in hosts if h["login"] in troubled and h["login"] not in for_good]
    if again:
        good, bad, stopped = runner.check_hosts(again, args.ssh_argv, check_argv, checks)
        if stopped:
            return None
        gone += bad
        for h in good:
            differs = runner.build_difference(h.get("build"), here) if here else None
            if differs:
                gone.append(dict(h, reason=f"it would run another build than this machine's: {differs}"))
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
    file. Written from the round's threads. The lines that follow a stop
    the run made itself (the test decided, a stop signal) are those of the
    games and parallel ending as asked: a file of ours that holds only
    those is removed at the end and never named."""

    def __init__(self, path):
        self.path, self.file, self.used = path, None, False
        self.made = False        # a file of ours in the temporary folder
        self.after_stop = False  # the run has stopped its games
        self.news = False        # a line came before that stop
        self.lock = threading.Lock()
        if path:
            self.file = open(path, "w")

    def write(self, text):
        with self.lock:
            if self.file is None:
                try:
                    fd, self.path = tempfile.mkstemp(prefix="match-", suffix=".log")
                    self.file = os.fdopen(fd, "w")
                    self.made = True
                except OSError:
                    self.file = open(os.devnull, "w")  # the messages are lost; the games are not
                    return
            self.used = self.path is not None
            self.news = self.news or not self.after_stop
            try:
                self.file.write(text)
            except OSError:
                pass  # a full disk: the messages are lost; the games are not

    def stopping(self):
        """The run is stopping its games: what follows is their ending.
        Called from a signal handler too, so it takes no lock (a write in
        progress on this thread would hold it)."""
        self.after_stop = True

    def flush(self):
        with self.lock:
            if self.file:
                try:
                    self.file.flush()
                except OSError:
                    pass

    def close(self):
        with self.lock:
            if self.file:
                try:
                    self.file.close()
                except OSError:
                    pass
            if self.made and not self.news:
                try:
                    os.unlink(self.path)
                except OSError:
                    pass
                self.used = False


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
    problems = lab_problems(clients)
    if problems:
        for problem in problems:
            print(f"match: {problem}", file=sys.stderr)
        print("match: nothing was played: every game of those bots would fail", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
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
             "build": runner.build_label(here), "identity": here}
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
    # A lockstep game is timed by its bots' compute clocks: sharing cores
    # makes it slower, never weaker.
    place["warning"] = None if args.lockstep else load_warning(place["jobs_at_once"], cores)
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
    per_lineup = len(jobs) // max(1, seeds * len(args.lineup) * max(1, len(args.bot) if bots else 1))
    seatings = f" x {per_lineup} seatings" if getattr(args, "seating", None) == "mirror" else ""
    mode = f" in lockstep (compute fraction {args.compute_fraction:g})" if args.lockstep else ""
    print(f"match: {len(jobs)} games ({seeds} seeds {args.seeds[0]}..{args.seeds[1]} x "
          f"{len(args.lineup)} line-ups{seatings}{bots}){most}{mode} on {where}{before}", file=sys.stderr)


class Run:
    """The games being played: rounds of GNU parallel until every job has
    a result or has failed its attempts, or a stop signal ends the run. A
    game whose arena refused to play it (its seed places no field, its
    replay cannot be written) is a failed game like any other. `games`
    holds the results by job id (those of a resumed run too); every game
    goes to the journal as it ends. `earlier` holds the attempts of the
    runs before, by job id, for the games played again."""

    def __init__(self, state, games, to_play, earlier):
        place = state.place
        self.state, self.args, self.parallel, self.log = state, state.settings, state.parallel, state.log
        self.check_argv = check_command(state.arena, state.clients)
        self.journal, self.earlier = state.journal, earlier
        self.league = state.league_run
        self.started = time.monotonic()
        self.workdir = None  # parallel's files, while playing
        self.hosts = place["hosts"]  # those still in the run; a host that fails games again is left out
        self.listed = len(place["hosts"] or [])
        self.left_out = place["left_out"]  # the hosts left out, at the start and during the run
        self.builds = {h["login"]: runner.build_label(h.get("build")) for h in place["hosts"] or []}
        self.local_build = place["build"]
        self.identity = place["identity"]  # the programs this run plays, which every game must have run
        self.wrong_build = {}  # job id: why the game it played is not this run's (another build)
        self.said_build_change = False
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
        return bool(self.interrupted) or self.decided or self.state.journal_lost is not None

    def check_test(self):
        """Advances --sprt's test over the games ended so far; once it
        decides, the games still running are stopped."""
        if self.tracker is None or self.decided:
            return
        decided = self.tracker.advance(self.games)
        self.progress.note = self.tracker.progress()
        if decided:
            self.decided = True
            self.log.stopping()
            for r in self.current:
                r.cancel()

    def stop_round(self):
        for r in self.current:
            r.stop()

    def on_signal(self, signum, _frame):
        self.interrupted.append(signum)
        self.log.stopping()
        self.stop_round()
        self.checks.stop()

    def on_host_fault(self, login, reason, others=True):
        """A host failed a job during a round; the round has left it out.
        others: whether the round has hosts left to take its games."""
        if not self.stopping():
            where = ("its games go to the other hosts" if others else
                     "no other host is left, so its games wait until it has been checked again")
            print(f"\nmatch: leaving out {login} for now: {reason}; {where}", file=sys.stderr)

    def login_of(self, rec):
        """With --hosts, the login that match-game says parallel ran its job
        on (parallel hands every job, on every host, the login its job log
        names), when it is one of the run's hosts; None otherwise."""
        login = rec.get("login")
        if self.args.hosts and isinstance(login, str) and any(h["login"] == login for h in self.hosts or []):
            return login
        return None

    def other_build(self, job, rec, login):
        """Whether the game ran other programs than this run's (a host whose
        build changed during the run): such a game is not credited. With
        --hosts its host is left out of the round at once, as for any fault
        of the host; the game is tried again when the round is settled."""
        if rec.get("build") is None and (not rec.get("result") or rec.get("error")):
            return False  # failed before it read its programs (stopped as it began): a failure like any other
        differs = runner.ran_difference(rec.get("build"), self.identity)
        if differs is None:
            return False
        self.wrong_build[job["id"]] = f"it ran another build than this run's: {differs}"
        if not self.args.hosts and not self.said_build_change and not self.stopping():
            self.said_build_change = True
            print(f"\nmatch: this machine's build changed during the run ({differs}): the games that run it "
                  f"are failed games, not credited", file=sys.stderr)
        for r in self.current:
            if login and r.leave_out(login):
                self.on_host_fault(login, f"a game there ran another build than this run's: {differs}",
                                   not r.no_host_left)
        return True

    def attempts_of(self, job):
        """Every attempt at the job: the earlier runs' and this one's."""
        return self.earlier.get(job["id"], []) + self.attempts[job["id"]]

    def keep(self, game):
        """Puts a finished game on disk at once: a run killed later keeps it."""
        self.write_journal(self.journal.game, game)
        self.league.record(game)

    def write_journal(self, write, *records):
        """Writes records to the journal. When it cannot be written (a full
        disk), the run stops: no game is played that could be lost; those
        finished stay in memory for the JSON (or a file kept elsewhere) and
        go to the store as before."""
        if self.state.journal_lost is not None:
            return
        try:
            write(*records, time.monotonic() - self.started)
        except OSError as e:
            self.state.journal_lost = f"cannot write the journal {self.journal.path}: {e.strerror or e}"
            print(f"\nmatch: {self.state.journal_lost}; the run stops, and its finished games are written at the end "
                  f"(to the JSON, or to a file named then)", file=sys.stderr)
            self.stop_round()

    def on_record(self, job, rec):
        """A game as match-game's line tells it: whole (its login and its own
        exit make its attempt), so that it is handed once to the journal, the
        league, the sequential test and the progress line."""
        game = record.played(job, rec)
        if self.decided and game["outcome"] == "failed":
            return  # stopped because the test had decided: cancelled (see settle), not a failure
        login = self.login_of(rec)
        if self.other_build(job, rec, login):
            return
        self.attempts[job["id"]].append(record.attempt(rec, login))
        build = self.builds.get(login) if self.args.hosts else self.local_build
        record.label(game, rec, self.attempts_of(job), login if self.args.hosts else None, build)
        self.games[job["id"]] = game
        self.keep(game)
        self.check_test()
        self.progress.update(game)

    def fail(self, job, why=None):
        self.games[job["id"]] = record.failed(job, self.attempts_of(job), why)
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
                kept = recheck_hosts(self.hosts, troubled, self.args, self.check_argv, self.checks, twice,
                                     self.identity)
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
        other_build = self.wrong_build.pop(job["id"], None)
        if other_build:
            a = dict(a, played=False, error=other_build)  # played, but not with this run's programs
        attempt = {k: a[k] for k in ("host", "exit", "signal", "error") if k in a}
        # The host's failure (ssh, a missing build or perl, another build),
        # not the game's: it spends none of the game's retries (up to twice
        # the listed hosts).
        if self.args.hosts and (runner.host_fault(a) or other_build):
            attempt["host_fault"] = True
            self.faulted.add(a["host"])
        if a["played"] and job["id"] in self.games:
            return False  # booked whole as its line arrived (on_record)
        attempts.append(attempt)
        if self.decided and job["id"] not in self.games:
            # In flight when the test decided: cancelled, neither failed
            # nor tried again.
            self.cancelled.append(record.cancelled(job))
            return False
        if self.stopping():
            return False
        if other_build and not self.args.hosts:
            self.fail(job)  # this machine's build changed: playing it again would run the other one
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


def play_games(state, games, to_play, earlier, tracker=None):
    """Plays the jobs to play, adding their results to games (by job id),
    with a progress line on stderr; the Run and its wall seconds. With
    --sprt's tracker, the run stops once the test decides."""
    run = Run(state, games, to_play, earlier)
    run.tracker = tracker
    if tracker:
        run.progress.note = tracker.progress()
        run.progress.expected_games = tracker.games_left
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, run.on_signal)
    # Every game (on this machine) stops once this runner has ended.
    os.environ[common.RUNNER_ENV] = common.runner_identity(os.getpid()) or ""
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
        path = record.journal_path(os.path.abspath(out))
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
            fd, path = tempfile.mkstemp(prefix="match-", suffix=record.JOURNAL_SUFFIX)
            os.close(fd)
        journal = record.Journal(path)
        carried = args.previous["games"] if journal.fresh and args.previous else []
        try:
            journal.part(run_settings(args), os.path.abspath(args.out) if args.out else None,
                         whole_wall(args, 0.0), carried)
        except OSError:
            if journal.fresh:  # a journal without its part line would only stand in the next run's way
                record.remove_journal_file(journal)
            raise
    except record.JournalBusy as e:
        print(f"match: the journal {e}", file=sys.stderr)
        raise SystemExit(EXIT_BAD_ARGUMENTS)
    except OSError as e:
        print(f"match: cannot write the journal {path}: {e.strerror or e}", file=sys.stderr)
        raise SystemExit(EXIT_BAD_ARGUMENTS)
    if not args.out or path != record.journal_path(os.path.abspath(args.out)):
        print(f"match: every game is kept in {path} as it ends; should the run be cut short, "
              f"--resume {path} plays the rest", file=sys.stderr)
    return journal


def whole_wall(args, wall):
    """The wall time of the whole run: this part's and the parts' before it."""
    return wall + (args.previous["wall_seconds"] if args.previous else 0.0)


@dataclasses.dataclass(slots=True)
class RunState:
    """What main works out for a run beside its settings, as it goes: the
    programs, where the games run, the jobs, and what the run's parts
    (its journal, its store, its test) leave for the report."""
    settings: Settings
    parallel: str = None      # GNU parallel's path
    arena: str = None         # the arena's absolute path
    clients: dict = None      # {client entry: its command, program absolute} (find_programs)
    match_report: object = None  # the module that writes the page (report.py)
    place: dict = None        # where the games run (choose_place)
    jobs: list = None         # every job of the run, in order (make_jobs)
    versions: dict = None     # {client participant: its version} (client_versions)
    resumed: int = 0          # the games carried over from the run resumed
    league_store: object = None  # the store of --league, open; None without it
    league_run: object = None  # the run in that store (LeagueRun)
    journal: object = None    # the run's journal (record.Journal), closed once the games are played
    log: object = None        # where the messages of ssh and parallel go (Log)
    journal_lost: str = None  # why the journal could not be written (a full disk): the run stopped
    sprt_result: dict = None  # the sequential test's summary; None without --sprt


def main(argv):
    args = parse_args(argv)
    state = RunState(args)
    journal_path = choose_journal(args)
    checked = preflight(args)
    if isinstance(checked, int):
        return checked
    state.league_store = open_league(args) if args.league else None
    state.parallel, state.arena, state.clients, state.match_report = checked
    arena, clients = state.arena, state.clients
    place = state.place = choose_place(args, arena, clients)
    if place is None:
        return EXIT_FAILED_GAMES
    jobs = state.jobs = make_jobs(args, arena, clients, place["isolation_none"])
    versions = state.versions = client_versions(args, clients)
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
    state.resumed = len(games)
    # The store first: a store that refuses the run leaves no journal behind.
    # The plan is told once both have taken the run: a refusal plans nothing.
    state.league_run = LeagueRun(state, games.values())
    journal = state.journal = open_journal(args, journal_path)
    announce(args, jobs, len(games), to_play, place)
    log = state.log = open_log(args)
    run, wall = play_games(state, games, to_play, earlier, tracker)
    log.close()
    journal.close()
    games = [games[j["id"]] for j in jobs if j["id"] in games]
    state.sprt_result = tracker.summary(carried_cancelled(args, jobs, games) + run.cancelled, games) if tracker else None
    state.league_run.end(run.interrupted, games, jobs, state.sprt_result)
    code = report(state, games, bool(run.interrupted), wall)
    kept_in = args.out if args.out and not os.path.exists(journal.path) else journal.path
    if state.league_run.closing_words(kept_in) and code == 0:
        return EXIT_FAILED_GAMES  # games were not recorded
    return code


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
    tools/league import takes it later; the run goes on, and each later
    game (and, at the end, each game left out) tries the store again."""

    def __init__(self, state, carried):
        args, place = state.settings, state.place
        self.store, self.args = None, args
        self.stored = set()    # the jobs whose games are in the store
        self.unrecorded = {}   # job id: its game, whose latest record did not reach the store
        self.stopped_at = None  # the games in the store when it first refused one
        if not args.league:
            return
        self.store = state.league_store
        try:
            self.store.begin_run(args.run_id, run_settings(args), commit=(place.get("build") or {}).get("commit"),
                                 host=socket.gethostname(), started=args.started)
        except league_store.StoreError as e:
            print(f"match: --league: {e}", file=sys.stderr)
            raise SystemExit(EXIT_BAD_ARGUMENTS)
        for g in carried:  # a resumed run's games: the same run and job, so never counted twice
            self.record(g)

    def record(self, game):
        """Writes the game; True when it is in the store."""
        if self.store is None:
            return True
        try:
            self.store.record_game(self.args.run_id, game)
        except league_store.StoreError as e:
            if self.stopped_at is None:
                self.stopped_at = len(self.stored)
                print(f"\nmatch: --league: the store took {self.stopped_at} game(s) of this run, then refused "
                      f"one: {e}; the run goes on, keeping every game in its journal and JSON, and tries the "
                      f"store again with each game", file=sys.stderr)
            self.unrecorded[game["job"]] = game
            return False
        self.unrecorded.pop(game["job"], None)
        self.stored.add(game["job"])
        return True

    def end(self, interrupted, games, jobs, sprt_result=None):
        """Records the games the store missed (once more each, until one
        is refused again) and how the run ended."""
        if self.store is None:
            return
        latest = {g["job"]: g for g in games}
        for job in list(self.unrecorded):
            if not self.record(latest.get(job, self.unrecorded[job])):
                break
        ended = run_ended(interrupted, games, jobs, sprt_result)
        if self.unrecorded:
            ended += f"; {len(self.unrecorded)} game(s) not recorded"
        try:
            self.store.end_run(self.args.run_id, ended)
        except league_store.StoreError as e:
            print(f"match: --league: how the run ended could not be recorded ({e}): the store's run still "
                  f"says 'playing'", file=sys.stderr)
        self.store.close()

    def closing_words(self, kept_in):
        """The games the store is missing, and how to add them (from
        kept_in: the run's JSON or journal); True when there are any."""
        if not self.unrecorded:
            return False
        print(f"match: --league: {len(self.unrecorded)} game(s) of this run are not in {self.store.name} (it "
              f"stopped taking games after {self.stopped_at}); tools/league {shlex.quote(self.store.name)} import "
              f"{shlex.quote(kept_in)} adds them", file=sys.stderr)
        return True


def run_ended(interrupted, games, jobs, sprt_result=None):
    """How the run ended, in the words of the store's runs: interrupted; a
    sequential test decided (and how) or undecided at its limit; with failed
    or missing games; else complete."""
    if interrupted:
        return "interrupted"
    failed = sum(1 for g in games if g["outcome"] == "failed")
    tested = league_store.sprt_ended(sprt_result)
    if tested:
        return tested + (f"; {failed} failed game(s)" if failed else "")
    return "failed games" if failed or len(games) < len(jobs) else "complete"


def sprt_tracker(args, jobs):
    """--sprt's test over the run's observations in job order, one per
    seed: the mean score of every game of the seed (all its line-ups and
    seatings), which share its start and so are not independent. Head to
    head a game scores A's place against B's; with two --bot, A's and B's
    games of one line-up and seating score A's place in its game against
    B's in its own. Runs made before seatings were recorded count a game
    (or a pair) at a time, as they were decided."""
    per_seed = args.seating != "clients"
    groups = {}
    for j in jobs:
        groups.setdefault(j["seed"] if per_seed else (j["seed"], j["lineup"]), []).append(j)
    a, b = args.sprt_names
    job_of = {j["id"]: j for j in jobs}
    if args.sprt_paired:
        def score(games):
            pairs = {}  # (line-up, seating): {label: game}
            for g in games:
                j = job_of[g["job"]]
                pairs.setdefault((j["lineup"], j.get("seating")), {})[j["label"]] = g
            if not per_seed:
                [pair] = pairs.values()
                return sprt.paired_score(pair["A"], pair["B"])
            return sprt.seed_score([sprt.paired_place_score(p["A"], p["B"], a, b) for p in pairs.values()])
    else:
        def score(games):
            return sprt.seed_score([sprt.head_to_head_score(g, a, b) for g in games])
    return sprt.Tracker(args.sprt, [[j["id"] for j in group] for group in groups.values()], score,
                        args.sprt_names, per_seed=per_seed, unit="paired Elo" if args.sprt_paired else "Elo")


# More than this share of the counted games at the tick limit, and what
# the test calls stronger is what outlasts the limit rather than what wins.
TICK_LIMIT_WARNING = 0.5


def sprt_context(result, args, games, stats):
    """What stands beside the decision: the unit of its hypotheses, the
    rating fit's difference of A and B with its interval, what the
    decision does and does not mean, and the share of the counted games
    that ended at the tick limit (a warning above one half)."""
    counted = [g for g in games if g["outcome"] != "failed" and int(g["job"]) <= result.get("last_job", 0)]
    at_limit = sum(1 for g in counted if g.get("reason") == "max_ticks")
    extra = {"scale": "paired" if args.sprt_paired else "ratings",
             "tick_limit_games": at_limit, "tick_limit_share": round(at_limit / len(counted), 4) if counted else None}
    d = stats.get("difference")
    if d and {d["a"], d["b"]} == {result["a"], result["b"]}:
        flip = d["a"] != result["a"]
        lo, hi = d["interval"]
        extra["rating_difference"] = {"difference": round(-d["difference"] if flip else d["difference"], 1),
                                      "interval": [round(-hi if flip else lo, 1), round(-lo if flip else hi, 1)]}
    s = result["settings"]
    if result["decision"] == "H1":
        extra["meaning"] = (f"the games are much likelier if {result['a']} is {s['elo1']:+g} than {s['elo0']:+g} "
                            f"against {result['b']}; it is no estimate of the difference (the ratings are)")
    elif result["decision"] == "H0":
        extra["meaning"] = (f"{result['a']} is not {s['elo1']:+g} against {result['b']}: {s['elo0']:+g} explains "
                            f"the games better; this does not say the two are equal (the ratings' interval does)")
    else:
        extra["meaning"] = "no decision: the games counted favour neither hypothesis enough"
    if extra["tick_limit_share"] is not None and extra["tick_limit_share"] > TICK_LIMIT_WARNING:
        extra["warning"] = (f"{at_limit} of the {len(counted)} games counted ended at the tick limit: what the test "
                            f"calls stronger is what outlasts the limit, not what wins; a longer --max-ticks asks "
                            f"the other question")
    return extra


def print_sprt(result):
    """The sequential test's result lines."""
    s = result["settings"]
    c = result["counts"]
    paired = result.get("scale") == "paired"
    unit = "paired Elo" if paired else "Elo"
    print(f"\nSequential test, {result['a']} against {result['b']}: H0 {s['elo0']:g} {unit}, H1 {s['elo1']:g} "
          f"{unit}, alpha {s['alpha']:g}, beta {s['beta']:g}, {result.get('counting', 'per game')}")
    print(f"  {result['verdict']}")
    what = "seeds" if result.get("counting") == "per seed" else "observations"
    print(f"  LLR {result['llr']:+.2f} [{result['bounds'][0]:+.2f}, {result['bounds'][1]:+.2f}] after "
          f"{result['observations']} {what} ({result['games']} games): {result['a']} ahead {c['a_ahead']}, "
          f"neither {c['neither']}, {result['b']} ahead {c['b_ahead']}")
    if paired:
        print(f"  paired Elo: {result['a']}'s place in its games against {result['b']}'s in the same seeds, "
              f"line-ups and seats, not the ratings' scale")
    d = result.get("rating_difference")
    if d:
        print(f"  ratings: {result['a']} {d['difference']:+.0f} [{d['interval'][0]:+.0f}, {d['interval'][1]:+.0f}] "
              f"against {result['b']}")
    if result.get("meaning"):
        print(f"  meaning: {result['meaning']}")
    if result.get("warning"):
        print(f"  warning: {result['warning']}")
    notes = []
    if result["skipped_failed"]:
        notes.append(f"{result['skipped_failed']} observation(s) skipped for a failed game")
    if result["beyond"]:
        notes.append(f"{result['beyond']} {sprt.beyond_words(result)}")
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
            # Long enough for a client's first lines of output (match-game's reason).
            why = f"failed{where}{code}: {(g.get('error') or '')[:600]}"
        else:
            why = f"won by {g.get('winner') or 'nobody'} ({g['reason']})"
            if g.get("abnormal"):
                why += f"; {g['abnormal']}"
        print(f"  {who}{lineup_names.get(g['lineup'], g['lineup'])} seed {g['seed']}: {why}\n    {g['command']}")
        if g.get("replay"):
            print(f"    replay: {g['replay']}")


def print_results(state, games, played, stats, wall):
    """The wall time, the table, ratings and finishing order, and the games
    worth a look."""
    args, place = state.settings, state.place
    part = (f" (this part: {len(games) - state.resumed} games in {fmt_time(wall)})" if args.previous else "")
    print(f"\n{len(games)} games in {fmt_time(whole_wall(args, wall))} wall time{part}, "
          + (f"on {len(place['hosts'])} host(s)" if args.hosts else f"--jobs {place['jobs_at_once']}")
          + (f", every game in lockstep (compute fraction {args.compute_fraction:g})" if args.lockstep else ""))
    legend = [(label if name == label else f"{label} ({name})", path)
              for label, name, path in focus_participants(args, os.path.abspath(args.build))
              ] if len(args.bot) == 2 else []
    table(stats["rows"], stats["comparisons"], legend, stats["ratings"], stats["ahead"], lineup_names(args),
          anchor=stats["anchor"], difference=stats["difference"])
    print_crowded(played, args.exclude_crowded)
    cut = [g for g in games if g.get("logs_incomplete")]
    if cut:
        print(f"\nnote: the logs of {len(cut)} game(s) are incomplete ({cut[0]['logs_incomplete'][0]}); the "
              f"games count all the same, and each one's logs_incomplete in the JSON says why")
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
            "run_id": args.run_id, "started": args.started, "seating": args.seating,
            **({"sprt": args.sprt} if args.sprt else {}),
            **({"compute_fraction": args.compute_fraction} if args.lockstep else {})}


def match_doc(state, games, stats, wall, interrupted):
    """The JSON document of the run."""
    args, arena, clients, place = state.settings, state.arena, state.clients, state.place
    build = os.path.abspath(args.build)
    hosts = place["hosts"]  # as they were at the start
    return {"settings": run_settings(args),
            "started": args.started, "finished": league_store.now(),
            "commit": (place.get("build") or {}).get("commit"), "runner": socket.gethostname(),
            "versions": state.versions,
            "league": league_store.redacted(args.league) if args.league else None,
            "lineups": args.lineup, "seeds": list(args.seeds), "arena": arena,
            "lineup_names": lineup_names(args),
            "bots": {label: path for label, _, path in focus_participants(args, build)},
            "clients": clients, "arena_args": args.arena_argv,
            "lockstep": {"compute_fraction": args.compute_fraction} if args.lockstep else None,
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
            **rating_fields(stats), "pairwise": stats["ahead"]}


# The JSON's fields of the fitted ratings: a file without them has them
# fitted again by tools/match_report.py.
RATING_FIELDS = ("ratings", "ratings_anchor", "rating_difference", "ratings_error")


def rating_fields(stats):
    return dict(zip(RATING_FIELDS, (stats["ratings"], stats["anchor"], stats["difference"], stats["ratings_error"])))


def add_ratings(doc, path):
    """Writes the JSON again, now with its ratings; the one written before
    stays when this cannot be written (it holds every game)."""
    try:
        record.replace_run_json(doc, path)
    except OSError as e:
        print(f"match: cannot add the ratings to {path}: {e.strerror}; it holds the games without them",
              file=sys.stderr)


def write_page(doc, path, match_report):
    """The report page, its replay links relative to the page; False (after
    saying why) when it cannot be written."""
    here = os.path.dirname(os.path.abspath(path))
    page = dict(doc, games=[dict(g, replay=os.path.relpath(g["replay"], here) if g.get("replay") else None)
                            for g in doc["games"]])
    refused = common.replace_error(path, "page")
    if refused:
        print(f"match: will not write the report {path}: {refused}", file=sys.stderr)
        return False
    try:
        match_report.write_report(page, path)
    except OSError as e:
        print(f"match: cannot write the report {path}: {e}", file=sys.stderr)
        return False
    print(f"\nreport: {path}")
    return True


def settle_journal(state, written, complete):
    """After the JSON: the journal goes once the JSON holds every game of
    it, and so does the journal of a run without a JSON that was resumed
    into it; otherwise the journal stays, named, for --resume."""
    args, lost, journal_path = state.settings, state.journal_lost, state.journal.path
    if written if args.out or lost else complete:
        record.remove_journal(journal_path, state.journal.identity)
        if written and args.previous and args.previous["journal"] and args.previous["json"] is None:
            record.remove_journal(args.previous["journal"])
        return
    if lost:
        print(f"match: the games the journal could take are kept in {journal_path}; the later ones could "
              f"be written nowhere", file=sys.stderr)
        return
    print(f"match: the games so far are kept in {journal_path}; --resume {journal_path} plays the rest"
          if not args.out else f"match: the games are kept in {journal_path} too", file=sys.stderr)


def report(state, games, interrupted, wall):
    """Prints the results, writes the JSON and the report page, removes the
    journal they make needless; the exit code."""
    args, jobs = state.settings, state.jobs
    played = [g for g in games if g["outcome"] != "failed"]
    failed = [g for g in games if g["outcome"] == "failed"]
    not_played = len(jobs) - len(games)
    result = state.sprt_result
    needless = 0  # the games a decided test did not need
    if result and result["decision"]:
        needless, not_played = not_played, 0
    # With --exclude-crowded the statistics count only the games that had
    # their cores; the JSON keeps every game, each marked.
    counted = [g for g in games if not (args.exclude_crowded and common.crowded(g))]
    stats = counts_of(counted, jobs, args.lineup)
    if interrupted:
        print(f"match: interrupted after {len(games)} of {len(jobs)} games; the table counts those",
              file=sys.stderr)
    # The results are written before the ratings are fitted, so that no
    # statistic stands between a run and its JSON; the ratings are added
    # to it after.
    doc = match_doc(state, games, stats, wall, interrupted)
    if result:
        doc["sprt"] = result
    lost = state.journal_lost
    # True, or the file that holds them instead; without --json, a run whose
    # journal could not be written keeps its games in a file of their own.
    written = record.write_run_json({k: v for k, v in doc.items() if k not in RATING_FIELDS}, args.out) \
        if args.out or lost else False
    stats = with_ratings(stats, counted, jobs)
    doc.update(rating_fields(stats))
    print_results(state, games, played, stats, wall)
    if stats["ratings_error"]:
        print(f"match: no ratings: {stats['ratings_error']}", file=sys.stderr)
    if result:
        # Beside the decision: the ratings' difference of the two, fitted now.
        result.update(sprt_context(result, args, games, stats))
        print_sprt(result)
    if written:
        add_ratings(doc, args.out if written is True else written)
    # A journal of games the league store missed stays, for tools/league import.
    missed = state.league_run.unrecorded if state.league_run else None
    settle_journal(state, bool(written), not (interrupted or failed or not_played or missed))
    if lost:
        print(f"match: the run stopped after {len(games)} of {len(jobs)} games: {lost}", file=sys.stderr)
        if written:
            kept = args.out if written is True else written
            again = f" --json {args.out}" if args.out and written is not True else ""
            print(f"match: every finished game is in {kept}; once the disk has room, --resume {kept}{again} "
                  f"plays the rest", file=sys.stderr)
    elif args.out and written is not True:
        return EXIT_FAILED_GAMES
    if args.report and not write_page(doc, args.report, state.match_report):
        return EXIT_FAILED_GAMES
    if state.log.used:
        print(f"match: the messages of ssh and parallel are in {state.log.path}", file=sys.stderr)
    print(f"\n{len(jobs)} games: {len(played)} played, {len(failed)} failed"
          + (f", {not_played} not played ({'the run stopped' if lost else 'interrupted'})" if not_played else "")
          + (f", {needless} not needed (the test decided)" if needless else ""))
    if interrupted:
        return EXIT_INTERRUPTED
    if not_played or failed or lost:
        return EXIT_FAILED_GAMES
    return 0


def run(argv):
    """tools/match's command line: ends the process with main's code."""
    try:
        sys.exit(main(argv))
    except KeyboardInterrupt:
        # Before the handlers are in place (or after they are gone): stop quietly.
        print("\nmatch: interrupted", file=sys.stderr)
        sys.exit(EXIT_INTERRUPTED)
